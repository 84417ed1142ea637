/** @brief What the import reads from a profile's text before it stores it: its type, its
 *  "<connection>" blocks and the name an OpenVPN access server gives it. */
#pragma once

#include <QString>
#include <QStringList>

/// Pure functions of the text (they are fuzzed). Thread contract: any thread.
class ConnectionProfileText {
public:
    /// The type words a profile may name, each with the data folder's sub-folder of its kind.
    static const QStringList& typeWords();
    static QString folderForType(const QString& type);
    /// The kind of connection a type word stands for, as users know it ("OpenVPN", "Ostrelle
    /// SSL"); empty for another word.
    static QString kindNameForType(const QString& type);

    /// The first parameter of the meta command "protocol" in lower case when it is a known type
    /// word; "openvpn" otherwise.
    static QString profileType(const QString& text);

    /// An OpenVPN file may hold several profiles, each in a "<connection>" block, around a part
    /// they share.
    struct Blocks {
        QString common;     ///< the text with every block, tags included, removed
        QStringList blocks; ///< the text between each pair of tags, in order
    };
    /// The blocks, matched shortest first and not overlapping; with none `common` is the text.
    static Blocks connectionBlocks(const QString& text);

    /// The trimmed name of the first "# OVPN_ACCESS_SERVER_PROFILE=" line; null when none.
    static QString accessServerProfileName(const QString& text);
};
