/** @brief Runs test code on a thread of its own inside fresh network (and mount) namespaces. */
#include "tests/support/net/ScratchNamespaces.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

bool runInScratchNamespaces(bool withMounts, const std::function<void()>& body) {
    bool entered = false;
    std::thread worker([&] {
        const int flags = CLONE_NEWNET | (withMounts ? CLONE_NEWNS : 0);
        if (unshare(flags) != 0) {
            return;
        }
        // Keep our bind mounts out of the host's mount tree.
        if (withMounts && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return;
        }
        entered = true;
        body();
    });
    worker.join();
    return entered;
}

bool bindMountOver(const QString& source, const QString& target) {
    return mount(source.toLocal8Bit().constData(), target.toLocal8Bit().constData(), nullptr,
                 MS_BIND, nullptr) == 0;
}

int runShell(const QString& command) {
    const int status = std::system(command.toLocal8Bit().constData());
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}
