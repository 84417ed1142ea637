/** @brief The Linux backend of QFNetworkTools: ifconfig and route argument lists over rtnetlink. */
#pragma once

#include "framework/platform/netlink/QFNetworkTools.h"

/// Stateless; every call opens its own netlink sockets, so it is thread-safe.
class QFNetlinkNetworkTools final : public QFNetworkTools {
public:
    int ifconfig(const QStringList& arguments) override;
    int route(const QStringList& arguments, QStringList* output = nullptr) override;
    std::optional<InterfaceData> interfaceData(const QString& name) override;
};
