/*
 * Opens an IPv4 connection without blocking, waits a bounded time for it, and then lends its
 * descriptor to one short operation after another. Both public connects end in connectAddress,
 * which installs the finished descriptor under m_stateLock. From then on reads, writes and waits
 * reach the kernel through a Use, so that a close on another thread cannot pull the descriptor
 * from under them. The loops that read to a terminator or send a whole block are QFStreamLoops,
 * driven here by a LoopStream that calls back into the single reads, sends and waits.
 */
#include "framework/net/sockets/QFTCPSocket.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFHost.h"
#include "framework/net/sockets/QFSocketCalls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

const QString kSubsystem = QStringLiteral("net");

/// The first IPv4 address of `host` (its IDNA form for a Unicode name).
bool resolveIPv4(const QString& host, in_addr* address) {
    const std::shared_ptr<QFHost> resolver = QFHost::hostWithName(host);
    const QString name = resolver ? resolver->domainName() : QString();
    if (name.isEmpty()) {
        return false;
    }
    // Asking for version 4 only is what lets the first result be read as a sockaddr_in below. On
    // an earlier return the caller's address is left untouched.
    const QList<QFIPAddress> found = resolver->dnsLookup(name, 4);
    if (found.isEmpty()) {
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in*>(found.first().getSockAddr())->sin_addr;
    return true;
}

} // namespace

QFTCPSocket::QFTCPSocket() = default;

// A negative descriptor gives an object that is not connected, so close finds nothing to do on it;
// the port is stored either way.
QFTCPSocket::QFTCPSocket(int existingSocket, int port)
    : m_socket(existingSocket), m_port(port),
      m_socketState(existingSocket >= 0 ? SocketState::Open : SocketState::NotConnected) {}

// The order matters: the serve thread works on this object's members, so it is told to stop and
// joined before anything is closed or destroyed.
QFTCPSocket::~QFTCPSocket() {
    shutdownServer();
    if (m_serveThread.joinable()) {
        m_serveThread.join();
    }
    close();
}

std::shared_ptr<QFTCPSocket> QFTCPSocket::socket() {
    return std::make_shared<QFTCPSocket>();
}

std::shared_ptr<QFTCPSocket> QFTCPSocket::socketWithExistingSocket(int existingSocket, int port) {
    return std::make_shared<QFTCPSocket>(existingSocket, port);
}

// Checks the state and registers the use under one lock, so a close falls either wholly before it
// or wholly after it. Callers test for a negative descriptor, which means that no use was given.
int QFTCPSocket::enterUse(bool requireOpen) {
    std::scoped_lock lock(m_stateLock);
    return m_socket.enter(!requireOpen || m_socketState == SocketState::Open);
}

void QFTCPSocket::leaveUse() {
    std::scoped_lock lock(m_stateLock);
    m_socket.leave();
}

bool QFTCPSocket::connectToHost(const QString& host, int port, int timeout) {
    if (isOpen()) {
        close(); // a second connect must not leak the first descriptor
    }
    if (host.isEmpty()) {
        setConnectFailure(
            QFError{QStringLiteral("resolve"), 0, QStringLiteral("connect: no host name")});
        return false;
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<quint16>(port));
    if (!resolveIPv4(host, &address.sin_addr)) {
        setConnectFailure(QFError{QStringLiteral("resolve"), 0,
                                  QStringLiteral("resolve %1: no IPv4 address").arg(host)});
        return false;
    }
    return connectAddress(reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout,
                          host, port, true);
}

// An invalid address or a negative port is refused with EINVAL before an existing connection is
// touched; an address that is not IPv4 is refused after that connection was closed.
bool QFTCPSocket::connectTo(const QFIPAddress& address, int port, int withTimeout) {
    const auto refuse = [&] {
        setConnectFailure(QFError::fromErrno(
            EINVAL, QStringLiteral("connect to %1:%2").arg(address.address()).arg(port)));
        return false;
    };
    if (!address.isValid() || port < 0) {
        return refuse();
    }
    if (isOpen()) {
        close();
    }
    if (address.ipVersion() != 4) {
        return refuse();
    }
    // The copy brings the address's own port along, so family and port are set after it.
    sockaddr_in socketAddress = {};
    std::memcpy(&socketAddress, address.getSockAddr(), sizeof socketAddress);
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(static_cast<quint16>(port));
    return connectAddress(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress,
                          withTimeout, QString(), port, false);
}

bool QFTCPSocket::connectAddress(const sockaddr* address, socklen_t length, int timeout,
                                 const QString& host, int port, bool setHost) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof text);
    // Names the numeric address that was tried, because the host is empty when the call comes from
    // connectTo.
    const QString operation = QStringLiteral("connect to %1:%2").arg(QLatin1String(text)).arg(port);
    // SOCK_NONBLOCK makes connect return at once, so the wait below sets the time limit. Until
    // release is called, each early return closes the descriptor through `fd`.
    QFFileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.isValid()) {
        setConnectFailure(QFError::fromErrno(errno, operation));
        return false;
    }
    {
        std::scoped_lock lock(m_stateLock);
        if (!m_socket.canAdopt()) {
            m_connectFailure = QFError::fromErrno(EISCONN, operation);
            return false; // another thread still holds the old descriptor
        }
        // Publishing the descriptor lets close shut it down during the wait. It is withdrawn under
        // the same lock before `fd` can close it, so close never acts on a number that has been
        // reused.
        m_connecting = fd.get();
        m_connectAborted = false;
    }
    int error = 0;
    if (::connect(fd.get(), address, length) != 0) {
        error = errno;
    }
    // The handshake is under way. A timeout of 30 polls for 30000 ms; 0 or less only looks once,
    // and a connection not finished by then ends as ETIMEDOUT. A positive result says only that
    // the attempt is over, not that it succeeded.
    if (error == EINPROGRESS) {
        pollfd waiter = {fd.get(), POLLOUT, 0};
        const int ready = ::poll(&waiter, 1, timeout > 0 ? timeout * 1000 : 0);
        if (ready < 0) {
            error = errno;
        } else if (ready == 0) {
            error = ETIMEDOUT;
        } else {
            // The kernel's own verdict: refused, unreachable, reset, or its own time-out.
            socklen_t errorLength = sizeof error;
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0) {
                error = errno;
            }
        }
    }
    std::scoped_lock lock(m_stateLock);
    m_connecting = -1;
    // A close may arrive after the handshake succeeded but before the descriptor is adopted; the
    // connection is then given up, or close would have had no effect.
    if (error == 0 && m_connectAborted) {
        error = ECANCELED;
    }
    if (error != 0) {
        // The shutdown done by close can surface as some other socket error, so an abort is
        // reported as ECANCELED whatever the kernel said.
        m_connectFailure = QFError::fromErrno(m_connectAborted ? ECANCELED : error, operation);
        return false; // the new descriptor closes with `fd`
    }
    m_connectFailure = {};
    // Ownership moves from `fd` to m_socket here, in the same locked section that sets the state,
    // so no thread sees Open without its descriptor.
    m_socket.adopt(fd.release());
    m_socketState = SocketState::Open;
    m_port = port;
    if (setHost) {
        m_host = host;
    }
    return true;
}

QFStatus QFTCPSocket::connectFailure() const {
    std::scoped_lock lock(m_stateLock);
    return m_connectFailure;
}

void QFTCPSocket::setConnectFailure(QFStatus failure) {
    std::scoped_lock lock(m_stateLock);
    m_connectFailure = std::move(failure);
}

bool QFTCPSocket::isOpen() const {
    std::scoped_lock lock(m_stateLock);
    return m_socketState == SocketState::Open;
}

// Handles two cases under one lock: a connect in progress is marked aborted and its poll woken by
// the shutdown, and an open socket is marked Closed and its descriptor given up. A second call
// finds the state no longer Open and changes nothing.
void QFTCPSocket::close() {
    std::scoped_lock lock(m_stateLock);
    if (m_connecting >= 0) {
        m_connectAborted = true;
        ::shutdown(m_connecting, SHUT_RDWR);
    }
    if (m_socketState != SocketState::Open) {
        return;
    }
    m_socketState = SocketState::Closed;
    m_host = QString();
    m_port = 0;
    m_socket.close();
}

QString QFTCPSocket::remoteHost() const {
    std::scoped_lock lock(m_stateLock);
    return m_host;
}

int QFTCPSocket::remotePort() const {
    std::scoped_lock lock(m_stateLock);
    return m_port;
}

int QFTCPSocket::fileDescriptor() const {
    std::scoped_lock lock(m_stateLock);
    return m_socket.get();
}

QFTCPSocket::SocketState QFTCPSocket::socketState() const {
    std::scoped_lock lock(m_stateLock);
    return m_socketState;
}

bool QFTCPSocket::setBlocking(bool blocking) {
    Use use(*this, false);
    return QFSocketCalls::setBlocking(use.get(), blocking);
}

// Acts on the current descriptor only and remembers nothing, so it has to be called again after
// each new connect. Without a descriptor it does nothing.
void QFTCPSocket::setNoDelay() {
    Use use(*this, false);
    if (use.get() >= 0) {
        const int on = 1;
        setsockopt(use.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

// The use lasts for the whole wait, so the descriptor number stays reserved while poll has it,
// even when another thread calls close.
int QFTCPSocket::waitFor(short events, int seconds) {
    Use use(*this, true);
    return QFSocketCalls::waitFor(use.get(), events, seconds);
}

int QFTCPSocket::socketReadSelectWithTimeout(int seconds) {
    return waitFor(POLLIN, seconds);
}

int QFTCPSocket::socketWriteSelectWithTimeout(int seconds) {
    return waitFor(POLLOUT, seconds);
}

// Hands back the plain result of recv: 0 is the end of the stream, and -1 with EAGAIN means
// nothing is ready. This differs from readData, where 0 means nothing is ready and -1 the end.
// MSG_DONTWAIT keeps it from blocking even after setBlocking(true).
qint64 QFTCPSocket::rawReadToData(void* data, quint64 length) {
    Use use(*this, false);
    if (use.get() < 0) {
        errno = ENOENT;
        return -1;
    }
    return ::recv(use.get(), data, length, MSG_DONTWAIT);
}

qint64 QFTCPSocket::rawWriteData(const void* data, quint64 length) {
    Use use(*this, false);
    if (use.get() < 0) {
        errno = ENOENT;
        return -1;
    }
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error instead
    // of a SIGPIPE, which by default ends the process.
    return ::send(use.get(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

qint64 QFTCPSocket::readData(quint32 count, char* toArray) {
    return QFSocketCalls::receiveOnce<Use>(*this, toArray, count, kSubsystem);
}

qint64 QFTCPSocket::readData(quint32 count, QFBuffer& toBuffer) {
    // The lambda calls the virtual array overload, so a subclass that overrides it supplies the
    // bytes here too.
    return QFSocketCalls::receiveInto(toBuffer, count, kSubsystem,
                                      [this](char* into, quint32 n) { return readData(n, into); });
}

// ---- the shared loops -----------------------------------------------------------------------

qint64 QFTCPSocket::sendOnce(const char* bytes, qint64 length) {
    qint64 sent = 0;
    int error = 0;
    {
        Use use(*this, true);
        if (use.get() < 0) {
            return -1;
        }
        sent = ::send(use.get(), bytes, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
        // Saved before the use ends, because giving up the last use can close the descriptor and
        // overwrite errno.
        error = errno;
    }
    return QFSocketCalls::sendResult(sent, error, kSubsystem);
}

QFStreamLoops::Limit QFTCPSocket::readLimit(int timeout) {
    // A total limit below 1 second would never wait, so 0 and negative values are turned into no
    // limit: 5 bounds the whole read to 5 seconds, 0 waits as long as it takes.
    return timeout > 0 ? QFStreamLoops::Limit::total(timeout) : QFStreamLoops::Limit::none();
}

std::unique_ptr<QFBuffer> QFTCPSocket::readDataTerminatedBy(const void* terminator,
                                                            int terminalLength, int timeout) {
    if (!isOpen()) {
        return nullptr;
    }
    LoopStream stream(*this);
    return QFStreamLoops::readTerminatedBy(stream, terminator, terminalLength, readLimit(timeout));
}

std::unique_ptr<QFBuffer> QFTCPSocket::readDataTerminatedByString(const QString& terminator,
                                                                  int timeout) {
    if (!isOpen()) {
        return nullptr;
    }
    LoopStream stream(*this);
    return QFStreamLoops::readTerminatedByString(stream, terminator, readLimit(timeout));
}

QString QFTCPSocket::readLineWithTimeout(int timeout) {
    // The line comes back with its "\n", since the terminator is part of the result.
    return readStringTerminatedBy(QStringLiteral("\n"), timeout);
}

QString QFTCPSocket::readStringTerminatedBy(const QString& terminator, int timeout) {
    if (!isOpen()) {
        return {};
    }
    LoopStream stream(*this);
    return QFStreamLoops::readString(stream, terminator, readLimit(timeout));
}

std::unique_ptr<QFBuffer> QFTCPSocket::readDataUntilCloseWithTimeout(int timeout,
                                                                     qint64 maxLength) {
    if (!isOpen()) {
        return nullptr;
    }
    LoopStream stream(*this);
    // With an idle limit of 10, a peer that sends something every 9 seconds is read until it
    // closes or maxLength is reached.
    return QFStreamLoops::readUntilClose(stream, maxLength, QFStreamLoops::Limit::idle(timeout));
}

// Needs no check for an open socket, since sendOnce returns -1 on a closed one. The timeout covers
// the whole block and, unlike a read's, is not turned into no limit at 0: below 1 second only what
// the kernel takes without waiting is sent.
qint64 QFTCPSocket::sendRawData(const void* bytes, int length, bool waitForAll, int timeout) {
    LoopStream stream(*this);
    return QFStreamLoops::sendBytes(stream, bytes, length, waitForAll,
                                    QFStreamLoops::Limit::total(timeout));
}

bool QFTCPSocket::sendString(const QString& text, int timeout) {
    LoopStream stream(*this);
    return QFStreamLoops::sendText(stream, text, QFStreamLoops::Limit::total(timeout));
}

qint64 QFTCPSocket::sendBuffer(QFBuffer& buffer, bool waitForAll) {
    LoopStream stream(*this);
    return QFStreamLoops::sendBuffer(stream, buffer, waitForAll);
}
