/*
 * Checks the code requirement text that the server builds from the allowed clients listed in an
 * info dictionary. Small builders make one well-formed entry and wrap a client list in a
 * dictionary, and the tests then vary one aspect at a time. Two texts are checked throughout: the
 * full one, which uses an entry's regular bundle version, and the one that allows a lower version.
 * A null string stands for no requirement, and one malformed entry is enough to cause it.
 */
#include "framework/ipc/QFTolvaneIPCServer.h"

#include "framework/codesign/requirements/QFAllowedClientRequirement.h"
#include "framework/codesign/requirements/QFCodeRequirement.h"

#include <gtest/gtest.h>

namespace {

// The two versions differ, 1301 and 1296, so a text built from the wrong key shows up in a
// comparison. The default team is the one written into kClause; change them together.
QVariantMap entry(const QString& identifier, const QString& team = QStringLiteral("R4KT9WQ2HB")) {
    return {{QStringLiteral("QFAllowedClientTeam"), team},
            {QStringLiteral("QFAllowedClientIdentifier"), identifier},
            {QStringLiteral("QFAllowedClientBundleVersion"), QStringLiteral("1301")},
            {QStringLiteral("QFAllowClientBundleVersionLow"), QStringLiteral("1296")}};
}

// Takes any variant, so that a test can put something other than a list where the clients belong.
QVariantMap infoWith(const QVariant& clients) {
    return {{QStringLiteral("CFBundleIdentifier"), QStringLiteral("com.ostrelle.PathmoorHelper")},
            {QStringLiteral("QFAllowedClients"), clients}};
}

// Written out in full instead of being built by QFAllowedClientRequirement, so it checks the
// wording independently. The comparison is exact: spaces and the "exists" remarks count. Only %1,
// the version, is filled in.
const QString kClause = QStringLiteral(
    "anchor apple generic and identifier \"com.ostrelle.OstrellePathmoor\" and info "
    "[CFBundleVersion] >= \"%1\" and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ "
    "and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
    "leaf[subject.OU] = \"R4KT9WQ2HB\"");

TEST(QFSignatureInfoRequirementTest, OneEntryGivesItsClauseInParenthesesForEitherVersion) {
    const QVariantMap info =
        infoWith(QVariantList{entry(QStringLiteral("com.ostrelle.OstrellePathmoor"))});
    const QString full = QFTolvaneIPCServer::getSignatureInfoRequirement(info);
    const QString low =
        QFTolvaneIPCServer::getSignatureInfoRequirementWithAllowLowerVersion(info, true);
    EXPECT_EQ(full, QLatin1Char('(') + kClause.arg(QStringLiteral("1301")) + QLatin1Char(')'));
    EXPECT_EQ(low, QLatin1Char('(') + kClause.arg(QStringLiteral("1296")) + QLatin1Char(')'));
    // Passing false must give the same text as the call without the flag, here the one with 1301.
    EXPECT_EQ(QFTolvaneIPCServer::getSignatureInfoRequirementWithAllowLowerVersion(info, false),
              full);
    // The texts we build are texts we can check.
    EXPECT_TRUE(QFCodeRequirement::parse(full).ok());
    EXPECT_TRUE(QFCodeRequirement::parse(low).ok());
}

TEST(QFSignatureInfoRequirementTest, EntriesAreJoinedWithOrInTheirOrder) {
    const QVariantMap info =
        infoWith(QVariantList{entry(QStringLiteral("a.one")), entry(QStringLiteral("b.two")),
                              entry(QStringLiteral("c.three"))});
    // Uses the production clause builder on purpose: the wording is pinned by kClause, and this
    // test is about the parentheses, the " or " between entries and their order. Three entries
    // give (a) or (b) or (c).
    const auto clause = [](const char* id) {
        return QLatin1Char('(') +
               QFAllowedClientRequirement::clause(QString::fromLatin1(id), QStringLiteral("1301"),
                                                  QStringLiteral("R4KT9WQ2HB")) +
               QLatin1Char(')');
    };
    EXPECT_EQ(QFTolvaneIPCServer::getSignatureInfoRequirement(info),
              clause("a.one") + QStringLiteral(" or ") + clause("b.two") + QStringLiteral(" or ") +
                  clause("c.three"));
}

TEST(QFSignatureInfoRequirementTest, AMissingArrayOrAMalformedEntryGivesNoRequirement) {
    QVariantMap noTeam = entry(QStringLiteral("a.one"));
    noTeam.remove(QStringLiteral("QFAllowedClientTeam"));
    // Kept out of the table below, because there both texts must be missing, while this entry
    // still gives the full one.
    QVariantMap noLow = entry(QStringLiteral("a.one"));
    noLow.remove(QStringLiteral("QFAllowClientBundleVersionLow"));
    // Copied unescaped, the quote would close the string early and the rest would read as a
    // condition of its own: identifier "a" or identifier "evil".
    QVariantMap quoted = entry(QStringLiteral("a\" or identifier \"evil"));
    QVariantMap listValue = entry(QStringLiteral("a.one"));
    listValue.insert(QStringLiteral("QFAllowedClientTeam"), QVariantList{QStringLiteral("x")});

    // The case of two entries puts the good one first, so skipping the bad one and returning a
    // text for "b.two" alone would fail. Leaving an entry out silently is not accepted.
    const std::vector<std::pair<const char*, QVariantMap>> cases{
        {"no array", {{QStringLiteral("CFBundleIdentifier"), QStringLiteral("x")}}},
        {"empty array", infoWith(QVariantList{})},
        {"not an array", infoWith(QVariant::fromValue(entry(QStringLiteral("a.one"))))},
        {"entry not a dictionary", infoWith(QVariantList{QStringLiteral("a.one")})},
        {"one of two entries without a team",
         infoWith(QVariantList{entry(QStringLiteral("b.two")), noTeam})},
        {"a value with a quote", infoWith(QVariantList{quoted})},
        {"a value that is a list", infoWith(QVariantList{listValue})},
    };
    for (const auto& [name, info] : cases) {
        // isNull() is stricter than isEmpty(): an empty but non-null string fails here.
        EXPECT_TRUE(QFTolvaneIPCServer::getSignatureInfoRequirement(info).isNull()) << name;
        EXPECT_TRUE(QFTolvaneIPCServer::getSignatureInfoRequirementWithAllowLowerVersion(info, true)
                        .isNull())
            << name;
    }
    // Without the low key only the limited-access text is missing.
    const QVariantMap info = infoWith(QVariantList{noLow});
    // The full text does not depend on the low version, so its absence must not take away the
    // regular requirement.
    EXPECT_FALSE(QFTolvaneIPCServer::getSignatureInfoRequirement(info).isNull());
    EXPECT_TRUE(
        QFTolvaneIPCServer::getSignatureInfoRequirementWithAllowLowerVersion(info, true).isNull());
}

TEST(QFSignatureInfoRequirementTest, NumbersAreWrittenAsTheirDecimalText) {
    QVariantMap numeric = entry(QStringLiteral("a.one"));
    // Replaces the string "1301" with an integer under the same key; the expected clause is still
    // the one built from the string.
    numeric.insert(QStringLiteral("QFAllowedClientBundleVersion"), qlonglong(1301));
    EXPECT_EQ(QFTolvaneIPCServer::getSignatureInfoRequirement(infoWith(QVariantList{numeric})),
              QLatin1Char('(') +
                  QFAllowedClientRequirement::clause(QStringLiteral("a.one"),
                                                     QStringLiteral("1301"),
                                                     QStringLiteral("R4KT9WQ2HB")) +
                  QLatin1Char(')'));
}

} // namespace
