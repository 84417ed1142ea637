/** @brief Tests of the DHCP and automatic-IPv6 commands: the key store and the kernel's settings.
 */
#include "helper/commands/QFDHCPCommands.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestText.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <QFile>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <mutex>

namespace {

// The entity name is appended as given, so "IPv4" yields the key ending in utun10/IPv4. The
// interface is fixed in the path: a setup written for another name does not show through this key.
QString setupKey(const char* entity) {
    return s("Setup:/Network/Service/com.quillfen.Tolvane.utun10/") + s(entity);
}

// Opens a new store for the read. An absent key comes back as an invalid QVariant, which is how
// the tests below tell a removed setup from one still there.
QVariant stored(const char* entity) {
    return QFDynamicStore(s("test")).value(setupKey(entity));
}

// The kernel's value of one IPv6 setting of utun10, read in the calling thread's namespace.
int kernelSetting(const char* name) {
    QFile file(s("/proc/sys/net/ipv6/conf/utun10/") + s(name));
    if (!file.open(QIODevice::ReadOnly)) {
        // No test expects -1, so a missing interface or setting fails the comparison. It cannot
        // pass for 0, which means "off" in the checks.
        return -1;
    }
    return file.readAll().trimmed().toInt();
}

// Lists the addresses as text with their prefix, such as "fd00:5::2/64", the form the tests search
// for. A failed lookup gives an empty list.
QStringList ipv6Addresses(const QString& interface) {
    QStringList result;
    auto addresses = QFLinkTable::addresses(QFLinkTable::indexOfName(interface));
    for (const QFAddressRecord& record :
         addresses.ok() ? addresses.value() : QList<QFAddressRecord>()) {
        char text[INET6_ADDRSTRLEN];
        // The family is tested first: inet_ntop reads sixteen bytes for AF_INET6, and an IPv4
        // record has an address of only four.
        if (record.family == AF_INET6 &&
            inet_ntop(AF_INET6, record.local.constData(), text, sizeof(text)) != nullptr) {
            result.append(QStringLiteral("%1/%2").arg(s(text)).arg(record.prefixLength));
        }
    }
    return result;
}

// The manual IPv6 setup as the store should hold it: the address and the prefix each sit in a list
// of one element, not as bare values.
QVariantMap manual(const QVariant& address, const QVariant& prefix) {
    return {{s("ConfigMethod"), s("Manual")},
            {s("Addresses"), QVariantList{address}},
            {s("PrefixLength"), QVariantList{prefix}}};
}

class QFDHCPCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so nothing tries to make a namespace
        // or a tunnel without the rights for it.
        if (!canUseNetworkNamespaces()) {
            GTEST_SKIP() << "needs root and /dev/net/tun";
        }
    }

    // utun10 up in the test's namespace, with automatic IPv6 configuration as the kernel left it.
    QFFileDescriptor makeTunnel() {
        auto device = QFTunDevice::open(QFTunDevice::Kind::Utun, 10);
        // EXPECT and not ASSERT, since a fatal assertion can only stand in a function returning
        // void. A failed open therefore goes on and returns an empty descriptor.
        EXPECT_TRUE(device.ok());
        EXPECT_EQ(QFNetworkTools::instance()->ifconfig({s("utun10"), s("up")}), 0);
        // The caller must keep the descriptor for the whole test: a tun device that is not
        // persistent disappears when its last descriptor is closed.
        return device.ok() ? std::move(device).value().descriptor : QFFileDescriptor();
    }

    TemporaryRoot m_root;
};

} // namespace

TEST_F(QFDHCPCommandsTest, EnablingWritesTheSetupAndTurnsAutoconfigurationOn) {
    runInNetworkNamespace([this] {
        QFFileDescriptor tunnel = makeTunnel();
        // Disabling first brings both kernel settings to 0, so the 2 and the 1 checked further
        // down must come from the enable command and not from the kernel's defaults.
        ASSERT_EQ(QFDHCPCommands::handleDisable(
                      {{s("disableDHCP"), true},
                       {s("disableAutoIPv6"), true},
                       {s("ipSettings"),
                        QVariantMap{{s("IPv6Address"), s("fd00:5::2")}, {s("IPv6Prefix"), 64}}},
                       {s("interface"), s("utun10")}}),
                  std::nullopt);
        EXPECT_EQ(kernelSetting("accept_ra"), 0);
        EXPECT_EQ(kernelSetting("autoconf"), 0);

        // The refresh request is made and dropped again within the command.
        QFDynamicStore watcher(s("watcher"));
        std::mutex changedLock; // guards changed
        QStringList changed;
        const QString refreshKey = s("State:/Network/Interface/utun10/RefreshConfiguration");
        // The watch has to stand before the command runs. The key exists only for a moment, so
        // reading it afterwards could not show that it was ever written.
        ASSERT_FALSE(watcher
                         .setNotificationKeys({refreshKey}, {},
                                              [&](const QStringList& keys) {
                                                  std::scoped_lock lock(changedLock);
                                                  changed += keys;
                                              })
                         .failed());

        // One flag is the number 1 and the other a boolean; both must count as on, as the two
        // setups checked next show.
        ASSERT_EQ(
            QFDHCPCommands::handleEnable(
                {{s("enableDHCP"), 1}, {s("enableAutoIPv6"), true}, {s("interface"), s("utun10")}}),
            std::nullopt);
        EXPECT_EQ(stored("IPv4"), QVariant(QVariantMap{{s("ConfigMethod"), s("DHCP")}}));
        EXPECT_EQ(stored("IPv6"), QVariant(QVariantMap{{s("ConfigMethod"), s("Automatic")}}));
        EXPECT_EQ(stored("Interface"), QVariant(QVariantMap{{s("DeviceName"), s("utun10")},
                                                            {s("Hardware"), s("Ethernet")},
                                                            {s("Type"), s("Ethernet")},
                                                            {s("UserDefinedName"), s("utun10")}}));
        // 2 and not 1: with 1 the kernel ignores router advertisements on an interface that
        // forwards, with 2 it accepts them there too.
        EXPECT_EQ(kernelSetting("accept_ra"), 2);
        EXPECT_EQ(kernelSetting("autoconf"), 1);
        // The notification may come after the command has returned, so the test polls, taking the
        // same lock as the callback.
        EXPECT_TRUE(eventually([&] {
            std::scoped_lock lock(changedLock);
            return changed.contains(refreshKey);
        }));
        EXPECT_FALSE(QFDynamicStore(s("test")).value(refreshKey).isValid());
    });
}

TEST_F(QFDHCPCommandsTest, EnablingWithBothFlagsOffStillWritesTheInterface) {
    runInNetworkNamespace([this] {
        QFFileDescriptor tunnel = makeTunnel();
        // The interface entry does not depend on the flags, while the IPv4 and IPv6 entries are
        // each written only for a flag that is on.
        QFDHCPCommands::enableDHCP(false, false, s("utun10"));
        EXPECT_FALSE(stored("IPv4").isValid());
        EXPECT_FALSE(stored("IPv6").isValid());
        EXPECT_TRUE(stored("Interface").isValid());
    });
}

TEST_F(QFDHCPCommandsTest, DisablingSetsTheManualAddressOnTheInterface) {
    runInNetworkNamespace([this] {
        QFFileDescriptor tunnel = makeTunnel();
        // Gives the disabling something to undo: without it the missing IPv4 entry below would
        // prove nothing, and IPv6 would not have to change from Automatic to Manual.
        QFDHCPCommands::enableDHCP(true, true, s("utun10"));
        const QVariantMap settings{{s("IPv6Address"), s("fd00:5::2")}, {s("IPv6Prefix"), 64}};
        // Twice: the address is not added a second time.
        for (int round = 0; round < 2; ++round) {
            QFDHCPCommands::disableDHCP(true, true, settings, s("utun10"));
        }
        EXPECT_FALSE(stored("IPv4").isValid());
        EXPECT_EQ(stored("IPv6"), QVariant(manual(s("fd00:5::2"), 64)));
        EXPECT_EQ(kernelSetting("accept_ra"), 0);
        EXPECT_EQ(kernelSetting("autoconf"), 0);
        EXPECT_EQ(ipv6Addresses(s("utun10")).count(s("fd00:5::2/64")), 1);
    });
}

TEST_F(QFDHCPCommandsTest, IPSettingsThatAreNotAnAddressAndPrefixWriteNoIPv6Setup) {
    struct Case {
        const char* name;
        QVariant address;
        QVariant prefix;
    };
    // Each row spoils the pair in one way. 129 is one more than the 128 bits of an IPv6 address,
    // "64" is the right number in the wrong type, and 24 is a valid prefix whose address is of the
    // wrong family.
    const Case cases[] = {
        {"prefix as a string", s("fd00:5::2"), s("64")}, {"prefix too long", s("fd00:5::2"), 129},
        {"prefix not whole", s("fd00:5::2"), 64.5},      {"IPv4 address", s("10.1.2.3"), 24},
        {"not an address", s("fd00:5::2/../x"), 64},     {"address missing", QVariant(), 64},
    };
    runInNetworkNamespace([this, &cases] {
        QFFileDescriptor tunnel = makeTunnel();
        for (const Case& c : cases) {
            // Enabled anew for each row, because the disabling of the row before has removed the
            // IPv4 setup.
            QFDHCPCommands::enableDHCP(true, true, s("utun10"));
            QVariantMap settings{{s("IPv6Prefix"), c.prefix}};
            // An invalid address stands for a key left out altogether, not for a key with an empty
            // value.
            if (c.address.isValid()) {
                settings.insert(s("IPv6Address"), c.address);
            }
            QFDHCPCommands::disableDHCP(true, true, settings, s("utun10"));
            // IPv4 setup still goes; the automatic IPv6 setup stays and is applied again.
            EXPECT_FALSE(stored("IPv4").isValid()) << c.name;
            EXPECT_EQ(stored("IPv6"), QVariant(QVariantMap{{s("ConfigMethod"), s("Automatic")}}))
                << c.name;
            EXPECT_EQ(kernelSetting("autoconf"), 1) << c.name;
        }
        // Had "64" been converted or 64.5 cut down to 64, the address would show up here as
        // fd00:5::2/64.
        EXPECT_FALSE(ipv6Addresses(s("utun10")).contains(s("fd00:5::2/64")));
    });
}

TEST_F(QFDHCPCommandsTest, OnlyAWholeNameOfAnExistingInterfaceIsAccepted) {
    runInNetworkNamespace([this] {
        QFFileDescriptor tunnel = makeTunnel();
        const QVariantMap settings{{s("IPv6Address"), s("fd00:5::2")}, {s("IPv6Prefix"), 64}};
        // Most of these come close to utun10, so trimming, ignoring case or matching just the
        // beginning would wrongly accept one. The names with "../" would lead to another directory
        // if put into a path, and utun99 is well formed but does not exist.
        for (const char* name : {"utun10x", "utun10 ", " utun10", "utun99", "UTUN10", "utun",
                                 "../utun10", "utun10/../lo"}) {
            QFDHCPCommands::enableDHCP(true, true, s(name));
            QFDHCPCommands::disableDHCP(true, true, settings, s(name));
            // The pattern covers the services of all interfaces, so an entry written under an
            // altered name is found as well.
            EXPECT_TRUE(QFDynamicStore(s("test")).keyList(s("Setup:/Network/Service/.*")).isEmpty())
                << name;
        }
        EXPECT_FALSE(ipv6Addresses(s("utun10")).contains(s("fd00:5::2/64")));
    });
}
