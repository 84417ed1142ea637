// The import engine on a data folder of the test's own: names, ids, several profiles in one file,
// referenced files and their confinement.
#include "app/core/import/ConnectionImporter.h"
#include "tests/app/core/import/ArchiveTestData.h"
#include "tests/app/core/import/ImportTestFixture.h"
#include "tests/support/system/accounts/AsNobody.h"

#include <unistd.h>

namespace {

// Each test writes a profile below the fixture's temporary root, runs an importer on it against
// the shared connection manager, and checks the returned list, the stored config.conf and the
// recorded alerts. In that list index 0 is the id, 1 the name and 2 the type; an empty optional
// means the import failed. Names and ids depend on what earlier imports in the same test left in
// the manager and on disk, so the order of imports inside a test matters. The reference tests put
// one import through a table of script lines.
class ConnectionImporterTest : public ImportTestFixture {
protected:
    std::optional<QStringList> import(const QString& path,
                                      ConnectionImporter::Options options = {}) {
        // Each call builds its own importer, so what one import passes on to the next lies in the
        // manager or on disk and not in the importer object.
        return ConnectionImporter(*m_manager).importConfigurationFile(path, options);
    }
    // The text is appended after the remote line, so `extra` must bring its own line end if
    // anything is to follow it.
    static QByteArray vendor(const QByteArray& extra = {}) {
        return "#tolvane protocol ostrellessl\nremote vpn.example.test\n" + extra;
    }
};

TEST_F(ConnectionImporterTest, NamesComeFromTheProfileTheAccessServerOrTheFile) {
    const QString unnamed = writeFile(QStringLiteral("config.conf"), vendor());
    const auto first = import(unnamed);
    ASSERT_TRUE(first);
    // The base name "config" is not used for this profile; a generic name takes its place.
    EXPECT_EQ(first->at(1), QStringLiteral("Imported Connection"));
    EXPECT_EQ(first->at(2), QStringLiteral("ostrellessl"));
    // The first import made a connection with the plain name, so the same file now gets the suffix
    // 1.
    EXPECT_EQ(import(unnamed)->at(1), QStringLiteral("Imported Connection 1"));

    const QString office = writeFile(QStringLiteral("o.conf"), vendor("#tolvane name Office\n"));
    EXPECT_EQ(import(office)->at(1), QStringLiteral("Office"));
    EXPECT_EQ(import(office)->at(1), QStringLiteral("Office 1"));
    ConnectionImporter::Options listed;
    // The list holds the names that count as taken. With "Office" and "Office 1" in it, the first
    // free suffix is 2.
    listed.idsInUse = QStringList{QStringLiteral("Office"), QStringLiteral("Office 1")};
    listed.createConnection = false;
    EXPECT_EQ(import(office, listed)->at(1), QStringLiteral("Office 2"));

    // The value is trimmed on both sides: "  Home VPN " before the CR LF becomes "Home VPN". The
    // name also wins over the file name "as".
    const QString server = writeFile(QStringLiteral("as.ovpn"),
                                     "remote a\n# OVPN_ACCESS_SERVER_PROFILE=  Home VPN \r\n");
    EXPECT_EQ(import(server)->at(1), QStringLiteral("Home VPN"));
    // Only the last suffix is cut, so a dot inside the name survives.
    const QString plain = writeFile(QStringLiteral("branch.office.ovpn"), "remote b\n");
    EXPECT_EQ(import(plain)->at(1), QStringLiteral("branch.office"));
}

TEST_F(ConnectionImporterTest, StoresTheVendorProfileAndMakesItsConnection) {
    const QString path = writeFile(QStringLiteral("p.conf"), vendor("#tolvane name Lab\n"));
    const auto result = import(path);
    ASSERT_TRUE(result);
    const QString stored = storedProfile(result->at(0));
    EXPECT_TRUE(stored.contains(QStringLiteral("#tolvane name Lab")));
    EXPECT_TRUE(stored.contains(QStringLiteral("remote vpn.example.test")));
    // This is the baseline for the forced import below: without the option the stored profile
    // gains no autoupdate line.
    EXPECT_FALSE(stored.contains(QStringLiteral("autoupdate")));
    EXPECT_TRUE(m_manager->getConnectionById(result->at(0)));

    // The same source is imported again with the update line forced and the connection held back,
    // so storing a profile and making its connection are shown to be separate steps.
    ConnectionImporter::Options marked;
    marked.forceAutomaticUpdates = true;
    marked.createConnection = false;
    const auto second = import(path, marked);
    EXPECT_TRUE(storedProfile(second->at(0)).contains(QStringLiteral("#tolvane autoupdate true")));
    EXPECT_FALSE(m_manager->getConnectionById(second->at(0)));
    EXPECT_NE(second->at(0), result->at(0));
}

// Ids are numbers searched upwards from 1. The vendor folder holds 1 and the OpenVPN folder holds
// 2, so a new vendor profile must become 3.
TEST_F(ConnectionImporterTest, AnIdWhoseFolderExistsOnDiskIsNeverReused) {
    // A profile the manager could not load still owns its folder: importing must not overwrite it.
    QDir().mkpath(m_profiles + QStringLiteral("/1"));
    QFile kept(m_profiles + QStringLiteral("/1/config.conf"));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write("#tolvane name Kept\n");
    kept.close();
    // This folder belongs to the other profile type, yet it blocks the id for a vendor import too:
    // one id is never shared between the two trees.
    QDir().mkpath(m_data + QStringLiteral("/OpenVPN/2"));
    const auto result = import(writeFile(QStringLiteral("n.conf"), vendor()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at(0), QStringLiteral("3"));
    EXPECT_EQ(storedProfile(QStringLiteral("1")), QStringLiteral("#tolvane name Kept\n"));
}

// An OpenVPN profile is recognised without a protocol line. It is given a folder under its own
// tree, but the manager's connection count stays at zero.
TEST_F(ConnectionImporterTest, OtherTypesGetAnIdButNoConnection) {
    const auto result = import(writeFile(QStringLiteral("x.ovpn"), "remote a\n"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at(2), QStringLiteral("openvpn"));
    EXPECT_TRUE(QFileInfo(m_data + QStringLiteral("/OpenVPN/") + result->at(0)).isDir());
    EXPECT_EQ(m_manager->connectionCount(), 0);
}

TEST_F(ConnectionImporterTest, EachConnectionBlockBecomesAProfileTheFirstLast) {
    // The lines outside the blocks (name, client, verb) are the common part, including "verb 3"
    // after the last block.
    const QString path = writeFile(
        QStringLiteral("multi.ovpn"),
        "#tolvane name Multi\nclient\n<connection>\nremote one\n</connection>\n<connection>\n"
        "remote two\n</connection>\n<connection>\nremote three\n</connection>\nverb 3\n");
    const auto result = import(path);
    ASSERT_TRUE(result);
    // The further blocks come first, each as common part + block; the first block's is the result.
    // OpenVPN profiles make no connections, so no name is in use and all three keep theirs; each
    // still gets a folder of its own.
    EXPECT_EQ(result->at(1), QStringLiteral("Multi"));
    EXPECT_TRUE(QFileInfo(m_data + QStringLiteral("/OpenVPN/1")).isDir());
    EXPECT_TRUE(QFileInfo(m_data + QStringLiteral("/OpenVPN/2")).isDir());
    // The second and third blocks took 1 and 2, so the first block, handled last, reports 3.
    EXPECT_EQ(result->at(0), QStringLiteral("3"));
}

TEST_F(ConnectionImporterTest, UnreadableProfilesAreAlertedOnlyWhenAsked) {
    // The path is only composed and never written, so opening it fails.
    const QString missing = m_root.file(QStringLiteral("files/none.conf"));
    EXPECT_FALSE(import(missing));
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("The Connection Could Not Be Imported")});
    // The first alert must go, or the check for no alerts after the two quiet imports would see
    // it.
    QFAlerts::clearRecorded();
    ConnectionImporter::Options quiet;
    quiet.alertOnError = false;
    EXPECT_FALSE(import(missing, quiet));
    // The byte e9 followed by a line end is not valid UTF-8, so this file can be opened but not
    // decoded as text.
    const QString latin1 = writeFile(QStringLiteral("bad.conf"), "#tolvane name Caf\xe9\n");
    EXPECT_FALSE(import(latin1, quiet));
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
    // A failed import must leave no empty id folder behind, since such a folder would use up the
    // id.
    EXPECT_EQ(QDir(m_profiles).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
}

TEST_F(ConnectionImporterTest, AFailedSaveIsAFailedImport) {
    // The vendor folder is a file: nothing can be stored, and the import must say so.
    QDir(m_profiles).removeRecursively();
    QFile blocker(m_profiles);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(import(writeFile(QStringLiteral("s.conf"), vendor())));
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("The Connection Could Not Be Imported")});
}

// One row of the table. The label becomes part of the test's name, so labels must still differ
// once spaces and commas have been replaced.
struct ReferenceCase {
    const char* label;
    // The text ABS in the line stands for the absolute path of secret.txt, which is known only
    // when the test runs.
    QByteArray metaLine; ///< the "preconnectscript" line of the profile
    bool confined;       ///< the profile came from a bundle or a server
    bool copied;         ///< the copy exists and the command names it
};

class ConnectionImporterReferenceTest : public ConnectionImporterTest,
                                        public ::testing::WithParamInterface<ReferenceCase> {};

// All files and the link are created for every row, so rows differ only in the script line and in
// the confinement. A reference that may not be copied is dropped without failing the import.
TEST_P(ConnectionImporterReferenceTest, CopiesOnlyWhatItMay) {
    const ReferenceCase& test = GetParam();
    writeFile(QStringLiteral("bundle/pre.scpt"), "say hello");
    writeFile(QStringLiteral("bundle/scripts/nested.scpt"), "say nested");
    // This lies one level above the bundle, where both "../secret.txt" and the absolute path reach
    // it.
    writeFile(QStringLiteral("secret.txt"), "the user's own file");
    const QString bundle = m_root.file(QStringLiteral("files/bundle"));
    // The link itself sits inside the bundle while its target lies outside, so a check of the
    // link's own path would not be enough to confine it.
    QFile::link(m_root.file(QStringLiteral("files/secret.txt")),
                bundle + QStringLiteral("/link.scpt"));
    QByteArray line = test.metaLine;
    line.replace("ABS", m_root.file(QStringLiteral("files/secret.txt")).toUtf8());
    const QString path = writeFile(QStringLiteral("bundle/config.conf"), vendor(line + "\n"));
    ConnectionImporter::Options options;
    options.confineReferencedFiles = test.confined;
    const auto result = import(path, options);
    ASSERT_TRUE(result);
    const QString folder = m_profiles + QLatin1Char('/') + result->at(0);
    // The copy is named after the command, not the source: pre.scpt and nested.scpt both end up as
    // preconnectscript.scpt.
    const QString copy = folder + QStringLiteral("/preconnectscript.scpt");
    const QString stored = storedProfile(result->at(0));
    if (test.copied) {
        EXPECT_TRUE(QFileInfo(copy).isFile());
        // Octal 0700 gives the owner read, write and execute and everyone else nothing.
        EXPECT_EQ(posixMode(copy), 0700);
        EXPECT_TRUE(
            stored.contains(QStringLiteral("#tolvane preconnectscript preconnectscript.scpt")))
            << stored.toStdString();
    } else {
        EXPECT_FALSE(QFileInfo::exists(copy));
        // The whole line has to go, because a command left in the profile would name a script that
        // is not in the folder.
        EXPECT_FALSE(stored.contains(QStringLiteral("preconnectscript"))) << stored.toStdString();
    }
}

// Two rows need a closer look. "nested" is found at its relative path, while "other/pre.scpt"
// names a folder that does not exist and is found by its last component beside the profile. The
// absolute path is copied for the user's own file but dropped when confined.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionImporterReferenceTest,
    ::testing::Values(
        ReferenceCase{"beside", "#tolvane preconnectscript pre.scpt", false, true},
        ReferenceCase{"missing", "#tolvane preconnectscript gone.scpt", false, false},
        ReferenceCase{"nested", "#tolvane preconnectscript scripts/nested.scpt", false, true},
        ReferenceCase{"last component", "#tolvane preconnectscript other/pre.scpt", false, true},
        ReferenceCase{"no parameter", "#tolvane preconnectscript", false, false},
        ReferenceCase{"absolute, own file", "#tolvane preconnectscript ABS", false, true},
        ReferenceCase{"bundle beside", "#tolvane preconnectscript pre.scpt", true, true},
        ReferenceCase{"bundle absolute", "#tolvane preconnectscript ABS", true, false},
        ReferenceCase{"bundle climbing", "#tolvane preconnectscript ../secret.txt", true, false},
        ReferenceCase{"bundle link out", "#tolvane preconnectscript link.scpt", true, false},
        ReferenceCase{"bundle folder", "#tolvane preconnectscript scripts", true, false}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) {
        // Google Test does not accept spaces or commas in a parameter name: "absolute, own file"
        // becomes "absolute_own_file".
        QString name = QString::fromLatin1(info.param.label);
        name.replace(QLatin1Char(' '), QLatin1Char('_')).remove(QLatin1Char(','));
        return name.toStdString();
    });

TEST_F(ConnectionImporterTest, AFileTheUserCannotReadIsDroppedNotReadAsRoot) {
    const QString script = writeFile(QStringLiteral("locked/pre.scpt"), "secret");
    const QString path = writeFile(QStringLiteral("locked/config.conf"),
                                   vendor("#tolvane preconnectscript pre.scpt\n"));
    // Root reads every file: as root the import runs as the user nobody, who owns all the test
    // made but the script.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_TRUE(giveToNobody(m_root.path()));
        // This must follow the change of the whole tree, which would otherwise hand the script to
        // nobody as well.
        ASSERT_EQ(::lchown(QFile::encodeName(script).constData(), 0, 0), 0);
    }
    // With no permission bits left even the owner cannot read the script, which covers the run as
    // an ordinary user.
    QFile::setPermissions(script, QFileDevice::Permissions());
    // Alerts and stored profile are packed into one byte array so that a single value carries the
    // whole outcome back from runAsNobody. A failure with an alert would read "alerted", then "not
    // imported".
    const auto importAndRead = [&] {
        const auto result = import(path);
        QByteArray outcome = QFAlerts::shown().isEmpty() ? "" : "alerted\n";
        return outcome + (result ? storedProfile(result->at(0)).toUtf8() : "not imported");
    };
    const std::optional<QByteArray> outcome =
        asRoot ? runAsNobody(importAndRead) : std::optional(importAndRead());
    ASSERT_TRUE(outcome) << "the import as nobody did not end";
    // The unreadable script costs only its own line: the rest of the profile is stored, and no
    // alert is raised.
    EXPECT_TRUE(outcome->contains("remote vpn.example.test")) << outcome->toStdString();
    EXPECT_FALSE(outcome->contains("preconnectscript")) << outcome->toStdString();
    EXPECT_FALSE(outcome->contains("alerted")) << outcome->toStdString();
}

} // namespace
