/** @brief Command-line client of the helper's command channel: sends one command and prints the
 *  reply, or runs one vendor SSL VPN connection the way the application does. */
#include "app/cli/CliConnection.h"
#include "app/cli/CliGlobalChannel.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/ipc/admission/QFTolvaneHelperAuthorization.h"
#include "framework/platform/process/QFProcessHardening.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

const char* const kUsage =
    "usage: %s [--socket PATH] [--hold] [--authorize] COMMAND [CONTENT-JSON]\n"
    "       %s [--socket PATH] connect CONFIG-FILE [--token T] [--user U] [--password P]\n"
    "                          [--ca FILE] [--identity PEM-FILE]\n"
    "The first form sends COMMAND with the JSON object CONTENT and prints the reply as JSON;\n"
    "with --hold it then keeps the channel, and what the helper runs for it, until SIGINT or\n"
    "SIGTERM; with --authorize CONTENT also carries an \"authorization\" made by this process,\n"
    "which the helper honours when polkit grants the process the administrator right.\n"
    "The second starts the connection CONFIG-FILE describes, answers the helper's requests,\n"
    "prints its states and log, registers its DNS settings with the helper while it is up, and\n"
    "disconnects on SIGINT or SIGTERM.\n";

/// How long the end of a channel may take before the program gives up waiting for it.
constexpr std::chrono::seconds kCloseLimit{30};

int usage(const char* program) {
    std::fprintf(stderr, kUsage, program, program);
    return 2;
}

int sendOneCommand(const QString& socketPath, const QString& command, const char* json, bool hold,
                   bool authorize) {
    QVariantMap content;
    if (json) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(json, &error);
        if (!document.isObject()) {
            std::fprintf(stderr, "content is not a JSON object: %s\n",
                         qPrintable(error.errorString()));
            return 2;
        }
        content = document.object().toVariantMap();
    }
    if (authorize) {
        const QString authorization =
            QFTolvaneHelperAuthorization::helperAuthorization()->getAuthorizationString();
        if (authorization.isNull()) {
            std::fprintf(stderr, "no authorization could be made (the system log says why)\n");
            return 1;
        }
        content.insert(QStringLiteral("authorization"), authorization);
    }
    // Blocked before any thread starts, so that every thread leaves them to the wait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (hold) {
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    }
    const auto channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, socketPath);
    const QFTolvaneIPCConnection::Reply reply = channel->sendMessage(command, content);
    if (reply) {
        std::printf("%s\n", QJsonDocument(QJsonObject::fromVariantMap(*reply))
                                .toJson(QJsonDocument::Compact)
                                .constData());
        std::fflush(stdout);
        if (hold) {
            int received = 0;
            sigwait(&stopSignals, &received);
        }
    }
    // No thread of the channel may still work when the program exits and its statics go.
    if (!channel->close(kCloseLimit)) {
        std::fprintf(stderr, "the channel to the helper did not end in time\n");
    }
    if (!reply) {
        std::fprintf(stderr, "no reply from the helper at %s\n", qPrintable(socketPath));
        return 1;
    }
    return 0;
}

// Waits for SIGINT or SIGTERM while the connection lasts; true when a signal came.
bool waitForStopSignal(const sigset_t& stopSignals, const CliConnection& connection) {
    const timespec tick{0, 200'000'000};
    while (!connection.hasEnded()) {
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
            return true;
        }
    }
    return false;
}

// Runs one connection to its end: up, DNS registered, until a stop signal or its own end, then
// down with the DNS registration removed. The exit status of the program: 1 also when the DNS
// settings could not be set or put back, which the user must hear of.
int driveConnection(CliConnection& connection, const QString& socketPath,
                    const QString& configuration, const sigset_t& stopSignals) {
    if (!connection.start(socketPath, configuration)) {
        return 1;
    }
    if (!connection.waitForState(0, std::chrono::minutes(2))) {
        std::fprintf(stderr, "the connection did not come up\n");
        return 1;
    }
    const bool dnsSet = connection.registerInterface();
    // An end heard meanwhile is seen by the wait below.
    (void)connection.announceConnected();
    const bool stopped = waitForStopSignal(stopSignals, connection);
    if (stopped) {
        connection.disconnect();
        if (!connection.waitForEnd(std::chrono::seconds(30))) {
            std::fprintf(stderr, "the connection did not end in time\n");
            return 1;
        }
    }
    const bool dnsRemoved = connection.destroyInterface();
    if (!stopped) {
        std::fprintf(stderr, "the connection ended by itself\n");
        return 1;
    }
    std::printf("disconnected\n");
    return dnsSet && dnsRemoved ? 0 : 1;
}

int runConnection(const QString& socketPath, int argc, char** argv, int next) {
    if (next >= argc) {
        return usage(argv[0]);
    }
    QFile file(QString::fromLocal8Bit(argv[next++]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
        return 2;
    }
    const QString configuration = QString::fromUtf8(file.readAll());
    CliConnection::Answers answers;
    for (; next + 1 < argc; next += 2) {
        const QString option = QString::fromLocal8Bit(argv[next]);
        const QString value = QString::fromLocal8Bit(argv[next + 1]);
        if (option == QStringLiteral("--token")) {
            answers.token = value;
        } else if (option == QStringLiteral("--user")) {
            answers.username = value;
        } else if (option == QStringLiteral("--password")) {
            answers.password = value;
        } else if (option == QStringLiteral("--ca")) {
            answers.caFile = value;
        } else if (option == QStringLiteral("--identity")) {
            QFile identity(value);
            if (!identity.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(value));
                return 2;
            }
            answers.identityPem = QString::fromUtf8(identity.readAll());
        } else {
            return usage(argv[0]);
        }
    }
    if (next != argc) {
        return usage(argv[0]);
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The application's global channel, opened before any connection: DNS registrations go there.
    const auto global = CliGlobalChannel::open(socketPath);
    if (!global) {
        return 1;
    }
    const auto connection = std::make_shared<CliConnection>(answers, global);
    int status = driveConnection(*connection, socketPath, configuration, stopSignals);
    // No thread may still be answering the helper (judging a certificate, say) when the program
    // exits and its statics go.
    if (!connection->close(kCloseLimit)) {
        std::fprintf(stderr, "the connection's channel did not end in time\n");
        status = status == 0 ? 1 : status;
    }
    if (!global->close(kCloseLimit)) {
        std::fprintf(stderr, "the global channel did not end in time\n");
        status = status == 0 ? 1 : status;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // The helper serves only clients that no process of their user can take over.
    if (const QFStatus hardened = QFProcessHardening::makeNonDumpable(); hardened.failed()) {
        std::fprintf(stderr, "%s\n", qPrintable(hardened.error().message));
        return 1;
    }
    QString socketPath = QFPaths::path(QFPaths::Key::HelperSocket);
    int next = 1;
    if (argc > 2 && QString::fromLocal8Bit(argv[1]) == QStringLiteral("--socket")) {
        socketPath = QString::fromLocal8Bit(argv[2]);
        next = 3;
    }
    const bool hold = next < argc && QString::fromLocal8Bit(argv[next]) == QStringLiteral("--hold");
    if (hold) {
        ++next;
    }
    const bool authorize =
        next < argc && QString::fromLocal8Bit(argv[next]) == QStringLiteral("--authorize");
    if (authorize) {
        ++next;
    }
    if (next >= argc) {
        return usage(argv[0]);
    }
    const QString command = QString::fromLocal8Bit(argv[next]);
    if (command == QStringLiteral("connect") && !hold && !authorize) {
        return runConnection(socketPath, argc, argv, next + 1);
    }
    if (argc - next > 2) {
        return usage(argv[0]);
    }
    return sendOneCommand(socketPath, command, next + 1 < argc ? argv[next + 1] : nullptr, hold,
                          authorize);
}
