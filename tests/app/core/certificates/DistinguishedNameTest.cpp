// Distinguished names: the text parser, recognition of names and wildcard matching.
#include "app/core/certificates/DistinguishedName.h"

#include <gtest/gtest.h>

namespace {

DistinguishedNameMap parsed(const char* text) {
    const auto map = DistinguishedName::attributesFromString(QString::fromUtf8(text));
    return map.value_or(DistinguishedNameMap{{QStringLiteral("<none>"), {}}});
}

// The names in the expected maps are the text's own, not yet looked up as types, so "a,b=c" may
// give the name "ab": a comma before the equals sign is dropped and the name goes on. A quoted
// empty value counts only when a separator follows it: CN="",O=b keeps an empty CN, while CN="" at
// the end of the text adds nothing.
TEST(DistinguishedNameTest, ParsesTextByTheQuotingAndBlankRules) {
    // Decodes UTF-8 as parsed() does. QString equality does not normalise, so the row with U+0301
    // also shows that combining accents come back unchanged.
    const auto s = [](const char* text) { return QString::fromUtf8(text); };
    struct Case {
        const char* text;
        DistinguishedNameMap expected;
    } const cases[] = {
        {"CN=a, O=b", {{s("CN"), {s("a")}}, {s("O"), {s("b")}}}},
        {"O=\"x, y\"", {{s("O"), {s("x, y")}}}},
        {"CN=a\\,b", {{s("CN"), {s("a,b")}}}},
        {"OU=x+OU=y", {{s("OU"), {s("x"), s("y")}}}},
        {"CN = a", {{s("CN"), {s("a")}}}},
        {"CN=a  b", {{s("CN"), {s("a b")}}}},
        {"CN=a b ,O=c", {{s("CN"), {s("a b")}}, {s("O"), {s("c")}}}},
        {"CN=", {}},
        {"CN=\"\",O=b", {{s("CN"), {s("")}}, {s("O"), {s("b")}}}},
        {"CN=\"\"", {}},
        {"a,b=c", {{s("ab"), {s("c")}}}},
        {"CN=a=b", {{s("CN"), {s("a=b")}}}},
        {"CN=\"unclosed, still", {{s("CN"), {s("unclosed, still")}}}},
        {"CN=trailing\\", {{s("CN"), {s("trailing")}}}},
        {"no equals sign", {}},
        {"CN=x;O=\"a\"b", {{s("CN"), {s("x")}}, {s("O"), {s("ab")}}}},
        {"CN=é e\u0301", {{s("CN"), {s("é e\u0301")}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parsed(c.text), c.expected) << c.text;
    }
    // Blank or null text gives no map at all, unlike "CN=", which gives an empty one.
    EXPECT_FALSE(DistinguishedName::attributesFromString(QStringLiteral(" \n\t \r\n")).has_value());
    EXPECT_FALSE(DistinguishedName::attributesFromString(QString()).has_value());
}

TEST(DistinguishedNameTest, RecognisesOwnShortAndDottedNamesIgnoringCase) {
    for (const char* name : {"cn", "Cn", "COMMONNAME", "2.5.4.3", "CommonName"}) {
        const auto dn =
            DistinguishedName::withString(QString::fromLatin1(name) + QStringLiteral("=a"));
        // Fatal, because the next line dereferences the result.
        ASSERT_TRUE(dn) << name;
        EXPECT_EQ(dn->commonName(), QStringLiteral("a")) << name;
    }
    struct Case {
        const char* name;
        AttributeType type;
    } const cases[] = {
        {"l", AttributeType::localityName},
        {"ST", AttributeType::stateOrProvinceName},
        {"sp", AttributeType::stateOrProvinceName},
        {"s", AttributeType::stateOrProvinceName},
        {"2.5.4.10", AttributeType::organizationName},
        {"ou", AttributeType::organizationalUnitName},
        {"c", AttributeType::countryName},
        {"E", AttributeType::email},
        {"mail", AttributeType::email},
        {"1.2.840.113549.1.9.1", AttributeType::email},
    };
    for (const Case& c : cases) {
        // Compares the optional itself, so an unrecognised name fails its row without being
        // dereferenced.
        EXPECT_EQ(DistinguishedName::attributeTypeForName(QString::fromLatin1(c.name)), c.type)
            << c.name;
    }
    EXPECT_FALSE(DistinguishedName::attributeTypeForName(QStringLiteral("X")).has_value());
    // The type's own text differs from its enumerator here, so renaming either one does not carry
    // over to the other.
    EXPECT_EQ(attributeTypeFromText(QStringLiteral("StateProvinceName")),
              AttributeType::stateOrProvinceName);
    EXPECT_FALSE(attributeTypeFromText(QStringLiteral("commonname")).has_value())
        << "own names keep their case";
    EXPECT_EQ(attributeTypeText(AttributeType::organizationalUnitName),
              QStringLiteral("OrganizationUnitName"));

    const auto dn = DistinguishedName::withString(QStringLiteral("X=1, CN=a"));
    ASSERT_TRUE(dn);
    EXPECT_EQ(dn->attributes().size(), 1u) << "the unknown name is dropped";
    // Two ways to end up with no name: "CN=" yields no attribute, and "X=1" yields one whose name
    // is unknown.
    EXPECT_FALSE(DistinguishedName::withString(QStringLiteral("CN=")));
    EXPECT_FALSE(DistinguishedName::withString(QStringLiteral("X=1")));
    // An attribute the name lacks reads as a null string.
    EXPECT_TRUE(dn->organizationName().isNull());

    // Names that stand for one type end up in one list.
    const auto merged =
        DistinguishedName::withAttributes({{QStringLiteral("cn"), {QStringLiteral("a")}},
                                           {QStringLiteral("2.5.4.3"), {QStringLiteral("b")}}});
    ASSERT_TRUE(merged);
    // Checks only the count; the order of "a" and "b" is left open.
    EXPECT_EQ(merged->attributes().at(AttributeType::commonName).size(), 2);
}

TEST(DistinguishedNameTest, MatchesPatternsWithWildcards) {
    // Reports a failed parse without stopping, since a fatal assertion cannot be used in a
    // function that returns a value. The caller's assertion stops the test before the dereference.
    const auto dn = [](const char* text) {
        auto name = DistinguishedName::withString(QString::fromUtf8(text));
        EXPECT_TRUE(name) << text;
        return name;
    };
    // With wildcards, a star works at either end of a value but is literal in the middle, and a
    // value of stars alone matches nothing. The candidate may hold further attributes, and a
    // list's order counts. "*c" accepts xc+yc but not xc+yd, while a plain "x" does not accept
    // x+x.
    struct Case {
        const char* pattern;
        const char* candidate;
        bool withWildcards;
        // Without wildcards extra attributes count too: CN=a no longer matches CN=a, O=b.
        bool withoutWildcards;
    } const cases[] = {
        {"CN=*abc", "CN=xabc", true, false},      {"CN=abc*", "CN=abcdef", true, false},
        {"CN=abc*", "CN=abc", true, false},       {"CN=*b*", "CN=abc", true, false},
        {"CN=*", "CN=abc", false, false},         {"CN=**", "CN=abc", false, false},
        {"CN=a", "CN=a, O=b", true, false},       {"CN=a, O=b", "CN=a", false, false},
        {"CN=a+CN=b", "CN=b+CN=a", false, false}, {"CN=a+CN=b", "CN=a+CN=b", true, true},
        {"CN=ABC", "CN=abc", false, false},       {"CN=a*c", "CN=abc", false, false},
        {"CN=a*c", "CN=a*c", true, true},         {"CN=*c", "CN=xc+CN=yd", false, false},
        {"CN=*c", "CN=xc+CN=yc", true, false},    {"CN=x", "CN=x+CN=x", false, false},
    };
    for (const Case& c : cases) {
        const auto pattern = dn(c.pattern);
        const auto candidate = dn(c.candidate);
        ASSERT_TRUE(pattern && candidate);
        // The pattern is the receiver, and swapping the two changes results: CN=a accepts CN=a,
        // O=b, but not the reverse.
        EXPECT_EQ(pattern->matches(*candidate, true), c.withWildcards)
            << c.pattern << " ~ " << c.candidate;
        EXPECT_EQ(pattern->matches(*candidate, false), c.withoutWildcards)
            << c.pattern << " = " << c.candidate;
    }
}

} // namespace
