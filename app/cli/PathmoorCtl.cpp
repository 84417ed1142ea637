/** @brief Command-line client of the helper's command channel: sends one command, prints the reply. */
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

const char* const kUsage = "usage: %s [--socket PATH] COMMAND [CONTENT-JSON]\n"
                           "Sends COMMAND with the JSON object CONTENT to the helper and prints\n"
                           "the reply as JSON. Exits 1 when the helper does not answer.\n";

} // namespace

int main(int argc, char** argv) {
    QString socketPath = QFPaths::path(QFPaths::Key::HelperSocket);
    int next = 1;
    if (argc > 2 && QString::fromLocal8Bit(argv[1]) == QStringLiteral("--socket")) {
        socketPath = QString::fromLocal8Bit(argv[2]);
        next = 3;
    }
    if (next >= argc || argc - next > 2) {
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
    }
    const QString command = QString::fromLocal8Bit(argv[next]);
    QVariantMap content;
    if (next + 1 < argc) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(argv[next + 1], &error);
        if (!document.isObject()) {
            std::fprintf(stderr, "content is not a JSON object: %s\n",
                         qPrintable(error.errorString()));
            return 2;
        }
        content = document.object().toVariantMap();
    }

    const auto channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate({}, socketPath);
    const QFTolvaneIPCConnection::Reply reply = channel->sendMessage(command, content);
    channel->disconnect();
    if (!reply) {
        std::fprintf(stderr, "no reply from the helper at %s\n", qPrintable(socketPath));
        return 1;
    }
    std::printf("%s\n", QJsonDocument(QJsonObject::fromVariantMap(*reply))
                            .toJson(QJsonDocument::Compact)
                            .constData());
    return 0;
}
