/*
 * Keeps a map of links by interface that each reflect() call updates, beside a log of reverts and
 * calls. The map is cumulative: an interface named in neither argument keeps its earlier link.
 */
#include "tests/support/fakes/RecordingResolverBackend.h"

QFStatus RecordingResolverBackend::reflect(const QList<QFResolverLink>& links,
                                           const QStringList& reverted) {
    std::scoped_lock lock(m_lock);
    ++m_calls;
    // Reverts go first, so an interface named in both lists ends up with its new link.
    for (const QString& interface : reverted) {
        m_links.remove(interface);
        m_reverted.append(interface);
    }
    for (const QFResolverLink& link : links) {
        m_links.insert(link.interface, link);
    }
    m_lastLinks = links;
    return {};
}

QMap<QString, QFResolverLink> RecordingResolverBackend::links() const {
    std::scoped_lock lock(m_lock);
    return m_links;
}

QList<QFResolverLink> RecordingResolverBackend::lastLinks() const {
    std::scoped_lock lock(m_lock);
    return m_lastLinks;
}

QStringList RecordingResolverBackend::reverted() const {
    std::scoped_lock lock(m_lock);
    return m_reverted;
}

int RecordingResolverBackend::calls() const {
    std::scoped_lock lock(m_lock);
    return m_calls;
}
