/** @brief Two configured utun devices in the calling thread's network namespace. */
#include "tests/support/net/TwoTunnels.h"

#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/netlink/QFTunDevice.h"
#include "tests/support/TestText.h"

bool TwoTunnels::build() {
    auto first = QFTunDevice::open(QFTunDevice::Kind::Utun, 10);
    auto second = QFTunDevice::open(QFTunDevice::Kind::Utun, 11);
    // Both devices are opened before either result is checked; when one fails, the members stay as
    // they were.
    if (!first || !second) {
        return false;
    }
    // The descriptors move into the members before any configuration, so after a failed step below
    // the object still holds both devices, perhaps only partly configured.
    utun10 = std::move(first).value().descriptor;
    utun11 = std::move(second).value().descriptor;
    auto tools = QFNetworkTools::instance();
    // The chain stops at the first command that does not return 0.
    return tools->ifconfig(words("utun10 10.8.0.2 10.8.0.1 netmask 255.255.255.0 add")) == 0 &&
           tools->ifconfig(words("utun10 inet6 fd00::2/64")) == 0 &&
           tools->ifconfig(words("utun10 up")) == 0 &&
           tools->ifconfig(words("utun11 10.9.0.2 10.9.0.1 netmask 255.255.255.0 add")) == 0 &&
           tools->ifconfig(words("utun11 inet6 fd01::2/64")) == 0 &&
           tools->ifconfig(words("utun11 up")) == 0;
}
