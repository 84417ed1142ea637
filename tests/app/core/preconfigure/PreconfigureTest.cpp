// The preconfigured bundle's import into a data folder of the test's own, with an import
// function that stores vendor profiles the way the connection import does.
#include "app/core/preconfigure/Preconfigure.h"
#include "app/core/support/QFAlerts.h"
#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/propertylists/QFPropertyList.h"
#include "tests/app/ApplicationTestFolders.h"
#include "tests/app/core/menu/StoredTreeEntry.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// Builds a preconfigured bundle inside a temporary data folder, installs it and checks what became
// of the profiles, the stored connection tree, the settings and the bundle itself. Files and
// earlier profiles are written first, then install hands the bundle to the routine with an import
// function and a removal function. The import function writes real profile folders and notes each
// file it is given, so a case can check both the calls and their results. The tree and the record
// of imported bundles live in the user preferences, which are shared between cases and therefore
// emptied before each one.
class PreconfigureTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFAlerts::clearRecorded();
        // The user store outlives a reset: the keys the import reads start over.
        settings()->setObject(QVariantList(), QStringLiteral("ConnectionOrder"));
        // A digest kept from an earlier case could make a bundle with the same content count as
        // already imported, and nothing would happen.
        settings()->setObject(QVariantList(),
                              QString::fromLatin1(Preconfigure::kImportedDigestsKey));
        // The routine is given only the bundle's path, yet the cases look for its results under
        // m_data, so this has to be the data folder it works in.
        m_data = m_root.file(QStringLiteral("data/TolvaneVPP"));
        m_bundle = m_data + QStringLiteral("/Preconfigure");
    }
    // The first case's settings file turns this key on in the user store, which would carry it
    // into later cases.
    void TearDown() override { settings()->setObject({}, QStringLiteral("DisconnectOnIdle")); }
    static std::shared_ptr<QFPreferences> settings() { return QFPreferences::userPreferences(); }

    // ASSERT_TRUE needs a function returning void, and on failure it leaves only this function,
    // not the calling case. The file is closed on return, so the routine reads complete content.
    void write(const QString& path, const QByteArray& text) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    /// An existing profile in the data folder.
    void writeProfile(const QString& typeFolder, const QString& id, const QString& name) {
        write(QStringLiteral("%1/%2/%3/config.conf").arg(m_data, typeFolder, id),
              QStringLiteral("#tolvane name %1\nremote vpn.test\n").arg(name).toUtf8());
    }
    /// Stores the file as the next free vendor profile; a name in use gets " 2".
    Preconfigure::ImportFile importer() {
        return [this](const QString& file, const QStringList& namesInUse,
                      bool autoUpdate) -> std::optional<Preconfigure::ImportedProfile> {
            // Noted before anything else and without the folder, so m_importCalls gives the order
            // in which files were handed over.
            m_importCalls.append(QFileInfo(file).fileName());
            QString name =
                Preconfigure::getNameAndType(file).value(QStringLiteral("name")).toString();
            // One suffix is tried and not checked again: with "Office" in use the new one becomes
            // "Office 2".
            if (namesInUse.contains(name)) {
                name += QStringLiteral(" 2");
            }
            // Takes the lowest free number: with folders 1 and 2 present it gives 3, and after 1
            // was deleted it gives 1 again. The replacement cases rely on this to tell whether the
            // old profile went before the new one was imported.
            int id = 1;
            while (QFileInfo::exists(QStringLiteral("%1/OstrelleSSL/%2").arg(m_data).arg(id))) {
                ++id;
            }
            // Passing both values to one arg call fills them in a single pass, so a name that
            // itself contains %2 is left as it is.
            write(QStringLiteral("%1/OstrelleSSL/%2/config.conf").arg(m_data).arg(id),
                  QStringLiteral("#tolvane name %1\n#tolvane autoupdate %2\nremote vpn.test\n")
                      .arg(name, autoUpdate ? QStringLiteral("true") : QStringLiteral("false"))
                      .toUtf8());
            // The type is fixed whatever the file claims, and the word is lower case although the
            // folder is OstrelleSSL.
            return Preconfigure::ImportedProfile{QString::number(id), name,
                                                 QStringLiteral("ostrellessl")};
        };
    }
    // Deletes the bundle for real unless a case passes its own removal function.
    void install(const Preconfigure::RemoveFolder& remove = &Preconfigure::removeFolder) {
        Preconfigure::installVPPBundle(m_bundle, importer(), remove);
    }
    // A missing or unreadable array counts as an empty tree, so size checks need no separate test
    // for it.
    QVariantList order() const {
        return settings()->arrayForKey(QStringLiteral("ConnectionOrder")).value_or(QVariantList());
    }
    bool profileExists(const QString& typeFolder, const QString& id) const {
        return QFileInfo::exists(
            QStringLiteral("%1/%2/%3/config.conf").arg(m_data, typeFolder, id));
    }

    // Declared before m_folders, which is constructed from it; members are built in this order and
    // destroyed in reverse.
    TemporaryRoot m_root;
    ApplicationTestFolders m_folders{m_root};
    QString m_data;
    QString m_bundle;
    QStringList m_importCalls;
};

// Covers the main path with one bundle: of the two settings only DisconnectOnIdle is taken over,
// three of the four connection files are imported, and a menu item is installed only if it has an
// action.
TEST_F(PreconfigureTest, AFirstBundleImportsWithoutAskingAndIsDeleted) {
    write(m_bundle + QStringLiteral("/settings.plist"),
          QFPropertyList::serialize(
              QVariantMap{{QStringLiteral("ClientName"), QStringLiteral("Evil")},
                          {QStringLiteral("DisconnectOnIdle"), true}},
              QFPropertyList::Format::XML)
              .value());
    write(m_bundle + QStringLiteral("/Connections/Office.conf"),
          "#tolvane name Office\nremote a.test\n");
    write(m_bundle + QStringLiteral("/Connections/Team/Lab.ovpn"),
          "#tolvane name Lab\nremote b.test\n");
    write(m_bundle + QStringLiteral("/Connections/Team/.hidden.conf"), "remote c.test\n");
    // A folder holding config.conf stands for one connection, so unlike Team it leaves no folder
    // node in the tree.
    write(m_bundle + QStringLiteral("/Connections/Profile/config.conf"),
          "#tolvane name Kept\nremote d.test\n");
    write(m_bundle + QStringLiteral("/MenuItems/Tool.tolvanemenuitem/action.scpt"), "echo\n");
    write(m_bundle + QStringLiteral("/MenuItems/NoAction.tolvanemenuitem/icon.png"), "png");
    // Read before the import, so the check below compares with the value in force and not with a
    // fixed default.
    const QString clientName = settings()->stringForKey(QStringLiteral("ClientName"));

    install();

    EXPECT_TRUE(QFAlerts::shown().isEmpty()) << "no connections yet: nothing to ask";
    EXPECT_FALSE(QFileInfo::exists(m_bundle));
    EXPECT_TRUE(settings()->boolForKey(QStringLiteral("DisconnectOnIdle")));
    EXPECT_EQ(settings()->stringForKey(QStringLiteral("ClientName")), clientName);
    EXPECT_FALSE(m_importCalls.contains(QStringLiteral(".hidden.conf")));
    // The profile folder's file joins the top level; the plain folder becomes a folder node.
    const QVariantList expected{
        storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("1")),
        storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("2")),
        storedTreeEntry(QStringLiteral("folder"), QStringLiteral("Team"),
                        {storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("3"))})};
    // The ids also show the order of import: the two top-level connections took 1 and 2 before Lab
    // inside Team took 3.
    EXPECT_EQ(order(), expected);
    EXPECT_TRUE(
        QFileInfo::exists(m_data + QStringLiteral("/MenuItems/Tool.tolvanemenuitem/action.scpt")));
    EXPECT_FALSE(QFileInfo::exists(m_data + QStringLiteral("/MenuItems/NoAction.tolvanemenuitem")));
}

// Once a .tolv folder is taken as a connection, the files beside its config.conf and the folders
// in it are part of that connection: neither extra.conf nor inner/i.conf is imported, and inner
// adds no node.
TEST_F(PreconfigureTest, ABundleFolderInTheBundleIsOneConnection) {
    write(m_bundle + QStringLiteral("/Connections/Office.tolv/config.conf"),
          "#tolvane name Office\nremote a.test\n");
    write(m_bundle + QStringLiteral("/Connections/Office.tolv/extra.conf"),
          "#tolvane name Extra\nremote b.test\n");
    write(m_bundle + QStringLiteral("/Connections/Office.tolv/inner/i.conf"),
          "#tolvane name Inner\nremote c.test\n");

    install();

    EXPECT_EQ(m_importCalls, QStringList{QStringLiteral("config.conf")});
    EXPECT_EQ(order(),
              QVariantList{storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("1"))});
}

// Deleting by id alone, or by the type the new file claims, would remove OpenVPN/1 instead of the
// old Office.
TEST_F(PreconfigureTest, OverwriteReplacesTheConnectionOfThatTypeAndIdOnly) {
    // The same id in two type folders: only the vendor profile "Office" is replaced.
    writeProfile(QStringLiteral("OstrelleSSL"), QStringLiteral("1"), QStringLiteral("Office"));
    writeProfile(QStringLiteral("OpenVPN"), QStringLiteral("1"), QStringLiteral("Lab"));
    settings()->setObject(
        QVariantList{
            storedTreeEntry(QStringLiteral("openvpn"), QStringLiteral("1")),
            storedTreeEntry(QStringLiteral("folder"), QStringLiteral("Work"),
                            {storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("1"))})},
        QStringLiteral("ConnectionOrder"));
    // The bundle's file claims the OpenVPN type; the replaced one is deleted by its own.
    write(m_bundle + QStringLiteral("/Connections-Overwrite/Office.ovpn"),
          "#tolvane name Office\n#tolvane protocol openvpn\nremote new.test\n");

    install();

    EXPECT_TRUE(profileExists(QStringLiteral("OpenVPN"), QStringLiteral("1")))
        << "the other type's profile with the same id stays";
    // Existence alone would also hold for an untouched old profile, but then the importer would
    // have chosen id 2 and the tree compared below would differ.
    EXPECT_TRUE(profileExists(QStringLiteral("OstrelleSSL"), QStringLiteral("1")))
        << "the new profile took the freed id";
    const QVariantList expected{
        storedTreeEntry(QStringLiteral("openvpn"), QStringLiteral("1")),
        storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("1"))};
    EXPECT_EQ(order(), expected) << "the emptied folder went with the replaced node";
    EXPECT_EQ(m_importCalls, QStringList{QStringLiteral("Office.ovpn")});
}

// The question covers only the Connections folder. Both rounds import Extra.conf from
// Connections-Append, while Office.conf is imported only for the third button.
TEST_F(PreconfigureTest, ExistingConnectionsAskAndIgnoreLeavesThemAlone) {
    writeProfile(QStringLiteral("OstrelleSSL"), QStringLiteral("1"), QStringLiteral("Office"));
    settings()->setObject(
        QVariantList{storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("1"))},
        QStringLiteral("ConnectionOrder"));
    struct Case {
        const char* name;
        int answer;
        QStringList imported;
    } const cases[] = {
        {"ignore", kAlertSecondButton, {}},
        {"append", kAlertThirdButton, {QStringLiteral("Office.conf")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_importCalls.clear();
        QFAlerts::clearRecorded();
        write(m_bundle + QStringLiteral("/Connections/Office.conf"),
              "#tolvane name Office\nremote a.test\n");
        // The case's name makes the bundle's content differ between the rounds; with equal content
        // the second could be taken for a bundle already imported.
        write(m_bundle + QStringLiteral("/Connections-Append/Extra.conf"),
              QStringLiteral("#tolvane name Extra %1\nremote x.test\n")
                  .arg(QString::fromLatin1(c.name))
                  .toUtf8());
        QFAlerts::setNextAnswer({c.answer, false});
        install();
        ASSERT_EQ(QFAlerts::shown().size(), 1);
        EXPECT_EQ(QFAlerts::shown().first().firstButton, QStringLiteral("Overwrite"));
        // The joined list fixes the order as well: Office.conf from Connections comes before
        // Extra.conf from Connections-Append.
        EXPECT_EQ(m_importCalls, c.imported + QStringList{QStringLiteral("Extra.conf")})
            << "the other folders are processed either way";
        EXPECT_TRUE(profileExists(QStringLiteral("OstrelleSSL"), QStringLiteral("1")));
    }
}

// Replacement goes by the autoupdate mark and not by name: Old is removed for New, while Mine has
// no mark and stays. The mark is written as TRUE to show that its case does not matter.
TEST_F(PreconfigureTest, UpdatableConnectionsAreReplacedAsAWhole) {
    write(m_data + QStringLiteral("/OstrelleSSL/1/config.conf"),
          "#tolvane name Old\n#tolvane autoupdate TRUE\nremote a.test\n");
    writeProfile(QStringLiteral("OstrelleSSL"), QStringLiteral("2"), QStringLiteral("Mine"));
    settings()->setObject(
        QVariantList{storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("1")),
                     storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("2"))},
        QStringLiteral("ConnectionOrder"));
    write(m_bundle + QStringLiteral("/Connections-Updatable/New.conf"),
          "#tolvane name New\nremote n.test\n");
    install();
    QFile replaced(m_data + QStringLiteral("/OstrelleSSL/1/config.conf"));
    ASSERT_TRUE(replaced.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(replaced.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("name New")))
        << "the updatable one is gone, its id reused";
    // The comparison is case-sensitive, so the old file's TRUE would not satisfy it; the
    // lower-case word comes from the importer being called with autoUpdate set.
    EXPECT_TRUE(text.contains(QStringLiteral("autoupdate true")));
    EXPECT_TRUE(profileExists(QStringLiteral("OstrelleSSL"), QStringLiteral("2")));
}

TEST_F(PreconfigureTest, ABundleThatCannotBeDeletedIsImportedOnce) {
    write(m_bundle + QStringLiteral("/Connections/Office.conf"),
          "#tolvane name Office\nremote a.test\n");
    int removals = 0;
    // Reports failure and leaves the folder in place, so the next install finds the same bundle
    // again.
    const auto failingRemoval = [&](const QString&) {
        ++removals;
        return false;
    };
    install(failingRemoval);
    install(failingRemoval);
    install(failingRemoval);
    EXPECT_EQ(m_importCalls.size(), 1) << "imported at the first start only";
    EXPECT_EQ(removals, 3) << "the deletion is tried at every start";
    EXPECT_EQ(order().size(), 1);

    // A changed bundle is a new one.
    write(m_bundle + QStringLiteral("/Connections/Lab.conf"), "#tolvane name Lab\nremote b.test\n");
    install();
    // One call from the first start and two from the changed bundle: it is imported as a whole, so
    // Office comes again along with the new Lab.
    EXPECT_EQ(m_importCalls.size(), 3);
    EXPECT_FALSE(QFileInfo::exists(m_bundle));
}

// Uses the real connection import in place of the fixture's importer, so the id and the new name
// are not known beforehand and are read back from the tree and the stored file.
TEST_F(PreconfigureTest, TheConnectionImportStoresTheBundlesProfilesUnderFreeNames) {
    writeProfile(QStringLiteral("OstrelleSSL"), QStringLiteral("1"), QStringLiteral("Office"));
    settings()->setObject(
        QVariantList{storedTreeEntry(QStringLiteral("ostrellessl"), QStringLiteral("1"))},
        QStringLiteral("ConnectionOrder"));
    write(m_bundle + QStringLiteral("/Connections-Append/Office.conf"),
          "#tolvane name Office\n#tolvane protocol ostrellessl\nremote b.test\n");
    Preconfigure::installVPPBundle(m_bundle, Preconfigure::connectionImport(),
                                   &Preconfigure::removeFolder);
    ASSERT_EQ(order().size(), 2);
    const QVariantMap added = order().last().toMap();
    // Lower-cased first, so the case holds whichever way the import writes the type word.
    EXPECT_EQ(added.value(QStringLiteral("type")).toString().toLower(),
              QStringLiteral("ostrellessl"));
    const QString id = added.value(QStringLiteral("name")).toString();
    EXPECT_NE(id, QStringLiteral("1"));
    ASSERT_TRUE(profileExists(QStringLiteral("OstrelleSSL"), id));
    const QVariantMap facts = Preconfigure::getNameAndType(
        QStringLiteral("%1/OstrelleSSL/%2/config.conf").arg(m_data, id));
    EXPECT_NE(facts.value(QStringLiteral("name")).toString(), QStringLiteral("Office"))
        << "the name in use was not taken again";
    EXPECT_FALSE(QFileInfo::exists(m_bundle));
}

// The settings are read before any connection is touched, so a failure there leaves nothing half
// imported. The removal function passed here is the real one, so the folder still being there
// means no deletion took place.
TEST_F(PreconfigureTest, AnUnreadableSettingsFileStopsEverythingAndTheBundleStays) {
    write(m_bundle + QStringLiteral("/settings.plist"), "not a property list");
    write(m_bundle + QStringLiteral("/Connections/Office.conf"),
          "#tolvane name Office\nremote a.test\n");
    install();
    EXPECT_TRUE(m_importCalls.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(m_bundle));
}

} // namespace
