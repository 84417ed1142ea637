/** @brief The test server as a child process of a test. */
#include "tests/servers/ostrelle/support/OstrelleServerProcess.h"

#include "tests/servers/ostrelle/support/TestCertificates.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"
#include "tests/support/Eventually.h"

#include <QFile>
#include <QSaveFile>

#include <gtest/gtest.h>

#include <signal.h>

// Runs the test server as a child process and talks to it through two files in a temporary folder:
// the server appends to the event log, which the waiting and searching methods read afresh each
// time, and the test replaces the control file. The constructor only assembles the arguments and
// launches the program, so a caller waits with waitUntilListening() before connecting. The
// caller's arguments come last, after the fixed ones. stop() ends the process and gives its status
// once.
OstrelleServerProcess::OstrelleServerProcess(const QString& networkNamespace,
                                             const QString& certificate, const QString& key,
                                             const QStringList& arguments) {
    QStringList all{QStringLiteral("--cert"),      certificate,
                    QStringLiteral("--key"),       key,
                    QStringLiteral("--event-log"), m_folder.filePath(QStringLiteral("events.log")),
                    QStringLiteral("--control"),   m_folder.filePath(QStringLiteral("control"))};
    if (!networkNamespace.isEmpty()) {
        all += {QStringLiteral("--netns"), networkNamespace};
    }
    all += arguments;
    m_process = std::make_unique<ChildProcess>(QStringLiteral(OSTRELLE_TEST_SERVER_PROGRAM), all);
}

// Stopping here, before the members go, keeps the folder with the log and control file in place
// until the server has ended.
OstrelleServerProcess::~OstrelleServerProcess() {
    stop();
}

std::unique_ptr<OstrelleServerProcess>
OstrelleServerProcess::startLoginServer(const TestNamespacePair& namespaces,
                                        const TestCertificates& certificates, const QString& user,
                                        const QString& password, const QStringList& extra) {
    auto server = std::make_unique<OstrelleServerProcess>(
        namespaces.serverNamespace(), certificates.serverCertificate(), certificates.serverKey(),
        QStringList{QStringLiteral("--user"), user, QStringLiteral("--password"), password,
                    QStringLiteral("--dns"), QStringLiteral("10.213.0.53"),
                    QStringLiteral("--route"), QStringLiteral("10.213.0.0/255.255.255.0")} +
            extra);
    // EXPECT_TRUE marks the test as failed but doesn't end it, so the caller still gets a server
    // object, whose event log can show what went wrong.
    EXPECT_TRUE(server->waitUntilListening());
    return server;
}

// A second call finds no process and gives nothing, which lets a test stop the server itself and
// leave the destructor with no work.
std::optional<int> OstrelleServerProcess::stop() {
    if (!m_process) {
        return std::nullopt;
    }
    // A server that has already ended gets no signal, but is still waited for to collect its
    // status.
    if (m_process->isRunning()) {
        m_process->signal(SIGTERM);
    }
    auto status = m_process->waitForExit(std::chrono::seconds(5));
    m_process.reset(); // kills and reaps it if it is still there
    return status;
}

// The wait also ends when the process does, so a server that fails at start doesn't cost the full
// 20 s. The second look at the log then tells which of the two ended the wait.
bool OstrelleServerProcess::waitUntilListening() {
    // A server started beside busy loops on the same two cores has taken more than 5 s.
    return eventually(
               [this] { return !isRunning() || events().contains(QStringLiteral("LISTENING")); },
               std::chrono::seconds(20)) &&
           events().contains(QStringLiteral("LISTENING"));
}

// A log that can't be opened, for instance because the server hasn't created it yet, reads as
// empty, so the polling callers just try again.
QString OstrelleServerProcess::events() const {
    QFile file(m_folder.filePath(QStringLiteral("events.log")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// Searches the whole log, so an event from before the call counts too; to wait for a repeat, the
// text must differ from the earlier line.
bool OstrelleServerProcess::waitForEvent(const QString& text,
                                         std::chrono::milliseconds limit) const {
    return eventually([&] { return events().contains(text); }, limit);
}

QString OstrelleServerProcess::eventLine(const QString& text) const {
    const QStringList lines = events().split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.contains(text)) {
            return line;
        }
    }
    return {};
}

bool OstrelleServerProcess::writeControl(const QString& text) {
    // QSaveFile writes to a temporary file and renames it on commit(), so a server reading at that
    // moment sees the old text or the new one, never half of it.
    QSaveFile file(m_folder.filePath(QStringLiteral("control")));
    return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0 && file.commit();
}
