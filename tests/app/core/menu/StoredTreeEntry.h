/** @brief One entry of the connection tree's stored form, as the tests write and expect it. */
#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

/// {"type", "name", "children"}: a connection's type word and identifier, or "folder" and its
/// title with the entries inside it.
inline QVariantMap storedTreeEntry(const QString& type, const QString& name,
                                   const QVariantList& children = {}) {
    return {{QStringLiteral("type"), type},
            {QStringLiteral("name"), name},
            {QStringLiteral("children"), children}};
}
