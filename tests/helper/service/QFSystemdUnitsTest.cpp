#include "helper/service/QFSystemdUnits.h"

#include "framework/ipc/QFTolvaneIPCServer.h"
#include "framework/platform/process/QFPlatform.h"
#include "helper/service/QFHelperResources.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QFSystemdUnits embeddedUnits() {
    QFResult<QFSystemdUnits> units = QFSystemdUnits::fromJobDescription(
        QFHelperResources::jobDescription(), QStringLiteral("/run/x.socket"),
        QStringLiteral("/usr/local/libexec/x"));
    EXPECT_TRUE(units.ok()) << qPrintable(units.error().message);
    return units.ok() ? units.value() : QFSystemdUnits{};
}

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
    // What a killed helper left is taken back before the socket listens: at boot too.
    EXPECT_TRUE(units.value().socketUnit.contains(
        QStringLiteral("\nExecStartPre=-/usr/local/libexec/x --clean-up\n")));
}

// Both units run their programs in the same sandbox, which keeps open what the helper's work
// needs: the folders it writes, the tunnel device, the program's own folder for the uninstall.
// Every setting is named: systemd's exposure score stays under its bound when most of them are
// dropped one at a time.
TEST(QFSystemdUnitsTest, BothUnitsRunInTheSandbox) {
    const QFSystemdUnits units = embeddedUnits();
    const QStringList settings{
        QStringLiteral("NoNewPrivileges=yes"),
        QStringLiteral("ProtectSystem=yes"),
        QStringLiteral("ReadWritePaths=-/usr/local/libexec -/usr/local/share/ostrelle-pathmoor"),
        QStringLiteral("ProtectHome=read-only"),
        QStringLiteral("DevicePolicy=closed"),
        QStringLiteral("DeviceAllow=/dev/net/tun rw"),
        QStringLiteral("SystemCallFilter=@system-service"),
        QStringLiteral("SystemCallArchitectures=native"),
        QStringLiteral("RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6 AF_PACKET"),
        QStringLiteral("CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_SYS_PTRACE "
                       "CAP_CHECKPOINT_RESTORE CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER "
                       "CAP_CHOWN CAP_MKNOD CAP_SETUID CAP_SETGID CAP_SETPCAP CAP_KILL"),
        QStringLiteral("ProtectKernelModules=yes"),
        QStringLiteral("ProtectKernelLogs=yes"),
        QStringLiteral("ProtectControlGroups=yes"),
        QStringLiteral("ProtectClock=yes"),
        QStringLiteral("ProtectHostname=yes"),
        QStringLiteral("RestrictNamespaces=yes"),
        QStringLiteral("RestrictRealtime=yes"),
        QStringLiteral("RestrictSUIDSGID=yes"),
        QStringLiteral("LockPersonality=yes"),
        QStringLiteral("MemoryDenyWriteExecute=yes"),
    };
    for (const QString& setting : settings) {
        EXPECT_TRUE(units.serviceUnit.contains(QLatin1Char('\n') + setting + QLatin1Char('\n')))
            << qPrintable(setting);
        EXPECT_TRUE(units.socketUnit.contains(QLatin1Char('\n') + setting + QLatin1Char('\n')))
            << qPrintable(setting);
    }
    for (const char* absent : {"PrivateDevices=", "ProtectKernelTunables=", "PrivateTmp="}) {
        EXPECT_FALSE(units.serviceUnit.contains(QString::fromLatin1(absent))) << absent;
    }
}

// Every channel the listener lets open holds descriptors: systemd's default limit (1,024) ran out
// with 16 users' channels, long before the listener's own cap. The service is given room for all
// of them and for the helper's own work beside.
TEST(QFSystemdUnitsTest, TheServiceMayOpenADescriptorForEverythingItsChannelsHold) {
    using Limits = QFTolvaneIPCServer::Limits;
    const QRegularExpressionMatch limit =
        QRegularExpression(QStringLiteral("\nLimitNOFILE=(\\d+)\n"))
            .match(embeddedUnits().serviceUnit);
    ASSERT_TRUE(limit.hasMatch());
    // Beside the channels, at least what systemd gives a service by default.
    constexpr int kSystemdDefault = 1024;
    EXPECT_GE(limit.captured(1).toInt(),
              Limits::kMaxChannels * Limits::kDescriptorsPerChannel + kSystemdDefault);
}

// systemd's own judgement of the service's sandbox, where systemd-analyze is at hand.
TEST(QFSystemdUnitsTest, SystemdRatesTheServiceSandboxAtMostMediumExposure) {
    const QString analyze = QStringLiteral("/usr/bin/systemd-analyze");
    if (!QFileInfo(analyze).isExecutable()) {
        GTEST_SKIP() << "no systemd-analyze here";
    }
    const QFSystemdUnits units = embeddedUnits();
    QTemporaryDir folder;
    for (const auto& [suffix, text] :
         {std::pair{".socket", units.socketUnit}, std::pair{".service", units.serviceUnit}}) {
        QFile file(folder.filePath(units.name + QString::fromLatin1(suffix)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }
    // It exits 1 when the level is above its own threshold (5.0 does not count): the level is
    // read from the text.
    const QFResult<QString> output = QFPlatform::runTaskAndReturnOutputAsString(
        analyze, {QStringLiteral("security"), QStringLiteral("--offline=yes"),
                  folder.filePath(units.name + QStringLiteral(".service"))});
    ASSERT_TRUE(output.ok()) << qPrintable(output.error().message);
    const QString text = output.value();
    const QRegularExpressionMatch level =
        QRegularExpression(QStringLiteral("Overall exposure level for \\S+: ([0-9.]+)"))
            .match(text);
    ASSERT_TRUE(level.hasMatch()) << text.toStdString();
    EXPECT_LE(level.captured(1).toDouble(), 5.0) << text.toStdString();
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
