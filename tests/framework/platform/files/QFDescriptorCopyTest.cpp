/** @brief Copying one descriptor into another: whole copies, the chunk check and named errors. */
#include "framework/platform/files/QFDescriptorCopy.h"

#include "framework/core/QFFileDescriptor.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Runs QFDescriptorCopy::copyAll between real files in a temporary folder that lasts for one test.
// Each test opens a filled source and an emptied target, copies by raw descriptor, then judges the
// returned status and what the target holds. The source and target helpers reuse one path each, so
// a second call truncates the file an earlier descriptor still refers to.
class QFDescriptorCopyTest : public ::testing::Test {
protected:
    /// A file of `bytes` in the test's folder, open for reading.
    QFFileDescriptor source(const QByteArray& bytes) {
        const QByteArray path = QFile::encodeName(m_folder.filePath(QStringLiteral("source")));
        const QFFileDescriptor writer(
            ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(::write(writer.get(), bytes.constData(), size_t(bytes.size())), bytes.size());
        // A fresh open reads from offset 0, while the writer's own offset stands at the end.
        return QFFileDescriptor(::open(path.constData(), O_RDONLY | O_CLOEXEC));
    }
    QFFileDescriptor target(int flags = O_RDWR) {
        const QByteArray path = QFile::encodeName(m_folder.filePath(QStringLiteral("target")));
        return QFFileDescriptor(
            ::open(path.constData(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    }
    // Reads by position, since the copy leaves the offset at the end. The descriptor must be
    // readable; a failed read looks like an empty file, and content past 1 MiB is cut off.
    static QByteArray contents(int descriptor) {
        QByteArray bytes(1 << 20, '\0');
        const ssize_t got = ::pread(descriptor, bytes.data(), size_t(bytes.size()), 0);
        bytes.truncate(got < 0 ? 0 : got);
        return bytes;
    }

    QTemporaryDir m_folder;
};

TEST_F(QFDescriptorCopyTest, CopiesEverythingInChunksTheCheckSeesFirst) {
    QByteArray payload;
    // Counting numbers make misplaced or repeated chunks show up. The loop ends after 35184, at
    // exactly 200,000 bytes.
    for (int i = 0; payload.size() < 200'000; ++i) {
        payload += QByteArray::number(i) + ' ';
    }
    const QFFileDescriptor from = source(payload);
    const QFFileDescriptor to = target();
    qint64 seen = 0;
    int chunks = 0;
    const QFStatus copied =
        QFDescriptorCopy::copyAll(from.get(), to.get(), "payload", [&](qint64 bytes) {
            seen += bytes;
            ++chunks;
            return QFStatus();
        });
    ASSERT_TRUE(copied.ok()) << copied.error().message.toStdString();
    EXPECT_EQ(contents(to.get()), payload);
    EXPECT_EQ(seen, payload.size());
    EXPECT_GT(chunks, 1);
}

TEST_F(QFDescriptorCopyTest, ACheckThatFailsStopsTheCopyBeforeTheChunkIsWritten) {
    const QFFileDescriptor from = source(QByteArray(100'000, 'x'));
    const QFFileDescriptor to = target();
    const QFStatus copied = QFDescriptorCopy::copyAll(from.get(), to.get(), "big", [](qint64) {
        return QFStatus(QFError{QStringLiteral("test"), 7, QStringLiteral("too large")});
    });
    ASSERT_TRUE(copied.failed());
    EXPECT_EQ(copied.error().message, QStringLiteral("too large"));
    EXPECT_TRUE(contents(to.get()).isEmpty());
}

TEST_F(QFDescriptorCopyTest, FailuresNameTheOperationAndTheItem) {
    struct Case {
        const char* name;
        bool readableSource;
        bool writableTarget;
        const char* message;
    } const cases[] = {
        {"source not readable", false, true, "read item: "},
        {"target not writable", true, false, "write item: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFFileDescriptor from = source("bytes");
        if (!c.readableSource) {
            // A write-only descriptor makes the first read fail, whatever the file holds.
            from = target(O_WRONLY);
        }
        const QFFileDescriptor to = target(c.writableTarget ? O_RDWR : O_RDONLY);
        const QFStatus copied = QFDescriptorCopy::copyAll(from.get(), to.get(), "item");
        ASSERT_TRUE(copied.failed());
        EXPECT_TRUE(copied.error().message.startsWith(QString::fromLatin1(c.message)))
            << copied.error().message.toStdString();
        // The open mode decides this, not file permissions, so it holds for root too.
        EXPECT_EQ(copied.error().code, EBADF);
    }
}

} // namespace
