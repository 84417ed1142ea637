/*
 * Runs `openssl s_server` as a child process and collects what it prints. Both constructors go
 * through start(), which tries up to five ports and sets m_port only once the child has printed
 * ACCEPT, so a port of 0 means it never started. output() and send() then work on that same child
 * until the destructor kills it.
 */
#include "tests/support/net/OpenSSLServer.h"

#include "tests/support/net/LoopbackPeer.h"
#include "tests/support/system/processes/ChildProcess.h"

#include <QDeadlineTimer>

OpenSSLServer::OpenSSLServer(const QStringList& arguments) {
    start(arguments, QString());
}

OpenSSLServer::OpenSSLServer(const QStringList& arguments, const QString& configuration) {
    start(arguments, configuration);
}

void OpenSSLServer::start(const QStringList& arguments, const QString& configuration) {
    for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
        const int port = LoopbackPeer::unusedPort();
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        if (!configuration.isEmpty()) {
            // A process environment replaces the inherited one as a whole, so the variable is
            // added to a copy of the system's.
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("OPENSSL_CONF"), configuration);
            m_process->setProcessEnvironment(environment);
        }
        killWithTest(*m_process);
        m_process->start(QStringLiteral("openssl"),
                         QStringList{QStringLiteral("s_server"), QStringLiteral("-accept"),
                                     QStringLiteral("127.0.0.1:%1").arg(port)} +
                             arguments);
        if (!m_process->waitForStarted(10000)) {
            continue;
        }
        QDeadlineTimer deadline(10000);
        m_output.clear();
        while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
            m_process->waitForReadyRead(static_cast<int>(deadline.remainingTime()));
            // Appended before the search, since ACCEPT may arrive split over two reads.
            m_output += m_process->readAll();
            if (m_output.contains("ACCEPT")) {
                m_port = port;
                break;
            }
        }
        if (m_port == 0) { // taken meanwhile, or refused its arguments: try another port
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
}

OpenSSLServer::~OpenSSLServer() {
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
}

QByteArray OpenSSLServer::output() {
    if (m_process) {
        // Waits at most 100 ms for news, so a caller expecting a certain line has to ask
        // repeatedly.
        m_process->waitForReadyRead(100);
        m_output += m_process->readAll();
    }
    return m_output;
}

bool OpenSSLServer::send(const QByteArray& bytes) {
    // True means that the child's input pipe took bytes, not that the TLS client has received
    // them.
    return m_process && m_process->write(bytes) == bytes.size() &&
           m_process->waitForBytesWritten(5000);
}
