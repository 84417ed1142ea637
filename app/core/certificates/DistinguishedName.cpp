/** @brief Distinguished names: recognition, the text parser and matching. */
#include "app/core/certificates/DistinguishedName.h"

#include <QTextBoundaryFinder>

#include <array>

namespace {

// Ties a type to its spellings: `ownName` is the one written out, `otherNames` are further ones
// accepted when reading. Unused slots are null, so a loop over them must skip null.
struct AttributeNames {
    AttributeType type;
    const char* ownName;
    std::array<const char*, 4> otherNames; // short names and the dotted identifier
};

// No spelling appears in two rows, so the order of the rows doesn't affect a lookup; a new
// spelling must keep that.
const std::array<AttributeNames, 7> kAttributeNames = {{
    {AttributeType::commonName, "CommonName", {"cn", "2.5.4.3", nullptr, nullptr}},
    {AttributeType::localityName, "LocalityName", {"l", "2.5.4.7", nullptr, nullptr}},
    {AttributeType::stateOrProvinceName, "StateProvinceName", {"st", "sp", "s", "2.5.4.8"}},
    {AttributeType::organizationName, "OrganizationName", {"o", "2.5.4.10", nullptr, nullptr}},
    {AttributeType::organizationalUnitName,
     "OrganizationUnitName",
     {"ou", "2.5.4.11", nullptr, nullptr}},
    {AttributeType::countryName, "CountryName", {"c", "2.5.4.6", nullptr, nullptr}},
    {AttributeType::email, "EmailAddress", {"e", "mail", "1.2.840.113549.1.9.1", nullptr}},
}};

// "+" ends a value just as "," does, so "CN=a+O=b" reads like "CN=a,O=b" and the grouping is not
// kept.
bool isSeparator(const QString& c) {
    return c == QLatin1String(",") || c == QLatin1String(";") || c == QLatin1String("+");
}

bool isBlank(const QString& c) {
    return c == QLatin1String(" ");
}

/// One value of a pattern against the candidate's values of the same type.
bool valueMatches(const QString& pattern, const QStringList& candidate) {
    const QLatin1Char star('*');
    // Tested before the one-sided forms: otherwise "*ab*" would be taken for a suffix pattern
    // looking for "ab*".
    if (pattern.startsWith(star) && pattern.endsWith(star)) {
        // A lone "*" has an empty middle too.
        const QString middle = pattern.size() >= 2 ? pattern.mid(1, pattern.size() - 2) : QString();
        // One failing value rejects the whole list, here and in the two loops below: "*ab*"
        // accepts "xaby" with "ab", but not "ab" with "c".
        for (const QString& value : candidate) {
            // An empty middle is contained in no text.
            if (middle.isEmpty() || !value.contains(middle)) {
                return false;
            }
        }
        return true;
    }
    if (pattern.startsWith(star)) {
        const QString tail = pattern.mid(1);
        for (const QString& value : candidate) {
            if (!value.endsWith(tail)) {
                return false;
            }
        }
        return true;
    }
    if (pattern.endsWith(star)) {
        const QString head = pattern.left(pattern.size() - 1);
        for (const QString& value : candidate) {
            if (!value.startsWith(head)) {
                return false;
            }
        }
        return true;
    }
    // Without a star at either end the comparison is exact and case-sensitive, and a second
    // candidate value fails it. A star in the middle, as in "a*b", is an ordinary character.
    return candidate.size() == 1 && candidate.first() == pattern;
}

} // namespace

QString attributeTypeText(AttributeType type) {
    for (const AttributeNames& names : kAttributeNames) {
        if (names.type == type) {
            return QString::fromLatin1(names.ownName);
        }
    }
    return {};
}

// The inverse of `attributeTypeText`: case-sensitive and limited to the own names, so "cn" gives
// nothing here although `attributeTypeForName` accepts it.
std::optional<AttributeType> attributeTypeFromText(const QString& text) {
    for (const AttributeNames& names : kAttributeNames) {
        if (text == QLatin1String(names.ownName)) {
            return names.type;
        }
    }
    return std::nullopt;
}

std::optional<AttributeType> DistinguishedName::attributeTypeForName(const QString& name) {
    for (const AttributeNames& names : kAttributeNames) {
        if (name.compare(QLatin1String(names.ownName), Qt::CaseInsensitive) == 0) {
            return names.type;
        }
        for (const char* other : names.otherNames) {
            if (other != nullptr && name.compare(QLatin1String(other), Qt::CaseInsensitive) == 0) {
                return names.type;
            }
        }
    }
    return std::nullopt;
}

std::shared_ptr<DistinguishedName>
DistinguishedName::withAttributes(const DistinguishedNameMap& map) {
    Attributes attributes;
    for (auto entry = map.cbegin(); entry != map.cend(); ++entry) {
        if (const auto type = attributeTypeForName(entry.key())) {
            attributes[*type] += entry.value();
        }
    }
    if (attributes.empty()) {
        return nullptr;
    }
    return std::make_shared<DistinguishedName>(std::move(attributes));
}

std::shared_ptr<DistinguishedName> DistinguishedName::withString(const QString& text) {
    const auto map = attributesFromString(text);
    return map ? withAttributes(*map) : nullptr;
}

// One pass in which `collected` gathers a name up to "=", then a value up to a separator. "CN=Foo
// Bar, O=X" gives CN with "Foo Bar" and O with "X". Names stay as written; `withAttributes`
// resolves them. Text without any "=" gives an empty map, not null.
std::optional<DistinguishedNameMap> DistinguishedName::attributesFromString(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    DistinguishedNameMap result;
    QString collected;
    QString pendingName;
    bool hasPendingName = false;
    bool inQuotes = false;
    bool quoted = false;
    bool escape = false;
    bool pendingBlank = false;

    const auto storeValue = [&] {
        result[pendingName].append(collected);
        hasPendingName = false;
        pendingName.clear();
        collected.clear();
        quoted = false;
    };

    // Walks by grapheme, so a letter and its combining accents are collected as one unit.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, trimmed);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        const QString c = trimmed.mid(start, end - start);
        start = end;
        // A blank is added only once ordinary text follows it, so "Foo  Bar ," gives "Foo Bar":
        // the run shrinks to one blank and the one before the comma is lost.
        if (pendingBlank && !isBlank(c) && !isSeparator(c) && c != QLatin1String("=")) {
            collected += QLatin1Char(' ');
        }
        pendingBlank = false;
        // Comes before every other test, so that an escaped quote, separator, "=" or backslash is
        // taken literally.
        if (escape) {
            collected += c;
            escape = false;
        } else if (c == QLatin1String("\\")) {
            escape = true;
        } else if (inQuotes) {
            if (c == QLatin1String("\"")) {
                inQuotes = false;
                // Lets an empty quoted value be told from a missing one: in `CN="",O=X` the comma
                // stores an empty text for CN.
                quoted = true;
            } else {
                collected += c;
            }
        } else if (c == QLatin1String("\"")) {
            // Quotes may open in the middle of a value and are not kept themselves: `a"b,c"d`
            // gives "ab,cd".
            inQuotes = true;
        } else if (c == QLatin1String("=") && !hasPendingName) {
            // Only the first "=" ends the name; a later one is ordinary text, so "CN=a=b" has the
            // value "a=b".
            pendingName = collected;
            hasPendingName = true;
            collected.clear();
            quoted = false;
        } else if (!isBlank(c) && !isSeparator(c)) {
            collected += c;
        } else if (isBlank(c) && !collected.isEmpty() && !collected.endsWith(QLatin1Char(' '))) {
            pendingBlank = true;
        } else if (!hasPendingName) {
            // The characters collected so far become the start of the next name.
            quoted = false;
        } else if (collected.isEmpty() && !quoted) {
            // A separator or blank right after "=": nothing yet.
        } else {
            storeValue();
        }
    }
    // The last value has no separator after it to store it. Leftover text without a "=" is
    // dropped.
    if (!collected.isEmpty() && hasPendingName) {
        storeValue();
    }
    return result;
}

// This object is the pattern. Without wildcards both names must hold the same types and values.
bool DistinguishedName::matches(const DistinguishedName& candidate, bool allowWildcards) const {
    if (m_attributes == candidate.m_attributes) {
        return true;
    }
    if (!allowWildcards) {
        return false;
    }
    // Only the pattern's types are looked up: CN "*ab" matches a candidate with CN "xab" and an
    // additional O.
    for (const auto& [type, patternValues] : m_attributes) {
        const auto found = candidate.m_attributes.find(type);
        if (found == candidate.m_attributes.end()) {
            return false;
        }
        // Stars work only in a type with a single pattern value; several values must equal the
        // candidate's list, order included.
        const bool passes = patternValues.size() == 1
                                ? valueMatches(patternValues.first(), found->second)
                                : patternValues == found->second;
        if (!passes) {
            return false;
        }
    }
    return true;
}

QString DistinguishedName::value(AttributeType type) const {
    const auto found = m_attributes.find(type);
    // An absent type and a type with an empty list both give a null text.
    if (found == m_attributes.end() || found->second.isEmpty()) {
        return {};
    }
    return found->second.first();
}

// Two common names "a" and "b" alone give "{CommonName = (a, b)}"; values are not escaped, so the
// text is not meant for `withString`.
QString DistinguishedName::description() const {
    QStringList entries;
    for (const auto& [type, values] : m_attributes) {
        entries.append(QStringLiteral("%1 = (%2)")
                           .arg(attributeTypeText(type), values.join(QStringLiteral(", "))));
    }
    return QStringLiteral("{") + entries.join(QStringLiteral("; ")) + QStringLiteral("}");
}
