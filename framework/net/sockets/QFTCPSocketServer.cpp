/** @brief The server half of QFTCPSocket: listening, and handing each accepted connection to a
 *  delegate on a thread of its own. */
#include "framework/net/sockets/QFTCPSocket.h"

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/net/sockets/QFTCPSocketServerDelegate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <exception>

namespace {

const QString kSubsystem = QStringLiteral("net");

} // namespace

// Builds the listener completely in a local descriptor and installs it last, so a failed bind or
// listen leaves no half-open state behind. A connection that was open before is closed first in
// any case.
bool QFTCPSocket::listenOnAddress(const QFIPAddress* address, qint64 port) {
    if (isOpen()) {
        close();
    }
    sockaddr_in socketAddress = {};
    if (address != nullptr) {
        if (address->ipVersion() != 4) {
            return false;
        }
        std::memcpy(&socketAddress, address->getSockAddr(), sizeof socketAddress);
    } else {
        socketAddress.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(static_cast<quint16>(port));
    QFFileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    socklen_t length = sizeof socketAddress;
    // The steps run left to right and stop at the first failure. getsockname then overwrites
    // socketAddress with the bound address: asked for port 0, the kernel might pick 50000, and
    // that is what m_port gets.
    if (!fd.isValid() ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) !=
            0 ||
        ::listen(fd.get(), 5) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&socketAddress), &length) != 0) {
        return false;
    }
    std::scoped_lock lock(m_stateLock);
    if (!m_socket.canAdopt()) {
        return false; // another thread still holds the old descriptor
    }
    m_socket.adopt(fd.release());
    m_socketState = SocketState::Open;
    m_port = ntohs(socketAddress.sin_port);
    return true;
}

void QFTCPSocket::serveOnAddress(const std::optional<QFIPAddress>& address, qint64 port,
                                 const std::shared_ptr<QFTCPSocketServerDelegate>& delegate,
                                 bool newThread) {
    // Only a weak reference is kept, so serving does not prolong the delegate's life.
    const std::weak_ptr<QFTCPSocketServerDelegate> weakDelegate = delegate;
    if (!newThread) {
        internalServe(address, port, weakDelegate);
        return;
    }
    // The thread stays joinable after its loop has ended, until the destructor joins it, so an
    // object starts a serve thread once.
    if (m_serveThread.joinable()) {
        return; // one serve loop per socket
    }
    m_serveThread = std::thread(
        [this, address, port, weakDelegate] { internalServe(address, port, weakDelegate); });
}

void QFTCPSocket::shutdownServer() {
    std::scoped_lock lock(m_stateLock);
    if (m_shutdown) {
        return;
    }
    // Set before the write and never reset. If the pipe does not exist yet, the loop still sees
    // the flag before its first poll.
    m_shutdown = true;
    if (m_wakePipe[1] >= 0) {
        const char zero = 0;
        // A full pipe already holds a wake-up: a failed write leaves the loop woken all the same.
        [[maybe_unused]] const ssize_t woken = ::write(m_wakePipe[1], &zero, 1);
    }
}

void QFTCPSocket::internalServe(const std::optional<QFIPAddress>& address, qint64 port,
                                const std::weak_ptr<QFTCPSocketServerDelegate>& delegate) {
    if (!listenOnAddress(address ? &*address : nullptr, port)) {
        return;
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        close();
        return;
    }
    // These own the pipe ends until the function returns, which is after m_wakePipe has been
    // cleared.
    QFFileDescriptor wakeRead(ends[0]);
    QFFileDescriptor wakeWrite(ends[1]);
    {
        std::scoped_lock lock(m_stateLock);
        m_wakePipe[0] = ends[0];
        m_wakePipe[1] = ends[1];
    }
    for (;;) {
        {
            std::scoped_lock lock(m_stateLock);
            if (m_shutdown) {
                break;
            }
        }
        // Taken afresh in each round, so a close by another thread makes the next one negative and
        // ends the loop.
        Use use(*this, true);
        if (use.get() < 0) {
            break; // closed under the loop
        }
        pollfd waiters[2] = {{use.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
        if (::poll(waiters, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((waiters[0].revents & POLLIN) == 0) {
            continue; // the wake pipe: the flag is set
        }
        const int client = ::accept4(use.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // The listener does not block, so a client that vanished between poll and accept gives an
        // error here instead of a hang, and the loop goes on.
        if (client < 0) {
            continue;
        }
        auto socket = socketWithExistingSocket(client, 0);
        // The thread is detached, so shutdownServer neither stops nor waits for handlers. Its copy
        // of `socket` keeps the connection alive during the call; if the delegate is already gone,
        // the connection closes when the thread ends.
        std::thread([delegate, socket] {
            // An exception that left the thread function would end the whole process.
            try {
                if (const auto receiver = delegate.lock()) {
                    receiver->clientConnected(socket);
                }
            } catch (const std::exception& exception) {
                QFLog::error(kSubsystem, QStringLiteral("Client handler failed: %1")
                                             .arg(QString::fromUtf8(exception.what())));
            } catch (...) {
                QFLog::error(kSubsystem, QStringLiteral("Client handler failed"));
            }
        }).detach();
    }
    {
        // The ends are withdrawn under the lock before their owners close them, so shutdownServer
        // cannot write to a closed or reused descriptor.
        std::scoped_lock lock(m_stateLock);
        m_wakePipe[0] = -1;
        m_wakePipe[1] = -1;
    }
    // Called outside the block above because close takes m_stateLock itself, and the mutex is not
    // recursive.
    close();
}
