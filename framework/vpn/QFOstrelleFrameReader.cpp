/*
 * Reads and writes the length prefix that separates packets in a byte stream; a caller advances by
 * frameLength and calls next again until a frame comes back incomplete.
 */
#include "framework/vpn/QFOstrelleFrameReader.h"

QFOstrelleFrameReader::Frame QFOstrelleFrameReader::next(const unsigned char* bytes,
                                                         qint64 length) {
    Frame frame;
    if (bytes == nullptr || length < kLengthSize) {
        return frame;
    }
    // Bytes 0x01 0x02 give 258, so the frame is complete from 260 bytes on.
    const qint64 packetLength = (qint64(bytes[0]) << 8) | qint64(bytes[1]);
    frame.packetLength = packetLength;
    if (length - kLengthSize < packetLength) {
        return frame;
    }
    frame.complete = true;
    frame.packetOffset = kLengthSize;
    frame.frameLength = kLengthSize + packetLength;
    return frame;
}

void QFOstrelleFrameReader::writeLength(unsigned char* to, quint16 packetLength) {
    to[0] = static_cast<unsigned char>(packetLength >> 8);
    to[1] = static_cast<unsigned char>(packetLength & 0xFF);
}
