/** @brief Sends, at a steady pace, a DNS query to the resolver's name server and a datagram to a
 *  probe address. */
#include "tests/support/net/LeakTrafficGenerator.h"

#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

/// A query for the A record of "leak.example.test", with recursion desired; its first two bytes
/// (the identifier) are the round's number.
const unsigned char kQuery[] = {0,    0,    0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 4,    'l',  'e',  'a',  'k',  7,
                                'e',  'x',  'a',  'm',  'p',  'l',  'e',  4,    't',
                                'e',  's',  't',  0,    0x00, 0x01, 0x00, 0x01};

// True means that the kernel took the datagram, not that it arrived. `address` must be dotted
// IPv4, so an IPv6 name server gives false. MSG_DONTWAIT keeps a full send buffer from stalling
// the round.
bool sendTo(int socket, const QString& address, quint16 port, const unsigned char* data,
            size_t length) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &destination.sin_addr) != 1) {
        return false;
    }
    return ::sendto(socket, data, length, MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&destination), sizeof destination) >= 0;
}

} // namespace

LeakTrafficGenerator::LeakTrafficGenerator(const QString& resolverFile,
                                           const QString& tunnelNameServer,
                                           const QString& probeAddress,
                                           std::chrono::milliseconds interval)
    : m_resolverFile(resolverFile), m_tunnelNameServer(tunnelNameServer),
      m_probeAddress(probeAddress), m_interval(interval),
      m_querySocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      m_probeSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // Without both sockets no thread starts and no round is sent. Starting it in the body ensures
    // that every member is initialised before run() uses it.
    if (m_querySocket.isValid() && m_probeSocket.isValid()) {
        m_thread = std::thread([this] { run(); });
    }
}

LeakTrafficGenerator::~LeakTrafficGenerator() {
    {
        // Setting the flag under the lock keeps run() from testing it, missing the notification
        // and then sleeping through a whole interval.
        std::scoped_lock lock(m_lock);
        m_stopping = true;
    }
    m_stopRequested.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

QString LeakTrafficGenerator::firstNameServer(const QByteArray& resolverText) {
    for (const QByteArray& line : resolverText.split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2 && words.first() == "nameserver") {
            return QString::fromLatin1(words.at(1));
        }
    }
    return {};
}

int LeakTrafficGenerator::datagramsSent() const {
    std::scoped_lock lock(m_lock);
    return m_sent;
}

int LeakTrafficGenerator::queriesSentTo(const QString& server) const {
    std::scoped_lock lock(m_lock);
    return m_queriesSent.value(server);
}

QSet<quint16> LeakTrafficGenerator::guardedRounds() const {
    std::scoped_lock lock(m_lock);
    return m_guarded;
}

quint16 LeakTrafficGenerator::lastRound() const {
    std::scoped_lock lock(m_lock);
    return m_lastRound;
}

// The first round goes out at once. The pause is counted from the end of a round, and a stop
// request cuts it short. sendRound() must be called without the lock, since it takes m_lock
// itself.
void LeakTrafficGenerator::run() {
    for (;;) {
        sendRound();
        std::unique_lock lock(m_lock);
        if (m_stopRequested.wait_for(lock, m_interval, [this] { return m_stopping; })) {
            return;
        }
    }
}

// Reads the file afresh each time, so a change made while the generator runs is noticed. An
// unreadable file counts as having no name server.
QString LeakTrafficGenerator::currentNameServer() const {
    QFile file(m_resolverFile);
    return file.open(QIODevice::ReadOnly) ? firstNameServer(file.readAll()) : QString();
}

void LeakTrafficGenerator::sendRound() {
    const quint16 round = ++m_round;
    // High byte first, as DNS carries its identifier: round 258 is sent as 1, 2. The probe begins
    // with the same two bytes, so both datagrams can be tied to their round.
    const unsigned char number[2] = {static_cast<unsigned char>(round >> 8),
                                     static_cast<unsigned char>(round)};
    const QString server = currentNameServer();
    unsigned char query[sizeof kQuery];
    std::memcpy(query, kQuery, sizeof kQuery);
    std::memcpy(query, number, sizeof number);
    const bool queried =
        !server.isEmpty() && sendTo(m_querySocket.get(), server, 53, query, sizeof query);
    const unsigned char probe[] = {number[0], number[1], 'p', 'r', 'o', 'b', 'e'};
    const bool probed = sendTo(m_probeSocket.get(), m_probeAddress, 9, probe, sizeof probe);
    // Reads the file a second time, after both sends: a round counts as guarded only when the
    // tunnel's server was named before and after them. A switch to or from that server midway
    // leaves the round out. Whether the sends succeeded plays no part.
    const bool guarded = server == m_tunnelNameServer && currentNameServer() == server;
    // Taken only now, so that file reads and sends do not hold up the getters, and the round's
    // results appear together.
    std::scoped_lock lock(m_lock);
    m_sent += (queried ? 1 : 0) + (probed ? 1 : 0);
    m_lastRound = round;
    if (queried) {
        ++m_queriesSent[server];
    }
    if (guarded) {
        m_guarded.insert(round);
    }
}
