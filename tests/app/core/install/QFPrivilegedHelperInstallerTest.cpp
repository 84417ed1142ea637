// The installer pkexec runs as root: it never replaces a helper the package manager laid down.
#include "app/core/install/QFPrivilegedHelperInstaller.h"

#include "framework/core/QFPaths.h"
#include "framework/platform/package/QFDebianPackage.h"
#include "tests/support/TestText.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Creates the parent folders, which a fresh temporary root may lack.
void writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// An unreadable or missing file reads as empty, so a helper file that was deleted fails the
// comparison just as a replaced one does.
QByteArray readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(QFPrivilegedHelperInstallerTest, AHelperThePackageManagerInstalledIsNeverReplaced) {
    REQUIRE_ROOT() << "copies the application folder as root";
    const TemporaryRoot root;
    ASSERT_TRUE(root.installDevelopmentAnchor());
    // One list drives the writing, the package listing and the final check, so a file added to it
    // is covered in all three.
    const QStringList files = QFDebianPackage::helperFiles();
    for (const QString& file : files) {
        // Text no real helper file contains, so any replacement shows.
        writeText(file, "the package's\n");
    }
    // This is what makes the files the package's; until now they merely lie at the helper's paths.
    ASSERT_TRUE(root.listAsThePackages(files));
    QTemporaryDir temporary;
    // What the installer program reads: the information the bundle's helper is signed with.
    const auto helperInfo =
        QFPrivilegedHelperInstaller::signedInfo(QFPrivilegedHelperInstaller::helperPathInBundle(
            s(PATHMOOR_APP_BUNDLE), s(QFPaths::kHelperLabel)));
    ASSERT_TRUE(helperInfo.ok()) << helperInfo.error().message.toStdString();
    QFPrivilegedHelperInstaller::Options options;
    options.helperInfoPlist = helperInfo.value();
    // Succeeds whatever it is asked, so the failure expected below cannot come from systemctl.
    options.systemctlPath = s("/bin/true");
    // A folder of the test's own: whatever is found in it at the end was left by the installer.
    options.temporaryFolder = temporary.path();

    // The build's own application folder, signed as the helper demands: installable elsewhere.
    const QFStatus installed = QFPrivilegedHelperInstaller(options).install(s(PATHMOOR_APP_BUNDLE));

    ASSERT_TRUE(installed.failed());
    EXPECT_EQ(installed.error().message,
              s("The helper belongs to the package ravelock-pathmoor: the package manager "
                "installs and updates it (apt install "
                "./ravelock-pathmoor_<version>_<architecture>.deb, or apt install "
                "ravelock-pathmoor where an archive provides it). Nothing was changed."));
    // The error alone would not prove that nothing was touched before the refusal.
    for (const QString& file : files) {
        EXPECT_EQ(readText(file), "the package's\n") << file.toStdString();
    }
    EXPECT_TRUE(QDir(temporary.path()).isEmpty()) << "no copy made, none left";
}

} // namespace
