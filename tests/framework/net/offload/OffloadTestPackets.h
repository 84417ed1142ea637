/** @brief IPv4 and IPv6 TCP and UDP packets for the offload tests, and checks written from the
 *  protocols (not from the code under test). */
#pragma once

#include <QtGlobal>

#include <cstdint>
#include <vector>

namespace offloadtest {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kFin = 0x01;
constexpr unsigned char kSyn = 0x02;
constexpr unsigned char kPush = 0x08;
constexpr unsigned char kAck = 0x10;
constexpr unsigned char kCwr = 0x80;

struct PacketSpec {
    bool ipv6 = false;
    bool udp = false;
    qint64 payload = 0;
    quint32 sequence = 1000;
    unsigned char flags = kAck;
    int optionWords = 0;   ///< 4-byte words of TCP options
    quint32 timestamp = 7; ///< written into the options, when there are any
    quint16 sourcePort = 40000;
    quint32 acknowledgement = 5000;
    quint16 identification = 100;
    unsigned char ttl = 64;
};

inline quint16 get16(const unsigned char* at) {
    return quint16((at[0] << 8) | at[1]);
}

inline void put16(unsigned char* at, quint32 value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

inline quint32 get32(const unsigned char* at) {
    return (quint32(get16(at)) << 16) | get16(at + 2);
}

/// The plain 16-bit ones'-complement sum, one word at a time.
inline quint32 wordSum(const unsigned char* bytes, qint64 length, quint32 sum = 0) {
    for (qint64 at = 0; at < length; at += 2) {
        sum += quint32(bytes[at]) << 8;
        if (at + 1 < length) {
            sum += bytes[at + 1];
        }
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

inline qint64 ipHeaderLength(const Bytes& packet) {
    return (packet[0] >> 4) == 6 ? 40 : qint64{packet[0] & 0x0F} * 4;
}

inline quint32 pseudoSum(const Bytes& packet, int protocol) {
    const bool ipv6 = (packet[0] >> 4) == 6;
    const qint64 transport = static_cast<qint64>(packet.size()) - ipHeaderLength(packet);
    quint32 sum = ipv6 ? wordSum(packet.data() + 8, 32) : wordSum(packet.data() + 12, 8);
    sum = wordSum(nullptr, 0, sum + quint32(protocol) + quint32(transport));
    return (sum & 0xFFFF) + (sum >> 16);
}

/// The byte at sequence position `position` of every test flow.
inline unsigned char payloadByte(quint32 position) {
    return static_cast<unsigned char>(position * 7 + 3);
}

inline bool transportChecksumValid(const Bytes& packet) {
    const qint64 ip = ipHeaderLength(packet);
    const int protocol = (packet[0] >> 4) == 6 ? packet[6] : packet[9];
    quint32 sum = wordSum(packet.data() + ip, static_cast<qint64>(packet.size()) - ip,
                          pseudoSum(packet, protocol));
    sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

inline bool ipv4HeaderChecksumValid(const Bytes& packet) {
    return wordSum(packet.data(), ipHeaderLength(packet)) == 0xFFFF;
}

inline void setTransportChecksum(Bytes& packet) {
    const qint64 ip = ipHeaderLength(packet);
    const bool udp = ((packet[0] >> 4) == 6 ? packet[6] : packet[9]) == 17;
    unsigned char* field = packet.data() + ip + (udp ? 6 : 16);
    put16(field, 0);
    const quint32 sum = wordSum(packet.data() + ip, static_cast<qint64>(packet.size()) - ip,
                                pseudoSum(packet, udp ? 17 : 6));
    const quint16 checksum = static_cast<quint16>(~sum);
    put16(field, checksum == 0 ? 0xFFFF : checksum);
}

/// A whole packet with correct lengths and checksums; its payload bytes follow `payloadByte`
/// from its sequence number (UDP: from 0).
inline Bytes makePacket(const PacketSpec& spec) {
    const qint64 ip = spec.ipv6 ? 40 : 20;
    const qint64 transportHeader = spec.udp ? 8 : 20 + qint64{spec.optionWords} * 4;
    Bytes packet(static_cast<size_t>(ip + transportHeader + spec.payload));
    const auto total = static_cast<quint32>(packet.size());
    unsigned char* p = packet.data();
    const unsigned char protocol = spec.udp ? 17 : 6;
    if (spec.ipv6) {
        p[0] = 0x60;
        put16(p + 4, total - 40);
        p[6] = protocol;
        p[7] = spec.ttl;
        p[8] = 0xfd;
        p[23] = 1;
        p[24] = 0xfd;
        p[39] = 2;
    } else {
        p[0] = 0x45;
        put16(p + 2, total);
        put16(p + 4, spec.identification);
        p[6] = 0x40; // don't fragment
        p[8] = spec.ttl;
        p[9] = protocol;
        const unsigned char addresses[8] = {10, 213, 0, 2, 10, 213, 0, 1};
        std::copy(addresses, addresses + 8, p + 12);
        put16(p + 10, static_cast<quint16>(~wordSum(p, 20)));
    }
    unsigned char* t = p + ip;
    put16(t, spec.sourcePort);
    put16(t + 2, 5201);
    if (spec.udp) {
        put16(t + 4, static_cast<quint32>(transportHeader + spec.payload));
    } else {
        put16(t + 4, spec.sequence >> 16);
        put16(t + 6, spec.sequence);
        put16(t + 8, spec.acknowledgement >> 16);
        put16(t + 10, spec.acknowledgement);
        t[12] = static_cast<unsigned char>((transportHeader / 4) << 4);
        t[13] = spec.flags;
        put16(t + 14, 512);
        for (int word = 0; word < spec.optionWords; ++word) {
            t[20 + word * 4] = 1; // no-operation, then the timestamp's bytes
            t[21 + word * 4] = static_cast<unsigned char>(spec.timestamp >> 16);
            t[22 + word * 4] = static_cast<unsigned char>(spec.timestamp >> 8);
            t[23 + word * 4] = static_cast<unsigned char>(spec.timestamp);
        }
    }
    const quint32 first = spec.udp ? 0 : spec.sequence;
    for (qint64 at = 0; at < spec.payload; ++at) {
        p[ip + transportHeader + at] = payloadByte(first + static_cast<quint32>(at));
    }
    setTransportChecksum(packet);
    return packet;
}

} // namespace offloadtest
