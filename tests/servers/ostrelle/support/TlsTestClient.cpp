/** @brief A plain OpenSSL client a test drives by hand. */
#include "tests/servers/ostrelle/support/TlsTestClient.h"

#include "tests/servers/ostrelle/support/TestNamespacePair.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <ctime>

namespace {

/// Keeps SIGPIPE away from the calling thread while OpenSSL writes to the socket: a server that
/// refuses the client (no certificate, a misbehaving script) resets the stream, and the write
/// that follows must fail instead of killing the whole test process. A SIGPIPE raised meanwhile
/// is taken off the thread before the old mask returns.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        // The earlier mask is saved so that a thread which already had SIGPIPE blocked still has
        // it blocked when this scope ends.
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~SigpipeBlock() {
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            // The zero timeout turns the wait into a poll: a pending SIGPIPE is taken, and the
            // call returns at once if there is none.
            const timespec none{0, 0};
            sigtimedwait(&m_pipe, nullptr, &none);
        }
        // The mask goes back only after the pending signal has been consumed; restoring it first
        // would deliver the SIGPIPE here, and its default action ends the process.
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
};

} // namespace

TlsTestClient::TlsTestClient() : m_context(SSL_CTX_new(TLS_client_method())) {}

bool TlsTestClient::connect(const QString& networkNamespace, const QString& address,
                            uint16_t port) {
    // A socket belongs to the namespace it was created in, so only the creation runs inside; the
    // connect below uses the client namespace even though the thread has already returned. Failing
    // to switch back counts as a failed connect, even with a valid socket.
    if (!runInNamespace(
            networkNamespace,
            [this] { m_socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }) ||
        !m_socket.isValid()) {
        return false;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, address.toLatin1().constData(), &peer.sin_addr);
    // These limits bound the blocking phase, the TCP connect and the TLS handshake, to 5 s per
    // kernel wait. Once the handshake has made the socket non-blocking, the poll deadlines take
    // over.
    const timeval timeout{5, 0};
    ::setsockopt(m_socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(m_socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Without Nagle's delay, a small frame leaves at once instead of waiting for earlier data to
    // be acknowledged.
    const int one = 1;
    ::setsockopt(m_socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ::connect(m_socket.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
}

// Needs a connected socket. The CA, certificate and key go into the context before SSL_new,
// because the SSL object takes over the context's settings when it is created.
bool TlsTestClient::handshake(const QString& caFile, const QString& certificate,
                              const QString& key) {
    if (!caFile.isEmpty()) {
        SSL_CTX_load_verify_locations(m_context.get(), caFile.toLocal8Bit().constData(), nullptr);
    }
    if (!certificate.isEmpty()) {
        SSL_CTX_use_certificate_file(m_context.get(), certificate.toLocal8Bit().constData(),
                                     SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(m_context.get(), key.toLocal8Bit().constData(),
                                    SSL_FILETYPE_PEM);
    }
    // In a client this mode still checks the chain and records the outcome for verifyResult; it
    // only keeps a bad chain from aborting the handshake.
    SSL_CTX_set_verify(m_context.get(), SSL_VERIFY_NONE, nullptr);
    m_ssl.reset(SSL_new(m_context.get()));
    // SSL_set_fd does not take ownership: m_socket still closes the descriptor.
    SSL_set_fd(m_ssl.get(), m_socket.get());
    const SigpipeBlock quiet;
    if (SSL_connect(m_ssl.get()) != 1) {
        return false;
    }
    // From here on every wait is a poll with a deadline: a record that carries no application
    // data (a session ticket) must not leave a read blocked in the kernel.
    ::fcntl(m_socket.get(), F_SETFL, ::fcntl(m_socket.get(), F_GETFL) | O_NONBLOCK);
    return true;
}

long TlsTestClient::verifyResult() const {
    return SSL_get_verify_result(m_ssl.get());
}

bool TlsTestClient::write(const QByteArray& data) {
    const SigpipeBlock quiet;
    // One deadline for the whole write: a socket that keeps polling ready while OpenSSL keeps
    // asking to retry must not spin forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    qsizetype sent = 0;
    while (sent < data.size()) {
        // After a retry request, OpenSSL expects the same data again. `sent` moves only on
        // success, so the repeated call passes the same pointer and length.
        const int count =
            SSL_write(m_ssl.get(), data.constData() + sent, static_cast<int>(data.size() - sent));
        if (count > 0) {
            sent += count;
            continue;
        }
        const int error = SSL_get_error(m_ssl.get(), count);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            return false;
        }
        // A write can also need input from the peer before it goes on, so the polled direction
        // follows OpenSSL's request. An expired deadline and a failed poll both end the write.
        pollfd entry{m_socket.get(),
                     static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
    }
    return true;
}

// Returns after the first data, the end of the stream or the deadline. SSL_read comes before poll
// because OpenSSL may already hold bytes that the socket no longer shows as readable. It also
// means that one attempt is made even if the deadline has passed.
TlsTestClient::Read TlsTestClient::readSome(std::chrono::steady_clock::time_point deadline) {
    // 16384 bytes is the largest plaintext of one TLS record, so a single read can take a full
    // record.
    char chunk[16384];
    while (true) {
        const int count = SSL_read(m_ssl.get(), chunk, sizeof chunk);
        if (count > 0) {
            m_buffer.append(chunk, count);
            ++m_recordsRead;
            return Read::Data;
        }
        const int error = SSL_get_error(m_ssl.get(), count);
        if (error != SSL_ERROR_WANT_READ) {
            // Only the peer's close_notify counts as an orderly end; a reset, a bare TCP close and
            // other errors are all reported as Closed.
            return error == SSL_ERROR_ZERO_RETURN ? Read::CloseNotify : Read::Closed;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{m_socket.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return Read::Timeout;
        }
    }
}

// The buffer is searched before anything is read, and bytes behind the terminator stay for the
// next call: with "ab;cd" buffered and ";" wanted, "ab;" is returned and "cd" remains. On failure,
// the bytes received so far stay buffered. The deadline is set once, so slowly trickling data does
// not extend it.
std::optional<QByteArray> TlsTestClient::readThrough(const QByteArray& terminator,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const qsizetype found = m_buffer.indexOf(terminator);
        if (found >= 0) {
            const QByteArray text = m_buffer.left(found + terminator.size());
            m_buffer.remove(0, found + terminator.size());
            return text;
        }
        if (readSome(deadline) != Read::Data) {
            return std::nullopt;
        }
    }
}

std::optional<QByteArray> TlsTestClient::readExactly(int count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_buffer.size() < count) {
        if (readSome(deadline) != Read::Data) {
            return std::nullopt;
        }
    }
    const QByteArray data = m_buffer.left(count);
    m_buffer.remove(0, count);
    return data;
}

std::optional<QByteArray> TlsTestClient::readFrame(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto header = readExactly(2, limit);
    if (!header) {
        return std::nullopt;
    }
    // The length is big-endian: bytes 0x01 0x02 give 258. The unsigned casts keep bytes from 0x80
    // up from being sign-extended.
    const int length =
        static_cast<unsigned char>((*header)[0]) << 8 | static_cast<unsigned char>((*header)[1]);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // An empty frame yields an empty packet, distinct from nullopt. The body gets what the header
    // left of the limit, but at least 1 ms. If the body does not arrive in time, the header is
    // already consumed, so the next read does not start at a frame boundary.
    return length == 0 ? QByteArray()
                       : readExactly(length, std::max(left, std::chrono::milliseconds(1)));
}

TlsTestClient::End TlsTestClient::waitForEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        switch (readSome(deadline)) {
        case Read::Data:
            m_buffer.clear();
            // Continues the outer loop with the same deadline, so a peer that keeps sending cannot
            // prolong the wait.
            continue;
        case Read::Timeout:
            return End::StillOpen;
        case Read::CloseNotify:
            return End::CloseNotify;
        case Read::Closed:
            return End::ClosedWithoutCloseNotify;
        }
    }
}

// Bytes buffered by earlier reads do not break the silence; only new application data or an end of
// the stream does. Data that does arrive stays in the buffer for later reads.
bool TlsTestClient::staysSilent(std::chrono::milliseconds limit) {
    const qsizetype before = m_buffer.size();
    const auto read = readSome(std::chrono::steady_clock::now() + limit);
    return read == Read::Timeout && m_buffer.size() == before;
}
