/** @brief The ones'-complement sum of RFC 1071 that IP, TCP and UDP checksums are made of. */
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrelle {

/// Adds `size` bytes as big-endian 16-bit words (an odd last byte as a high half) to `sum`.
inline uint32_t sum16(const uint8_t* data, size_t size, uint32_t sum) {
    for (size_t index = 0; index + 1 < size; index += 2) {
        sum += static_cast<uint32_t>(data[index] << 8 | data[index + 1]);
    }
    if (size % 2) {
        sum += static_cast<uint32_t>(data[size - 1] << 8);
    }
    return sum;
}

/// The sum folded to 16 bits, not complemented.
inline uint16_t folded(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

} // namespace ostrelle
