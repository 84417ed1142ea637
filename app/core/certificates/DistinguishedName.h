/** @brief The naming attributes of a certificate's subject or issuer, with a text parser and
 *  wildcard matching. */
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>

/// The seven attribute types a name keeps. The text of a type is its own name ("CommonName").
enum class AttributeType {
    commonName,
    localityName,
    stateOrProvinceName,
    organizationName,
    organizationalUnitName,
    countryName,
    email,
};

/// The type's own name ("CommonName", "StateProvinceName", ...).
QString attributeTypeText(AttributeType type);
/// The type whose own name is exactly `text` (case counts); none otherwise.
std::optional<AttributeType> attributeTypeFromText(const QString& text);

/// Attribute names as written (not yet recognised) to their values, in the order found.
using DistinguishedNameMap = QMap<QString, QStringList>;

/// Immutable once built; may be read from any thread.
class DistinguishedName {
public:
    using Attributes = std::map<AttributeType, QStringList>;

    /// A name holding the recognised entries of `map`; null when none is recognised.
    static std::shared_ptr<DistinguishedName> withAttributes(const DistinguishedNameMap& map);
    /// `attributesFromString`, then `withAttributes`; null when either gives nothing.
    static std::shared_ptr<DistinguishedName> withString(const QString& text);
    /// Parses a text of the kind `CN=a, O=b`; none when the text is blank. Never fails on
    /// malformed text: it only yields fewer pairs.
    static std::optional<DistinguishedNameMap> attributesFromString(const QString& text);
    /// The type among whose names (own name, short names, dotted object identifier) `name` is,
    /// ignoring case.
    static std::optional<AttributeType> attributeTypeForName(const QString& name);

    /// This name as a pattern against `candidate`: equal maps match; with wildcards, each of the
    /// pattern's types must match (values may begin and/or end with "*").
    bool matches(const DistinguishedName& candidate, bool allowWildcards) const;
    bool operator==(const DistinguishedName& other) const {
        return m_attributes == other.m_attributes;
    }

    const Attributes& attributes() const { return m_attributes; }
    /// The first value of the type, or a null text.
    QString value(AttributeType type) const;
    QString commonName() const { return value(AttributeType::commonName); }
    QString localityName() const { return value(AttributeType::localityName); }
    QString stateOrProvinceName() const { return value(AttributeType::stateOrProvinceName); }
    QString organizationName() const { return value(AttributeType::organizationName); }
    QString organizationalUnitName() const { return value(AttributeType::organizationalUnitName); }
    QString countryName() const { return value(AttributeType::countryName); }
    QString email() const { return value(AttributeType::email); }
    /// For diagnostics only.
    QString description() const;

    explicit DistinguishedName(Attributes attributes) : m_attributes(std::move(attributes)) {}

private:
    Attributes m_attributes; // never empty
};
