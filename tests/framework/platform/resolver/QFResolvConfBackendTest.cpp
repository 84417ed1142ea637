/** @brief Tests of the managed resolv.conf: contents, exact restoration, foreign changes. */
#include "framework/platform/resolver/QFResolvConfBackend.h"

#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/FullFolder.h"
#include "tests/support/system/files/ImmutableFile.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Holds one of each kind of line the tests look for: a comment, two servers of different families,
// a search list and options. Restoration is compared with it byte for byte, so the comment line
// has to come back too.
const QByteArray kHostFile = "# made by the network manager\n"
                             "nameserver 192.0.2.53\n"
                             "nameserver 2001:db8::53\n"
                             "search home.example\n"
                             "options edns0 timeout:2\n";

// Overwrites the file in place and follows a symbolic link, as a foreign program might do. A short
// write counts as failure.
bool writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(contents) == contents.size();
}

// The marker text keeps a file that cannot be opened apart from an empty one, so a comparison
// fails visibly.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QFResolverLink link(const QString& interface, const QStringList& servers,
                    const QStringList& domains, bool full) {
    // The same list fills both the third and the fourth member, so these tests do not tell the two
    // kinds of domains apart.
    return {interface, servers, domains, domains, full};
}

/// The lines of `text` that are not comments.
QList<QByteArray> settingLines(const QByteArray& text) {
    // Order is kept, because the order of servers and domains is part of what is tested. Leaving
    // out comments frees the expectations from any heading the backend writes.
    QList<QByteArray> lines;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.isEmpty() && !line.startsWith('#')) {
            lines.append(line);
        }
    }
    return lines;
}

class QFResolvConfBackendTest : public ::testing::Test {
protected:
    QString resolvConf() const { return m_root.file(QStringLiteral("etc/resolv.conf")); }
    // Each call makes a new object without any memory of earlier ones, which lets a test play a
    // restarted helper by calling it again.
    QFResolvConfBackend backend() const { return QFResolvConfBackend(); }

    // Only the folder is made. Whether resolv.conf is a file, a link, a folder or absent is for
    // each test to set up.
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(m_root.file(QStringLiteral("etc")))); }

    TemporaryRoot m_root;
};

} // namespace

TEST(QFResolvConfBackendCompose, MergesTheTunnelsIntoTheHostFile) {
    struct Case {
        const char* name;
        QList<QFResolverLink> links;
        QList<QByteArray> expected;
    };
    const QList<Case> cases = {
        {"full DNS replaces the host's servers and puts its domains first",
         {link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")},
               {QStringLiteral("corp.example")}, true)},
         {"nameserver 10.8.0.1", "search corp.example home.example", "options edns0 timeout:2"}},
        {"split DNS keeps the host's servers first",
         {link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1"), QStringLiteral("10.8.0.2")},
               {QStringLiteral("corp.example")}, false)},
         {"nameserver 192.0.2.53", "nameserver 2001:db8::53", "nameserver 10.8.0.1",
          "nameserver 10.8.0.2", "search home.example corp.example", "options edns0 timeout:2"}},
        {"a full and a split tunnel: the full one's servers, then the split one's",
         {link(QStringLiteral("utun8"), {QStringLiteral("10.9.0.1")},
               {QStringLiteral("lab.example")}, false),
          link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")},
               {QStringLiteral("corp.example")}, true)},
         {"nameserver 10.8.0.1", "nameserver 10.9.0.1",
          "search corp.example home.example lab.example", "options edns0 timeout:2"}},
        {"a server or domain named twice appears once",
         {link(QStringLiteral("utun7"), {QStringLiteral("192.0.2.53")},
               {QStringLiteral("home.example")}, false)},
         {"nameserver 192.0.2.53", "nameserver 2001:db8::53", "search home.example",
          "options edns0 timeout:2"}},
        {"a full tunnel without servers leaves the host's servers in place",
         {link(QStringLiteral("utun7"), {}, {QStringLiteral("corp.example")}, true)},
         {"nameserver 192.0.2.53", "nameserver 2001:db8::53", "search home.example corp.example",
          "options edns0 timeout:2"}},
        {"a tunnel without servers adds only its domains",
         {link(QStringLiteral("utun7"), {}, {QStringLiteral("corp.example")}, false)},
         {"nameserver 192.0.2.53", "nameserver 2001:db8::53", "search home.example corp.example",
          "options edns0 timeout:2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settingLines(QFResolvConfBackend::compose(kHostFile, c.links)), c.expected);
    }
}

TEST(QFResolvConfBackendCompose, TheLastSearchOrDomainLineOfTheHostWins) {
    // The resolver treats "domain" and "search" as two forms of one setting in which the last line
    // counts. So three.example replaces the two earlier domains and is written as a search line.
    const QByteArray host = "search one.example two.example\ndomain three.example\n";
    EXPECT_EQ(settingLines(QFResolvConfBackend::compose(
                  host, {link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")}, {}, true)})),
              (QList<QByteArray>{"nameserver 10.8.0.1", "search three.example"}));
}

TEST_F(QFResolvConfBackendTest, RestoresTheFileExactlyWhenTheLastLinkGoes) {
    ASSERT_TRUE(writeFile(resolvConf(), kHostFile));
    // A mode other than the common 0644, so that a restored file with merely default permissions
    // would be noticed.
    ASSERT_EQ(::chmod(QFile::encodeName(resolvConf()).constData(), 0640), 0);
    auto resolver = backend();
    const auto full = link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")},
                           {QStringLiteral("corp.example")}, true);
    ASSERT_FALSE(resolver.reflect({full}, {}).failed());
    EXPECT_TRUE(readFile(resolvConf()).contains("nameserver 10.8.0.1\n"));
    EXPECT_FALSE(readFile(resolvConf()).contains("192.0.2.53"));

    // A second tunnel, then the first one gone: the file builds on the host's, not on ours.
    const auto split = link(QStringLiteral("utun8"), {QStringLiteral("10.9.0.1")}, {}, false);
    // The first argument is the complete set of links wanted now, not an addition to the earlier
    // one; the second names the links that have gone.
    ASSERT_FALSE(resolver.reflect({full, split}, {}).failed());
    ASSERT_FALSE(resolver.reflect({split}, {QStringLiteral("utun7")}).failed());
    // The host's server can be first again only if the text was composed from the saved host file,
    // since the file in place had lost that server when the full tunnel came.
    EXPECT_EQ(settingLines(readFile(resolvConf())).first(), "nameserver 192.0.2.53");
    EXPECT_FALSE(readFile(resolvConf()).contains("10.8.0.1"));

    ASSERT_FALSE(resolver.reflect({}, {QStringLiteral("utun8")}).failed());
    EXPECT_EQ(readFile(resolvConf()), kHostFile);
    // Mode 0640 shows up as five flags, because Qt reports the rights of the current user, here
    // the owner, beside those of the owner.
    EXPECT_EQ(QFileInfo(resolvConf()).permissions(), QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ReadUser | QFile::WriteUser |
                                                         QFile::ReadGroup);
    // The saved copy has to go with the last link. Left behind, it would look like something still
    // to be restored.
    EXPECT_FALSE(QFileInfo::exists(
        m_root.file(QStringLiteral("var/lib/com.ostrelle.PathmoorHelper/resolv.conf.saved"))));
    // Nothing to do any more, and nothing done.
    ASSERT_FALSE(resolver.reflect({}, {}).failed());
    EXPECT_EQ(readFile(resolvConf()), kHostFile);
}

TEST_F(QFResolvConfBackendTest, RestoresASymbolicLinkAndAMissingFile) {
    const QString target = m_root.file(QStringLiteral("run/stub-resolv.conf"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()));
    ASSERT_TRUE(writeFile(target, kHostFile));
    // A relative target, so the link has to be put back with its exact text; a resolved absolute
    // path would not pass the comparison below.
    ASSERT_EQ(::symlink("../run/stub-resolv.conf", QFile::encodeName(resolvConf()).constData()), 0);
    const auto full = link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")}, {}, true);
    {
        // The backend lives only in this block. What the next one restores must therefore come
        // from disk and not from memory.
        auto resolver = backend();
        ASSERT_FALSE(resolver.reflect({full}, {}).failed());
        // The link itself is replaced by a regular file. Writing through it would have changed the
        // target.
        EXPECT_FALSE(QFileInfo(resolvConf()).isSymLink());
        // The link's target is the host's, and stays as it was.
        EXPECT_EQ(readFile(target), kHostFile);
    }
    // A helper started anew finds what to restore in its state folder.
    ASSERT_FALSE(backend().reflect({}, {QStringLiteral("utun7")}).failed());
    // readlink adds no terminating zero. The zero-filled buffer and the size reduced by one supply
    // it.
    char text[256] = {};
    ASSERT_GT(::readlink(QFile::encodeName(resolvConf()).constData(), text, sizeof text - 1), 0);
    EXPECT_STREQ(text, "../run/stub-resolv.conf");

    // Second half: the host has no resolv.conf at all when the tunnel comes up.
    ASSERT_TRUE(QFile::remove(resolvConf()));
    auto resolver = backend();
    ASSERT_FALSE(resolver.reflect({full}, {}).failed());
    EXPECT_TRUE(QFileInfo::exists(resolvConf()));
    // No link is named as gone here, and the empty set of wanted links is enough to bring the
    // host's state back.
    ASSERT_FALSE(resolver.reflect({}, {}).failed());
    // "Absent" is a state of its own to restore; an empty file in its place would not do.
    EXPECT_FALSE(QFileInfo::exists(resolvConf()));
}

TEST_F(QFResolvConfBackendTest, AFileRewrittenBySomeoneElseIsTheirs) {
    ASSERT_TRUE(writeFile(resolvConf(), kHostFile));
    auto resolver = backend();
    const auto full = link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")}, {}, true);
    ASSERT_FALSE(resolver.reflect({full}, {}).failed());
    // A DHCP client writes a new file while the tunnel is up.
    const QByteArray renewed = "nameserver 198.51.100.53\n";
    // From here on the copy saved earlier is out of date, and bringing it back would undo the DHCP
    // client's change.
    ASSERT_TRUE(writeFile(resolvConf(), renewed));

    // The next change builds on the new file, and the end brings the new file back.
    ASSERT_FALSE(resolver.reflect({full}, {}).failed());
    // The full tunnel replaces the renewed server just as it replaced the first one.
    EXPECT_FALSE(readFile(resolvConf()).contains("198.51.100.53"));
    ASSERT_FALSE(resolver.reflect({}, {}).failed());
    // The saved copy was renewed by the reflection before, so the end brings back the DHCP
    // client's file and not kHostFile.
    EXPECT_EQ(readFile(resolvConf()), renewed);

    // Rewritten again and then the tunnel ends: their file stays.
    ASSERT_FALSE(resolver.reflect({full}, {}).failed());
    const QByteArray other = "nameserver 203.0.113.53\n";
    ASSERT_TRUE(writeFile(resolvConf(), other));
    // This time no reflection came between the foreign write and the end, so the backend has to
    // notice by itself that the file in place is not the one it wrote.
    ASSERT_FALSE(resolver.reflect({}, {}).failed());
    EXPECT_EQ(readFile(resolvConf()), other);
}

TEST_F(QFResolvConfBackendTest, AFolderInPlaceOfTheFileIsAnErrorAndLeftAlone) {
    // mkpath makes a folder at the very path where the file belongs.
    ASSERT_TRUE(QDir().mkpath(resolvConf()));
    auto resolver = backend();
    EXPECT_TRUE(
        resolver
            .reflect({link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")}, {}, true)}, {})
            .failed());
    EXPECT_TRUE(QFileInfo(resolvConf()).isDir());
}

// A resolver file that cannot be replaced (immutable, as `chattr +i` makes it) while tunnels come
// and go: every reflection says so, and once the file can be written again the next one brings
// back the host's own file, not one written for a tunnel.
TEST_F(QFResolvConfBackendTest, AFileThatCannotBeWrittenIsAnErrorAndTheHostsFileComesBackLater) {
    REQUIRE_ROOT() << "needs root to make a file immutable";
    ASSERT_TRUE(writeFile(resolvConf(), kHostFile));
    auto resolver = backend();
    const auto full = link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")}, {}, true);
    const auto split = link(QStringLiteral("utun8"), {QStringLiteral("10.9.0.1")}, {}, false);
    ASSERT_FALSE(resolver.reflect({full}, {}).failed());
    // Kept to show that the failed attempts below leave the file as it was, without a partial
    // write.
    const QByteArray tunnelFile = readFile(resolvConf());
    {
        ImmutableFile immutable(resolvConf());
        // Not every file system supports the immutable flag. Without this check the write below
        // could succeed and the failure would point at the backend.
        ASSERT_TRUE(immutable.isImmutable()) << immutable.failure().toStdString();
        const QFStatus second = resolver.reflect({full, split}, {});
        ASSERT_TRUE(second.failed());
        EXPECT_TRUE(second.error().message.contains(QStringLiteral("Operation not permitted")))
            << second.error().message.toStdString();
        // Taking all tunnels away fails as well, because restoring is a write too. The saved copy
        // has to outlive this failure, or the last step would have nothing to bring back.
        EXPECT_TRUE(
            resolver.reflect({}, {QStringLiteral("utun7"), QStringLiteral("utun8")}).failed());
        EXPECT_EQ(readFile(resolvConf()), tunnelFile);
        // Hidden entries are listed too, so a temporary file whose name starts with a dot would be
        // found.
        EXPECT_EQ(QDir(m_root.file(QStringLiteral("etc"))).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QStringLiteral("resolv.conf")})
            << "no temporary file left beside it";
    }
    // Both lists are empty, as the links were already reported gone in the failed attempt. The
    // restoration still owed must not depend on their being named again.
    ASSERT_FALSE(resolver.reflect({}, {}).failed());
    EXPECT_EQ(readFile(resolvConf()), kHostFile);
}

// A resolver file on a read-only mount (a container's, bind-mounted read-only over /etc's): it
// can be neither replaced nor rewritten in place, and setting DNS says so and leaves no backup
// that would name a file never written.
TEST_F(QFResolvConfBackendTest, AReadOnlyResolverFileIsAnErrorAndLeavesNoBackup) {
    REQUIRE_ROOT() << "needs root for a mount";
    ASSERT_TRUE(writeFile(resolvConf(), kHostFile));
    const QString saved =
        m_root.file(QStringLiteral("var/lib/com.ostrelle.PathmoorHelper/resolv.conf.saved"));
    ASSERT_TRUE(runInScratchNamespaces(true, [&] {
        // Binding the file over itself turns it into a mount point of its own, which the next line
        // can make read-only without touching the rest of the folder.
        ASSERT_TRUE(bindMountOver(resolvConf(), resolvConf()));
        // With "bind" the remount changes this one mount and not the whole file system beneath it.
        ASSERT_EQ(runShell(QStringLiteral("mount -o remount,bind,ro '%1'").arg(resolvConf())), 0);
        auto resolver = backend();
        const QFStatus status = resolver.reflect(
            {link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")}, {}, true)}, {});
        ASSERT_TRUE(status.failed());
        EXPECT_TRUE(status.error().message.contains(QStringLiteral("Read-only file system")))
            << status.error().message.toStdString();
        EXPECT_EQ(readFile(resolvConf()), kHostFile);
        // The host's file was not replaced, so a saved copy would wrongly tell a later start that
        // there is something to restore.
        EXPECT_FALSE(QFileInfo::exists(saved));
    }));
}

// A state folder on a full file system: the copy of the host's file cannot be kept, so the file
// is not touched (nothing could bring it back after a crash), and no empty copy is left.
TEST_F(QFResolvConfBackendTest, AFullStateFolderLeavesTheFileUntouched) {
    REQUIRE_ROOT() << "needs root for a mount";
    ASSERT_TRUE(writeFile(resolvConf(), kHostFile));
    const QString saved =
        m_root.file(QStringLiteral("var/lib/com.ostrelle.PathmoorHelper/resolv.conf.saved"));
    // The folder has to exist before a file system can be mounted over it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(saved).absolutePath()));
    ASSERT_TRUE(runInScratchNamespaces(true, [&] {
        // The small file system covers just the state folder. The folder of resolv.conf stays
        // writable, so the error can only come from saving the copy.
        FullFolder full(QFileInfo(saved).absolutePath());
        ASSERT_TRUE(full.isMounted());
        // Uses up the space first, so that the backend's write of the copy is the one that finds
        // none.
        ASSERT_TRUE(full.fill());
        auto resolver = backend();
        const QFStatus status = resolver.reflect(
            {link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")}, {}, true)}, {});
        ASSERT_TRUE(status.failed());
        EXPECT_TRUE(status.error().message.contains(QStringLiteral("No space left on device")))
            << status.error().message.toStdString();
        EXPECT_EQ(readFile(resolvConf()), kHostFile);
        // Checked while the full file system is still mounted; outside the namespaces the path
        // would show the folder beneath it.
        EXPECT_FALSE(QFileInfo::exists(saved));
    }));
}

// The real resolver of the C library, inside a mount namespace whose /etc/resolv.conf is a file
// of the test's own: the bind mount cannot be replaced by a rename, so it is rewritten in place.
TEST(QFResolvConfBackendSystem, TheCLibraryResolverSeesTheTunnelAndThenTheHostAgain) {
    REQUIRE_ROOT() << "needs root for a mount namespace";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString source = folder.filePath(QStringLiteral("resolv.conf"));
    ASSERT_TRUE(writeFile(source, "nameserver 192.0.2.53\nsearch home.example\n"));
    const QString backup = folder.filePath(QStringLiteral("state/resolv.conf.saved"));
    // An /etc of the test's own, so even the temporary files of a write stay out of the host's.
    const QString etc = folder.filePath(QStringLiteral("etc"));
    ASSERT_TRUE(QDir().mkpath(etc));
    // An empty file that serves as the mount point for `source`, since a file can be bound only
    // over something that exists.
    ASSERT_TRUE(writeFile(etc + QStringLiteral("/resolv.conf"), {}));

    // Asks the C library which server it would use first. Each call fills a state of its own from
    // /etc/resolv.conf, so it sees the present file and not settings the process loaded earlier.
    // An empty text means that the setup failed.
    const auto firstServer = [] {
        struct __res_state state {};
        if (res_ninit(&state) != 0) {
            return QString();
        }
        // Large enough for an IPv4 address in text form; the servers in this test are all IPv4.
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &state.nsaddr_list[0].sin_addr, text, sizeof text);
        const QString server = QString::fromLatin1(text);
        res_nclose(&state);
        return server;
    };

    // An assertion that fails inside the lambda leaves only the lambda. The flag, set on its last
    // line, shows that every step was reached.
    bool ran = false;
    const bool entered = runInScratchNamespaces(true, [&] {
        // The order matters: the folder goes over /etc first and the file on top of it. The other
        // way round, the folder's mount would hide the file's.
        ASSERT_TRUE(bindMountOver(etc, QStringLiteral("/etc")));
        ASSERT_TRUE(bindMountOver(source, QStringLiteral("/etc/resolv.conf")));
        // The paths are passed in, because this test works on the real /etc/resolv.conf of the
        // namespace and not on a test root; the backup goes to the temporary folder.
        QFResolvConfBackend resolver({QStringLiteral("/etc/resolv.conf"), backup});
        EXPECT_EQ(firstServer(), QStringLiteral("192.0.2.53"));
        ASSERT_FALSE(resolver
                         .reflect({link(QStringLiteral("utun7"), {QStringLiteral("10.8.0.1")},
                                        {QStringLiteral("corp.example")}, true)},
                                  {})
                         .failed());
        EXPECT_EQ(firstServer(), QStringLiteral("10.8.0.1"));
        ASSERT_FALSE(resolver.reflect({}, {QStringLiteral("utun7")}).failed());
        EXPECT_EQ(firstServer(), QStringLiteral("192.0.2.53"));
        ran = true;
    });
    ASSERT_TRUE(entered);
    EXPECT_TRUE(ran);
    // Read outside the namespaces. A bind mount shows the same file under a second path, so the
    // writes in place reached `source`, and its text has to be back exactly.
    EXPECT_EQ(readFile(source), QByteArray("nameserver 192.0.2.53\nsearch home.example\n"));
}
