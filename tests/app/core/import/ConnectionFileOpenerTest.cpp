// Opening files with the application: bundles, packed bundles made by Debian's tar and zip,
// plain profiles, files during start-up, and alerts only when asked for.
#include "app/core/import/ConnectionFileOpener.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "app/core/import/ConnectionImporter.h"
#include "tests/app/core/import/ArchiveTestData.h"
#include "tests/app/core/import/ImportTestFixture.h"

#include <QDirIterator>

namespace {

// Follows a file from its path on disk to what the opener leaves behind: connections in the
// manager, recorded alerts, temporary folders and the data folder. The fixture tells its opener
// that the application has launched, so files are imported at once; the last test uses an opener
// of its own to see files wait for the launch. openFile alerts the user, while detectAndImportFile
// takes a flag for it. Recorded alerts pile up, so a test that counts them again clears them
// first. This profile names a script, pre.scpt, which a bundle has to bring along.
const QByteArray kProfile = "#tolvane protocol ostrellessl\n#tolvane name Office\nremote a.test\n"
                            "#tolvane preconnectscript pre.scpt\n";

class ConnectionFileOpenerTest : public ImportTestFixture {
protected:
    void SetUp() override {
        ImportTestFixture::SetUp();
        // Needs the manager of the base SetUp, so it comes second. From here on a file is imported
        // when it is opened, not added to pendingFiles.
        m_opener.applicationDidLaunch(m_manager);
    }
    QStringList connectionNames() const {
        QStringList names;
        for (const auto& connection : m_manager->connections()) {
            names.append(connection->getName());
        }
        return names;
    }
    /// A bundle folder "Office.tolv" in the files folder; its path.
    QString writeBundle() {
        // Lies beside the profile under the name its preconnectscript line gives, so that the
        // import can find it.
        writeFile(QStringLiteral("Office.tolv/pre.scpt"), "say hi");
        // The folder holding config.conf, which is the bundle itself.
        return QFileInfo(writeFile(QStringLiteral("Office.tolv/config.conf"), kProfile))
            .absolutePath();
    }

    /// Everything in the data folder, relative to it (the fixture makes "OstrelleSSL").
    QStringList dataFolderEntries() const {
        QStringList entries;
        // Hidden entries count too, so a leftover dot file would show up in the comparisons.
        QDirIterator walk(m_data, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                          QDirIterator::Subdirectories);
        while (walk.hasNext()) {
            entries.append(QDir(m_data).relativeFilePath(walk.next()));
        }
        // The iterator promises no order, and the callers compare whole lists.
        entries.sort();
        return entries;
    }

    ConnectionFileOpener m_opener;
};

TEST_F(ConnectionFileOpenerTest, OpensABundleFolderInPlace) {
    const QString bundle = writeBundle();
    EXPECT_TRUE(m_opener.openFile(bundle));
    EXPECT_EQ(connectionNames(), QStringList{QStringLiteral("Office")});
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("Connection Imported")});
    // Opening a bundle copies it: the original keeps its profile.
    EXPECT_TRUE(QFileInfo(bundle + QStringLiteral("/config.conf")).isFile());
    // The first import is stored under the id 1, and the script is renamed there after its
    // command, from pre.scpt to preconnectscript.scpt.
    EXPECT_TRUE(QFileInfo(m_profiles + QStringLiteral("/1/preconnectscript.scpt")).isFile());
}

TEST_F(ConnectionFileOpenerTest, OpensACompressedBundleMadeByTar) {
    const QString bundle = writeBundle();
    const QString packed = m_root.file(QStringLiteral("files/Office.tolz"));
    // Run in the parent folder, so that the archive's entries start with Office.tolv/ and not with
    // a longer path.
    ASSERT_TRUE(runIn(QFileInfo(bundle).absolutePath(), QStringLiteral("tar"),
                      {QStringLiteral("-zcvf"), packed, QStringLiteral("Office.tolv")}));
    EXPECT_TRUE(m_opener.detectAndImportFile(packed, false));
    EXPECT_EQ(connectionNames(), QStringList{QStringLiteral("Office")});
    EXPECT_TRUE(QFileInfo(m_profiles + QStringLiteral("/1/preconnectscript.scpt")).isFile());
    // Without the flag a successful import is silent as well, not only a failed one.
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
    // The folder the bundle was unpacked in is gone once the import is done.
    EXPECT_EQ(temporaryEntries(), QStringList{});
}

TEST_F(ConnectionFileOpenerTest, TakesTheFirstOvpnOfAZipStoredOrDeflated) {
    // The 21 bytes repeated 40 times make 840, enough for deflating to pay; zip stores a file as
    // it is when compression gains nothing, and both rounds would then test the same method.
    const QByteArray profile = QByteArray("client\nremote b.test\n").repeated(40);
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        // Each round starts with an empty data folder, so the checks at its end see only what this
        // round did.
        QDir(m_data).removeRecursively();
        QDir().mkpath(m_profiles);
        writeFile(QStringLiteral("zip/sub/first.ovpn"), profile);
        writeFile(QStringLiteral("zip/ca.crt"), "certificate");
        writeFile(QStringLiteral("zip/sub/second.ovpn"), profile);
        const QString packed = m_root.file(QStringLiteral("files/p.cxvpn"));
        // zip adds to an archive that already exists, so the stored one has to go before the
        // deflated one is made.
        QFile::remove(packed);
        // The order of the names is the order of the entries: the certificate comes first and has
        // to be passed over to reach a profile.
        QStringList arguments{QStringLiteral("-r"), packed, QStringLiteral("ca.crt"),
                              QStringLiteral("sub/first.ovpn"), QStringLiteral("sub/second.ovpn")};
        if (stored) {
            arguments.prepend(QStringLiteral("-0"));
        }
        ASSERT_TRUE(
            runIn(m_root.file(QStringLiteral("files/zip")), QStringLiteral("zip"), arguments));
        QFAlerts::clearRecorded();
        // An OpenVPN profile is read (the first ".ovpn"), but it makes no connection: nothing
        // the user could find in the list, so no success is reported.
        EXPECT_FALSE(m_opener.detectAndImportFile(packed, true));
        EXPECT_EQ(m_manager->connectionCount(), 0);
        EXPECT_EQ(alertTitles(),
                  QStringList{QStringLiteral("The Connection Could Not Be Imported")});
        EXPECT_EQ(temporaryEntries(), QStringList{});
        EXPECT_EQ(dataFolderEntries(), QStringList{QStringLiteral("OstrelleSSL")});
    }
}

// One file that must be refused. A row writes its contents under name and opens that path, unless
// opened says otherwise: the bundle row writes Empty.tolv/readme but opens the folder Empty.tolv.
struct RefusedCase {
    const char* label;
    QString name;
    QByteArray contents; ///< written as the file; empty: nothing is written
    QString opened = {}; ///< the path opened when it is not `name`
};

// WithParamInterface only adds the parameter. TestWithParam would bring a second ::testing::Test
// base beside the one the fixture already has.
class ConnectionFileOpenerRefusedTest : public ConnectionFileOpenerTest,
                                        public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ConnectionFileOpenerRefusedTest, AlertsAndImportsNothing) {
    const RefusedCase& test = GetParam();
    // For a row without contents this path stays, and nothing exists there.
    QString path = m_root.file(QStringLiteral("files/") + test.name);
    if (!test.contents.isEmpty()) {
        path = writeFile(test.name, test.contents);
    }
    if (!test.opened.isEmpty()) {
        path = m_root.file(QStringLiteral("files/") + test.opened);
    }
    EXPECT_FALSE(m_opener.detectAndImportFile(path, true));
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("The Connection Could Not Be Imported")});
    EXPECT_EQ(m_manager->connectionCount(), 0);
    EXPECT_EQ(temporaryEntries(), QStringList{});
    EXPECT_EQ(dataFolderEntries(), QStringList{QStringLiteral("OstrelleSSL")})
        << "a refused import left something behind";
    QFAlerts::clearRecorded();
    // The same file again without alerts: the refusal must not depend on the flag, and the first
    // attempt must have left nothing that changes the second.
    EXPECT_FALSE(m_opener.detectAndImportFile(path, false));
    EXPECT_TRUE(QFAlerts::shown().isEmpty());
    EXPECT_EQ(dataFolderEntries(), QStringList{QStringLiteral("OstrelleSSL")});
}

// The archives for .tolz rows are compressed tars, those for .cxvpn rows zips. Two rows are less
// plain than they look. In "tolz first folder without profile" a complete bundle follows as
// b.tolv, but only the first folder counts. In "cxvpn without ovpn" there is a p.OVPN, but the
// extension is matched in small letters only.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionFileOpenerRefusedTest,
    ::testing::Values(
        RefusedCase{"missing", QStringLiteral("none.conf"), {}},
        RefusedCase{"tolv without profile", QStringLiteral("Empty.tolv/readme"), "x",
                    QStringLiteral("Empty.tolv")},
        RefusedCase{"tolz not an archive", QStringLiteral("b.tolz"), "plain text"},
        RefusedCase{"tolz climbing", QStringLiteral("c.tolz"),
                    makeArchive({{"../evil.tolv/config.conf", kProfile, {}, {}}}, false)},
        RefusedCase{
            "tolz absolute", QStringLiteral("d.tolz"),
            makeArchive({{"b.tolv/", {}, {}, {}}, {"/tmp/x.conf", kProfile, {}, {}}}, false)},
        RefusedCase{
            "tolz profile is a link", QStringLiteral("e.tolz"),
            makeArchive({{"b.tolv/", {}, {}, {}}, {"b.tolv/config.conf", {}, "/etc/hostname", {}}},
                        false)},
        RefusedCase{
            "tolz first folder without profile", QStringLiteral("f.tolz"),
            makeArchive({{"a/readme", "x", {}, {}}, {"b.tolv/config.conf", kProfile, {}, {}}},
                        false)},
        RefusedCase{"ovpn", QStringLiteral("p.ovpn"), "client\nremote a.test\n"},
        RefusedCase{"ovpn of three connections", QStringLiteral("q.ovpn"),
                    "client\n<connection>\nremote a.test\n</connection>\n<connection>\n"
                    "remote b.test\n</connection>\n<connection>\nremote c.test\n</connection>\n"},
        RefusedCase{"cxvpn without ovpn", QStringLiteral("g.cxvpn"),
                    makeArchive({{"ca.crt", "x", {}, {}}, {"p.OVPN", "remote a", {}, {}}}, true)},
        RefusedCase{"cxvpn climbing", QStringLiteral("h.cxvpn"),
                    makeArchive({{"../../p.ovpn", "remote a", {}, {}}}, true)}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) {
        // Only spaces are replaced here, so a label may hold letters, digits and spaces but no
        // hyphen.
        return QString::fromLatin1(info.param.label)
            .replace(QLatin1Char(' '), QLatin1Char('_'))
            .toStdString();
    });

// A profile of a kind the application cannot use is refused in words that say what the file is
// and what the application takes instead.
TEST_F(ConnectionFileOpenerTest, ARefusedKindOfProfileIsNamedInTheAlert) {
    // The .ovpn row has no protocol line and is still named as OpenVPN. The .conf rows are told
    // apart by their protocol line, whose case does not matter: pptp and L2TP both give the name
    // in capitals.
    struct Case {
        const char* name;
        const char* contents;
        const char* kind;
    } const cases[] = {
        {"plain.ovpn", "client\nremote a.test\n", "OpenVPN"},
        {"tunnel.conf", "#tolvane protocol pptp\nremote a.test\n", "PPTP"},
        {"office.conf", "#tolvane protocol L2TP\nremote a.test\n", "L2TP"},
        {"secure.conf", "#tolvane protocol sstp\nremote a.test\n", "SSTP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFAlerts::clearRecorded();
        EXPECT_FALSE(m_opener.detectAndImportFile(
            writeFile(QString::fromLatin1(c.name), QByteArray(c.contents)), true));
        // Exactly one alert for each file, which is why the record is cleared at the top of the
        // loop.
        ASSERT_EQ(QFAlerts::shown().size(), 1);
        EXPECT_EQ(QFAlerts::shown().first().title,
                  QStringLiteral("The Connection Could Not Be Imported"));
        EXPECT_EQ(
            QFAlerts::shown().first().text,
            QStringLiteral("The file holds a connection profile for %1. Tolvane makes Ostrelle "
                           "SSL connections only, so nothing was imported.")
                .arg(QString::fromLatin1(c.kind)));
    }
    EXPECT_EQ(m_manager->connectionCount(), 0);
}

// Packed bundles are unpacked in the user's own folder; where none can be made the alert says so,
// naming the folder and the system's reason, rather than blaming the bundle.
TEST_F(ConnectionFileOpenerTest, APackedBundleIsUnpackedWhereTheUserWritesOrTheFailureIsTold) {
    const QString bundle = writeBundle();
    const QString packed = m_root.file(QStringLiteral("files/Office.tolz"));
    ASSERT_TRUE(runIn(QFileInfo(bundle).absolutePath(), QStringLiteral("tar"),
                      {QStringLiteral("-zcvf"), packed, QStringLiteral("Office.tolv")}));
    // Shows that the packed bundle itself is good, so the failure further down can only come from
    // the blocked folders.
    EXPECT_TRUE(m_opener.openFile(packed));
    EXPECT_EQ(connectionNames(), QStringList{QStringLiteral("Office")});
    EXPECT_EQ(temporaryEntries(), QStringList{});

    QFAlerts::clearRecorded();
    blockTemporaryFolders();
    EXPECT_FALSE(m_opener.openFile(packed));
    ASSERT_EQ(QFAlerts::shown().size(), 1);
    EXPECT_EQ(QFAlerts::shown().first().title,
              QStringLiteral("The Connection Could Not Be Imported"));
    // Both places tried lie at or below this path. The text uses %1 twice, and a single arg() call
    // fills in both.
    const QString blocker = m_root.file(QStringLiteral("files/blocker"));
    EXPECT_EQ(QFAlerts::shown().first().text,
              QStringLiteral("A temporary folder could not be made in %1 (Not a directory) or in "
                             "%1/cache (Not a directory).")
                  .arg(blocker));
    // The one connection is from the first opening; the failed one added nothing.
    EXPECT_EQ(m_manager->connectionCount(), 1);
}

TEST_F(ConnectionFileOpenerTest, AProfileInABundleTakesNoFileFromOutsideIt) {
    // Seen from Evil.tolv, ../secret.scpt is this very file. It exists, so the script line is
    // dropped for where it points and not because nothing is there.
    writeFile(QStringLiteral("secret.scpt"), "the user's own");
    const QString bundle = QFileInfo(writeFile(QStringLiteral("Evil.tolv/config.conf"),
                                               "#tolvane protocol ostrellessl\nremote a\n"
                                               "#tolvane preconnectscript ../secret.scpt\n"))
                               .absolutePath();
    // Only the offending line is lost; the profile itself is still imported.
    EXPECT_TRUE(m_opener.detectAndImportFile(bundle, false));
    EXPECT_FALSE(storedProfile(QStringLiteral("1")).contains(QStringLiteral("preconnectscript")));
}

TEST_F(ConnectionFileOpenerTest, APlainProfileIsImportedInPlaceAndCapitalsAreNoBundle) {
    // The script this profile names is not written beside it, and the import succeeds all the
    // same.
    const QString plain = writeFile(QStringLiteral("home.conf"), kProfile);
    EXPECT_TRUE(m_opener.openFile(plain));
    EXPECT_EQ(connectionNames(), QStringList{QStringLiteral("Office")});
    EXPECT_EQ(temporaryEntries(), QStringList{});
    QFAlerts::clearRecorded();
    // A folder named with a capital extension is a plain path, which cannot be read as a profile.
    const QString capital =
        QFileInfo(writeFile(QStringLiteral("Big.TOLV/config.conf"), kProfile)).absolutePath();
    // The folder holds a complete profile, so the extension's case alone decides that it is not
    // taken as a bundle.
    EXPECT_FALSE(m_opener.openFile(capital));
    EXPECT_EQ(alertTitles(), QStringList{QStringLiteral("The Connection Could Not Be Imported")});
}

TEST_F(ConnectionFileOpenerTest, APlainProfileLargerThanTheCapIsRefusedWithoutReadingIt) {
    // A profile padded with comment lines to exactly the cap is still a profile.
    QByteArray largest = kProfile;
    // 2 + 77 + 1 makes 80 bytes a line, so the loop below stops with fewer than 80 bytes to go.
    const QByteArray line = QByteArray("# ") + QByteArray(77, 'x') + '\n';
    while (largest.size() + line.size() <= ConnectionImporter::kMaximumProfileBytes) {
        largest += line;
    }
    // Fills the rest with one more comment line: with 30 bytes to go it is 29 number signs and the
    // newline. The newline needs a byte of its own, so at least one must be left, which the ASSERT
    // below confirms.
    largest +=
        QByteArray(ConnectionImporter::kMaximumProfileBytes - largest.size() - 1, '#') + '\n';
    ASSERT_EQ(largest.size(), ConnectionImporter::kMaximumProfileBytes);
    EXPECT_TRUE(m_opener.openFile(writeFile(QStringLiteral("largest.conf"), largest)));
    EXPECT_EQ(connectionNames(), QStringList{QStringLiteral("Office")});
    QFAlerts::clearRecorded();

    // One byte more, or far more (a sparse file the size of a disk image): refused at once.
    for (const qint64 size : {ConnectionImporter::kMaximumProfileBytes + 1, qint64{1} << 32}) {
        // The file starts as a good profile and is then only made longer, so its size is the sole
        // reason to refuse it.
        QFile big(writeFile(QStringLiteral("big.conf"), kProfile));
        ASSERT_TRUE(big.resize(size));
        EXPECT_FALSE(m_opener.openFile(big.fileName())) << size;
        ASSERT_EQ(QFAlerts::shown().size(), 1);
        EXPECT_EQ(QFAlerts::shown().at(0).title,
                  QStringLiteral("The Connection Could Not Be Imported"));
        EXPECT_TRUE(QFAlerts::shown().at(0).text.contains(QStringLiteral("too large")))
            << QFAlerts::shown().at(0).text.toStdString();
        // Still just the connection from largest.conf, which took the id 1; the next import would
        // have made the folder 2.
        EXPECT_EQ(m_manager->connectionCount(), 1);
        EXPECT_FALSE(QFileInfo::exists(m_profiles + QStringLiteral("/2"))) << "nothing stored";
        QFAlerts::clearRecorded();
    }
}

// Uses the base fixture, since ConnectionFileOpenerTest launches its opener in SetUp and nothing
// would be left waiting.
TEST_F(ImportTestFixture, FilesOpenedDuringStartUpAreAllImportedInOrder) {
    ConnectionFileOpener opener;
    const QString first =
        writeFile(QStringLiteral("first.conf"),
                  "#tolvane protocol ostrellessl\n#tolvane name First\nremote a\n");
    const QString second =
        writeFile(QStringLiteral("second.conf"),
                  "#tolvane protocol ostrellessl\n#tolvane name Second\nremote b\n");
    // Before the launch, true means that the file was accepted for later: it is in pendingFiles
    // and no connection exists yet.
    EXPECT_TRUE(opener.openFile(first));
    EXPECT_TRUE(opener.openFile(second));
    EXPECT_EQ(opener.pendingFiles(), (QStringList{first, second}));
    EXPECT_EQ(m_manager->connectionCount(), 0);
    // Imports the waiting files and empties the list. Each one raises its own alert, just as if it
    // had been opened now.
    opener.applicationDidLaunch(m_manager);
    EXPECT_TRUE(opener.pendingFiles().isEmpty());
    // Ids are given in the order of import, so First under 1 and Second under 2 prove that the
    // order was kept.
    EXPECT_EQ(storedProfile(QStringLiteral("1")).contains(QStringLiteral("First")), true);
    EXPECT_EQ(storedProfile(QStringLiteral("2")).contains(QStringLiteral("Second")), true);
    EXPECT_EQ(alertTitles(), (QStringList{QStringLiteral("Connection Imported"),
                                          QStringLiteral("Connection Imported")}));
}

} // namespace
