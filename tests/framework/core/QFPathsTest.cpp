// Where the paths table puts the user's own files under a root: only where that user may write.
#include "framework/core/QFPaths.h"
#include "tests/support/system/accounts/AsNobody.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

/// The table's answers for the keys below, as the user nobody sees them (in a child process).
QStringList pathsAsNobody() {
    const std::optional<QByteArray> answer = runAsNobody([] {
        return (QStringList{QFPaths::path(QFPaths::Key::UserSettingsFile),
                            QFPaths::path(QFPaths::Key::UserAutostartFolder),
                            QFPaths::path(QFPaths::Key::HelperSocket)}
                    .join(QLatin1Char('\n')))
            .toUtf8();
    });
    return answer ? QString::fromUtf8(*answer).split(QLatin1Char('\n')) : QStringList();
}

TEST(QFPathsTest, TheUsersOwnFilesAreRootedOnlyWhereTheUserMayWrite) {
    REQUIRE_ROOT() << "needs root to answer as another user";
    const TemporaryRoot root; // made by root, mode 0700: nobody may not write in it
    qputenv("XDG_CONFIG_HOME", "/home/someone/.config");
    const QString settings = QStringLiteral("/com.ostrelle.OstrellePathmoor.plist");

    EXPECT_EQ(
        pathsAsNobody(),
        (QStringList{QStringLiteral("/home/someone/.config") + settings,
                     QStringLiteral("/home/someone/.config/autostart"),
                     root.path() + QStringLiteral("/run/com.ostrelle.PathmoorHelper.socket")}))
        << "the demo's root: the system's paths are moved, the user's own files are not";

    ASSERT_EQ(::chown(QFile::encodeName(root.path()).constData(), kNobodyUser, kNobodyGroup), 0);
    EXPECT_EQ(
        pathsAsNobody(),
        (QStringList{root.path() + QStringLiteral("/home/someone/.config") + settings,
                     root.path() + QStringLiteral("/home/someone/.config/autostart"),
                     root.path() + QStringLiteral("/run/com.ostrelle.PathmoorHelper.socket")}))
        << "a root of the user's own holds everything";
    // The test's own process (root) may write in any root.
    EXPECT_EQ(QFPaths::path(QFPaths::Key::UserSettingsFile),
              root.path() + QStringLiteral("/home/someone/.config") + settings);
    qunsetenv("XDG_CONFIG_HOME");
}

} // namespace
