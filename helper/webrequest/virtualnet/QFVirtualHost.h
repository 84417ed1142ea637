/** @brief A host whose name is looked up through the user-space stack, not the system. */
#pragma once

#include "framework/core/addresses/QFHost.h"
#include "helper/webrequest/virtualnet/QFVirtualResolver.h"

#include <memory>
#include <optional>

/// As `QFHost` (a literal address is kept as the only address; a name is IDNA-encoded), with
/// every look-up sent through the tunnel by `QFVirtualResolver`.
/// Thread contract: as `QFHost`.
class QFVirtualHost : public QFHost {
public:
    QFVirtualHost(const QString& name, QFVirtualResolver resolver);

    static std::shared_ptr<QFVirtualHost>
    virtualHostWithName(const QString& name, QFVirtualResolver resolver = QFVirtualResolver());

    QList<QFIPAddress> dnsLookup(const QString& name, qint64 ipVersion) override;
    /// Looks the name up afresh (even when addresses are held) and gives the first address.
    std::optional<QFIPAddress> forcedLookupForIpVersion(qint64 ipVersion);

private:
    QFVirtualResolver m_resolver;
};
