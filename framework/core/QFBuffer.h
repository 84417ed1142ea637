/** @brief A fixed-capacity ring buffer of bytes shared by a producer and a consumer thread. */
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

/// Bytes are appended at the back and consumed from the front; positions count from the first
/// byte held. Multi-byte values are copied in host byte order. The buffer never grows.
///
/// Thread contract: every operation takes the buffer's own lock, so one producer and one consumer
/// (or any number of each) may share a buffer. A single call is atomic — `readStringTerminatedBy`
/// finds and consumes a line in one step — but a sequence of calls is not.
///
/// Failures: a write that does not fit, or an empty write, answers false, changes nothing and
/// logs "Buffer is full"; a read of more than is held answers empty/0 and changes nothing.
class QFBuffer {
public:
    static constexpr qint64 kDefaultSize = 65536;

    /// Capacity 65,536 bytes.
    QFBuffer();
    /// Capacity `size`; a negative size means 65,536, and 0 gives a buffer that accepts nothing.
    /// When the storage cannot be allocated the buffer has none (it accepts nothing) and
    /// "Buffer memory allocation failed" is logged; `create` reports that case as nullptr.
    explicit QFBuffer(qint64 size);
    ~QFBuffer();
    QFBuffer(const QFBuffer&) = delete;
    QFBuffer& operator=(const QFBuffer&) = delete;

    /// A buffer of `size` (negative: 65,536); nullptr when its storage cannot be allocated.
    static std::unique_ptr<QFBuffer> create(qint64 size = kDefaultSize);

    // Writing: true when all the bytes were stored.

    /// Writes `n` bytes at `position`: a negative position or one past `length()` appends. Bytes
    /// inside the held range are overwritten; what extends beyond grows the buffer.
    bool writeRawData(const void* bytes, qint64 n, qint64 position);
    bool writeRawData(const void* bytes, qint64 n) { return writeRawData(bytes, n, -1); }
    bool writeByte(char value) { return writeValue(value); }
    bool writeInt8(qint8 value) { return writeValue(value); }
    bool writeUInt8(quint8 value) { return writeValue(value); }
    bool writeInt16(qint16 value) { return writeValue(value); }
    bool writeUInt16(quint16 value) { return writeValue(value); }
    bool writeInt32(qint32 value) { return writeValue(value); }
    bool writeUInt32(quint32 value) { return writeValue(value); }
    bool writeInt64(qint64 value) { return writeValue(value); }
    bool writeUInt64(quint64 value) { return writeValue(value); }
    bool writeFloat(float value) { return writeValue(value); }
    bool writeDouble(double value) { return writeValue(value); }
    /// Overwrites (or extends) 2 bytes at `position`, e.g. a length prefix reserved earlier; a
    /// negative position appends.
    bool writeInt16(qint16 value, qint16 position) {
        return writeRawData(&value, sizeof value, position);
    }
    /// The UTF-8 bytes of `text`, without a terminating zero.
    bool writeString(const QString& text);
    bool writeData(const QByteArray& data) { return writeRawData(data.constData(), data.size()); }
    /// A copy of everything `other` holds (which keeps it); `other` may be this buffer.
    bool writeBuffer(const QFBuffer& other);

    // Reading: consumes from the front unless named peek; empty/0 when too few bytes are held.

    /// The first `n` bytes, removed; empty (nothing removed) when n ≤ 0 or fewer are held.
    QByteArray readRawData(qint64 n);
    /// The first `n` bytes, kept.
    QByteArray peekRawData(qint64 n) const;
    /// Everything held, kept; empty when the buffer is empty.
    QByteArray rawData() const;
    /// Drops the first `n` bytes; nothing happens when n ≤ 0 or fewer are held.
    void removeData(qint64 n);
    char readByte() { return readValue<char>(); }
    qint8 readInt8() { return readValue<qint8>(); }
    quint8 readUInt8() { return readValue<quint8>(); }
    qint16 readInt16() { return readValue<qint16>(); }
    qint32 readInt32() { return readValue<qint32>(); }
    quint32 readUInt32() { return readValue<quint32>(); }
    qint64 readInt64() { return readValue<qint64>(); }
    quint64 readUInt64() { return readValue<quint64>(); }
    float readFloat() { return readValue<float>(); }
    double readDouble() { return readValue<double>(); }
    /// Consumes `n` bytes and decodes them as UTF-8 up to the first zero byte; a null string when
    /// fewer are held (nothing consumed) or the bytes are not UTF-8 (consumed all the same).
    QString readStringWithLength(qint64 n);
    /// Everything held as text; a null string when empty.
    QString readString();
    QByteArray readDataWithLength(qint64 n) { return readRawData(n); }
    QByteArray peekDataWithLength(qint64 n) const { return peekRawData(n); }
    /// A new buffer of capacity exactly `n` holding the first `n` bytes (removed); nullptr when
    /// fewer are held.
    std::unique_ptr<QFBuffer> readBufferWithLength(qint64 n);
    /// Position of the first `byte` held; −1 when absent. Removes nothing.
    qint64 readDataLengthTerminatedBy(char byte) const;
    /// The text up to and including the first `byte`, removed; a null string (nothing removed)
    /// when `byte` does not occur.
    QString readStringTerminatedBy(char byte);
    /// True when the last `n` bytes held equal `bytes`; true for n ≤ 0; false when fewer than `n`
    /// are held or `bytes` is null.
    bool terminatedWithBytes(const void* bytes, qint64 n) const;

    qint64 length() const;
    qint64 availableLength() const;
    qint64 size() const;

private:
    enum class WriteResult { Stored, Full, NoStorage };

    template <typename T> bool writeValue(T value) { return writeRawData(&value, sizeof value); }
    template <typename T> T readValue() {
        T value{};
        std::scoped_lock lock(m_ringLock);
        if (!copyOutLocked(&value, sizeof value)) {
            return T{};
        }
        dropLocked(sizeof value);
        return value;
    }

    WriteResult writeLocked(const char* bytes, qint64 n, qint64 position);
    /// Copies the first `n` bytes (0 < n ≤ length) into `destination`; false otherwise.
    bool copyOutLocked(void* destination, qint64 n) const;
    QByteArray copyOutLocked(qint64 n) const;
    void dropLocked(qint64 n);
    qint64 findLocked(char byte) const;
    static QString decodeString(const QByteArray& bytes);

    mutable std::mutex m_ringLock; ///< guards m_rawData, m_startIndex, m_endIndex, m_length
    std::unique_ptr<char[]> m_rawData;
    qint64 m_size = 0;       ///< capacity, fixed at creation
    qint64 m_startIndex = 0; ///< index of the first byte held
    qint64 m_endIndex = 0;   ///< index one past the last byte held, wrapping to 0 at m_size
    qint64 m_length = 0;     ///< bytes held, 0…m_size
};
