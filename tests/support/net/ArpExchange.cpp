/*
 * Builds an ARP request as raw bytes and recognises replies by fixed offsets, with 14 bytes of
 * Ethernet header before 28 bytes of ARP. waitForReply() passes each frame it reads to
 * isReplyFor().
 */
#include "tests/support/net/ArpExchange.h"

#include <poll.h>
#include <unistd.h>

// Lengths are not checked: `senderMac` must have 6 bytes and both addresses 4, which gives 14 + 8
// + 20 = 42 bytes.
QByteArray ArpExchange::request(const QByteArray& senderMac, const QByteArray& sender,
                                const QByteArray& target) {
    QByteArray frame(6, char(0xff));
    frame += senderMac;
    frame += QByteArray::fromHex("0806");         // ARP
    frame += QByteArray::fromHex("000108000604"); // Ethernet, IPv4, sizes 6 and 4
    frame += QByteArray::fromHex("0001");         // request
    frame += senderMac + sender + QByteArray(6, '\0') + target;
    return frame;
}

bool ArpExchange::isReplyFor(const QByteArray& frame, const QByteArray& asked) {
    // The reply's sender protocol address (offset 28) is the address that was asked about.
    return frame.size() >= 42 && frame.mid(12, 2) == QByteArray::fromHex("0806") &&
           frame.mid(20, 2) == QByteArray::fromHex("0002") && frame.mid(28, 4) == asked;
}

bool ArpExchange::waitForReply(int fd, const QByteArray& asked, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop look at the deadline again even when no frame
        // comes.
        if (::poll(&readable, 1, 50) <= 0) {
            continue;
        }
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0 && isReplyFor(QByteArray(buffer, int(count)), asked)) {
            return true;
        }
    }
    return false;
}
