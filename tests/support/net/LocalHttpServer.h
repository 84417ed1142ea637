/** @brief A scripted HTTP or HTTPS server on loopback for the application's web clients. */
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>

class QTcpServer;

/// Listens on 127.0.0.1 (a port the system picks) and answers each request by its path from a
/// table (404 for a path not in it), then closes the connection. Every request is recorded.
/// Serves from the thread's event loop: the test serves events while its client waits.
///
/// Thread contract: main test thread only.
class LocalHttpServer {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; ///< names in lower case
        QByteArray body;
    };
    struct Response {
        int status = 200;
        QByteArray body;
        /// A response that never comes: the connection is held open without an answer.
        bool hang = false;
    };

    /// Plain HTTP.
    LocalHttpServer();
    /// HTTPS with `certificateChainPEM` (leaf first) and its EC or RSA private key.
    LocalHttpServer(const QByteArray& certificateChainPEM, const QByteArray& keyPEM);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    bool listening() const;
    quint16 port() const;
    /// "http(s)://127.0.0.1:<port><path>".
    QString url(const QString& path) const;
    void setResponse(const QByteArray& path, const Response& response);
    QList<Request> requests() const;
    /// Stops listening; later connections are refused.
    void close();

    /// The table and the record, shared with the connections being served.
    struct State;

private:
    std::shared_ptr<State> m_state;
    std::unique_ptr<QTcpServer> m_server;
    bool m_secure = false;
};
