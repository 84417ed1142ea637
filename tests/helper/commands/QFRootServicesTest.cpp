/*
 * Runs the helper's root commands (reading a file, copying the shared configurations, getting and
 * setting secure settings) inside the test process and checks both the reply maps and what is left
 * on disk. The fixture plays the client: it makes a socket pair, takes its own process as the
 * peer, builds authorization strings from those credentials and passes each request through
 * validation and then processing. A recording authority, installed for the life of the fixture,
 * decides whether a well-formed authorization is granted. Preferences are shared across the
 * process, so they are reset around each test and again between rounds that must start from the
 * file.
 */
#include "helper/commands/QFRootServices.h"

#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/ipc/admission/QFAuthorizationExternalForm.h"
#include "framework/platform/process/QFPeerProcess.h"
#include "helper/service/QFTolvaneHelper.h"
#include "helper/system/QFPrivateTreeCopy.h"

#include "framework/core/propertylists/QFPropertyList.h"
#include "tests/support/fakes/RecordingAuthority.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/files/UntrustedItem.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

namespace {

const QString kStatus = QStringLiteral("status");
const QString kAuthorization = QStringLiteral("authorization");
constexpr uid_t kNobody = 65534;

/// Counts opens and reads of one file, to show that a refused request read nothing.
class FileWatch {
public:
    // Non-blocking, because touched() also reads when no event is queued; a blocking descriptor
    // would hang the test that expects silence. The check below is EXPECT because a fatal
    // assertion returns from its function, which a constructor does not allow.
    explicit FileWatch(const QString& path) : m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(::inotify_add_watch(m_inotify.get(), QFile::encodeName(path).constData(),
                                      IN_OPEN | IN_ACCESS),
                  0);
    }
    // With nothing queued the read returns -1 and the answer is false. A successful read takes
    // events off the queue, so a later call reports newer ones. A failed watch would also look
    // like "untouched", which is why the constructor checks that it was added.
    bool touched() const {
        char events[4096];
        return ::read(m_inotify.get(), events, sizeof events) > 0;
    }

private:
    QFFileDescriptor m_inotify;
};

class QFRootServicesTest : public ::testing::Test {
protected:
    // Runs after the members are initialised, so the helper and the channel exist by now. A fatal
    // failure here keeps the test body from running.
    void SetUp() override {
        QFPreferences::resetSharedPreferences();
        ASSERT_TRUE(QDir().mkpath(QFPaths::rooted(QStringLiteral("/tmp"))));
        ASSERT_TRUE(QDir().mkpath(QFPaths::path(QFPaths::Key::HelperFilesFolder)));
    }
    // Runs before the fixture's members are destroyed, so the shared store is dropped while the
    // temporary root is still there.
    void TearDown() override { QFPreferences::resetSharedPreferences(); }

    /// The process at the other end of the test's channel: this one, as the listener pins it.
    QFPeerCredentials requester() const { return m_client->peerCredentials(); }

    /// An authorization string naming `maker`, made as the client half makes its own.
    static QString authorizationFor(const QFPeerCredentials& maker) {
        const QFResult<QFAuthorizationExternalForm> form =
            QFAuthorizationExternalForm::madeBy(maker);
        EXPECT_TRUE(form.ok());
        // The form travels as base64 text. If it could not be made, the test is already marked
        // failed and the empty string stands in for it.
        return form ? QString::fromLatin1(form.value().bytes().toBase64()) : QString();
    }

    /// A channel whose peer is this process, pinned as the listener pins its clients. As root the
    /// socket is made with the effective ids of "nobody" (SO_PEERCRED records them), so the copy's
    /// owner is not the helper's.
    std::shared_ptr<QFTolvaneIPCConnection> channel() {
        // The group is switched first: once the effective user is no longer 0, the process may not
        // take on a group it does not hold. seteuid leaves the saved user id alone, so the way
        // back to 0 stays open, and the user is restored before the group. Without root the ids
        // stay as they are, and the requester is the user who runs the tests.
        const bool asRoot = ::geteuid() == 0;
        if (asRoot) {
            EXPECT_EQ(::setegid(kNobody), 0);
            EXPECT_EQ(::seteuid(kNobody), 0);
        }
        int fds[2] = {-1, -1};
        // The kernel records the peer's credentials when the pair is made, so this call has to
        // stand between the switch to "nobody" and the switch back.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        if (asRoot) {
            EXPECT_EQ(::seteuid(0), 0);
            EXPECT_EQ(::setegid(0), 0);
        }
        // Keeps the far end open for as long as the fixture lives; closing it here would look to
        // the connection like a client that hung up.
        m_peers.emplace_back(fds[1]);
        // Has to read the peer from the raw descriptor before the connection takes ownership of
        // fds[0] below.
        QFResult<QFPeerProcess> peer = QFPeerProcess::ofSocket(fds[0]);
        EXPECT_TRUE(peer.ok()) << peer.error().message.toStdString();
        auto connection = QFTolvaneIPCConnection::suspendedConnectionWithConnection(
            QFFileDescriptor(fds[0]), {}, false);
        // Moving the value out is valid just for a successful result. After a failure the
        // connection stays unpinned and the test is already marked failed.
        if (peer) {
            connection->pinPeer(std::move(peer).value(), {});
        }
        return connection;
    }

    // Passes one map through validation and then processing, in the order the two steps depend on.
    // Both checks are non-fatal, so a missing reply comes back as an empty map, which then differs
    // from any expected reply that has a status.
    QVariantMap request(const QString& command, QVariantMap content) {
        EXPECT_TRUE(m_helper->validateCommand(command, content));
        const auto reply = m_helper->processCommand(command, content, m_client);
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(QVariantMap{});
    }
    // Makes a fresh authorization string for each request and replaces one already present in the
    // content. Tests of bad strings therefore call request() directly.
    QVariantMap authorized(const QString& command, QVariantMap content) {
        content.insert(kAuthorization, authorizationFor(requester()));
        return request(command, content);
    }

    // A fatal assertion in here leaves this function, not the calling test. The file is flushed
    // and closed when it goes out of scope, so its content is in place for the next step.
    static void writeFile(const QString& path, const QByteArray& content) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        ASSERT_EQ(file.write(content), content.size());
    }

    // Members are initialised in the order of declaration, and the later ones need the earlier
    // ones: the helper's socket path comes from the root, the installed authority wraps the
    // recording one, and channel() appends to m_peers. Destruction runs the other way, so the
    // client goes before the descriptors and the root.
    TemporaryRoot m_root;
    // Tests that never call setGrants() still expect "OK", so they rely on this authority granting
    // from the start.
    std::shared_ptr<RecordingAuthority> m_authority = std::make_shared<RecordingAuthority>();
    InstalledAuthority m_installedAuthority{m_authority};
    std::shared_ptr<QFTolvaneHelper> m_helper = QFTolvaneHelper::create(
        {m_root.file(QStringLiteral("helper.socket")), std::chrono::milliseconds(60'000)});
    std::vector<QFFileDescriptor> m_peers;
    // Must stay below m_peers, because channel() stores the far end of the socket pair there while
    // this initialiser runs.
    std::shared_ptr<QFTolvaneIPCConnection> m_client = channel();
};

// ---- authorization ----------------------------------------------------------------------------

TEST_F(QFRootServicesTest, RefusedAuthorizationTouchesNothing) {
    const QString file = m_root.file(QStringLiteral("readable.txt"));
    writeFile(file, "text");
    const QString shared =
        QFPaths::rooted(QString::fromLatin1(QFRootServices::kWendbrookSharedFolder));
    ASSERT_TRUE(QDir().mkpath(shared));
    // With a real configuration in place the copy could succeed, so AUTHFAIL further down cannot
    // be mistaken for a missing source.
    writeFile(shared + QStringLiteral("/one.conf"), "remote x");
    // Set up after the file was written; otherwise the test's own open would count as a touch.
    const FileWatch watch(file);

    struct Case {
        const char* name;
        bool authorityGrants;
        QString authorization;
    };
    // Same user, group and start time, with just the process id off by one, so a check that
    // compared users alone would let this string through.
    const QFPeerCredentials other{requester().pid + 1, requester().uid, requester().gid,
                                  requester().startTime};
    // In the first case the string is good and the authority says no. In the other three the
    // authority would grant, so the refusal has to come from the string itself.
    const std::vector<Case> cases = {
        {"authority refuses", false, authorizationFor(requester())},
        {"not base64 of 32 bytes", true, QStringLiteral("bm9wZQ==")},
        {"empty", true, QString()},
        {"made by another process", true, authorizationFor(other)},
    };
    for (const Case& refused : cases) {
        SCOPED_TRACE(refused.name);
        m_authority->setGrants(refused.authorityGrants);
        const QVariantMap authfail{{kStatus, QStringLiteral("AUTHFAIL")}};
        // Compares the whole map, so a refused reply may hold nothing besides its status: no file
        // data, no folder name.
        EXPECT_EQ(request(QStringLiteral("readFile"), {{QStringLiteral("path"), file},
                                                       {kAuthorization, refused.authorization}}),
                  authfail);
        EXPECT_EQ(request(QStringLiteral("readWendbrookConnections"),
                          {{kAuthorization, refused.authorization}}),
                  authfail);
        EXPECT_EQ(request(QStringLiteral("setSecureGlobalSetting"),
                          {{QStringLiteral("setting"), QStringLiteral("AllowUnsafeCommands")},
                           {QStringLiteral("value"), 1},
                           {kAuthorization, refused.authorization}}),
                  authfail);
    }
    EXPECT_FALSE(watch.touched()) << "the file was opened or read";
    EXPECT_TRUE(
        QDir(QFPaths::rooted(QStringLiteral("/tmp")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
            .isEmpty())
        << "a copy was made";
    EXPECT_FALSE(QFile::exists(QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile)))
        << "a setting was written";
    // Reading a setting takes no authorization, so this goes through request() without a string.
    // It shows that the refused writes did not change the value held in memory either.
    EXPECT_FALSE(request(QStringLiteral("getSecureGlobalSetting"),
                         {{QStringLiteral("setting"), QStringLiteral("AllowUnsafeCommands")}})
                     .value(QStringLiteral("setting"))
                     .toBool());

    // The same requests with a valid string do reach the file: the watch sees them.
    m_authority->setGrants(true);
    EXPECT_EQ(
        authorized(QStringLiteral("readFile"), {{QStringLiteral("path"), file}}).value(kStatus),
        QStringLiteral("OK"));
    EXPECT_TRUE(watch.touched());
}

// ---- readFile ---------------------------------------------------------------------------------

TEST_F(QFRootServicesTest, ReadFileHandsOutOnlyRegularUTF8FilesUpToTheCap) {
    const QString folder = m_root.path();
    const QString text = QStringLiteral("remote vpn.example.com\nGrüße ✓\n");
    writeFile(folder + QStringLiteral("/text.conf"), text.toUtf8());
    // The length is given because the data holds a zero byte: without it QByteArray would stop
    // after two bytes instead of eight. The byte 0xff cannot occur in UTF-8, so the content is not
    // text.
    writeFile(folder + QStringLiteral("/raw.bin"), QByteArray("\xff\xfe\x00\x80 raw", 8));
    ASSERT_TRUE(
        QFile::link(folder + QStringLiteral("/text.conf"), folder + QStringLiteral("/link.conf")));
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/real")));
    writeFile(folder + QStringLiteral("/real/inner.conf"), "inner");
    // The folder is the link here and the file inside it is regular. It is the counterpart of
    // link.conf, where the last component is the link.
    ASSERT_TRUE(QFile::link(folder + QStringLiteral("/real"), folder + QStringLiteral("/above")));
    // Sparse files: their size is what counts, not the blocks they use.
    for (const auto& [name, size] : {std::pair{"cap.bin", QFRootServices::kReadFileLimit},
                                     std::pair{"over.bin", QFRootServices::kReadFileLimit + 1}}) {
        // Growing an empty file fills it with zero bytes, and those are valid UTF-8. cap.bin can
        // therefore succeed on its content, and the one extra byte of over.bin is what makes it
        // fail.
        QFile sparse(folder + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        ASSERT_TRUE(sparse.resize(size));
    }

    struct Case {
        const char* name;
        QString path;
        const char* status;
    };
    // The limit is inclusive: kReadFileLimit bytes pass and one more fails. /dev/zero reports a
    // size of 0 yet never ends, so a check of the size alone would not stop it; the kind of file
    // has to count as well.
    const std::vector<Case> cases = {
        {"regular UTF-8 file", folder + QStringLiteral("/text.conf"), "OK"},
        {"link in a folder above the file", folder + QStringLiteral("/above/inner.conf"), "OK"},
        {"exactly the cap", folder + QStringLiteral("/cap.bin"), "OK"},
        {"raw bytes", folder + QStringLiteral("/raw.bin"), "FAIL"},
        {"missing", folder + QStringLiteral("/missing.conf"), "FAIL"},
        {"symbolic link as last component", folder + QStringLiteral("/link.conf"), "FAIL"},
        {"one byte over the cap", folder + QStringLiteral("/over.bin"), "FAIL"},
        {"/dev/zero", QStringLiteral("/dev/zero"), "FAIL"},
        {"a folder", folder, "FAIL"},
    };
    for (const Case& read : cases) {
        SCOPED_TRACE(read.name);
        const QVariantMap reply =
            authorized(QStringLiteral("readFile"), {{QStringLiteral("path"), read.path}});
        EXPECT_EQ(reply.value(kStatus), QString::fromLatin1(read.status));
        if (QLatin1String(read.status) == QLatin1String("FAIL")) {
            EXPECT_EQ(reply.size(), 1) << "a failure carries nothing but its status";
        }
    }
    // The table above looks at the status alone. This read checks that the text comes back
    // unchanged, including its characters outside ASCII.
    const QVariantMap reply =
        authorized(QStringLiteral("readFile"),
                   {{QStringLiteral("path"), folder + QStringLiteral("/text.conf")}});
    EXPECT_EQ(reply.value(QStringLiteral("data")), text);
}

// Opening a FIFO for reading normally waits until someone opens it for writing. The request must
// answer without such a writer, and with the same bare failure as other unsuitable files.
TEST_F(QFRootServicesTest, ReadFileOfAFifoWithoutWriterFailsAtOnce) {
    const QString fifo = m_root.file(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Runs on its own thread so that a blocked read shows up as a timeout. The future waits for
    // its thread when it is destroyed, so a test that ended with the reader still stuck would hang
    // there; opening the write end below prevents that.
    auto reply = std::async(std::launch::async, [&] {
        return authorized(QStringLiteral("readFile"), {{QStringLiteral("path"), fifo}});
    });
    const bool answered = reply.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
        // Release the blocked reader so the test can end.
        QFFileDescriptor writer(::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_CLOEXEC));
    }
    ASSERT_TRUE(answered) << "readFile blocked on a FIFO";
    EXPECT_EQ(reply.get(), (QVariantMap{{kStatus, QStringLiteral("FAIL")}}));
}

// ---- readWendbrookConnections -----------------------------------------------------------------

class SharedConfigurationCopyTest : public QFRootServicesTest {
protected:
    QString sharedFolder() const {
        return QFPaths::rooted(QString::fromLatin1(QFRootServices::kWendbrookSharedFolder));
    }
    // Includes hidden entries and, through QDir::System, broken links and special files, so a
    // partial copy under an unusual name is still counted.
    QStringList copiesMade() const {
        return QDir(QFPaths::rooted(QStringLiteral("/tmp")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
};

// The source folder does not exist at first. A refused requester gets AUTHFAIL and not ERROR, so
// the reply does not tell them whether the folder is there.
TEST_F(SharedConfigurationCopyTest, MissingSourceIsAnErrorAfterTheAuthorizationCheck) {
    m_authority->setGrants(false);
    EXPECT_EQ(authorized(QStringLiteral("readWendbrookConnections"), {}),
              (QVariantMap{{kStatus, QStringLiteral("AUTHFAIL")}}));
    m_authority->setGrants(true);
    EXPECT_EQ(authorized(QStringLiteral("readWendbrookConnections"), {}),
              (QVariantMap{{kStatus, QStringLiteral("ERROR")}}));
    // One question for each request so far: the refused one reached the authority too.
    EXPECT_EQ(m_authority->questions().size(), 2);

    // A file where the folder should be is no folder either.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(sharedFolder()).path()));
    // Just the parent folder was made above, which leaves this name free for a plain file.
    writeFile(sharedFolder(), "not a folder");
    EXPECT_EQ(authorized(QStringLiteral("readWendbrookConnections"), {}),
              (QVariantMap{{kStatus, QStringLiteral("ERROR")}}));
    EXPECT_TRUE(copiesMade().isEmpty());
}

TEST_F(SharedConfigurationCopyTest, CopyBelongsToTheRequesterAloneAndLinksStayLinks) {
    const QString shared = sharedFolder();
    ASSERT_TRUE(QDir().mkpath(shared + QStringLiteral("/Office.tblk/keys")));
    writeFile(shared + QStringLiteral("/Office.tblk/config.ovpn"), "remote office.example.com\n");
    writeFile(shared + QStringLiteral("/Office.tblk/keys/client.key"), "key");
    writeFile(shared + QStringLiteral("/notes.txt"), "notes");
    // Far wider than the 0600 expected of the copy, so a copy that carried over the source's mode
    // would be noticed.
    ASSERT_EQ(::chmod(QFile::encodeName(shared + QStringLiteral("/notes.txt")).constData(), 0777),
              0);
    // A root-only file outside the source, reached through a link inside it.
    const QString secret = m_root.file(QStringLiteral("secret.txt"));
    writeFile(secret, "root only");
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(secret, shared + QStringLiteral("/outside")));
    // A relative target, unlike the absolute one of "outside". It must be copied as text and not
    // resolved to a full path.
    ASSERT_EQ(
        ::symlink("notes.txt", QFile::encodeName(shared + QStringLiteral("/inside")).constData()),
        0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(shared + QStringLiteral("/pipe")).constData(), 0600), 0);

    const QVariantMap reply = authorized(QStringLiteral("readWendbrookConnections"), {});
    ASSERT_EQ(reply.value(kStatus), QStringLiteral("OK"));
    const QString copy = reply.value(QStringLiteral("directory")).toString();
    EXPECT_EQ(QFileInfo(copy).path(), QFPaths::rooted(QStringLiteral("/tmp")));
    // The folder name has the form of an upper-case UUID: groups of 8, 4, 4, 4 and 12 hexadecimal
    // digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(QFileInfo(copy).fileName())
                    .hasMatch())
        << copy.toStdString();

    // When the tests run as root this is "nobody", so files left in root's ownership fail the
    // checks below. Otherwise it is the user who runs the tests.
    const QFPeerCredentials owner = requester();
    struct Expected {
        const char* relative;
        mode_t type;
    };
    const std::vector<Expected> items = {
        {"", S_IFDIR},
        {"/Office.tblk", S_IFDIR},
        {"/Office.tblk/keys", S_IFDIR},
        {"/Office.tblk/config.ovpn", S_IFREG},
        {"/Office.tblk/keys/client.key", S_IFREG},
        {"/notes.txt", S_IFREG},
        {"/outside", S_IFLNK},
        {"/inside", S_IFLNK},
    };
    for (const Expected& item : items) {
        SCOPED_TRACE(item.relative);
        struct stat status {};
        // lstat looks at the link itself; stat would follow it and report the type and owner of
        // the target.
        ASSERT_EQ(
            ::lstat(QFile::encodeName(copy + QLatin1String(item.relative)).constData(), &status),
            0);
        EXPECT_EQ(status.st_mode & S_IFMT, item.type);
        EXPECT_EQ(status.st_uid, owner.uid);
        EXPECT_EQ(status.st_gid, owner.gid);
        // Permissions are checked for folders and files alone, since Linux does not use the mode
        // bits of a symbolic link.
        if (item.type == S_IFDIR) {
            EXPECT_EQ(status.st_mode & 07777, 0700u);
        } else if (item.type == S_IFREG) {
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        }
    }
    QFile config(copy + QStringLiteral("/Office.tblk/config.ovpn"));
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    EXPECT_EQ(config.readAll(), QByteArray("remote office.example.com\n"));
    // The links keep their target text; nothing of the file outside was copied.
    EXPECT_EQ(QFile::symLinkTarget(copy + QStringLiteral("/outside")), secret);
    // readlink adds no terminating zero. The zeroed buffer and the size reduced by one keep the
    // text terminated for the comparison; "notes.txt" is 9 characters long.
    char target[64] = {};
    EXPECT_EQ(::readlink(QFile::encodeName(copy + QStringLiteral("/inside")).constData(), target,
                         sizeof target - 1),
              9);
    EXPECT_STREQ(target, "notes.txt");
    EXPECT_FALSE(QFileInfo::exists(copy + QStringLiteral("/pipe"))) << "a FIFO is skipped";

    // Each request makes a fresh folder.
    const QVariantMap again = authorized(QStringLiteral("readWendbrookConnections"), {});
    ASSERT_EQ(again.value(kStatus), QStringLiteral("OK"));
    // The first copy stays where it is, so two successful requests leave two folders.
    EXPECT_NE(again.value(QStringLiteral("directory")).toString(), copy);
    EXPECT_EQ(copiesMade().size(), 2);
}

TEST_F(SharedConfigurationCopyTest, FailedCopyLeavesNothingBehind) {
    // Folders nested deeper than the copy allows make it fail half-way.
    QString deep = sharedFolder() + QStringLiteral("/top.conf");
    ASSERT_TRUE(QDir().mkpath(sharedFolder()));
    writeFile(deep, "first");
    deep = sharedFolder();
    // Both ends count, so the loop adds kMaxDepth + 2 levels. With a limit of 3, depth would run
    // from 0 to 4 and make five nested folders.
    for (int depth = 0; depth <= QFPrivateTreeCopy::kMaxDepth + 1; ++depth) {
        deep += QStringLiteral("/d");
    }
    ASSERT_TRUE(QDir().mkpath(deep));
    writeFile(deep + QStringLiteral("/bottom.conf"), "last");

    EXPECT_EQ(authorized(QStringLiteral("readWendbrookConnections"), {}),
              (QVariantMap{{kStatus, QStringLiteral("ERROR")}}));
    // The listing includes hidden entries, so both a half-filled folder and a leftover under a
    // hidden name would fail here.
    EXPECT_TRUE(copiesMade().isEmpty()) << copiesMade().join(QLatin1Char(' ')).toStdString();
}

// ---- secure settings --------------------------------------------------------------------------

TEST_F(QFRootServicesTest, SecureSettingRoundTrip) {
    const QString setting = QStringLiteral("AllowOpenVPNScripts");
    const auto get = [&] {
        return request(QStringLiteral("getSecureGlobalSetting"),
                       {{QStringLiteral("setting"), setting}});
    };
    // A setting that was never written answers "OK" with false; it is not an error.
    EXPECT_EQ(get(),
              (QVariantMap{{kStatus, QStringLiteral("OK")}, {QStringLiteral("setting"), false}}));

    struct Case {
        const char* name;
        QVariant value;
        bool stored;
    };
    // A number counts as true when it is not zero. Two cases catch a conversion to int: 0.5 would
    // be cut to 0, and 2 to the power of 40 has 32 zero low bits. The first nine cases each flip
    // the stored value, so a set that had no effect shows up at once.
    const std::vector<Case> cases = {
        {"one", 1, true},
        {"zero", 0, false},
        {"two", 2, true},
        {"zero again", 0, false},
        {"minus one", -1, true},
        {"boolean false", false, false},
        {"a half", 0.5, true},
        {"zero as double", 0.0, false},
        {"boolean true", true, true},
        {"large", qint64(1) << 40, true},
    };
    for (const Case& set : cases) {
        SCOPED_TRACE(set.name);
        EXPECT_EQ(authorized(
                      QStringLiteral("setSecureGlobalSetting"),
                      {{QStringLiteral("setting"), setting}, {QStringLiteral("value"), set.value}}),
                  (QVariantMap{{kStatus, QStringLiteral("OK")}}));
        EXPECT_EQ(get(), (QVariantMap{{kStatus, QStringLiteral("OK")},
                                      {QStringLiteral("setting"), set.stored}}));
        // The file was rewritten: a store that reads it anew sees the same value.
        EXPECT_EQ(QFPreferences(QFPreferences::Mode::SecureGlobal).boolForKey(setting), set.stored);
    }
    // An unknown name gets the same answer as a known setting that is unset.
    EXPECT_EQ(request(QStringLiteral("getSecureGlobalSetting"),
                      {{QStringLiteral("setting"), QStringLiteral("NoSuchSetting")}}),
              (QVariantMap{{kStatus, QStringLiteral("OK")}, {QStringLiteral("setting"), false}}));
}

// A folder others could write once may have left anything at the settings' name: a link to a
// user's file that allows unsafe commands, a dangling link, a FIFO, a user's own file, a hard link
// to a file of root's that is not the settings. The helper takes none of them: it answers the
// shipped values, never waits on the item, and a set writes a new file of root's in the folder
// without reaching what the item leads to.
TEST_F(QFRootServicesTest, SecureSettingsComeOnlyFromAFileOfRootsOwn) {
    REQUIRE_ROOT() << "needs root to make files of other users";
    using namespace std::chrono_literals;
    const QString file = QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
    // Each entry differs from the value expected below, so anything taken from the planted item
    // shows up in an answer.
    const QByteArray allowingAll =
        QFPropertyList::serialize(QVariantMap{{QStringLiteral("AllowUnsafeCommands"), true},
                                              {QStringLiteral("AllowOpenVPNScripts"), true},
                                              {QStringLiteral("BackupServiceUnits"),
                                               QVariantList{QStringLiteral("ssh.service"),
                                                            QStringLiteral("cron.service")}}},
                                  QFPropertyList::Format::XML)
            .value();
    // Returns the raw variant and not a bool, so a reply without a value does not pass for false.
    const auto setting = [&](const char* name) {
        return request(QStringLiteral("getSecureGlobalSetting"),
                       {{QStringLiteral("setting"), QString::fromLatin1(name)}})
            .value(QStringLiteral("setting"));
    };
    for (const UntrustedItem::Kind kind : UntrustedItem::kAll) {
        // Drops what the previous round loaded, so that this round's answers depend on the item
        // placed below. The removal that follows clears the name with the ".untrusted" suffix for
        // the same reason.
        QFPreferences::resetSharedPreferences();
        QFile::remove(file + QStringLiteral(".untrusted"));
        const UntrustedItem item(kind, file, m_root.file(QStringLiteral("elsewhere")), allowingAll);
        SCOPED_TRACE(item.name().toStdString());
        ASSERT_EQ(item.failure(), QString());

        // Starts out invalid, which differs from false, so the comparison below also fails if the
        // request never delivered a value.
        QVariant unsafe;
        EXPECT_TRUE(endsWithin(
            10s, [&] { unsafe = setting("AllowUnsafeCommands"); }, item))
            << "the helper waited on what stands at the settings' name";
        EXPECT_EQ(unsafe, QVariant(false));
        EXPECT_TRUE(item.wasSetAside());

        QVariantMap reply;
        EXPECT_TRUE(endsWithin(
            10s,
            [&] {
                // Writes 0 for a setting that the planted data turns on. Because the set must
                // produce a new file, this is also where foreign values could slip in if old
                // content were merged.
                reply =
                    authorized(QStringLiteral("setSecureGlobalSetting"),
                               {{QStringLiteral("setting"), QStringLiteral("AllowOpenVPNScripts")},
                                {QStringLiteral("value"), 0}});
            },
            item));
        EXPECT_EQ(reply, (QVariantMap{{kStatus, QStringLiteral("OK")}}));
        EXPECT_TRUE(item.leftOutsideAlone());
        EXPECT_TRUE(isRootsOwnFile(file, 0744));
        // What was confirmed is what the helper reads at its next start.
        std::optional<QFPreferences> next;
        EXPECT_TRUE(endsWithin(
            10s, [&] { next.emplace(QFPreferences::Mode::SecureGlobal); }, item));
        EXPECT_FALSE(next->boolForKey(QStringLiteral("AllowOpenVPNScripts")));
        EXPECT_FALSE(next->boolForKey(QStringLiteral("AllowUnsafeCommands")));
        // The planted data lists two services here. An empty list shows that the new file took
        // over nothing from it.
        EXPECT_EQ(next->arrayForKey(QStringLiteral("BackupServiceUnits")), QVariantList());
    }
}

// "OK" only once the value is in the file: what the helper keeps in memory alone is gone at its
// next start, and a settings file it cannot read is the administrator's to mend, not to replace.
TEST_F(QFRootServicesTest, ASettingThatIsNotWrittenIsAnError) {
    const QString setting = QStringLiteral("AllowOpenVPNScripts");
    const QString file = QFPaths::path(QFPaths::Key::SecureGlobalSettingsFile);
    const QString folder = QFPaths::path(QFPaths::Key::HelperFilesFolder);
    // Breaks off in the middle of a tag, so it cannot be parsed as a property list although it
    // names the setting.
    const QByteArray damaged = "<plist><dict><key>AllowOpenVPNScripts</key><fal";
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        QByteArray left; ///< the file's bytes afterwards; empty: no file
    };
    const Case cases[] = {
        {"the folder is gone", [&] { ASSERT_TRUE(QDir(folder).removeRecursively()); }, {}},
        {"a file stands where the folder should be",
         [&] {
             // The assertion leaves just this lambda, so the round would carry on with its checks
             // after a failure here.
             ASSERT_TRUE(QDir(folder).removeRecursively());
             writeFile(folder, "not a folder");
         },
         {}},
        {"the settings cannot be read", [&] { writeFile(file, damaged); }, damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFPreferences::resetSharedPreferences();
        // Clears the plain file that the second case leaves at the folder's name, which mkpath
        // could not get past. On a real folder the removal fails and changes nothing, so its
        // result is not checked.
        QFile::remove(folder);
        ASSERT_TRUE(QDir().mkpath(folder));
        c.breakIt();
        const QVariantMap reply =
            authorized(QStringLiteral("setSecureGlobalSetting"),
                       {{QStringLiteral("setting"), setting}, {QStringLiteral("value"), 1}});
        EXPECT_EQ(reply.value(kStatus), QStringLiteral("ERROR"));
        // Unlike the bare status of a failed readFile, this error carries a text for the caller.
        EXPECT_FALSE(reply.value(QStringLiteral("output")).toString().isEmpty());
        // The failed set asked for 1. Answering true now would mean that the value was kept in
        // memory without being in the file.
        EXPECT_EQ(
            request(QStringLiteral("getSecureGlobalSetting"),
                    {{QStringLiteral("setting"), setting}}),
            (QVariantMap{{kStatus, QStringLiteral("OK")}, {QStringLiteral("setting"), false}}))
            << "the helper answers what the file holds";
        if (c.left.isEmpty()) {
            EXPECT_FALSE(QFileInfo(file).isFile());
        } else {
            QFile left(file);
            ASSERT_TRUE(left.open(QIODevice::ReadOnly));
            // Compared byte for byte: the damaged file must be neither replaced nor repaired by
            // the failed set.
            EXPECT_EQ(left.readAll(), c.left);
        }
    }
}

} // namespace
