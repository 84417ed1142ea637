/** @brief A channel delegate for tests: records what it hears, answers as the test tells it. */
#pragma once

#include "framework/ipc/QFTolvaneIPCDelegate.h"
#include "framework/platform/process/QFPeerCredentials.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

class RecordingDelegate : public QFTolvaneIPCDelegate {
public:
    struct Request {
        QString command;
        QVariantMap content;
        bool limited = false;   ///< the channel's limited-access mark when the request arrived
        QFPeerCredentials peer; ///< the channel's peer as the listener pinned it
    };

    // Set before the channel is used; called on the channel's threads.
    std::function<bool(const QVariant&, const QVariant&)> validate =
        [](const QVariant&, const QVariant&) { return true; };
    std::function<std::optional<QVariantMap>(const QString&, const QVariantMap&)> process =
        [](const QString&, const QVariantMap&) { return std::optional<QVariantMap>(); };

    bool validateCommand(const QVariant& command, const QVariant& content) override {
        return validate(command, content);
    }
    std::optional<QVariantMap>
    processCommand(const QString& command, const QVariantMap& content,
                   const std::shared_ptr<QFTolvaneIPCConnection>& client) override;
    void clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {
        connected.fetch_add(1);
    }
    /// Runs when the end is heard, before it is counted.
    std::function<void()> ended;

    void clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>&) override {
        if (ended) {
            ended();
        }
        disconnected.fetch_add(1);
    }

    std::vector<Request> requests() const;
    /// The channel of the latest request, while it lives.
    std::shared_ptr<QFTolvaneIPCConnection> lastClient() const;

    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};

private:
    mutable std::mutex m_requestsLock; // guards m_requests, m_lastClient
    std::vector<Request> m_requests;
    std::weak_ptr<QFTolvaneIPCConnection> m_lastClient;
};
