/** @brief Tests of QFBuffer: wrap-around, positions, typed values, lines, and concurrent use. */
#include "framework/core/QFBuffer.h"

#include "framework/core/QFLog.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

/// Collects what the buffer logs.
class LogCapture {
public:
    // The sink captures `this`, so the object must stay in place for as long as it is installed.
    // The sink may run on whichever thread logs, hence the lock around the append.
    LogCapture() {
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            std::scoped_lock lock(m_linesLock);
            m_lines.append(text);
        });
    }
    // Installing an empty sink drops the captured `this` before the members are destroyed. It does
    // not put back an earlier sink, so captures do not nest.
    ~LogCapture() { QFLog::setSink({}); }
    // Returns a copy made under the lock, so callers can inspect it while other threads go on
    // logging.
    QStringList lines() const {
        std::scoped_lock lock(m_linesLock);
        return m_lines;
    }

private:
    mutable std::mutex m_linesLock; ///< guards m_lines
    QStringList m_lines;
};

// The length comes from the terminating zero, so data with a zero byte inside must go through
// writeRawData() with an explicit length.
QByteArray bytes(const char* text) {
    return QByteArray(text);
}

TEST(QFBufferTest, CapacityAndFullRefusal) {
    LogCapture log;
    QFBuffer buffer(8);
    ASSERT_TRUE(buffer.writeData(bytes("abcdef")));
    // 6 + 2 bytes fill the capacity of 8 exactly, so all 8 bytes are usable and none is kept
    // spare.
    EXPECT_TRUE(buffer.writeData(bytes("gh")));
    EXPECT_EQ(buffer.availableLength(), 0);
    EXPECT_FALSE(buffer.writeByte('i'));
    // Comparing the whole list also shows that the two successful writes logged nothing.
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Buffer is full")});
    EXPECT_EQ(buffer.rawData(), bytes("abcdefgh"));

    EXPECT_FALSE(buffer.writeData(QByteArray())); // an empty write is refused too
    EXPECT_EQ(log.lines().size(), 2);
    EXPECT_FALSE(buffer.writeRawData(nullptr, 1));
    EXPECT_FALSE(buffer.writeRawData("x", -4));
    EXPECT_EQ(buffer.length(), 8);

    // A negative capacity falls back to the same 65536 as the default, while 0 below is taken
    // literally and gives a buffer that refuses the write.
    EXPECT_EQ(QFBuffer(-1).size(), 65536);
    EXPECT_EQ(QFBuffer().size(), 65536);
    QFBuffer none(0);
    EXPECT_FALSE(none.writeByte('x'));
    // A failed typed read yields 0, which a caller cannot tell from a stored zero without checking
    // the length.
    EXPECT_EQ(none.readByte(), 0);
}

TEST(QFBufferTest, WrapAroundKeepsOrder) {
    QFBuffer buffer(8);
    ASSERT_TRUE(buffer.writeData(bytes("01234567")));
    EXPECT_EQ(buffer.readRawData(5), bytes("01234"));
    // Three old bytes, "567", are still held, so the five new ones exactly reuse the space that
    // the read released.
    ASSERT_TRUE(buffer.writeData(bytes("89abc")));
    EXPECT_EQ(buffer.length(), 8);
    EXPECT_EQ(buffer.peekRawData(8), bytes("56789abc"));
    EXPECT_EQ(buffer.rawData(), bytes("56789abc"));
    // This read spans the seam: "567" lies at the end of the storage and "8" at its start.
    EXPECT_EQ(buffer.readRawData(4), bytes("5678"));
    EXPECT_EQ(buffer.readRawData(4), bytes("9abc"));
    EXPECT_EQ(buffer.length(), 0);
    EXPECT_TRUE(buffer.rawData().isEmpty());
}

// Reads are all or nothing: asking for more than is held returns an empty, zero or null result and
// leaves the bytes for a later attempt.
TEST(QFBufferTest, ReadsOfMoreThanHeldChangeNothing) {
    QFBuffer buffer(16);
    ASSERT_TRUE(buffer.writeData(bytes("abc")));
    EXPECT_TRUE(buffer.readRawData(4).isEmpty());
    EXPECT_TRUE(buffer.readRawData(0).isEmpty());
    EXPECT_TRUE(buffer.readRawData(-1).isEmpty());
    EXPECT_EQ(buffer.readInt32(), 0);
    // Removal follows the same rule: 4 of 3 bytes removes none rather than emptying the buffer.
    buffer.removeData(4);
    buffer.removeData(-2);
    EXPECT_EQ(buffer.readBufferWithLength(4), nullptr);
    EXPECT_EQ(buffer.rawData(), bytes("abc"));
    buffer.removeData(1);
    EXPECT_EQ(buffer.rawData(), bytes("bc"));
}

TEST(QFBufferTest, WritesAtPositions) {
    struct Case {
        const char* held;
        const char* written;
        qint64 position;
        const char* expected;
    };
    const Case cases[] = {
        {"abcde", "WXYZ", 3, "abcWXYZ"}, // overwrites 2, appends 2
        {"abcde", "WX", 1, "aWXde"},     // wholly inside: length unchanged
        {"abcde", "WX", 5, "abcdeWX"},   // at the length: append
        {"abcde", "WX", 9, "abcdeWX"},   // past the length: append
        {"abcde", "WX", -1, "abcdeWX"},  // negative: append
    };
    for (const Case& c : cases) {
        QFBuffer buffer(16);
        ASSERT_TRUE(buffer.writeData(bytes(c.held)));
        const QByteArray written = bytes(c.written);
        // The position counts from the oldest held byte, not from the start of the storage.
        EXPECT_TRUE(buffer.writeRawData(written.constData(), written.size(), c.position));
        EXPECT_EQ(buffer.rawData(), bytes(c.expected)) << c.held << " @" << c.position;
        EXPECT_EQ(buffer.length(), qstrlen(c.expected));
    }

    // Position writes across the wrap, and one that would pass the capacity.
    QFBuffer buffer(8);
    ASSERT_TRUE(buffer.writeData(bytes("xxxxxx")));
    buffer.removeData(5);
    ASSERT_TRUE(buffer.writeData(bytes("abcdef"))); // held: "xabcdef", wrapped
    // One "x" is left at index 5, so position 5 maps to index (5 + 5) % 8 = 2, beyond the wrap,
    // where "ef" is replaced.
    EXPECT_TRUE(buffer.writeRawData("PQ", 2, 5));
    EXPECT_EQ(buffer.rawData(), bytes("xabcdPQ"));
    EXPECT_FALSE(buffer.writeRawData("123", 3, 6)); // would need 9 bytes
    // The refused write was not applied in part: position 6 lies inside the held data, yet its
    // byte is still "Q".
    EXPECT_EQ(buffer.rawData(), bytes("xabcdPQ"));
}

TEST(QFBufferTest, LengthPrefixFilledInAfterThePacket) {
    QFBuffer buffer(64);
    // Reserves two bytes for the length, which is known only once the packet has been written.
    ASSERT_TRUE(buffer.writeInt16(0));
    ASSERT_TRUE(buffer.writeData(bytes("packet")));
    // Overwrites the placeholder at position 0. The value 6 counts the packet without its own
    // prefix, and the total stays 2 + 6 = 8.
    EXPECT_TRUE(buffer.writeInt16(qint16(6), qint16(0)));
    EXPECT_EQ(buffer.length(), 8);
    EXPECT_EQ(buffer.readInt16(), 6);
    // After the prefix is read, 6 bytes remain, so the position equals the length and the value is
    // appended.
    EXPECT_TRUE(buffer.writeInt16(qint16(7), qint16(buffer.length())));
    EXPECT_EQ(buffer.length(), 8);
    EXPECT_TRUE(buffer.writeInt16(qint16(9), qint16(-1)));
    EXPECT_EQ(buffer.readRawData(6), bytes("packet"));
    EXPECT_EQ(buffer.readInt16(), 7);
    EXPECT_EQ(buffer.readInt16(), 9);
}

TEST(QFBufferTest, TypedValuesRoundTripInHostOrder) {
    QFBuffer buffer(7); // forces the values across the wrap
    buffer.writeData(bytes("12345"));
    buffer.removeData(5);
    ASSERT_TRUE(buffer.writeInt32(-123456));
    EXPECT_EQ(buffer.readInt32(), -123456);
    ASSERT_TRUE(buffer.writeUInt32(0xdeadbeefu));
    const quint32 expected = 0xdeadbeefu;
    // The expected bytes are taken from a native variable, so the check holds on little-endian and
    // big-endian hosts alike. Peeking leaves the value for the read that follows.
    EXPECT_EQ(buffer.peekRawData(4), QByteArray(reinterpret_cast<const char*>(&expected), 4));
    EXPECT_EQ(buffer.readUInt32(), 0xdeadbeefu);

    QFBuffer wide(64);
    ASSERT_TRUE(wide.writeByte('z'));
    ASSERT_TRUE(wide.writeInt8(-2));
    ASSERT_TRUE(wide.writeUInt8(250));
    ASSERT_TRUE(wide.writeUInt16(65000));
    // The magnitude needs more than 32 bits, so a truncated write or read would show.
    ASSERT_TRUE(wide.writeInt64(-(qint64(1) << 40)));
    ASSERT_TRUE(wide.writeUInt64(~quint64(0)));
    ASSERT_TRUE(wide.writeFloat(1.5f));
    ASSERT_TRUE(wide.writeDouble(-2.25));
    // The sum is 33 bytes: values are packed without padding or type markers, so the reader must
    // know their order and types.
    EXPECT_EQ(wide.length(), 1 + 1 + 1 + 2 + 8 + 8 + 4 + 8);
    EXPECT_EQ(wide.readByte(), 'z');
    EXPECT_EQ(wide.readInt8(), -2);
    EXPECT_EQ(wide.readUInt8(), 250);
    // Read as signed, the stored bits give 65000 - 65536 = -536; the cast recovers 65000.
    EXPECT_EQ(quint16(wide.readInt16()), 65000);
    EXPECT_EQ(wide.readInt64(), -(qint64(1) << 40));
    EXPECT_EQ(wide.readUInt64(), ~quint64(0));
    // 1.5 and -2.25 are exact in binary, so plain equality is enough.
    EXPECT_EQ(wide.readFloat(), 1.5f);
    EXPECT_EQ(wide.readDouble(), -2.25);
    EXPECT_EQ(wide.length(), 0);
}

TEST(QFBufferTest, StringsAndLines) {
    QFBuffer buffer(16);
    EXPECT_TRUE(buffer.readString().isNull());
    ASSERT_TRUE(buffer.writeData(bytes("abc\nde")));
    // The count leaves out the terminator and consumes nothing, whereas readStringTerminatedBy()
    // returns the terminator as part of the string.
    EXPECT_EQ(buffer.readDataLengthTerminatedBy('\n'), 3);
    EXPECT_EQ(buffer.readStringTerminatedBy('\n'), QStringLiteral("abc\n"));
    EXPECT_EQ(buffer.readDataLengthTerminatedBy('\n'), -1);
    // Without a terminator the partial line "de" stays in the buffer, so more data can complete it
    // later.
    EXPECT_TRUE(buffer.readStringTerminatedBy('\n').isNull());
    EXPECT_EQ(buffer.rawData(), bytes("de"));
    EXPECT_EQ(buffer.readString(), QStringLiteral("de"));
    EXPECT_EQ(buffer.readDataLengthTerminatedBy('\n'), -1);

    // A line that straddles the wrap.
    QFBuffer ring(8);
    ring.writeData(bytes("123456"));
    ring.removeData(6);
    ring.writeData(bytes("xyz\nq"));
    EXPECT_EQ(ring.readDataLengthTerminatedBy('\n'), 3);
    EXPECT_EQ(ring.readStringTerminatedBy('\n'), QStringLiteral("xyz\n"));

    ASSERT_TRUE(buffer.writeString(QStringLiteral("grüß")));
    // Four characters take 1 + 1 + 2 + 2 = 6 bytes in UTF-8; lengths here are bytes, not
    // characters.
    EXPECT_EQ(buffer.length(), 6);
    EXPECT_EQ(buffer.readStringWithLength(6), QStringLiteral("grüß"));
    ASSERT_TRUE(buffer.writeRawData("ab\0cd", 5));
    // All five bytes are consumed although only two are returned; otherwise the leftovers would
    // turn up in the reads below.
    EXPECT_EQ(buffer.readStringWithLength(5), QStringLiteral("ab")); // stops at the zero byte
    ASSERT_TRUE(buffer.writeData(bytes("ok\xff\xfe"
                                       "rest")));
    EXPECT_TRUE(buffer.readStringWithLength(4).isNull()); // not UTF-8: consumed all the same
    EXPECT_EQ(buffer.readString(), QStringLiteral("rest"));
    EXPECT_TRUE(buffer.readStringWithLength(1).isNull());
    ASSERT_TRUE(buffer.writeData(bytes("\xef\xbb\xbfz")));
    EXPECT_EQ(buffer.readString(), QString(QChar(0xfeff)) + QLatin1Char('z')); // the BOM is kept
}

TEST(QFBufferTest, TerminatedWithBytes) {
    QFBuffer buffer(8);
    buffer.writeData(bytes("abcdef"));
    buffer.removeData(6);
    buffer.writeData(bytes("xyz\r\n")); // "\r\n" sits at indexes 7 and 0
    EXPECT_TRUE(buffer.terminatedWithBytes("\r\n", 2));
    // "z\r" is in the buffer but not at its end, so it must not match.
    EXPECT_FALSE(buffer.terminatedWithBytes("z\r", 2));
    EXPECT_TRUE(buffer.terminatedWithBytes("xyz\r\n", 5));
    // Six bytes are compared with the five held, so the longer suffix fails.
    EXPECT_FALSE(buffer.terminatedWithBytes("wxyz\r\n", 6));
    EXPECT_TRUE(buffer.terminatedWithBytes("", 0));
    EXPECT_FALSE(buffer.terminatedWithBytes(nullptr, 2));
}

TEST(QFBufferTest, BuffersFromBuffers) {
    QFBuffer buffer(32);
    buffer.writeData(bytes("headbody"));
    const std::unique_ptr<QFBuffer> head = buffer.readBufferWithLength(4);
    ASSERT_NE(head, nullptr);
    // The new buffer's capacity is exactly the number of bytes taken, so it starts out full.
    EXPECT_EQ(head->size(), 4);
    EXPECT_EQ(head->rawData(), bytes("head"));
    EXPECT_TRUE(buffer.writeBuffer(*head));
    EXPECT_EQ(head->rawData(), bytes("head"));
    // Source and target share one lock here. The 8 bytes "bodyhead" are appended once, giving 16.
    EXPECT_TRUE(buffer.writeBuffer(buffer)); // copying itself must not deadlock
    EXPECT_EQ(buffer.rawData(), bytes("bodyheadbodyhead"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizer allocators abort on such a request instead of failing it.
    EXPECT_EQ(QFBuffer::create(1LL << 62), nullptr);
#endif
}

TEST(QFBufferTest, ConcurrentWritersAndReadersLoseAndInventNothing) {
    // Each writer appends whole 8-byte records (its id in the high half, a counter in the low
    // half); readers consume whole records. Every record must arrive once, in per-writer order.
    constexpr int kWriters = 4;
    constexpr int kReaders = 3;
    constexpr quint64 kRecordsPerWriter = 20000;
    // Room for 512 records against 80000 written, so the run wraps many times.
    QFBuffer buffer(4096);
    LogCapture quiet; // full-buffer refusals are expected here
    std::atomic<int> writersDone{0};
    std::mutex seenLock;
    std::vector<std::vector<quint64>> seen(kWriters);
    std::atomic<bool> corrupted{false};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            // The counter advances only on success, so a refused record is retried and no number
            // is skipped.
            for (quint64 i = 0; i < kRecordsPerWriter;) {
                if (buffer.writeUInt64((quint64(w) << 32) | i)) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
            // Counted after the writer's last successful write, which the readers' exit test
            // relies on.
            ++writersDone;
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            std::vector<std::vector<quint64>> local(kWriters);
            while (true) {
                // Writes and reads both move 8 whole bytes, so record boundaries stay aligned
                // whichever reader gets in.
                const QByteArray record = buffer.readRawData(8);
                if (record.isEmpty()) {
                    // The order matters: with the length tested first, a writer could add its last
                    // record and finish between the two tests, and the reader would leave with
                    // data still held.
                    if (writersDone.load() == kWriters && buffer.length() == 0) {
                        break;
                    }
                    std::this_thread::yield();
                    continue;
                }
                quint64 value = 0;
                std::memcpy(&value, record.constData(), 8);
                const quint64 writer = value >> 32;
                // Checked before the value is used as an index, since a torn record could name a
                // writer that does not exist.
                if (writer >= quint64(kWriters)) {
                    corrupted = true;
                    continue;
                }
                local[writer].push_back(value & 0xffffffffu);
            }
            std::scoped_lock lock(seenLock);
            for (int w = 0; w < kWriters; ++w) {
                seen[w].insert(seen[w].end(), local[w].begin(), local[w].end());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(corrupted.load());
    for (int w = 0; w < kWriters; ++w) {
        // Each reader appends its share as a block, so the numbers are sorted before being
        // compared with 0 to 19999. Together with the size check, this exposes both lost and
        // repeated records.
        std::sort(seen[w].begin(), seen[w].end());
        ASSERT_EQ(seen[w].size(), kRecordsPerWriter) << "writer " << w;
        for (quint64 i = 0; i < kRecordsPerWriter; ++i) {
            ASSERT_EQ(seen[w][i], i) << "writer " << w;
        }
    }
    EXPECT_EQ(buffer.length(), 0);
}

TEST(QFBufferTest, LinesStayWholeUnderConcurrentReaders) {
    QFBuffer buffer(1024);
    LogCapture quiet;
    constexpr int kLines = 5000;
    std::atomic<int> received{0};
    std::atomic<bool> broken{false};
    std::thread writer([&] {
        for (int i = 0; i < kLines;) {
            const QByteArray line = "line " + QByteArray::number(i) + '\n';
            // The line goes in with a single call, newline included, so it is stored whole or
            // refused whole and then retried.
            if (buffer.writeData(line)) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (received.load() < kLines) {
                // Finding the newline and removing the line happen in one call. With a separate
                // length query, another reader could take the line in between.
                const QString line = buffer.readStringTerminatedBy('\n');
                if (line.isNull()) {
                    std::this_thread::yield();
                    continue;
                }
                if (!line.startsWith(QStringLiteral("line ")) ||
                    !line.endsWith(QLatin1Char('\n'))) {
                    broken = true;
                }
                // Broken lines are counted as well, so the readers still reach kLines and finish,
                // and the failure is reported after the joins.
                ++received;
            }
        });
    }
    writer.join();
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(received.load(), kLines);
}

} // namespace
