/** @brief Download throughput of a 50 MB page through the user-space stack (lwIP) beside curl over
 *  the kernel's stack, both through the same relay to a TUN device in a far namespace (root). */
#include "helper/webrequest/QFVirtualHTTPSession.h"
#include "helper/webrequest/virtualnet/QFVirtualNetworkInterface.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/servers/webrequest/TestDNSServer.h"
#include "tests/servers/webrequest/TestWebServer.h"
#include "tests/servers/webrequest/WebRequestTunnelRig.h"

#include <QProcess>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr qint64 kPageSize = 50LL * 1024 * 1024;
const QString kHost = QStringLiteral("www") + QStringLiteral(PATHMOOR_WEB_REQUEST_DOMAIN_SUFFIX);

QMap<QString, TestWebReply> bigPage() {
    return {{QStringLiteral("/big"), TestWebServer::page(QByteArray(kPageSize, 'x'))}};
}

double megabytesPerSecond(qint64 bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0;
}

/// The user-space stack's download through the relay; MB/s, or a negative value on failure.
double userSpaceStack() {
    WebRequestTunnelRig rig;
    if (!rig.isReady()) {
        return -1;
    }
    TestDNSServer dns(rig.farNamespace(), QStringLiteral("1.1.1.1"),
                      {{kHost, {WebRequestTunnelRig::farAddress()}}});
    TestWebServer server(rig.farNamespace(), WebRequestTunnelRig::farAddress(), 80, bigPage());
    const auto interface = QFVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
        rig.takeStackDescriptor(), QFIPNetwork(WebRequestTunnelRig::stackAddress(), 24),
        QFIPAddress(WebRequestTunnelRig::farAddress()), std::nullopt, std::nullopt, std::nullopt,
        1500, 0);
    if (!dns.isReady() || !server.isReady() || !interface || !interface->start()) {
        return -1;
    }
    const auto session =
        QFVirtualHTTPSession::httpSessionWithURL(QUrl(QStringLiteral("http://%1/big").arg(kHost)));
    session->setMaxDownloadSize(kPageSize);
    const auto start = std::chrono::steady_clock::now();
    const auto response = session->synchronousGETWithTimeout(120);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!response || response->data.size() != kPageSize) {
        return -1;
    }
    return megabytesPerSecond(kPageSize, elapsed.count());
}

/// curl in the near namespace through the kernel's stack and the same relay; MB/s, or negative.
double kernelStack() {
    WebRequestTunnelRig rig(true);
    if (!rig.isReady()) {
        return -1;
    }
    TestWebServer server(rig.farNamespace(), WebRequestTunnelRig::farAddress(), 80, bigPage());
    if (!server.isReady()) {
        return -1;
    }
    QProcess curl;
    curl.start(QStringLiteral("/usr/sbin/ip"),
               {QStringLiteral("netns"), QStringLiteral("exec"), rig.nearNamespace(),
                QStringLiteral("curl"), QStringLiteral("-s"), QStringLiteral("-o"),
                QStringLiteral("/dev/null"), QStringLiteral("-w"),
                QStringLiteral("%{size_download} %{time_total}"),
                QStringLiteral("http://%1/big").arg(WebRequestTunnelRig::farAddress())});
    if (!curl.waitForFinished(120000) || curl.exitCode() != 0) {
        return -1;
    }
    const QStringList fields =
        QString::fromUtf8(curl.readAllStandardOutput()).split(QLatin1Char(' '));
    if (fields.size() != 2 || fields.at(0).toLongLong() != kPageSize) {
        return -1;
    }
    return megabytesPerSecond(kPageSize, fields.at(1).toDouble());
}

} // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_webrequest needs root (network namespaces, TUN devices)\n");
        return 1;
    }
    const double lwip = userSpaceStack();
    const double kernel = kernelStack();
    std::printf("50 MB download through the tunnel relay\n");
    std::printf("  user-space stack (lwIP): %8.1f MB/s\n", lwip);
    std::printf("  kernel stack (curl):     %8.1f MB/s\n", kernel);
    return lwip > 0 && kernel > 0 ? 0 : 1;
}
