/*
 * Checks how the helper makes its _tolvane account, and which existing accounts it accepts, by
 * running a separate probe program against a copy of /etc. Each test edits the copy's passwd,
 * shadow, group and gshadow as plain lines, runs the probe in a mount namespace where the copy
 * covers /etc, and then reads its printed result, the changed files and the record of what was
 * made. The copy and the record last for the whole test, so a second probe sees what the first one
 * did, and the table tests must clear the account's lines before each row. All of it needs root;
 * without it the tests are skipped.
 */
#include "helper/openvpn/QFTolvaneAccount.h"

#include "framework/platform/files/QFRegularFileReader.h"

#include "tests/support/system/accounts/FreeSystemId.h"
#include "tests/support/system/files/UntrustedItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

/// A copy of /etc that the probe sees as /etc, in a mount namespace of its own: the host's user
/// database never changes.
class AccountFixture : public ::testing::Test {
protected:
    // The order matters: the host's passwd is read before anything else is done, so that TearDown
    // can compare against it, and the copy must exist before its lines are filtered.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root for a mount namespace";
        }
        ASSERT_TRUE(m_folder.isValid());
        m_hostPasswd = hostPasswd();
        m_etc = m_folder.filePath(QStringLiteral("etc"));
        // The -a option keeps owners and modes, which matter for files such as shadow. The target
        // must not exist yet, or cp would put the copy inside it as etc/etc.
        ASSERT_EQ(QProcess::execute(QStringLiteral("cp"),
                                    {QStringLiteral("-a"), QStringLiteral("/etc"), m_etc}),
                  0);
        // Start without the account, whatever the host has.
        for (const char* file : {"passwd", "shadow", "group", "gshadow"}) {
            // The colon ends the name, so an account whose name merely begins with _tolvane stays.
            filterLines(QString::fromLatin1(file),
                        [](const QByteArray& line) { return !line.startsWith("_tolvane:"); });
        }
    }

    void TearDown() override {
        // Null means that SetUp skipped or stopped before it read the host's file, so there is
        // nothing to compare.
        if (!m_hostPasswd.isNull()) {
            EXPECT_EQ(hostPasswd(), m_hostPasswd) << "the host's own user database is untouched";
        }
    }

    static QByteArray hostPasswd() {
        QFile file(QStringLiteral("/etc/passwd"));
        // An unreadable file gives an empty but not null array, which keeps it apart from the null
        // that TearDown takes for "never read".
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("");
    }

    // Rewrites a file of the copy in place with the lines for which keep returns true. Truncating
    // rather than replacing it preserves its owner and mode. Empty lines are dropped and each kept
    // line ends with a newline, which appendLine relies on. A file that cannot be opened, such as
    // a gshadow the host does not have, is passed over.
    template <typename Keep> void filterLines(const QString& name, Keep keep) {
        QFile file(m_etc + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly)) {
            return;
        }
        QByteArray kept;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty() && keep(line)) {
                kept += line + '\n';
            }
        }
        file.close();
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(kept);
    }

    // Adds the line at the end without looking at what comes before, so the file must already end
    // with a newline; filterLines leaves it that way.
    void appendLine(const QString& name, const QByteArray& line) {
        QFile file(m_etc + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(line + '\n');
    }

    // Gives the account's first line in a file of the copy, or an empty string when there is no
    // such line or no readable file. Tests that expect no account check for that empty string.
    QString lineOf(const QString& name) const {
        QFile file(m_etc + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.startsWith("_tolvane:")) {
                return QString::fromUtf8(line);
            }
        }
        return {};
    }

    // The probe prints -1 for an identifier that does not exist. The -2 here remains when no
    // result could be read, so a probe that failed to run is not mistaken for a missing account.
    struct Probe {
        bool created = false;
        bool exists = false;
        qint64 uid = -2;
        qint64 gid = -2;
    };

    // Runs the probe with the copy mounted over /etc and parses the line it prints. In the shell
    // command $0 is the copy's path and "$@" is the probe with its arguments. Making the mounts
    // private first keeps the bind mount from spreading to the host, and the && chain keeps the
    // probe from ever running on the real /etc when a mount fails.
    Probe probe(const QString& mode, const QString& useradd = QString()) const {
        QStringList arguments = {
            QStringLiteral("-m"),
            QStringLiteral("sh"),
            QStringLiteral("-c"),
            QStringLiteral("mount --make-rprivate / && mount --bind \"$0\" /etc && exec \"$@\""),
            m_etc,
            QStringLiteral(PATHMOOR_ACCOUNT_PROBE),
            mode};
        // Names another program for the probe to use as useradd; without it the probe gets the
        // mode alone.
        if (!useradd.isEmpty()) {
            arguments << useradd;
        }
        QProcess process;
        // What the probe makes it writes down under a root of the test's own.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATHMOOR_ROOT"),
                           m_folder.filePath(QStringLiteral("root")));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("unshare"), arguments);
        // A probe that takes longer than 30 seconds is not waited for any further. Without its
        // line of output the result keeps its defaults, and created stays false.
        process.waitForFinished(30000);
        const QString text = QString::fromUtf8(process.readAllStandardOutput());
        // For example, "created=1 exists=1 uid=998 gid=997" gives true, true, 998 and 997. The
        // optional minus sign lets through the -1 of a missing account.
        const QRegularExpressionMatch match =
            QRegularExpression(
                QStringLiteral("created=(\\d) exists=(\\d) uid=(-?\\d+) gid=(-?\\d+)"))
                .match(text);
        Probe result;
        if (match.hasMatch()) {
            result.created = match.captured(1) == QLatin1String("1");
            result.exists = match.captured(2) == QLatin1String("1");
            result.uid = match.captured(3).toLongLong();
            result.gid = match.captured(4).toLongLong();
        }
        return result;
    }

    /// What the account code wrote down as made, for the package's purge.
    QByteArray madeRecord() const {
        // Never waits on a FIFO at the record's name.
        const QFResult<QByteArray> record = QFRegularFileReader::readRegularFile(
            m_folder.filePath(
                QStringLiteral("root/var/lib/com.ostrelle.PathmoorHelper/accounts-made")),
            1 << 20);
        // A missing record and one that cannot be read both come back empty, so comparing with an
        // empty array means that nothing readable was written down.
        return record ? record.value() : QByteArray();
    }

    QTemporaryDir m_folder;
    QString m_etc;
    QByteArray m_hostPasswd;
};

TEST_F(AccountFixture, OneUseraddMakesALockedLoginlessAccountWithItsOwnGroup) {
    // The look mode asks without making anything. The -1 values below also prove that the probe
    // ran, as they differ from the -2 defaults.
    const Probe before = probe(QStringLiteral("look"));
    EXPECT_FALSE(before.exists);
    EXPECT_EQ(before.uid, -1);
    EXPECT_EQ(before.gid, -1);

    const Probe made = probe(QStringLiteral("create"));
    EXPECT_TRUE(made.created);
    EXPECT_TRUE(made.exists);
    EXPECT_GT(made.uid, 0);
    EXPECT_GT(made.gid, 0);
    EXPECT_TRUE(lineOf(QStringLiteral("passwd"))
                    .endsWith(QStringLiteral(":Tolvane Daemon:/nonexistent:/usr/bin/false")))
        << lineOf(QStringLiteral("passwd")).toStdString();
    // No password hashes to "*", so the account cannot be logged into with one.
    EXPECT_TRUE(lineOf(QStringLiteral("shadow")).startsWith(QStringLiteral("_tolvane:*:")));
    // The namespace replaces /etc alone. A home folder made by the probe would therefore appear on
    // the host's own file system, where this looks.
    EXPECT_FALSE(QDir(QStringLiteral("/nonexistent")).exists()) << "no home folder is made";

    EXPECT_EQ(madeRecord(), "user _tolvane\ngroup _tolvane\n");

    // The second run finds the account of the first in the copy, so it must succeed with the same
    // user id and leave the record without repeated lines.
    const Probe again = probe(QStringLiteral("create"));
    EXPECT_TRUE(again.created) << "an existing sound account is success";
    EXPECT_EQ(again.uid, made.uid);
    EXPECT_EQ(madeRecord(), "user _tolvane\ngroup _tolvane\n") << "nothing more was made";
}

TEST_F(AccountFixture, AnExistingGroupBecomesTheUsersGroup) {
    // The identifier is looked for in the copy, so it is free in the files that the probe will
    // see.
    const QByteArray id = QByteArray::number(freeSystemId(m_etc));
    appendLine(QStringLiteral("group"), "_tolvane:x:" + id + ":");
    appendLine(QStringLiteral("gshadow"), "_tolvane:!::");
    const Probe made = probe(QStringLiteral("create"));
    EXPECT_TRUE(made.created);
    EXPECT_EQ(made.gid, id.toInt());
    // The group id stands right before the account's description in passwd: with 998 the line must
    // contain ":998:Tolvane Daemon:".
    EXPECT_TRUE(lineOf(QStringLiteral("passwd"))
                    .contains(QStringLiteral(":%1:Tolvane Daemon:").arg(QString::fromLatin1(id))));
    EXPECT_EQ(madeRecord(), "user _tolvane\n") << "the group was there before: not the helper's";
}

// An existing group the account could not call its own is not taken: no user is made for it.
TEST_F(AccountFixture, AnExistingGroupThatIsNotItsOwnMakesNoUser) {
    const QByteArray id = QByteArray::number(freeSystemId(m_etc));
    const struct {
        const char* name;
        QByteArray group;
        QByteArray other;
    } rows[] = {
        {"shared with another group", "_tolvane:x:" + id + ":", "crew:x:" + id + ":"},
        {"outside the system range", "_tolvane:x:4242:", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears what the row before added. Shadow and gshadow need no clearing, because this test
        // adds nothing there and no user is to be made.
        for (const char* file : {"passwd", "group"}) {
            filterLines(QString::fromLatin1(file), [](const QByteArray& line) {
                return !line.startsWith("_tolvane:") && !line.startsWith("crew:");
            });
        }
        appendLine(QStringLiteral("group"), row.group);
        if (!row.other.isEmpty()) {
            appendLine(QStringLiteral("group"), row.other);
        }
        EXPECT_FALSE(probe(QStringLiteral("create")).created);
        // A refusal must also leave no half-made user behind.
        EXPECT_TRUE(lineOf(QStringLiteral("passwd")).isEmpty());
    }
}

TEST_F(AccountFixture, AnExistingAccountThatIsNotItsOwnOrCanLogInIsNoSuccess) {
    // ID stands for an identifier in the system range that nothing else uses.
    const struct {
        const char* name;
        QByteArray passwd;
        // Left empty for an account that has no shadow entry at all.
        QByteArray shadow;
        QByteArray group;
        QByteArray others; ///< further lines of passwd, then "|" and further lines of group
        // Whether create must report success for the account as it stands.
        bool sound;
    } rows[] = {
        {"sound", "_tolvane:x:ID:ID::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "", true},
        {"locked hash", "_tolvane:x:ID:ID::/var/empty:/usr/bin/false",
         "_tolvane:!$y$j9T$abc:1::::::", "_tolvane:x:ID:", "", true},
        // Debian's system accounts, made by hand or by adduser, have nologin's shell.
        {"nologin shell", "_tolvane:x:ID:ID::/nonexistent:/usr/sbin/nologin",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "", true},
        {"nologin shell by its old path", "_tolvane:x:ID:ID::/nonexistent:/sbin/nologin",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "", true},
        {"false by its old path", "_tolvane:x:ID:ID::/var/empty:/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "", true},
        {"login shell", "_tolvane:x:ID:ID::/var/empty:/bin/sh",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "", false},
        // No shell named is the system's own shell.
        {"no shell", "_tolvane:x:ID:ID::/var/empty:", "_tolvane:*:1::::::", "_tolvane:x:ID:", "",
         false},
        {"a shell named like nologin elsewhere", "_tolvane:x:ID:ID::/var/empty:/tmp/nologin",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "", false},
        {"password hash", "_tolvane:x:ID:ID::/var/empty:/usr/bin/false",
         "_tolvane:$y$j9T$abc$def:1::::::", "_tolvane:x:ID:", "", false},
        {"empty password", "_tolvane:x:ID:ID::/var/empty:/usr/bin/false",
         "_tolvane::1::::::", "_tolvane:x:ID:", "", false},
        {"no shadow entry", "_tolvane:x:ID:ID::/var/empty:/usr/bin/false", "", "_tolvane:x:ID:", "",
         false},
        // Running the program "unprivileged" as root, or in another account's group, is not.
        {"user id 0", "_tolvane:x:0:ID::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "", false},
        {"foreign primary group", "_tolvane:x:ID:0::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "", false},
        {"another group", "_tolvane:x:ID:100::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "", false},
        // The program would run as the person, with the person's files.
        {"user id of a person", "_tolvane:x:1000:ID::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:",
         "pat:x:1000:1000:Pat:/home/pat:/bin/bash|pat:x:1000:", false},
        {"user id of a system account", "_tolvane:x:ID:ID::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "crew:x:ID:0::/:/usr/sbin/nologin|", false},
        {"group id of another group", "_tolvane:x:ID:ID::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "|crew:x:ID:", false},
        {"its group another account's", "_tolvane:x:ID:ID::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "crew:x:4244:ID::/:/bin/bash|", false},
        {"a member in its group", "_tolvane:x:ID:ID::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:pat", "pat:x:4245:4245:Pat:/home/pat:/bin/bash|",
         false},
        {"user id outside the system range", "_tolvane:x:4243:ID::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:ID:", "", false},
        {"group id outside the system range", "_tolvane:x:ID:4243::/var/empty:/usr/bin/false",
         "_tolvane:*:1::::::", "_tolvane:x:4243:", "", false},
    };
    const QByteArray id = QByteArray::number(freeSystemId(m_etc));
    // Works on its own copy of the text and replaces each "ID" in it: with 998,
    // "_tolvane:x:ID:ID::" becomes "_tolvane:x:998:998::". Any other "ID" written into a row would
    // be replaced too.
    const auto withId = [&id](QByteArray text) { return text.replace("ID", id); };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The lines of pat and crew go as well, or a clash set up for one row would make a later,
        // sound row fail.
        for (const char* file : {"passwd", "shadow", "group"}) {
            filterLines(QString::fromLatin1(file), [](const QByteArray& line) {
                return !line.startsWith("_tolvane:") && !line.startsWith("pat:") &&
                       !line.startsWith("crew:");
            });
        }
        appendLine(QStringLiteral("passwd"), withId(row.passwd));
        if (!row.shadow.isEmpty()) {
            appendLine(QStringLiteral("shadow"), row.shadow);
        }
        appendLine(QStringLiteral("group"), withId(row.group));
        // An empty text splits into one empty part, and "crew:...|" into a passwd line and an
        // empty part. A text that begins with "|" has a group line alone. value() returns an empty
        // array for a part that is not there, where an index would be out of range.
        const QList<QByteArray> others = withId(row.others).split('|');
        if (!others.value(0).isEmpty()) {
            appendLine(QStringLiteral("passwd"), others.value(0));
        }
        if (!others.value(1).isEmpty()) {
            appendLine(QStringLiteral("group"), others.value(1));
        }
        // Taken after the row's lines are in place, so the comparison below shows whether create
        // changed the account, be it sound or not.
        const QString before = lineOf(QStringLiteral("passwd"));
        EXPECT_EQ(probe(QStringLiteral("create")).created, row.sound);
        EXPECT_EQ(lineOf(QStringLiteral("passwd")), before)
            << "an existing account is left as it is";
        // The record is shared by all rows, so it has to stay empty through the whole table.
        EXPECT_EQ(madeRecord(), QByteArray()) << "and is not written down as the helper's";
    }
}

// The record decides which accounts and groups the package's purge deletes. What was made is
// written down in a file of root's own, never through whatever a folder that others could write
// once left at the record's name, and nothing a planted record names is carried on.
TEST_F(AccountFixture, WhatWasMadeIsWrittenDownOnlyInAFileOfRootsOwn) {
    using namespace std::chrono_literals;
    const QString record =
        m_folder.filePath(QStringLiteral("root/var/lib/com.ostrelle.PathmoorHelper/accounts-made"));
    // The probe has not run yet, so the folder must be made here before something can be planted
    // at the record's name.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(record).absolutePath()));
    for (const UntrustedItem::Kind kind : UntrustedItem::kAll) {
        // The account made for the kind before must go, or create would find it sound, make
        // nothing and have nothing to write down.
        for (const char* file : {"passwd", "shadow", "group", "gshadow"}) {
            filterLines(QString::fromLatin1(file),
                        [](const QByteArray& line) { return !line.startsWith("_tolvane:"); });
        }
        // Clears the name with this suffix, so that something left there in an earlier round does
        // not get in the way of this one.
        QFile::remove(record + QStringLiteral(".untrusted"));
        // The planted content names an account and a group that the helper never made. If any of
        // it were carried on, the exact comparison of the record below would fail.
        const UntrustedItem item(kind, record, m_folder.filePath(QStringLiteral("elsewhere")),
                                 "user root\ngroup sudo\n");
        SCOPED_TRACE(item.name().toStdString());
        // If the item could not be planted, the checks that follow would prove nothing, so the
        // test ends here.
        ASSERT_EQ(item.failure(), QString());
        Probe made;
        // The limit lies above the probe's own 30 seconds, so a create that hangs on the planted
        // item normally comes back with created false and fails the next check.
        EXPECT_TRUE(endsWithin(
            60s, [&] { made = probe(QStringLiteral("create")); }, item));
        EXPECT_TRUE(made.created);
        EXPECT_EQ(madeRecord(), "user _tolvane\ngroup _tolvane\n");
        EXPECT_TRUE(item.wasSetAside());
        EXPECT_TRUE(item.leftOutsideAlone());
        // Create must have put a new file at the record's name, root's and with mode 0600,
        // whatever kind of item stood there before.
        EXPECT_TRUE(isRootsOwnFile(record, 0600));
    }
}

TEST_F(AccountFixture, AFailedUseraddIsAFailureThatLeavesNothing) {
    // /bin/false in place of useradd fails without touching any file, so whatever is found
    // afterwards would be the account code's own doing.
    const Probe failed = probe(QStringLiteral("create"), QStringLiteral("/bin/false"));
    EXPECT_FALSE(failed.created);
    EXPECT_FALSE(failed.exists);
    EXPECT_TRUE(lineOf(QStringLiteral("passwd")).isEmpty());
    // The group is checked apart from the user, since one made separately before the failure would
    // stay behind.
    EXPECT_TRUE(lineOf(QStringLiteral("group")).isEmpty());
    EXPECT_EQ(madeRecord(), QByteArray());
}

} // namespace
