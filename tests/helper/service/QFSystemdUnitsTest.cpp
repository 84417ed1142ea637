#include "helper/service/QFSystemdUnits.h"

#include "helper/service/QFHelperResources.h"

#include <gtest/gtest.h>

namespace {

TEST(QFSystemdUnitsTest, EmbeddedJobDescriptionBecomesASocketAndAServiceUnit) {
    QFResult<QFSystemdUnits> units = QFSystemdUnits::fromJobDescription(
        QFHelperResources::jobDescription(), QStringLiteral("/run/x.socket"),
        QStringLiteral("/usr/local/libexec/x"));
    ASSERT_TRUE(units.ok()) << qPrintable(units.error().message);
    EXPECT_EQ(units.value().name, QStringLiteral("com.ostrelle.PathmoorHelper"));
    EXPECT_TRUE(
        units.value().socketUnit.contains(QStringLiteral("\nListenStream=/run/x.socket\n")));
    EXPECT_TRUE(units.value().socketUnit.contains(QStringLiteral("\nSocketMode=0666\n")));
    EXPECT_TRUE(
        units.value().serviceUnit.contains(QStringLiteral("\nExecStart=/usr/local/libexec/x\n")));
    EXPECT_TRUE(units.value().serviceUnit.contains(
        QStringLiteral("\nRequires=com.ostrelle.PathmoorHelper.socket\n")));
    // A helper that crashed is started again at once, so its start-up clean-up takes away the
    // routes and settings it left instead of waiting for the next client; an idle exit (status
    // 0) or a stop by systemd is no failure and starts nothing.
    EXPECT_TRUE(units.value().serviceUnit.contains(QStringLiteral("\nRestart=on-failure\n")));
}

TEST(QFSystemdUnitsTest, JobsWithoutLabelOrMatchingServiceAreRefused) {
    const QString label = QStringLiteral("com.example.job");
    const QVariantMap cases[] = {
        {},
        {{QStringLiteral("Label"), label}},
        {{QStringLiteral("Label"), label},
         {QStringLiteral("MachServices"), QVariantMap{{QStringLiteral("other"), true}}}},
        {{QStringLiteral("Label"), 5},
         {QStringLiteral("MachServices"), QVariantMap{{label, true}}}},
    };
    for (const QVariantMap& job : cases) {
        EXPECT_FALSE(
            QFSystemdUnits::fromJobDescription(job, QStringLiteral("/s"), QStringLiteral("/p"))
                .ok());
    }
}

TEST(QFHelperResourcesTest, InfoPlistNamesTheHelper) {
    const QVariantMap info = QFHelperResources::infoPlist();
    EXPECT_EQ(info.value(QStringLiteral("CFBundleIdentifier")),
              QStringLiteral("com.ostrelle.PathmoorHelper"));
    EXPECT_EQ(info.value(QStringLiteral("CFBundleVersion")), QStringLiteral("59"));
    EXPECT_EQ(info.value(QStringLiteral("CFBundleName")), QStringLiteral("PathmoorHelper"));
}

} // namespace
