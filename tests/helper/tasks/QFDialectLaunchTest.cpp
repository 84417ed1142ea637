/** @brief Tests of the PPTP, L2TP, SSTP and Cisco IPsec starters against stand-in programs. */
#include "helper/tasks/QFDialectLaunch.h"

#include "helper/tasks/QFHelperTasks.h"
#include "tests/support/TestText.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

/// A folder of stand-ins: each program writes its arguments (one a line), the mode of its folder
/// and its configuration file as it ran, into "<name>.run" beside it.
class QFDialectLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_files.isValid() && m_temporary.isValid());
        for (const char* name : {"pppd", "sstpc", "vpnc", "modprobe"}) {
            const QString path = m_files.filePath(s(name));
            QFile program(path);
            ASSERT_TRUE(program.open(QIODevice::WriteOnly));
            program.write(QStringLiteral("#!/bin/sh\nrun=%1.run\n: > \"$run\"\n"
                                         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$run\"; "
                                         "case \"$a\" in */config.conf) stat -c '%a %u' \"$a\" "
                                         "\"${a%/config.conf}\" >> \"$run\"; cat \"$a\" >> "
                                         "\"$run\";; esac; done\n")
                              .arg(path)
                              .toUtf8());
            program.close();
            ASSERT_TRUE(
                program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        m_options.helperFilesValid = [] { return true; };
        m_options.helperFilesFolder = m_files.path();
        m_options.pppdPath = m_files.filePath(s("pppd"));
        m_options.moduleLoaderPath = m_files.filePath(s("modprobe"));
        m_options.utilities.temporaryFolder = m_temporary.path();
        m_options.utilities.kernelModulesFolder = m_temporary.filePath(s("no-modules"));
    }

    QStringList run(const char* program) const {
        QFile file(m_files.filePath(s(program) + s(".run")));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList folders() const {
        return QDir(m_temporary.path())
            .entryList({s("connection.*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    TemporaryRoot m_root;
    QTemporaryDir m_files;
    QTemporaryDir m_temporary;
    QFDialectLaunch::Options m_options;
    std::shared_ptr<QFHelperTasks> m_tasks = QFHelperTasks::create();
};

} // namespace

TEST_F(QFDialectLaunchTest, EachDialectStartsItsProgramOnASavedRootOwnedConfiguration) {
    using Starter = QVariantMap (QFDialectLaunch::*)(
        const QString&, const QString&, const std::shared_ptr<QFTolvaneIPCConnection>&) const;
    struct Case {
        const char* name;
        Starter starter;
        const char* program;
        QString configuration;
        /// The arguments before and after the configuration's path; "%F" the helper files.
        QStringList before;
        QStringList after;
        QStringList saved;  ///< lines the saved file must hold
        QStringList absent; ///< lines it must not hold
    };
    const Case cases[] = {
        {"pptp",
         &QFDialectLaunch::startPPTP,
         "pppd",
         s("remoteaddress vpn.example.net\n"),
         {s("plugin"), s("%F/PPPDialogs.ppp"), s("plugin"), s("pptp.ppp"), s("file")},
         {s("nodetach")},
         {s("remoteaddress vpn.example.net")},
         {}},
        {"l2tp",
         &QFDialectLaunch::startL2TP,
         "pppd",
         s("remoteaddress vpn.example.net\n"),
         {s("plugin"), s("%F/PPPDialogs.ppp"), s("plugin"), s("l2tp.ppp"), s("file")},
         {s("nodetach")},
         {s("remoteaddress vpn.example.net")},
         {}},
        // The server goes on the command line, out of the file; an MTU is added when none is set.
        {"sstp",
         &QFDialectLaunch::startSSTP,
         "sstpc",
         s("remoteaddress sstp.example.net\n"),
         {s("--log-level"), s("3"), s("--log-stdout"), s("--cert-warn"), s("--configfile")},
         {s("sstp.example.net"), s("logfd"), s("2"), s("noauth")},
         {s("mtu 1396")},
         {s("remoteaddress sstp.example.net")}},
        {"vpnc",
         &QFDialectLaunch::startVPNC,
         "vpnc",
         s("IPSec gateway gw.example.net\n"),
         {s("--no-detach"), s("--xauth-inter"), s("--debug"), s("1"), s("--script"),
          s("%F/vpnc-script")},
         {s("--local-port"), s("0")},
         {s("IPSec gateway gw.example.net")},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(m_files.filePath(s(c.program) + s(".run")));
        const QFDialectLaunch launch(m_tasks, m_options);
        const QVariantMap reply = (launch.*c.starter)(c.configuration, s("/unused"), nullptr);
        EXPECT_EQ(reply, (QVariantMap{{s("status"), s("OK")}, {s("output"), QStringList()}}));
        ASSERT_TRUE(m_tasks->waitUntilNoTasks(20s));
        EXPECT_TRUE(folders().isEmpty()) << "the folder goes with the task";

        const QStringList lines = run(c.program);
        const qsizetype at = c.before.size();
        ASSERT_GT(lines.size(), at + 1) << lines.join(QLatin1Char('\n')).toStdString();
        QStringList before = c.before;
        before.replaceInStrings(s("%F"), m_files.path());
        EXPECT_EQ(lines.mid(0, at), before);
        EXPECT_TRUE(lines[at].startsWith(m_temporary.filePath(s("connection."))));
        EXPECT_TRUE(lines[at].endsWith(s("/config.conf")));
        EXPECT_EQ(lines[at + 1], s("600 0"));
        EXPECT_EQ(lines[at + 2], s("600 0")) << "the folder too";
        for (const QString& line : c.saved) {
            EXPECT_TRUE(lines.contains(line)) << line.toStdString();
        }
        for (const QString& line : c.absent) {
            EXPECT_FALSE(lines.mid(at + 3).contains(line)) << line.toStdString();
        }
        EXPECT_EQ(lines.mid(lines.size() - c.after.size()), c.after);
    }
    // The SSTP starter loads the PPP tunnel module it found missing.
    EXPECT_EQ(run("modprobe"), QStringList{s("pptp")});
}

TEST_F(QFDialectLaunchTest, RefusalsStartNothingAndLeaveNoFolder) {
    struct Case {
        const char* name;
        QVariantMap (QFDialectLaunch::*starter)(
            const QString&, const QString&, const std::shared_ptr<QFTolvaneIPCConnection>&) const;
        QString configuration;
        QString message;
    };
    const Case cases[] = {
        {"pptp without a server", &QFDialectLaunch::startPPTP, s("mtu 1400\n"),
         s("The configuration file is not a valid PPTP client configuration file")},
        {"l2tp without a server", &QFDialectLaunch::startL2TP, s(""),
         s("The configuration file is not a valid L2TP client configuration file")},
        {"sstp without a server", &QFDialectLaunch::startSSTP, s("mtu 1400\n"),
         s("The configuration file is not a valid SSTP client configuration file")},
        {"vpnc without a gateway", &QFDialectLaunch::startVPNC, s("IPSec ID group\n"),
         s("The configuration file is not a valid Cisco IPSec client configuration file")},
        {"pptp running a program", &QFDialectLaunch::startPPTP,
         s("remoteaddress vpn.example.net\nconnect /bin/sh\n"),
         s("The configuration file contains an unsafe command (connect).")},
        {"vpnc with a script", &QFDialectLaunch::startVPNC,
         s("IPSec gateway gw.example.net\nScript /bin/sh\n"),
         s("The configuration file contains an unsafe command (script).")},
        {"sstp with an empty server", &QFDialectLaunch::startSSTP, s("remoteaddress\n"),
         s("Invalid remote address")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QFDialectLaunch launch(m_tasks, m_options);
        const QVariantMap reply = (launch.*c.starter)(c.configuration, QString(), nullptr);
        EXPECT_EQ(reply,
                  (QVariantMap{{s("status"), s("ERROR")}, {s("output"), QStringList{c.message}}}));
        EXPECT_EQ(m_tasks->count(), 0);
        EXPECT_TRUE(folders().isEmpty());
    }
    EXPECT_TRUE(run("pppd").isEmpty() && run("sstpc").isEmpty() && run("vpnc").isEmpty());

    QFDialectLaunch::Options invalid = m_options;
    invalid.helperFilesValid = [] { return false; };
    EXPECT_EQ(QFDialectLaunch(m_tasks, invalid).startPPTP(s("remoteaddress a\n"), {}, nullptr),
              (QVariantMap{
                  {s("status"), s("ERROR")},
                  {s("output"), QStringList{s("Helper tool permissions are incorrect. Please try "
                                              "reinstalling.")}}}));
    EXPECT_TRUE(folders().isEmpty());
}
