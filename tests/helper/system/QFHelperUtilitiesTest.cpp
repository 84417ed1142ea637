/** @brief Tests of the helper's shared operations against real programs and files. */
#include "helper/system/QFHelperUtilities.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/platform/process/QFPlatform.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Runs the helper's shared operations on real child programs, sockets and files, and checks what
// they return or leave behind. Where an operation takes its paths from Options, the test points
// them at a temporary folder; the version test reads from a temporary root instead. writeFile()
// prepares the input, replacing old contents and reporting a short write as failure, and modeOf()
// reads permissions back. The system version is cached between calls, so the test that uses it
// clears the cache before and after.
bool writeFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(contents) == contents.size();
}

// lstat() makes a link report its own mode, not its target's. The mask drops the file type and
// keeps the permission, set-id and sticky bits, so 0100644 becomes 0644. A path that cannot be
// examined gives 0, which fails the equality checks below because they all expect a non-zero mode.
mode_t modeOf(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return 0;
    }
    return status.st_mode & 07777;
}

TEST(QFHelperUtilitiesTest, RunTaskReportsStatusAndOutputLines) {
    const QString shell = QStringLiteral("/bin/sh");
    const QString replacement(QChar::ReplacementCharacter);
    struct Case {
        const char* name;
        QString program;
        QStringList arguments;
        int status;
        QStringList lines;
    };
    // Output is split at newlines, so a final newline leaves an empty last element: two printed
    // lines give three elements, and no output gives one empty string. The malformed case prints
    // no newline and stays one element, its bad byte turned into U+FFFD. A program ended by a
    // signal reports the signal's number, so kill -9 gives 9.
    const std::vector<Case> cases = {
        {"false", QStringLiteral("/bin/false"), {}, 1, {QString()}},
        {"two lines",
         shell,
         {QStringLiteral("-c"), QStringLiteral("printf 'a\\nb\\n'")},
         0,
         {QStringLiteral("a"), QStringLiteral("b"), QString()}},
        {"standard error in the same stream",
         shell,
         {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 4")},
         4,
         {QStringLiteral("out"), QStringLiteral("err"), QString()}},
        {"malformed UTF-8 is kept",
         shell,
         {QStringLiteral("-c"), QStringLiteral("printf 'x\\377y'")},
         0,
         {QStringLiteral("x") + replacement + QStringLiteral("y")}},
        {"ended by a signal",
         shell,
         {QStringLiteral("-c"), QStringLiteral("kill -9 $$")},
         9,
         {QString()}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QStringList lines;
        EXPECT_EQ(QFHelperUtilities::runTask(testCase.program, testCase.arguments, &lines),
                  testCase.status);
        EXPECT_EQ(lines, testCase.lines);
        // This variant returns no status: a program that exits with 4 still yields its lines, and
        // only one that cannot start yields nullopt.
        EXPECT_EQ(QFHelperUtilities::runTaskAndReturnOutput(testCase.program, testCase.arguments),
                  testCase.lines);
    }
}

// A program that cannot start is kept apart from one that ran and failed: -1 here, against 1 for
// /bin/false.
TEST(QFHelperUtilitiesTest, RunTaskOfAProgramThatCannotStart) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString notExecutable = folder.filePath(QStringLiteral("plain"));
    // QFile creates the file without execute permission, so the system refuses to run it, even for
    // root.
    ASSERT_TRUE(writeFile(notExecutable, "echo hi\n"));
    for (const QString& program : {folder.filePath(QStringLiteral("missing")), notExecutable}) {
        // The list starts with a marker because an empty one could not show whether a failed start
        // cleared it.
        QStringList lines{QStringLiteral("untouched")};
        EXPECT_EQ(QFHelperUtilities::runTask(program, {}, &lines), -1);
        EXPECT_EQ(lines, QStringList{QStringLiteral("untouched")});
        EXPECT_EQ(QFHelperUtilities::runTaskAndReturnOutput(program, {}), std::nullopt);
    }
}

TEST(QFHelperUtilitiesTest, OperatingSystemVersionComesFromTheRootsOsRelease) {
    TemporaryRoot root;
    ASSERT_TRUE(QDir().mkpath(root.file(QStringLiteral("etc"))));
    ASSERT_TRUE(writeFile(root.file(QStringLiteral("etc/os-release")),
                          "NAME=\"Test\"\nVERSION_ID=\"10.15.7\"\n"));
    // A version cached earlier in this process could otherwise be returned in place of the one
    // just written.
    QFPlatform::resetOperatingSystemVersionCache();
    EXPECT_EQ(QFHelperUtilities::operatingSystemVersion(), QStringLiteral("10.15.7"));
    // Parts compare as numbers: 9 is below 15, so 10.9 counts as older than 10.15.7, although as
    // text it would sort after it. A shorter version such as 10 is met by anything that begins
    // with it.
    for (const char* version : {"10.10.4", "10.15.7", "10.9", "10"}) {
        EXPECT_TRUE(
            QFHelperUtilities::isOperatingSystemAtLeastVersion(QString::fromLatin1(version)))
            << version;
    }
    // An extra part makes a version newer, so 10.15.7 does not satisfy 10.15.7.1.
    for (const char* version : {"11.0", "10.15.8", "10.15.7.1"}) {
        EXPECT_FALSE(
            QFHelperUtilities::isOperatingSystemAtLeastVersion(QString::fromLatin1(version)))
            << version;
    }
    // Cleared again so that later tests do not inherit 10.15.7 from a root that is gone.
    QFPlatform::resetOperatingSystemVersionCache();
}

TEST(QFHelperUtilitiesTest, FlushDNSRunsResolvectlOnlyWhileSystemdResolvedRuns) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString record = folder.filePath(QStringLiteral("called"));
    const QString fake = folder.filePath(QStringLiteral("resolvectl"));
    const QString socket = folder.filePath(QStringLiteral("io.systemd.Resolve"));
    // The script appends its arguments to the record. The file's existence therefore proves a run,
    // and its contents show both the arguments and how many runs there were.
    ASSERT_TRUE(writeFile(fake, "#!/bin/sh\necho \"$@\" >> '" + record.toUtf8() + "'\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(fake).constData(), 0755), 0);
    QFHelperUtilities::Options options;
    options.resolver = {socket, fake};

    // Installed but stopped: resolvectl would wait on the bus to start it, so it never runs.
    QFHelperUtilities(options).flushDNS();
    EXPECT_FALSE(QFileInfo::exists(record));

    // Running: something listens on its socket (a stopped one leaves only the file).
    QFFileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zero-filled so that the name copied in below ends with a NUL; the copy itself brings none,
    // and the path has to be shorter than sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray socketName = QFile::encodeName(socket);
    std::memcpy(address.sun_path, socketName.constData(), size_t(socketName.size()));
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    // bind() alone creates the socket file but connections to it are still refused, which is how a
    // stopped service looks.
    ASSERT_EQ(::listen(listening.get(), 4), 0);
    QFHelperUtilities(options).flushDNS();
    QFile called(record);
    ASSERT_TRUE(called.open(QIODevice::ReadOnly));
    EXPECT_EQ(called.readAll(), QByteArray("flush-caches\n"));

    // The socket is still listening here, so the call gets past the running check and meets the
    // missing program.
    options.resolver.resolvectlPath = folder.filePath(QStringLiteral("absent"));
    QFHelperUtilities(options).flushDNS(); // nothing to run, nothing to fail
}

TEST(QFHelperUtilitiesTest, KernelModulesAreLookedUpByName) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("modules/tun")));
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("modules/nf_tables")));
    ASSERT_TRUE(writeFile(folder.filePath(QStringLiteral("secret")), "x"));
    QFHelperUtilities::Options options;
    options.kernelModulesFolder = folder.filePath(QStringLiteral("modules"));
    const QFHelperUtilities utilities(options);
    EXPECT_TRUE(utilities.isKextLoaded(QStringLiteral("tun")));
    // The kernel lists modules with underscores, so a dash in the requested name has to match
    // nf_tables.
    EXPECT_TRUE(utilities.isKextLoaded(QStringLiteral("nf-tables")));
    // Apart from tap, these names all lead to a folder that exists when joined to the modules
    // path, so a bare existence check would accept them. They are refused because they are not
    // plain module names.
    for (const char* name : {"tap", "", ".", "..", "../modules/tun", "tun/"}) {
        EXPECT_FALSE(utilities.isKextLoaded(QString::fromLatin1(name))) << name;
    }
}

TEST(QFHelperUtilitiesTest, InterfaceNamesAreLettersThenDigitsOnly) {
    // The last name has 15 characters, the longest Linux allows for an interface; the 16-character
    // one below is refused.
    for (const char* name : {"utun3", "en0", "ppp0", "tun12", "abcdefghijklmn1"}) {
        EXPECT_TRUE(QFHelperUtilities::validNetworkInterface(QString::fromLatin1(name))) << name;
    }
    // The name with a trailing newline matters because a pattern ending in $ can match just before
    // it.
    for (const char* name :
         {"", "utun", "3", "UTUN3", "Utun3", "3utun", "utun3x", "utun 3", " utun3", "utun3 ",
          "utun3\n", "utun-3", "utun+3", "utun3;rm", "abcdefghijklmno1"}) {
        EXPECT_FALSE(QFHelperUtilities::validNetworkInterface(QString::fromLatin1(name)))
            << '"' << name << '"';
    }
    // A letter outside ASCII is refused too, so a Unicode-aware letter test would be too wide.
    EXPECT_FALSE(QFHelperUtilities::validNetworkInterface(QStringLiteral("\u00fctun3")));
}

TEST(QFHelperUtilitiesTest, AttributesReachTheWholeTreeButNeverThroughLinks) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QDir root(folder.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("tree/a/b")));
    const QString tree = root.filePath(QStringLiteral("tree"));
    const QString deep = root.filePath(QStringLiteral("tree/a/b/deep"));
    const QString top = root.filePath(QStringLiteral("tree/top"));
    const QString outside = root.filePath(QStringLiteral("outside"));
    for (const QString& file : {deep, top, outside}) {
        ASSERT_TRUE(writeFile(file, "x"));
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    }
    // Both links lead out of the tree. Following either would change outside or outside-folder,
    // which are checked at the end.
    ASSERT_TRUE(QFile::link(outside, root.filePath(QStringLiteral("tree/a/link"))));
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("outside-folder")),
                            root.filePath(QStringLiteral("tree/a/folder-link"))));
    ASSERT_TRUE(root.mkpath(QStringLiteral("outside-folder")));

    QFHelperUtilities::FileAttributes attributes;
    attributes.permissions = 0600;
    // Giving files to another account needs root, so ownership is set and checked only then; the
    // mode is checked either way.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        attributes.ownerAccountID = 4242;
        attributes.groupOwnerAccountID = 4343;
    }
    // A single file: only that file.
    QFHelperUtilities::recursivelySetAttributes(attributes, top);
    EXPECT_EQ(modeOf(top), 0600u);
    EXPECT_EQ(modeOf(deep), 0644u);

    QFHelperUtilities::recursivelySetAttributes(attributes, tree);
    for (const char* item : {"tree", "tree/a", "tree/a/b", "tree/a/b/deep", "tree/top"}) {
        const QString path = root.filePath(QString::fromLatin1(item));
        EXPECT_EQ(modeOf(path), 0600u) << item;
        if (asRoot) {
            const QFileInfo info(path);
            EXPECT_EQ(info.ownerId(), 4242u) << item;
            EXPECT_EQ(info.groupId(), 4343u) << item;
        }
    }
    EXPECT_EQ(modeOf(outside), 0644u);
    // The folder's starting mode depends on the umask, so the check is only that it did not become
    // 0600.
    EXPECT_NE(modeOf(root.filePath(QStringLiteral("outside-folder"))), 0600u);
    if (asRoot) {
        EXPECT_EQ(QFileInfo(outside).ownerId(), 0u);
    }

    // A path that does not exist is passed over without being created.
    QFHelperUtilities::recursivelySetAttributes(attributes, root.filePath(QStringLiteral("none")));
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("none"))));
}

TEST(QFHelperUtilitiesTest, TemporaryFoldersArePrivateAndUnique) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFHelperUtilities::Options options;
    options.temporaryFolder = folder.path();
    const QFHelperUtilities utilities(options);
    // The same template is used twice: the trailing X characters are replaced, so each call makes
    // its own folder, directly under temporaryFolder and open to its owner alone.
    const std::optional<QString> first =
        utilities.getTemporaryDirectory(QStringLiteral("connection.XXXXXX"));
    const std::optional<QString> second =
        utilities.getTemporaryDirectory(QStringLiteral("connection.XXXXXX"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    for (const QString& made : {*first, *second}) {
        EXPECT_TRUE(QFileInfo(made).isDir());
        EXPECT_EQ(QFileInfo(made).dir().path(), folder.path());
        EXPECT_TRUE(QFileInfo(made).fileName().startsWith(QStringLiteral("connection.")));
        EXPECT_EQ(modeOf(made), 0700u);
    }
    // Without trailing X characters there is nothing to make unique, and the call returns nullopt
    // instead of using the name as it is.
    EXPECT_EQ(utilities.getTemporaryDirectory(QStringLiteral("no-template")), std::nullopt);
    // The parent folder is not created on demand; a missing one gives nullopt.
    options.temporaryFolder = folder.filePath(QStringLiteral("missing"));
    EXPECT_EQ(QFHelperUtilities(options).getTemporaryDirectory(QStringLiteral("update.XXXXXX")),
              std::nullopt);
}

// Matches a case-sensitive substring anywhere in the line: utun1 up is kept for the tun inside it,
// while TUN2 is dropped.
TEST(QFHelperUtilitiesTest, SimpleGrepKeepsMatchingLinesInOrder) {
    EXPECT_EQ(QFHelperUtilities::simpleGrep(QStringLiteral("tun"),
                                            {QStringLiteral("utun1 up"), QStringLiteral("en0"),
                                             QStringLiteral("TUN2"), QStringLiteral("tun3")}),
              (QStringList{QStringLiteral("utun1 up"), QStringLiteral("tun3")}));
}

} // namespace
