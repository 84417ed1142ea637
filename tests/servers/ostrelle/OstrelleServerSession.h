/** @brief One accepted connection of the test server: login, logout, or tunnel. */
#pragma once

#include "tests/servers/ostrelle/OstrelleServerOptions.h"
#include "tests/servers/ostrelle/OstrelleServerState.h"
#include "tests/servers/ostrelle/OstrelleTlsConnection.h"
#include "tests/servers/ostrelle/requests/OstrelleHttpRequest.h"

#include <string>

/// Serves one connection on its own thread, from the TLS handshake to the end of the stream. The
/// socket is not owned: the server closes it after `run` returned.
class OstrelleServerSession {
public:
    OstrelleServerSession(OstrelleServerState& state, int fd, std::string peer);
    void run();

private:
    void serveLogin(OstrelleTlsConnection& tls, const OstrelleHttpRequest& request);
    void serveLogout(OstrelleTlsConnection& tls, const OstrelleHttpRequest& request);
    void serveConnect(OstrelleTlsConnection& tls, const OstrelleHttpRequest& request);
    void serveTunnel(OstrelleTlsConnection& tls, const std::string& token, const std::string& host);
    /// Reads the body that Content-Length announces; nothing when it is not all there.
    std::optional<std::string> readBody(OstrelleTlsConnection& tls,
                                        const OstrelleHttpRequest& request);
    /// Logs a request that differs from what the client must send; true when it is refused.
    bool refuseMalformed(OstrelleTlsConnection& tls, const std::string& what,
                         const std::string& difference, const std::string& statusLine);
    void stall(OstrelleTlsConnection& tls, const char* stage);
    void event(const std::string& line) { m_state.events().write(line); }
    std::string localAddress() const;

    OstrelleServerState& m_state;
    OstrelleServerOptions m_options;
    int m_fd;
    std::string m_peer;
};
