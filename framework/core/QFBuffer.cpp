/** @brief A fixed-capacity ring buffer of bytes shared by a producer and a consumer thread. */
#include "framework/core/QFBuffer.h"

#include "framework/core/QFLog.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

const QString kSubsystem = QStringLiteral("buffer");

} // namespace

QFBuffer::QFBuffer() : QFBuffer(kDefaultSize) {}

QFBuffer::QFBuffer(qint64 size) {
    // Only a negative size is replaced. Size 0 still gets a non-null, zero-length array, so create
    // succeeds and writes are refused as full.
    const qint64 capacity = size < 0 ? kDefaultSize : size;
    try {
        m_rawData = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(capacity));
        // Set only after the allocation has succeeded, so a buffer without storage keeps size 0
        // and reports no available length.
        m_size = capacity;
    } catch (const std::bad_alloc&) {
        QFLog::error(kSubsystem, QStringLiteral("Buffer memory allocation failed"));
    }
}

QFBuffer::~QFBuffer() {
    // Destruction must not race a last operation still inside the lock.
    std::scoped_lock lock(m_ringLock);
    m_rawData.reset();
}

std::unique_ptr<QFBuffer> QFBuffer::create(qint64 size) {
    auto buffer = std::make_unique<QFBuffer>(size);
    // Read without the lock, since no other thread can know this buffer yet.
    if (!buffer->m_rawData) {
        return nullptr;
    }
    return buffer;
}

// Called with m_ringLock held. Turns the position into a ring index, then copies in at most two
// pieces: up to the end of the storage, and the rest from index 0. All checks come before the
// first copy, so a refused write changes nothing.
QFBuffer::WriteResult QFBuffer::writeLocked(const char* bytes, qint64 n, qint64 position) {
    if (!m_rawData) {
        return WriteResult::NoStorage;
    }
    const qint64 at = (position < 0 || position > m_length) ? m_length : position;
    // Written as a subtraction so that a huge n cannot overflow the sum.
    if (bytes == nullptr || n <= 0 || n > m_size - at) {
        return WriteResult::Full;
    }
    // Counts only the bytes that land past the held range. With 5 bytes held, 3 bytes at position
    // 4 overwrite one and add 2; at position 1 they add none.
    const qint64 growth = std::max<qint64>(at + n - m_length, 0);
    // With capacity 10, start 7 and 5 bytes held, position 4 gives 11, which wraps to index 1.
    // Both terms stay within the capacity, so one subtraction is enough.
    qint64 index = at == m_length ? m_endIndex : m_startIndex + at;
    if (index >= m_size) {
        index -= m_size;
    }
    const qint64 first = std::min(n, m_size - index);
    std::memcpy(m_rawData.get() + index, bytes, static_cast<std::size_t>(first));
    if (n > first) {
        std::memcpy(m_rawData.get(), bytes + first, static_cast<std::size_t>(n - first));
    }
    // An overwrite that stays inside the held range must leave the end where it is. When the
    // buffer becomes full the end meets the start, just as when it is empty; m_length tells the
    // two apart.
    if (growth > 0) {
        m_length += growth;
        qint64 end = index + n;
        if (end >= m_size) {
            end -= m_size;
        }
        m_endIndex = end;
    }
    return WriteResult::Stored;
}

bool QFBuffer::writeRawData(const void* bytes, qint64 n, qint64 position) {
    WriteResult result;
    {
        std::scoped_lock lock(m_ringLock);
        result = writeLocked(static_cast<const char*>(bytes), n, position);
    }
    // Logged after the lock is released, so the other thread does not wait for the log. NoStorage
    // is kept apart from Full because the failed allocation was already logged.
    if (result == WriteResult::Full) {
        QFLog::warning(kSubsystem, QStringLiteral("Buffer is full"));
    }
    return result == WriteResult::Stored;
}

bool QFBuffer::writeString(const QString& text) {
    return writeData(text.toUtf8());
}

bool QFBuffer::writeBuffer(const QFBuffer& other) {
    // Snapshot first: the other buffer's lock is never held together with ours, so two buffers
    // copying into each other cannot deadlock, and a buffer may copy itself.
    return writeData(other.rawData());
}

// Called with m_ringLock held. Moves no index, so peeks use it alone and consuming reads follow it
// with dropLocked under the same lock.
bool QFBuffer::copyOutLocked(void* destination, qint64 n) const {
    if (!m_rawData || n <= 0 || n > m_length) {
        return false;
    }
    auto* out = static_cast<char*>(destination);
    const qint64 first = std::min(n, m_size - m_startIndex);
    std::memcpy(out, m_rawData.get() + m_startIndex, static_cast<std::size_t>(first));
    if (n > first) {
        std::memcpy(out + first, m_rawData.get(), static_cast<std::size_t>(n - first));
    }
    return true;
}

QByteArray QFBuffer::copyOutLocked(qint64 n) const {
    if (!m_rawData || n <= 0 || n > m_length) {
        return QByteArray();
    }
    QByteArray bytes(n, Qt::Uninitialized);
    copyOutLocked(bytes.data(), n);
    return bytes;
}

// Called with m_ringLock held and 0 < n ≤ m_length already checked. With capacity 10, start 7 and
// 5 bytes held, dropping 5 gives 12, which wraps to 2 and meets the end index. The bytes stay in
// the storage until overwritten.
void QFBuffer::dropLocked(qint64 n) {
    m_startIndex += n;
    if (m_startIndex >= m_size) {
        m_startIndex -= m_size;
    }
    m_length -= n;
}

QByteArray QFBuffer::readRawData(qint64 n) {
    std::scoped_lock lock(m_ringLock);
    QByteArray bytes = copyOutLocked(n);
    // An empty copy means that n was refused, so nothing may be dropped.
    if (!bytes.isEmpty()) {
        dropLocked(n);
    }
    return bytes;
}

QByteArray QFBuffer::peekRawData(qint64 n) const {
    std::scoped_lock lock(m_ringLock);
    return copyOutLocked(n);
}

QByteArray QFBuffer::rawData() const {
    std::scoped_lock lock(m_ringLock);
    return copyOutLocked(m_length);
}

void QFBuffer::removeData(qint64 n) {
    std::scoped_lock lock(m_ringLock);
    if (m_rawData && n > 0 && n <= m_length) {
        dropLocked(n);
    }
}

QString QFBuffer::decodeString(const QByteArray& bytes) {
    if (bytes.isEmpty()) {
        return QString();
    }
    // Text stops at the first zero byte; what follows it is left out of the result, though the
    // reading callers have already consumed it.
    const qsizetype zero = bytes.indexOf('\0');
    const QByteArray text = zero < 0 ? bytes : bytes.left(zero);
    // A leading byte-order mark is text like any other here: keep it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString decoded = decoder.decode(text);
    if (decoder.hasError()) {
        return QString();
    }
    // Bytes that start with a zero give empty text, which must stay distinct from the null string
    // that means nothing was read or the decoding failed.
    if (decoded.isNull()) {
        decoded = QStringLiteral("");
    }
    return decoded;
}

QString QFBuffer::readStringWithLength(qint64 n) {
    return decodeString(readRawData(n));
}

QString QFBuffer::readString() {
    QByteArray bytes;
    {
        // Copy and drop share one lock, so bytes appended by another thread meanwhile are not
        // dropped unread. Decoding waits until the lock is free.
        std::scoped_lock lock(m_ringLock);
        bytes = copyOutLocked(m_length);
        if (!bytes.isEmpty()) {
            dropLocked(m_length);
        }
    }
    return decodeString(bytes);
}

std::unique_ptr<QFBuffer> QFBuffer::readBufferWithLength(qint64 n) {
    const QByteArray bytes = readRawData(n);
    if (bytes.isEmpty()) {
        return nullptr;
    }
    // A non-empty read proves n > 0, so create cannot fall back to its default capacity.
    auto buffer = create(n);
    if (!buffer || !buffer->writeData(bytes)) {
        return nullptr;
    }
    return buffer;
}

qint64 QFBuffer::findLocked(char byte) const {
    if (!m_rawData) {
        return -1;
    }
    // Length of the piece before the wrap. With capacity 10, start 7 and 5 bytes held it is 3, so
    // a hit at index 1 is position 3 + 1 = 4. Without a wrap the second search covers 0 bytes.
    const qint64 first = std::min(m_length, m_size - m_startIndex);
    const char* start = m_rawData.get() + m_startIndex;
    if (const void* hit = std::memchr(start, byte, static_cast<std::size_t>(first))) {
        return static_cast<const char*>(hit) - start;
    }
    if (const void* hit =
            std::memchr(m_rawData.get(), byte, static_cast<std::size_t>(m_length - first))) {
        return first + (static_cast<const char*>(hit) - m_rawData.get());
    }
    return -1;
}

qint64 QFBuffer::readDataLengthTerminatedBy(char byte) const {
    std::scoped_lock lock(m_ringLock);
    return findLocked(byte);
}

QString QFBuffer::readStringTerminatedBy(char byte) {
    QByteArray bytes;
    {
        std::scoped_lock lock(m_ringLock);
        const qint64 position = findLocked(byte);
        if (position < 0) {
            return QString();
        }
        // The extra 1 takes the terminator too: found at position 4, 5 bytes are consumed.
        bytes = copyOutLocked(position + 1);
        dropLocked(position + 1);
    }
    return decodeString(bytes);
}

bool QFBuffer::terminatedWithBytes(const void* bytes, qint64 n) const {
    if (n <= 0) {
        return true;
    }
    if (bytes == nullptr) {
        return false;
    }
    std::scoped_lock lock(m_ringLock);
    if (!m_rawData || n > m_length) {
        return false;
    }
    const auto* expected = static_cast<const unsigned char*>(bytes);
    // m_endIndex is one past the last byte, so the loop steps back before it compares. With
    // capacity 10 and end 2 it visits 1, 0, 9.
    qint64 index = m_endIndex;
    for (qint64 i = n - 1; i >= 0; --i) {
        index = index == 0 ? m_size - 1 : index - 1;
        if (static_cast<unsigned char>(m_rawData[index]) != expected[i]) {
            return false;
        }
    }
    return true;
}

qint64 QFBuffer::length() const {
    std::scoped_lock lock(m_ringLock);
    return m_length;
}

qint64 QFBuffer::availableLength() const {
    std::scoped_lock lock(m_ringLock);
    return m_size - m_length;
}

qint64 QFBuffer::size() const {
    std::scoped_lock lock(m_ringLock);
    return m_size;
}
