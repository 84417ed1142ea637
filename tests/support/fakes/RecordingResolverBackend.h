/** @brief A resolver backend for tests: keeps what it was told instead of touching the host. */
#pragma once

#include "framework/platform/resolver/QFResolverBackend.h"

#include <QMap>

#include <mutex>

/// Holds, per interface, the link it was last given, as a real backend would hold it in the
/// host's resolver, and records each call. Thread-safe.
class RecordingResolverBackend : public QFResolverBackend {
public:
    QString name() const override { return QStringLiteral("recording"); }
    QFStatus reflect(const QList<QFResolverLink>& links, const QStringList& reverted) override;

    /// The links set now, by interface.
    QMap<QString, QFResolverLink> links() const;
    /// The links of the last call, in the order given.
    QList<QFResolverLink> lastLinks() const;
    /// Every interface ever reverted, in call order.
    QStringList reverted() const;
    int calls() const;

private:
    mutable std::mutex m_lock; ///< guards every field below
    QMap<QString, QFResolverLink> m_links;
    QList<QFResolverLink> m_lastLinks;
    QStringList m_reverted;
    int m_calls = 0;
};
