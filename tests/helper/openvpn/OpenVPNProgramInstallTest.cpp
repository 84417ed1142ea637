/** Tests scripts/install-openvpn: Debian's openvpn as the helper's two signed OpenVPN programs. */
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/ChildProcess.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each name is both the file name of an installed program and the last part of its signing
// identifier, as in `com.ostrelle.tolvane_openvpn`.
const QStringList kProgramNames{QStringLiteral("tolvane_openvpn"),
                                QStringLiteral("tolvane_openvpn_2_4")};

// The default -1 stands for a run without a normal exit, so a check for 0 fails on it too.
struct RunResult {
    int exitCode = -1;
    QString output;
};

// Standard error is merged into the output, so a failed check can print what the program
// complained of.
RunResult run(const QString& program, const QStringList& arguments) {
    QProcess process;
    killWithTest(process);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The wait also fails when the program could not start. Such a run, one over 60 s and a crash
    // all return the default result, without the output.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        return {};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

RunResult verify(const QString& path) {
    return run(QStringLiteral(PATHMOOR_CODESIGN_PROGRAM),
               {QStringLiteral("verify"), QStringLiteral("--anchor"),
                QStringLiteral(PATHMOOR_CODESIGN_ANCHOR), path});
}

/// The script run into a test's own PATHMOOR_ROOT.
class OpenVPNProgramInstallTest : public ::testing::Test {
protected:
    // The script runs anew before each test, so a program one test has altered is not seen by the
    // next.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "installs root-owned files";
        }
        const RunResult installed = run(QStringLiteral(PATHMOOR_INSTALL_OPENVPN_SCRIPT),
                                        {QStringLiteral(PATHMOOR_BUILD_FOLDER)});
        ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    }

    QString program(const QString& name) const {
        return m_root.file(QStringLiteral("usr/local/share/ostrelle-pathmoor/") + name);
    }

    TemporaryRoot m_root;
};

TEST_F(OpenVPNProgramInstallTest, BothNamesAreRootOwnedRunnableOpenVPNWithAValidSignature) {
    for (const QString& name : kProgramNames) {
        SCOPED_TRACE(name.toStdString());
        struct stat status {};
        // `lstat` does not follow a link, so a symbolic link to a good program fails the regular
        // file check.
        ASSERT_EQ(::lstat(QFile::encodeName(program(name)).constData(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_gid, 0u);
        // The mask keeps the set-user-ID, set-group-ID and sticky bits, so a mode of 04755 fails
        // as well.
        EXPECT_EQ(status.st_mode & 07777, 0755u);

        EXPECT_TRUE(run(program(name), {QStringLiteral("--version")})
                        .output.startsWith(QStringLiteral("OpenVPN 2.6")));

        const RunResult verified = verify(program(name));
        EXPECT_EQ(verified.exitCode, 0) << verified.output.toStdString();
        EXPECT_TRUE(
            verified.output.contains(QStringLiteral("<string>com.ostrelle.%1</string>").arg(name)))
            << verified.output.toStdString();
    }
}

TEST_F(OpenVPNProgramInstallTest, AProgramChangedAfterInstallFailsItsSignature) {
    QFile file(program(kProgramNames.first()));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.seek(file.size() / 2));
    char byte = 0;
    ASSERT_TRUE(file.getChar(&byte));
    // Reading the byte moved the position on by one, so it is set back to overwrite that same
    // byte.
    ASSERT_TRUE(file.seek(file.size() / 2));
    // XOR with a non-zero value changes the byte whatever it was: 0x00 becomes 0x5a, and 0x5a
    // becomes 0x00.
    ASSERT_TRUE(file.putChar(static_cast<char>(byte ^ 0x5a)));
    // Closing flushes the buffered byte to disk before the verifier, another process, reads the
    // file.
    file.close();
    EXPECT_NE(verify(program(kProgramNames.first())).exitCode, 0);
}

TEST_F(OpenVPNProgramInstallTest, RunningItAgainReplacesTheProgramsInPlace) {
    // `SetUp` has already installed once, so this run meets both programs in place.
    const RunResult again = run(QStringLiteral(PATHMOOR_INSTALL_OPENVPN_SCRIPT),
                                {QStringLiteral(PATHMOOR_BUILD_FOLDER)});
    ASSERT_EQ(again.exitCode, 0) << again.output.toStdString();
    for (const QString& name : kProgramNames) {
        EXPECT_EQ(verify(program(name)).exitCode, 0) << name.toStdString();
    }
}

} // namespace
