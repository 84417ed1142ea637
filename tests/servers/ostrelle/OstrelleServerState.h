/** @brief What the test server's sessions share: settings, valid tokens, the tunnel slot, events.
 */
#pragma once

#include "tests/servers/ostrelle/OstrelleServerEvents.h"
#include "tests/servers/ostrelle/OstrelleServerOptions.h"

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

struct OstrelleTunnelControl;

/// Any thread. The server has one TUN device name, so at most one tunnel runs at a time: a new
/// tunnel stops the running one and waits for it to give the device back.
class OstrelleServerState {
public:
    OstrelleServerState(OstrelleServerOptions options, OstrelleServerEvents& events,
                        SSL_CTX* context);

    /// The command-line settings with the control file (if any) applied on top, read afresh.
    OstrelleServerOptions effectiveOptions();
    OstrelleServerEvents& events() { return m_events; }
    SSL_CTX* sslContext() const { return m_context; }

    void addToken(const std::string& token);
    bool isValidToken(const std::string& token);
    /// True when the token was valid.
    bool removeToken(const std::string& token);

    /// Makes `control` the running tunnel, after stopping any other. False when the other did not
    /// give the device back within `limit`.
    bool acquireTunnel(OstrelleTunnelControl* control, std::chrono::milliseconds limit);
    void releaseTunnel(OstrelleTunnelControl* control);
    /// Fires the running tunnel's misbehaviour now (SIGUSR1).
    void triggerTunnel();
    /// Stops the running tunnel (server shutdown).
    void stopTunnel();

private:
    const OstrelleServerOptions m_baseOptions;
    OstrelleServerEvents& m_events;
    SSL_CTX* m_context;

    std::mutex m_tokensLock; ///< guards m_tokens
    std::set<std::string> m_tokens;

    std::mutex m_tunnelLock; ///< guards m_tunnel
    std::condition_variable m_tunnelReleased;
    OstrelleTunnelControl* m_tunnel = nullptr;
};
