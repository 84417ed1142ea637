/** @brief The command line's stand-in for the application's global channel to the helper. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <memory>

class QFTolvaneIPCConnection;

/// The channel the application opens once at start for requests that belong to no single
/// connection, such as the DNS registration of a connection that came up. The helper's requests
/// on it are accepted and ignored, so they are answered {"status": "OK"}.
///
/// Thread contract: `send` may be called from any thread except the channel's own queues.
class CliGlobalChannel : public QFTolvaneIPCDelegate,
                         public std::enable_shared_from_this<CliGlobalChannel> {
public:
    /// Opens the channel to the helper at `socketPath`; nothing, with a message printed, when
    /// the helper does not answer.
    static std::shared_ptr<CliGlobalChannel> open(const QString& socketPath);

    /// Sends `command` and waits for the reply. An error when none came (said here) or when the
    /// helper answered with an error: its "output", for the caller to tell.
    QFStatus send(const QString& command, const QVariantMap& content);
    /// Ends the channel, as the application does when it quits, and waits (at most `limit`)
    /// until none of its threads runs any more; false when they still did at the limit.
    bool close(std::chrono::milliseconds limit);

    bool validateCommand(const QVariant&, const QVariant&) override { return true; }
    std::optional<QVariantMap>
    processCommand(const QString&, const QVariantMap&,
                   const std::shared_ptr<QFTolvaneIPCConnection>&) override {
        return std::nullopt;
    }
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override;

private:
    std::shared_ptr<QFTolvaneIPCConnection> m_channel;
    std::atomic<bool> m_closing{false};
};
