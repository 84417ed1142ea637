/** @brief A command-line client that runs one OpenVPN connection through the installed helper the
 *  way an application would: the booted tier's OpenVPN user. */
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/platform/process/QFProcessHardening.h"
#include "tests/servers/openvpn-server/OpenVPNApplicationStandIn.h"

#include <QFile>

#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

using namespace std::chrono_literals;

/// Waits for `done`, or for SIGINT or SIGTERM (true), whichever comes first, at most `limit`.
template <typename Done>
bool waitForSignalOr(const sigset_t& stopSignals, Done done, std::chrono::seconds limit) {
    const timespec tick{0, 100'000'000};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
            return true;
        }
    }
    return false;
}

/// Prints the task output relayed since the last call, so a failure shows what the program said.
void printNewOutput(const OpenVPNApplicationStandIn& application, qsizetype* printed) {
    const QStringList output = application.output();
    for (; *printed < output.size(); ++*printed) {
        std::fprintf(stderr, "%s", qPrintable(output.at(*printed)));
    }
    std::fflush(stderr);
}

} // namespace

// Arguments: the OpenVPN configuration file, the user name and the password it asks for.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CONFIG-FILE USER PASSWORD\n", argv[0]);
        return 2;
    }
    // As the application: the helper serves only clients no process of their user can take over,
    // and none that runs executable memory no file brought (Qt's regular-expression JIT).
    if (const QFStatus hardened = QFProcessHardening::makeNonDumpable(); hardened.failed()) {
        std::fprintf(stderr, "%s\n", qPrintable(hardened.error().message));
        return 1;
    }
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const QString configuration = QString::fromUtf8(file.readAll());
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto application =
        std::make_shared<OpenVPNApplicationStandIn>(OpenVPNApplicationStandIn::Answers{
            QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), {}, {}});
    application->channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate(
        application, QFPaths::path(QFPaths::Key::HelperSocket));
    const auto reply = application->channel->sendMessage(
        QStringLiteral("startOpenVPN"), {{QStringLiteral("configuration"), configuration},
                                         {QStringLiteral("configDir"), QString()},
                                         {QStringLiteral("fileData"), QVariantMap()},
                                         {QStringLiteral("version"), QStringLiteral("2.5")},
                                         {QStringLiteral("guiVersion"), QStringLiteral("1")}});
    int status = 1;
    qsizetype printed = 0;
    if (!reply || reply->value(QStringLiteral("status")) != QStringLiteral("OK")) {
        std::fprintf(stderr, "startOpenVPN: %s\n",
                     reply ? qPrintable(reply->value(QStringLiteral("output")).toString())
                           : "no reply from the helper");
    } else if (waitForSignalOr(
                   stopSignals,
                   [&] {
                       printNewOutput(*application, &printed);
                       return application->connected();
                   },
                   60s) ||
               !application->connected()) {
        std::fprintf(stderr, "the connection did not come up\n");
    } else {
        std::printf("connected; SIGINT or SIGTERM disconnects\n");
        std::fflush(stdout);
        if (waitForSignalOr(
                stopSignals,
                [&] {
                    printNewOutput(*application, &printed);
                    return application->taskTerminated();
                },
                24h)) {
            status = 0;
        } else {
            std::fprintf(stderr, "the connection ended by itself\n");
        }
    }
    if (!application->taskTerminated()) {
        application->sendManagementString(QStringLiteral("signal SIGTERM\n"));
        sigset_t none;
        sigemptyset(&none);
        waitForSignalOr(
            none, [&] { return application->taskTerminated(); }, 30s);
        std::printf(application->taskTerminated() ? "disconnected\n" : "the task did not end\n");
    }
    // No thread of the channel may still work when the program exits and its statics go.
    (void)application->channel->close(30s);
    return status;
}
