/** @brief The resolver backend for systemd-resolved: per-link DNS servers and domains. */
#pragma once

#include "framework/platform/resolver/QFResolverBackend.h"

#include <mutex>

/// Sets each link's servers, domains and default-route flag with `resolvectl` (run through the
/// program runner), and reverts a link with `resolvectl revert`. Full DNS is the routing-only
/// domain "~." plus the default-route flag; in split DNS the service's domains are both search
/// and routing domains, so only names below them go to the tunnel.
class QFResolvedBackend : public QFResolverBackend {
public:
    explicit QFResolvedBackend(QString resolvectlPath = QStringLiteral("/usr/bin/resolvectl"));

    QString name() const override { return QStringLiteral("systemd-resolved"); }
    QFStatus reflect(const QList<QFResolverLink>& links, const QStringList& reverted) override;

    /// The resolvectl argument lists that make `link` hold, in order.
    static QList<QStringList> linkCommands(const QFResolverLink& link);

private:
    QFStatus run(const QStringList& arguments);

    const QString m_resolvectlPath;
    std::mutex m_reflectLock; ///< one reflection at a time, so commands of two never interleave
};
