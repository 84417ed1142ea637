/** @brief The 10-byte virtio-net header that a TUN device with offloads puts before each packet. */
#include "framework/net/offload/QFVirtioNetHeader.h"

#include <cstring>

namespace {

// Copying bytes avoids a misaligned 16-bit access and keeps host order: on a little-endian machine
// B4 05 reads as 1460.
quint16 readHost16(const unsigned char* at) {
    quint16 value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void writeHost16(unsigned char* at, quint16 value) {
    std::memcpy(at, &value, sizeof value);
}

} // namespace

// Two single bytes are followed by four 16-bit fields at offsets 2, 4, 6 and 8, ten bytes in all.
QFVirtioNetHeader QFVirtioNetHeader::read(const unsigned char* bytes) {
    QFVirtioNetHeader header;
    header.flags = bytes[0];
    header.gsoType = bytes[1];
    header.headerLength = readHost16(bytes + 2);
    header.segmentSize = readHost16(bytes + 4);
    header.checksumStart = readHost16(bytes + 6);
    header.checksumOffset = readHost16(bytes + 8);
    return header;
}

// The offsets must match those in `read`.
void QFVirtioNetHeader::write(unsigned char* to) const {
    to[0] = flags;
    to[1] = gsoType;
    writeHost16(to + 2, headerLength);
    writeHost16(to + 4, segmentSize);
    writeHost16(to + 6, checksumStart);
    writeHost16(to + 8, checksumOffset);
}
