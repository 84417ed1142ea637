#include "framework/platform/QFPeerCredentials.h"

#include <sys/socket.h>

#include <cerrno>

QFResult<QFPeerCredentials> QFPeerCredentials::ofSocket(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("getsockopt SO_PEERCRED"));
    }
    return QFPeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}
