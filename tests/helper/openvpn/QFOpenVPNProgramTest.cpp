/** @brief Which OpenVPN program the helper starts: only one nobody but root could have put there,
 *  and the distribution's only as the package manager laid it down. */
#include "helper/openvpn/QFOpenVPNProgram.h"

#include "framework/core/QFPaths.h"
#include "tests/support/TestText.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates the missing parent folders, replaces the file's content and then sets its mode. Folders
// made here get whatever mode the umask leaves, so SetUp has to correct them afterwards. A failed
// ASSERT returns from this helper alone and the caller goes on. Truncating an existing file keeps
// its owner, and a link at the path is written through.
void writeFile(const QString& path, const QByteArray& bytes, mode_t mode) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    // The mode is set explicitly because the umask would cut it down at creation: under 022, a
    // wanted 0757 would lose the write bit for others that one case depends on.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

/// A root that looks like a Debian host: the distribution's openvpn at /usr/sbin/openvpn with
/// dpkg's digest of it, and the helper-files folder, every folder root's at 0755.
class QFOpenVPNProgramTest : public ::testing::Test {
protected:
    // Runs once for gtest and again before each case of the table, so it has to undo what a case
    // did to the distribution's program, its digest or the folder modes. It leaves the programs in
    // the helper files alone; the case loop removes those.
    void SetUp() override {
        REQUIRE_ROOT() << "the programs and their folders must be root's";
        writeFile(distribution(), m_program, 0755);
        // Each line is a digest, two spaces and a path without its leading slash. The README line
        // comes first so that the digest has to be found by path, not taken from the first line.
        writeFile(m_root.file(s("var/lib/dpkg/info/openvpn.md5sums")),
                  "0123456789abcdef0123456789abcdef  usr/share/doc/openvpn/README\n" +
                      QCryptographicHash::hash(m_program, QCryptographicHash::Md5).toHex() +
                      "  usr/sbin/openvpn\n",
                  0644);
        // The loop below climbs from this folder to the temporary root itself and stops at the
        // first parent whose path no longer starts with the root's. It also takes back the 0777
        // that one case gives this folder.
        QDir().mkpath(helperFiles());
        // The temporary root's own folder is private to root (0700): open it as the system's are.
        for (QString folder = helperFiles(); folder.startsWith(m_root.path());
             folder = QFileInfo(folder).path()) {
            ::chmod(QFile::encodeName(folder).constData(), 0755);
        }
        // Puts usr/sbin back to 0755 after the case that opens it to others.
        for (const char* folder : {"usr", "usr/sbin", "var/lib/dpkg/info"}) {
            ::chmod(QFile::encodeName(m_root.file(s(folder))).constData(), 0755);
        }
    }

    QString distribution() const { return m_root.file(s("usr/sbin/openvpn")); }
    QString helperFiles() const { return QFPaths::path(QFPaths::Key::HelperFilesFolder); }
    QString own(const char* name = "tolvane_openvpn") const {
        return helperFiles() + QLatin1Char('/') + s(name);
    }

    TemporaryRoot m_root;
    const QByteArray m_program = "#!/bin/sh\nexit 0\n";
};

TEST_F(QFOpenVPNProgramTest, TheProgramIsTheSystemsOrNone) {
    const QString installNote = s("install the package openvpn");
    const QString notTheSystems = s("is not the system's");
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* protocol;
        std::function<QString()> program; ///< the program chosen; empty: refused
        QString refusalContains;
    };
    // The lambdas work out their paths when called, after SetUp has laid the files down again.
    const Case cases[] = {
        {"the distribution's, as dpkg laid it down",
         [] {},
         "2.5",
         [&] { return distribution(); },
         {}},
        {"the distribution's for protocol 2.4 too",
         [] {},
         "2.4",
         [&] { return distribution(); },
         {}},
        {"a program the administrator put in the helper files",
         [&] { writeFile(own(), "own", 0755); },
         "2.5",
         [&] { return own(); },
         {}},
        {"the protocol 2.4 program there",
         [&] { writeFile(own("tolvane_openvpn_2_4"), "own 2.4", 0755); },
         "2.4",
         [&] { return own("tolvane_openvpn_2_4"); },
         {}},
        {"one there that others may write",
         [&] { writeFile(own(), "own", 0757); },
         "2.5",
         {},
         notTheSystems},
        {"one there of another owner",
         [&] {
             writeFile(own(), "own", 0755);
             // The mode stays 0755, so the owner is the one thing wrong with this program.
             ASSERT_EQ(::chown(QFile::encodeName(own()).constData(), 1000, 1000), 0);
         },
         "2.5",
         {},
         notTheSystems},
        {"one there in a folder others may write",
         [&] {
             // The file itself is as it should be; whoever may write the folder could still
             // replace it.
             writeFile(own(), "own", 0755);
             ::chmod(QFile::encodeName(helperFiles()).constData(), 0777);
         },
         "2.5",
         {},
         notTheSystems},
        {"a link there, even to the distribution's",
         [&] { ASSERT_TRUE(QFile::link(distribution(), own())); },
         "2.5",
         {},
         notTheSystems},
        {"the distribution's changed since dpkg laid it down",
         [&] { writeFile(distribution(), "#!/bin/sh\nexec /bin/sh\n", 0755); },
         "2.5",
         {},
         s("it was changed since")},
        {"the distribution's that dpkg has no digest of",
         [&] { QFile::remove(m_root.file(s("var/lib/dpkg/info/openvpn.md5sums"))); },
         "2.5",
         {},
         s("the package openvpn is not installed")},
        {"the distribution's in a folder others may write",
         [&] { ::chmod(QFile::encodeName(m_root.file(s("usr/sbin"))).constData(), 0777); },
         "2.5",
         {},
         s("can be changed by others than root")},
        {"none at all", [&] { QFile::remove(distribution()); }, "2.5", {}, installNote},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // A program left by the case before would be found in place of the distribution's. A
        // leftover owned by 1000 would also keep that owner when rewritten, and a leftover link
        // would send the write to the distribution's file.
        QFile::remove(own());
        QFile::remove(own("tolvane_openvpn_2_4"));
        c.arrange();
        const QFResult<QString> program =
            QFOpenVPNProgram::programFor(s(c.protocol), QFOpenVPNProgram::Options{});
        // An empty std::function converts to false, which marks a case that expects a refusal.
        if (c.program) {
            ASSERT_TRUE(program.ok()) << program.error().message.toStdString();
            EXPECT_EQ(program.value(), c.program());
        } else {
            ASSERT_FALSE(program.ok()) << program.value().toStdString();
            EXPECT_TRUE(program.error().message.contains(c.refusalContains))
                << program.error().message.toStdString();
        }
    }
}

// The host's own openvpn, as its package manager laid it down, is one the helper runs.
TEST(QFOpenVPNProgramHostTest, TheHostsOpenVPNPackageVouchesForItsProgram) {
    if (!QFileInfo::exists(s("/var/lib/dpkg/info/openvpn.md5sums")) ||
        !QFileInfo::exists(s("/usr/sbin/openvpn"))) {
        GTEST_SKIP() << "the package openvpn is not installed here";
    }
    QFOpenVPNProgram::Options options;
    // A folder that does not exist keeps a program in this host's own helper files from being
    // chosen before the distribution's.
    options.programFolder = s("/nonexistent");
    const QFResult<QString> program = QFOpenVPNProgram::programFor(s("2.5"), options);
    ASSERT_TRUE(program.ok()) << program.error().message.toStdString();
    EXPECT_EQ(program.value(), s("/usr/sbin/openvpn"));
}

} // namespace
