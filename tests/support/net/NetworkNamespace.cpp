/** @brief Runs a test body inside a fresh network namespace of its own. */
#include "tests/support/net/NetworkNamespace.h"

#include "framework/platform/netlink/QFLinkTable.h"
#include "tests/support/net/ScratchNamespaces.h"

#include <gtest/gtest.h>

#include <unistd.h>

bool canUseNetworkNamespaces() {
    return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0;
}

void runInNetworkNamespace(const std::function<void()>& body) {
    const bool entered = runInScratchNamespaces(false, [&] {
        // Local delivery needs the loopback link up.
        if (const QFStatus status = QFLinkTable::setUp(QStringLiteral("lo"), true);
            status.failed()) {
            ADD_FAILURE() << status.error().message.toStdString();
            return;
        }
        body();
    });
    if (!entered) {
        ADD_FAILURE() << "could not enter a new network namespace";
    }
}
