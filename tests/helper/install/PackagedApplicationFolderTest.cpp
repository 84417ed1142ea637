/** @brief The application folder as the package lays it out: signed, and installable from. */
#include "framework/codesign/QFCodeSignature.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneHelperTools.h"
#include "helper/service/QFHelperResources.h"
#include "tests/support/TestText.h"
#include "tests/support/system/RequireRoot.h"
#include "tests/support/system/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace {

/// `cmake --install` of the build into a staging folder: exactly the files the package packs.
class PackagedApplicationFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "installs root-owned files";
        ASSERT_TRUE(m_stage.isValid());
        ASSERT_TRUE(m_temporary.isValid());
        QProcess install;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(s("DESTDIR"), m_stage.path());
        environment.remove(s(QFPaths::kRootVariable));
        install.setProcessEnvironment(environment);
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(s(PATHMOOR_CMAKE_COMMAND), {s("--install"), s(PATHMOOR_BUILD_FOLDER)});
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

    QTemporaryDir m_stage;
    QTemporaryDir m_temporary;
    TemporaryRoot m_root;
};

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
