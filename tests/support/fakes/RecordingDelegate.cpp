/*
 * Logs each command with a snapshot of its channel's access limit and peer, then lets the test's
 * process callback produce the answer.
 */
#include "tests/support/fakes/RecordingDelegate.h"

#include "framework/ipc/QFTolvaneIPCConnection.h"

std::optional<QVariantMap>
RecordingDelegate::processCommand(const QString& command, const QVariantMap& content,
                                  const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    {
        std::scoped_lock lock(m_requestsLock);
        m_requests.push_back({command, content, client && client->shouldLimitAccess(),
                              client ? client->peerCredentials() : QFPeerCredentials{}});
        m_lastClient = client;
    }
    // Runs after the lock is released, so the callback may call requests() or lastClient() without
    // deadlocking on the non-recursive mutex.
    return process(command, content);
}

std::vector<RecordingDelegate::Request> RecordingDelegate::requests() const {
    std::scoped_lock lock(m_requestsLock);
    return m_requests;
}

std::shared_ptr<QFTolvaneIPCConnection> RecordingDelegate::lastClient() const {
    std::scoped_lock lock(m_requestsLock);
    return m_lastClient.lock();
}
