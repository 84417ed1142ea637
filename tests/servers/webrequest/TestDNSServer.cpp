/** @brief A DNS server for tests: A records from a table, in a network namespace. */
#include "tests/servers/webrequest/TestDNSServer.h"

#include "tests/servers/ostrelle/support/TestNamespacePair.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Answers DNS queries over UDP, one datagram at a time, from a table fixed at construction. The
// constructor fills the table and binds the socket before it starts the thread, so `serve` reads
// the table without a lock; the query count is atomic because other threads may read it. `serve`
// parses the question, looks up the name and builds the reply with `appendUInt16`, which writes
// the high byte first as DNS requires. The destructor ends the thread through an eventfd and joins
// it.
void appendUInt16(QByteArray& bytes, quint16 value) {
    bytes.append(static_cast<char>(value >> 8));
    bytes.append(static_cast<char>(value & 0xff));
}

} // namespace

TestDNSServer::TestDNSServer(const QString& namespaceName, const QString& address,
                             QMap<QString, QStringList> records) {
    for (auto record = records.cbegin(); record != records.cend(); ++record) {
        // `serve` lowercases the asked name as well. Keys that differ only in case collapse into
        // one, and the later one wins.
        m_records.insert(record.key().toLower(), record.value());
    }
    // A socket stays in the network namespace it was created in, so only its creation has to run
    // there; the bind below may happen outside.
    runInNamespace(namespaceName,
                   [&] { m_socket.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr);
    m_wake.reset(::eventfd(0, EFD_CLOEXEC));
    m_ready = m_socket.isValid() && m_wake.isValid() &&
              ::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (m_ready) {
        m_thread = std::thread([this] { serve(); });
    }
}

TestDNSServer::~TestDNSServer() {
    // Without a successful bind there is no thread to end. The join keeps the members alive until
    // `serve` has returned.
    if (m_thread.joinable()) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
        m_thread.join();
    }
}

void TestDNSServer::serve() {
    while (true) {
        pollfd waits[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0) {
            return;
        }
        char query[512];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = ::recvfrom(m_socket.get(), query, sizeof query, 0,
                                          reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Shorter than a DNS header, or a failed receive: no reply and no count.
        if (length < 12) {
            continue;
        }
        ++m_queries;
        // The question: labels to the root, then type and class.
        QStringList labels;
        // For a.bc the bytes are 1 a 2 b c 0, so `at` goes 12, 14, 17 and stops on the root's
        // zero.
        ssize_t at = 12;
        while (at < length && query[at] != 0) {
            const int size = static_cast<unsigned char>(query[at]);
            labels.append(
                QString::fromLatin1(query + at + 1, qMin<ssize_t>(size, length - at - 1)));
            at += size + 1;
        }
        // Skips the root byte, the type and the class: 17 becomes 22, the end of the question. A
        // question cut short is dropped.
        at += 5;
        if (at > length) {
            continue;
        }
        const quint16 type = static_cast<quint16>((static_cast<unsigned char>(query[at - 4]) << 8) |
                                                  static_cast<unsigned char>(query[at - 3]));
        const QString name = labels.join(QLatin1Char('.')).toLower();
        const bool known = m_records.contains(name);
        const QStringList addresses = known && type == 1 ? m_records.value(name) : QStringList();
        QByteArray reply(query, 2);
        // Both values mark a response with recursion desired and available; the last digit is the
        // result, 0 for success and 3 for a name that does not exist.
        appendUInt16(reply, known ? 0x8180 : 0x8183);
        appendUInt16(reply, 1);
        appendUInt16(reply, static_cast<quint16>(addresses.size()));
        appendUInt16(reply, 0);
        appendUInt16(reply, 0);
        // The question goes back exactly as asked, letter case included; anything behind it in the
        // query is left out.
        reply.append(query + 12, at - 12);
        for (const QString& address : addresses) {
            // A compression pointer: the two top bits mark it and the rest is offset 12, where the
            // question's name starts.
            appendUInt16(reply, 0xc00c);
            appendUInt16(reply, 1);
            appendUInt16(reply, 1);
            // The time to live is 32 bits wide, written as two halves: 60 seconds.
            appendUInt16(reply, 0);
            appendUInt16(reply, 60);
            appendUInt16(reply, 4);
            in_addr bytes{};
            ::inet_pton(AF_INET, address.toLatin1().constData(), &bytes);
            reply.append(reinterpret_cast<const char*>(&bytes), 4);
        }
        ::sendto(m_socket.get(), reply.constData(), static_cast<size_t>(reply.size()), 0,
                 reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}
