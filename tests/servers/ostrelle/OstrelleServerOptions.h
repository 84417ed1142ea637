/** @brief Settings of the vendor SSL VPN test server: what it accepts, serves and breaks. */
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

/// Ways the server can misbehave on request; each is named on the command line by its text.
enum class Misbehaviour {
    RejectLogin,       ///< login answered without any token, whatever the credentials
    NoToken,           ///< good credentials, but the reply carries no authtok cookie
    UnterminatedToken, ///< the authtok cookie value is not followed by ";"
    RefuseConnect,     ///< CONNECT answered "403 Forbidden"
    ConnectPlain200,   ///< CONNECT answered "200 OK" (not "200 Connection Established")
    XmlNoStart,        ///< document ends with </configuration> but never opens it
    XmlTruncated,      ///< document cut before </configuration>, then the stream is closed
    XmlMultiline,      ///< document spread over several lines
    XmlBadAddress,     ///< client address in <node> is not an address
    XmlNoNode,         ///< document without <node>
    XmlSplit,          ///< document sent in many small TLS records, with pauses between them
    StallHandshake,    ///< TCP accepted, TLS never answered
    StallLogin,        ///< login request read, never answered
    StallConnect,      ///< CONNECT read, never answered
    StallXml,          ///< configuration request read, never answered
    StallLogout,       ///< logout request read, never answered
    DropTunnel,        ///< tunnel stream closed (no close_notify) when the trigger fires
    ZeroFrame,         ///< a frame of length 0 sent when the trigger fires
    OversizedFrame,    ///< a frame longer than the MTU sent when the trigger fires
    GarbageStream,     ///< --garbage-bytes of noise inside the TLS stream when the trigger fires
    BadRecord,         ///< a TLS record that cannot be decrypted, beside the session, on trigger
};

std::optional<Misbehaviour> misbehaviourFromName(const std::string& name);
const char* misbehaviourName(Misbehaviour misbehaviour);
/// Every name `misbehaviourFromName` accepts, separated by ", " (for the usage text).
std::string misbehaviourNames();

struct OstrelleServerOptions {
    // Where and as whom the server listens.
    std::string listenAddress = "0.0.0.0";
    uint16_t port = 443;
    std::string certificateFile;
    std::string keyFile;
    std::string clientCAFile; ///< when set, the server asks for a client certificate
    bool requireClientCertificate = false;
    std::string tlsMaximum; ///< "1.2" or "1.3"; empty: the newest version OpenSSL has
    std::string networkNamespace;
    std::string eventLogFile;
    std::string controlFile;

    // Who may log in and which tokens open a tunnel.
    std::string user = "user";
    std::string password = "password";
    std::string issuedToken;                 ///< empty: a fresh random token per login
    std::vector<std::string> acceptedTokens; ///< valid from the start, as if obtained earlier
    uint16_t tunnelPort = 10444;
    std::string expectedHost = "auto"; ///< "auto": the address the client connected to; "any"
    bool lenient = false;              ///< log malformed requests instead of refusing them

    // What the configuration document says and how the tunnel device is set up.
    std::string clientAddress = "10.213.0.2";
    std::string clientMask = "255.255.255.255";
    std::string serverAddress = "10.213.0.1";
    std::vector<std::string> dnsServers;
    std::vector<std::string> winsServers;
    std::vector<std::pair<std::string, std::string>> routes; ///< [network, mask]
    std::string xmlFile; ///< when set, sent verbatim as the document
    std::string tunName = "ostsrv0";
    int mtu = 1380;

    // The profile served at "/rest/GetUserlogin" to the login's user.
    std::string profileFile;    ///< empty: a small vendor profile naming this server
    std::string challengeFlags; ///< empty: no challenge; else the CRV1 flags ("R,E", "E")
    std::string challengeText = "Enter your code";
    std::string challengeResponse;   ///< the response the challenge answer must carry
    std::string challengeUserBase64; ///< empty: the login user, base64-encoded

    // Misbehaviour and its parameters.
    std::set<Misbehaviour> misbehaviours;
    int xmlChunkSize = 16;
    int xmlChunkDelayMs = 5;
    uint64_t triggerAfterFrames = 0; ///< tunnel misbehaviour after this many client frames
    int oversizedLength = 1500;
    int garbageBytes = 65536;
    int readTimeoutSeconds = 60;
    int loginDelayMs = 0;  ///< how long the answer to a login is held, whatever it says
    int logoutDelayMs = 0; ///< how long the answer to a logout is held

    bool has(Misbehaviour misbehaviour) const { return misbehaviours.count(misbehaviour) != 0; }
};

/// Applies one option (name without the leading "--", value possibly empty for flags). Returns an
/// error text, or an empty string when the option was taken.
std::string applyOption(OstrelleServerOptions& options, const std::string& name,
                        const std::string& value);
/// True when the option takes no value.
bool isFlagOption(const std::string& name);
/// Parses argv; an error text or empty on success.
std::string parseCommandLine(OstrelleServerOptions& options, int argc, char** argv);
/// Applies a control file's lines ("name value" or "name"; '#' starts a comment) on top of
/// `options`. A missing file changes nothing. An error text or empty on success.
std::string applyControlFile(OstrelleServerOptions& options, const std::string& path);
std::string usageText();
