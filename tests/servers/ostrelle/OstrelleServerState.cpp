/** @brief What the test server's sessions share. */
#include "tests/servers/ostrelle/OstrelleServerState.h"

#include "tests/servers/ostrelle/tunnel/OstrelleTunnelPump.h"

// Holds what connection threads share: one mutex guards the token set, another guards the pointer
// to the running tunnel's control, and the base options never change after construction. A tunnel
// is started by passing its control to acquireTunnel and ended by passing the same pointer to
// releaseTunnel. In between, other threads set flags in that control through the stored pointer,
// so it must stay alive until releaseTunnel has returned.
OstrelleServerState::OstrelleServerState(OstrelleServerOptions options,
                                         OstrelleServerEvents& events, SSL_CTX* context)
    : m_baseOptions(std::move(options)), m_events(events), m_context(context) {
    for (const std::string& token : m_baseOptions.acceptedTokens) {
        m_tokens.insert(token);
    }
}

OstrelleServerOptions OstrelleServerState::effectiveOptions() {
    OstrelleServerOptions options = m_baseOptions;
    if (!options.controlFile.empty()) {
        if (std::string error = applyControlFile(options, options.controlFile); !error.empty()) {
            m_events.write("CONTROL_ERROR " + error);
            // Falls back to the untouched base, because the working copy may already hold some of
            // the failed file's settings.
            return m_baseOptions;
        }
    }
    return options;
}

void OstrelleServerState::addToken(const std::string& token) {
    std::scoped_lock lock(m_tokensLock);
    m_tokens.insert(token);
}

bool OstrelleServerState::isValidToken(const std::string& token) {
    std::scoped_lock lock(m_tokensLock);
    return m_tokens.count(token) != 0;
}

bool OstrelleServerState::removeToken(const std::string& token) {
    std::scoped_lock lock(m_tokensLock);
    return m_tokens.erase(token) != 0;
}

bool OstrelleServerState::acquireTunnel(OstrelleTunnelControl* control,
                                        std::chrono::milliseconds limit) {
    std::unique_lock lock(m_tunnelLock);
    if (m_tunnel) {
        m_tunnel->stop = true;
        m_tunnel->notify();
    }
    // Waiting gives up m_tunnelLock, which the old tunnel needs in order to release the slot; a
    // free slot passes at once.
    if (!m_tunnelReleased.wait_for(lock, limit, [this] { return m_tunnel == nullptr; })) {
        return false;
    }
    m_tunnel = control;
    return true;
}

void OstrelleServerState::releaseTunnel(OstrelleTunnelControl* control) {
    {
        std::scoped_lock lock(m_tunnelLock);
        // A control whose acquireTunnel timed out never held the slot, so its release must not
        // free another tunnel's.
        if (m_tunnel != control) {
            return;
        }
        m_tunnel = nullptr;
    }
    m_tunnelReleased.notify_all();
}

void OstrelleServerState::triggerTunnel() {
    std::scoped_lock lock(m_tunnelLock);
    if (m_tunnel) {
        m_tunnel->trigger = true;
        m_tunnel->notify();
    }
}

void OstrelleServerState::stopTunnel() {
    std::scoped_lock lock(m_tunnelLock);
    if (m_tunnel) {
        m_tunnel->stop = true;
        m_tunnel->notify();
    }
}
