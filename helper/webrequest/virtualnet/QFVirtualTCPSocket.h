/** @brief A TCP client socket on the user-space TCP/IP stack instead of the kernel. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"
#include "framework/net/sockets/QFSocket.h"
#include "framework/net/sockets/QFStreamLoops.h"

#include <QString>

#include <memory>
#include <optional>

class QFBuffer;

/// The read and write surface of the kernel TCP socket, so the TLS socket and the HTTP session
/// run over it unchanged. IPv4 only. Its number is a socket of the stack's own table and is never
/// passed to a kernel call. The stack's calls take its core lock themselves. Waits that the stack
/// interrupts (EINTR, EAGAIN) are retried.
///
/// Thread contract: one thread uses a socket (the web-request child's request thread).
class QFVirtualTCPSocket : public QFSocket,
                           public QFTCPSocketClientProtocol,
                           public QFHTTPSocketClientProtocol {
public:
    enum class SocketState { NotConnected, Open, Closed };
    static constexpr int kDefaultSendTimeout = 300;

    QFVirtualTCPSocket() = default;
    ~QFVirtualTCPSocket() override;
    QFVirtualTCPSocket(const QFVirtualTCPSocket&) = delete;
    QFVirtualTCPSocket& operator=(const QFVirtualTCPSocket&) = delete;

    static std::shared_ptr<QFVirtualTCPSocket> socket();

    /// Connects within `timeout` seconds. False for an invalid or IPv6 address, a negative port,
    /// a refused connection or one that did not complete in time (the stack socket is closed).
    bool connectTo(const QFIPAddress& address, int port, int timeout);
    bool isOpen() const override { return m_state == SocketState::Open; }
    /// When open: closed, no remote address or port.
    void close() override;
    SocketState state() const { return m_state; }
    std::optional<QFIPAddress> remoteIPAddress() const { return m_remoteIPAddress; }
    int remotePort() const { return m_remotePort; }
    int fileDescriptor() const override { return m_socket; }
    bool setBlocking(bool blocking) override;
    int socketReadSelectWithTimeout(int seconds) override;
    int socketWriteSelectWithTimeout(int seconds) override;

    qint64 rawReadToData(void* data, quint64 length) override;
    qint64 rawWriteData(const void* data, quint64 length) override;
    /// Bytes read; 0 when none are ready; -1 on end of stream (the socket is then closed) or
    /// error.
    qint64 readData(quint32 count, char* toArray) override;
    qint64 readData(quint32 count, QFBuffer& toBuffer);
    QString readStringTerminatedBy(const QString& terminator, int timeout) override;
    /// `timeout` is an idle limit; at `maxLength` what was read is returned.
    std::unique_ptr<QFBuffer> readDataUntilCloseWithTimeout(int timeout, qint64 maxLength) override;
    qint64 sendRawData(const void* bytes, int length, bool waitForAll) override;
    bool sendString(const QString& text, int timeout) override;

private:
    friend class QFSocketLoopStream<QFVirtualTCPSocket>;
    using LoopStream = QFSocketLoopStream<QFVirtualTCPSocket>;
    int waitFor(short events, int seconds);
    qint64 sendOnce(const char* bytes, qint64 length);

    int m_socket = -1;
    int m_remotePort = 0;
    SocketState m_state = SocketState::NotConnected;
    std::optional<QFIPAddress> m_remoteIPAddress;
};
