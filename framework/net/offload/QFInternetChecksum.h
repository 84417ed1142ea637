/** @brief The ones'-complement sum of IP, TCP and UDP headers, with the pseudo-header of TCP and
 *  UDP. */
#pragma once

#include <QtGlobal>

/// Sums are kept unfolded in 64 bits so that they can be added together and folded once.
/// Stateless; any thread.
class QFInternetChecksum {
public:
    /// Adds `length` bytes (an odd last byte counts as its high half) to `sum`.
    static quint64 add(quint64 sum, const unsigned char* bytes, qint64 length);
    /// The sum folded to 16 bits, not complemented.
    static quint16 fold(quint64 sum);
    /// The complemented checksum of `bytes` (for the IPv4 header, whose field is zeroed first).
    static quint16 of(const unsigned char* bytes, qint64 length);
    /// The unfolded sum of the pseudo-header of a TCP or UDP segment of `transportLength` bytes
    /// whose protocol is `protocol`, in the IPv4 or IPv6 packet starting at `ip` (addresses are
    /// read from there; IPv6 extension headers are not followed).
    static quint64 pseudoHeader(const unsigned char* ip, int protocol, qint64 transportLength);
    /// Reads and writes the big-endian 16-bit field at `at`.
    static quint16 read16(const unsigned char* at) { return quint16((at[0] << 8) | at[1]); }
    static void write16(unsigned char* at, quint16 value) {
        at[0] = static_cast<unsigned char>(value >> 8);
        at[1] = static_cast<unsigned char>(value);
    }
    static quint32 read32(const unsigned char* at) {
        return (quint32(at[0]) << 24) | (quint32(at[1]) << 16) | (quint32(at[2]) << 8) | at[3];
    }
    static void write32(unsigned char* at, quint32 value) {
        write16(at, quint16(value >> 16));
        write16(at + 2, quint16(value));
    }
};
