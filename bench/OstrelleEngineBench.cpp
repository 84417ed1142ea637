/** @brief The vendor engine's tunnel against the test server in two namespaces: iperf3 TCP
 *  throughput each way, the client's CPU time per packet, the time from start to state 0, ping
 *  round trips through the tunnel beside a bare relay without TLS and the raw veth pair (every
 *  10 ms and every 200 ms), and a plain TLS stream of 1,400-byte records over the same veth pair
 *  for comparison. Root only. */
#include "bench/BareRelay.h"
#include "tests/helper/ostrelle/OstrelleEngineRig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");
constexpr int kSeconds = 5;

double processCPUSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// CPU seconds a process has used, from /proc.
double processCPUSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QString text = QString::fromLatin1(stat.readAll());
    const QStringList fields =
        text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
           double(::sysconf(_SC_CLK_TCK));
}

qint64 serverPid(OstrelleEngineRig& rig) {
    const QString line = rig.server->eventLine(QStringLiteral("LISTENING"));
    return line.mid(line.indexOf(QStringLiteral("pid=")) + 4)
        .section(QLatin1Char(' '), 0, 0)
        .toLongLong();
}

/// Bits per second iperf3 measured at the receiver, or -1.
double iperf(OstrelleEngineRig& rig, bool reverse) {
    QProcess server;
    server.start(QStringLiteral("ip"),
                 {QStringLiteral("netns"), QStringLiteral("exec"), rig.namespaces.serverNamespace(),
                  QStringLiteral("iperf3"), QStringLiteral("-s"), QStringLiteral("-1"),
                  QStringLiteral("-B"), QStringLiteral("10.213.0.1")});
    server.waitForStarted();
    std::this_thread::sleep_for(300ms); // iperf3 offers no readiness signal but its output
    QProcess client;
    QStringList arguments{
        QStringLiteral("netns"),  QStringLiteral("exec"),    rig.namespaces.clientNamespace(),
        QStringLiteral("iperf3"), QStringLiteral("-c"),      QStringLiteral("10.213.0.1"),
        QStringLiteral("-t"),     QString::number(kSeconds), QStringLiteral("-J")};
    if (reverse) {
        arguments << QStringLiteral("-R");
    }
    client.start(QStringLiteral("ip"), arguments);
    client.waitForFinished((kSeconds + 20) * 1000);
    server.waitForFinished(5000);
    if (server.state() != QProcess::NotRunning) {
        server.kill();
        server.waitForFinished();
    }
    const QJsonObject result = QJsonDocument::fromJson(client.readAllStandardOutput()).object();
    const QJsonObject end = result.value(QStringLiteral("end")).toObject();
    const QJsonObject received = end.value(QStringLiteral("sum_received")).toObject();
    std::printf("  (iperf3 sender retransmits: %d)\n", end.value(QStringLiteral("sum_sent"))
                                                           .toObject()
                                                           .value(QStringLiteral("retransmits"))
                                                           .toInt());
    return received.contains(QStringLiteral("bits_per_second"))
               ? received.value(QStringLiteral("bits_per_second")).toDouble()
               : -1;
}

/// Starts the engine in `rig` with the token its server accepts and waits for the tunnel; false,
/// with the reason printed, when it does not come up.
bool bringTunnelUp(OstrelleEngineRig& rig) {
    if (!rig.ready()) {
        std::printf("rig not ready\n");
        return false;
    }
    OstrelleAnswers answers;
    answers.token = kToken;
    rig.start(answers);
    if (!rig.waitForState(QFVPNConnection::Connected)) {
        std::printf("no tunnel\n");
        return false;
    }
    return true;
}

/// Asks the engine to disconnect and waits until it has ended.
void takeTunnelDown(OstrelleEngineRig& rig) {
    rig.inClient([&] { rig.connection->disconnect(); });
    rig.waitForEnd();
}

void tunnelThroughput(bool reverse) {
    OstrelleEngineRig rig({QStringLiteral("--accept-token"), kToken});
    if (!bringTunnelUp(rig)) {
        return;
    }
    const qint64 pid = serverPid(rig);
    const double clientBefore = processCPUSeconds();
    const double serverBefore = processCPUSeconds(pid);
    const double bits = iperf(rig, reverse);
    const double clientCPU = processCPUSeconds() - clientBefore;
    const double serverCPU = processCPUSeconds(pid) - serverBefore;
    takeTunnelDown(rig);
    const auto counters = rig.connection->lastPumpCounters();
    const double packets = double(counters.packetsFromInterface + counters.framesToInterface);
    std::printf("tunnel %-8s %7.3f Gbit/s  client CPU %.2f s (%.2f µs/packet over %.0f packets, "
                "%llu TLS writes)  server CPU %.2f s (%.2f cores)\n",
                reverse ? "download" : "upload", bits / 1e9, clientCPU,
                packets > 0 ? clientCPU * 1e6 / packets : 0.0, packets,
                static_cast<unsigned long long>(counters.tlsWrites), serverCPU,
                serverCPU / kSeconds);
}

void timeToConnected(const char* tlsVersion) {
    std::vector<double> milliseconds;
    for (int run = 0; run < 5; ++run) {
        OstrelleEngineRig rig({QStringLiteral("--accept-token"), kToken,
                               QStringLiteral("--tls-max"), QString::fromLatin1(tlsVersion)});
        if (!rig.ready()) {
            return;
        }
        OstrelleAnswers answers;
        answers.token = kToken;
        const auto start = Clock::now();
        rig.start(answers);
        // Polled every 0.1 ms: the rig's own wait steps by 5 ms and would round every figure up.
        const auto deadline = start + std::chrono::seconds(20);
        while (!rig.delegate->states().contains(QFVPNConnection::Connected)) {
            if (Clock::now() >= deadline) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf("start to state 0, TLS %s: median %.1f ms (min %.1f, max %.1f; token from the "
                "application, server answering at once)\n",
                tlsVersion, milliseconds[milliseconds.size() / 2], milliseconds.front(),
                milliseconds.back());
}

/// The round trips in milliseconds of `count` pings from the client namespace.
std::vector<double> pingRounds(OstrelleEngineRig& rig, const QString& target,
                               const QString& interval, int count) {
    QProcess ping;
    ping.start(QStringLiteral("ip"),
               {QStringLiteral("netns"), QStringLiteral("exec"), rig.namespaces.clientNamespace(),
                QStringLiteral("ping"), QStringLiteral("-n"), QStringLiteral("-i"), interval,
                QStringLiteral("-c"), QString::number(count), target});
    ping.waitForFinished(count * 1000 + 10000);
    static const QRegularExpression time(QStringLiteral("time=([0-9.]+) ms"));
    std::vector<double> rounds;
    auto matches = time.globalMatch(QString::fromLatin1(ping.readAllStandardOutput()));
    while (matches.hasNext()) {
        rounds.push_back(matches.next().captured(1).toDouble());
    }
    return rounds;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// Round trips through the tunnel, through a bare relay without TLS (the floor of any user-space
/// tunnel on this rig) and over the raw veth pair in the same connection, at a fast and a slow
/// rate.
void roundTrips() {
    OstrelleEngineRig rig({QStringLiteral("--accept-token"), kToken});
    if (!bringTunnelUp(rig)) {
        return;
    }
    const BareRelay bare(rig.namespaces.clientNamespace(), rig.namespaces.serverNamespace(),
                         TestNamespacePair::serverAddress());
    if (!bare.ready()) {
        std::printf("ping: the bare relay did not come up\n");
    }
    struct Rate {
        const char* name;
        const char* interval;
        int spells;
        int countPerSpell;
    };
    // The host's state drifts (how awake its cores are changes a round trip several times over),
    // so the paths take turns in short spells and each median is taken over all its spells.
    for (const Rate& rate :
         {Rate{"fast (10 ms)", "0.01", 10, 30}, Rate{"slow (200 ms)", "0.2", 6, 5}}) {
        std::vector<double> tunnel;
        std::vector<double> relay;
        std::vector<double> veth;
        const QString interval = QString::fromLatin1(rate.interval);
        const auto take = [&](std::vector<double>& into, const QString& address) {
            const std::vector<double> rounds =
                pingRounds(rig, address, interval, rate.countPerSpell);
            into.insert(into.end(), rounds.begin(), rounds.end());
        };
        for (int spell = 0; spell < rate.spells; ++spell) {
            take(tunnel, QStringLiteral("10.213.0.1"));
            if (bare.ready()) {
                take(relay, BareRelay::farAddress());
            }
            take(veth, TestNamespacePair::serverAddress());
        }
        const double tunnelMedian = median(tunnel);
        const double relayMedian = median(relay);
        const double vethMedian = median(veth);
        const auto toVeth = [&](double value) { return vethMedian > 0 ? value / vethMedian : 0.0; };
        std::printf("ping %-13s tunnel median %.3f ms  veth median %.3f ms  ratio %.1fx  (bare TCP "
                    "relay %.3f ms, %.1fx)\n",
                    rate.name, tunnelMedian, vethMedian, toVeth(tunnelMedian), relayMedian,
                    toVeth(relayMedian));
    }
    takeTunnelDown(rig);
}

/// A TLS stream of 1,400-byte records from the client namespace to the server namespace.
void plainTLS() {
    OstrelleEngineRig rig({});
    if (!rig.ready()) {
        return;
    }
    int listener = -1;
    runInNamespace(rig.namespaces.serverNamespace(),
                   [&] { listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5301);
    ::inet_pton(AF_INET, "198.18.7.1", &address.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        std::printf("plain TLS: no listener (%s)\n", std::strerror(errno));
        ::close(listener);
        return;
    }
    const QByteArray certificate = rig.certificates.serverCertificate().toLocal8Bit();
    const QByteArray key = rig.certificates.serverKey().toLocal8Bit();
    double bits = 0;
    std::thread server([&] {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context, certificate.constData());
        SSL_CTX_use_PrivateKey_file(context, key.constData(), SSL_FILETYPE_PEM);
        const int fd = ::accept(listener, nullptr, nullptr);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::vector<char> block(16384);
            quint64 total = 0;
            const auto start = Clock::now();
            int n = 0;
            while ((n = SSL_read(ssl, block.data(), int(block.size()))) > 0) {
                total += quint64(n);
            }
            bits = double(total) * 8 / std::chrono::duration<double>(Clock::now() - start).count();
        }
        SSL_free(ssl);
        ::close(fd);
        SSL_CTX_free(context);
    });
    int client = -1;
    rig.inClient([&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::printf("plain TLS: no connection (%s)\n", std::strerror(errno));
        ::shutdown(listener, SHUT_RDWR); // ends the server thread's wait in accept
        server.join();
        ::close(client);
        ::close(listener);
        return;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, client);
    const double before = processCPUSeconds();
    if (SSL_connect(ssl) == 1) {
        std::vector<char> record(1400, 'x');
        const auto end = Clock::now() + std::chrono::seconds(kSeconds);
        while (Clock::now() < end) {
            if (SSL_write(ssl, record.data(), int(record.size())) <= 0) {
                break;
            }
        }
        SSL_shutdown(ssl);
    }
    ::shutdown(client, SHUT_RDWR);
    server.join();
    const double cpu = processCPUSeconds() - before;
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(client);
    ::close(listener);
    std::printf(
        "plain TLS 1,400-byte records: %.3f Gbit/s (both ends in this process: %.2f s CPU)\n",
        bits / 1e9, cpu);
}

} // namespace

/// Arguments pick parts: "connect", "ping", "upload", "download", "tls"; none runs them all.
int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::printf("needs root (network namespaces, TUN devices)\n");
        return 0;
    }
    const auto wanted = [&](const char* part) {
        if (argc < 2) {
            return true;
        }
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], part) == 0) {
                return true;
            }
        }
        return false;
    };
    if (wanted("connect")) {
        timeToConnected("1.2");
        timeToConnected("1.3");
    }
    if (wanted("ping")) {
        roundTrips();
    }
    if (wanted("upload")) {
        tunnelThroughput(false);
    }
    if (wanted("download")) {
        tunnelThroughput(true);
    }
    if (wanted("tls")) {
        plainTLS();
    }
    return 0;
}
