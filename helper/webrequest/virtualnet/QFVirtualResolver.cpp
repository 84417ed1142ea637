/** @brief A small DNS client over the user-space stack's UDP: the stack build has none. */
#include "helper/webrequest/virtualnet/QFVirtualResolver.h"

#include "framework/core/QFRandom.h"
#include "helper/webrequest/virtualnet/QFDNSMessage.h"

#include <lwip/sockets.h>

#include <arpa/nameser.h>

#include <cstring>

namespace {

// Resolves names by sending a query in a UDP datagram from a socket of the lwIP stack and waiting
// for a matching reply. lookUp turns the wanted IP version into record types, and for each type
// tries the servers in order through ask until one answers. Each ask has its own socket,
// identifier and deadline, so attempts share only the server list and the timeout, which stay as
// constructed.
constexpr int kDNSPort = 53;
constexpr int kMaximumReply = 4096;

/// Closes a socket of the stack's table.
class StackSocket {
public:
    explicit StackSocket(int socket) : m_socket(socket) {}
    ~StackSocket() {
        if (m_socket >= 0) {
            lwip_close(m_socket);
        }
    }
    StackSocket(const StackSocket&) = delete;
    StackSocket& operator=(const StackSocket&) = delete;
    int get() const { return m_socket; }

private:
    int m_socket;
};

} // namespace

// Both are IPv4 addresses, the only kind ask can send to.
QList<QFIPAddress> QFVirtualResolver::defaultServers() {
    return {QFIPAddress(QStringLiteral("1.1.1.1")), QFIPAddress(QStringLiteral("1.0.0.1"))};
}

// The timeout bounds one ask, not a whole look-up: with two servers, both record types and 5
// seconds, a look-up without any answer blocks for about 20 seconds.
QFVirtualResolver::QFVirtualResolver(QList<QFIPAddress> servers, std::chrono::milliseconds timeout)
    : m_servers(std::move(servers)), m_timeout(timeout) {}

// No value means this server gave no usable answer and the next may be tried; a list, even an
// empty one, is an answer.
std::optional<QList<QFIPAddress>> QFVirtualResolver::ask(const QFIPAddress& server,
                                                         const QByteArray& query, quint16 id,
                                                         int type) const {
    const StackSocket socket(lwip_socket(AF_INET, SOCK_DGRAM, 0));
    if (socket.get() < 0 || server.ipVersion() != 4) {
        return std::nullopt;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(kDNSPort);
    // Copying exactly 4 bytes relies on the version check above.
    std::memcpy(&remote.sin_addr, server.addressBytes().constData(), 4);
    if (lwip_sendto(socket.get(), query.constData(), static_cast<size_t>(query.size()), 0,
                    reinterpret_cast<const sockaddr*>(&remote), sizeof remote) < 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    QByteArray reply(kMaximumReply, Qt::Uninitialized);
    while (true) {
        // Recomputed on every pass, so stray datagrams can't extend the wait. A remainder under 1
        // ms truncates to 0 and ends it; a negative value must not reach lwip_poll, where it means
        // no limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd wait{socket.get(), POLLIN, 0};
        const int ready = lwip_poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR && errno != EAGAIN) {
            return std::nullopt;
        }
        if (ready <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        // The socket itself is blocking, so without MSG_DONTWAIT a wake-up with nothing to read
        // could hold the caller past the deadline.
        const ssize_t received =
            lwip_recvfrom(socket.get(), reply.data(), static_cast<size_t>(reply.size()),
                          MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Only the server asked may answer: anything else on the port is ignored.
        if (received <= 0 || from.sin_addr.s_addr != remote.sin_addr.s_addr ||
            from.sin_port != remote.sin_port) {
            continue;
        }
        std::optional<QList<QFIPAddress>> answer =
            QFDNSMessage::parseAnswer(reply.left(received), id, type);
        // A datagram that parseAnswer rejects doesn't end the wait, as the real reply may still
        // follow.
        if (answer) {
            return answer;
        }
    }
}

QList<QFIPAddress> QFVirtualResolver::lookUp(const QString& name, qint64 ipVersion) const {
    QList<int> types;
    // Version 4 leaves only A, 6 only AAAA, and 0, for example, asks for both.
    if (ipVersion != 6) {
        types.append(ns_t_a);
    }
    if (ipVersion != 4) {
        types.append(ns_t_aaaa);
    }
    QList<QFIPAddress> addresses;
    for (const int type : types) {
        for (const QFIPAddress& server : m_servers) {
            const quint16 id = static_cast<quint16>(QFRandom::randomInRange(0x10000));
            const QByteArray query = QFDNSMessage::makeQuery(name, type, id);
            // Without a query no server can be asked, so the whole look-up ends empty.
            if (query.isEmpty()) {
                return {};
            }
            const std::optional<QList<QFIPAddress>> answer = ask(server, query, id, type);
            if (!answer) {
                continue;
            }
            for (const QFIPAddress& address : *answer) {
                if (!addresses.contains(address)) {
                    addresses.append(address);
                }
            }
            // The first server that answers settles this record type, even with an empty list; the
            // others are asked only after a failure.
            break;
        }
    }
    return addresses;
}
