/** @brief Download throughput of a 50 MB page through the user-space stack (lwIP) beside curl over
 *  the kernel's stack, both through the same relay to a TUN device in a far namespace (root).
 *  The page is random and each download must arrive with its SHA-256 digest, so a stack that
 *  loses, repeats or reorders bytes fails rather than looking fast. */
#include "helper/webrequest/QFVirtualHTTPSession.h"
#include "helper/webrequest/virtualnet/QFVirtualNetworkInterface.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/servers/webrequest/TestDNSServer.h"
#include "tests/servers/webrequest/TestWebServer.h"
#include "tests/servers/webrequest/WebRequestTunnelRig.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr qint64 kPageSize = 50LL * 1024 * 1024;
const QString kHost = QStringLiteral("www") + QStringLiteral(PATHMOOR_WEB_REQUEST_DOMAIN_SUFFIX);

/// The page both downloads fetch: random bytes, made once.
const QByteArray& pageBytes() {
    static const QByteArray bytes = [] {
        QByteArray random(kPageSize, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(random.data()),
                                              random.size() / sizeof(quint32));
        return random;
    }();
    return bytes;
}

QByteArray digest(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QMap<QString, TestWebReply> bigPage() {
    return {{QStringLiteral("/big"), TestWebServer::page(pageBytes())}};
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
    if (!response || response->data.size() != kPageSize ||
        digest(response->data) != digest(pageBytes())) {
        std::fprintf(stderr, "user-space stack: the page arrived changed or incomplete\n");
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
    QTemporaryDir folder;
    const QString saved = folder.filePath(QStringLiteral("big"));
    QProcess curl;
    curl.start(QStringLiteral("/usr/sbin/ip"),
               {QStringLiteral("netns"), QStringLiteral("exec"), rig.nearNamespace(),
                QStringLiteral("curl"), QStringLiteral("-s"), QStringLiteral("-o"), saved,
                QStringLiteral("-w"), QStringLiteral("%{size_download} %{time_total}"),
                QStringLiteral("http://%1/big").arg(WebRequestTunnelRig::farAddress())});
    if (!curl.waitForFinished(120000) || curl.exitCode() != 0) {
        return -1;
    }
    const QStringList fields =
        QString::fromUtf8(curl.readAllStandardOutput()).split(QLatin1Char(' '));
    QFile file(saved);
    if (fields.size() != 2 || fields.at(0).toLongLong() != kPageSize ||
        !file.open(QIODevice::ReadOnly) || digest(file.readAll()) != digest(pageBytes())) {
        std::fprintf(stderr, "kernel stack: the page arrived changed or incomplete\n");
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
