/** @brief The ones'-complement sum of IP, TCP and UDP headers. */
#include "framework/net/offload/QFInternetChecksum.h"

#include <cstring>

quint64 QFInternetChecksum::add(quint64 sum, const unsigned char* bytes, qint64 length) {
    // Whole 32-bit words into a 64-bit accumulator: the carries wait in the high half, so the
    // loop runs at memory speed and the byte order of the words only matters when folding (the
    // sum of big-endian 16-bit words is the byte swap of the sum of host-order words, and the
    // swap is undone below).
    quint64 native = 0;
    qint64 at = 0;
    for (; at + 4 <= length; at += 4) {
        quint32 word = 0;
        std::memcpy(&word, bytes + at, sizeof word);
        native += word;
    }
    quint64 folded = (native & 0xFFFFFFFFu) + (native >> 32);
    folded = (folded & 0xFFFFu) + (folded >> 16);
    folded = (folded & 0xFFFFu) + (folded >> 16);
    folded = (folded & 0xFFFFu) + (folded >> 16);
    quint16 half = static_cast<quint16>(folded);
    unsigned char ordered[2];
    std::memcpy(ordered, &half, sizeof half);
    sum += read16(ordered);
    for (; at + 2 <= length; at += 2) {
        sum += read16(bytes + at);
    }
    if (at < length) {
        sum += quint64(bytes[at]) << 8;
    }
    return sum;
}

quint16 QFInternetChecksum::fold(quint64 sum) {
    while ((sum >> 16) != 0) {
        sum = (sum & 0xFFFFu) + (sum >> 16);
    }
    return static_cast<quint16>(sum);
}

quint16 QFInternetChecksum::of(const unsigned char* bytes, qint64 length) {
    return static_cast<quint16>(~fold(add(0, bytes, length)));
}

quint64 QFInternetChecksum::pseudoHeader(const unsigned char* ip, int protocol,
                                         qint64 transportLength) {
    const bool ipv6 = (ip[0] >> 4) == 6;
    // Source and destination sit side by side: at 12 in IPv4 (4 bytes each), at 8 in IPv6 (16).
    quint64 sum = ipv6 ? add(0, ip + 8, 32) : add(0, ip + 12, 8);
    sum += quint64(protocol);
    sum += quint64(transportLength);
    return sum;
}
