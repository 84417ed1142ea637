#include "framework/net/tls/QFTLSSession.h"

#include "framework/net/tls/QFOpenSSL.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>

namespace {
constexpr qint64 kMaxRecordBatch = qint64{64} * 1024; // plaintext taken per TLS write
constexpr int kTransportChunk = 16 * 1024;

/// A failed TLS read in words: a stream cut off without a close notification is told apart from
/// a record the session could not accept or an alert the peer sent.
QFError readFailure(int sslError) {
    const unsigned long code = ERR_peek_error();
    if (sslError == SSL_ERROR_SYSCALL ||
        (ERR_GET_LIB(code) == ERR_LIB_SSL &&
         ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        return QFError{QStringLiteral("tls"), SSL_ERROR_SYSCALL,
                       QStringLiteral("TLS read: the peer closed the connection without a TLS "
                                      "close notification")};
    }
    return QFError{QStringLiteral("tls"), sslError,
                   QStringLiteral("TLS read: ") + QFOpenSSL::errorText()};
}
} // namespace

SSL* QFTLSSession::enterUse() {
    std::scoped_lock lock(m_lock);
    if (m_uses.closed() || !m_ssl) {
        return nullptr;
    }
    m_uses.enter();
    return m_ssl.get();
}

QFTLSSession::QFTLSSession(std::shared_ptr<QFTCPSocketClientProtocol> transport)
    : m_transport(std::move(transport)) {}

bool QFTLSSession::setUp(int (*verify)(X509_STORE_CTX*, void*), int (*certificate)(SSL*, void*),
                         void* argument) {
    m_context.reset(SSL_CTX_new(TLS_client_method()));
    if (!m_context) {
        return false;
    }
    SSL_CTX* context = m_context.get();
    // The level the trust evaluation judges chains by: no weak keys, signatures, groups or
    // ciphers. TLS 1.0 and 1.1 sign their handshakes with SHA-1 and MD5, which this level refuses,
    // so they are not offered at all: a server speaking nothing newer fails at its first answer,
    // before anyone is asked about its certificate.
    SSL_CTX_set_security_level(context, QFOpenSSL::kSecurityLevel);
    // No highest version: a server offering TLS 1.3 gets it, one offering only TLS 1.3 is served.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // OpenSSL does not judge the server itself; the callback does. VERIFY_PEER makes the
    // callback's rejection end the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verify, argument);
    SSL_CTX_set_cert_cb(context, certificate, argument);
    m_ssl.reset(SSL_new(context));
    BIO* incoming = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    if (!m_ssl || incoming == nullptr || outgoing == nullptr) {
        BIO_free(incoming);
        BIO_free(outgoing);
        m_ssl.reset();
        ERR_clear_error();
        return false;
    }
    BIO_set_mem_eof_return(incoming, -1); // empty means "wait for the transport", not the end
    SSL_set_bio(m_ssl.get(), incoming, outgoing);
    m_incoming = incoming;
    m_outgoing = outgoing;
    SSL_set_connect_state(m_ssl.get());
    SSL_set_msg_callback(m_ssl.get(), &QFTLSSession::messageCallback);
    SSL_set_msg_callback_arg(m_ssl.get(), this);
    return true;
}

void QFTLSSession::messageCallback(int written, int, int contentType, const void* bytes,
                                   size_t length, SSL*, void* argument) {
    // A hello: type, 3 bytes of length, then the version the server chose. OpenSSL shows it
    // before judging it, so a version this client refuses is still seen here.
    const auto* message = static_cast<const unsigned char*>(bytes);
    if (written == 0 && contentType == SSL3_RT_HANDSHAKE && length >= 6 &&
        message[0] == SSL3_MT_SERVER_HELLO) {
        static_cast<QFTLSSession*>(argument)->m_serverHelloVersion = (message[4] << 8) | message[5];
    }
}

QFTLSSession::IO QFTLSSession::flushOutgoing() {
    Use use(*this); // the BIOs live as long as the session
    if (use.get() == nullptr) {
        return IO::Closed;
    }
    // Most calls find nothing to send (the flush before a write, the pump's flush after a write
    // that went out whole): they leave before touching the transport.
    if (BIO_ctrl_pending(m_outgoing) == 0 && m_pendingOut.isEmpty()) {
        return IO::Done;
    }
    const std::shared_ptr<QFTCPSocketClientProtocol> carrier = transport();
    if (!carrier) {
        return IO::Closed;
    }
    char chunk[kTransportChunk];
    if (m_pendingOut.isEmpty()) {
        // Sent straight from the BIO's memory; only what the transport does not take is copied
        // aside.
        char* records = nullptr;
        const long size = BIO_get_mem_data(m_outgoing, &records);
        const qint64 written = carrier->rawWriteData(records, static_cast<quint64>(size));
        const int sendError = errno;
        // Reading the sent bytes out is how the BIO lets go of them: a reset would zero its whole
        // buffer, which stays as large as the largest burst it ever held.
        for (qint64 left = written; left > 0;) {
            const int taken =
                BIO_read(m_outgoing, chunk, static_cast<int>(std::min<qint64>(left, sizeof chunk)));
            if (taken <= 0) {
                break;
            }
            left -= taken;
        }
        if (written == size) {
            return IO::Done;
        }
        keepOutgoing(chunk, sizeof chunk);
        if (written <= 0) {
            errno = sendError;
            return sendRefused(written);
        }
    } else {
        keepOutgoing(chunk, sizeof chunk);
    }
    while (!m_pendingOut.isEmpty()) {
        const qint64 written = carrier->rawWriteData(m_pendingOut.constData(),
                                                     static_cast<quint64>(m_pendingOut.size()));
        if (written <= 0) {
            return sendRefused(written);
        }
        m_pendingOut.remove(0, written);
    }
    return IO::Done;
}

void QFTLSSession::keepOutgoing(char* chunk, int chunkSize) {
    int taken = 0;
    while ((taken = BIO_read(m_outgoing, chunk, chunkSize)) > 0) {
        m_pendingOut.append(chunk, taken);
    }
}

QFTLSSession::IO QFTLSSession::sendRefused(qint64 written) {
    if (written == 0) {
        return IO::Closed;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return IO::WouldBlock;
    }
    return transportFailure("send");
}

QFTLSSession::IO QFTLSSession::transportFailure(const char* operation) {
    const int error = errno;
    if (error == ENOENT) {
        std::scoped_lock lock(m_lock);
        m_endedHere = true; // closed on this side: nothing failed
        return IO::Closed;
    }
    noteFailure(QFError::fromErrno(error, QLatin1String(operation)));
    return IO::Failed;
}

void QFTLSSession::noteFailure(QFError failure) {
    std::scoped_lock lock(m_lock);
    if (m_failure.ok() && !m_endedHere && !m_uses.closed()) {
        m_failure = std::move(failure);
    }
}

QFStatus QFTLSSession::failure() const {
    std::scoped_lock lock(m_lock);
    return m_failure;
}

QFTLSSession::IO QFTLSSession::pullIncoming() {
    Use use(*this);
    const std::shared_ptr<QFTCPSocketClientProtocol> carrier = transport();
    if (use.get() == nullptr || !carrier) {
        return IO::Closed;
    }
    char chunk[kTransportChunk];
    const qint64 received = carrier->rawReadToData(chunk, sizeof chunk);
    if (received > 0) {
        BIO_write(m_incoming, chunk, static_cast<int>(received));
        m_heardFromPeer.store(true, std::memory_order_relaxed);
        return IO::Done;
    }
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return IO::WouldBlock;
    }
    BIO_set_mem_eof_return(m_incoming, 0); // the session now sees the end of the stream
    return received == 0 ? IO::Closed : transportFailure("receive");
}

bool QFTLSSession::holdsInput() const {
    Use use(*this);
    return use.get() != nullptr && (SSL_pending(use.get()) > 0 || BIO_ctrl_pending(m_incoming) > 0);
}

bool QFTLSSession::waitForTransport(int milliseconds) {
    const std::shared_ptr<QFTCPSocketClientProtocol> carrier = transport();
    if (!carrier) {
        return false;
    }
    // The transport waits in whole seconds, where 0 means without limit.
    const int seconds = milliseconds < 0 ? 0 : std::max(1, (milliseconds + 999) / 1000);
    const int ready = m_pendingOut.isEmpty() ? carrier->socketReadSelectWithTimeout(seconds)
                                             : carrier->socketWriteSelectWithTimeout(seconds);
    return ready >= 0 || errno == EINTR || errno == EAGAIN;
}

qint64 QFTLSSession::write(const char* bytes, qint64 length) {
    Use use(*this);
    if (use.get() == nullptr) {
        return -1;
    }
    IO flushed = flushOutgoing();
    if (flushed == IO::Closed || flushed == IO::Failed) {
        return -1;
    }
    if (!m_pendingOut.isEmpty()) {
        return 0; // the transport is full: take nothing more for now
    }
    size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(use.get(), bytes, static_cast<size_t>(std::min(length, kMaxRecordBatch)),
                     &written) != 1) {
        const int error = SSL_get_error(use.get(), 0);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return 0;
        }
        if (error == SSL_ERROR_SSL) {
            noteFailure(QFError{QStringLiteral("tls"), error,
                                QStringLiteral("TLS write: ") + QFOpenSSL::errorText()});
        }
        ERR_clear_error();
        return -1;
    }
    flushed = flushOutgoing();
    return flushed == IO::Closed || flushed == IO::Failed ? -1 : static_cast<qint64>(written);
}

qint64 QFTLSSession::read(char* bytes, qint64 length) {
    Use use(*this);
    if (use.get() == nullptr) {
        return -1;
    }
    // An established session holding nothing cannot give a record: fetch from the transport
    // first instead of letting TLS fail on the empty BIO (costly on a cold core, and on every
    // wake of a busy tunnel). During the handshake a read may have records to send, so it runs.
    if (SSL_is_init_finished(use.get()) == 1 && SSL_has_pending(use.get()) == 0 &&
        BIO_ctrl_pending(m_incoming) == 0 && pullIncoming() == IO::WouldBlock) {
        return 0;
    }
    for (;;) {
        size_t got = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(use.get(), bytes, static_cast<size_t>(length), &got);
        const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(use.get(), result);
        if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) {
            // Noted before the alert this failure made is sent: that send may fail as well.
            noteFailure(readFailure(error));
        }
        flushOutgoing(); // a read may have produced alerts or handshake records
        if (result == 1) {
            return static_cast<qint64>(got);
        }
        if (error == SSL_ERROR_WANT_READ) {
            if (pullIncoming() == IO::WouldBlock) {
                return 0;
            }
            continue; // new bytes, or the end of the stream for the session to notice
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return 0;
        }
        ERR_clear_error(); // the peer's close notification (SSL_ERROR_ZERO_RETURN) is no failure
        return -1;
    }
}

void QFTLSSession::end() {
    std::shared_ptr<QFTCPSocketClientProtocol> carrier;
    QByteArray goodbye;
    {
        std::scoped_lock lock(m_lock);
        if (m_uses.closed()) {
            return;
        }
        m_endedHere = true;
        const bool nobodyInside = m_uses.close();
        carrier = m_transport;
        if (nobodyInside && m_ssl) {
            // Nobody is inside the session: say goodbye properly, then free it. With a user
            // inside (a reader on another thread), the free is left to it.
            SSL_shutdown(m_ssl.get());
            char chunk[kTransportChunk];
            keepOutgoing(chunk, sizeof chunk);
            goodbye = m_pendingOut;
            m_ssl.reset();
            m_incoming = nullptr;
            m_outgoing = nullptr;
        }
    }
    if (!goodbye.isEmpty() && carrier) {
        (void)carrier->rawWriteData(goodbye.constData(), static_cast<quint64>(goodbye.size()));
    }
    ERR_clear_error();
}

void QFTLSSession::leaveUse() {
    std::scoped_lock lock(m_lock);
    if (m_uses.leave() && m_ssl) {
        m_ssl.reset(); // the free that an end from another thread left to us
        m_incoming = nullptr;
        m_outgoing = nullptr;
    }
}

bool QFTLSSession::isOpen() const {
    std::shared_ptr<QFTCPSocketClientProtocol> carrier;
    {
        std::scoped_lock lock(m_lock);
        if (m_uses.closed() || !m_ssl) {
            return false;
        }
        carrier = m_transport;
    }
    return carrier && carrier->isOpen();
}

std::shared_ptr<QFTCPSocketClientProtocol> QFTLSSession::transport() const {
    std::scoped_lock lock(m_lock);
    return m_transport;
}

void QFTLSSession::setTransport(const std::shared_ptr<QFTCPSocketClientProtocol>& transport) {
    std::scoped_lock lock(m_lock);
    m_transport = transport;
}
