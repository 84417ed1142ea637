/** @brief The OpenVPN path under load: iperf3 through a tunnel that Debian's openvpn carries,
 *  started by the helper against Debian's openvpn as the server, with the CPU that the helper
 *  and the program use meanwhile. The helper only serves the management channel, so it should
 *  stay near idle while the program moves the packets. Root (network namespaces, TUN devices). */
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "tests/servers/openvpn-server/OpenVPNApplicationStandIn.h"
#include "tests/servers/openvpn-server/OpenVPNHelperRig.h"
#include "tests/servers/openvpn-server/OpenVPNServerProcess.h"
#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Length of one iperf3 run. iperf() adds 20 seconds to it before it stops waiting for the client,
// so 30 in all.
constexpr int kSeconds = 10;

/// CPU seconds a process has used (user and system), from /proc; -1 when it is gone.
double processCPUSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        // A pid of -1, which processRunningFrom returns when it finds nothing, names no /proc
        // entry and ends here too.
        return -1;
    }
    const QString text = QString::fromLatin1(stat.readAll());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so the split starts after the last ')' and the space behind it. Index 0 is then
    // the state, the third field of the line, which puts user and system time (fields 14 and 15)
    // at 11 and 12.
    const QStringList fields =
        text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks give 3.0
    // seconds.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
           double(::sysconf(_SC_CLK_TCK));
}

/// The process that runs a program of `folder`, or -1.
qint64 processRunningFrom(const QString& folder) {
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // Entries of /proc that are no process have no "exe" link; their target is empty and
        // doesn't match.
        const QString program =
            QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget();
        // A plain prefix test, so the caller ends `folder` with a slash: without it "/a/b" would
        // also match a program in "/a/bc". The first match wins.
        if (program.startsWith(folder)) {
            return entry.toLongLong();
        }
    }
    return -1;
}

/// The iperf3 report of one run from the client namespace to `address`; empty on failure.
QJsonObject iperf(const TestNamespacePair& namespaces, const QString& address, bool reverse) {
    QProcess server;
    // "-1" lets the server exit after one client, so each run starts its own. Bound to `address`
    // in the other namespace, it is reached through whatever route the client's namespace has to
    // that address.
    server.start(QStringLiteral("ip"),
                 {QStringLiteral("netns"), QStringLiteral("exec"), namespaces.serverNamespace(),
                  QStringLiteral("iperf3"), QStringLiteral("-s"), QStringLiteral("-1"),
                  QStringLiteral("-B"), address});
    // This only tells that "ip" was started, not that iperf3 already listens, hence the pause
    // after it.
    server.waitForStarted();
    std::this_thread::sleep_for(300ms); // iperf3 offers no readiness signal but its output
    QStringList arguments{
        QStringLiteral("netns"),  QStringLiteral("exec"),    namespaces.clientNamespace(),
        QStringLiteral("iperf3"), QStringLiteral("-c"),      address,
        QStringLiteral("-t"),     QString::number(kSeconds), QStringLiteral("-J")};
    if (reverse) {
        // With "-R" the server sends and the client receives, which measures the download
        // direction over the same connection setup.
        arguments << QStringLiteral("-R");
    }
    QProcess client;
    client.start(QStringLiteral("ip"), arguments);
    client.waitForFinished((kSeconds + 20) * 1000);
    server.waitForFinished(5000);
    // A server that no client reached still waits and holds its port, which the next run needs.
    if (server.state() != QProcess::NotRunning) {
        server.kill();
        server.waitForFinished();
    }
    // Output that is not JSON, or none after a timeout, parses to a null document and so to an
    // empty object.
    return QJsonDocument::fromJson(client.readAllStandardOutput()).object();
}

// Takes the receiver's count, so it is what arrived in either direction; -1 when the report lacks
// it.
double receivedBitsPerSecond(const QJsonObject& report) {
    const QJsonObject received = report.value(QStringLiteral("end"))
                                     .toObject()
                                     .value(QStringLiteral("sum_received"))
                                     .toObject();
    return received.value(QStringLiteral("bits_per_second")).toDouble(-1);
}

} // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("needs root (network namespaces, TUN devices)\n");
        return 0;
    }
    // As the application: Qt's regular-expression JIT would give the client executable memory
    // that no file brought, and the helper refuses such a client.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
    TestNamespacePair namespaces;
    TestCertificates certificates(TestNamespacePair::serverAddress());
    if (!namespaces.isReady() || !certificates.isReady()) {
        std::printf("rig not ready\n");
        return 1;
    }
    OpenVPNServerProcess server(namespaces.serverNamespace(), certificates, QStringLiteral("alice"),
                                QStringLiteral("secret"));
    if (!server.waitUntilReady()) {
        std::printf("the OpenVPN server did not start\n");
        return 1;
    }
    OpenVPNHelperRig rig(namespaces.clientNamespace(),
                         {QStringLiteral(PATHMOOR_HELPER_PROGRAM),
                          QStringLiteral(PATHMOOR_INSTALL_OPENVPN_SCRIPT),
                          QStringLiteral(PATHMOOR_BUILD_FOLDER)});
    if (!rig.isReady()) {
        std::printf("helper rig not ready: %s\n", qPrintable(rig.problem()));
        return 1;
    }
    auto application =
        std::make_shared<OpenVPNApplicationStandIn>(OpenVPNApplicationStandIn::Answers{
            QStringLiteral("alice"), QStringLiteral("secret"), {}, {}});
    application->channel =
        QFTolvaneIPCConnection::ipcConnectionWithDelegate(application, rig.socketPath());
    const auto started = Clock::now();
    // A failed send becomes an empty map, whose missing status fails the same check as a refusal.
    const QVariantMap reply =
        application->channel
            ->sendMessage(
                QStringLiteral("startOpenVPN"),
                {{QStringLiteral("configuration"),
                  OpenVPNHelperRig::clientConfiguration(TestNamespacePair::serverAddress(),
                                                        certificates, server.tlsCryptKey(), false)},
                 {QStringLiteral("configDir"), QString()},
                 {QStringLiteral("fileData"), QVariantMap()},
                 {QStringLiteral("version"), QStringLiteral("2.5")},
                 {QStringLiteral("guiVersion"), QStringLiteral("1.0")}})
            .value_or(QVariantMap());
    // "OK" only answers the request; the tunnel comes up later and is waited for separately. A
    // refused start skips that wait.
    if (reply.value(QStringLiteral("status")) != QStringLiteral("OK") ||
        !eventually([&] { return application->connected(); }, 45s)) {
        std::printf("no tunnel: %s\n", qPrintable(application->output().join(QString())));
        return 1;
    }
    std::printf("startOpenVPN to CONNECTED: %.0f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    const qint64 helper = rig.helperProcess();
    // Looked up once the tunnel is connected, when the program is sure to be running.
    const qint64 program = processRunningFrom(rig.programFolder() + QLatin1Char('/'));
    for (const bool reverse : {false, true}) {
        const double helperBefore = processCPUSeconds(helper);
        const double programBefore = processCPUSeconds(program);
        // The wall clock spans the same stretch as the CPU readings, iperf3's start and pause
        // included. 0.0525 CPU seconds over 10.5 seconds print as 0.0050 s/s, or 0.50%.
        const auto begin = Clock::now();
        const QJsonObject report =
            iperf(namespaces, OpenVPNServerProcess::routedAddress(), reverse);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const double helperCPU = processCPUSeconds(helper) - helperBefore;
        const double programCPU = processCPUSeconds(program) - programBefore;
        std::printf("%s %7.1f Mbit/s  helper CPU %.4f s/s (%.2f%%)  openvpn CPU %.3f s/s\n",
                    reverse ? "download" : "upload  ", receivedBitsPerSecond(report) / 1e6,
                    helperCPU / seconds, 100 * helperCPU / seconds, programCPU / seconds);
    }
    // Ends openvpn through its management channel and waits for the helper to report it, while the
    // rig, the server and the namespaces still exist; they are destroyed on return.
    application->sendManagementString(QStringLiteral("signal SIGTERM\n"));
    eventually([&] { return application->taskTerminated(); }, 30s);
    return 0;
}
