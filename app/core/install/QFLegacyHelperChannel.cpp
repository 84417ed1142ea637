/** @brief The upgrade's channel to a helper of the earlier generation, on its legacy socket. */
#include "app/core/install/QFLegacyHelperChannel.h"

#include "app/core/legacyipc/QFTolvaneLegacyIPC.h"

QFLegacyHelperChannel::QFLegacyHelperChannel(const QString& socketPath)
    // A client never asks systemd for a socket: that flag matters to the server mode only.
    : m_channel(QFTolvaneLegacyIPC::create(socketPath, false)) {}

QFLegacyHelperChannel::~QFLegacyHelperChannel() {
    m_channel->shutdown();
}

QFBlessTolvaneHelper::LegacyChannelFactory QFLegacyHelperChannel::factory() {
    return [] {
        return std::make_shared<QFLegacyHelperChannel>(QFTolvaneLegacyIPC::defaultSocketPath());
    };
}

bool QFLegacyHelperChannel::connect() {
    return m_channel->connect();
}

std::optional<QVariantMap> QFLegacyHelperChannel::sendMessage(const QString& command,
                                                              const QVariantMap& content) {
    return m_channel->sendMessage(command, content);
}

void QFLegacyHelperChannel::shutdown() {
    m_channel->shutdown();
}
