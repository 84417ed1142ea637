/** @brief The vendor SSL VPN test server: listener, sessions and signals. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "tests/servers/ostrelle/OstrelleServerEvents.h"
#include "tests/servers/ostrelle/OstrelleServerOptions.h"
#include "tests/servers/ostrelle/OstrelleServerState.h"
#include "tests/servers/ostrelle/OstrelleTlsConnection.h"

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>

/// Main thread: `start`, then `run` until SIGTERM or SIGINT. SIGUSR1 fires the running tunnel's
/// misbehaviour at once. Each accepted connection is served on a thread of its own.
class OstrelleTestServer {
public:
    explicit OstrelleTestServer(OstrelleServerOptions options);
    ~OstrelleTestServer();
    OstrelleTestServer(const OstrelleTestServer&) = delete;
    OstrelleTestServer& operator=(const OstrelleTestServer&) = delete;

    /// Enters the network namespace, loads the certificate and key, listens. An error text, or
    /// empty on success.
    std::string start();
    /// Serves until a termination signal; the exit status.
    int run();

private:
    struct Session {
        QFFileDescriptor fd;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    std::string createContext();
    void accept();
    void reapSessions(bool all);

    OstrelleServerOptions m_options;
    OstrelleServerEvents m_events;
    OstrelleSslContextPtr m_context;
    std::unique_ptr<OstrelleServerState> m_state;
    QFFileDescriptor m_listener;
    QFFileDescriptor m_signals;
    QFFileDescriptor m_reap; ///< eventfd a finishing session pokes so it is joined promptly
    std::list<std::unique_ptr<Session>> m_sessions; ///< main thread only
};
