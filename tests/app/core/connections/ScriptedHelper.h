/** @brief What the vendor driver's tests share: a delegate that records what the driver reports,
 *  and a helper played on a unix socket of the test's own. */
#pragma once

#include "app/core/connections/QFVPNGUIConnectionDelegate.h"
#include "app/core/connections/VPNGUIConnection.h"
#include "framework/core/QFFileDescriptor.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"
#include "framework/ipc/QFTolvaneIPCDelegate.h"
#include "tests/support/Eventually.h"

#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// Gives driver tests both ends to watch: a delegate that collects what the driver reports, and a
// helper that accepts channels on a unix socket and answers the driver's commands. The accept
// thread wraps a client in an IPC channel with the helper as its delegate; commands then reach
// processCommand(), which records them and replies to start requests, while the test pushes events
// through send(). The helper has to be owned by a shared_ptr before listen(), because channels
// take their delegate from weak_from_this(). Callbacks and test code can run on different threads,
// so the shared lists sit behind a mutex.
class RecordingDriverDelegate : public QFVPNGUIConnectionDelegate {
public:
    void stateChanged(qint64 state, VPNGUIConnection&) override {
        const std::scoped_lock lock(m_lock);
        states.append(state);
    }
    void logChanged(qint64, const QString& line, VPNGUIConnection&) override {
        const std::scoped_lock lock(m_lock);
        lines.append(line);
    }
    // Records the reference and gives no answer, so credentials the driver waits for have to come
    // from the test.
    void needUsernamePassword(const QString& reference, VPNGUIConnection&, const QString&,
                              const QString&) override {
        const std::scoped_lock lock(m_lock);
        credentialRequests.append(reference);
    }
    void usernamePasswordAuthFailed(VPNGUIConnection&) override {
        const std::scoped_lock lock(m_lock);
        ++authFailures;
    }
    QList<qint64> statesSeen() {
        const std::scoped_lock lock(m_lock);
        return states;
    }
    // Counts lines, not occurrences: a line holding the text twice counts once, and an empty text
    // matches every line.
    qsizetype linesContaining(const QString& text) {
        const std::scoped_lock lock(m_lock);
        return std::count_if(lines.cbegin(), lines.cend(),
                             [&](const QString& line) { return line.contains(text); });
    }
    QStringList credentialRequestsSeen() {
        const std::scoped_lock lock(m_lock);
        return credentialRequests;
    }

    std::mutex m_lock; // guards the fields below
    QList<qint64> states;
    QStringList lines;
    QStringList credentialRequests;
    // Has no locking accessor: a reader takes m_lock itself while the driver may still report.
    int authFailures = 0;
};

/// Plays the helper: accepts channels on a unix socket, answers "startOstrelleSSL" with a
/// connection id (after an optional hold), records every request and lets the test send the
/// engine's events on the latest channel.
class ScriptedHelper : public QFTolvaneIPCDelegate,
                       public std::enable_shared_from_this<ScriptedHelper> {
public:
    struct Request {
        QString command;
        QVariantMap content;
    };

    explicit ScriptedHelper(QString path) : m_path(std::move(path)) {}
    ~ScriptedHelper() override {
        // Must come before the join: the accept thread blocks in accept4() until the listener is
        // shut down, so joining first would hang.
        stop();
        // Not joinable when listen() was never called or failed, as the thread starts only after
        // both socket calls succeed.
        if (m_acceptThread.joinable()) {
            m_acceptThread.join();
        }
    }

    bool listen() {
        m_listener = QFFileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = m_path.toLocal8Bit();
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        // A path that already exists makes bind() fail, so each helper needs a path of its own.
        if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener.get(), 8) != 0) {
            return false;
        }
        // The helper outlives the thread: its destructor joins it.
        m_acceptThread = std::thread([this, fd = m_listener.get()] {
            while (true) {
                const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                // Any accept failure ends the thread, including the one stop() causes by shutting
                // the listener down.
                if (client < 0) {
                    return;
                }
                auto channel = QFTolvaneIPCConnection::ipcConnectionWithConnection(
                    QFFileDescriptor(client), weak_from_this());
                const std::scoped_lock lock(m_lock);
                // Keeps the channel alive and in order of arrival, so the last item is the newest
                // client, which send() relies on. Channels stay listed after their client
                // disconnects.
                m_channels.append(channel);
            }
        });
        return true;
    }
    // Shuts the socket down without closing it, so the descriptor number cannot be reused while
    // the accept thread still holds it. Without a listener it does nothing.
    void stop() {
        if (m_listener.get() >= 0) {
            ::shutdown(m_listener.get(), SHUT_RDWR);
        }
    }

    bool validateCommand(const QVariant&, const QVariant&) override { return true; }
    std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap& content,
                   const std::shared_ptr<QFTolvaneIPCConnection>&) override {
        // Returns before anything is recorded, so pings never show up in requests().
        if (command == QStringLiteral("ping")) {
            return std::nullopt;
        }
        int attempt = 0;
        std::optional<QVariantMap> reply;
        {
            const std::scoped_lock lock(m_lock);
            m_requests.append({command, content});
            if (command != QStringLiteral("startOstrelleSSL")) {
                return std::nullopt;
            }
            // Counts every start, also one answered with a scripted reply: the second start gets
            // attempt 2 and, if accepted, the id "U2". The reply is copied here too, so one set
            // during the hold applies to later starts only.
            attempt = ++m_starts;
            reply = m_startReply;
        }
        // Waits with m_lock released, so the test can still read requests and send events during
        // the hold. The result is ignored: the reply goes out after the time-out as well.
        eventually([&] { return !m_holdStart.load(); }, std::chrono::seconds(10));
        if (reply) {
            return reply;
        }
        return QVariantMap{{QStringLiteral("status"), QStringLiteral("OK")},
                           {QStringLiteral("connectionUUID"), QStringLiteral("U%1").arg(attempt)}};
    }
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {}
    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {}

    /// Sends an engine event on the latest channel.
    void send(const QString& command, const QVariantMap& content) {
        // Copied under the lock and used after it, so sending does not block the accept thread or
        // the recording of requests.
        std::shared_ptr<QFTolvaneIPCConnection> channel;
        {
            const std::scoped_lock lock(m_lock);
            channel = m_channels.isEmpty() ? nullptr : m_channels.constLast();
        }
        // A failed assertion returns from send() only: the test is marked as failed but its body
        // goes on.
        ASSERT_TRUE(channel);
        channel->sendMessageAndDontWait(command, content);
    }
    void state(qint64 state) {
        send(QStringLiteral("vpnStateChanged"), {{QStringLiteral("state"), state}});
    }
    void needString(const QString& reference, const QString& data = {}) {
        send(QStringLiteral("vpnNeedString"),
             {{QStringLiteral("reference"), reference}, {QStringLiteral("data"), data}});
    }
    QList<Request> requests(const QString& command) {
        const std::scoped_lock lock(m_lock);
        QList<Request> found;
        for (const Request& request : std::as_const(m_requests)) {
            if (request.command == command) {
                found.append(request);
            }
        }
        return found;
    }
    void holdStart(bool hold) { m_holdStart = hold; }
    /// The reply to every later start request in place of an accepted start.
    void replyToStarts(QVariantMap reply) {
        const std::scoped_lock lock(m_lock);
        m_startReply = std::move(reply);
    }

private:
    const QString m_path;
    QFFileDescriptor m_listener;
    std::thread m_acceptThread;
    std::atomic<bool> m_holdStart{false};
    std::mutex m_lock; // guards m_channels, m_requests, m_starts, m_startReply
    QList<std::shared_ptr<QFTolvaneIPCConnection>> m_channels;
    QList<Request> m_requests;
    int m_starts = 0;
    std::optional<QVariantMap> m_startReply;
};
