/** @brief Sends a UDP datagram to each of a changing list of targets, over and over. */
#include "tests/support/net/ProbeTraffic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

/// A query for the A record of "probe.test".
const QByteArray kDNSQuery = QByteArray::fromHex("12340100000100000000000005"
                                                 "70726f6265047465737400"
                                                 "00010001");

} // namespace

ProbeTraffic::ProbeTraffic(std::function<QStringList()> targets, std::chrono::milliseconds interval)
    : m_socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (m_socket.isValid()) {
        // Starting the thread in the body means every member `run` reads is already initialised.
        // Without a socket no thread starts, which is why the destructor tests `joinable` first.
        m_thread =
            std::thread([this, targets = std::move(targets), interval] { run(targets, interval); });
    }
}

ProbeTraffic::~ProbeTraffic() {
    // `run` looks at this flag only between rounds, so the join lasts until the current round and
    // its sleep are over, about one interval.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void ProbeTraffic::run(std::function<QStringList()> targets, std::chrono::milliseconds interval) {
    while (!m_stop.load()) {
        for (const QString& target : targets()) {
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(target.section(QLatin1Char(':'), 1).toUShort());
            // A target that is not a dotted IPv4 address is skipped; the rest of the round goes
            // on.
            if (::inet_pton(AF_INET, target.section(QLatin1Char(':'), 0, 0).toLatin1().constData(),
                            &address.sin_addr) != 1) {
                continue;
            }
            const QByteArray payload =
                ntohs(address.sin_port) == 53 ? kDNSQuery : QByteArrayLiteral("probe");
            // With MSG_DONTWAIT a full send buffer fails the call instead of stalling the round.
            // Failed sends are not counted.
            if (::sendto(m_socket.get(), payload.constData(), static_cast<size_t>(payload.size()),
                         MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                         sizeof address) >= 0) {
                ++m_sent;
            }
        }
        std::this_thread::sleep_for(interval);
    }
}
