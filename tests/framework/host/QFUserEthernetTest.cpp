// The user-space Ethernet interface: a TAP device with its address, its name, and its frames.
#include "framework/host/QFNetworkInterface.h"

#include "framework/host/QFUserEthernet.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/store/QFNetworkPreferences.h"
#include "tests/support/net/ArpExchange.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"
#include "tests/support/system/processes/RequireRoot.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

/// The link's alias as `ip` shows it (run from this thread, so inside its namespace).
QString alias(const QString& name) {
    // The child process inherits the calling thread's network namespace, so `ip` sees only the
    // devices there. After 10 seconds without an end the wait gives up, and a missing alias then
    // shows as an empty string.
    QProcess ip;
    ip.start(QStringLiteral("/usr/sbin/ip"),
             {QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show"), name});
    ip.waitForFinished(10'000);
    const QString text = QString::fromUtf8(ip.readAllStandardOutput());
    const qsizetype at = text.indexOf(QStringLiteral(" alias "));
    // " alias " is 7 characters long, hence at + 7. With -o, `ip` prints a backslash where a line
    // would break, so the alias runs up to the first one.
    return at < 0 ? QString() : text.mid(at + 7).section(QLatin1Char('\\'), 0, 0).trimmed();
}

class QFUserEthernetTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ROOT() << "needs root for a network namespace and TAP devices";
    }
    // GoogleTest builds a new fixture for each test, so no two tests share a root.
    TemporaryRoot m_root;
};

TEST_F(QFUserEthernetTest, OpensATapWithItsAddressAndPassesFrames) {
    // An ASSERT that fails inside the lambda leaves only the lambda, not the test body.
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        QFNetworkInterface interface;
        interface.setOSILayer(2);
        const auto address =
            QFEtherAddress::etherAddressWithAddress(QStringLiteral("02:11:22:33:44:55"));
        interface.setEthernetAddress(*address);
        const int fd = interface.openUserEthernet(0);
        ASSERT_GE(fd, 0);
        // The test never closes fd itself: the check at the end, that the device is gone, relies
        // on interface.close() for it.
        interface.setFileDescriptor(fd);
        const QString name = interface.getInterfaceName();
        const auto link = QFLinkTable::link(name);
        ASSERT_TRUE(link);
        EXPECT_TRUE(link.value().up);
        EXPECT_EQ(link.value().hardwareAddress, address->addressAsData());
        EXPECT_EQ(alias(name), QStringLiteral("Tolvane Virtual Ethernet 1"));

        ASSERT_EQ(runShell(QStringLiteral("ip addr add 10.56.0.1/24 dev ") + name), 0);
        const QByteArray client = QByteArray::fromHex("0a380002");
        const QByteArray arp = ArpExchange::request(QByteArray::fromHex("020000000002"), client,
                                                    QByteArray::fromHex("0a380001"));
        // One write to a TAP descriptor is one whole frame arriving at the kernel, and the
        // kernel's answer is read back from the same descriptor.
        ASSERT_EQ(::write(fd, arp.constData(), size_t(arp.size())), arp.size());
        EXPECT_TRUE(ArpExchange::waitForReply(fd, QByteArray::fromHex("0a380001"), 5s));

        interface.close();
        // Kernel interface indexes start at 1, so 0 stands for no such device.
        EXPECT_EQ(QFLinkTable::indexOfName(name), 0) << "the device goes with its descriptors";
        EXPECT_EQ(QFUserEthernet::openCount(), 0);
    }));
}

TEST_F(QFUserEthernetTest, NamesCountTheOpenInterfacesAndAnAddressInUseIsRefused) {
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        QFUserEthernet first;
        QFUserEthernet second;
        ASSERT_GE(first.open(std::nullopt), 0);
        ASSERT_GE(second.open(std::nullopt), 0);
        EXPECT_EQ(alias(second.name()), QStringLiteral("Tolvane Virtual Ethernet 2"));
        first.close();
        QFUserEthernet third;
        ASSERT_GE(third.open(std::nullopt), 0);
        // The number follows the count of open interfaces, not the lowest free one: with first
        // closed, second alone is open, so third becomes 2 as well and shares the alias.
        EXPECT_EQ(alias(third.name()), QStringLiteral("Tolvane Virtual Ethernet 2"));

        QFUserEthernet clash;
        EXPECT_EQ(clash.open(second.etherAddress()), -1);
        EXPECT_FALSE(clash.isOpen());
        // The two are second and third.
        EXPECT_EQ(QFUserEthernet::openCount(), 2) << "a failed open leaves the count as it was";
    }));
}

TEST_F(QFUserEthernetTest, AServiceThePreferencesHoldForTheNewInterfaceIsRemoved) {
    ASSERT_TRUE(runInScratchNamespaces(false, [&] {
        {
            // The inner block ends this object's life before the device opens, so the open meets
            // only what was committed.
            QFNetworkPreferences preferences(QStringLiteral("test"));
            preferences.setValue(
                QStringLiteral("NetworkServices"),
                QVariantMap{{QStringLiteral("OLD"),
                             QVariantMap{{QStringLiteral("Interface"),
                                          QVariantMap{{QStringLiteral("DeviceName"),
                                                       QStringLiteral("vtap0")}}}}}});
            // The set refers to the service by its key, so a removal has to clear both places.
            preferences.setValue(
                QStringLiteral("Sets"),
                QVariantMap{{QStringLiteral("S"),
                             QVariantMap{{QStringLiteral("Network"),
                                          QVariantMap{{QStringLiteral("Service"),
                                                       QVariantMap{{QStringLiteral("OLD"),
                                                                    QVariantMap{}}}}}}}}});
            ASSERT_TRUE(preferences.commitChanges().ok());
        }
        QFUserEthernet device;
        ASSERT_GE(device.open(std::nullopt), 0);
        // The rest depends on this name: OLD is tied to vtap0, and under another name the checks
        // below would say nothing about the removal.
        ASSERT_EQ(device.name(), QStringLiteral("vtap0"));
        // Built after the open, so that it reads the preferences as the open left them.
        const QFNetworkPreferences after(QStringLiteral("test"));
        EXPECT_FALSE(after.serviceExists(QStringLiteral("OLD")));
        EXPECT_TRUE(after.servicesOfSet(QStringLiteral("S")).isEmpty());
    }));
}

} // namespace
