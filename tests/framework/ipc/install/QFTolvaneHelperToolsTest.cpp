/** @brief Tests of the helper-files permission check on files made under a temporary root. */
#include "framework/ipc/install/QFTolvaneHelperTools.h"

#include "framework/core/QFPaths.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace {

// Gives the path in the bytes the system calls expect. The returned array lives until the end of
// the calling expression, so constData() may be passed straight to chmod() or chown().
QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

/// A correct install of every helper file, made under the test's own root.
class QFTolvaneHelperToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "owner checks need root";
        m_folder = QFTolvaneHelperTools::getApplicationSupportDirectory();
        // The tests delete this folder with everything in it, so nothing may go on unless it lies
        // under the temporary root.
        ASSERT_TRUE(m_folder.startsWith(m_root.path()));
        install();
    }

    // Builds the folder and one empty file per entry of the tools table. The modes are set with
    // chmod() afterwards, because the umask would cut them down at creation. EveryDeviationFails
    // calls it again before each case.
    void install() {
        ASSERT_TRUE(QDir().mkpath(m_folder));
        ASSERT_EQ(::chmod(encoded(m_folder).constData(), 0755), 0);
        for (const QFTolvaneHelperTools::ToolEntry& tool : m_tools.tools()) {
            QFile file(toolPath(tool.installedName));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.close();
            ASSERT_EQ(::chmod(encoded(file.fileName()).constData(), tool.mode), 0);
        }
    }

    QString toolPath(const QString& name) const { return m_folder + QLatin1Char('/') + name; }
    QString settingsFile() const { return toolPath(QStringLiteral("TolvaneTools.plist")); }

    // Declared first so that the temporary root is in place before the members after it are built.
    TemporaryRoot m_root;
    QFTolvaneHelperTools m_tools;
    QString m_folder;
};

TEST_F(QFTolvaneHelperToolsTest, ACorrectInstallPasses) {
    EXPECT_TRUE(m_tools.helperToolsHaveValidPermissions());
}

// Each case starts from a correct install, spoils one property and expects the check to fail.
TEST_F(QFTolvaneHelperToolsTest, EveryDeviationFails) {
    const QString file = settingsFile();
    const QString folder = m_folder;
    struct Case {
        const char* name;
        // Returns whether the change really took place, so a chmod() or rename that failed is not
        // mistaken for a working case.
        std::function<bool()> spoil;
    };
    const std::vector<Case> cases = {
        {"file mode 0644", [&] { return ::chmod(encoded(file).constData(), 0644) == 0; }},
        {"file mode 0755", [&] { return ::chmod(encoded(file).constData(), 0755) == 0; }},
        {"file with set-user-ID", [&] { return ::chmod(encoded(file).constData(), 04744) == 0; }},
        {"file owned by another user",
         [&] { return ::chown(encoded(file).constData(), 1000, 0) == 0; }},
        {"file of another group", [&] { return ::chown(encoded(file).constData(), 0, 1000) == 0; }},
        {"file missing", [&] { return QFile::remove(file); }},
        {"folder in the place of the file",
         [&] {
             // Mode 0744 is given to the folder so that its type, not its permissions, sets it
             // apart from the expected file.
             return QFile::remove(file) && QDir().mkdir(file) &&
                    ::chmod(encoded(file).constData(), 0744) == 0;
         }},
        {"symbolic link to a correct file",
         [&] {
             // The real file is moved, not copied, so the link's target keeps its correct owner
             // and mode. The check has to look at the link itself to fail here.
             const QString real = m_root.file(QStringLiteral("real.plist"));
             return QFile::rename(file, real) && QFile::link(real, file);
         }},
        {"folder mode 0775", [&] { return ::chmod(encoded(folder).constData(), 0775) == 0; }},
        {"folder owned by another user",
         [&] { return ::chown(encoded(folder).constData(), 1000, 0) == 0; }},
        {"folder missing", [&] { return QDir(folder).removeRecursively(); }},
        {"symbolic link to a correct folder",
         [&] {
             const QString real = m_root.file(QStringLiteral("real-folder"));
             return QFile::rename(folder, real) && QFile::link(real, folder);
         }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        install();
        // Proves that the new install is valid, so the failure after spoil() comes from that
        // change and not from remains of the previous case.
        ASSERT_TRUE(m_tools.helperToolsHaveValidPermissions());
        ASSERT_TRUE(testCase.spoil());
        EXPECT_FALSE(m_tools.helperToolsHaveValidPermissions());
        // Start the next case from nothing.
        QFile::remove(m_root.file(QStringLiteral("real.plist")));
        // Removes `folder` only where it is a symbolic link; on a real folder this call fails
        // without harm. The link goes before its target, and the last line then clears a real
        // folder.
        QFile::remove(folder);
        QDir(m_root.file(QStringLiteral("real-folder"))).removeRecursively();
        QDir(folder).removeRecursively();
    }
}

TEST(QFTolvaneHelperToolsRootTest, TheFolderFollowsThePathsTable) {
    TemporaryRoot root;
    EXPECT_EQ(QFTolvaneHelperTools::getApplicationSupportDirectory(),
              QFPaths::path(QFPaths::Key::HelperFilesFolder));
    EXPECT_TRUE(QFTolvaneHelperTools::getApplicationSupportDirectory().startsWith(root.path()));
    // Nothing has been installed under this fresh root, and a missing folder counts as invalid.
    EXPECT_FALSE(QFTolvaneHelperTools().helperToolsHaveValidPermissions());
}

} // namespace
