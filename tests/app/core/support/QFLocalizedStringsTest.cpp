/*
 * Checks how texts are looked up by key in a bundle's Localizable.plist, how their placeholders
 * are filled and how names are put into them. The fixture writes a small table into a temporary
 * folder, makes that folder the application bundle and reloads the strings, so each test starts
 * from the same keys. The bundle path, the loaded strings and the shared preferences outlive a
 * test, which is why the teardown resets them.
 */
#include "app/core/support/QFLocalizedStrings.h"

#include "app/core/support/QFApplicationBundle.h"
#include "framework/config/preferences/QFPreferences.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

/// A bundle whose table holds a few keys.
class QFLocalizedStringsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The user settings of this test only.
        qputenv("XDG_DATA_HOME", m_bundle.filePath(QStringLiteral("data")).toUtf8());
        qputenv("XDG_CONFIG_HOME", m_bundle.filePath(QStringLiteral("config")).toUtf8());
        // Reset after the two variables above are set, so that preferences opened from here on are
        // looked for in the temporary folder.
        QFPreferences::resetSharedPreferences();
        ASSERT_TRUE(QDir().mkpath(m_bundle.filePath(QStringLiteral("Contents/Resources"))));
        QFile table(m_bundle.filePath(QStringLiteral("Contents/Resources/Localizable.plist")));
        ASSERT_TRUE(table.open(QIODevice::WriteOnly));
        table.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>SAVEFAIL</key><string>The file could not be saved.</string>
<key>Quit Tolvane</key><string>Quit Tolvane now</string>
<key>CONNECT</key><string>Connect %s (%s)</string>
<key>EMPTY</key><string></string>
</dict></plist>)");
        // Closing writes out what QFile still buffers; the reload opens the table by its path and
        // could otherwise find it empty.
        table.close();
        QFApplicationBundle::setPath(m_bundle.path());
        // A new bundle path takes effect on the texts through a reload, so the two calls go
        // together and in this order.
        QFLocalizedStrings::reload();
    }
    void TearDown() override {
        QFApplicationBundle::setPath({});
        QFLocalizedStrings::reload();
        QFPreferences::resetSharedPreferences();
    }

    // Destroyed with the fixture object, after TearDown has pointed the bundle path elsewhere.
    QTemporaryDir m_bundle;
};

TEST_F(QFLocalizedStringsTest, TheTableAnswersAndAMissingKeyIsItsOwnText) {
    EXPECT_EQ(QFLocalizedStrings::text(QStringLiteral("SAVEFAIL")),
              QStringLiteral("The file could not be saved."));
    EXPECT_EQ(QFLocalizedStrings::text(QStringLiteral("Remember in keychain")),
              QStringLiteral("Remember in keychain"));
    EXPECT_EQ(QFLocalizedStrings::text(QStringLiteral("EMPTY")), QString())
        << "a key the table holds keeps its text, even an empty one";
}

TEST_F(QFLocalizedStringsTest, WithoutATableEveryKeyIsItsOwnText) {
    // This folder is never made, so the reload finds no table and must also drop the one SetUp
    // loaded.
    QFApplicationBundle::setPath(m_bundle.filePath(QStringLiteral("missing")));
    QFLocalizedStrings::reload();
    EXPECT_EQ(QFLocalizedStrings::text(QStringLiteral("SAVEFAIL")), QStringLiteral("SAVEFAIL"));
}

TEST_F(QFLocalizedStringsTest, PlaceholdersAreFilledInOrderOnce) {
    const QString key = QStringLiteral("The connection %@ has connected with an IP address of %@.");
    EXPECT_EQ(
        QFLocalizedStrings::textFilling(key,
                                        {QStringLiteral("Office"), QStringLiteral("10.0.0.2")}),
        QStringLiteral("The connection Office has connected with an IP address of 10.0.0.2."));
    // One value for two placeholders: the first takes "50%@ off", and the search goes on behind
    // it, so the inserted %@ stays.
    EXPECT_EQ(QFLocalizedStrings::textFilling(key, {QStringLiteral("50%@ off")}),
              QStringLiteral("The connection 50%@ off has connected with an IP address of %@."))
        << "a value is never filled in again, and a missing one leaves its placeholder";
    // The values 2, 3 and Work go to %ld, %lu and %@; %d takes none, so the fourth value, x, is
    // left unused.
    EXPECT_EQ(QFLocalizedStrings::textFilling(QStringLiteral("%ld of %lu in %@ (%d)"),
                                              {QStringLiteral("2"), QStringLiteral("3"),
                                               QStringLiteral("Work"), QStringLiteral("x")}),
              QStringLiteral("2 of 3 in Work (%d)"))
        << "counts are filled like texts, in order; other conversions are not placeholders";
}

TEST_F(QFLocalizedStringsTest, ReplacementsApplyToTheLookedUpText) {
    QFPreferences::userPreferences()->setObject(QStringLiteral("Acme VPN"),
                                                QStringLiteral("ClientName"));
    // The word "now" stands in the table's text but not in the key, which shows that the lookup
    // comes before the name is replaced.
    EXPECT_EQ(QFLocalizedStrings::textNamingClient(QStringLiteral("Quit Tolvane")),
              QStringLiteral("Quit Acme VPN now"));
    // Both %s of the table's text receive the same connection name.
    EXPECT_EQ(QFLocalizedStrings::textNamingConnection(QStringLiteral("CONNECT"),
                                                       QStringLiteral("Office")),
              QStringLiteral("Connect Office (Office)"));
}

} // namespace
