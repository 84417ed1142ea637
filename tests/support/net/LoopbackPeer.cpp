/*
 * Plays the server side of a TCP conversation from a script, with blocking sockets and reads held
 * to a deadline. The constructor opens the listener before it starts the thread, so clients can
 * connect, and wait in the backlog, before the first accept. The thread serves connections one
 * after another; the destructor wakes it, joins it and only then closes the listener, whose
 * descriptor the thread uses until its end.
 */
#include "tests/support/net/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Binds to port 0, for which the system picks a free port, and learns the number through
// getsockname. On failure `*port` keeps its old value.
int listenOnLoopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Never negative, because poll() takes a negative timeout as an endless wait.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

LoopbackPeer::LoopbackPeer(Script script, int connections) {
    m_listener = listenOnLoopback(&m_port);
    m_thread = std::thread([this, script = std::move(script), connections] {
        for (int i = 0; i < connections; ++i) {
            pollfd waiter = {m_listener, POLLIN, 0};
            // Thirty seconds without a client end the thread. After the destructor's shutdown,
            // this check or the failing accept4 ends it.
            if (::poll(&waiter, 1, 30000) <= 0 || (waiter.revents & POLLIN) == 0) {
                return;
            }
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            ++m_accepted;
            script(fd);
            ::close(fd);
        }
    });
}

LoopbackPeer::~LoopbackPeer() {
    if (m_listener >= 0) {
        ::shutdown(m_listener, SHUT_RDWR); // wakes the accept wait
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listener >= 0) {
        ::close(m_listener);
    }
}

bool LoopbackPeer::sendAll(int fd, const QByteArray& bytes) {
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        // One call may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a closed
        // peer into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t sent = ::send(fd, bytes.constData() + offset,
                                    static_cast<size_t>(bytes.size() - offset), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        offset += sent;
    }
    return true;
}

QByteArray LoopbackPeer::readUntil(int fd, const QByteArray& terminator,
                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QByteArray data;
    // Every array ends with an empty terminator, so that case is tested apart and reads until
    // close or deadline.
    while (terminator.isEmpty() || !data.endsWith(terminator)) {
        pollfd waiter = {fd, POLLIN, 0};
        if (::poll(&waiter, 1, msLeft(deadline)) <= 0) {
            break;
        }
        char byte = 0;
        // Reading single bytes leaves whatever follows the terminator in the socket for the
        // script's next read.
        if (::recv(fd, &byte, 1, 0) != 1) {
            break;
        }
        data.append(byte);
    }
    return data;
}

QByteArray LoopbackPeer::readToEnd(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QByteArray data;
    for (;;) {
        pollfd waiter = {fd, POLLIN, 0};
        if (::poll(&waiter, 1, msLeft(deadline)) <= 0) {
            break;
        }
        char chunk[16384];
        const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received <= 0) {
            break;
        }
        data.append(chunk, received);
    }
    return data;
}

// Another process may take the port once it is released, so a caller has to cope with a failed
// bind, as OpenSSLServer does by retrying. The result is 0 when no listener could be opened.
int LoopbackPeer::unusedPort() {
    int port = 0;
    const int fd = listenOnLoopback(&port);
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}
