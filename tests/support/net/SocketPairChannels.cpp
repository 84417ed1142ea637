/*
 * Joins two IPC connections through an unnamed Unix stream socket pair, so what one end writes the
 * other reads.
 */
#include "tests/support/net/SocketPairChannels.h"

#include <sys/socket.h>

SocketPairChannels SocketPairChannels::make(std::weak_ptr<QFTolvaneIPCDelegate> application,
                                            std::weak_ptr<QFTolvaneIPCDelegate> helper) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        // This leaves both pointers null, so testing either end tells a caller that no pair was
        // made.
        return {};
    }
    return {QFTolvaneIPCConnection::ipcConnectionWithConnection(QFFileDescriptor(fds[0]),
                                                                std::move(application)),
            QFTolvaneIPCConnection::ipcConnectionWithConnection(QFFileDescriptor(fds[1]),
                                                                std::move(helper))};
}
