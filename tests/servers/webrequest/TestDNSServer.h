/** @brief A DNS server for tests: A records from a table, in a network namespace. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <thread>

/// Answers A queries for the names of its table (case-insensitive) with their addresses in table
/// order; other names get NXDOMAIN, other types an empty answer. Serves on its own thread until
/// destroyed. Made on the test's main thread.
class TestDNSServer {
public:
    TestDNSServer(const QString& namespaceName, const QString& address,
                  QMap<QString, QStringList> records);
    ~TestDNSServer();
    TestDNSServer(const TestDNSServer&) = delete;
    TestDNSServer& operator=(const TestDNSServer&) = delete;

    bool isReady() const { return m_ready; }
    int queries() const { return m_queries.load(); }

private:
    void serve();

    QMap<QString, QStringList> m_records; ///< written before the thread starts
    QFFileDescriptor m_socket;
    QFFileDescriptor m_wake;
    std::atomic<int> m_queries = 0;
    std::thread m_thread;
    bool m_ready = false;
};
