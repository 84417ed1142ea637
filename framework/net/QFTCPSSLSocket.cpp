/*
 * Runs a TLS client session over an existing TCP transport. OpenSSL never touches the socket: it
 * reads and writes two memory BIOs, and flushOutgoing and pullIncoming carry the encrypted bytes
 * between those and the transport. After setUp, performHandshakeWithTimeout drives the handshake
 * and lets the delegate judge the server and supply a client identity; the sending and reading
 * methods then work through tlsWrite and tlsRead, waiting on the transport in between. close marks
 * the session closed under m_sessionLock, and the count kept by Use decides which thread frees it.
 */
#include "framework/net/QFTCPSSLSocket.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFLog.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"
#include "framework/net/QFTCPSSLSocketDelegate.h"
#include "framework/net/QFTLSNames.h"

#include <openssl/err.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

const QString kSubsystem = QStringLiteral("net");
constexpr qint64 kMaxRecordBatch = 64 * 1024; // plaintext taken per TLS write or read
constexpr qint64 kTransportChunk = 16 * 1024;

// A steady clock, so that setting the system time does not stretch or cut a deadline.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int secondsLeft(double start, int timeout) {
    return static_cast<int>(std::trunc(start + timeout - nowSeconds()));
}

} // namespace

/// One operation's use of the session: `close` from another thread leaves the session to the
/// last user to free.
class QFTCPSSLSocket::Use {
public:
    // Counts itself in only while the session is open; otherwise ssl() stays null and callers must
    // test it. The lock is released at the end of the constructor, so uses can nest, as when
    // tlsWrite calls flushOutgoing. The const_cast lets const methods such as holdsInput take part
    // in the count.
    explicit Use(const QFTCPSSLSocket& socket) : m_socket(const_cast<QFTCPSSLSocket&>(socket)) {
        std::scoped_lock lock(m_socket.m_sessionLock);
        if (!m_socket.m_closed && m_socket.m_ssl) {
            m_ssl = m_socket.m_ssl.get();
            ++m_socket.m_users;
        }
    }
    ~Use() {
        // A Use that was refused never raised the count, so it must not lower it.
        if (m_ssl != nullptr) {
            m_socket.releaseUse();
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    SSL* ssl() const { return m_ssl; }

private:
    QFTCPSSLSocket& m_socket;
    SSL* m_ssl = nullptr;
};

QFTCPSSLSocket::QFTCPSSLSocket(std::shared_ptr<QFTCPSocketClientProtocol> transport)
    : m_tcpSocket(std::move(transport)) {}

QFTCPSSLSocket::~QFTCPSSLSocket() {
    // Also takes a client identity back out of the registry if it was added there and not yet
    // removed.
    close();
}

std::shared_ptr<QFTCPSSLSocket> QFTCPSSLSocket::socketWithTCPSocket(
    std::shared_ptr<QFTCPSocketClientProtocol> transport) {
    // The constructor only stores the transport, so a usable session comes from this function,
    // which gives null when either the transport or the setup is missing.
    if (!transport) {
        return nullptr;
    }
    auto socket = std::make_shared<QFTCPSSLSocket>(std::move(transport));
    return socket->setUp() ? socket : nullptr;
}

bool QFTCPSSLSocket::setUp() {
    // flushOutgoing and pullIncoming count on calls that return at once with EAGAIN; a blocking
    // transport would hold them past the callers' deadlines.
    m_tcpSocket->setBlocking(false);
    m_context.reset(SSL_CTX_new(TLS_client_method()));
    if (!m_context) {
        return false;
    }
    SSL_CTX* context = m_context.get();
    // TLS 1.0 must still work: old servers of this kind speak nothing newer, and OpenSSL's
    // default security level would refuse their SHA-1 handshakes.
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    // OpenSSL does not judge the server; the callback hands the chain to the delegate, pausing
    // the handshake meanwhile. VERIFY_PEER makes a rejection end the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Both callbacks get this object as a raw pointer, which holds because the session that calls
    // them is owned by the same object.
    SSL_CTX_set_cert_verify_callback(context, &QFTCPSSLSocket::verifyCallback, this);
    SSL_CTX_set_cert_cb(context, &QFTCPSSLSocket::certificateCallback, this);
    m_ssl.reset(SSL_new(context));
    BIO* incoming = BIO_new(BIO_s_mem());
    BIO* outgoing = BIO_new(BIO_s_mem());
    // Until SSL_set_bio runs, the BIOs belong to nobody else, so a failure frees them here.
    // BIO_free accepts null.
    if (!m_ssl || incoming == nullptr || outgoing == nullptr) {
        BIO_free(incoming);
        BIO_free(outgoing);
        ERR_clear_error();
        return false;
    }
    BIO_set_mem_eof_return(incoming, -1); // empty means "wait for the transport", not the end
    // The session owns both BIOs from here on. m_incoming and m_outgoing are borrowed pointers
    // that die with m_ssl, which is why they are set to null wherever it is reset.
    SSL_set_bio(m_ssl.get(), incoming, outgoing);
    m_incoming = incoming;
    m_outgoing = outgoing;
    SSL_set_connect_state(m_ssl.get());
    return true;
}

void QFTCPSSLSocket::log(const QString& text) const {
    // The delegate is held weakly; once it is gone, the text is dropped.
    if (const auto delegate = m_delegate.lock()) {
        delegate->appendToLog(0, text);
    }
}

void QFTCPSSLSocket::setServerName(const QString& hostName) {
    Use use(*this);
    if (use.ssl() != nullptr) {
        const QByteArray name = hostName.toUtf8();
        // The name travels in the first handshake message, so it has to be set before
        // performHandshakeWithTimeout.
        SSL_set_tlsext_host_name(use.ssl(), name.constData());
    }
}

// ---- OpenSSL callbacks (no exception may leave them) ---------------------------------------

int QFTCPSSLSocket::verifyCallback(X509_STORE_CTX* store, void* argument) {
    auto* self = static_cast<QFTCPSSLSocket*>(argument);
    // m_serverVerdict is 1 for accepted and 0 for rejected; any other value means the delegate has
    // not answered yet. The first call therefore falls through to the pause below, and the call
    // after the delegate's consent ends here.
    if (self->m_serverVerdict == 1) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    if (self->m_serverVerdict == 0) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // If the handshake cannot be paused, the chain counts as rejected, so it does not pass without
    // the delegate being asked.
    if (ssl == nullptr || !SSL_set_retry_verify(ssl)) {
        return 0;
    }
    // A positive answer with the retry flag set pauses the handshake; the handshake loop asks
    // the delegate and calls us again with its verdict.
    return 1;
}

int QFTCPSSLSocket::certificateCallback(SSL*, void* argument) {
    auto* self = static_cast<QFTCPSSLSocket*>(argument);
    // State 2 is set by presentClientIdentity once the session has its certificate and key; only
    // then may the handshake go on.
    if (self->m_clientCertificateState == 2) {
        return 1;
    }
    self->m_clientCertificateState = 1;
    return -1; // pause: the handshake loop asks the delegate for an identity
}

// ---- moving bytes between the session and the transport ------------------------------------

QFTCPSSLSocket::IO QFTCPSSLSocket::flushOutgoing() {
    // Moves what the session has produced towards the transport. Done means that nothing is left,
    // WouldBlock that the rest stays in m_pendingOut for the next call.
    Use use(*this); // the BIOs live as long as the session
    if (use.ssl() == nullptr) {
        return IO::Closed;
    }
    char chunk[kTransportChunk];
    int taken = 0;
    // The BIO is emptied into m_pendingOut first, behind older bytes, so records leave in the
    // order they were made even when the transport takes only part of them.
    while ((taken = BIO_read(m_outgoing, chunk, sizeof chunk)) > 0) {
        m_pendingOut.append(chunk, taken);
    }
    const std::shared_ptr<QFTCPSocketClientProtocol> transport = tcpSocket();
    while (!m_pendingOut.isEmpty()) {
        if (!transport) {
            return IO::Closed;
        }
        const qint64 written = transport->rawWriteData(m_pendingOut.constData(),
                                                       static_cast<quint64>(m_pendingOut.size()));
        if (written > 0) {
            // Only what the transport took is dropped: of 5000 bytes with 3000 taken, 2000 stay at
            // the front.
            m_pendingOut.remove(0, written);
        } else if (written == 0) {
            // errno is meaningful only for a negative result, so 0 is dealt with before it is
            // looked at. No other call may come between the write and these tests.
            return IO::Closed;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return IO::WouldBlock;
        } else {
            return errno == ENOENT ? IO::Closed : IO::Failed;
        }
    }
    return IO::Done;
}

QFTCPSSLSocket::IO QFTCPSSLSocket::pullIncoming() {
    // Makes one read from the transport and hands the encrypted bytes to the session; decrypting
    // them is left to the next SSL call.
    Use use(*this);
    const std::shared_ptr<QFTCPSocketClientProtocol> transport = tcpSocket();
    if (use.ssl() == nullptr || !transport) {
        return IO::Closed;
    }
    char chunk[kTransportChunk];
    const qint64 received = transport->rawReadToData(chunk, sizeof chunk);
    if (received > 0) {
        BIO_write(m_incoming, chunk, static_cast<int>(received));
        return IO::Done;
    }
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return IO::WouldBlock;
    }
    // Until now an empty BIO asked the session to try again. From here on it reports the end, so
    // the next SSL call fails instead of asking for more bytes.
    BIO_set_mem_eof_return(m_incoming, 0); // the session now sees the end of the stream
    return received == 0 || errno == ENOENT ? IO::Closed : IO::Failed;
}

bool QFTCPSSLSocket::holdsInput() const {
    Use use(*this);
    // Input can wait in two places: decrypted bytes inside the session and encrypted ones in
    // m_incoming. Readers ask here before waiting on the transport, which may stay silent although
    // the data has already arrived. The BIO is looked at only when the session exists, since it is
    // freed with it.
    return use.ssl() != nullptr &&
           (SSL_pending(use.ssl()) > 0 || BIO_ctrl_pending(m_incoming) > 0);
}

// Waits for room to write while encrypted bytes are pending, otherwise for something to read. Time
// is rounded up to whole seconds: 1500 ms becomes 2 and 200 ms becomes 1, while a negative value
// waits without limit.
bool QFTCPSSLSocket::waitForTransport(int milliseconds) {
    const std::shared_ptr<QFTCPSocketClientProtocol> transport = tcpSocket();
    if (!transport) {
        return false;
    }
    // The transport waits in whole seconds, where 0 means without limit.
    const int seconds = milliseconds < 0 ? 0 : std::max(1, (milliseconds + 999) / 1000);
    const int ready = m_pendingOut.isEmpty() ? transport->socketReadSelectWithTimeout(seconds)
                                             : transport->socketWriteSelectWithTimeout(seconds);
    // A result of 0 counts as success too, because the handshake loop checks its own deadline
    // before each step.
    return ready >= 0 || errno == EINTR || errno == EAGAIN;
}

// Gives the number of plaintext bytes the session took, 0 when it can take none right now, and -1
// when the session or transport is finished. It does not wait; callers do that between calls.
qint64 QFTCPSSLSocket::tlsWrite(const char* bytes, qint64 length) {
    Use use(*this);
    if (use.ssl() == nullptr) {
        return -1;
    }
    IO flushed = flushOutgoing();
    if (flushed == IO::Closed || flushed == IO::Failed) {
        return -1;
    }
    // Keeps m_pendingOut from growing without bound when the peer reads slowly: new plaintext is
    // taken only after the earlier records have left.
    if (!m_pendingOut.isEmpty()) {
        return 0; // the transport is full: take nothing more for now
    }
    size_t written = 0;
    // SSL_get_error also looks at this thread's error queue, so an old entry could make a harmless
    // want-read look fatal.
    ERR_clear_error();
    // At most 65,536 bytes go in per call, so 200,000 bytes need at least four: three full batches
    // and one of 3,392.
    if (SSL_write_ex(use.ssl(), bytes, static_cast<size_t>(std::min(length, kMaxRecordBatch)),
                     &written) != 1) {
        const int error = SSL_get_error(use.ssl(), 0);
        ERR_clear_error();
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    // Plaintext counts as written once the session has it, even if the records are still in
    // m_pendingOut; WouldBlock is therefore no failure here.
    flushed = flushOutgoing();
    return flushed == IO::Closed || flushed == IO::Failed ? -1 : static_cast<qint64>(written);
}

// Gives the number of decrypted bytes, 0 when the transport has nothing more for now, and -1 for
// an error as well as for an orderly end of the stream.
qint64 QFTCPSSLSocket::tlsRead(char* bytes, qint64 length) {
    Use use(*this);
    if (use.ssl() == nullptr) {
        return -1;
    }
    for (;;) {
        size_t got = 0;
        ERR_clear_error();
        const int result = SSL_read_ex(use.ssl(), bytes, static_cast<size_t>(length), &got);
        // The error must be fetched before flushOutgoing, whose own calls could disturb the state
        // that SSL_get_error reads.
        const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(use.ssl(), result);
        flushOutgoing(); // a read may have produced alerts or handshake records
        if (result == 1) {
            return static_cast<qint64>(got);
        }
        if (error == SSL_ERROR_WANT_READ) {
            // The session needs more encrypted bytes than it holds. If none are there yet, waiting
            // is left to the caller.
            if (pullIncoming() == IO::WouldBlock) {
                return 0;
            }
            continue; // new bytes, or the end of the stream for the session to notice
        }
        ERR_clear_error();
        return error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
}

// ---- handshake ------------------------------------------------------------------------------

void QFTCPSSLSocket::performHandshakeWithTimeout(int seconds) {
    // Each round runs one handshake step, sends what it produced and then serves whatever the
    // session is waiting for. Nothing is returned: success leaves the socket open and failure
    // leaves it closed, so callers learn the outcome from isOpen.
    const double start = nowSeconds();
    for (;;) {
        // Checked before each step, so time the delegate spends on a decision counts against the
        // limit too.
        const double left = start + seconds - nowSeconds();
        if (left <= 0) {
            log(QStringLiteral("SSL handshake timed out"));
            close();
            return;
        }
        int result = 0;
        int error = SSL_ERROR_NONE;
        QString failure;
        {
            // The use ends with this block, before any close below. If it were still counted then,
            // close would find a user inside, skip the goodbye and leave the freeing for later.
            Use use(*this);
            if (use.ssl() == nullptr) {
                return; // closed meanwhile
            }
            ERR_clear_error();
            result = SSL_do_handshake(use.ssl());
            error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(use.ssl(), result);
            // These three are final; the other errors are pauses handled in the switch. The text
            // is taken at once, while the error queue still belongs to this step.
            if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
                failure = ERR_peek_error() != 0 ? QFOpenSSL::errorText()
                                                : QStringLiteral("the connection was closed");
            }
        }
        // Sent before the failure is acted on, so that an alert produced by the failed step still
        // has a chance to reach the server.
        const IO flushed = flushOutgoing();
        // A failure already found is kept, since it names the cause more closely than a closed
        // connection does.
        if (failure.isNull() && (flushed == IO::Closed || flushed == IO::Failed)) {
            failure = QStringLiteral("the connection was closed");
        }
        if (!failure.isNull()) {
            log(QStringLiteral("SSL handshake failed: %1").arg(failure));
            close();
            return;
        }
        // Some last bytes may still be in m_pendingOut; the next tlsWrite or tlsRead sends them
        // on.
        if (result == 1) {
            return;
        }
        switch (error) {
        case SSL_ERROR_WANT_READ:
            // Reading is tried only when nothing is waiting to go out, because the server cannot
            // answer what it has not received. With bytes pending, waitForTransport waits for room
            // to write instead.
            if (m_pendingOut.isEmpty() && pullIncoming() != IO::WouldBlock) {
                continue; // new bytes, or an end the session has to notice
            }
            // The wait can overshoot, as 2.5 seconds left become 3; the check at the top of the
            // loop then ends the handshake.
            if (!waitForTransport(static_cast<int>(left * 1000))) {
                log(QStringLiteral("SSL handshake failed: %1")
                        .arg(QString::fromLocal8Bit(strerror(errno))));
                close();
                return;
            }
            continue;
        case SSL_ERROR_WANT_WRITE:
            waitForTransport(static_cast<int>(left * 1000));
            continue;
        case SSL_ERROR_WANT_RETRY_VERIFY: {
            // The pause requested by verifyCallback ends up here, outside any lock or use, so the
            // delegate can take its time. Without a delegate or a chain nobody can approve the
            // server, and the connection is closed.
            const auto delegate = m_delegate.lock();
            const std::shared_ptr<QFCertificate> chain = delegate ? getPeerCertificates() : nullptr;
            if (!chain) {
                close();
                return;
            }
            if (!delegate->verifySSLServerCertificate(chain)) {
                m_serverVerdict = 0;
                QFLog::error(kSubsystem, QStringLiteral("Peer certificate was rejected by the delegate"));
                close();
                return;
            }
            // The next step calls verifyCallback again, which now finds this verdict and lets the
            // handshake continue.
            m_serverVerdict = 1;
            continue;
        }
        case SSL_ERROR_WANT_X509_LOOKUP:
            // Reached when certificateCallback paused the handshake. Without a usable identity the
            // connection is closed, not continued anonymously.
            if (!presentClientIdentity()) {
                close();
                return;
            }
            continue;
        default:
            log(QStringLiteral("SSL handshake failed: %1").arg(QFOpenSSL::errorText()));
            close();
            return;
        }
    }
}

bool QFTCPSSLSocket::presentClientIdentity() {
    log(QStringLiteral("Client certificate requested by server"));
    const auto delegate = m_delegate.lock();
    if (!delegate) {
        return false;
    }
    // Asked with no lock held, so the delegate may call methods of this socket that take
    // m_sessionLock.
    const std::shared_ptr<QFIdentity> clientIdentity = delegate->clientSSLIdentityNeeded();
    {
        // Stored before it is known to be usable, so that close can take it out of the registry
        // even when a later step fails.
        std::scoped_lock lock(m_sessionLock);
        m_clientIdentity = clientIdentity;
    }
    if (!clientIdentity) {
        log(QStringLiteral("Client Certificate and/or Private Key was invalid or in an unknown format"));
        return false;
    }
    // The key stays in the registry for the whole session; close removes it.
    clientIdentity->setAutoRemoveFromKeychain(false);
    const QFSharedPlatformIdentity identity = clientIdentity->secIdentityRef();
    const std::shared_ptr<QFCertificate> certificate = clientIdentity->certificate();
    int status = -50; // no identity to present: a parameter error, like the platform's
    bool set = false;
    {
        Use use(*this);
        if (identity && certificate && use.ssl() != nullptr) {
            QFX509StackPtr chain(sk_X509_new_null());
            const QList<QFSharedX509> certificates = certificate->certificatesAsSecCertificateRef();
            // Starts at 1 because the client's own certificate is passed separately below; a list
            // of three puts the second and third into the chain.
            for (qsizetype i = 1; chain && i < certificates.size(); ++i) {
                // sk_X509_push takes no reference of its own, so one is added for the stack to
                // hold.
                X509_up_ref(certificates.at(i).get());
                sk_X509_push(chain.get(), certificates.at(i).get());
            }
            ERR_clear_error();
            // The final 1 allows a certificate already set to be replaced. OpenSSL refuses a key
            // that does not match the certificate, and it takes its own references, so the local
            // stack may go at the end of the block.
            set = chain && SSL_use_cert_and_key(use.ssl(), identity->certificate.get(),
                                                identity->privateKey.get(), chain.get(), 1) == 1;
            if (!set) {
                // The reason is read before the queue is cleared, and it replaces the -50 that
                // stands for having nothing to present.
                status = static_cast<int>(ERR_GET_REASON(ERR_peek_last_error()));
                ERR_clear_error();
            }
        }
    }
    if (!set) {
        log(QStringLiteral("SSLSetCertificate err %1\n").arg(status));
        return false;
    }
    // Without this, certificateCallback would pause again at the next step and the delegate would
    // be asked over and over.
    m_clientCertificateState = 2;
    log(QStringLiteral("Client certificate and private key set"));
    log(QStringLiteral("Client Certificate Common Name: %1").arg(certificate->commonName()));
    return true;
}

std::shared_ptr<QFCertificate> QFTCPSSLSocket::getPeerCertificates() const {
    if (!isOpen()) {
        return nullptr;
    }
    // The chain below is borrowed from the session, so this use has to last until the loop has
    // finished.
    Use use(*this);
    STACK_OF(X509)* chain = use.ssl() != nullptr ? SSL_get_peer_cert_chain(use.ssl()) : nullptr;
    if (chain == nullptr || sk_X509_num(chain) == 0) {
        return nullptr;
    }
    std::shared_ptr<QFCertificate> first;
    std::shared_ptr<QFCertificate> last;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x509 = sk_X509_value(chain, i);
        X509_up_ref(x509); // each certificate holds its own reference
        auto certificate =
            QFCertificate::certificateWithSecCertificateRef(QFOpenSSL::shareX509(x509));
        // Links the certificates in the order the server sent them and returns the head: for a
        // leaf, an intermediate and a root, the leaf points to the intermediate and that to the
        // root.
        if (!first) {
            first = certificate;
        } else {
            last->setChainedCertificate(certificate);
        }
        last = certificate;
    }
    return first;
}

// ---- writing --------------------------------------------------------------------------------

qint64 QFTCPSSLSocket::sendRawData(const void* bytes, int length, bool waitForAll, int timeout) {
    // Having nothing to send is no error, and the socket is left as it is.
    if (bytes == nullptr || length <= 0) {
        return 0;
    }
    const double start = nowSeconds();
    const auto* data = static_cast<const char*>(bytes);
    qint64 total = 0;
    for (;;) {
        const qint64 taken = tlsWrite(data + total, length - total);
        if (taken < 0) {
            close();
            return -1;
        }
        total += taken;
        const bool done = total == length;
        // Without waitForAll, one attempt is made and the result may be 0. With it, success needs
        // both conditions: the session has taken all the plaintext and the transport has taken all
        // the records.
        if (!waitForAll || (done && m_pendingOut.isEmpty())) {
            return total;
        }
        const int left = secondsLeft(start, timeout);
        // Running out of time leaves the socket open and reports what the session took, so a
        // caller has to compare the result with the length.
        if (left < 1) {
            return total;
        }
        const std::shared_ptr<QFTCPSocketClientProtocol> transport = tcpSocket();
        if (!transport || (transport->socketWriteSelectWithTimeout(left) < 0 && errno != EINTR)) {
            close();
            return -1;
        }
        if (done) {
            const IO flushed = flushOutgoing(); // the last records still on their way out
            if (flushed == IO::Closed || flushed == IO::Failed) {
                close();
                return -1;
            }
        }
    }
}

qint64 QFTCPSSLSocket::sendBuffer(QFBuffer& buffer, bool waitForAll) {
    // Sends from a copy because the buffer shrinks during the loop; offsets into the buffer itself
    // would shift.
    const QByteArray copy = buffer.rawData();
    if (copy.isEmpty()) {
        return 0;
    }
    qint64 total = 0;
    for (;;) {
        const qint64 taken = tlsWrite(copy.constData() + total, copy.size() - total);
        if (taken < 0) {
            close();
            return -1;
        }
        // Bytes leave the buffer as soon as the session has taken them, so after an error it holds
        // only the rest: of 100,000 bytes with 65,536 taken, 34,464 remain.
        buffer.removeData(taken);
        total += taken;
        if (!waitForAll || (total == copy.size() && m_pendingOut.isEmpty())) {
            return total;
        }
        const std::shared_ptr<QFTCPSocketClientProtocol> transport = tcpSocket();
        // A timeout of 0 means no limit, so with waitForAll this method waits as long as the peer
        // stays connected but does not read.
        if (!transport || (transport->socketWriteSelectWithTimeout(0) < 0 && errno != EINTR)) {
            close();
            return -1;
        }
        if (total == copy.size()) {
            const IO flushed = flushOutgoing();
            if (flushed == IO::Closed || flushed == IO::Failed) {
                close();
                return -1;
            }
        }
    }
}

bool QFTCPSSLSocket::sendString(const QString& text, int timeout) {
    const QByteArray bytes = text.toUtf8();
    // False can also mean that part of the text has gone out before the time ran out. An empty
    // text gives true, since 0 bytes were asked for and 0 sent.
    return sendRawData(bytes.constData(), static_cast<int>(bytes.size()), true, timeout) ==
           bytes.size();
}

// ---- reading --------------------------------------------------------------------------------

qint64 QFTCPSSLSocket::readData(quint32 count, QFBuffer& toBuffer) {
    // A single call delivers at most 65,536 bytes, however large the count, and can deliver fewer.
    std::vector<char> scratch(std::min<qint64>(count, kMaxRecordBatch));
    const qint64 received = tlsRead(scratch.data(), static_cast<qint64>(scratch.size()));
    // The peer's orderly end arrives as -1 too, so the socket is closed here in both cases. A
    // result of 0 only means that no complete data has arrived yet.
    if (received < 0) {
        close();
        return -1;
    }
    if (received > 0 && !toBuffer.writeRawData(scratch.data(), received)) {
        QFLog::error(kSubsystem, QStringLiteral("Error: Socket data could not be written to buffer"));
    }
    return received;
}

qint64 QFTCPSSLSocket::readDataWhileAvailable(quint32 maximum, QFBuffer& toBuffer) {
    qint64 total = 0;
    while (toBuffer.availableLength() > 0) {
        // The maximum bounds each read, not the total, and shrinks to the room left: with 1500
        // bytes free and a maximum of 1000, the reads ask for at most 1000 and then 500.
        maximum = static_cast<quint32>(std::min<qint64>(toBuffer.availableLength(), maximum));
        const qint64 received = readData(maximum, toBuffer);
        // Bytes from earlier rounds stay in the buffer although the result is -1.
        if (received < 0) {
            return -1;
        }
        total += received;
        // Goes on only while input is already at hand, so the loop does not wait for the peer. A
        // buffer that is full from the start gives 0 without a read.
        if (!holdsInput()) {
            break;
        }
    }
    return total;
}

std::unique_ptr<QFBuffer> QFTCPSSLSocket::readDataTerminatedBy(const void* terminator,
                                                               int terminalLength, int timeout) {
    if (!isOpen()) {
        return nullptr;
    }
    std::unique_ptr<QFBuffer> buffer = QFBuffer::create();
    if (!buffer) {
        return nullptr;
    }
    const double start = nowSeconds();
    for (;;) {
        const int left = secondsLeft(start, timeout);
        if (left < 1) {
            return nullptr;
        }
        // Waits only when nothing is at hand. Pending records are pushed out first, as they may be
        // the very request whose answer is awaited.
        if (!holdsInput()) {
            flushOutgoing();
            const std::shared_ptr<QFTCPSocketClientProtocol> transport = tcpSocket();
            const int ready = transport ? transport->socketReadSelectWithTimeout(left) : -1;
            if (ready < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            // An unfinished read gives null, and the bytes taken so far are lost with the buffer,
            // unlike in readDataUntilCloseWithTimeout.
            if (ready <= 0) {
                return nullptr;
            }
        }
        // One byte per TLS read, so that nothing after the terminator is consumed.
        do {
            // A result of 0 means that a record is still incomplete; once no input is held, the
            // outer loop waits for the rest.
            const qint64 received = readData(1, *buffer);
            if (received < 0) {
                return nullptr;
            }
            if (received > 0 && buffer->terminatedWithBytes(terminator, terminalLength)) {
                return buffer;
            }
        } while (holdsInput() && nowSeconds() - start < timeout);
    }
}

std::unique_ptr<QFBuffer> QFTCPSSLSocket::readDataTerminatedByString(const QString& terminator,
                                                                     int timeout) {
    const QByteArray bytes = terminator.toUtf8();
    const int length = static_cast<int>(std::min<qsizetype>(terminator.length(), bytes.size()));
    return readDataTerminatedBy(bytes.constData(), length, timeout);
}

QString QFTCPSSLSocket::readStringTerminatedBy(const QString& terminator, int timeout) {
    std::unique_ptr<QFBuffer> buffer = readDataTerminatedByString(terminator, timeout);
    // A null string stands for a timeout, a closed socket or a failed read.
    return buffer ? buffer->readString() : QString();
}

std::unique_ptr<QFBuffer> QFTCPSSLSocket::readDataUntilCloseWithTimeout(int timeout,
                                                                        qint64 maxLength) {
    if (!isOpen()) {
        return nullptr;
    }
    // The buffer's size is the limit on the reply: reading stops as soon as no room is left.
    std::unique_ptr<QFBuffer> buffer =
        QFBuffer::create(maxLength >= 1 ? maxLength : QFBuffer::kDefaultSize);
    if (!buffer) {
        return nullptr;
    }
    const double start = nowSeconds();
    // Running out of time ends the read like the peer's close does: what arrived is kept.
    for (bool reading = true; reading;) {
        const int left = secondsLeft(start, timeout);
        if (left < 1) {
            break;
        }
        if (!holdsInput()) {
            flushOutgoing();
            const std::shared_ptr<QFTCPSocketClientProtocol> transport = tcpSocket();
            const int ready = transport ? transport->socketReadSelectWithTimeout(left) : -1;
            if (ready < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            // Leaves the loop instead of returning, so that the data collected so far reaches the
            // caller.
            if (ready <= 0) {
                break;
            }
        }
        do {
            const qint64 free = buffer->availableLength();
            // The read comes first in this test, so the room is judged after the new bytes are in.
            // A closed stream gives -1 and ends the loop but keeps the buffer's content.
            if (readData(static_cast<quint32>(std::min<qint64>(free, kMaxRecordBatch)), *buffer) < 0 ||
                buffer->availableLength() == 0) {
                reading = false;
                break;
            }
        } while (holdsInput() && nowSeconds() - start < timeout);
    }
    // If nothing arrived at all the result is null, the same as for a socket that was not open.
    return buffer->length() >= 1 ? std::move(buffer) : nullptr;
}

// ---- state ----------------------------------------------------------------------------------

bool QFTCPSSLSocket::isOpen() const {
    std::shared_ptr<QFTCPSocketClientProtocol> transport;
    {
        // The transport is only copied under the lock and asked after it is released, so its own
        // isOpen does not run while m_sessionLock is held.
        std::scoped_lock lock(m_sessionLock);
        if (m_closed || !m_ssl) {
            return false;
        }
        transport = m_tcpSocket;
    }
    return transport && transport->isOpen();
}

void QFTCPSSLSocket::releaseUse() {
    std::scoped_lock lock(m_sessionLock);
    // Once m_closed is set, no new Use is counted in, so the number can only fall and the session
    // is freed exactly when the last user leaves.
    if (--m_users == 0 && m_closed && m_ssl) {
        m_ssl.reset(); // the free that a close from another thread left to us
        m_incoming = nullptr;
        m_outgoing = nullptr;
    }
}

// Can be called repeatedly and from several threads. What has to be done is decided under the lock
// and kept in local variables; the calls to the transport and the identity follow after its
// release, so they cannot block other users of the lock.
void QFTCPSSLSocket::close() {
    std::shared_ptr<QFTCPSocketClientProtocol> transport;
    std::shared_ptr<QFIdentity> identityToRemove;
    QByteArray goodbye;
    {
        std::scoped_lock lock(m_sessionLock);
        transport = m_tcpSocket;
        // Stands outside the m_closed test, so an identity stored after a first close is still
        // removed by a later one.
        if (m_clientIdentity && m_clientIdentity->addedToKeychain() && !m_identityRemoved) {
            m_identityRemoved = true; // removed once, whichever thread closes first
            identityToRemove = m_clientIdentity;
        }
        if (!m_closed) {
            m_closed = true;
            if (m_users == 0 && m_ssl) {
                // Nobody else is inside the session: say goodbye properly, then free it. With a
                // user inside (a reader on another thread), closing the transport below wakes it
                // and the session is freed when it lets go.
                SSL_shutdown(m_ssl.get());
                // Older records go before the closing alert; sent in another order, the peer could
                // not decrypt them.
                goodbye = m_pendingOut;
                char chunk[kTransportChunk];
                int taken = 0;
                while ((taken = BIO_read(m_outgoing, chunk, sizeof chunk)) > 0) {
                    goodbye.append(chunk, taken);
                }
                m_ssl.reset();
                m_incoming = nullptr;
                m_outgoing = nullptr;
            }
        }
    }
    // A single attempt with its result ignored: closing does not wait for a slow peer.
    if (!goodbye.isEmpty() && transport) {
        (void)transport->rawWriteData(goodbye.constData(), static_cast<quint64>(goodbye.size()));
    }
    if (identityToRemove) {
        identityToRemove->removeFromKeychain();
    }
    // Comes after the goodbye, which could not be sent once the transport is closed.
    if (transport && transport->isOpen()) {
        transport->close();
    }
    // The error queue belongs to the thread, so entries left here could confuse its next OpenSSL
    // call on another session.
    ERR_clear_error();
}

int QFTCPSSLSocket::fileDescriptor() const {
    const std::shared_ptr<QFTCPSocketClientProtocol> transport = tcpSocket();
    return transport ? transport->fileDescriptor() : -1;
}

QString QFTCPSSLSocket::cipher() const {
    if (!isOpen()) {
        return {};
    }
    Use use(*this);
    // Null until the handshake has settled on a cipher, which gives a null string.
    const SSL_CIPHER* current = use.ssl() != nullptr ? SSL_get_current_cipher(use.ssl()) : nullptr;
    if (current == nullptr) {
        return {};
    }
    return cipherToString(static_cast<quint16>(SSL_CIPHER_get_protocol_id(current) & 0xffff));
}

QString QFTCPSSLSocket::sslProtcol() const {
    if (!isOpen()) {
        return {};
    }
    Use use(*this);
    // The cipher test keeps a version from being reported before the handshake has agreed on one.
    if (use.ssl() == nullptr || SSL_get_current_cipher(use.ssl()) == nullptr) {
        return {};
    }
    const int protocol = QFTLSNames::protocolNumber(SSL_version(use.ssl()));
    // A version without a number in QFTLSNames gives a null string.
    return protocol == 0 ? QString() : sslProtocolToString(protocol);
}

QString QFTCPSSLSocket::cipherSummary() const {
    if (!isOpen()) {
        return {};
    }
    return QStringLiteral("%1, %2").arg(sslProtcol(), cipher());
}

QString QFTCPSSLSocket::sslProtocolToString(int protocol) {
    return QFTLSNames::sslProtocolToString(protocol);
}

QString QFTCPSSLSocket::cipherToString(quint16 cipher) {
    return QFTLSNames::cipherToString(cipher);
}

std::shared_ptr<QFIdentity> QFTCPSSLSocket::clientIdentity() const {
    std::scoped_lock lock(m_sessionLock);
    return m_clientIdentity;
}

std::shared_ptr<QFTCPSSLSocketDelegate> QFTCPSSLSocket::delegate() const {
    return m_delegate.lock();
}

void QFTCPSSLSocket::setDelegate(const std::shared_ptr<QFTCPSSLSocketDelegate>& delegate) {
    // Only a weak reference is kept, so the socket does not keep its delegate alive, and the two
    // can refer to each other without a leak.
    m_delegate = delegate;
}

std::shared_ptr<QFTCPSocketClientProtocol> QFTCPSSLSocket::tcpSocket() const {
    std::scoped_lock lock(m_sessionLock);
    // The returned copy keeps the transport alive for the caller even if setTcpSocket replaces it
    // meanwhile.
    return m_tcpSocket;
}

void QFTCPSSLSocket::setTcpSocket(const std::shared_ptr<QFTCPSocketClientProtocol>& transport) {
    std::scoped_lock lock(m_sessionLock);
    // Only the transport changes; the session and its pending bytes stay. The new one therefore
    // has to carry on the same byte stream and be non-blocking already, since setUp made that
    // setting on the first one only.
    m_tcpSocket = transport;
}
