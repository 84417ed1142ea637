// The host's files that a connection changes, when they cannot be written: the resolver file made
// immutable, the helper's state folder on a full file system. pathmoorctl drives the connection
// as the application does; what it prints and its exit status are what a user reads.
#include "tests/helper/service/HelperEndToEndRig.h"
#include "tests/support/system/files/ImmutableFile.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using namespace helper_end_to_end;

/// pathmoorctl connecting a profile in the client namespace, its output gathered as it comes.
class ConnectingPathmoorctl {
public:
    ConnectingPathmoorctl(const QString& clientNamespace, const QString& socket,
                          const QString& profile, const QString& caFile) {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        killWithTest(m_process);
        m_process.start(QStringLiteral("/usr/sbin/ip"),
                        {QStringLiteral("netns"), QStringLiteral("exec"), clientNamespace,
                         QString::fromLatin1(PATHMOOR_CLI_PROGRAM), QStringLiteral("--socket"),
                         socket, QStringLiteral("connect"), profile, QStringLiteral("--user"),
                         kUser, QStringLiteral("--password"), kPassword, QStringLiteral("--ca"),
                         caFile});
    }
    ~ConnectingPathmoorctl() {
        m_process.kill();
        m_process.waitForFinished();
    }

    /// True once the output holds `text`.
    bool waitFor(const QByteArray& text, std::chrono::milliseconds limit = 30s) {
        return eventually(
            [&] {
                m_process.waitForReadyRead(50);
                m_output += m_process.readAll();
                return m_output.contains(text);
            },
            limit);
    }
    /// Stops it as a user does, with SIGTERM; its exit status once it ended.
    std::optional<int> stop() {
        m_process.terminate();
        return finish();
    }
    /// Its exit status once it ended by itself.
    std::optional<int> finish() {
        if (!m_process.waitForFinished(60'000)) {
            return std::nullopt;
        }
        m_output += m_process.readAll();
        return m_process.exitCode();
    }
    const QByteArray& output() const { return m_output; }

private:
    QProcess m_process;
    QByteArray m_output;
};

class HelperHostFilesEndToEndTest : public HelperConnectionDNSEndToEndTest {
protected:
    /// A helper that admits pathmoorctl, started by `prelude` (a shell command line run in a
    /// mount namespace of the helper's own before it starts) when one is given.
    void startHelperForPathmoorctl(const QString& prelude = QString()) {
        m_helper->signal(SIGKILL);
        m_helper->waitForExit(10s);
        const QStringList helper{QStringLiteral("netns"),
                                 QStringLiteral("exec"),
                                 m_namespaces.clientNamespace(),
                                 QString::fromLatin1(PATHMOOR_HELPER_PROGRAM),
                                 QStringLiteral("--socket"),
                                 m_socketPath,
                                 QStringLiteral("--idle-timeout"),
                                 QStringLiteral("60"),
                                 QStringLiteral("--client-group"),
                                 QString::number(::getegid()),
                                 QStringLiteral("--allow-client"),
                                 QStringLiteral("identifier \"com.ostrelle.pathmoorctl\"")};
        if (prelude.isEmpty()) {
            m_helper = std::make_unique<ChildProcess>(QStringLiteral("/usr/sbin/ip"), helper);
        } else {
            m_helper = std::make_unique<ChildProcess>(
                QStringLiteral("/usr/bin/unshare"),
                QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                            QStringLiteral("private"), QStringLiteral("/bin/sh"),
                            QStringLiteral("-c"), prelude + QStringLiteral(" && exec \"$@\""),
                            QStringLiteral("sh"), QStringLiteral("/usr/sbin/ip")} +
                    helper);
        }
        ASSERT_TRUE(eventually([&] { return helperServes(); }, 20s));
    }

    /// The profile of a full-DNS connection to the test server.
    QString fullDNSProfile() {
        const QString profile = m_root.file(QStringLiteral("profile.conf"));
        QFile file(profile);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(m_configuration.toUtf8() + "#tolvane dns full\n");
        return profile;
    }

    std::unique_ptr<ConnectingPathmoorctl> connect() {
        return std::make_unique<ConnectingPathmoorctl>(m_namespaces.clientNamespace(), m_socketPath,
                                                       fullDNSProfile(),
                                                       m_certificates.caCertificate());
    }
};

// An immutable resolver file when the connection comes up: the DNS settings are not set, the
// user reads why, the connection stays up without them, and the program's exit says that not
// everything went well.
TEST_F(HelperHostFilesEndToEndTest, AResolverFileThatCannotBeWrittenIsAFailureTheUserReads) {
    ASSERT_NO_FATAL_FAILURE(startHelperForPathmoorctl());
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer({QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0")});
    const HostState before = hostState();
    ImmutableFile immutable(resolverFile());
    ASSERT_TRUE(immutable.isImmutable()) << immutable.failure().toStdString();

    const auto pathmoorctl = connect();
    ASSERT_TRUE(pathmoorctl->waitFor("SIGINT or SIGTERM disconnects"))
        << pathmoorctl->output().constData();
    EXPECT_TRUE(pathmoorctl->output().contains("were not set"))
        << pathmoorctl->output().constData();
    EXPECT_TRUE(pathmoorctl->output().contains("Operation not permitted"))
        << pathmoorctl->output().constData();
    EXPECT_EQ(readResolverFile(), m_hostResolver);

    EXPECT_EQ(pathmoorctl->stop(), std::optional<int>(1)) << pathmoorctl->output().constData();
    EXPECT_TRUE(pathmoorctl->output().contains("\ndisconnected\n"))
        << pathmoorctl->output().constData();
    expectHostBackTo(before);
}

// The resolver file made immutable while the connection is up: the end of the connection cannot
// put the host's file back; the user reads that, and the helper puts it back on its own once the
// file can be written again.
TEST_F(HelperHostFilesEndToEndTest, AResolverFileThatCannotBeRestoredIsRestoredOnceWritable) {
    ASSERT_NO_FATAL_FAILURE(startHelperForPathmoorctl());
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer({QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0")});
    const HostState before = hostState();

    const auto pathmoorctl = connect();
    ASSERT_TRUE(pathmoorctl->waitFor("SIGINT or SIGTERM disconnects"))
        << pathmoorctl->output().constData();
    ASSERT_EQ(resolverServers(), QStringList{QStringLiteral("10.213.0.53")});
    ImmutableFile immutable(resolverFile());
    ASSERT_TRUE(immutable.isImmutable()) << immutable.failure().toStdString();

    EXPECT_EQ(pathmoorctl->stop(), std::optional<int>(1)) << pathmoorctl->output().constData();
    EXPECT_TRUE(pathmoorctl->output().contains("were not all taken back"))
        << pathmoorctl->output().constData();
    EXPECT_TRUE(pathmoorctl->output().contains("Operation not permitted"))
        << pathmoorctl->output().constData();
    EXPECT_EQ(resolverServers(), QStringList{QStringLiteral("10.213.0.53")});

    ASSERT_TRUE(immutable.release());
    EXPECT_TRUE(eventually([&] { return readResolverFile() == m_hostResolver; }, 30s))
        << "the helper put the host's file back by itself";
    expectHostBackTo(before);
}

// The helper's state folder on a full file system: the connection's changes to the host's routes
// could not be recorded, so none is made and the connection does not come up; the user reads
// why.
TEST_F(HelperHostFilesEndToEndTest, AFullStateFolderKeepsTheConnectionDownWithItsReason) {
    const QString state = m_root.file(QStringLiteral("var/lib/com.ostrelle.PathmoorHelper"));
    ASSERT_TRUE(QDir().mkpath(state));
    // A tmpfs hands out whole pages: once the filler takes the last one, no other file there
    // can take a byte.
    ASSERT_NO_FATAL_FAILURE(startHelperForPathmoorctl(
        QStringLiteral("mount -t tmpfs -o size=64k tmpfs '%1' && "
                       "{ dd if=/dev/zero of='%1/.filler' bs=4k 2>/dev/null; true; }")
            .arg(state)));
    writeResolverFile(m_hostResolver, 0640);
    const auto server = startServer({QStringLiteral("--route"), QStringLiteral("0.0.0.0/0.0.0.0")});
    const HostState before = hostState();

    const auto pathmoorctl = connect();
    EXPECT_EQ(pathmoorctl->finish(), std::optional<int>(1)) << pathmoorctl->output().constData();
    EXPECT_TRUE(pathmoorctl->output().contains("No space left on device"))
        << pathmoorctl->output().constData();
    EXPECT_FALSE(pathmoorctl->output().contains("SIGINT or SIGTERM disconnects"))
        << pathmoorctl->output().constData();
    expectHostBackTo(before);
}

} // namespace
