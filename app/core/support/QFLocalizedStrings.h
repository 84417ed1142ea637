/** @brief The application's localized string table and the replacements made in its texts. */
#pragma once

#include <QString>
#include <QStringList>

/// Texts are looked up by key in "Localizable.plist" of the resources (a dictionary of key to
/// text), with an empty default: a key the table lacks is shown as it stands. Keys are mostly the
/// English sentence itself; upper-case keys ("SAVEFAIL") only make sense through the table.
///
/// Thread contract: any thread; the table is read once.
class QFLocalizedStrings {
public:
    static QString text(const QString& key);
    /// The text of `key` with every "Tolvane" replaced by the user setting `ClientName`: the
    /// alerts about the application and its helper.
    static QString textNamingClient(const QString& key);
    /// The text of `key` with every "%s" replaced by `connectionName`.
    static QString textNamingConnection(const QString& key, const QString& connectionName);
    /// The text of `key` with its placeholders ("%@", "%ld", "%lu") filled by `values` in order,
    /// in one pass (a value holding "%@" stays as it is); placeholders beyond the values stay.
    static QString textFilling(const QString& key, const QStringList& values);
    /// Forgets the table read (tests move the bundle).
    static void reload();
};
