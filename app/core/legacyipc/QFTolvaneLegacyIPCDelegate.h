/** @brief What the earlier helper's socket channel asks of its owner. */
#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class QFTolvaneLegacyIPC;

/// The channel calls these on its reader threads, with none of its locks held.
class QFTolvaneLegacyIPCDelegate {
public:
    virtual ~QFTolvaneLegacyIPCDelegate() = default;

    /// True admits the request; false answers it {"status": "INVALID", "message": <request>}.
    virtual bool validateCommand(const QString& command, const QVariantMap& content,
                                 const std::shared_ptr<QFTolvaneLegacyIPC>& sender) = 0;
    /// The reply to an admitted request; none is answered {"status": "OK"}. `client` is the
    /// descriptor the request came on.
    virtual std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap& content, int client,
                   const std::shared_ptr<QFTolvaneLegacyIPC>& sender) = 0;
    /// A reader started.
    virtual void clientConnected(const std::shared_ptr<QFTolvaneLegacyIPC>&) {}
    /// A reader ended.
    virtual void clientDisconnected(const std::shared_ptr<QFTolvaneLegacyIPC>&) {}
};
