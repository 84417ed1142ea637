/** @brief One accepted connection of the test server. */
#include "tests/servers/ostrelle/OstrelleServerSession.h"

#include "tests/servers/ostrelle/requests/OstrelleConfigurationDocument.h"
#include "tests/servers/ostrelle/requests/OstrelleProfileRequest.h"
#include "tests/servers/ostrelle/tunnel/OstrelleTunDevice.h"
#include "tests/servers/ostrelle/tunnel/OstrelleTunnelPump.h"

#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

namespace {

// Serves one accepted connection from the TLS handshake to the close, with one request per
// connection, dispatched on its request line to login, logout, profile or tunnel. Sessions meet in
// OstrelleServerState: a login adds a token there, a CONNECT needs a valid one, and a logout
// removes it. The tunnel is reserved in the same state and has to be released on each way out of
// serveTunnel. Misbehaviours are tested at the stage they concern, and the steps are logged as
// event lines a test can wait for.
constexpr size_t kHeaderLimit = 65536;
const char* const kUserAgent = "MacPathmoor/1.0";
const char* const kFormType = "application/x-www-form-urlencoded";

// Sixteen random bytes become 32 hex digits, high half first: 0xa3 gives "a3". Hex digits need no
// quoting in a cookie or a request line, and none of them is the ";" that ends the cookie value.
std::string randomToken() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += kHex[byte >> 4];
        token += kHex[byte & 0xf];
    }
    return token;
}

// `extraHeaders` is inserted as it stands, so each header in it must bring its own "\r\n"; without
// that it would run into the Connection line.
std::string htmlReply(const std::string& statusLine, const std::string& extraHeaders,
                      const std::string& body) {
    return statusLine + "\r\nContent-Type: text/html\r\n" + extraHeaders +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// The raw TCP stream is read and dropped until the peer goes away: a server that accepted the
// connection and then never speaks TLS. A client that never goes is given up after a minute, far
// beyond any client timeout a test waits for, so no session thread waits without end.
void discardRawUntilClosed(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char chunk[4096];
    while (true) {
        // The remaining time is worked out anew in each round, so a peer that keeps sending cannot
        // push the deadline back.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // Once no time is left poll is skipped and `ready` is 0, which ends the loop below. A
        // negative timeout would make poll wait without limit.
        const int ready = left.count() > 0 ? ::poll(&entry, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            return;
        }
        // An interrupted poll gets here too. The receive timeout set in run() then bounds the
        // wait, and its EAGAIN leads back to the deadline check.
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
            return;
        }
    }
}

} // namespace

OstrelleServerSession::OstrelleServerSession(OstrelleServerState& state, int fd, std::string peer)
    : m_state(state), m_options(state.effectiveOptions()), m_fd(fd), m_peer(std::move(peer)) {}

// On an accepted socket getsockname gives the address the client connected to, even when the
// server listens on 0.0.0.0. The result is empty when the call fails.
std::string OstrelleServerSession::localAddress() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    char text[INET_ADDRSTRLEN] = "";
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    }
    return text;
}

void OstrelleServerSession::run() {
    event("ACCEPTED peer=" + m_peer);
    // Without TCP_NODELAY the kernel may hold small writes back and merge them, which would blur
    // the separate pieces of a split document.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set on the raw socket before TLS starts, so blocking reads during the handshake are bounded
    // as well.
    timeval timeout{m_options.readTimeoutSeconds, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // Tested before the TLS object exists, since the client must get no TLS answer at all.
    if (m_options.has(Misbehaviour::StallHandshake)) {
        event("STALL stage=handshake peer=" + m_peer);
        discardRawUntilClosed(m_fd);
        event("CLOSED peer=" + m_peer);
        return;
    }
    OstrelleTlsConnection tls(m_state.sslContext(), m_fd);
    std::string error;
    if (!tls.accept(error)) {
        event("TLS_FAILED peer=" + m_peer + " reason=" + error);
        ::shutdown(m_fd, SHUT_RDWR);
        return;
    }
    event("TLS_ACCEPTED " + tls.describe());

    const auto block = tls.readThrough("\r\n\r\n", kHeaderLimit);
    const auto request = block ? OstrelleHttpRequest::parse(*block) : std::nullopt;
    // The log keeps two cases apart: no complete header block arrived, or one arrived that does
    // not parse. Neither gets an HTTP reply.
    if (!request) {
        event(block ? "BAD_REQUEST reason=unparsable header block" : "CLOSED reason=no request");
    } else if (request->requestLine == "POST / HTTP/1.0") {
        serveLogin(tls, *request);
    } else if (request->requestLine == "POST /setuser.cgi HTTP/1.0") {
        serveLogout(tls, *request);
    } else if (request->requestLine.rfind("CONNECT ", 0) == 0) {
        // Login and logout need their exact request line, so "POST / HTTP/1.1" ends as an unknown
        // request. CONNECT is matched by its prefix only, which lets serveConnect report a wrong
        // target or version itself.
        serveConnect(tls, *request);
    } else if (request->requestLine.rfind("GET /rest/GetUserlogin HTTP/1.", 0) == 0) {
        std::string line;
        tls.writeAll(OstrelleProfileRequest::reply(m_options, *request, localAddress(), line));
        event(line);
    } else {
        event("BAD_REQUEST reason=unknown request '" + request->requestLine + "'");
        tls.writeAll(
            htmlReply("HTTP/1.0 404 Not Found", "", "<html><body>Not found</body></html>"));
    }
    // The close_notify has to go out before the shutdown, after which the socket can send nothing.
    tls.closeNotify();
    ::shutdown(m_fd, SHUT_RDWR);
    event("CLOSED peer=" + m_peer);
}

// True means the refusal has been sent and the caller must return. An empty `difference` stands
// for a well-formed request. In lenient mode a difference is logged and the result is false, so
// callers carry on and must cope with the missing or odd value themselves.
bool OstrelleServerSession::refuseMalformed(OstrelleTlsConnection& tls, const std::string& what,
                                            const std::string& difference,
                                            const std::string& statusLine) {
    if (difference.empty()) {
        return false;
    }
    if (m_options.lenient) {
        event("NONSTANDARD request=" + what + " reason=" + difference);
        return false;
    }
    event("BAD_REQUEST request=" + what + " reason=" + difference);
    tls.writeAll(htmlReply(statusLine, "", "<html><body>Bad request</body></html>"));
    return true;
}

std::optional<std::string> OstrelleServerSession::readBody(OstrelleTlsConnection& tls,
                                                           const OstrelleHttpRequest& request) {
    const auto lengthText = request.header("Content-Length");
    size_t length = 0;
    // The test for an empty text is needed because from_chars would stop at its start, which is
    // also its end, and the length would pass as 0. Comparing the end pointer rejects a tail, so
    // "14x" yields nullopt.
    if (!lengthText || lengthText->empty() ||
        std::from_chars(lengthText->data(), lengthText->data() + lengthText->size(), length).ptr !=
            lengthText->data() + lengthText->size() ||
        length > kHeaderLimit) {
        return std::nullopt;
    }
    return tls.readExactly(length);
}

// Returns only after the discarding has ended, without having answered. The caller then has to
// return, and inside a tunnel it must release the tunnel first.
void OstrelleServerSession::stall(OstrelleTlsConnection& tls, const char* stage) {
    event(std::string("STALL stage=") + stage + " peer=" + m_peer);
    tls.discardUntilClosed();
}

void OstrelleServerSession::serveLogin(OstrelleTlsConnection& tls,
                                       const OstrelleHttpRequest& request) {
    const std::string badRequest = "HTTP/1.0 400 Bad Request";
    if (refuseMalformed(
            tls, "login",
            request.differenceFrom(
                {{"User-Agent", kUserAgent}, {"Content-Type", kFormType}, {"Content-Length", ""}}),
            badRequest)) {
        return;
    }
    const auto body = readBody(tls, request);
    if (!body) {
        // The result is ignored on purpose of the flow here: without a body there is nothing to
        // check, so even a lenient server stops. It then logs the difference and sends no reply.
        refuseMalformed(tls, "login", "body missing or shorter than Content-Length", badRequest);
        return;
    }
    // Tested after the body was read, so a stalled login is one whose request arrived complete.
    if (m_options.has(Misbehaviour::StallLogin)) {
        stall(tls, "login");
        return;
    }
    if (m_options.loginDelayMs > 0) {
        // A slow authentication back end: the answer, whatever it says, comes this much later.
        event("LOGIN_HELD ms=" + std::to_string(m_options.loginDelayMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.loginDelayMs));
    }
    std::optional<std::string> user;
    std::optional<std::string> password;
    const auto fields = splitForm(*body);
    // Exactly these three fields in this order count as the client's form. Anything else leaves
    // `user` and `password` unset, as does a value that decodeFormValue cannot decode.
    if (fields && fields->size() == 3 && (*fields)[0].first == "username" &&
        (*fields)[1].first == "password" && (*fields)[2].first == "loginTosslvpn" &&
        (*fields)[2].second == "true") {
        user = decodeFormValue((*fields)[0].second);
        password = decodeFormValue((*fields)[1].second);
    }
    // A lenient server goes on from here with unset values, which the next check turns into
    // rejected credentials for the user "?".
    if (!user || !password) {
        if (refuseMalformed(tls, "login", "body is not a form the client encodes: '" + *body + "'",
                            badRequest)) {
            return;
        }
    }
    const bool credentialsMatch =
        user && password && *user == m_options.user && *password == m_options.password;
    const std::string userText = user ? *user : std::string("?");
    // With RejectLogin set, the logged reason is "reject-login" only for good credentials; wrong
    // ones are still logged as "credentials".
    if (!credentialsMatch || m_options.has(Misbehaviour::RejectLogin)) {
        event("LOGIN user=" + userText +
              " result=rejected reason=" + (credentialsMatch ? "reject-login" : "credentials"));
        // A rejected login is answered 200 like an accepted one, so the client can tell them apart
        // only by the missing cookie and the page text.
        tls.writeAll(htmlReply("HTTP/1.0 200 OK", "",
                               "<html><body>Login failed. Please try again.</body></html>"));
        return;
    }
    if (m_options.has(Misbehaviour::NoToken)) {
        event("LOGIN user=" + userText + " result=accepted-without-token");
        tls.writeAll(htmlReply("HTTP/1.0 200 OK", "", "<html><body>Welcome</body></html>"));
        return;
    }
    // With a fixed token configured, each successful login hands out the same one.
    const std::string token = m_options.issuedToken.empty() ? randomToken() : m_options.issuedToken;
    // The token is registered before the reply leaves, because the client may use it on another
    // connection as soon as it has read the cookie.
    m_state.addToken(token);
    const bool unterminated = m_options.has(Misbehaviour::UnterminatedToken);
    event("LOGIN user=" + userText + " result=accepted token=" + token +
          (unterminated ? " cookie=unterminated" : ""));
    const std::string cookie = unterminated
                                   ? "Set-Cookie: authtok=" + token + "\r\n"
                                   : "Set-Cookie: authtok=" + token + "; path=/; secure\r\n";
    tls.writeAll(htmlReply("HTTP/1.0 200 OK", cookie, "<html><body>Welcome</body></html>"));
}

void OstrelleServerSession::serveLogout(OstrelleTlsConnection& tls,
                                        const OstrelleHttpRequest& request) {
    const std::string badRequest = "HTTP/1.0 400 Bad Request";
    // The expected Content-Length of 14 is the size of "perform=logout", the only body accepted
    // below.
    if (refuseMalformed(tls, "logout",
                        request.differenceFrom({{"Cookie", ""},
                                                {"User-Agent", kUserAgent},
                                                {"Content-Type", kFormType},
                                                {"Content-Length", "14"}}),
                        badRequest)) {
        return;
    }
    const auto body = readBody(tls, request);
    // A lenient server goes on to end the token even when the body is missing or different.
    if (!body || *body != "perform=logout") {
        if (refuseMalformed(tls, "logout", "body is not 'perform=logout'", badRequest)) {
            return;
        }
    }
    if (m_options.has(Misbehaviour::StallLogout)) {
        stall(tls, "logout");
        return;
    }
    if (m_options.logoutDelayMs > 0) {
        event("LOGOUT_HELD ms=" + std::to_string(m_options.logoutDelayMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.logoutDelayMs));
    }
    std::string cookie = request.header("Cookie").value_or("");
    std::string token;
    // "authtok=" has 8 characters, so a size above 9 means at least one token character before the
    // ";". For "authtok=ab;" the size is 11 and substr(8, 2) gives "ab".
    if (cookie.rfind("authtok=", 0) == 0 && cookie.size() > 9 && cookie.back() == ';') {
        token = cookie.substr(8, cookie.size() - 9);
    } else if (refuseMalformed(tls, "logout", "cookie is not 'authtok=<token>;'", badRequest)) {
        return;
    }
    // An unknown token gets the same 200 page as a known one; only the event tells the difference.
    // The token is empty here when a lenient server let a malformed cookie pass.
    const bool known = !token.empty() && m_state.removeToken(token);
    event("LOGOUT token=" + token + " result=" + (known ? "ended" : "unknown"));
    tls.writeAll(htmlReply("HTTP/1.0 200 OK", "", "<html><body>Logged out</body></html>"));
}

void OstrelleServerSession::serveConnect(OstrelleTlsConnection& tls,
                                         const OstrelleHttpRequest& request) {
    const std::string badRequest = "HTTP/1.1 400 Bad Request";
    const std::string target = "127.0.0.1:" + std::to_string(m_options.tunnelPort);
    if (refuseMalformed(tls, "connect",
                        request.requestLine == "CONNECT " + target + " HTTP/1.1"
                            ? std::string()
                            : "request line is '" + request.requestLine + "', expected 'CONNECT " +
                                  target + " HTTP/1.1'",
                        badRequest)) {
        return;
    }
    // "auto" asks for the address this connection reached, "any" leaves the expected text empty,
    // and other settings are used literally.
    std::string expectedHost = m_options.expectedHost == "any"    ? std::string()
                               : m_options.expectedHost == "auto" ? localAddress()
                                                                  : m_options.expectedHost;
    if (refuseMalformed(tls, "connect",
                        request.differenceFrom({{"User-Agent", kUserAgent},
                                                {"Host", expectedHost},
                                                {"Content-Length", "0"},
                                                {"Connection", "Keep-Alive"},
                                                {"Cache-Control", "no-cache"},
                                                {"Cookie", ""}}),
                        badRequest)) {
        return;
    }
    const std::string cookie = request.header("Cookie").value_or("");
    // Unlike at logout, the cookie is expected without a closing ";": "authtok=ab" gives "ab",
    // while "authtok=ab;" would give the different token "ab;".
    const std::string token = cookie.rfind("authtok=", 0) == 0 ? cookie.substr(8) : std::string();
    const std::string host = request.header("Host").value_or("");
    // Placed before the token check, so the stall happens with an invalid token too.
    if (m_options.has(Misbehaviour::StallConnect)) {
        stall(tls, "connect");
        return;
    }
    // An invalid token gets 401, whereas the requested refusal below gets 403 and needs a valid
    // token to be reached.
    if (token.empty() || !m_state.isValidToken(token)) {
        event("CONNECT host=" + host + " token=" + token + " result=refused reason=invalid token");
        tls.writeAll("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    if (m_options.has(Misbehaviour::RefuseConnect)) {
        event("CONNECT host=" + host + " token=" + token + " result=refused reason=refuse-connect");
        tls.writeAll("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    if (m_options.has(Misbehaviour::ConnectPlain200)) {
        event("CONNECT host=" + host + " token=" + token + " result=plain-200");
        // After this reply the connection stays open and its input is dropped until the discarding
        // ends; no tunnel is reserved for it.
        tls.writeAll("HTTP/1.1 200 OK\r\n\r\n");
        tls.discardUntilClosed();
        return;
    }
    serveTunnel(tls, token, host);
}

// Runs a fixed sequence: reserve the tunnel, open the device, confirm the CONNECT, read the init
// request, send the document, read the done request, then pump frames. Each return after the
// reservation has to release it, by hand until the device is open and through `finish` from then
// on.
void OstrelleServerSession::serveTunnel(OstrelleTlsConnection& tls, const std::string& token,
                                        const std::string& host) {
    // The address of this object stands for the reservation: releaseTunnel gets the same pointer
    // that acquireTunnel got. It lives in this stack frame, so the release must come before the
    // return.
    OstrelleTunnelControl control;
    if (!m_state.acquireTunnel(&control, std::chrono::seconds(5))) {
        event("CONNECT host=" + host + " token=" + token +
              " result=refused reason=tunnel device busy");
        tls.writeAll("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    OstrelleTunDevice device;
    std::string error;
    // The device is opened before the CONNECT is confirmed, so a failure can still be answered
    // with 503.
    if (!device.open(m_options.tunName, m_options.serverAddress, m_options.clientAddress,
                     m_options.mtu, error)) {
        m_state.releaseTunnel(&control);
        event("TUN_FAILED reason=" + error);
        tls.writeAll("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    event("CONNECT host=" + host + " token=" + token + " result=accepted");
    // The device is closed before the reservation is released, so the next session does not meet a
    // device still in use. The event comes last: a test that sees it knows both steps are done.
    // Call it once, directly before returning.
    const auto finish = [&](const std::string& line) {
        device.close();
        m_state.releaseTunnel(&control);
        event(line);
    };
    if (!tls.writeAll("HTTP/1.1 200 Connection Established\r\n\r\n")) {
        finish("TUNNEL_DOWN reason=connect reply failed");
        return;
    }
    // The init request has no HTTP version and is compared byte for byte. It must repeat the token
    // from this connection's CONNECT.
    const auto init = tls.readThrough("\r\n\r\n", kHeaderLimit);
    if (!init || *init != "GET /PathmoorInit " + token + "\r\n\r\n") {
        // The last 4 characters are the "\r\n\r\n" that ended the read; they are cut to keep the
        // event on one line.
        finish("INIT result=refused reason=" +
               (init ? "request is '" + init->substr(0, init->size() - 4) + "'"
                     : std::string("no request")));
        return;
    }
    if (m_options.has(Misbehaviour::StallXml)) {
        stall(tls, "xml");
        finish("TUNNEL_DOWN reason=stalled");
        return;
    }
    const auto document = configurationDocument(m_options);
    if (!document) {
        finish("INIT result=failed reason=cannot read " + m_options.xmlFile);
        return;
    }
    // Counts successful writes, logged below as records: 1 for a document sent whole, 0 when that
    // write failed.
    size_t pieces = 0;
    if (m_options.has(Misbehaviour::XmlSplit)) {
        const size_t chunk = static_cast<size_t>(m_options.xmlChunkSize);
        // With the default chunk of 16, a document of 40 bytes goes out from offsets 0, 16 and 32
        // in pieces of 16, 16 and 8 bytes, since substr stops at the end.
        for (size_t offset = 0; offset < document->size(); offset += chunk) {
            // The pause falls between pieces and not before the first, so three pieces at 5 ms
            // take about 10 ms.
            if (pieces > 0 && m_options.xmlChunkDelayMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(m_options.xmlChunkDelayMs));
            }
            if (!tls.writeAll(document->substr(offset, chunk))) {
                break;
            }
            ++pieces;
        }
    } else if (tls.writeAll(*document)) {
        pieces = 1;
    }
    event("INIT token=" + token + " result=sent bytes=" + std::to_string(document->size()) +
          " records=" + std::to_string(pieces));
    // The stream ends in an orderly way right after the document, so the client sees its end and
    // not a timeout; no done request is awaited.
    if (m_options.has(Misbehaviour::XmlTruncated)) {
        tls.closeNotify();
        finish("TUNNEL_DOWN reason=xml-truncated");
        return;
    }
    // The client confirms the document with this second request, and the tunnel counts as up only
    // after it.
    const auto done = tls.readThrough("\r\n\r\n", kHeaderLimit);
    if (!done || *done != "GET /PathmoorDone " + token + "\r\n\r\n") {
        finish("DONE result=refused reason=" +
               (done ? "request is '" + done->substr(0, done->size() - 4) + "'"
                     : std::string("no request")));
        return;
    }
    event("DONE token=" + token);
    event("TUNNEL_UP tun=" + device.name() + " client=" + m_options.clientAddress +
          " server=" + m_options.serverAddress);
    // The pump works on the device and `control` of this frame, so both must last until run()
    // returns; `finish` closes the device only afterwards.
    OstrelleTunnelPump pump(tls.ssl(), m_fd, device.fd(), device.offloads(), m_options, control,
                            [this](const std::string& line) { event(line); });
    // Reading up to the blank line may already have pulled in the first tunnel bytes behind it.
    // They are handed over here, as the pump would otherwise start in the middle of the stream.
    const std::string reason = pump.run(tls.takeBuffered());
    const auto& counters = pump.counters();
    finish("TUNNEL_DOWN reason=" + reason +
           " frames_from_client=" + std::to_string(counters.framesFromClient) +
           " bytes_from_client=" + std::to_string(counters.bytesFromClient) +
           " zero_frames_from_client=" + std::to_string(counters.zeroFramesFromClient) +
           " tun_write_errors=" + std::to_string(counters.tunWriteErrors) +
           " frames_to_client=" + std::to_string(counters.framesToClient) +
           " bytes_to_client=" + std::to_string(counters.bytesToClient));
}
