/** @brief A web server for tests: canned replies by path, over TCP or TLS, in a network
 *  namespace. */
#include "tests/servers/webrequest/TestWebServer.h"

#include "tests/servers/ostrelle/support/TestNamespacePair.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Serves canned HTTP replies, chosen by the request's path, to one connection at a time. The
// constructor loads the TLS certificate if there is one, opens the listener and starts the thread
// that runs `serve`, which accepts a connection and passes it to `answer`. `answer` reads the
// request head through a `Stream`, so plain and TLS connections share one path, records it under
// `m_requestsLock` and sends the reply, at once or in timed pieces. `m_stopping` and the wake
// eventfd together end both the accept loop and a slow reply.
constexpr int kRequestHeadLimit = 16384;

/// One connection's byte stream, in the clear or through TLS.
class Stream {
public:
    // Owns neither handle; a null `tls` selects the plain socket.
    Stream(int fd, SSL* tls) : m_fd(fd), m_tls(tls) {}
    ssize_t read(char* bytes, int length) {
        return m_tls ? SSL_read(m_tls, bytes, length) : ::recv(m_fd, bytes, length, 0);
    }
    // One call may take only part of the bytes, so it goes on until all are sent. False covers a
    // closed peer as well as the send timeout.
    bool write(const char* bytes, int length) {
        while (length > 0) {
            const ssize_t sent =
                m_tls ? SSL_write(m_tls, bytes, length) : ::send(m_fd, bytes, length, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            bytes += sent;
            length -= static_cast<int>(sent);
        }
        return true;
    }

private:
    int m_fd;
    SSL* m_tls;
};

} // namespace

void TestWebServer::ContextFree::operator()(ssl_ctx_st* context) const {
    SSL_CTX_free(context);
}

// `extraHeaders` must be empty or consist of lines that each end in CRLF, because the blank line
// that closes the head follows directly.
TestWebReply TestWebServer::page(const QByteArray& body, const QByteArray& extraHeaders) {
    return {QByteArrayLiteral("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ") +
            QByteArray::number(body.size()) + QByteArrayLiteral("\r\n") + extraHeaders +
            QByteArrayLiteral("\r\n") + body};
}

// The reason phrase stays "Moved" for every status; clients go by the number.
TestWebReply TestWebServer::redirect(const QString& location, int status) {
    return {QByteArrayLiteral("HTTP/1.0 ") + QByteArray::number(status) +
            QByteArrayLiteral(" Moved\r\nLocation: ") + location.toUtf8() +
            QByteArrayLiteral("\r\nContent-Length: 0\r\n\r\n")};
}

TestWebServer::TestWebServer(const QString& namespaceName, const QString& address, int port,
                             QMap<QString, TestWebReply> replies, const QString& certificate,
                             const QString& key)
    : m_replies(std::move(replies)) {
    // An empty certificate path means plain TCP. If the context or its files cannot be loaded, the
    // constructor returns before any thread exists, so the destructor has nothing to join.
    if (!certificate.isEmpty()) {
        m_tls.reset(SSL_CTX_new(TLS_server_method()));
        if (!m_tls ||
            SSL_CTX_use_certificate_chain_file(m_tls.get(),
                                               certificate.toLocal8Bit().constData()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_tls.get(), key.toLocal8Bit().constData(),
                                        SSL_FILETYPE_PEM) != 1) {
            return;
        }
    }
    // The listener belongs to the namespace it is created in, wherever it is bound later.
    runInNamespace(namespaceName,
                   [&] { m_listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); });
    // Lets a new server take the port while connections of an earlier one are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(m_listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr);
    m_wake.reset(::eventfd(0, EFD_CLOEXEC));
    m_ready = m_listener.isValid() && m_wake.isValid() &&
              ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
              ::listen(m_listener.get(), 8) == 0;
    if (m_ready) {
        m_thread = std::thread([this] { serve(); });
    }
}

TestWebServer::~TestWebServer() {
    // Set before the wake-up, so a thread roused from poll already sees it. The eventfd is never
    // read, so it stays readable and also ends the polls that follow.
    m_stopping = true;
    if (m_thread.joinable()) {
        const quint64 one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
        m_thread.join();
    }
}

// Gives a copy made under the lock, as the server's thread may be appending.
QStringList TestWebServer::requests() const {
    std::scoped_lock lock(m_requestsLock);
    return m_requests;
}

void TestWebServer::serve() {
    while (!m_stopping) {
        pollfd waits[2] = {{m_listener.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0) {
            return;
        }
        // The descriptor closes at the end of each round, after `answer` has returned. A failed
        // accept just leads to the next poll.
        QFFileDescriptor connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.isValid()) {
            answer(connection.get());
        }
    }
}

void TestWebServer::answer(int connection) {
    // A client that stops talking never holds the server for long.
    const timeval limit{10, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Freed when `answer` returns, before the caller closes the descriptor under it.
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(nullptr, SSL_free);
    if (m_tls) {
        tls.reset(SSL_new(m_tls.get()));
        // A failed handshake ends the connection without an entry in `m_requests`. The timeouts
        // above already apply to it.
        if (!tls || SSL_set_fd(tls.get(), connection) != 1 || SSL_accept(tls.get()) != 1) {
            return;
        }
    }
    Stream stream(connection, tls.get());
    QByteArray head;
    char piece[4096];
    // The limit is tested before each read, so the head can grow to 16383 + 4096 = 20479 bytes. A
    // head that reaches the limit is still answered.
    while (!head.contains("\r\n\r\n") && head.size() < kRequestHeadLimit) {
        const ssize_t length = stream.read(piece, sizeof piece);
        if (length <= 0) {
            return;
        }
        head.append(piece, length);
    }
    {
        // Recorded before the reply goes out, so a client that has its reply finds its request in
        // `requests`.
        std::scoped_lock lock(m_requestsLock);
        m_requests.append(QString::fromUtf8(head));
    }
    // "GET /a HTTP/1.1" splits into three parts and the second is the key. A query string is part
    // of it, so it must match the table exactly.
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    const QString path = requestLine.size() > 1 ? QString::fromUtf8(requestLine.at(1)) : QString();
    const TestWebReply reply = m_replies.value(
        path, {QByteArrayLiteral("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found")});
    if (reply.dripMilliseconds <= 0) {
        stream.write(reply.bytes.constData(), static_cast<int>(reply.bytes.size()));
    } else {
        // `dripPiece` must be positive for the loop to advance. Ten bytes with a piece of 4 go out
        // as 4, 4 and 2.
        for (qsizetype at = 0; at < reply.bytes.size() && !m_stopping; at += reply.dripPiece) {
            const QByteArray part = reply.bytes.mid(at, reply.dripPiece);
            if (!stream.write(part.constData(), static_cast<int>(part.size()))) {
                break;
            }
            // Serves as a pause that the destructor can cut short; the loop's test of `m_stopping`
            // then ends the reply.
            pollfd wake{m_wake.get(), POLLIN, 0};
            ::poll(&wake, 1, reply.dripMilliseconds);
        }
    }
    if (tls) {
        // Sends close_notify without waiting for the client's, so the client can tell a finished
        // reply from a broken connection.
        SSL_shutdown(tls.get());
    }
}
