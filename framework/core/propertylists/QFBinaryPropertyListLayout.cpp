#include "framework/core/propertylists/QFBinaryPropertyListLayout.h"

namespace {

constexpr qsizetype kTrailerSize = 32;

} // namespace

std::optional<uint64_t> QFBinaryPropertyListLayout::readUnsigned(uint64_t offset, int size,
                                                                 uint64_t limit) const {
    if (size < 1 || size > 8 || offset > limit || limit - offset < static_cast<uint64_t>(size) ||
        limit > static_cast<uint64_t>(m_data->size())) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(m_data->constData()) + offset;
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

std::optional<QFBinaryPropertyListLayout> QFBinaryPropertyListLayout::of(const QByteArray& data) {
    if (data.size() < 8 + kTrailerSize || !data.startsWith("bplist")) {
        return std::nullopt;
    }
    QFBinaryPropertyListLayout layout(data);
    const uint64_t end = static_cast<uint64_t>(data.size());
    const uint64_t start = end - kTrailerSize;
    layout.m_offsetSize = static_cast<uint8_t>(data[static_cast<qsizetype>(start) + 6]);
    layout.m_referenceSize = static_cast<uint8_t>(data[static_cast<qsizetype>(start) + 7]);
    const auto count = layout.readUnsigned(start + 8, 8, end);
    const auto top = layout.readUnsigned(start + 16, 8, end);
    const auto table = layout.readUnsigned(start + 24, 8, end);
    if (!count || !top || !table || layout.m_offsetSize < 1 || layout.m_offsetSize > 8 ||
        layout.m_referenceSize < 1 || layout.m_referenceSize > 8 || *top >= *count ||
        *table > start || (start - *table) / static_cast<uint64_t>(layout.m_offsetSize) < *count) {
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
