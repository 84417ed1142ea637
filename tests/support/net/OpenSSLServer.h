/** @brief `openssl s_server` on a free loopback port, as a real TLS peer for tests. */
#pragma once

#include <QProcess>
#include <QStringList>

#include <memory>

/// Starts `openssl s_server -accept 127.0.0.1:<port>` with the given further arguments and waits
/// (bounded) until it accepts. Its standard input stays open for the server's lifetime. Killed and
/// reaped on destruction. Main test thread only.
class OpenSSLServer {
public:
    explicit OpenSSLServer(const QStringList& arguments);
    /// The same with `configuration` as the server's OpenSSL configuration file (OPENSSL_CONF):
    /// how a server loads keys its default security level refuses.
    OpenSSLServer(const QStringList& arguments, const QString& configuration);
    ~OpenSSLServer();
    OpenSSLServer(const OpenSSLServer&) = delete;
    OpenSSLServer& operator=(const OpenSSLServer&) = delete;

    bool started() const { return m_port != 0; }
    int port() const { return m_port; }
    /// What the server printed so far (its standard output and error).
    QByteArray output();
    /// Feeds the server's standard input, which a server without -rev or -www sends to its
    /// client. Lines must not start with one of s_server's command letters.
    bool send(const QByteArray& bytes);

private:
    void start(const QStringList& arguments, const QString& configuration);

    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    int m_port = 0;
};
