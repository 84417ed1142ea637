// Which files dpkg owns: those our package's file list names, line for line, under the test's root.
#include "framework/platform/package/QFDebianPackage.h"

#include "framework/core/QFPaths.h"
#include "tests/support/TestText.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Checks when a file, and the helper as a whole, counts as owned by the package, by writing dpkg
// file lists below a temporary root and asking again after each change. A missing list means not
// owned, while one that is there but can't be read means owned. The root has to exist before a
// path is asked for, since the paths used here lie under it.
const QString kList = s("/var/lib/dpkg/info/ravelock-pathmoor.list");

void writeList(const TemporaryRoot& root, const QString& name, const QByteArray& text) {
    // The folder is made first because opening a file doesn't create its parents. The file is
    // closed on return, so the whole list is on disk before ownership is asked.
    const QString path = root.file(s("var/lib/dpkg/info/") + name);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

TEST(QFDebianPackageTest, TheListNamesAFileLineForLine) {
    const TemporaryRoot root;
    const QString program = QFPaths::path(QFPaths::Key::HelperProgram);
    // Lists hold paths as installed, so the root is cut off: with root /tmp/r, /tmp/r/a/b becomes
    // /a/b.
    const QByteArray unrooted = program.mid(root.path().size()).toUtf8();
    EXPECT_FALSE(QFDebianPackage::ownsFile(program)) << "no list: the package is not installed";
    EXPECT_FALSE(QFDebianPackage::ownsHelper());

    // Only a whole line counts: the ".old" row begins with the program's path and the folder row
    // is a part of it, yet neither owns it.
    const struct {
        const char* name;
        QString listName;
        QByteArray list;
        bool owned;
    } cases[] = {
        {"named", s("ravelock-pathmoor.list"), "/.\n/usr\n" + unrooted + "\n/usr/share\n", true},
        {"the last line, without its newline", s("ravelock-pathmoor.list"), "/.\n" + unrooted,
         true},
        {"a longer name", s("ravelock-pathmoor.list"), "/.\n" + unrooted + ".old\n", false},
        {"its folder only", s("ravelock-pathmoor.list"),
         "/.\n" + QFileInfo(QString::fromUtf8(unrooted)).path().toUtf8() + "\n", false},
        {"another package's list", s("ravelock-pathmoor-dbgsym.list"), "/.\n" + unrooted + "\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the previous row's list could answer for the row that writes another
        // package's list.
        QFile::remove(root.file(kList.mid(1)));
        writeList(root, c.listName, c.list);
        EXPECT_EQ(QFDebianPackage::ownsFile(program), c.owned);
        EXPECT_EQ(QFDebianPackage::ownsHelper(), c.owned);
        QFile::remove(root.file(s("var/lib/dpkg/info/") + c.listName));
    }
}

TEST(QFDebianPackageTest, ANamedUnitOrSignatureMakesTheHelperThePackages) {
    const TemporaryRoot root;
    // The signature and the two units, each alone.
    for (const QString& file : QFDebianPackage::helperFiles().mid(1)) {
        SCOPED_TRACE(file.toStdString());
        ASSERT_TRUE(root.listAsThePackages({file}));
        EXPECT_TRUE(QFDebianPackage::ownsHelper());
    }
}

TEST(QFDebianPackageTest, AListThatCannotBeReadLeavesTheHelperAlone) {
    const TemporaryRoot root;
    // A folder, then a FIFO, where the list should be: neither is read, and neither blocks.
    ASSERT_TRUE(QDir().mkpath(root.file(kList.mid(1))));
    EXPECT_TRUE(QFDebianPackage::ownsHelper());
    // The folder has to go first, as mkfifo fails on a path that exists.
    ASSERT_TRUE(QDir().rmdir(root.file(kList.mid(1))));
    ASSERT_EQ(::mkfifo(QFile::encodeName(root.file(kList.mid(1))).constData(), 0644), 0);
    // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
    EXPECT_TRUE(QFDebianPackage::ownsHelper());
}

} // namespace
