/*
 * Builds requirement text from a list of dictionaries, one parenthesised clause per entry, joined
 * with "or". Each value is first turned into plain text and refused if it could break out of its
 * quotes. One unusable entry makes the whole result null, so a caller never gets a text that
 * silently lacks a client.
 */
#include "framework/codesign/requirements/QFAllowedClientRequirement.h"

#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace {

std::optional<QString> plainText(const QVariant& value) {
    QString text;
    switch (value.metaType().id()) {
    case QMetaType::QString:
        text = value.toString();
        break;
    case QMetaType::Bool:
        // Spelled out because QVariant would convert a bool to "true" or "false".
        text = value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        text = value.toString();
        break;
    default:
        return std::nullopt;
    }
    // Looks at the converted text, so every accepted type passes through the same filter.
    if (text.contains(QLatin1Char('"')) || text.contains(QLatin1Char('\\')) ||
        text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))) {
        return std::nullopt;
    }
    return text;
}

} // namespace

// Inserts the values without escaping them; fromEntries filters them first, and any other caller
// must do the same. The three-argument arg replaces all markers in one pass, so a "%2" inside the
// identifier stays as it is.
QString QFAllowedClientRequirement::clause(const QString& identifier, const QString& version,
                                           const QString& team) {
    return QStringLiteral("anchor apple generic and identifier \"%1\" and info [CFBundleVersion] "
                          ">= \"%2\" and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists "
                          "*/ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ "
                          "and certificate leaf[subject.OU] = \"%3\"")
        .arg(identifier, version, team);
}

QString QFAllowedClientRequirement::fromEntries(const QVariant& entries,
                                                const QString& versionKey) {
    if (entries.metaType().id() != QMetaType::QVariantList || entries.toList().isEmpty()) {
        return {};
    }
    QString text;
    for (const QVariant& entry : entries.toList()) {
        if (entry.metaType().id() != QMetaType::QVariantMap) {
            return {};
        }
        const QVariantMap map = entry.toMap();
        const QString teamKey = QString::fromLatin1(kTeamKey);
        const QString identifierKey = QString::fromLatin1(kIdentifierKey);
        if (!map.contains(teamKey) || !map.contains(identifierKey) || !map.contains(versionKey)) {
            return {};
        }
        const auto team = plainText(map.value(teamKey));
        const auto identifier = plainText(map.value(identifierKey));
        const auto version = plainText(map.value(versionKey));
        if (!team || !identifier || !version) {
            return {};
        }
        const QString one =
            QLatin1Char('(') + clause(*identifier, *version, *team) + QLatin1Char(')');
        // A null text marks the first clause, which gets no "or" in front.
        text = text.isNull() ? one : text + QStringLiteral(" or ") + one;
    }
    return text;
}
