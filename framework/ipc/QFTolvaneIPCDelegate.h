/** @brief What a command channel asks of whoever handles its peer's requests and its end. */
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

class QFTolvaneIPCConnection;

/// Called by a channel on its own threads: requests one at a time on the channel's request queue,
/// `clientDisconnected` on its cancel queue. Implementations guard their own shared state.
class QFTolvaneIPCDelegate {
public:
    virtual ~QFTolvaneIPCDelegate() = default;

    /// True accepts the request for processing. `command` and `content` are passed as received:
    /// either may be of any type, and an absent content is an invalid QVariant.
    virtual bool validateCommand(const QVariant& command, const QVariant& content) = 0;
    /// The reply to an accepted request; nothing means {"status": "OK"}.
    virtual std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap& content,
                   const std::shared_ptr<QFTolvaneIPCConnection>& client) = 0;
    virtual void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) = 0;
    /// Called exactly once per channel, after its connection has ended. `client` may be null when
    /// the caller reports "no client" (the helper's own start).
    virtual void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) = 0;
};
