/** @brief A client and a server network namespace joined by a veth pair, made and removed by a
 * test. */
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

/// Runs a program to its end (10 s at most); its exit status, or -1.
int runTool(const QString& program, const QStringList& arguments);

/// Runs `work` on the calling thread while it is inside the named namespace; sockets it creates
/// stay in that namespace. False when the namespace could not be entered or left.
bool runInNamespace(const QString& name, const std::function<void()>& work);

/// Two namespaces with unique names, loopback up in both, and a veth pair between them:
/// client side `clientAddress()` and server side `serverAddress()` on a /30. Everything is
/// removed on destruction. Needs root. Main test thread.
class TestNamespacePair {
public:
    TestNamespacePair();
    ~TestNamespacePair();
    TestNamespacePair(const TestNamespacePair&) = delete;
    TestNamespacePair& operator=(const TestNamespacePair&) = delete;

    bool isReady() const { return m_ready; }
    const QString& clientNamespace() const { return m_client; }
    const QString& serverNamespace() const { return m_server; }
    /// The veth device names inside each namespace.
    const QString& clientDevice() const { return m_clientDevice; }
    const QString& serverDevice() const { return m_serverDevice; }
    static QString clientAddress() { return QStringLiteral("198.18.7.2"); }
    static QString serverAddress() { return QStringLiteral("198.18.7.1"); }

private:
    QString m_client;
    QString m_server;
    QString m_clientDevice;
    QString m_serverDevice;
    bool m_ready = false;
};
