/** @brief Tests of QFPlatform: OS version from os-release, comparisons, uname facts, the runner. */
#include "framework/platform/process/QFPlatform.h"

#include "tests/support/TestText.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

/// A test root whose os-release file says `content`; resets the cached version around the test.
class OSRelease {
public:
    // A null content leaves etc/os-release absent, while an empty but non-null one would create an
    // empty file. The etc folder is made either way.
    explicit OSRelease(const QByteArray& content) {
        QDir().mkpath(m_root.file(QStringLiteral("etc")));
        QFile file(m_root.file(QStringLiteral("etc/os-release")));
        if (!content.isNull() && file.open(QIODevice::WriteOnly)) {
            file.write(content);
        }
        // Without this reset the first case's version would answer for the later ones. The written
        // text is flushed when `file` is destroyed at the end of this constructor, so the version
        // has to be read after construction, not in here.
        QFPlatform::resetOperatingSystemVersionCache();
    }
    // The body runs before m_root is destroyed, so the cache is cleared while this root still
    // exists and no later test inherits its version.
    ~OSRelease() { QFPlatform::resetOperatingSystemVersionCache(); }

private:
    TemporaryRoot m_root;
};

TEST(QFPlatformTest, VersionFromOSRelease) {
    const struct {
        QByteArray content;
        const char* version;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12.0.0"},
        {"VERSION_ID=13.0\n", "13.0.0"},
        {"VERSION_ID='10.13.4.7'\n", "10.13.4"},
        {"ID=debian\nVERSION_ID=\"22.04\"\n", "22.4.0"},
        {"ID=debian\n", "0.0.0"}, // testing/sid has no VERSION_ID
        {QByteArray(), "0.0.0"},  // no file at all
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case gets its own root and cache reset, and both
        // are gone before the next case begins.
        OSRelease release(c.content);
        EXPECT_EQ(QFPlatform::operatingSystemVersion(), s(c.version)) << c.content.constData();
    }
}

TEST(QFPlatformTest, VersionComparisons) {
    // The two queries judge differently. Both fill a short query up, so 10.13 matches a running
    // 10.13.0, but "at least" compares numbers and "equal" compares text: 10.13.04 is reached by
    // 10.13.4 and yet not equal to it.
    const struct {
        const char* running;
        const char* query;
        bool atLeast;
        bool equal;
    } cases[] = {
        {"10.13.0", "10.13", true, true},
        {"10.13.0", "10.13.4", false, false},
        {"13.0.0", "10.13.0", true, false},
        {"10.13.0", "10.9", true, false}, // numeric, not textual
        {"10.9.0", "10.13", false, false},
        {"10.13.4", "10.13.4", true, true},
        {"10.13.4", "10.13.04", true, false}, // equal in value, not in text
        {"12.0.0", "12", true, true},
    };
    for (const auto& c : cases) {
        OSRelease release(QByteArray("VERSION_ID=") + c.running + '\n');
        // Checks the starting point first: if the version were read wrongly, the comparisons below
        // would fail for a reason that has nothing to do with them.
        ASSERT_EQ(QFPlatform::operatingSystemVersion(), s(c.running));
        EXPECT_EQ(QFPlatform::isOperatingSystemAtLeastVersion(s(c.query)), c.atLeast)
            << c.running << " >= " << c.query;
        EXPECT_EQ(QFPlatform::isOperatingSystemEqualTo(s(c.query)), c.equal)
            << c.running << " == " << c.query;
    }
}

TEST(QFPlatformTest, KernelFacts) {
    EXPECT_EQ(QFPlatform::platformName(), s("Linux"));
    EXPECT_FALSE(QFPlatform::platformVersion().isEmpty());
    EXPECT_FALSE(QFPlatform::systemArchitecture().isEmpty());
    // The check for a non-empty text alone would accept the word "unknown" as an architecture.
    EXPECT_NE(QFPlatform::systemArchitecture(), s("unknown"));
}

TEST(QFPlatformTest, RunTaskOutputAndStatus) {
    auto text = QFPlatform::runTaskAndReturnOutputAsString(s("/bin/echo"), {s("a  b"), s("*")});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), s("a  b *\n")); // no shell: spaces and globs pass through unchanged

    // The shell receives a backslash and an n, which printf turns into a line break. The output
    // ends without one, and the unfinished last line still counts as a line.
    auto lines = QFPlatform::runTaskAndReturnOutput(s("/bin/sh"), {s("-c"), s("printf 'x\\ny'")});
    ASSERT_TRUE(lines.ok());
    EXPECT_EQ(lines.value(), (QStringList{s("x"), s("y")}));

    auto status = QFPlatform::runTask(s("/bin/sh"), {s("-c"), s("exit 3")});
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value(), 3);

    // The shell ends itself by a signal, so there is no exit code to pass on. The runner reports
    // 128 plus the signal number, as shells do: 128 + 15 = 143 for SIGTERM.
    status = QFPlatform::runTask(s("/bin/sh"), {s("-c"), s("kill -TERM $$")});
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value(), 128 + 15);

    // Standard error shares the pipe with standard output; standard input is empty.
    text = QFPlatform::runTaskAndReturnOutputAsString(s("/bin/sh"),
                                                      {s("-c"), s("echo out; echo err >&2; cat")});
    ASSERT_TRUE(text.ok());
    // The final cat meets the end of its input at once and adds nothing; with an input held open
    // it would keep the call waiting.
    EXPECT_EQ(text.value(), s("out\nerr\n"));

    // The octal bytes are EF BB BF, the UTF-8 byte order mark. It has to come through as the
    // character U+FEFF and not be swallowed in decoding.
    text = QFPlatform::runTaskAndReturnOutputAsString(s("/bin/sh"),
                                                      {s("-c"), s("printf '\\357\\273\\277bom'")});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), QString(QChar(0xfeff)) + s("bom"));

    // Filled beforehand so that an empty list afterwards proves the call cleared it. The bytes FF
    // FE cannot occur in UTF-8, yet the run itself still counts as a success.
    QStringList invalid{s("previous")};
    status = QFPlatform::runTask(s("/bin/sh"), QStringList{s("-c"), s("printf '\\377\\376'")},
                                 &invalid, QString());
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(invalid.isEmpty());
}

TEST(QFPlatformTest, RunTaskInWorkingDirectory) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto text = QFPlatform::runTaskAndReturnOutputAsString(s("/bin/pwd"), {}, folder.path());
    ASSERT_TRUE(text.ok());
    // The canonical path is compared because the temporary folder may be reached through a
    // symbolic link, which pwd resolves.
    EXPECT_EQ(text.value(), QDir(folder.path()).canonicalPath() + QLatin1Char('\n'));

    const auto missingFolder =
        QFPlatform::runTaskAndReturnOutputAsString(s("/bin/pwd"), {}, folder.path() + s("/none"));
    // A folder that cannot be entered fails the call; the program is not run in some other folder
    // instead.
    EXPECT_FALSE(missingFolder.ok());
}

TEST(QFPlatformTest, RunTaskThatCannotStartIsAnError) {
    const auto status = QFPlatform::runTask(s("/nonexistent/program"), QStringList());
    // A program that cannot start gives an error and not an exit status, so callers can tell it
    // from a program that ran and failed.
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().message.contains(s("/nonexistent/program")));
    // No PATH search: a bare name is not a path.
    EXPECT_FALSE(QFPlatform::runTask(s("echo"), QStringList()).ok());
}

TEST(QFPlatformTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far beyond a pipe's capacity, written to both streams.
    const auto text = QFPlatform::runTaskAndReturnOutputAsString(
        s("/bin/sh"),
        {s("-c"),
         s("head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2")});
    ASSERT_TRUE(text.ok());
    // A writer blocks once the pipe is full, so the runner has to read while the program still
    // runs. Both streams arrive in one text of 3000000 + 3000000 characters, and counting the a's
    // shows that neither stream lost any.
    EXPECT_EQ(text.value().size(), 6000000);
    EXPECT_EQ(text.value().count(QLatin1Char('a')), 3000000);
}

} // namespace
