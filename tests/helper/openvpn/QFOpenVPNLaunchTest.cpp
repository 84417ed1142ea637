#include "helper/openvpn/QFOpenVPNLaunch.h"

#include "framework/config/QFOpenVPNConfiguration.h"
#include "tests/helper/openvpn/OpenVPNPeerFixture.h"
#include "tests/support/Eventually.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <climits>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Enough for a launch to be accepted. It ends in a newline, so a test can append further commands
// directly.
const QString kClientBase = QStringLiteral("client\nremote vpn.example.net 1194 udp\ndev tun\n");

/// The peer installed under both program names, and the relayed output.
class LaunchFixture : public OpenVPNPeerFixture {
protected:
    // A fatal assertion in a called function only leaves that function; the macros make a failed
    // step end this one too.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenVPNPeerFixture::SetUp());
        ASSERT_NO_FATAL_FAILURE(installPeerAs(QStringLiteral("tolvane_openvpn_2_4")));
    }

    /// Connection folders left in the temporary folder.
    QStringList folders() const {
        // Gives bare folder names, not paths, which is enough for the emptiness checks.
        return QDir(m_temporary.path())
            .entryList({QStringLiteral("connection.*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // What the client was sent so far, in order of arrival and over all launches of the test.
    // Management lines appear with "m:" in front, log lines without it; both keep their newline.
    QStringList relayed() const {
        QStringList lines;
        for (const auto& request : m_client->requests()) {
            if (request.command == QStringLiteral("taskOutput")) {
                lines.append(request.content.value(QStringLiteral("output")).toString());
            }
        }
        return lines;
    }
};

// Each row differs from an acceptable profile in one respect, so the message it gets can only come
// from that. The message is compared as a whole and has to be the only one in the reply.
TEST_F(LaunchFixture, UnsafeOrInvalidConfigurationsAreRefusedBeforeAnythingStarts) {
    const struct {
        const char* name;
        QString configuration;
        QVariantMap fileData;
        QString message;
    } rows[] = {
        {"no remote",
         QStringLiteral("client\ndev tun\n"),
         {},
         QStringLiteral("The configuration file is not a valid OpenVPN client configuration file")},
        {"up script",
         kClientBase + QStringLiteral("up /bin/sh\n"),
         {},
         QStringLiteral("The configuration file contains an unsafe command (up).")},
        {"plugin",
         kClientBase + QStringLiteral("plugin /tmp/evil.so\n"),
         {},
         QStringLiteral("The configuration file contains an unsafe command (plugin).")},
        // Relative names would then lead into another connection's folder.
        {"another working folder",
         kClientBase + QStringLiteral("cd /tmp/connection.other\n"),
         {},
         QStringLiteral("The configuration file contains an unsafe command (cd).")},
        {"file that is no base64",
         kClientBase + QStringLiteral("ca\n"),
         {{QStringLiteral("ca"), QStringLiteral("")}},
         QStringLiteral("The file \"ca.crt\" couldn't be saved")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap reply =
            launch().startOpenVPN(row.configuration, row.fileData, QStringLiteral("2.5"),
                                  QStringLiteral("1.0"), m_helperEnd);
        EXPECT_EQ(reply.value(QStringLiteral("status")), QStringLiteral("ERROR"));
        EXPECT_EQ(reply.value(QStringLiteral("output")).toStringList(), QStringList{row.message});
        EXPECT_EQ(m_tasks->count(), 0);
        EXPECT_TRUE(folders().isEmpty()) << "the folder goes with the refusal";
        EXPECT_FALSE(QFileInfo::exists(m_reportPath)) << "no program started";
    }
}

// The profile itself is acceptable here, so the refusal comes from the account alone. The name is
// changed before launch() is called, so that the launch sees it.
TEST_F(LaunchFixture, AnUnsoundAccountIsRefused) {
    m_options.account.accountName = QStringLiteral("root");
    const QVariantMap reply =
        launch().startOpenVPN(kClientBase, {}, QStringLiteral("2.5"), {}, m_helperEnd);
    EXPECT_EQ(
        reply.value(QStringLiteral("output")).toStringList(),
        QStringList{QStringLiteral("The _tolvane user does not exist and could not be created.")});
    EXPECT_TRUE(folders().isEmpty());
}

TEST_F(LaunchFixture, StartsTheProgramInItsFolderAndRelaysItsManagementLines) {
    writeScript({QStringLiteral("send >INFO:OpenVPN Management Interface Version 5"),
                 QStringLiteral("send >HOLD:Waiting for hold release:0"), QStringLiteral("hold")});
    // Each line has its counterpart in the checks below: the level is lowered from 9 to 7, "ca"
    // has file data and becomes a path, "cert" has none and is dropped, "machine-readable-output"
    // is dropped, and the inline block has to survive.
    const QString configuration =
        kClientBase + QStringLiteral("verb 9\nca\ncert\nmachine-readable-output\n"
                                     "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\nab\n"
                                     "-----END OpenVPN Static key V1-----\n</tls-crypt>\n");
    const QVariantMap fileData = {{QStringLiteral("ca"), QStringLiteral("Y2EgZGF0YQ==")}};
    const QVariantMap reply = launch().startOpenVPN(configuration, fileData, QStringLiteral("2.4"),
                                                    QStringLiteral("1.2-beta_3"), m_helperEnd);
    ASSERT_EQ(reply.value(QStringLiteral("status")), QStringLiteral("OK"))
        << reply.value(QStringLiteral("output"))
               .toStringList()
               .join(QLatin1Char(' '))
               .toStdString();
    ASSERT_EQ(m_tasks->count(), 1);
    // The reply doesn't wait for the program's output. Once this line has come through, the
    // program is running and its report can be read.
    ASSERT_TRUE(eventually(
        [&] { return relayed().contains(QStringLiteral("m:>HOLD:Waiting for hold release:0\n")); },
        10s));

    const QStringList started = report();
    // The first entry holds the arguments, the second the folder behind a four-character prefix,
    // which mid(4) cuts off.
    ASSERT_GE(started.size(), 2);
    const QString folder = started.at(1).mid(4);
    // Checked before the folder is used, since the paths expected below are all built from it.
    EXPECT_TRUE(folder.startsWith(m_temporary.path() + QStringLiteral("/connection.")));
    const QString arguments = started.at(0);
    // Every file the command line names is the connection's own, whatever the program's working
    // folder becomes.
    for (const QString& expected :
         {QStringLiteral("--config %1/config.conf").arg(folder),
          QStringLiteral("--management %1/manage.socket unix").arg(folder)}) {
        EXPECT_TRUE(arguments.contains(expected)) << expected.toStdString();
    }
    // With "--management-hold" OpenVPN waits at its start until it is told to go on, which the
    // "hold release" sent further down does. The version after IV_GUI_VER is the one passed to
    // startOpenVPN.
    for (const char* expected :
         {"--management-client-user root", "--management-client-group root", "--management-hold",
          "--auth-retry interact", "--pull-filter ignore route-delay", "--script-security 1",
          "--setenv IV_GUI_VER 1.2-beta_3"}) {
        EXPECT_TRUE(arguments.contains(QString::fromLatin1(expected))) << expected;
    }
    EXPECT_FALSE(arguments.contains(QStringLiteral("--dev-node utun")))
        << "no platform device node";
    EXPECT_FALSE(arguments.contains(QStringLiteral("IV_SSO"))) << "protocol 2.4";

    QFile saved(folder + QStringLiteral("/config.conf"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // The saved file is parsed again, so that the checks look at commands and their parameters and
    // don't depend on the layout of the text.
    const auto written = QFVPNConfiguration::configurationWithData<QFOpenVPNConfiguration>(
        QString::fromUtf8(saved.readAll()), QString());
    EXPECT_EQ(written->getFirstParameterForCommand(QStringLiteral("ca")),
              folder + QStringLiteral("/ca.crt"));
    EXPECT_FALSE(written->commandExists(QStringLiteral("cert"))) << "no file data: removed";
    EXPECT_EQ(written->getFirstParameterForCommand(QStringLiteral("verb")), QStringLiteral("7"));
    // The profile has neither "mute" nor "tls-exit": both are added by the launch.
    EXPECT_EQ(written->getFirstParameterForCommand(QStringLiteral("mute")), QStringLiteral("100"));
    EXPECT_FALSE(written->commandExists(QStringLiteral("machine-readable-output")));
    EXPECT_TRUE(written->commandExists(QStringLiteral("tls-exit")));
    EXPECT_TRUE(written->multilineCommandExists(QStringLiteral("tls-crypt")));
    QFile ca(folder + QStringLiteral("/ca.crt"));
    ASSERT_TRUE(ca.open(QIODevice::ReadOnly));
    EXPECT_EQ(ca.readAll(), QByteArray("ca data"));
    struct stat status = {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &status), 0);
    // The mask removes the file type bits from the mode, leaving the permissions: access for the
    // owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // Only root can give a folder to another user, so the owner is checked only then.
    if (geteuid() == 0) {
        EXPECT_EQ(status.st_uid, 1u) << "owned by the account";
    }

    EXPECT_TRUE(launch().sendManagementStringToTask(QStringLiteral("hold release\n"), m_helperEnd));
    EXPECT_TRUE(
        eventually([&] { return report().contains(QStringLiteral("line hold release")); }, 10s));
    // The task was started for m_helperEnd, so the same call with the other end finds no task and
    // returns false.
    EXPECT_FALSE(launch().sendManagementStringToTask(QStringLiteral("x\n"), m_applicationEnd))
        << "another client's tasks are not reached";

    m_tasks->terminateTask(m_helperEnd);
    // The folder may only be checked once the task is gone, as terminating it is not finished when
    // the call returns.
    ASSERT_TRUE(eventually([&] { return m_tasks->count() == 0; }, 30s));
    EXPECT_FALSE(QFileInfo::exists(folder)) << "the folder goes with the task";
}

// The helper follows the routes the program adds in its log, which names them from level 3 on: a
// quieter profile's program is asked for level 3, and the client still hears only the lines of
// the level the profile asked for (a line without the time and level continues the one before).
TEST_F(LaunchFixture, AQuietProfilesProgramSaysMoreThanTheClientHears) {
    // The second field of a line is its level. 22000002 counts as level 2: the rows for levels 2
    // and 4 expect that line, those for level 1 don't. The line without time and level shares the
    // fate of the level 3 line before it.
    writeScript({QStringLiteral("say 1797256817.100000 1 at one"),
                 QStringLiteral("say 1797256817.200000 3 net_route_v4_add: 0.0.0.0/1 via "
                                "10.8.0.1 dev [NULL] table 0 metric -1"),
                 QStringLiteral("say continued at three"),
                 QStringLiteral("say 1797256817.300000 22000002 at two"),
                 QStringLiteral("say 1797256817.400000 1 done"),
                 QStringLiteral("send >HOLD:Waiting for hold release:0"), QStringLiteral("hold")});
    const QString one = QStringLiteral("1797256817.100000 1 at one\n");
    const QString route = QStringLiteral("1797256817.200000 3 net_route_v4_add: 0.0.0.0/1 via "
                                         "10.8.0.1 dev [NULL] table 0 metric -1\n");
    const QString continued = QStringLiteral("continued at three\n");
    const QString two = QStringLiteral("1797256817.300000 22000002 at two\n");
    // For "verb 2" the program is raised to level 3 and so also says the route line, but the
    // client gets only "at one" and "at two". "verb 4" is above 3 already, so nothing is added to
    // the command line and all four lines are heard.
    const struct {
        const char* name;
        const char* verb; ///< the profile's "verb" line
        bool louder;      ///< the command line asks for level 3
        QStringList heard;
    } rows[] = {
        {"no level: 1", "", true, {one}},
        {"level 0, which the launch drops", "verb 0\n", true, {one}},
        {"level 2", "verb 2\n", true, {one, two}},
        {"level 4", "verb 4\n", false, {one, route, continued, two}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A channel each: the helper closes the channel of an ended task.
        const SocketPairChannels channels = SocketPairChannels::make(m_client);
        // The fixture's members are replaced, so that this row's launch and termination both use
        // the new channel.
        m_applicationEnd = channels.applicationEnd;
        m_helperEnd = channels.helperEnd;
        // The client keeps the requests of earlier rows; mid(before) leaves only those of this
        // one.
        const qsizetype before = relayed().size();
        const QVariantMap reply =
            launch().startOpenVPN(kClientBase + QString::fromLatin1(row.verb), {},
                                  QStringLiteral("2.5"), QStringLiteral("1.0"), m_helperEnd);
        ASSERT_EQ(reply.value(QStringLiteral("status")), QStringLiteral("OK"));
        // The output is relayed in order: its last line comes after the others.
        const QString done = QStringLiteral("1797256817.400000 1 done\n");
        ASSERT_TRUE(eventually([&] { return relayed().mid(before).contains(done); }, 10s))
            << relayed().mid(before).join(QLatin1Char('|')).toStdString();
        QStringList heard;
        // Other output, such as the management line and the closing "done", is passed over. The
        // lines are joined for the comparison, so their order counts too.
        for (const QString& line : relayed().mid(before)) {
            if (line == one || line == route || line == continued || line == two) {
                heard.append(line);
            }
        }
        EXPECT_EQ(heard.join(QString()).toStdString(), row.heard.join(QString()).toStdString());
        const QStringList arguments = report().filter(QRegularExpression(QStringLiteral("^argv ")));
        ASSERT_FALSE(arguments.isEmpty());
        // The level has to stand at the end: OpenVPN takes its options in order, so a later
        // "--verb" overrides the one read from the configuration file.
        EXPECT_EQ(arguments.last().endsWith(QStringLiteral(" --verb 3")), row.louder)
            << arguments.last().toStdString();
        m_tasks->terminateTask(m_helperEnd);
        ASSERT_TRUE(eventually([&] { return m_tasks->count() == 0; }, 30s));
    }
}

// The connection folder lies so deep that "config.conf" in it is a longer path than the system
// accepts, while the folder itself can still be made: the save fails, and nothing starts.
TEST_F(LaunchFixture, AConfigurationThatCannotBeSavedStartsNothing) {
    // mkdtemp adds "/connection.XXXXXX" (18 characters), the save "/config.conf" (12 more): the
    // first stays below PATH_MAX, the second does not.
    const qsizetype target = PATH_MAX - 26;
    // With a PATH_MAX of 4096 the target is 4070: the connection folder's path has 4088 characters
    // and fits, the file's has 4100 and doesn't.
    QString deep = m_temporary.path();
    // A single name may have no more than 255 characters on common file systems, so the path is
    // built from several. Each turn adds 201 characters while more than 250 are missing, which
    // leaves at most 250 for the last part.
    while (target - deep.size() > 250) {
        deep += QLatin1Char('/') + QString(200, QLatin1Char('d'));
    }
    // The size is taken before the slash is appended; the 1 subtracted makes room for it.
    deep += QLatin1Char('/') + QString(target - deep.size() - 1, QLatin1Char('d'));
    ASSERT_EQ(deep.size(), target);
    ASSERT_TRUE(QDir().mkpath(deep));
    m_options.utilities.temporaryFolder = deep;
    const QVariantMap reply =
        launch().startOpenVPN(kClientBase, {}, QStringLiteral("2.5"), {}, m_helperEnd);
    EXPECT_EQ(reply.value(QStringLiteral("status")), QStringLiteral("ERROR"));
    const QStringList output = reply.value(QStringLiteral("output")).toStringList();
    ASSERT_EQ(output.size(), 1);
    // Only the beginning is compared, as the rest depends on the reason for the failure.
    EXPECT_TRUE(
        output.first().startsWith(QStringLiteral("The configuration file could not be saved: ")))
        << output.first().toStdString();
    EXPECT_EQ(m_tasks->count(), 0);
    EXPECT_FALSE(QFileInfo::exists(m_reportPath)) << "no program started";
    // folders() looks in m_temporary itself and would miss a folder left down here.
    EXPECT_TRUE(QDir(deep).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
        << "the folder goes with the refusal";
}

// Remotes inside "<connection>" blocks make a client configuration, and the blocks reach the
// program as they came.
TEST_F(LaunchFixture, AProfileWithConnectionBlocksStartsWithItsBlocksIntact) {
    writeScript({QStringLiteral("send >HOLD:Waiting for hold release:0"), QStringLiteral("hold")});
    // Without these blocks the profile would be the "no remote" one that is refused above.
    const QString blocks = QStringLiteral("<connection>\nremote a.example 1194 udp\n</connection>\n"
                                          "<connection>\nremote b.example 443 tcp-client\n"
                                          "</connection>\n");
    const QVariantMap reply =
        launch().startOpenVPN(QStringLiteral("client\ndev tun\n") + blocks, {},
                              QStringLiteral("2.5"), QStringLiteral("1.0"), m_helperEnd);
    ASSERT_EQ(reply.value(QStringLiteral("status")), QStringLiteral("OK"));
    // The report is filled after the reply, and at(1) needs its second entry to be there.
    ASSERT_TRUE(eventually([&] { return report().size() >= 2; }, 10s));
    QFile saved(report().at(1).mid(4) + QStringLiteral("/config.conf"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // Compared as text, not parsed: the blocks must be unchanged and last, so whatever the launch
    // adds has to come before them.
    EXPECT_TRUE(QString::fromUtf8(saved.readAll()).endsWith(blocks));
}

} // namespace
