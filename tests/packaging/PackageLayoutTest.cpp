// The paths table as the Debian package's programs are linked with it: nothing under /usr/local,
// the programs under /usr, the units where packages put theirs, the helper files (which the
// helper writes) under /var/lib, what the administrator adds under /etc.
#include "framework/core/QFPaths.h"

#include <QString>

#include <gtest/gtest.h>

namespace {

using Key = QFPaths::Key;

TEST(PackageLayoutTest, TheSystemsFilesLieWhereDebianPutsAPackagesFiles) {
    qunsetenv(QFPaths::kRootVariable);
    ASSERT_EQ(QFPaths::layout(), QFPaths::Layout::Package);
    const struct {
        Key key;
        const char* path;
    } expected[] = {
        {Key::HelperProgram, "/usr/libexec/com.ostrelle.PathmoorHelper"},
        {Key::HelperSocketUnit, "/lib/systemd/system/com.ostrelle.PathmoorHelper.socket"},
        {Key::HelperServiceUnit, "/lib/systemd/system/com.ostrelle.PathmoorHelper.service"},
        {Key::HelperFilesFolder, "/var/lib/ostrelle-pathmoor"},
        {Key::SecureGlobalSettingsFile, "/var/lib/ostrelle-pathmoor/TolvaneTools.plist"},
        {Key::HelperStateFolder, "/var/lib/com.ostrelle.PathmoorHelper"},
        {Key::HelperRuntimeFolder, "/run/com.ostrelle.PathmoorHelper"},
        {Key::HelperSocket, "/run/com.ostrelle.PathmoorHelper.socket"},
        {Key::CodeSigningAnchor, "/etc/ostrelle-pathmoor/code-signing-anchor.pem"},
        {Key::OpenVPNScriptsFolder, "/etc/ostrelle-pathmoor/TolvaneScripts"},
        {Key::LocalApplicationsFolder, "/usr/lib"},
        {Key::GlobalPreferencesFile, "/etc/xdg/com.ostrelle.OstrellePathmoor.plist"},
    };
    for (const auto& entry : expected) {
        EXPECT_EQ(QFPaths::path(entry.key), QString::fromLatin1(entry.path));
    }
}

TEST(PackageLayoutTest, ARootMovesThePackagesPathsAsItMovesTheOthers) {
    qputenv(QFPaths::kRootVariable, "/tmp/some-root");
    EXPECT_EQ(QFPaths::path(Key::HelperProgram),
              QStringLiteral("/tmp/some-root/usr/libexec/com.ostrelle.PathmoorHelper"));
    EXPECT_EQ(QFPaths::path(Key::HelperFilesFolder),
              QStringLiteral("/tmp/some-root/var/lib/ostrelle-pathmoor"));
    qunsetenv(QFPaths::kRootVariable);
}

} // namespace
