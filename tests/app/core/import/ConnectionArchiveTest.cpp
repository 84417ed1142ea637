// The bundle archive reader: what it accepts, what it refuses whole, and what it writes.
#include "app/core/import/ConnectionArchive.h"
#include "tests/app/core/import/ArchiveTestData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Format = ConnectionArchive::Format;

// Gives the archive reader hostile entry lists, archives over a limit and bytes of the wrong
// format, and expects each to be refused whole. The table rows hold entry lists only; makeArchive
// turns them into bytes, so one row covers both formats. The last test goes the full way instead:
// the tar program packs a folder, readFile lists its entries, and unpack writes those entries to
// disk.
struct HostileCase {
    const char* label;
    QList<ArchiveTestEntry> entries;
    bool zipToo = true; ///< zip has no hard links
};

class ConnectionArchiveHostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(ConnectionArchiveHostileTest, RefusesTheWholeArchiveInBothFormats) {
    for (const bool zip : {false, true}) {
        if (zip && !GetParam().zipToo) {
            continue;
        }
        const auto read = ConnectionArchive::read(makeArchive(GetParam().entries, zip),
                                                  zip ? Format::Zip : Format::CompressedTar);
        EXPECT_FALSE(read.ok()) << (zip ? "zip" : "tar");
    }
}

// An entry's four fields are its name, contents, symbolic link target and hard link target.
// Several rows start with a harmless entry, so a reader that kept the good part of an archive
// would fail them. The name b.tolv/../../evil goes down one level and up two, which ends beside
// the target folder, not in it.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionArchiveHostileTest,
    ::testing::Values(
        HostileCase{"absolute", {{"b.tolv/", {}, {}, {}}, {"/tmp/evil.conf", "x", {}, {}}}},
        HostileCase{"climbing", {{"b.tolv/", {}, {}, {}}, {"b.tolv/../../evil", "x", {}, {}}}},
        HostileCase{"climbing first", {{"../b.tolv/config.conf", "x", {}, {}}}},
        HostileCase{"symlink",
                    {{"b.tolv/", {}, {}, {}}, {"b.tolv/config.conf", {}, "/etc/passwd", {}}}},
        HostileCase{"hardlink",
                    {{"b.tolv/a", "x", {}, {}}, {"b.tolv/config.conf", {}, {}, "/etc/passwd"}},
                    false},
        HostileCase{"not utf-8", {{"b.tolv/caf\xe9.conf", "x", {}, {}}}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) {
        // Test names may hold only letters, digits and underscores: "not utf-8" becomes not_utf8.
        // Labels must still differ after this.
        return QString::fromLatin1(info.param.label)
            .replace(QLatin1Char(' '), QLatin1Char('_'))
            .remove(QLatin1Char('-'))
            .toStdString();
    });

TEST(ConnectionArchiveTest, CapsEntriesAndUnpackedBytes) {
    // 5000 equal letters pass the 4096 cap only once unpacked; compressed they are far smaller, so
    // the cap has to count unpacked bytes.
    const QByteArray big(5000, 'a');
    ConnectionArchive::Limits limits;
    limits.maximumBytes = 4096;
    EXPECT_FALSE(ConnectionArchive::read(makeArchive({{"b/a", big, {}, {}}}, false),
                                         Format::CompressedTar, limits)
                     .ok());
    // Back to the default byte limit, so only the entry count, three against two, can refuse this
    // one.
    limits = {};
    limits.maximumEntries = 2;
    EXPECT_FALSE(
        ConnectionArchive::read(
            makeArchive({{"a", "1", {}, {}}, {"b", "2", {}, {}}, {"c", "3", {}, {}}}, true),
            Format::Zip, limits)
            .ok());
    EXPECT_FALSE(ConnectionArchive::read("not an archive", Format::Zip).ok());
    // A zip is no gzip tar and the other way round.
    EXPECT_FALSE(
        ConnectionArchive::read(makeArchive({{"a", "1", {}, {}}}, true), Format::CompressedTar)
            .ok());
}

TEST(ConnectionArchiveTest, ReadsWhatDebiansToolsMakeAndUnpacksWithPlainModes) {
    QTemporaryDir folder;
    const QString source = folder.filePath(QStringLiteral("source"));
    QDir().mkpath(source + QStringLiteral("/7/sub"));
    QFile profile(source + QStringLiteral("/7/config.conf"));
    ASSERT_TRUE(profile.open(QIODevice::WriteOnly));
    profile.write("#tolvane name Seven\n");
    profile.close();
    // The packed file has mode 0700, so the 0644 expected after unpacking cannot come from the
    // archive.
    QFile::setPermissions(profile.fileName(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_TRUE(runIn(
        source, QStringLiteral("tar"),
        {QStringLiteral("-zcf"), folder.filePath(QStringLiteral("b.tolz")), QStringLiteral("7")}));
    const auto entries = ConnectionArchive::readFile(folder.filePath(QStringLiteral("b.tolz")),
                                                     Format::CompressedTar);
    ASSERT_TRUE(entries.ok()) << entries.error().message.toStdString();
    ASSERT_FALSE(entries.value().isEmpty());
    // tar lists a folder before its contents, with a trailing slash that the reader turns into
    // isFolder.
    EXPECT_EQ(entries.value().first().name, QStringLiteral("7"));
    EXPECT_TRUE(entries.value().first().isFolder);

    const QString target = folder.filePath(QStringLiteral("out"));
    QDir().mkpath(target);
    ASSERT_TRUE(ConnectionArchive::unpack(entries.value(), target).ok());
    const QString unpacked = target + QStringLiteral("/7/config.conf");
    // The length of the one line written above, newline included.
    EXPECT_EQ(QFileInfo(unpacked).size(), 20);
    EXPECT_EQ(posixMode(unpacked), 0644);
    EXPECT_EQ(posixMode(target + QStringLiteral("/7/sub")), 0755);
    // Unpacking the same entries again never replaces what is there.
    EXPECT_TRUE(ConnectionArchive::unpack(entries.value(), target).failed());
}

} // namespace
