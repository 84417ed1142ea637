/** @brief A TCP client socket on the user-space TCP/IP stack instead of the kernel. */
#include "helper/webrequest/virtualnet/QFVirtualTCPSocket.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFError.h"
#include "framework/core/QFLog.h"
#include "framework/net/sockets/QFSocketCalls.h"
#include "framework/net/sockets/QFStreamLoops.h"

#include <lwip/sockets.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs a TCP client connection on lwIP socket calls. connectTo makes the socket non-blocking and
// waits for the handshake with poll; only then does the state become Open, which the transfer
// methods depend on. Single transfers never wait: they pass MSG_DONTWAIT and leave the reading of
// results to QFSocketCalls, while the longer reads and sends hand a LoopStream over this socket to
// QFStreamLoops, together with a time limit. When readData learns that the peer has ended the
// stream, it closes the socket.
const QString kSubsystem = QStringLiteral("webrequest");

} // namespace

QFVirtualTCPSocket::~QFVirtualTCPSocket() {
    close();
}

std::shared_ptr<QFVirtualTCPSocket> QFVirtualTCPSocket::socket() {
    return std::make_shared<QFVirtualTCPSocket>();
}

bool QFVirtualTCPSocket::connectTo(const QFIPAddress& address, int port, int timeout) {
    if (!address.isValid() || address.ipVersion() != 4 || port < 0 || port > 0xffff) {
        return false;
    }
    // Ends an earlier connection first, since m_socket is overwritten next and its number would be
    // lost.
    close();
    m_socket = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (m_socket < 0) {
        return false;
    }
    // Must come before lwip_connect: a blocking connect would wait by the stack's own rules and
    // ignore the timeout.
    setBlocking(false);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&remote.sin_addr, address.addressBytes().constData(), 4);
    // close() can't do this, because it returns at once unless the state is Open, which is set
    // only at the end.
    const auto fail = [this] {
        lwip_close(m_socket);
        m_socket = -1;
        return false;
    };
    if (lwip_connect(m_socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        if (errno != EINPROGRESS) {
            return fail();
        }
        // Writable means the attempt has finished, not that it succeeded; 0 is a timeout and a
        // negative value an error.
        if (waitFor(POLLOUT, timeout) <= 0) {
            return fail();
        }
        int pending = 0;
        socklen_t length = sizeof pending;
        // SO_ERROR holds the outcome of the finished attempt: 0 when connected, otherwise the
        // error, such as ECONNREFUSED.
        if (lwip_getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 ||
            pending != 0) {
            return fail();
        }
    }
    m_state = SocketState::Open;
    m_remoteIPAddress = address;
    m_remotePort = port;
    return true;
}

// The state check makes repeated calls harmless, so the destructor can follow an explicit close
// and the stack socket is closed once.
void QFVirtualTCPSocket::close() {
    if (m_state != SocketState::Open) {
        return;
    }
    m_state = SocketState::Closed;
    lwip_close(m_socket);
    m_socket = -1;
    m_remoteIPAddress.reset();
    m_remotePort = 0;
}

// Reads the flags first so that only O_NONBLOCK changes. The reads and sends here don't wait in
// either mode, as they pass MSG_DONTWAIT.
bool QFVirtualTCPSocket::setBlocking(bool blocking) {
    const int flags = lwip_fcntl(m_socket, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    return lwip_fcntl(m_socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Gives lwip_poll's result: positive when ready, 0 on timeout, negative on an error that isn't
// retryable. 3 seconds become 3000 ms, while 0 or less becomes -1 and waits without limit.
int QFVirtualTCPSocket::waitFor(short events, int seconds) {
    while (true) {
        pollfd wait{m_socket, events, 0};
        const int ready = lwip_poll(&wait, 1, seconds > 0 ? seconds * 1000 : -1);
        if (ready >= 0 || !QFSocketCalls::retryable(errno)) {
            return ready;
        }
    }
}

int QFVirtualTCPSocket::socketReadSelectWithTimeout(int seconds) {
    return m_socket < 0 ? -1 : waitFor(POLLIN, seconds);
}

int QFVirtualTCPSocket::socketWriteSelectWithTimeout(int seconds) {
    return m_socket < 0 ? -1 : waitFor(POLLOUT, seconds);
}

// Returns the stack's result untouched with errno for the caller to judge, so 0 here is the end of
// the stream, and the socket stays open, unlike in readData.
qint64 QFVirtualTCPSocket::rawReadToData(void* data, quint64 length) {
    if (!isOpen()) {
        errno = ENOENT;
        return -1;
    }
    return lwip_recv(m_socket, data, length, MSG_DONTWAIT);
}

qint64 QFVirtualTCPSocket::rawWriteData(const void* data, quint64 length) {
    if (!isOpen()) {
        errno = ENOENT;
        return -1;
    }
    return lwip_send(m_socket, data, length, MSG_DONTWAIT);
}

qint64 QFVirtualTCPSocket::readData(quint32 count, char* toArray) {
    if (!isOpen()) {
        return -1;
    }
    if (count == 0) {
        return 0; // a receive of nothing would look like the peer's end of stream
    }
    const ssize_t received = lwip_recv(m_socket, toArray, count, MSG_DONTWAIT);
    bool peerClosed = false;
    // The result is settled before close() runs, and errno is taken right after the receive,
    // before another call can change it.
    const qint64 result = QFSocketCalls::receiveResult(received, errno, peerClosed, kSubsystem);
    if (peerClosed) {
        close();
    }
    return result;
}

// Goes through the overload above, so an end of stream closes the socket here too.
qint64 QFVirtualTCPSocket::readData(quint32 count, QFBuffer& toBuffer) {
    return QFSocketCalls::receiveInto(toBuffer, count, kSubsystem,
                                      [this](char* into, quint32 n) { return readData(n, into); });
}

QString QFVirtualTCPSocket::readStringTerminatedBy(const QString& terminator, int timeout) {
    if (!isOpen()) {
        return {};
    }
    LoopStream stream(*this);
    // A timeout of 0 or less means no limit; a positive one covers the whole read, not each wait.
    return QFStreamLoops::readString(stream, terminator,
                                     timeout > 0 ? QFStreamLoops::Limit::total(timeout)
                                                 : QFStreamLoops::Limit::none());
}

std::unique_ptr<QFBuffer> QFVirtualTCPSocket::readDataUntilCloseWithTimeout(int timeout,
                                                                            qint64 maxLength) {
    if (!isOpen()) {
        return nullptr;
    }
    LoopStream stream(*this);
    return QFStreamLoops::readUntilClose(stream, maxLength, QFStreamLoops::Limit::idle(timeout));
}

// One attempt that may take fewer bytes than offered; repeating it is left to the stream loops.
qint64 QFVirtualTCPSocket::sendOnce(const char* bytes, qint64 length) {
    if (!isOpen()) {
        return -1;
    }
    const ssize_t sent = lwip_send(m_socket, bytes, static_cast<size_t>(length), MSG_DONTWAIT);
    return QFSocketCalls::sendResult(sent, errno, kSubsystem);
}

// Has no open check of its own: on a socket that isn't open, sendOnce refuses with -1.
qint64 QFVirtualTCPSocket::sendRawData(const void* bytes, int length, bool waitForAll) {
    LoopStream stream(*this);
    return QFStreamLoops::sendBytes(stream, bytes, length, waitForAll,
                                    QFStreamLoops::Limit::total(kDefaultSendTimeout));
}

bool QFVirtualTCPSocket::sendString(const QString& text, int timeout) {
    LoopStream stream(*this);
    // The limit covers the whole text, and unlike in readStringTerminatedBy, 0 isn't turned into
    // no limit here.
    return QFStreamLoops::sendText(stream, text, QFStreamLoops::Limit::total(timeout));
}
