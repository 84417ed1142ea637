/** @brief TLS stream throughput through QFTCPSSLSocket over loopback, beside openssl s_client. */
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"
#include "framework/net/sockets/QFTCPSocket.h"
#include "framework/net/tls/QFTCPSSLSocket.h"
#include "framework/net/tls/QFTCPSSLSocketDelegate.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The server is started with this one suite, so under TLS 1.2 both clients have to negotiate it
// and the two figures compare the same cipher work.
const QString kCipher = QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256");
// This is 268,435,456 bytes, a whole multiple of main's 1 MiB chunk, so the send loop and the file
// loop both stop at exactly this total after 256 rounds.
constexpr qint64 kBytes = 256LL * 1024 * 1024;

// The server's certificate is self-signed and made anew by main for each run, so there is no
// issuer to check it against and the delegate accepts whatever is presented. The server asks for
// no client certificate, hence the null identity.
class AcceptAll : public QFTCPSSLSocketDelegate {
public:
    bool verifySSLServerCertificate(const std::shared_ptr<QFCertificate>&) override { return true; }
    std::shared_ptr<QFIdentity> clientSSLIdentityNeeded() override { return nullptr; }
    void appendToLog(qint64, const QString& text) override {
        std::fprintf(stderr, "tls: %s\n", text.toUtf8().constData());
    }
};

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// probe socket is closed before returning because openssl has to bind the same port itself.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// True once something listens on 127.0.0.1:port (read from /proc, without connecting: the
/// server accepts one connection only).
bool listening(int port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray local =
        QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // After simplified(), field 1 is the local address and field 3 the socket state, where 0A
        // means listening. The size test covers the empty piece after the last newline, and the
        // heading line fails the address comparison.
        if (fields.size() > 3 && fields.at(1) == local && fields.at(3) == "0A") {
            return true;
        }
    }
    return false;
}

/// `openssl s_server` that takes one client and writes what it receives to `received.bin`; its
/// standard input stays open (at its end the server would hang up).
std::unique_ptr<QProcess> startServer(const QTemporaryDir& dir, int port) {
    auto server = std::make_unique<QProcess>();
    // Starting the process truncates received.bin, so report measures the current run and not the
    // one before it.
    server->setStandardOutputFile(dir.filePath(QStringLiteral("received.bin")));
    server->setStandardErrorFile(QProcess::nullDevice());
    server->start(QStringLiteral("openssl"),
                  {QStringLiteral("s_server"), QStringLiteral("-naccept"), QStringLiteral("1"),
                   QStringLiteral("-quiet"), QStringLiteral("-accept"),
                   QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-cert"),
                   dir.filePath(QStringLiteral("cert.pem")), QStringLiteral("-key"),
                   dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-tls1_2"),
                   QStringLiteral("-cipher"), kCipher});
    // The port opens some time after the process starts, so both are polled for up to ten seconds.
    // The loop also ends when openssl has failed or exited. The process is returned in either
    // case, and a server that is not there shows up as a failed connection in the caller.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (server->waitForStarted(1000) && !listening(port) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server;
}

// The unit is MiB: 268,435,456 bytes in 2 seconds give 128.
double megabytesPerSecond(qint64 bytes, Clock::duration elapsed) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) /
           std::chrono::duration<double>(elapsed).count();
}

// The count comes from the size of the server's output file, not from what the client believes it
// sent. It is therefore meaningful once the server has exited and its last bytes are written.
void report(const char* who, const QTemporaryDir& dir, Clock::duration elapsed) {
    const qint64 received = QFile(dir.filePath(QStringLiteral("received.bin"))).size();
    std::printf("%-16s %s: %lld bytes arrived, %.1f MiB/s (connect to the server's exit)\n", who,
                kCipher.toUtf8().constData(), static_cast<long long>(received),
                megabytesPerSecond(received, elapsed));
}

void viaSocket(const QTemporaryDir& dir, const QByteArray& chunk) {
    const int port = freePort();
    auto server = startServer(dir, port);
    // The clock starts when the server is already listening, so openssl's start-up is left out
    // while the TCP connection and the handshake are counted.
    const auto start = Clock::now();
    auto transport = std::make_shared<QFTCPSocket>();
    if (!transport->connectToHost(QStringLiteral("127.0.0.1"), port, 10)) {
        std::fprintf(stderr, "connect failed\n");
        // Leaving early destroys the QProcess, which kills the server that is still waiting for
        // its client.
        return;
    }
    auto delegate = std::make_shared<AcceptAll>();
    auto socket = QFTCPSSLSocket::socketWithTCPSocket(transport);
    socket->setDelegate(delegate);
    socket->performHandshakeWithTimeout(10);
    if (!socket->isOpen()) {
        std::fprintf(stderr, "handshake failed\n");
        return;
    }
    // A short send counts as a failure, since the next round starts again at the beginning of the
    // chunk. After a failure the report still runs, on the bytes that did arrive.
    for (qint64 sent = 0; sent < kBytes; sent += chunk.size()) {
        if (socket->sendRawData(chunk.constData(), static_cast<int>(chunk.size()), true, 60) !=
            chunk.size()) {
            std::fprintf(stderr, "send failed\n");
            break;
        }
    }
    // The connection must be closed before the wait: the server exits when its single client is
    // gone, and until then waitForFinished would run into its timeout.
    socket->close();
    server->waitForFinished(60000);
    report("QFTCPSSLSocket", dir, Clock::now() - start);
}

void viaOpenSSLClient(const QTemporaryDir& dir) {
    const int port = freePort();
    auto server = startServer(dir, port);
    QProcess client;
    // The input is raw bytes, so -nocommands is needed to stop s_client from taking letters in it
    // as interactive commands.
    client.setStandardInputFile(dir.filePath(QStringLiteral("data.bin")));
    client.setStandardOutputFile(QProcess::nullDevice());
    client.setStandardErrorFile(QProcess::nullDevice());
    const auto start = Clock::now();
    client.start(QStringLiteral("openssl"),
                 {QStringLiteral("s_client"), QStringLiteral("-nocommands"),
                  QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(port),
                  QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), kCipher});
    client.waitForFinished(120000);
    server->waitForFinished(60000);
    report("openssl s_client", dir, Clock::now() - start);
}

} // namespace

int main() {
    QTemporaryDir dir;
    QProcess keys;
    keys.start(QStringLiteral("openssl"),
               {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
                dir.filePath(QStringLiteral("cert.pem")), QStringLiteral("-days"),
                QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")});
    // The certificate must exist before either run, as startServer passes both PEM files to
    // s_server. The key is written without a passphrase, so the server does not stop to ask for
    // one.
    if (!keys.waitForFinished(60000) || keys.exitCode() != 0) {
        std::fprintf(stderr, "could not make a certificate\n");
        return 1;
    }
    QFile data(dir.filePath(QStringLiteral("data.bin")));
    if (!data.open(QIODevice::WriteOnly)) {
        return 1;
    }
    QByteArray chunk(1 << 20, '\0');
    // The pattern starts 7, 138, 13 and, because 131 is odd, goes through all 256 byte values
    // before it repeats.
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<char>((i * 131 + 7) & 0xff);
    }
    for (qint64 written = 0; written < kBytes; written += chunk.size()) {
        data.write(chunk);
    }
    // Closing flushes the buffered tail, without which s_client could read a shorter file than
    // viaSocket sends.
    data.close();
    std::printf(
        "moving %lld bytes client to server over loopback, TLS 1.2, into openssl s_server\n",
        static_cast<long long>(kBytes));
    viaSocket(dir, chunk);
    viaOpenSSLClient(dir);
    return 0;
}
