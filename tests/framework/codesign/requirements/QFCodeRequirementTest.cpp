/*
 * Checks the requirement language that decides whether verified code is acceptable: which texts
 * parse, and which signed code satisfies them. Test identities sign a small manifest, verification
 * turns the signature into verified code, and a parsed requirement is evaluated against that. The
 * fixture makes one good identity and four that each differ from it in one property, so a failed
 * clause can be traced to that property. The remaining tests cover version comparison, operator
 * precedence, comments and code that was never verified.
 */
#include "framework/codesign/requirements/QFCodeRequirement.h"

#include "framework/codesign/QFCodeSignature.h"
#include "framework/codesign/certificates/QFCodeSigningProfile.h"
#include "framework/codesign/requirements/QFAllowedClientRequirement.h"
#include "tests/support/system/signing/TestSigningIdentity.h"

#include <gtest/gtest.h>

namespace {

// Must equal the team in the certificates that TestSigningIdentity makes by default, since the
// good identity is expected to match it.
const QString kTeam = QStringLiteral("R4KT9WQ2HB");
const QString kIdentifier = QStringLiteral("com.ostrelle.OstrellePathmoor");
const QString kIntermediateMarker =
    QStringLiteral("certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */");
const QString kLeafMarker =
    QStringLiteral("certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */");

// Code signed by `identity`, as verification returns it.
QFVerifiedCode signedBy(const TestSigningIdentity& identity,
                        const QString& version = QStringLiteral("1301")) {
    // The smallest manifest that fits together: the main executable "x" is also the one sealed
    // item, because a manifest whose main executable is not sealed is refused.
    QFCodeManifest manifest;
    manifest.identifier = kIdentifier;
    manifest.info = {{QStringLiteral("CFBundleVersion"), version}};
    manifest.mainExecutable = QStringLiteral("x");
    manifest.seal = {{QStringLiteral("x"), QFSealedItem::file(QByteArray(32, '\0'))}};
    // Taken from the signing certificate and not from kTeam, so the manifest agrees with its
    // signer even when the identity belongs to another team.
    manifest.team = QFCodeSigningProfile::organizationalUnit(identity.signingIdentity().leaf())
                        .value_or(QString());
    const auto signature = QFCodeSignature::sign(manifest, identity.signingIdentity());
    auto verified = QFCodeSignature::verify(signature.value(), identity.anchor());
    // Does not stop the function; the value is still taken below. A failure here therefore means
    // the setup broke, and later results of the test mean nothing.
    EXPECT_TRUE(verified.ok()) << qPrintable(verified.error().message);
    // Moves the verified code out of the result, which is why the local is not const.
    return std::move(verified).value();
}

// A text that does not parse fails the test as well as giving false. Otherwise a typing error in a
// requirement would let an EXPECT_FALSE pass without evaluating anything.
bool satisfies(const QString& text, const QFVerifiedCode& code) {
    const auto requirement = QFCodeRequirement::parse(text);
    EXPECT_TRUE(requirement.ok()) << qPrintable(text) << ": "
                                  << qPrintable(requirement.error().message);
    return requirement.ok() && requirement.value().isSatisfiedBy(code);
}

TEST(QFCodeRequirementTest, UnknownOrBrokenFormsAreParseErrors) {
    // Each text must be refused while parsing, not parsed and then found unsatisfied. Negation,
    // other operators and certificate fields outside the supported set are errors, so a
    // requirement that is not fully understood never gets evaluated.
    const char* const texts[] = {
        "",
        "anchor apple",
        "anchor trusted",
        "anchor apple generic and",
        "anchor apple generic or or identifier \"a\"",
        "(anchor apple generic",
        "anchor apple generic)",
        "anchor apple generic /* unterminated",
        "identifier",
        "identifier com.example",
        "identifier \"unterminated",
        "identifier = \"a\" extra",
        "! identifier \"a\"",
        "not identifier \"a\"",
        "info [CFBundleVersion] >= \"abc\"",
        "info [CFBundleVersion] = \"1301\"",
        "info [CFBundleVersion] >= 1301",
        "info CFBundleVersion >= \"1301\"",
        "certificate 1[field.1.2.840.113635.100.6.1.13] /* exists */", // leaf marker at position 1
        "certificate leaf[field.1.2.840.113635.100.6.2.6] /* exists */", // intermediate at the leaf
        "certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */", // not in our profile
        "certificate leaf[field.1.2.3] exists",
        "certificate root[subject.OU] = \"R4KT9WQ2HB\"",
        "certificate leaf[subject.CN] = \"x\"",
        "certificate leaf[subject.OU]",
        "certificate 99[subject.OU] = \"x\"",
        "entitlement [\"x\"] exists",
        "cdhash H\"00\"",
        "anchor apple generic; identifier \"a\"",
    };
    for (const char* text : texts) {
        EXPECT_FALSE(QFCodeRequirement::parse(QString::fromLatin1(text)).ok()) << text;
    }
    // The brackets balance and the inner clause is valid, so what is refused here is the nesting
    // depth of 40.
    EXPECT_FALSE(QFCodeRequirement::parse(QString(40, QLatin1Char('(')) +
                                          QStringLiteral("anchor apple generic") +
                                          QString(40, QLatin1Char(')')))
                     .ok());
    // One character over the length limit.
    EXPECT_FALSE(
        QFCodeRequirement::parse(QString(QFCodeRequirement::kMaxTextLength + 1, QLatin1Char(' ')))
            .ok());
}

class QFCodeRequirementProfileTest : public ::testing::Test {
protected:
    // Identities are made once for the whole suite and shared by its tests, which use them without
    // changing them.
    static void SetUpTestSuite() {
        s_good = std::make_unique<TestSigningIdentity>();
        DevelopmentIdentityOptions options;
        options.leafMarker = false;
        s_noLeafMarker = std::make_unique<TestSigningIdentity>(options);
        // Resets to the defaults before the next change, so each identity differs from the good
        // one in a single option.
        options = {};
        options.intermediateMarker = false;
        s_noIntermediateMarker = std::make_unique<TestSigningIdentity>(options);
        options = {};
        options.leafCodeSigningUsage = false;
        s_noCodeSigningUsage = std::make_unique<TestSigningIdentity>(options);
        options = {};
        options.team = QStringLiteral("OTHERTEAM1");
        s_otherTeam = std::make_unique<TestSigningIdentity>(options);
    }
    // Static members outlive the fixture objects, so the identities are released here and not at
    // program exit.
    static void TearDownTestSuite() {
        s_good.reset();
        s_noLeafMarker.reset();
        s_noIntermediateMarker.reset();
        s_noCodeSigningUsage.reset();
        s_otherTeam.reset();
    }
    static inline std::unique_ptr<TestSigningIdentity> s_good, s_noLeafMarker,
        s_noIntermediateMarker, s_noCodeSigningUsage, s_otherTeam;
};

TEST_F(QFCodeRequirementProfileTest, TheAllowedClientClauseHoldsOnlyForOurProfileAndTeam) {
    const QString clause =
        QFAllowedClientRequirement::clause(kIdentifier, QStringLiteral("1301"), kTeam);
    // The team clause on its own, so a failure of the whole clause can be told apart from a
    // failure of the team part.
    const QString ou = QStringLiteral("certificate leaf[subject.OU] = \"R4KT9WQ2HB\"");
    struct Case {
        const char* name;
        const TestSigningIdentity* identity;
        // The expected result of each part on its own; the whole clause must hold exactly when all
        // three do.
        bool intermediateMarker, leafMarker, team;
    };
    // The table is built inside the test body because the pointers are null until SetUpTestSuite
    // has run. The identity without the codeSigning usage expects the leaf marker clause to fail
    // too, although its marker option was left alone.
    const Case cases[] = {
        {"our profile", s_good.get(), true, true, true},
        {"leaf without the marker", s_noLeafMarker.get(), true, false, true},
        {"intermediate without the marker", s_noIntermediateMarker.get(), false, true, true},
        {"leaf without codeSigning", s_noCodeSigningUsage.get(), true, false, true},
        {"another team", s_otherTeam.get(), true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked before signing, because an identity that could not be made would fail later in a
        // less clear way.
        ASSERT_TRUE(c.identity->error().isEmpty()) << qPrintable(c.identity->error());
        const QFVerifiedCode code = signedBy(*c.identity);
        // Holds in every row: the variants differ in markers, usage or team, not in their anchor.
        EXPECT_TRUE(satisfies(QStringLiteral("anchor apple generic"), code));
        EXPECT_EQ(satisfies(kIntermediateMarker, code), c.intermediateMarker);
        EXPECT_EQ(satisfies(kLeafMarker, code), c.leafMarker);
        EXPECT_EQ(satisfies(ou, code), c.team);
        EXPECT_EQ(satisfies(clause, code), c.intermediateMarker && c.leafMarker && c.team);
        // Or-ing with a clause that is false for this code must leave the result unchanged, which
        // also shows that the generated clause can be nested in brackets.
        EXPECT_EQ(
            satisfies(QLatin1Char('(') + clause + QStringLiteral(") or (identifier \"nobody\")"),
                      code),
            c.intermediateMarker && c.leafMarker && c.team);
    }
}

TEST_F(QFCodeRequirementProfileTest, BundleVersionsCompareAsNumbers) {
    struct Case {
        const char* signedVersion;
        const char* minimum;
        bool holds;
    };
    const Case cases[] = {
        {"1301", "1301", true}, {"1300", "1301", false},  {"1302", "1301", true},
        {"1296", "1296", true}, {"1296.1", "1296", true}, {"1296.1", "1301", false},
        {"59", "1301", false},  {"1301", "59", true},     {"not a version", "1", false},
    };
    for (const Case& c : cases) {
        // The version goes into the signed manifest. "not a version" still signs and verifies; it
        // is the comparison with the minimum that does not hold.
        const QFVerifiedCode code = signedBy(*s_good, QString::fromLatin1(c.signedVersion));
        EXPECT_EQ(
            satisfies(
                QStringLiteral("info [CFBundleVersion] >= \"%1\"").arg(QLatin1String(c.minimum)),
                code),
            c.holds)
            << c.signedVersion << " >= " << c.minimum;
    }
}

TEST_F(QFCodeRequirementProfileTest, AndBindsTighterThanOrAndCommentsAreSkipped) {
    const QFVerifiedCode code = signedBy(*s_good);
    const QString id = QStringLiteral("identifier \"%1\"").arg(kIdentifier);
    // Read as id or (b and c), this is true through id alone. The bracketed form below, (id or b)
    // and c, is false because c does not match.
    EXPECT_TRUE(satisfies(id + QStringLiteral(" or identifier \"b\" and identifier \"c\""), code));
    EXPECT_FALSE(satisfies(QStringLiteral("(") + id +
                               QStringLiteral(" or identifier \"b\") and identifier \"c\""),
                           code));
    EXPECT_TRUE(
        satisfies(QStringLiteral("/* a */ ( /* b */ ") + id + QStringLiteral(" ) /* c */"), code));
    // An identifier must match whole; a leading part of it is not enough.
    EXPECT_FALSE(satisfies(QStringLiteral("identifier \"com.ostrelle\""), code));
    // A requirement evaluated against code that nothing verified holds nothing about anchors.
    EXPECT_FALSE(satisfies(QStringLiteral("anchor apple generic"), QFVerifiedCode{}));
    EXPECT_FALSE(satisfies(kLeafMarker, QFVerifiedCode{}));
}

} // namespace
