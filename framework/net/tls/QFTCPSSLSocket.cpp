/*
 * Runs a TLS client session over a replaceable transport and lets a delegate decide about the
 * server's chain and the client's identity. The two OpenSSL callbacks only pause the handshake or
 * repeat a recorded answer; the handshake loop does the asking, records the answer in the socket's
 * state and enters OpenSSL again. After that, the send calls and the terminated or until-close
 * reads go through LoopStream into the shared stream loops, while the plain reads go straight to
 * the session. The session must be set up before the handshake, and errors on these paths end in
 * close, which may run more than once.
 */
#include "framework/net/tls/QFTCPSSLSocket.h"

#include "framework/core/QFBuffer.h"
#include "framework/core/QFError.h"
#include "framework/core/QFLog.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/QFIdentity.h"
#include "framework/net/sockets/QFSocketTimeout.h"
#include "framework/net/sockets/QFStreamLoops.h"
#include "framework/net/tls/QFTCPSSLSocketDelegate.h"
#include "framework/net/tls/QFTLSHandshakeFailure.h"
#include "framework/net/tls/QFTLSNames.h"

#include <openssl/err.h>

#include <cerrno>
#include <vector>

namespace {

const QString kSubsystem = QStringLiteral("net");
constexpr qint64 kMaxRecordBatch = qint64{64} * 1024; // plaintext asked for per TLS read

} // namespace

/// The session as the shared read and send loops see it: decrypted bytes count as input at
/// hand, output is flushed before each wait, and a failed write, flush or wait closes the socket.
class QFTCPSSLSocket::LoopStream final : public QFStreamLoops::Stream {
public:
    // Both references are borrowed, so a LoopStream must not outlive its socket. The methods below
    // build one on the stack for a single call.
    explicit LoopStream(QFTCPSSLSocket& socket) : m_socket(socket), m_session(*socket.m_session) {}

    bool holdsInput() override { return m_session.holdsInput(); }
    int waitReadable(int seconds) override {
        // Whatever is still queued goes out before the wait: the peer may be holding back its
        // answer until it has received those bytes.
        m_session.flushOutgoing();
        // The transport is fetched anew for each wait because setTcpSocket can replace it, and the
        // local shared_ptr keeps it alive until the wait returns. With no transport there is no
        // system call to set errno, so it is set by hand.
        const std::shared_ptr<QFTCPSocketClientProtocol> transport = m_session.transport();
        if (!transport) {
            errno = ENOTCONN;
            return -1;
        }
        return transport->socketReadSelectWithTimeout(seconds);
    }
    qint64 readInto(quint32 count, QFBuffer& buffer) override {
        // readData already closes the socket when the read fails, so nothing more is needed here.
        return m_socket.readData(count, buffer);
    }
    qint64 write(const char* bytes, qint64 length) override {
        const qint64 taken = m_session.write(bytes, length);
        // Only a negative result is a failure. Zero means that nothing was taken this time, and
        // the socket stays open.
        if (taken < 0) {
            m_socket.close();
        }
        return taken;
    }
    int waitWritable(int seconds) override {
        const std::shared_ptr<QFTCPSocketClientProtocol> transport = m_session.transport();
        if (!transport) {
            errno = ENOTCONN;
            return -1;
        }
        return transport->socketWriteSelectWithTimeout(seconds);
    }
    bool outputPending() override { return m_session.hasPendingOutput(); }
    bool flushOutput() override {
        const QFTLSSession::IO flushed = m_session.flushOutgoing();
        // WouldBlock counts as success here: the rest stays queued, and outputPending reports it.
        if (flushed == QFTLSSession::IO::Closed || flushed == QFTLSSession::IO::Failed) {
            m_socket.close();
            return false;
        }
        return true;
    }
    void waitFailed() override { m_socket.close(); }

private:
    QFTCPSSLSocket& m_socket;
    QFTLSSession& m_session;
};

// Only builds the session around the transport. The callbacks are not installed until setUp runs,
// which is why socketWithTCPSocket is the way to get a usable socket.
QFTCPSSLSocket::QFTCPSSLSocket(std::shared_ptr<QFTCPSocketClientProtocol> transport)
    : m_session(std::make_unique<QFTLSSession>(std::move(transport))) {}

QFTCPSSLSocket::~QFTCPSSLSocket() {
    close();
}

std::shared_ptr<QFTCPSSLSocket>
QFTCPSSLSocket::socketWithTCPSocket(std::shared_ptr<QFTCPSocketClientProtocol> transport) {
    if (!transport) {
        return nullptr;
    }
    auto socket = std::make_shared<QFTCPSSLSocket>(std::move(transport));
    // setUp hands `this` to OpenSSL as the callback argument, so it runs once the object has its
    // final address on the heap; copying is deleted, so that address stays good. If setUp fails,
    // the last reference goes here and the destructor closes the transport.
    return socket->setUp() ? socket : nullptr;
}

bool QFTCPSSLSocket::setUp() {
    if (const auto transport = m_session->transport()) {
        // With a non-blocking transport, a read or write that cannot proceed comes back as
        // WouldBlock, and the waiting is done in separate steps that carry a time limit.
        transport->setBlocking(false);
    }
    return m_session->setUp(&QFTCPSSLSocket::verifyCallback, &QFTCPSSLSocket::certificateCallback,
                            this);
}

void QFTCPSSLSocket::log(const QString& text) const {
    // The delegate is held weakly, so once it is gone the text is dropped.
    if (const auto delegate = m_delegate.lock()) {
        delegate->appendToLog(0, text);
    }
}

void QFTCPSSLSocket::setServerName(const QString& hostName) {
    // The name travels in the client's first handshake message, so it has to be set before the
    // handshake starts. After the session has ended, `get` gives null and the call does nothing.
    QFTLSSession::Use use(*m_session);
    if (use.get() != nullptr) {
        const QByteArray name = hostName.toUtf8();
        SSL_set_tlsext_host_name(use.get(), name.constData());
    }
}

// ---- OpenSSL callbacks (no exception may leave them) ---------------------------------------

int QFTCPSSLSocket::verifyCallback(X509_STORE_CTX* store, void* argument) {
    // Replaces OpenSSL's own chain check. The first call finds no verdict and pauses the
    // handshake; the handshake loop records Accepted or Rejected, and the next SSL_do_handshake
    // calls this again to collect it. Setting X509_V_OK matters because OpenSSL keeps this value
    // as the session's verify result.
    auto* self = static_cast<QFTCPSSLSocket*>(argument);
    if (self->m_serverVerdict == ServerVerdict::Accepted) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    if (self->m_serverVerdict == ServerVerdict::Rejected) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    // The store context carries the SSL it works for under this index. Without it the pause cannot
    // be requested, and the answer has to be a refusal, since a plain 1 would accept the server
    // unasked.
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr || !SSL_set_retry_verify(ssl)) {
        return 0;
    }
    // A positive answer with the retry flag set pauses the handshake; the handshake loop asks
    // the delegate and calls us again with its verdict.
    return 1;
}

int QFTCPSSLSocket::certificateCallback(SSL*, void* argument) {
    auto* self = static_cast<QFTCPSSLSocket*>(argument);
    // Answered is set only after presentClientIdentity has installed a certificate and key.
    // Returning 1 then lets OpenSSL continue with them.
    if (self->m_clientCertificate == ClientCertificate::Answered) {
        return 1;
    }
    self->m_clientCertificate = ClientCertificate::Asked;
    return -1; // pause: the handshake loop asks the delegate for an identity
}

// ---- handshake ------------------------------------------------------------------------------

void QFTCPSSLSocket::performHandshakeWithTimeout(int seconds) {
    const double start = QFSocketTimeout::nowSeconds();
    for (;;) {
        // The limit covers the whole handshake, including the time the delegate takes to answer.
        // With a limit of 300 seconds, 12.5 seconds gone leave 287.5, so the waits below get
        // 287500 ms; an answer that comes after 310 seconds ends in the timeout on the next pass,
        // even if it accepts the server. A limit of zero or less fails at once.
        const double left = start + seconds - QFSocketTimeout::nowSeconds();
        if (left <= 0) {
            log(QStringLiteral("SSL handshake timed out"));
            close();
            return;
        }
        int result = 0;
        int error = SSL_ERROR_NONE;
        QString failure;
        {
            // The session is held only for the OpenSSL calls in this block. The flush, the
            // questions to the delegate and close all come after it is released, so a slow answer
            // does not keep the session in use.
            QFTLSSession::Use use(*m_session);
            if (use.get() == nullptr) {
                return; // closed meanwhile
            }
            // SSL_get_error also looks at this thread's error queue, so an old entry left by
            // another call could turn a harmless pause into a reported failure.
            ERR_clear_error();
            result = SSL_do_handshake(use.get());
            error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(use.get(), result);
            if (result == 1) {
                // The session watched the handshake's messages for the server's hello; its
                // records from now on need no watching.
                SSL_set_msg_callback(use.get(), nullptr);
            }
            if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL ||
                error == SSL_ERROR_ZERO_RETURN) {
                // An empty queue means that OpenSSL has no error of its own to name, which is the
                // case when the stream simply ended.
                failure = ERR_peek_error() != 0 ? describeFailure()
                                                : QStringLiteral("the connection was closed");
            }
        }
        // Runs whatever the result was: OpenSSL writes to memory, so the last message of a
        // finished handshake, or the alert of a failed one, reaches the peer only when it is
        // flushed.
        const QFTLSSession::IO flushed = m_session->flushOutgoing();
        // A null string stands for "no failure so far". A more exact reason found above is
        // therefore kept, and a handshake that OpenSSL calls complete still fails if its output
        // could not be sent.
        if (failure.isNull() &&
            (flushed == QFTLSSession::IO::Closed || flushed == QFTLSSession::IO::Failed)) {
            failure = QStringLiteral("the connection was closed");
        }
        if (!failure.isNull()) {
            // A reset under the handshake reads as an end of stream to OpenSSL: say which.
            if (const QFStatus broken = m_session->failure();
                broken.failed() && broken.error().domain == QStringLiteral("posix")) {
                failure = broken.error().message;
            }
            log(QStringLiteral("SSL handshake failed: %1").arg(failure));
            close();
            return;
        }
        if (result == 1) {
            return;
        }
        switch (error) {
        case SSL_ERROR_WANT_READ:
            // Incoming bytes are tried first only when nothing waits to go out. If WouldBlock
            // comes back, or output is still queued, the loop waits for the transport instead of
            // spinning.
            if (!m_session->hasPendingOutput() &&
                m_session->pullIncoming() != QFTLSSession::IO::WouldBlock) {
                continue; // new bytes, or an end the session has to notice
            }
            if (!m_session->waitForTransport(static_cast<int>(left * 1000))) {
                log(QStringLiteral("SSL handshake failed: %1").arg(QFError::errnoText(errno)));
                close();
                return;
            }
            continue;
        case SSL_ERROR_WANT_WRITE:
            m_session->waitForTransport(static_cast<int>(left * 1000));
            continue;
        case SSL_ERROR_WANT_RETRY_VERIFY: {
            const auto delegate = m_delegate.lock();
            // With no delegate the chain stays null and the socket closes, so no server is
            // accepted without someone to judge it. The local shared_ptr keeps the delegate alive
            // while it is being asked.
            const std::shared_ptr<QFCertificate> chain = delegate ? getPeerCertificates() : nullptr;
            if (!chain) {
                close();
                return;
            }
            // Weak crypto is refused whatever the delegate would say: a user who accepts an
            // unknown server accepts its identity, not a key anyone could break. So nobody is
            // asked about such a chain.
            if (const QString weakness = chain->weakness(); !weakness.isNull()) {
                m_serverVerdict = ServerVerdict::Rejected;
                const QString text =
                    QStringLiteral("Peer certificate chain is too weak: %1").arg(weakness);
                log(text);
                QFLog::error(kSubsystem, text);
                close();
                return;
            }
            if (!delegate->verifySSLServerCertificate(chain)) {
                m_serverVerdict = ServerVerdict::Rejected;
                QFLog::error(kSubsystem,
                             QStringLiteral("Peer certificate was rejected by the delegate"));
                log(QStringLiteral("SSL handshake failed: the server's certificate was not "
                                   "accepted"));
                close();
                return;
            }
            // The next pass enters SSL_do_handshake again, where verifyCallback finds this verdict
            // and lets the handshake go on.
            m_serverVerdict = ServerVerdict::Accepted;
            continue;
        }
        case SSL_ERROR_WANT_X509_LOOKUP:
            // If no identity can be presented, the session ends; the handshake does not go on
            // without a client certificate.
            if (!presentClientIdentity()) {
                close();
                return;
            }
            continue;
        default:
            log(QStringLiteral("SSL handshake failed: %1").arg(describeFailure()));
            close();
            return;
        }
    }
}

QString QFTCPSSLSocket::describeFailure() {
    // The queue is only peeked at here, because errorText in the notice below empties it. Swapping
    // the two would leave nothing to describe.
    const QString words = QFTLSHandshakeFailure::describe(
        ERR_peek_error(), m_session->serverHelloVersion(), m_session->heardFromPeer());
    // OpenSSL's own lines, with their codes, are for whoever reads the system log.
    QFLog::notice(
        kSubsystem,
        QStringLiteral("TLS handshake failed: %1 (%2)").arg(words, QFOpenSSL::errorText()));
    return words;
}

bool QFTCPSSLSocket::presentClientIdentity() {
    log(QStringLiteral("Client certificate requested by server"));
    const auto delegate = m_delegate.lock();
    if (!delegate) {
        return false;
    }
    const std::shared_ptr<QFIdentity> clientIdentity = delegate->clientSSLIdentityNeeded();
    {
        // The identity is stored before it is used, so that close can find it and remove its key
        // even when a later step fails. The lock is needed because close may run on another
        // thread.
        std::scoped_lock lock(m_identityLock);
        m_clientIdentity = clientIdentity;
    }
    if (!clientIdentity) {
        log(QStringLiteral(
            "Client Certificate and/or Private Key was invalid or in an unknown format"));
        return false;
    }
    // The key stays in the registry for the whole session; close removes it.
    clientIdentity->setAutoRemoveFromKeychain(false);
    const QFSharedPlatformIdentity identity = clientIdentity->secIdentityRef();
    const std::shared_ptr<QFCertificate> certificate = clientIdentity->certificate();
    int status = -50; // no identity to present: a parameter error, like the platform's
    bool set = false;
    {
        QFTLSSession::Use use(*m_session);
        if (identity && certificate && use.get() != nullptr) {
            QFX509StackPtr chain(sk_X509_new_null());
            const QList<QFSharedX509> certificates = certificate->certificatesAsSecCertificateRef();
            // Starts at 1 because entry 0 is the leaf, which is passed separately as the
            // certificate. For a list of leaf, intermediate and root, the stack gets the last two.
            // Each gets an extra reference, since the stack's deleter frees its elements while the
            // shared handles keep their own.
            for (qsizetype i = 1; chain && i < certificates.size(); ++i) {
                X509_up_ref(certificates.at(i).get());
                sk_X509_push(chain.get(), certificates.at(i).get());
            }
            ERR_clear_error();
            // Installs certificate, key and chain in one call, which also checks that the key
            // belongs to the certificate. The final 1 lets them replace any already set.
            set = chain && SSL_use_cert_and_key(use.get(), identity->certificate.get(),
                                                identity->privateKey.get(), chain.get(), 1) == 1;
            if (!set) {
                // The newest error gives the status for the log. Clearing the queue afterwards
                // keeps these entries out of later error reports.
                status = static_cast<int>(ERR_GET_REASON(ERR_peek_last_error()));
                ERR_clear_error();
            }
        }
    }
    if (!set) {
        log(QStringLiteral("SSLSetCertificate err %1\n").arg(status));
        return false;
    }
    m_clientCertificate = ClientCertificate::Answered;
    log(QStringLiteral("Client certificate and private key set"));
    log(QStringLiteral("Client Certificate Common Name: %1").arg(certificate->commonName()));
    return true;
}

std::shared_ptr<QFCertificate> QFTCPSSLSocket::getPeerCertificates() const {
    if (!isOpen()) {
        return nullptr;
    }
    QFTLSSession::Use use(*m_session);
    // The chain is borrowed from the session, so it is read while `use` holds the session. The
    // added references let the returned certificates outlive it.
    STACK_OF(X509)* chain = use.get() != nullptr ? SSL_get_peer_cert_chain(use.get()) : nullptr;
    if (chain == nullptr || sk_X509_num(chain) == 0) {
        return nullptr;
    }
    QList<QFSharedX509> handles;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x509 = sk_X509_value(chain, i);
        X509_up_ref(x509); // each certificate holds its own reference
        handles.append(QFOpenSSL::shareX509(x509));
    }
    return QFCertificate::chainWithSecCertificateRefs(handles);
}

// ---- writing --------------------------------------------------------------------------------

qint64 QFTCPSSLSocket::sendRawData(const void* bytes, int length, bool waitForAll, int timeout) {
    // The send and read calls below share this pattern: a LoopStream for one call, with the given
    // timeout passed as a total limit. sendBuffer names no limit of its own.
    LoopStream stream(*this);
    return QFStreamLoops::sendBytes(stream, bytes, length, waitForAll,
                                    QFStreamLoops::Limit::total(timeout));
}

qint64 QFTCPSSLSocket::sendBuffer(QFBuffer& buffer, bool waitForAll) {
    LoopStream stream(*this);
    return QFStreamLoops::sendBuffer(stream, buffer, waitForAll);
}

bool QFTCPSSLSocket::sendString(const QString& text, int timeout) {
    LoopStream stream(*this);
    return QFStreamLoops::sendText(stream, text, QFStreamLoops::Limit::total(timeout));
}

// ---- reading --------------------------------------------------------------------------------

qint64 QFTCPSSLSocket::readData(quint32 count, QFBuffer& toBuffer) {
    if (count == 0) {
        return 0;
    }
    // One call moves at most 64 KiB however much is asked for: a count of 200000 gets a scratch
    // area of 65536 bytes. A caller that wants more has to call again.
    std::vector<char> scratch(std::min<qint64>(count, kMaxRecordBatch));
    const qint64 received = m_session->read(scratch.data(), static_cast<qint64>(scratch.size()));
    if (received < 0) {
        close();
        return -1;
    }
    if (received > 0 && !toBuffer.writeRawData(scratch.data(), received)) {
        QFLog::error(kSubsystem,
                     QStringLiteral("Error: Socket data could not be written to buffer"));
    }
    return received;
}

qint64 QFTCPSSLSocket::readDataWhileAvailable(quint32 maximum, QFBuffer& toBuffer) {
    qint64 total = 0;
    while (toBuffer.availableLength() > 0) {
        // `maximum` limits a single read, not the total, and shrinks with the room left. With 100
        // bytes free and a maximum of 4096 the first read asks for 100; if 60 arrive, the next
        // asks for 40. The result never exceeds the old maximum, so the cast loses nothing.
        maximum = static_cast<quint32>(std::min<qint64>(toBuffer.availableLength(), maximum));
        const qint64 received = readData(maximum, toBuffer);
        if (received < 0) {
            return -1;
        }
        total += received;
        if (!m_session->holdsInput()) {
            break;
        }
    }
    return total;
}

qint64 QFTCPSSLSocket::readRawData(char* bytes, qint64 length) {
    // An unusable target gives 0, the same as "nothing ready", and leaves the socket open.
    if (bytes == nullptr || length <= 0) {
        return 0;
    }
    const qint64 received = m_session->read(bytes, length);
    if (received < 0) {
        close();
    }
    return received;
}

int QFTCPSSLSocket::flushPendingOutput() {
    switch (m_session->flushOutgoing()) {
    case QFTLSSession::IO::Done:
        // Done alone does not settle the answer; 0 is given only when the session also reports
        // nothing left to send.
        return m_session->hasPendingOutput() ? 1 : 0;
    case QFTLSSession::IO::WouldBlock:
        return 1;
    case QFTLSSession::IO::Closed:
    case QFTLSSession::IO::Failed:
        break;
    }
    return -1;
}

std::unique_ptr<QFBuffer> QFTCPSSLSocket::readDataTerminatedBy(const void* terminator,
                                                               int terminalLength, int timeout) {
    if (!isOpen()) {
        return nullptr;
    }
    LoopStream stream(*this);
    return QFStreamLoops::readTerminatedBy(stream, terminator, terminalLength,
                                           QFStreamLoops::Limit::total(timeout));
}

std::unique_ptr<QFBuffer> QFTCPSSLSocket::readDataTerminatedByString(const QString& terminator,
                                                                     int timeout) {
    if (!isOpen()) {
        return nullptr;
    }
    LoopStream stream(*this);
    return QFStreamLoops::readTerminatedByString(stream, terminator,
                                                 QFStreamLoops::Limit::total(timeout));
}

QString QFTCPSSLSocket::readStringTerminatedBy(const QString& terminator, int timeout) {
    if (!isOpen()) {
        return {};
    }
    LoopStream stream(*this);
    return QFStreamLoops::readString(stream, terminator, QFStreamLoops::Limit::total(timeout));
}

std::unique_ptr<QFBuffer> QFTCPSSLSocket::readDataUntilCloseWithTimeout(int timeout,
                                                                        qint64 maxLength) {
    if (!isOpen()) {
        return nullptr;
    }
    LoopStream stream(*this);
    return QFStreamLoops::readUntilClose(stream, maxLength, QFStreamLoops::Limit::total(timeout));
}

// ---- state ----------------------------------------------------------------------------------

bool QFTCPSSLSocket::isOpen() const {
    return m_session->isOpen();
}

void QFTCPSSLSocket::close() {
    // The session ends first, while the transport is still open, so that a close notification has
    // a way out.
    m_session->end();
    std::shared_ptr<QFIdentity> identityToRemove;
    {
        std::scoped_lock lock(m_identityLock);
        if (m_clientIdentity && m_clientIdentity->addedToKeychain() && !m_identityRemoved) {
            m_identityRemoved = true; // removed once, whichever thread closes first
            identityToRemove = m_clientIdentity;
        }
    }
    // The removal runs outside the lock, so clientIdentity is not held up by it. The flag set
    // above already keeps a second close from repeating it, and m_clientIdentity itself stays set
    // and readable.
    if (identityToRemove) {
        identityToRemove->removeFromKeychain();
    }
    const std::shared_ptr<QFTCPSocketClientProtocol> transport = m_session->transport();
    if (transport && transport->isOpen()) {
        transport->close(); // also wakes a reader blocked on it in another thread
    }
}

int QFTCPSSLSocket::fileDescriptor() const {
    const std::shared_ptr<QFTCPSocketClientProtocol> transport = m_session->transport();
    return transport ? transport->fileDescriptor() : -1;
}

QString QFTCPSSLSocket::cipher() const {
    if (!isOpen()) {
        return {};
    }
    QFTLSSession::Use use(*m_session);
    const SSL_CIPHER* current = use.get() != nullptr ? SSL_get_current_cipher(use.get()) : nullptr;
    if (current == nullptr) {
        return {};
    }
    // The protocol id is the two-byte number that TLS itself uses for the suite, for example
    // 0x1301 for TLS_AES_128_GCM_SHA256.
    return cipherToString(static_cast<quint16>(SSL_CIPHER_get_protocol_id(current) & 0xffff));
}

QString QFTCPSSLSocket::sslProtcol() const {
    if (!isOpen()) {
        return {};
    }
    QFTLSSession::Use use(*m_session);
    // SSL_version gives a value even before anything is negotiated, so a missing cipher is taken
    // as "no version yet".
    if (use.get() == nullptr || SSL_get_current_cipher(use.get()) == nullptr) {
        return {};
    }
    const int protocol = QFTLSNames::protocolNumber(SSL_version(use.get()));
    return protocol == 0 ? QString() : sslProtocolToString(protocol);
}

QString QFTCPSSLSocket::cipherSummary() const {
    if (!isOpen()) {
        return {};
    }
    // Each part checks the session again, so a close from another thread in between can leave one
    // or both of them empty.
    return QStringLiteral("%1, %2").arg(sslProtcol(), cipher());
}

QString QFTCPSSLSocket::sslProtocolToString(int protocol) {
    return QFTLSNames::sslProtocolToString(protocol);
}

QString QFTCPSSLSocket::cipherToString(quint16 cipher) {
    return QFTLSNames::cipherToString(cipher);
}

std::shared_ptr<QFIdentity> QFTCPSSLSocket::clientIdentity() const {
    std::scoped_lock lock(m_identityLock);
    return m_clientIdentity;
}

std::shared_ptr<QFTCPSSLSocketDelegate> QFTCPSSLSocket::delegate() const {
    return m_delegate.lock();
}

void QFTCPSSLSocket::setDelegate(const std::shared_ptr<QFTCPSSLSocketDelegate>& delegate) {
    // Only a weak reference is kept: the caller has to keep the delegate alive, at least through
    // the handshake, which fails once it needs an answer and finds none.
    m_delegate = delegate;
}

std::shared_ptr<QFTCPSocketClientProtocol> QFTCPSSLSocket::tcpSocket() const {
    return m_session->transport();
}

void QFTCPSSLSocket::setTcpSocket(const std::shared_ptr<QFTCPSocketClientProtocol>& transport) {
    m_session->setTransport(transport);
}
