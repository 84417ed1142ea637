/*
 * Checks the code signatures that the build put on two programs, reading both from disk and
 * verifying them against the build's signing anchor. One test compares the helper's signed
 * manifest with the property list from the helper's own resources. The other builds the server's
 * client requirements from that same list and expects the development-signed programs to fail
 * them.
 */
#include "framework/codesign/QFCodeSignature.h"
#include "framework/codesign/requirements/QFCodeRequirement.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/ipc/QFTolvaneIPCServer.h"
#include "helper/service/QFHelperResources.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>

namespace {

// The build signs the helper and pathmoorctl (a development tool, under an identifier of its
// own) with its development identity; these tests check those signatures the way the helper will.
QFResult<QFVerifiedCode> verifyBuilt(const char* program) {
    const QString path = QString::fromLatin1(program);
    const auto anchor = QFCodeAnchor::fromFile(QString::fromLatin1(PATHMOOR_CODESIGN_ANCHOR));
    // An unreadable anchor is handed on as this function's own error, so the caller's ok() check
    // reports it with its message.
    if (!anchor) {
        return anchor.error();
    }
    const QFFileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    return QFCodeSignature::verifyProgram(fd.get(), path, anchor.value());
}

TEST(HelperSignatureTest, TheHelperIsSignedWithItsOwnInfoPlist) {
    const auto helper = verifyBuilt(PATHMOOR_HELPER_PROGRAM);
    ASSERT_TRUE(helper.ok()) << qPrintable(helper.error().message);
    EXPECT_EQ(helper.value().manifest.identifier, QStringLiteral("com.ostrelle.PathmoorHelper"));
    EXPECT_EQ(helper.value().manifest.info, QFHelperResources::infoPlist());
    EXPECT_EQ(helper.value().manifest.bundleVersion(), QStringLiteral("59"));
}

TEST(HelperSignatureTest, NeitherPathmoorctlNorTheHelperMeetsTheShippedRequirements) {
    const QVariantMap info = QFHelperResources::infoPlist();
    // Both requirement texts must parse before they are tried: the refusals below mean something
    // only if they come from a well-formed requirement.
    const auto full =
        QFCodeRequirement::parse(QFTolvaneIPCServer::getSignatureInfoRequirement(info));
    const auto low = QFCodeRequirement::parse(
        QFTolvaneIPCServer::getSignatureInfoRequirementWithAllowLowerVersion(info, true));
    ASSERT_TRUE(full.ok()) << qPrintable(full.error().message);
    ASSERT_TRUE(low.ok()) << qPrintable(low.error().message);
    // The bundle version signed into this helper is 59, below the 1301 named here.
    EXPECT_TRUE(QFTolvaneIPCServer::getSignatureInfoRequirement(info).contains(
        QStringLiteral("info [CFBundleVersion] >= \"1301\"")));

    // pathmoorctl sends any command with any content: an installed helper must not serve it.
    const auto tool = verifyBuilt(PATHMOOR_CLI_PROGRAM);
    ASSERT_TRUE(tool.ok()) << qPrintable(tool.error().message);
    EXPECT_FALSE(full.value().isSatisfiedBy(tool.value()));
    // Allowing a lower version must not open the door to the tool either.
    EXPECT_FALSE(low.value().isSatisfiedBy(tool.value()));

    const auto helper = verifyBuilt(PATHMOOR_HELPER_PROGRAM);
    ASSERT_TRUE(helper.ok());
    EXPECT_FALSE(full.value().isSatisfiedBy(helper.value()));
}

} // namespace
