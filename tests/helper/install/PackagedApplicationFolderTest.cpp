/** @brief The application folder as the package lays it out: signed, and installable from. */
#include "framework/codesign/QFCodeSignature.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/install/QFTolvaneHelperTools.h"
#include "helper/service/QFHelperResources.h"
#include "tests/support/TestText.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

/// `cmake --install` of the build into a staging folder, as root: the application folder as the
/// package packs it (at `cmake --install`'s path), the application program set-group-ID to the
/// group the installation makes. The group
/// goes into a copy of /etc mounted over the host's in a mount namespace of the installation's
/// own, so the host's group database is never touched.
class PackagedApplicationFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "installs root-owned files";
        ASSERT_TRUE(m_stage.isValid());
        ASSERT_TRUE(m_temporary.isValid());
        ASSERT_EQ(QProcess::execute(s("cp"), {s("-a"), s("/etc"), m_etc.filePath(s("etc"))}), 0);
        QProcess install;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(s("DESTDIR"), m_stage.path());
        environment.remove(s(QFPaths::kRootVariable));
        install.setProcessEnvironment(environment);
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(s("unshare"),
                      {s("-m"), s("sh"), s("-c"),
                       s("mount --make-rprivate / && mount --bind \"$0\" /etc && exec \"$@\""),
                       m_etc.filePath(s("etc")), s(PATHMOOR_CMAKE_COMMAND), s("--install"),
                       s(PATHMOOR_BUILD_FOLDER)});
        ASSERT_TRUE(install.waitForFinished(120000));
        ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
        ASSERT_TRUE(m_root.installDevelopmentAnchor());
    }

    QString application() const {
        return m_stage.path() + s("/usr/local/lib/RavelockPathmoor.app");
    }
    QFTolvaneHelperTools tools() const {
        return QFTolvaneHelperTools(QFHelperResources::infoPlist(), m_temporary.path());
    }

    /// The gid of `group` in the installation's copy of /etc, or -1.
    qint64 groupInCopy(const char* group) const {
        QFile file(m_etc.filePath(s("etc/group")));
        if (!file.open(QIODevice::ReadOnly)) {
            return -1;
        }
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(':');
            if (fields.size() >= 3 && fields[0] == group) {
                return fields[2].toLongLong();
            }
        }
        return -1;
    }

    QTemporaryDir m_stage;
    QTemporaryDir m_temporary;
    QTemporaryDir m_etc;
    TemporaryRoot m_root;
};

TEST_F(PackagedApplicationFolderTest, ItsProgramIsSetGroupIDToASystemGroupTheInstallationMade) {
    const qint64 group = groupInCopy("pathmoor-client");
    ASSERT_GT(group, 0) << "the installation made the group";
    EXPECT_LT(group, 1000) << "a system group";
    struct stat status {};
    ASSERT_EQ(
        ::stat((application() + s("/Contents/MacOS/ravelock-pathmoor")).toLocal8Bit().constData(),
               &status),
        0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(static_cast<qint64>(status.st_gid), group);
    EXPECT_EQ(status.st_mode & 07777, 02755u);
}

TEST_F(PackagedApplicationFolderTest, CarriesAFolderSignatureThatMeetsTheUpgradeRequirement) {
    ASSERT_TRUE(QFile::exists(QFCodeSignature::bundleSignaturePath(application())));
    EXPECT_TRUE(tools().codeSignatureIsValidUpgradeBundleAtURL(application()));
}

TEST_F(PackagedApplicationFolderTest, TheHelperInstallsItsFilesFromIt) {
    EXPECT_EQ(tools().installHelperTools(application()), (QVariantMap{{s("status"), s("OK")}}));
    EXPECT_TRUE(tools().helperToolsHaveValidPermissions());
    EXPECT_EQ(contentOf(QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile)),
              contentOf(application() + s("/Contents/Resources/TolvaneTools.plist")));
}

TEST_F(PackagedApplicationFolderTest, AChangedFileInsideBreaksTheFolderSignature) {
    // Any file the seal covers: here the information values the helper reads the name from.
    QFile info(application() + s("/Contents/Info.plist"));
    ASSERT_TRUE(info.open(QIODevice::Append));
    info.write("\n");
    info.close();
    EXPECT_EQ(tools().installHelperTools(application()),
              (QVariantMap{{s("status"), s("ERROR")},
                           {s("output"), s("Code signature on update bundle is invalid")}}));
    EXPECT_FALSE(QFile::exists(QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile)));
}

} // namespace
