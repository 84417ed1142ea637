/*
 * Answers HTTP requests on loopback from a table of paths, in plain text or over TLS. Both
 * constructors set up a listening server that passes its pending sockets to serve(), which gathers
 * bytes until a whole request is there, records it, looks its path up and writes the answer. The
 * table and the record sit in one State shared by the server object and the connection handlers,
 * so a response set later applies to the next request parsed. No thread is started here: progress
 * needs the event loop.
 */
#include "tests/support/net/LocalHttpServer.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

struct LocalHttpServer::State {
    QHash<QByteArray, Response> responses;
    QList<Request> requests;
};

namespace {

// Checked only while the blank line that ends the head is missing, so a 70,000-byte body behind a
// short head still passes.
constexpr qsizetype kHeadLimit = 64 * 1024;

// A status without its own case, such as 500, goes out as "500 Status".
QByteArray reasonOf(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

/// Reads one request from `socket` as it arrives and answers it from `state`'s table.
void serve(QTcpSocket* socket, const std::shared_ptr<LocalHttpServer::State>& state) {
    // connect() stores a copy of the handler while the direct call below uses the local one; the
    // shared buffer lets both append to the same bytes.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    const auto readRequest = [socket, buffer, state] {
        buffer->append(socket->readAll());
        const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (buffer->size() > kHeadLimit) {
                socket->abort();
            }
            return;
        }
        LocalHttpServer::Request request;
        const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
        // value() gives an empty array for a missing part, so a malformed first line yields an
        // empty method or path instead of an out-of-range access.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) {
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
            }
        }
        // Without the header this is 0, and the request is complete at the end of its head.
        const qsizetype length = request.headers.value("content-length").toLongLong();
        // With the blank line at offset 100 and a length of 5, 109 bytes must have arrived; until
        // then the next readyRead tries again.
        if (buffer->size() < headEnd + 4 + length) {
            return;
        }
        request.body = buffer->mid(headEnd + 4, length);
        buffer->clear();
        state->requests.append(request);
        const auto found = state->responses.constFind(request.path);
        const LocalHttpServer::Response response =
            found != state->responses.cend() ? *found : LocalHttpServer::Response{404, "missing"};
        // The request is already recorded, so a test can see that it came although no answer
        // follows.
        if (response.hang) {
            return;
        }
        socket->write("HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      reasonOf(response.status) +
                      "\r\nContent-Length: " + QByteArray::number(response.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + response.body);
        // Closes only after the pending answer bytes have been written, whereas abort() would
        // discard them.
        socket->disconnectFromHost();
    };
    QObject::connect(socket, &QTcpSocket::readyRead, socket, readRequest);
    // A TLS socket may hold the request already: it was read during the handshake.
    if (socket->bytesAvailable() > 0) {
        readRequest();
    }
}

} // namespace

LocalHttpServer::LocalHttpServer()
    : m_state(std::make_shared<State>()), m_server(std::make_unique<QTcpServer>()) {
    QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, m_server.get(),
                     [server = m_server.get(), state = m_state] {
                         while (QTcpSocket* socket = server->nextPendingConnection()) {
                             serve(socket, state);
                         }
                     });
    m_server->listen(QHostAddress::LocalHost);
}

LocalHttpServer::LocalHttpServer(const QByteArray& certificateChainPEM, const QByteArray& keyPEM)
    : m_state(std::make_shared<State>()), m_secure(true) {
    auto server = std::make_unique<QSslServer>();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certificateChainPEM);
    if (!chain.isEmpty()) {
        configuration.setLocalCertificateChain(chain);
    }
    // QSslKey must be told the algorithm and is null when the PEM holds another kind, so RSA is
    // tried second.
    QSslKey key(keyPEM, QSsl::Ec);
    if (key.isNull()) {
        key = QSslKey(keyPEM, QSsl::Rsa);
    }
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(configuration);
    QObject::connect(server.get(), &QTcpServer::pendingConnectionAvailable, server.get(),
                     [raw = server.get(), state = m_state] {
                         while (QTcpSocket* socket = raw->nextPendingConnection()) {
                             serve(socket, state);
                         }
                     });
    server->listen(QHostAddress::LocalHost);
    m_server = std::move(server);
}

LocalHttpServer::~LocalHttpServer() = default;

bool LocalHttpServer::listening() const {
    return m_server->isListening();
}

quint16 LocalHttpServer::port() const {
    return m_server->serverPort();
}

QString LocalHttpServer::url(const QString& path) const {
    // The path goes in last, so a "%20" in it cannot be taken for a placeholder by a later arg().
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(m_secure ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(port())
        .arg(path);
}

// The key is compared with the whole request target: "/a?x=1" does not find a response set for
// "/a".
void LocalHttpServer::setResponse(const QByteArray& path, const Response& response) {
    m_state->responses.insert(path, response);
}

QList<LocalHttpServer::Request> LocalHttpServer::requests() const {
    return m_state->requests;
}

void LocalHttpServer::close() {
    m_server->close();
}
