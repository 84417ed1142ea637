/*
 * Checks the cutting of a byte stream into frames, each a two-byte big-endian length followed by
 * the packet. A caller steps on by frameLength after each complete frame and keeps the rest until
 * more bytes arrive.
 */
#include "framework/vpn/QFOstrelleFrameReader.h"

#include <gtest/gtest.h>

namespace {

TEST(QFOstrelleFrameReaderTest, CutsWholeFramesAndWaitsForTheRest) {
    // One frame of 3 bytes, an empty frame, then half of a frame of 4 bytes.
    const unsigned char bytes[] = {0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x04, 'x', 'y'};
    const qint64 length = sizeof bytes;
    auto frame = QFOstrelleFrameReader::next(bytes, length);
    ASSERT_TRUE(frame.complete);
    EXPECT_EQ(frame.packetOffset, 2);
    EXPECT_EQ(frame.packetLength, 3);
    EXPECT_EQ(frame.frameLength, 5);
    frame = QFOstrelleFrameReader::next(bytes + 5, length - 5);
    ASSERT_TRUE(frame.complete);
    EXPECT_EQ(frame.packetLength, 0);
    EXPECT_EQ(frame.frameLength, 2);
    // Four bytes are left here, but the frame needs six: two for the length and four for the
    // packet.
    frame = QFOstrelleFrameReader::next(bytes + 7, length - 7);
    EXPECT_FALSE(frame.complete);
    EXPECT_EQ(frame.packetLength, 4) << "the length is known before the packet is all there";
    // One byte is less than the length field, so the packet length stays 0.
    frame = QFOstrelleFrameReader::next(bytes, 1);
    EXPECT_FALSE(frame.complete);
    EXPECT_EQ(frame.packetLength, 0);
}

TEST(QFOstrelleFrameReaderTest, LengthIsBigEndian) {
    unsigned char to[2];
    QFOstrelleFrameReader::writeLength(to, 100);
    EXPECT_EQ(to[0], 0x00);
    EXPECT_EQ(to[1], 0x64);
    QFOstrelleFrameReader::writeLength(to, 0x1234);
    EXPECT_EQ(to[0], 0x12);
    EXPECT_EQ(to[1], 0x34);
}

} // namespace
