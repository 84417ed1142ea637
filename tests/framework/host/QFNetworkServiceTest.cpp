/** @brief Tests of network service registration: keys written and removed, DNS values, PPP
 * services. */
#include "framework/host/QFNetworkService.h"

#include "framework/host/QFNetworkInterface.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "tests/support/TestText.h"
#include "tests/support/fakes/RecordingNetworkTools.h"
#include "tests/support/net/NetworkNamespace.h"
#include "tests/support/net/ScratchNamespaces.h"
#include "tests/support/system/files/TemporaryRoot.h"

#include <gtest/gtest.h>

#include <QDir>

namespace {

// Fixture for the service tests. The temporary root is declared before the store, so it is
// constructed first and destroyed last, and a fresh pair is made for each test. Some tests create
// or attach a real interface in a network namespace and read the keys back, while the DNS test
// computes keys without opening anything.
class QFNetworkServiceTest : public ::testing::Test {
protected:
    // The tools instance is shared by the whole process, so a recorder left behind would reach
    // later tests. TearDown also runs when an assertion has ended the test early.
    void TearDown() override { QFNetworkTools::setInstance({}); }

    // Lists keys from the file names in the store's folder, so it sees what is really written
    // there, whichever object wrote it. Names that do not decode to a key are skipped, and sorting
    // makes the result independent of directory order.
    QStringList storedKeys() const {
        QStringList keys;
        for (const QString& name : QDir(QFDynamicStore::folder()).entryList(QDir::Files)) {
            if (auto key = QFDynamicStore::keyForFileName(name)) {
                keys.append(*key);
            }
        }
        keys.sort();
        return keys;
    }

    TemporaryRoot m_root;
    QFDynamicStore m_store{s("test")};
};

} // namespace

TEST_F(QFNetworkServiceTest, ACreatedUtunIsRegisteredAndUnregistered) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    // An ASSERT inside this lambda returns from the lambda alone, so the remaining checks are
    // skipped but the enclosing test function carries on after the call.
    runInNetworkNamespace([this] {
        auto tools = RecordingNetworkTools::install();
        QFNetworkInterface interface;
        interface.setInterfaceClass(s("utun"));
        interface.addIPv4AddressAndMask(QFIPNetwork(s("10.8.0.2"), s("255.255.255.0")),
                                        QFIPAddress(s("10.8.0.1")));
        interface.setMTU(1380);
        interface.createInterface();
        ASSERT_EQ(interface.getStatus(), QFNetworkInterface::Open);
        EXPECT_EQ(interface.serviceId(), s("com.quillfen.Tolvane.utun10"));

        const QString setup = s("Setup:/Network/Service/com.quillfen.Tolvane.utun10");
        const QString state = s("State:/Network/Service/com.quillfen.Tolvane.utun10");
        // An exact list, so a stray key fails the test too. It follows code-point order: "/IPv4"
        // sorts before "/Interface" because 'P' precedes 'n', and "Setup:" comes before "State:".
        EXPECT_EQ(storedKeys(), (QStringList{setup, setup + s("/IPv4"), setup + s("/Interface"),
                                             state + s("/IPv4")}));
        EXPECT_EQ(m_store.value(setup).toMap(),
                  (QVariantMap{{s("UserDefinedName"), s("Tolvane Interface utun10")}}));
        EXPECT_EQ(m_store.value(setup + s("/Interface")).toMap(),
                  (QVariantMap{{s("DeviceName"), s("utun10")},
                               {s("Hardware"), s("Ethernet")},
                               {s("Type"), s("Ethernet")},
                               {s("UserDefinedName"), s("Tolvane Interface utun10")}}));
        // The service's IPv4 copies the interface's own state, which the kernel supplies.
        const QVariantMap ipv4 = m_store.value(setup + s("/IPv4")).toMap();
        // The State:/Network/Interface key can be read although it is missing from the exact list
        // above, because it is not a file in the folder.
        EXPECT_EQ(ipv4, m_store.value(s("State:/Network/Interface/utun10/IPv4")).toMap());
        EXPECT_EQ(ipv4.value(s("Addresses")).toStringList(), QStringList{s("10.8.0.2")});
        QVariantMap stateIPv4 = m_store.value(state + s("/IPv4")).toMap();
        // take() removes InterfaceName from this local copy, so the next comparison shows that the
        // State dictionary is the Setup one plus that single entry.
        EXPECT_EQ(stateIPv4.take(s("InterfaceName")).toString(), s("utun10"));
        EXPECT_EQ(stateIPv4, ipv4);
        // One deletion of a scoped default route follows the keys.
        EXPECT_EQ(tools->calls().filter(s("route ")),
                  QStringList{s("route -n delete 0.0.0.0 -netmask 0.0.0.0 -ifscope utun10")});

        // Removal has to delete the Setup keys as well as the State key, since the folder is
        // expected to end up with no keys.
        interface.removeInterface();
        EXPECT_TRUE(storedKeys().isEmpty()) << storedKeys().join(QLatin1Char(' ')).toStdString();
    });
}

// Calls serviceKeys() directly on interfaces that were never created, so this test needs no
// privileges and checks the returned map, not stored files.
TEST_F(QFNetworkServiceTest, DNSDictionaryTakesItsDomainFromTheSearchDomains) {
    QFNetworkInterface interface;
    interface.setIPv4Mode(0);
    interface.addDNSServer(QFIPAddress(s("10.8.0.53")));
    interface.addSearchDomain(s("corp.example"));
    interface.addSearchDomain(s("lab.example"));
    interface.addWINSServer(QFIPAddress(s("10.8.0.54")));
    const QVariantMap keys = QFNetworkService::serviceKeys(interface, m_store);
    // The interface has no device name yet, so the service id ends at the dot and the DNS key
    // reads "com.quillfen.Tolvane./DNS".
    const QString setup = s("Setup:/Network/Service/com.quillfen.Tolvane.");
    const QVariantMap dns = keys.value(setup + s("/DNS")).toMap();
    // With corp.example added before lab.example, the first search domain becomes DomainName,
    // while both stay in the match list in the order they were added.
    EXPECT_EQ(dns.value(s("DomainName")).toString(), s("corp.example"));
    EXPECT_EQ(dns.value(s("SupplementalMatchDomains")).toStringList(),
              (QStringList{s("corp.example"), s("lab.example")}));
    EXPECT_EQ(dns.value(s("ServerAddresses")).toStringList(), QStringList{s("10.8.0.53")});
    EXPECT_EQ(keys.value(s("State:/Network/Service/com.quillfen.Tolvane./DNS")).toMap(), dns);
    EXPECT_EQ(keys.value(setup + s("/SMB")).toMap(),
              (QVariantMap{{s("WINSAddresses"), QVariantList{s("10.8.0.54")}}}));
    EXPECT_EQ(interface.domain(), s("corp.example"));
    // IPv4 mode 0 yields no IPv4 key at all, not an empty dictionary.
    EXPECT_FALSE(keys.contains(setup + s("/IPv4")));

    // Layer 2 with DHCP and automatic IPv6 configuration.
    QFNetworkInterface tap;
    tap.setInterfaceClass(s("tap"));
    tap.setIPv4Mode(2);
    tap.setIPv6Mode(2);
    // An id set by hand replaces the generated one, so the keys below contain "fixed".
    tap.setServiceId(s("fixed"));
    const QVariantMap tapKeys = QFNetworkService::serviceKeys(tap, m_store);
    EXPECT_EQ(tapKeys.value(s("Setup:/Network/Service/fixed/IPv4")).toMap(),
              (QVariantMap{{s("ConfigMethod"), s("DHCP")}}));
    EXPECT_EQ(tapKeys.value(s("Setup:/Network/Service/fixed/IPv6")).toMap(),
              (QVariantMap{{s("ConfigMethod"), s("Automatic")}}));
    // No DNS server or search domain was added to this interface, so the DNS key is left out.
    EXPECT_FALSE(tapKeys.contains(s("Setup:/Network/Service/fixed/DNS")));
}

TEST_F(QFNetworkServiceTest, APPPInterfaceJoinsItsPPPServiceAndKeepsInterfaceKeys) {
    if (!canUseNetworkNamespaces()) {
        GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    runInNetworkNamespace([this] {
        // A test rig, not product code: a link named like a PPP interface.
        ASSERT_EQ(runShell(s("ip link add ppp0 type veth peer name pppeer0")), 0);
        // This entry ties ppp0 to service ABCD-1234: attaching finds the service through its
        // InterfaceName, which is why it must be stored before the attach call.
        ASSERT_FALSE(m_store
                         .setValue(s("State:/Network/Service/ABCD-1234/PPP"),
                                   QVariantMap{{s("InterfaceName"), s("ppp0")}})
                         .failed());
        ASSERT_FALSE(
            m_store
                .setValue(s("State:/Network/Interface/ppp0/Link"), QVariantMap{{s("Active"), true}})
                .failed());
        QFNetworkInterface interface;
        interface.attachToExistingInterface(s("ppp0"), true);
        ASSERT_EQ(interface.getStatus(), QFNetworkInterface::Attached);
        EXPECT_EQ(interface.interfaceClass(), QFNetworkInterface::Ppp);
        EXPECT_EQ(interface.serviceId(), s("ABCD-1234"));
        // Attaching adds a Setup key under the PPP service's id. Removal must take that key away
        // again but leave the interface's Link key, which the test stored itself.
        EXPECT_TRUE(m_store.value(s("Setup:/Network/Service/ABCD-1234")).isValid());
        interface.removeInterface();
        EXPECT_FALSE(m_store.value(s("Setup:/Network/Service/ABCD-1234")).isValid());
        EXPECT_TRUE(m_store.value(s("State:/Network/Interface/ppp0/Link")).isValid());

        QFNetworkInterface other;
        ASSERT_EQ(runShell(s("ip link add ppp1 type veth peer name pppeer1")), 0);
        other.attachToExistingInterface(s("ppp1"), true);
        // No stored PPP service names ppp1, so the id falls back to the generated form, prefix
        // plus device name.
        EXPECT_EQ(other.serviceId(), s("com.quillfen.Tolvane.ppp1"));
        other.removeInterface();
    });
}
