#include "tests/support/NetworkNamespace.h"

#include "framework/platform/QFLinkTable.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

bool canUseNetworkNamespaces() {
    return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0;
}

void runInNetworkNamespace(const std::function<void()>& body) {
    std::thread thread([&] {
        // The network namespace belongs to the thread, so the rest of the test process stays in
        // the host's namespace.
        if (unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
            return;
        }
        if (auto error = QFLinkTable::setUp(QStringLiteral("lo"), true)) {
            ADD_FAILURE() << error->message.toStdString();
            return;
        }
        body();
    });
    thread.join();
}
