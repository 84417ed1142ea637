/*
 * Obtains a server's certificate by opening a TLS handshake whose delegate records the offered
 * chain and then refuses it. The asynchronous entry point copies its arguments into a detached
 * thread, which runs the blocking fetch and posts the bytes back to the main thread's event loop.
 * A failed connection, a handshake that offers no chain and a caught exception all end as an empty
 * byte array, so the callback has one negative answer to handle.
 */
#include "app/core/certificates/ServerCertificateFetch.h"

#include "framework/core/QFLog.h"
#include "framework/net/QFCertificate.h"
#include "framework/net/sockets/QFTCPSocket.h"
#include "framework/net/tls/QFTCPSSLSocket.h"
#include "framework/net/tls/QFTCPSSLSocketDelegate.h"

#include <QCoreApplication>
#include <QPointer>

#include <thread>

namespace {

/// Keeps the offered chain and rejects the server; drops the socket's log lines.
class CertificateCapture : public QFTCPSSLSocketDelegate {
public:
    bool verifySSLServerCertificate(const std::shared_ptr<QFCertificate>& chain) override {
        m_chain = chain;
        // The refusal is the planned outcome: the chain is already stored, so the fetch does not
        // need the handshake to succeed.
        return false;
    }
    std::shared_ptr<QFIdentity> clientSSLIdentityNeeded() override { return nullptr; }
    void appendToLog(qint64, const QString&) override {}
    std::shared_ptr<QFCertificate> chain() const { return m_chain; }

private:
    std::shared_ptr<QFCertificate> m_chain;
};

} // namespace

QByteArray ServerCertificateFetch::fetchBlocking(const QString& host, int port,
                                                 const Limits& limits) {
    const auto tcp = QFTCPSocket::socket();
    if (!tcp || !tcp->connectToHost(host, port, int(limits.connect.count()))) {
        return {};
    }
    const auto tls = QFTCPSSLSocket::socketWithTCPSocket(tcp);
    if (!tls) {
        return {};
    }
    const auto capture = std::make_shared<CertificateCapture>();
    // The delegate has to be in place before the handshake starts, or the chain would reach nobody
    // and the result would be empty.
    tls->setDelegate(capture);
    tls->setServerName(host);
    // The outcome is not examined, because a refused handshake is the normal case here; the
    // captured chain alone tells whether a certificate arrived.
    tls->performHandshakeWithTimeout(int(limits.handshake.count()));
    tls->close();
    return capture->chain() ? capture->chain()->certificateAsDER() : QByteArray();
}

void ServerCertificateFetch::start(const QString& host, int port, const Limits& limits,
                                   QObject* context,
                                   std::function<void(const QByteArray& der)> done) {
    // Everything is captured by value since the caller returns before the thread finishes. The
    // lambda is mutable so that the callback can be moved on into the queued call.
    std::thread([host, port, limits, guard = QPointer<QObject>(context),
                 done = std::move(done)]() mutable {
        // Declared outside the try block so that a caught exception still delivers an answer, an
        // empty one.
        QByteArray der;
        try {
            der = fetchBlocking(host, port, limits);
        } catch (const std::exception& error) {
            QFLog::error(QStringLiteral("app.certificates"),
                         QStringLiteral("server certificate of %1: %2")
                             .arg(host, QString::fromUtf8(error.what())));
        }
        // The answer goes to the main thread; a context gone meanwhile drops it.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, der, done = std::move(done)] {
                // This test runs in the main thread's event loop directly before the call, so a
                // context living on that thread cannot vanish between the two.
                if (guard) {
                    done(der);
                }
            },
            Qt::QueuedConnection);
    }).detach();
}
