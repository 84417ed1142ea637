/** @brief The test server as a child process of a test, with its event log. */
#pragma once

#include "tests/support/system/processes/ChildProcess.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

class TestCertificates;
class TestNamespacePair;

/// Starts ostrelle_test_server inside `networkNamespace` (none: the caller's own), listening on
/// port 443 of every address there unless `arguments` say otherwise, with `--event-log` and
/// `--control` pointing into a temporary folder, plus `arguments`. Stops it with SIGTERM (SIGKILL
/// after 5 s) on destruction. Main test thread.
class OstrelleServerProcess {
public:
    OstrelleServerProcess(const QString& networkNamespace, const QString& certificate,
                          const QString& key, const QStringList& arguments);
    ~OstrelleServerProcess();
    /// The server the end-to-end tests log in to: in the server namespace of `namespaces` with
    /// the server identity of `certificates`, taking `user` and `password`, giving the tunnel
    /// the name server 10.213.0.53 and the route 10.213.0.0/24, with `extra` arguments after
    /// those. The calling test fails when it does not come to listen.
    static std::unique_ptr<OstrelleServerProcess>
    startLoginServer(const TestNamespacePair& namespaces, const TestCertificates& certificates,
                     const QString& user, const QString& password, const QStringList& extra = {});
    OstrelleServerProcess(const OstrelleServerProcess&) = delete;
    OstrelleServerProcess& operator=(const OstrelleServerProcess&) = delete;

    /// True once the server logged LISTENING (within 20 s); false when it ended or never did.
    bool waitUntilListening();
    bool isRunning() { return m_process && m_process->isRunning(); }
    void signal(int number) { m_process->signal(number); }
    /// Stops the server and waits for it; its exit status.
    std::optional<int> stop();

    /// The event log so far.
    QString events() const;
    /// True once a line containing `text` is in the event log.
    bool waitForEvent(const QString& text,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    /// The first event line containing `text`, or an empty string.
    QString eventLine(const QString& text) const;
    /// Replaces the control file, which the server reads for each new connection.
    bool writeControl(const QString& text);

private:
    QTemporaryDir m_folder;
    std::unique_ptr<ChildProcess> m_process;
};
