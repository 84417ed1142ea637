/*
 * Checks that the command table accepts a command only with the content it requires. One test pins
 * the table's size and a few positions. Another takes its input from the table itself: it builds
 * valid content from an entry's required keys, then removes each key or gives it a value of the
 * wrong kind. Such input follows whatever the table says, so the last test adds cases written out
 * by hand, with fixed names, keys and results.
 */
#include "helper/commands/QFHelperCommandTable.h"

#include <QVariantMap>

#include <gtest/gtest.h>

namespace {

using Kind = QFHelperCommandTable::Kind;

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a Kind is added. The list in wrongKindsFor has to be extended by hand.
QVariant sampleOf(Kind kind) {
    switch (kind) {
    case Kind::String:
        return QStringLiteral("text");
    case Kind::Number:
        return 1;
    case Kind::Array:
        return QVariantList{QStringLiteral("a")};
    case Kind::Dictionary:
        return QVariantMap{{QStringLiteral("k"), QStringLiteral("v")}};
    }
    return {};
}

// A value of every other kind, plus the kinds that are never any of the four.
std::vector<QVariant> wrongKindsFor(Kind kind) {
    // The byte array matters because QVariant can convert it to a string: a check for
    // convertibility instead of the exact type would let it through. With the three other kinds
    // this makes five wrong values for each kind.
    std::vector<QVariant> wrong = {QVariant(), QVariant(QByteArray("data"))};
    for (const Kind other : {Kind::String, Kind::Number, Kind::Array, Kind::Dictionary}) {
        if (other != kind) {
            wrong.push_back(sampleOf(other));
        }
    }
    return wrong;
}

// For an entry without required keys this is an empty dictionary.
QVariantMap validContent(const QFHelperCommandTable::Entry& entry) {
    QVariantMap content;
    for (const auto& [key, kind] : entry.requiredKeys) {
        content.insert(key, sampleOf(kind));
    }
    return content;
}

TEST(QFHelperCommandTableTest, HoldsTheThirtyEightCommandsInOrder) {
    const auto& entries = QFHelperCommandTable::entries();
    // Fatal, because front() and entries[31] below are undefined on a table that is too short.
    ASSERT_EQ(entries.size(), 38u);
    EXPECT_EQ(entries.front().command, QStringLiteral("ping"));
    // Index 31 is the 32nd entry. A command inserted or removed before it shifts this name even if
    // the total stays 38.
    EXPECT_EQ(entries[31].command, QStringLiteral("startOstrelleSSL"));
    EXPECT_EQ(entries.back().command, QStringLiteral("resume"));
}

TEST(QFHelperCommandTableTest, EveryCommandAcceptsItsKeysAndRefusesAMissingOrWrongOne) {
    for (const auto& entry : QFHelperCommandTable::entries()) {
        SCOPED_TRACE(entry.command.toStdString());
        QVariantMap content = validContent(entry);
        // The extra key stays in the copies made below, so they differ from accepted content only
        // in the one key under test.
        content.insert(QStringLiteral("unlisted extra key"), QVariant(QByteArray("ignored")));
        EXPECT_TRUE(QFHelperCommandTable::validate(entry.command, content));
        for (const auto& [key, kind] : entry.requiredKeys) {
            SCOPED_TRACE(key.toStdString());
            QVariantMap missing = content;
            missing.remove(key);
            EXPECT_FALSE(QFHelperCommandTable::validate(entry.command, missing));
            for (const QVariant& wrong : wrongKindsFor(kind)) {
                QVariantMap wrongKind = content;
                // insert replaces the valid value, as a QVariantMap holds one value per key.
                wrongKind.insert(key, wrong);
                EXPECT_FALSE(QFHelperCommandTable::validate(entry.command, wrongKind))
                    << wrong.typeName();
            }
        }
        // Commands without required keys are left out, since their content is not looked at: ping
        // is accepted even with a string, as EdgeCases shows.
        if (!entry.requiredKeys.empty()) {
            EXPECT_FALSE(QFHelperCommandTable::validate(entry.command, QVariant()));
            EXPECT_FALSE(QFHelperCommandTable::validate(entry.command, QVariantList{}));
        }
    }
}

TEST(QFHelperCommandTableTest, EdgeCases) {
    const auto content = [](std::initializer_list<std::pair<QString, QVariant>> pairs) {
        QVariantMap map;
        for (const auto& [key, value] : pairs) {
            map.insert(key, value);
        }
        return QVariant(map);
    };
    const QString uuid = QStringLiteral("connectionUUID");
    struct Case {
        const char* name;
        // A QVariant and not a string, so that a command of the wrong type can be passed too.
        QVariant command;
        QVariant content;
        bool accepted;
    };
    // Only kinds count, not meaning: "nobody" passes as a UUID, and true and 1400.5 pass as
    // numbers, while the string "1" does not. Extra keys do no harm, so the addIPv6Route row fails
    // over a required key and not because prefixLength is present.
    const Case cases[] = {
        {"ping without content", QStringLiteral("ping"), QVariant(), true},
        {"ping with content that is not a dictionary", QStringLiteral("ping"), QStringLiteral("x"),
         true},
        {"ping with extra keys", QStringLiteral("ping"), content({{QStringLiteral("a"), 1}}), true},
        {"capital P", QStringLiteral("Ping"), QVariant(), false},
        {"unknown command", QStringLiteral("setIP"), QVariant(), false},
        {"unknown command setIPv6", QStringLiteral("setIPv6"), QVariant(), false},
        {"command that is not a string", QVariant(1), QVariant(), false},
        {"disconnect with a number uuid", QStringLiteral("disconnect"), content({{uuid, 5}}),
         false},
        {"disconnect with a string uuid", QStringLiteral("disconnect"),
         content({{uuid, QStringLiteral("nobody")}}), true},
        {"addIPv6Route with prefixLength", QStringLiteral("addIPv6Route"),
         content({{QStringLiteral("address"), QStringLiteral("::1")},
                  {QStringLiteral("prefixLength"), 64},
                  {QStringLiteral("gateway"), QStringLiteral("::2")}}),
         false},
        {"setSecureGlobalSetting with a boolean value", QStringLiteral("setSecureGlobalSetting"),
         content({{QStringLiteral("setting"), QStringLiteral("s")},
                  {QStringLiteral("value"), true},
                  {QStringLiteral("authorization"), QStringLiteral("a")}}),
         true},
        {"setSecureGlobalSetting with a string value", QStringLiteral("setSecureGlobalSetting"),
         content({{QStringLiteral("setting"), QStringLiteral("s")},
                  {QStringLiteral("value"), QStringLiteral("1")},
                  {QStringLiteral("authorization"), QStringLiteral("a")}}),
         false},
        {"startOstrelleSSL without configDir", QStringLiteral("startOstrelleSSL"),
         content({{QStringLiteral("configuration"), QStringLiteral("remote x")}}), false},
        {"setMTU with a real number", QStringLiteral("setMTU"),
         content({{QStringLiteral("mtu"), 1400.5},
                  {QStringLiteral("interface"), QStringLiteral("utun0")}}),
         true},
    };
    for (const Case& testCase : cases) {
        EXPECT_EQ(QFHelperCommandTable::validate(testCase.command, testCase.content),
                  testCase.accepted)
            << testCase.name;
    }

    // Only the array kind is tested, never its elements.
    const auto dns = QFHelperCommandTable::find(QStringLiteral("setInterfaceDNS"));
    // find returns a pointer, which is dereferenced next, so a missing entry must end the test
    // here.
    ASSERT_NE(dns, nullptr);
    QVariantMap withNumbers = validContent(*dns);
    withNumbers.insert(QStringLiteral("dnsServers"), QVariantList{1, 2});
    EXPECT_TRUE(QFHelperCommandTable::validate(QStringLiteral("setInterfaceDNS"), withNumbers));
}

} // namespace
