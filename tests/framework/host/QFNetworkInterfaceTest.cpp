/** @brief Tests of QFNetworkInterface in network namespaces: devices, settings, packets, counters.
 */
#include "framework/host/QFNetworkInterface.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestText.h"
#include "tests/support/fakes/RecordingNetworkTools.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace {

// The Internet checksum: adds the data up as big-endian 16-bit words, folds the carries back in
// and inverts the result. For FF FF 00 02 the sum is 0x10001, folded to 0x0002, and the result is
// 0xFFFD. The checksum field inside the data must still be zero when this runs.
quint16 checksum(const QByteArray& data, quint32 sum = 0) {
    for (qsizetype i = 0; i + 1 < data.size(); i += 2) {
        sum += (quint32(quint8(data[i])) << 8) | quint8(data[i + 1]);
    }
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (data.size() % 2 != 0) {
        sum += quint32(quint8(data[data.size() - 1])) << 8;
    }
    // Repeated because adding the carry can itself carry again: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<quint16>(~sum);
}

// Writes in network byte order, high byte first. `offset` and the byte after it must already lie
// within `data`.
void put16(QByteArray& data, int offset, quint16 value) {
    data[offset] = static_cast<char>(value >> 8);
    data[offset + 1] = static_cast<char>(value);
}

// Builds a UDP header and its payload. The length field covers both, so 4 bytes of payload give
// 12. The checksum at offset 6 stays zero, since it also depends on the IP addresses, which only
// the callers know.
QByteArray udp(quint16 sourcePort, quint16 destinationPort, const QByteArray& payload) {
    QByteArray header(8, '\0');
    put16(header, 0, sourcePort);
    put16(header, 2, destinationPort);
    put16(header, 4, static_cast<quint16>(8 + payload.size()));
    return header + payload;
}

// An IPv4 UDP packet with correct checksums.
QByteArray ipv4Packet(const char* source, const char* destination, quint16 port,
                      const QByteArray& payload) {
    QByteArray segment = udp(40000, port, payload);
    QByteArray header(20, '\0');
    // Version 4 and a header of five 32-bit words, which is the 20 bytes allocated above.
    header[0] = 0x45;
    // IPv4's length field counts the header as well: "four" gives 20 + 8 + 4 = 32.
    put16(header, 2, static_cast<quint16>(20 + segment.size()));
    header[8] = 64;
    // 17 is UDP, the same number that goes into the pseudo-header below.
    header[9] = 17;
    inet_pton(AF_INET, source, header.data() + 12);
    inet_pton(AF_INET, destination, header.data() + 16);
    // Comes after every other header field is set, because it covers all of them.
    put16(header, 10, checksum(header));
    // The pseudo-header that UDP's checksum also covers: both addresses, a zero byte, the protocol
    // and the UDP length. The literal needs its explicit size, as it begins with a zero byte.
    QByteArray pseudo = header.mid(12, 8) + QByteArray("\0\x11", 2);
    pseudo.append(static_cast<char>(segment.size() >> 8)).append(static_cast<char>(segment.size()));
    put16(segment, 6, checksum(pseudo + segment));
    return header + segment;
}

// The IPv6 counterpart of ipv4Packet. An IPv6 header has no checksum of its own, so the one in the
// UDP segment is the only one to fill in.
QByteArray ipv6Packet(const char* source, const char* destination, quint16 port,
                      const QByteArray& payload) {
    QByteArray segment = udp(40000, port, payload);
    QByteArray header(40, '\0');
    header[0] = 0x60;
    // Unlike IPv4's, this length leaves the header out: "six" gives 11 for a packet of 51 bytes.
    put16(header, 4, static_cast<quint16>(segment.size()));
    header[6] = 17;
    header[7] = 64;
    inet_pton(AF_INET6, source, header.data() + 8);
    inet_pton(AF_INET6, destination, header.data() + 24);
    // IPv6's pseudo-header has both 16-byte addresses, the length as 32 bits (two zero bytes, then
    // the 16-bit value), three zero bytes and the next header, 17.
    QByteArray pseudo = header.mid(8, 32);
    pseudo.append(QByteArray(2, '\0'));
    pseudo.append(static_cast<char>(segment.size() >> 8)).append(static_cast<char>(segment.size()));
    pseudo.append(QByteArray(3, '\0')).append('\x11');
    put16(segment, 6, checksum(pseudo + segment));
    return header + segment;
}

// Fills `storage` and returns the length that bind and sendto need for the family. Any family but
// AF_INET is taken as IPv6. The caller must pass zeroed storage, since fields such as the IPv6
// scope are not set here.
socklen_t socketAddress(int family, const char* address, quint16 port, sockaddr_storage& storage) {
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, address, &in->sin_addr);
        return sizeof(sockaddr_in);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    return sizeof(sockaddr_in6);
}

// The address must already be on an interface, or the bind fails. Callers bind before they inject
// a packet, so the kernel has a socket to queue it on. A failed bind is recorded as a test
// failure, yet the descriptor is still returned.
QFFileDescriptor boundUdpSocket(int family, const char* address, quint16 port) {
    QFFileDescriptor fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    const socklen_t length = socketAddress(family, address, port, storage);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0) << strerror(errno);
    return fd;
}

// Sends one datagram from a throwaway socket. To an address routed into the tunnel, this makes the
// kernel put a packet out of the interface for the test to read. True means the kernel took the
// whole payload, not that anyone received it.
bool sendUdp(int family, const char* address, quint16 port, const QByteArray& payload) {
    QFFileDescriptor fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    const socklen_t length = socketAddress(family, address, port, storage);
    return sendto(fd.get(), payload.constData(), static_cast<size_t>(payload.size()), 0,
                  reinterpret_cast<sockaddr*>(&storage), length) == payload.size();
}

// Waits up to five seconds for one datagram. An empty result means a timeout or an error, so the
// tests send payloads that are not empty.
QByteArray receiveUdp(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 5000) != 1) {
        return {};
    }
    char buffer[2048];
    const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
    return count > 0 ? QByteArray(buffer, count) : QByteArray();
}

// The UDP packet to `port` that the kernel sends out of the interface; other traffic (router
// solicitations and the like) is passed over. The packet starts at the returned offset.
QByteArray readUdpPacket(QFNetworkInterface& interface, QFBuffer& buffer, qint64 padding,
                         quint16 port) {
    QByteArray found;
    eventually([&] {
        const qint64 length = interface.readToBuffer(buffer, padding);
        // Nothing to read yet, an error or a dropped packet: try again until the time limit.
        if (length <= 0) {
            return false;
        }
        // readToBuffer returns the packet's length without the padding, so the padding is added
        // back to take both.
        QByteArray packet = buffer.readRawData(padding + length);
        const bool ipv6 = (quint8(packet[int(padding)]) >> 4) == 6;
        // Assumes an IPv4 header without options and an IPv6 header without extension headers.
        const int udpAt = int(padding) + (ipv6 ? 40 : 20);
        // The protocol is byte 9 of an IPv4 header; the next header is byte 6 of an IPv6 one.
        const quint8 protocol = quint8(packet[int(padding) + (ipv6 ? 6 : 9)]);
        // The size check comes first, so that the port bytes of a short packet are never read. The
        // destination port is bytes 2 and 3 of the UDP header.
        if (protocol == 17 && packet.size() >= udpAt + 8 &&
            ((quint8(packet[udpAt + 2]) << 8) | quint8(packet[udpAt + 3])) == port) {
            found = packet;
            return true;
        }
        return false;
    });
    // Still empty if no matching packet came in time, which the callers' size checks then report.
    return found;
}

class QFNetworkInterfaceTest : public ::testing::Test {
protected:
    // A skip here keeps the test's body from running, while TearDown still runs, so TearDown must
    // cope with a sink that was never set.
    void SetUp() override {
        if (!canUseNetworkNamespaces()) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
        // The sink captures this fixture, so TearDown has to take it out again before the fixture
        // is destroyed.
        QFLog::setSink([this](QFLog::Level, const QString&, const QString& text) {
            std::scoped_lock lock(m_logLock);
            m_log.append(text);
        });
    }
    void TearDown() override {
        QFLog::setSink({});
        // Drops the recording tools a test may have installed, so they do not carry over into the
        // next test.
        QFNetworkTools::setInstance({});
    }
    // Matches a whole log entry, not a part of one, so the expected texts must be the complete
    // messages.
    bool logged(const QString& text) {
        std::scoped_lock lock(m_logLock);
        return m_log.contains(text);
    }

    TemporaryRoot m_root;
    std::mutex m_logLock; // guards m_log
    QStringList m_log;
};

// The vendor engine's interface: utun, one IPv4 address with its peer, MTU 1380.
void configureTunnel(QFNetworkInterface& interface) {
    interface.setInterfaceClass(s("utun"));
    interface.addIPv4AddressAndMask(QFIPNetwork(s("10.8.0.2"), s("255.255.255.0")),
                                    QFIPAddress(s("10.8.0.1")));
    interface.setMTU(1380);
}

} // namespace

// Follows a utun interface through its life: the commands that configure it, the state the kernel
// then reports, changes made while it is open, and its removal, repeated to show that a second one
// is harmless.
TEST_F(QFNetworkInterfaceTest, CreatesAConfiguredUtunAndRemovesIt) {
    runInNetworkNamespace([this] {
        auto tools = RecordingNetworkTools::install();
        QFNetworkInterface interface;
        configureTunnel(interface);
        interface.addIPv6AddressAndMask(QFIPNetwork(s("fd00::2"), 64));
        interface.createInterface();
        ASSERT_EQ(interface.getStatus(), QFNetworkInterface::Open);
        EXPECT_EQ(interface.getInterfaceName(), s("utun10"));
        EXPECT_TRUE(interface.isOpen());
        EXPECT_TRUE(fcntl(interface.fileDescriptor(), F_GETFL) & O_NONBLOCK);
        // Checks the order as well as the commands: addresses, MTU, bringing the link up, then the
        // scoped route. Later calls are not compared. The list stands in parentheses because the
        // macro would otherwise split it at its commas.
        EXPECT_EQ(tools->calls().mid(0, 5),
                  (QStringList{s("ifconfig utun10 10.8.0.2 10.8.0.1 netmask 255.255.255.0 add"),
                               s("ifconfig utun10 inet6 fd00::2/64"), s("ifconfig utun10 mtu 1380"),
                               s("ifconfig utun10 up"),
                               s("route -n delete 0.0.0.0 -netmask 0.0.0.0 -ifscope utun10")}));

        auto link = QFLinkTable::link(s("utun10"));
        ASSERT_TRUE(link.ok());
        EXPECT_EQ(link.value().mtu, 1380u);
        EXPECT_TRUE(link.value().up);

        // Recorded only while closed; applied at once while open.
        interface.setMTU(1400);
        EXPECT_EQ(QFLinkTable::link(s("utun10")).value().mtu, 1400u);
        interface.addIPv4AddressAndMask(QFIPNetwork(s("10.20.0.2"), s("255.255.0.0")),
                                        QFIPAddress(s("10.20.0.1")));
        EXPECT_TRUE(tools->calls().contains(
            s("ifconfig utun10 10.20.0.2 10.20.0.1 netmask 255.255.0.0 add")));
        interface.setInterfaceClass(s("tun"));
        // The class is fixed while the interface is open, so the request for tun changes nothing.
        EXPECT_EQ(interface.interfaceClass(), QFNetworkInterface::Utun);

        interface.removeInterface();
        EXPECT_EQ(interface.getStatus(), QFNetworkInterface::Closed);
        EXPECT_EQ(interface.fileDescriptor(), -1);
        EXPECT_FALSE(QFLinkTable::link(s("utun10")).ok());
        interface.removeInterface(); // nothing left to close twice
        interface.closeFileDescriptor();
        EXPECT_EQ(interface.fileDescriptor(), -1);
    });
}

TEST_F(QFNetworkInterfaceTest, AFailedConfigurationStepRemovesTheDevice) {
    runInNetworkNamespace([this] {
        // Each word picks out one configuration step: the MTU command, the one that brings the
        // link up, and the one that adds the IPv4 address. Whichever fails, the device already
        // created must be gone afterwards.
        for (const char* failing : {"mtu", "up", "netmask"}) {
            auto tools = RecordingNetworkTools::install();
            tools->setFailWhen([failing](const QStringList& arguments) {
                // Compares whole arguments, so "netmask" does not match the "-netmask" of the
                // route command.
                return arguments.contains(QString::fromLatin1(failing));
            });
            QFNetworkInterface interface;
            configureTunnel(interface);
            interface.createInterface();
            EXPECT_EQ(interface.getStatus(), QFNetworkInterface::Closed) << failing;
            EXPECT_FALSE(interface.isOpen()) << failing;
            EXPECT_FALSE(QFLinkTable::link(s("utun10")).ok()) << failing;
            QFBuffer buffer;
            // A closed interface reads as -1, distinct from the 0 of a packet that was dropped.
            EXPECT_EQ(interface.readToBuffer(buffer), -1);
        }
    });
}

TEST_F(QFNetworkInterfaceTest, RefusesInvalidSettings) {
    QFNetworkInterface interface;
    interface.setMTU(1380);
    // Values on both sides of the accepted range, with 65536 just past its upper end. A refused
    // value must leave the earlier 1380 in place.
    for (qint64 mtu : {qint64(0), qint64(-5), qint64(65536), qint64(70000)}) {
        interface.setMTU(mtu);
        EXPECT_EQ(interface.mtu(), 1380) << mtu;
    }
    EXPECT_TRUE(logged(s("Invalid MTU value")));
    interface.setMTU(65535);
    EXPECT_EQ(interface.mtu(), 65535);

    interface.setInterfaceClass(s("utun"));
    // Three refusals: a utun IPv4 address without its peer, an IPv6 address given as IPv4, and the
    // reverse.
    interface.addIPv4AddressAndMask(QFIPNetwork(s("10.8.0.2"), s("255.255.255.0")));
    interface.addIPv4AddressAndMask(QFIPNetwork(s("fd00::2"), 64), QFIPAddress(s("fd00::1")));
    interface.addIPv6AddressAndMask(QFIPNetwork(s("10.8.0.2"), s("255.255.255.0")));
    EXPECT_TRUE(interface.ipv4Addresses().isEmpty());
    EXPECT_TRUE(interface.ipv6Addresses().isEmpty());
    EXPECT_TRUE(logged(s("Invalid IPv4 Address")));
    EXPECT_TRUE(logged(s("Invalid IPv6 Address")));
    // A utun interface works at layer 3 and has no Ethernet address, so the setting is dropped.
    interface.setEthernetAddress(QFEtherAddress::etherAddressWithRandomLocalAddress());
    EXPECT_FALSE(interface.getEthernetAddress().has_value());

    QFNetworkInterface layer2;
    layer2.setInterfaceClass(s("feth"));
    // The same address without a peer that utun refused above is accepted here, because feth is a
    // layer 2 class.
    layer2.addIPv4AddressAndMask(QFIPNetwork(s("10.8.0.2"), s("255.255.255.0")));
    EXPECT_EQ(layer2.ipv4Addresses().size(), 1);
    EXPECT_EQ(layer2.osiLayer(), 2);
    QFNetworkInterface unknown;
    unknown.setInterfaceClass(s("wlan"));
    EXPECT_EQ(unknown.interfaceClass(), QFNetworkInterface::Utun);
    EXPECT_TRUE(logged(s("Unknown network interface class, defaulting to Utun")));
}

// Sends packets through the tunnel in both directions and compares contents, buffer lengths and
// traffic counters, then reads the raw descriptor to see the family header that the buffer calls
// hide.
TEST_F(QFNetworkInterfaceTest, PacketsTravelBothWaysWithTheirFamilyAndAreCounted) {
    runInNetworkNamespace([] {
        QFNetworkInterface interface;
        configureTunnel(interface);
        interface.addIPv6AddressAndMask(QFIPNetwork(s("fd00::2"), 64));
        interface.createInterface();
        ASSERT_EQ(interface.getStatus(), QFNetworkInterface::Open);
        // The new link may already have carried traffic, so the counters are compared as
        // differences from here.
        const trafficPair before = interface.getTraffic();

        // Into the host: the kernel takes the packet only with the right family.
        QFFileDescriptor listener4 = boundUdpSocket(AF_INET, "10.8.0.2", 5004);
        QFFileDescriptor listener6 = boundUdpSocket(AF_INET6, "fd00::2", 5006);
        const QByteArray in4 = ipv4Packet("10.8.0.1", "10.8.0.2", 5004, QByteArray("four"));
        const QByteArray in6 = ipv6Packet("fd00::1", "fd00::2", 5006, QByteArray("six"));
        QFBuffer outgoing;
        // Both packets lie in one buffer with no mark between them, 32 and 51 bytes; only the
        // length passed to write() separates them.
        ASSERT_TRUE(outgoing.writeData(in4));
        ASSERT_TRUE(outgoing.writeData(in6));
        EXPECT_EQ(interface.write(outgoing, in4.size()), in4.size());
        EXPECT_EQ(outgoing.length(), in6.size());
        // Asking for more than the buffer holds writes what it holds.
        EXPECT_EQ(interface.write(outgoing, 100000), in6.size());
        EXPECT_EQ(outgoing.length(), 0);
        EXPECT_EQ(receiveUdp(listener4.get()), QByteArray("four"));
        EXPECT_EQ(receiveUdp(listener6.get()), QByteArray("six"));
        EXPECT_TRUE(eventually([&] {
            // Nothing but our two packets comes into the host through the tunnel.
            return interface.getTraffic().in == before.in + quint64(in4.size() + in6.size());
        }));

        // Out of the host: the packet arrives whole behind the requested padding.
        ASSERT_TRUE(sendUdp(AF_INET, "10.8.0.1", 7004, QByteArray(1000, 'x')));
        QFBuffer incoming;
        // Two bytes of padding make this 2 + 20 + 8 + 1000 = 1030 bytes, with the IPv4 header
        // starting at offset 2.
        const QByteArray out4 = readUdpPacket(interface, incoming, 2, 7004);
        ASSERT_EQ(out4.size(), 2 + 20 + 8 + 1000);
        EXPECT_EQ(out4.left(3), QByteArray("\0\0\x45", 3));
        ASSERT_TRUE(sendUdp(AF_INET6, "fd00::1", 7006, QByteArray(1000, 'y')));
        const QByteArray out6 = readUdpPacket(interface, incoming, 0, 7006);
        ASSERT_EQ(out6.size(), 40 + 8 + 1000);
        EXPECT_EQ(quint8(out6[0]) >> 4, 6);
        // At least, not exactly, since the kernel may send packets of its own. The padding is not
        // traffic, so its 2 bytes come off: 1028 + 1048 = 2076.
        EXPECT_TRUE(eventually([&] {
            return interface.getTraffic().out >=
                   before.out + quint64(out4.size() - 2 + out6.size());
        }));

        // On the descriptor itself each packet carries its family header.
        ASSERT_TRUE(sendUdp(AF_INET, "10.8.0.1", 7008, QByteArray("raw")));
        unsigned char raw[2048];
        ssize_t count = 0;
        ASSERT_TRUE(eventually([&] {
            count = QFTunDevice::readPacket(interface.fileDescriptor(), raw, sizeof(raw));
            return count > 4 && raw[4] == 0x45;
        }));
        // The family is four bytes in network order, and 2 is AF_INET.
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(raw), 4), QByteArray("\0\0\0\x02", 4));
        ASSERT_TRUE(sendUdp(AF_INET6, "fd00::1", 7008, QByteArray("raw6")));
        ASSERT_TRUE(eventually([&] {
            count = QFTunDevice::readPacket(interface.fileDescriptor(), raw, sizeof(raw));
            // Our datagram, not the link's own ICMPv6 traffic: UDP (next header 17).
            return count > 4 + 40 && (raw[4] >> 4) == 6 && raw[4 + 6] == 17;
        }));
        // 0x1e is 30, the value AF_INET6 has on Darwin; Linux's own is 10, so the header follows
        // utun's convention and not the host's constants.
        EXPECT_EQ(QByteArray(reinterpret_cast<char*>(raw), 4), QByteArray("\0\0\0\x1e", 4));
        interface.removeInterface();
        // A closed interface reports zero traffic, not its last count.
        EXPECT_EQ(interface.getTraffic().in, 0u);
        EXPECT_EQ(interface.write(outgoing, 10), -1);
    });
}

TEST_F(QFNetworkInterfaceTest, AReadWithoutRoomDropsThePacketAndStoresNothing) {
    runInNetworkNamespace([this] {
        QFNetworkInterface interface;
        configureTunnel(interface);
        interface.createInterface();
        ASSERT_EQ(interface.getStatus(), QFNetworkInterface::Open);
        ASSERT_TRUE(sendUdp(AF_INET, "10.8.0.1", 7010, QByteArray(600, 'z')));
        // The packet is 600 + 20 + 8 = 628 bytes, far more than this buffer's 300.
        QFBuffer small(300);
        ASSERT_TRUE(small.writeData(QByteArray("kept")));
        qint64 result = -2;
        ASSERT_TRUE(eventually([&] {
            result = interface.readToBuffer(small, 2);
            if (result > 0) {
                // Other traffic of the new link (IPv6 router solicitations) fits and is stored;
                // it is not the packet under test.
                EXPECT_LT(result, 600);
                // Put back to the starting content, so that stray packets neither fill the buffer
                // nor upset the comparison at the end.
                small.removeData(small.length());
                EXPECT_TRUE(small.writeData(QByteArray("kept")));
            }
            return logged(s("Write to buffer failed: packet of 628 bytes dropped"));
        }));
        // The last read is the one that logged the drop. It returns 0: the packet is lost, but the
        // interface still works.
        EXPECT_EQ(result, 0);
        // Not even the two bytes of padding may stay behind.
        EXPECT_EQ(small.rawData(), QByteArray("kept"));
        // The next packet that fits is read whole.
        ASSERT_TRUE(sendUdp(AF_INET, "10.8.0.1", 7012, QByteArray(10, 'z')));
        QFBuffer roomy;
        EXPECT_EQ(readUdpPacket(interface, roomy, 2, 7012).size(), 2 + 20 + 8 + 10);
        interface.removeInterface();
    });
}

TEST_F(QFNetworkInterfaceTest, AttachesToAnExistingInterfaceAndLeavesItsDescriptor) {
    runInNetworkNamespace([] {
        // The test holds this descriptor throughout, because a tap device that is not persistent
        // disappears when its last descriptor closes.
        auto tap = QFTunDevice::open(QFTunDevice::Kind::Tap, 0);
        ASSERT_TRUE(tap.ok());
        auto tools = QFNetworkTools::instance();
        ASSERT_EQ(tools->ifconfig(
                      s("vtap0 inet 10.1.0.5 netmask 255.255.0.0 add").split(QLatin1Char(' '))),
                  0);
        ASSERT_EQ(tools->ifconfig({s("vtap0"), s("inet6"), s("fd00:5::5/64")}), 0);
        ASSERT_EQ(tools->ifconfig({s("vtap0"), s("mtu"), s("1300"), s("up")}), 0);

        QFNetworkInterface interface;
        interface.attachToExistingInterface(s("vtap0"), false);
        // Attached is a state apart from Open: the settings below are read from the existing link,
        // and nothing was created.
        ASSERT_EQ(interface.getStatus(), QFNetworkInterface::Attached);
        EXPECT_EQ(interface.osiLayer(), 2);
        EXPECT_EQ(interface.mtu(), 1300);
        ASSERT_EQ(interface.ipv4Addresses().size(), 1);
        EXPECT_EQ(interface.ipv4Addresses()[0].network.addressAndMask(), s("10.1.0.5/255.255.0.0"));
        EXPECT_FALSE(interface.ipv4Addresses()[0].peer.has_value());
        bool sawIPv6 = false;
        // Searched, not compared as a list, because the kernel may add a link-local address of its
        // own.
        for (const QFIPNetwork& network : interface.ipv6Addresses()) {
            sawIPv6 = sawIPv6 || network.addressAndMask() == s("fd00:5::5/64");
        }
        EXPECT_TRUE(sawIPv6);
        EXPECT_EQ(interface.ipv6Mode(), 1);
        ASSERT_TRUE(interface.etherAddress().has_value());
        EXPECT_NE(interface.etherAddress()->address(), s("00:00:00:00:00:00"));
        interface.removeInterface();
        EXPECT_EQ(interface.getStatus(), QFNetworkInterface::Closed);
        EXPECT_TRUE(QFLinkTable::link(s("vtap0")).ok()); // not ours to remove
    });
}

TEST_F(QFNetworkInterfaceTest, AttachRefusesNamesItCannotRead) {
    runInNetworkNamespace([this] {
        // A name without a unit, one without a class, an empty one and one with a capital letter.
        for (const char* name : {"en", "3", "", "Utun3"}) {
            QFNetworkInterface interface;
            interface.attachToExistingInterface(QString::fromLatin1(name), false);
            EXPECT_EQ(interface.getStatus(), QFNetworkInterface::Closed) << name;
        }
        EXPECT_TRUE(logged(s("Failed to attach to interface: interface name invalid")));
        QFNetworkInterface missing;
        // This name gets past the name check and fails only when the link is looked up, hence the
        // different message.
        missing.attachToExistingInterface(s("utun3x"), false);
        EXPECT_EQ(missing.getStatus(), QFNetworkInterface::Closed);
        EXPECT_TRUE(logged(s("Failed to attach to interface: interface does not exist")));
        EXPECT_EQ(missing.getTraffic().in, 0u);
    });
}

TEST_F(QFNetworkInterfaceTest, OpenersTryOnlyTheirUnits) {
    runInNetworkNamespace([] {
        QFNetworkInterface interface;
        // The openers hand back a descriptor for the caller to own. The interface takes on the
        // name but stays Closed and keeps no descriptor, as the end of this test checks.
        QFFileDescriptor three(interface.openUtun(3));
        ASSERT_TRUE(three.isValid());
        EXPECT_EQ(interface.getInterfaceName(), s("utun3"));
        EXPECT_EQ(interface.openUtun(3), -1); // in use, and no other unit is tried
        // With -1 the search starts at unit 10 for utun and at unit 0 for tun.
        QFFileDescriptor any(interface.openUtun(-1));
        ASSERT_TRUE(any.isValid());
        EXPECT_EQ(interface.getInterfaceName(), s("utun10"));
        // `any` still holds utun10, so the search moves on to 11.
        QFFileDescriptor next(interface.openUtun(-1));
        EXPECT_EQ(interface.getInterfaceName(), s("utun11"));
        QFFileDescriptor tun(interface.openTun(-1));
        EXPECT_EQ(interface.getInterfaceName(), s("tun0"));
        EXPECT_EQ(interface.getStatus(), QFNetworkInterface::Closed);
        EXPECT_EQ(interface.fileDescriptor(), -1);
    });
}

TEST_F(QFNetworkInterfaceTest, ATunInterfaceCarriesBarePackets) {
    runInNetworkNamespace([] {
        QFNetworkInterface interface;
        configureTunnel(interface);
        interface.setInterfaceClass(s("tun")); // still closed, so the class changes
        interface.createInterface();
        ASSERT_EQ(interface.getStatus(), QFNetworkInterface::Open);
        EXPECT_EQ(interface.getInterfaceName(), s("tun0"));

        QFFileDescriptor listener = boundUdpSocket(AF_INET, "10.8.0.2", 5014);
        const QByteArray in = ipv4Packet("10.8.0.1", "10.8.0.2", 5014, QByteArray("bare"));
        QFBuffer outgoing;
        ASSERT_TRUE(outgoing.writeData(in));
        // Without a length, write() sends all that the buffer holds, here one packet of 20 + 8 + 4
        // = 32 bytes.
        EXPECT_EQ(interface.write(outgoing), in.size());
        EXPECT_EQ(receiveUdp(listener.get()), QByteArray("bare"));

        ASSERT_TRUE(sendUdp(AF_INET, "10.8.0.1", 7014, QByteArray(100, 'b')));
        QFBuffer incoming;
        const QByteArray out = readUdpPacket(interface, incoming, 0, 7014);
        ASSERT_EQ(out.size(), 20 + 8 + 100);
        EXPECT_EQ(quint8(out[0]), 0x45);
        interface.removeInterface();
    });
}

// Covers both sources of a tap's Ethernet address: one set beforehand must reach the device, and
// without one the interface must report what the device was given.
TEST_F(QFNetworkInterfaceTest, ATapInterfaceTakesOrReportsItsEthernetAddress) {
    runInNetworkNamespace([] {
        QFNetworkInterface chosen;
        chosen.setInterfaceClass(s("tap"));
        const QFEtherAddress address = QFEtherAddress::etherAddressWithRandomLocalAddress();
        chosen.setEthernetAddress(address);
        chosen.addIPv4AddressAndMask(QFIPNetwork(s("10.30.0.2"), s("255.255.255.0")));
        chosen.createInterface();
        ASSERT_EQ(chosen.getStatus(), QFNetworkInterface::Open);
        EXPECT_EQ(chosen.getInterfaceName(), s("vtap0"));
        const auto data = QFNetworkInterface::getIfconfigData(s("vtap0"));
        bool sawAddress = false;
        for (const auto& entry : data) {
            if (entry.kind == s("ether")) {
                EXPECT_EQ(entry.etherAddress->address(), address.address());
            }
            if (entry.kind == s("inet")) {
                // Holds the verdict on the last inet entry, which is enough because only one IPv4
                // address was added.
                sawAddress = entry.network->addressAndMask() == s("10.30.0.2/255.255.255.0") &&
                             !entry.peer.has_value();
            }
        }
        EXPECT_TRUE(sawAddress);

        QFNetworkInterface reported;
        // "tap" and "vtap" both lead to devices named vtap; this one gets unit 1 because `chosen`
        // still holds vtap0.
        reported.setInterfaceClass(s("vtap"));
        reported.createInterface();
        ASSERT_EQ(reported.getStatus(), QFNetworkInterface::Open);
        EXPECT_EQ(reported.getInterfaceName(), s("vtap1"));
        ASSERT_TRUE(reported.etherAddress().has_value());
        EXPECT_EQ(reported.etherAddress()->address(),
                  QFEtherAddress::etherAddressForInterface(s("vtap1"))->address());
        chosen.removeInterface();
        reported.removeInterface();
    });
}

TEST_F(QFNetworkInterfaceTest, AUtunNameHeldByAnotherKindOfLinkIsSkipped) {
    runInNetworkNamespace([] {
        // Two foreign links take the first names: a veth as utun10 and a persistent tap as utun11.
        // The opener has to pass over both and settle on utun12.
        ASSERT_EQ(runShell(s("ip link add utun10 type veth peer name foreign10")), 0);
        ASSERT_EQ(runShell(s("ip tuntap add dev utun11 mode tap")), 0);
        QFNetworkInterface interface;
        configureTunnel(interface);
        interface.createInterface();
        EXPECT_EQ(interface.getStatus(), QFNetworkInterface::Open);
        EXPECT_EQ(interface.getInterfaceName(), s("utun12"));
        interface.removeInterface();
        // The deletion succeeds only if utun11 is still there, which shows that neither opening
        // nor removing our interface touched it.
        EXPECT_FALSE(QFLinkTable::deleteLink(s("utun11")).failed());
    });
}
