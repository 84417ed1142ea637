/*
 * Runs the pathmoor-codesign program as a separate process and judges it by its exit code, its
 * output and the files it leaves. Each test makes a fresh identity in its own temporary folder, so
 * the tests share no state. The signing test goes on to sign a file, verify it with and without
 * requirements, and then change it.
 */
#include "tools/codesign/DevelopmentIdentity.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct ToolRun {
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// The exit code stays -1 when the program does not start, crashes or runs longer than 30 seconds,
// so such a run matches none of the codes the tests expect.
ToolRun codesign(const QStringList& arguments) {
    QProcess process;
    process.start(QString::fromLatin1(PATHMOOR_CODESIGN_PROGRAM), arguments);
    ToolRun run;
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
        return run;
    }
    run.exitCode = process.exitCode();
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    return run;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A file
// that cannot be read by stat gives 0, so a missing key fails the comparison with 0600.
unsigned modeOf(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(PathmoorCodesignTest, MakesAnIdentityWithPrivateKeysOnlyItsOwnerMayRead) {
    QTemporaryDir folder;
    const QString identity = folder.filePath(QStringLiteral("id"));
    const ToolRun made =
        codesign({QStringLiteral("create-identity"), QStringLiteral("--output"), identity});
    ASSERT_EQ(made.exitCode, 0) << made.errors.constData();
    for (const char* key :
         {DevelopmentIdentity::kAnchorKeyFile, DevelopmentIdentity::kIntermediateKeyFile,
          DevelopmentIdentity::kSigningKeyFile}) {
        EXPECT_EQ(modeOf(QDir(identity).filePath(QString::fromLatin1(key))), 0600u) << key;
    }
    EXPECT_EQ(modeOf(DevelopmentIdentity::anchorPath(identity)), 0644u);
    // Neither stream may carry key text, since a PEM private key has these words in its header.
    EXPECT_FALSE(made.output.contains("PRIVATE KEY"));
    EXPECT_FALSE(made.errors.contains("PRIVATE KEY"));
}

TEST(PathmoorCodesignTest, SignsAndVerifiesAFileWithADetachedSignatureAndARequirement) {
    QTemporaryDir folder;
    const QString identity = folder.filePath(QStringLiteral("id"));
    ASSERT_EQ(codesign({QStringLiteral("create-identity"), QStringLiteral("--output"), identity})
                  .exitCode,
              0);
    const QString file = folder.filePath(QStringLiteral("TolvaneTools.plist"));
    const QString signature = folder.filePath(QStringLiteral("detached.sig"));
    {
        // The inner scope closes the file, and so flushes it, before the tool reads it.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("<plist><dict/></plist>");
    }
    const ToolRun signedRun =
        codesign({QStringLiteral("sign"), QStringLiteral("--identity"), identity,
                  QStringLiteral("--identifier"), QStringLiteral("com.example.tools"),
                  QStringLiteral("--version"), QStringLiteral("1301"), QStringLiteral("--output"),
                  signature, file});
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.errors.constData();
    // With --output the signature must go there and not to the default place beside the file.
    EXPECT_FALSE(QFile::exists(file + QStringLiteral(".sig")));

    const QStringList verify{QStringLiteral("verify"), QStringLiteral("--anchor"),
                             DevelopmentIdentity::anchorPath(identity),
                             QStringLiteral("--signature"), signature};
    const ToolRun valid = codesign(verify + QStringList{file});
    EXPECT_EQ(valid.exitCode, 0) << valid.errors.constData();
    EXPECT_TRUE(valid.output.contains("<string>com.example.tools</string>"));
    // No --team was given, so the leaf carries the default from DevelopmentIdentityOptions.
    EXPECT_TRUE(valid.output.contains("<string>R4KT9WQ2HB</string>"));

    // The file was signed with version 1301, which is at least 1296, and the identifier matches
    // too.
    const QString met =
        QStringLiteral("identifier \"com.example.tools\" and info [CFBundleVersion] >= \"1296\"");
    EXPECT_EQ(codesign(verify + QStringList{QStringLiteral("--requirement"), met, file}).exitCode,
              0);
    // 1301 is below 1302: the signature is still valid, so the answer is 3 and not 1.
    const QString unmet = QStringLiteral("info [CFBundleVersion] >= \"1302\"");
    EXPECT_EQ(codesign(verify + QStringList{QStringLiteral("--requirement"), unmet, file}).exitCode,
              3);
    // A lone "anchor" does not parse as a requirement, which counts as a usage error.
    EXPECT_EQ(codesign(verify +
                       QStringList{QStringLiteral("--requirement"), QStringLiteral("anchor"), file})
                  .exitCode,
              2);

    {
        // One added byte is enough to break the match with the detached signature.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::Append));
        out.write(" ");
    }
    EXPECT_EQ(codesign(verify + QStringList{file}).exitCode, 1);
}

} // namespace
