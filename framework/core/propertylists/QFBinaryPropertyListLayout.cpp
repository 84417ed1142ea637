/*
 * Turns object numbers and offsets of a binary property list into bytes held in a head and an
 * optional tail. The two-buffer of() reads the trailer through a provisional layout and returns it
 * only when its numbers fit the document's length. offsetOf() and referenceAt() rely on those
 * numbers, and every read goes through known(), which checks the range and picks the buffer. A
 * range that reaches from the head into the tail, or into the gap between them, reads as missing.
 */
#include "framework/core/propertylists/QFBinaryPropertyListLayout.h"

namespace {

constexpr uint64_t kTrailerSize = 32;

} // namespace

const char* QFBinaryPropertyListLayout::known(uint64_t offset, uint64_t count,
                                              uint64_t limit) const {
    // Subtracts instead of adding offset and count, whose sum could wrap. The first test keeps the
    // subtraction from going below zero.
    if (offset > limit || limit - offset < count || limit > m_length) {
        return nullptr;
    }
    if (count <= static_cast<uint64_t>(m_head->size()) &&
        offset <= static_cast<uint64_t>(m_head->size()) - count) {
        return m_head->constData() + offset;
    }
    // The tail reaches to m_length and limit is no greater, so a range that starts in the tail
    // also ends in it.
    if (m_tail && offset >= m_tailStart) {
        return m_tail->constData() + (offset - m_tailStart);
    }
    return nullptr;
}

std::optional<uint64_t> QFBinaryPropertyListLayout::readUnsigned(uint64_t offset, int size,
                                                                 uint64_t limit) const {
    if (size < 1 || size > 8) {
        return std::nullopt;
    }
    const auto* bytes =
        reinterpret_cast<const uint8_t*>(known(offset, static_cast<uint64_t>(size), limit));
    if (!bytes) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

std::optional<QByteArray> QFBinaryPropertyListLayout::bytes(uint64_t offset, uint64_t count,
                                                            uint64_t limit) const {
    const char* start = known(offset, count, limit);
    if (!start) {
        return std::nullopt;
    }
    return QByteArray(start, static_cast<qsizetype>(count));
}

std::optional<QFBinaryPropertyListLayout> QFBinaryPropertyListLayout::of(const QByteArray& data) {
    return of(data, QByteArray(), static_cast<uint64_t>(data.size()));
}

std::optional<QFBinaryPropertyListLayout>
QFBinaryPropertyListLayout::of(const QByteArray& head, const QByteArray& tail, uint64_t length) {
    // The head is compared with the length first, so that the subtraction for the tail cannot
    // wrap.
    if (length < 8 + kTrailerSize || !head.startsWith("bplist") ||
        static_cast<uint64_t>(head.size()) > length ||
        static_cast<uint64_t>(tail.size()) > length - static_cast<uint64_t>(head.size())) {
        return std::nullopt;
    }
    // An empty tail becomes null, so the temporary that the one-argument form passes is not
    // referred to after the call.
    QFBinaryPropertyListLayout layout(head, tail.isEmpty() ? nullptr : &tail, length);
    const uint64_t start = length - kTrailerSize;
    // Two one-byte sizes are read as one number: 0x0201 means offsets of 2 bytes and references of
    // 1.
    const auto sizes = layout.readUnsigned(start + 6, 2, length);
    const auto count = layout.readUnsigned(start + 8, 8, length);
    const auto top = layout.readUnsigned(start + 16, 8, length);
    const auto table = layout.readUnsigned(start + 24, 8, length);
    if (!sizes || !count || !top || !table) {
        return std::nullopt;
    }
    layout.m_offsetSize = static_cast<int>(*sizes >> 8);
    layout.m_referenceSize = static_cast<int>(*sizes & 0xFF);
    // Dividing the room before the trailer avoids a product of count and size that could wrap. The
    // offset size is checked before it divides, and a count of 0 fails because no top object is
    // below it.
    if (layout.m_offsetSize < 1 || layout.m_offsetSize > 8 || layout.m_referenceSize < 1 ||
        layout.m_referenceSize > 8 || *top >= *count || *table > start ||
        (start - *table) / static_cast<uint64_t>(layout.m_offsetSize) < *count) {
        return std::nullopt;
    }
    layout.m_objectCount = *count;
    layout.m_topObject = *top;
    layout.m_offsetTable = *table;
    layout.m_objectsEnd = start;
    return layout;
}

std::optional<uint64_t> QFBinaryPropertyListLayout::offsetOf(uint64_t object) const {
    if (object >= m_objectCount) {
        return std::nullopt;
    }
    // of() made sure that the whole table ends before the trailer, so this sum cannot wrap.
    return readUnsigned(m_offsetTable + object * static_cast<uint64_t>(m_offsetSize), m_offsetSize,
                        m_objectsEnd);
}

std::optional<uint64_t> QFBinaryPropertyListLayout::referenceAt(uint64_t at, uint64_t index) const {
    const auto reference = readUnsigned(at + index * static_cast<uint64_t>(m_referenceSize),
                                        m_referenceSize, m_objectsEnd);
    if (!reference || *reference >= m_objectCount) {
        return std::nullopt;
    }
    return reference;
}
