/*
 * Keeps one channel to the helper for requests not tied to a connection. open builds the object
 * and hands it to the channel as its delegate, send turns each reply into a status, and close
 * marks the end as intended before ending the channel.
 */
#include "app/cli/CliGlobalChannel.h"

#include "framework/ipc/QFTolvaneIPCConnection.h"

#include <cstdio>

namespace {

/// A channel whose helper did not answer has no conversation left to finish.
constexpr std::chrono::seconds kUnansweredCloseLimit{5};

} // namespace

std::shared_ptr<CliGlobalChannel> CliGlobalChannel::open(const QString& socketPath) {
    auto global = std::make_shared<CliGlobalChannel>();
    global->m_channel = QFTolvaneIPCConnection::ipcConnectionWithDelegate(global, socketPath);
    if (!global->m_channel->isEstablished()) {
        std::fprintf(stderr, "the helper at %s does not answer\n", qPrintable(socketPath));
        // The program ends next: nothing of the channel may outlive it.
        (void)global->close(kUnansweredCloseLimit);
        return nullptr;
    }
    return global;
}

QFStatus CliGlobalChannel::send(const QString& command, const QVariantMap& content) {
    const QFTolvaneIPCConnection::Reply reply = m_channel->sendMessage(command, content);
    // A lost reply is printed here and also returned as an error, whereas a refusal is only
    // returned, its output lines joined by spaces.
    if (!reply) {
        std::fprintf(stderr, "no reply from the helper to \"%s\"\n", qPrintable(command));
        return QFError{QStringLiteral("ipc"), 0, QStringLiteral("no reply from the helper")};
    }
    if (reply->value(QStringLiteral("status")) != QStringLiteral("OK")) {
        return QFError{
            QStringLiteral("helper"), 0,
            reply->value(QStringLiteral("output")).toStringList().join(QLatin1Char(' '))};
    }
    return {};
}

bool CliGlobalChannel::close(std::chrono::milliseconds limit) {
    // Set before the channel ends, so that clientDisconnected can tell this end from one made by
    // the helper and prints nothing.
    m_closing = true;
    return m_channel->close(limit);
}

void CliGlobalChannel::clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>&) {
    if (!m_closing) {
        std::fprintf(stderr, "the helper closed the global channel\n");
    }
}
