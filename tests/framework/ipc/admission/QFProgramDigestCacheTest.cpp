/** @brief The program digest cache never answers for a file that changed, even with its old times.
 */
#include "framework/ipc/admission/QFProgramDigestCache.h"

#include "framework/codesign/manifest/QFCodeSeal.h"
#include "framework/core/QFFileDescriptor.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

TEST(QFProgramDigestCacheTest, AChangedFileIsHashedAgainEvenWithItsOldModificationTime) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("program"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("first content");
    file.close();
    const QByteArray native = path.toLocal8Bit();
    // Stays open across the change below. The file is rewritten in place, so this descriptor
    // refers to the same inode and reads the new content.
    const QFFileDescriptor fd(::open(native.constData(), O_RDONLY | O_CLOEXEC));
    QFProgramDigestCache cache;
    const auto first = cache.sha256(fd.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first.value(), QFCodeSeal::sha256OfDescriptor(fd.get()).value());
    EXPECT_EQ(cache.sha256(fd.get()).value(), first.value());

    struct stat before {};
    ASSERT_EQ(::stat(native.constData(), &before), 0);
    // ReadWrite keeps the existing content, so writing five bytes turns "first content" into
    // "FIRST content" and the size stays at 13.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.write("FIRST"); // same size
    file.close();
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Device, inode, size and modification time now all match the cached state. Only the status
    // change time still differs, because utimensat() cannot set it and moves it forward itself.
    ASSERT_EQ(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);

    const auto second = cache.sha256(fd.get());
    ASSERT_TRUE(second);
    EXPECT_NE(second.value(), first.value());
    EXPECT_EQ(second.value(), QFCodeSeal::sha256OfDescriptor(fd.get()).value());
}

} // namespace
