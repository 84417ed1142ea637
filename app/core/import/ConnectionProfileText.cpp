/*
 * Answers questions about a profile's text and its type word from one table and a few patterns,
 * without touching the disk. The type is found by parsing the text as a configuration, while
 * blocks and the access server's name are matched on the raw text. Words, folders and kind names
 * come from the same table, so a new type is added in one place.
 */
#include "app/core/import/ConnectionProfileText.h"

#include "framework/config/QFVPNConfiguration.h"

#include <QRegularExpression>

namespace {

const QString kOpenVPN = QStringLiteral("openvpn");

/// Each type word with its data folder's sub-folder and the kind's name as users know it.
struct ProfileType {
    QString word;
    QString folder;
    QString kind;
};

// Built on the first call and constant from then on, so pointers and references into it stay valid
// for the rest of the run.
const QList<ProfileType>& profileTypes() {
    static const QList<ProfileType> types{
        {kOpenVPN, QStringLiteral("OpenVPN"), QStringLiteral("OpenVPN")},
        {QStringLiteral("pptp"), QStringLiteral("PPTP"), QStringLiteral("PPTP")},
        {QStringLiteral("l2tp"), QStringLiteral("L2TP"), QStringLiteral("L2TP")},
        {QStringLiteral("sstp"), QStringLiteral("SSTP"), QStringLiteral("SSTP")},
        {QStringLiteral("ostrellessl"), QStringLiteral("OstrelleSSL"),
         QStringLiteral("Ostrelle SSL")},
    };
    return types;
}

// Compares exactly, letter case included, so callers pass the lower-case word; null for an unknown
// one.
const ProfileType* profileTypeOf(const QString& word) {
    for (const ProfileType& type : profileTypes()) {
        if (type.word == word) {
            return &type;
        }
    }
    return nullptr;
}

} // namespace

const QStringList& ConnectionProfileText::typeWords() {
    static const QStringList words = [] {
        QStringList list;
        for (const ProfileType& type : profileTypes()) {
            list.append(type.word);
        }
        return list;
    }();
    return words;
}

// An unknown word gives a null string, which would drop the kind's level from a path built with
// it. Words returned by `profileType` are always in the table.
QString ConnectionProfileText::folderForType(const QString& type) {
    const ProfileType* found = profileTypeOf(type);
    return found != nullptr ? found->folder : QString();
}

QString ConnectionProfileText::kindNameForType(const QString& type) {
    const ProfileType* found = profileTypeOf(type);
    return found != nullptr ? found->kind : QString();
}

QString ConnectionProfileText::profileType(const QString& text) {
    const auto configuration = QFVPNConfiguration::configurationWithData(text);
    const QString word =
        configuration->getFirstParameterForMetaCommand(QStringLiteral("protocol")).toLower();
    // A missing or unknown protocol falls back instead of failing: "PPTP" gives "pptp", "other"
    // gives "openvpn".
    return typeWords().contains(word) ? word : kOpenVPN;
}

ConnectionProfileText::Blocks ConnectionProfileText::connectionBlocks(const QString& text) {
    static const QRegularExpression block(QStringLiteral("<connection>(.*?)</connection>"),
                                          QRegularExpression::DotMatchesEverythingOption);
    Blocks result;
    // End of the last block copied past. For "a<connection>b</connection>c" the match spans 1 to
    // 27, so "a" and then "c" go to `common` and "b" to `blocks`. An opening tag without a closing
    // one does not match and stays in `common`.
    qsizetype copied = 0;
    QRegularExpressionMatchIterator matches = block.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        result.blocks.append(match.captured(1));
        result.common += QStringView(text).mid(copied, match.capturedStart() - copied);
        copied = match.capturedEnd();
    }
    result.common += QStringView(text).mid(copied);
    return result;
}

QString ConnectionProfileText::accessServerProfileName(const QString& text) {
    static const QRegularExpression line(QStringLiteral("^# OVPN_ACCESS_SERVER_PROFILE=(.+?)$"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(text);
    // A name of spaces only trims to an empty string, which the importer treats like a missing one
    // and replaces with the file name.
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}
