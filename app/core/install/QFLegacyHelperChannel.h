/** @brief The upgrade's channel to a helper of the earlier generation, on its legacy socket. */
#pragma once

#include "app/core/install/QFBlessTolvaneHelper.h"

#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

class QFTolvaneLegacyIPC;

/// A `QFTolvaneLegacyIPC` in client mode, seen through the blessing's `LegacyChannel`. One object
/// is one connection; it is shut down when the object goes, so no reader thread outlives the
/// upgrade that opened it.
///
/// Thread contract: one thread connects and sends; `shutdown` may come from any thread (the
/// upgrade watchdog) and releases a waiting send with nothing.
class QFLegacyHelperChannel : public QFBlessTolvaneHelper::LegacyChannel {
public:
    /// A client of the socket at `socketPath`, not yet connected.
    explicit QFLegacyHelperChannel(const QString& socketPath);
    ~QFLegacyHelperChannel() override;
    QFLegacyHelperChannel(const QFLegacyHelperChannel&) = delete;
    QFLegacyHelperChannel& operator=(const QFLegacyHelperChannel&) = delete;

    /// New channels, each to the earlier helper's socket of the paths table.
    static QFBlessTolvaneHelper::LegacyChannelFactory factory();

    /// Connects and starts the reader thread; false when nothing listens on the socket.
    bool connect() override;
    std::optional<QVariantMap> sendMessage(const QString& command,
                                           const QVariantMap& content) override;
    void shutdown() override;

private:
    const std::shared_ptr<QFTolvaneLegacyIPC> m_channel;
};
