/** @brief The vendor SSL VPN test server: listener, sessions and signals. */
#include "tests/servers/ostrelle/OstrelleTestServer.h"

#include "tests/servers/ostrelle/OstrelleServerSession.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs the listening side of a TLS server whose main thread polls three descriptors: the listener,
// a signalfd and an eventfd. Each accepted connection gets a thread of its own; when it ends, it
// sets its flag and writes to the eventfd, which wakes the loop to join it and drop its entry. The
// start method must succeed before run, because it creates the descriptors and the shared state
// that run and the session threads use.
std::string sslError(const std::string& what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return what + ": " + text;
}

} // namespace

// The event log takes its path from m_options, since the parameter has been moved from by then;
// this relies on m_options being declared before m_events.
OstrelleTestServer::OstrelleTestServer(OstrelleServerOptions options)
    : m_options(std::move(options)), m_events(m_options.eventLogFile) {}

OstrelleTestServer::~OstrelleTestServer() {
    // Joins remaining threads while the members they use, such as m_state and m_reap, still exist.
    // After a normal run the list is already empty.
    reapSessions(true);
}

std::string OstrelleTestServer::createContext() {
    m_context.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* context = m_context.get();
    if (!context) {
        return sslError("SSL_CTX_new");
    }
    if (SSL_CTX_use_certificate_chain_file(context, m_options.certificateFile.c_str()) != 1) {
        return sslError("certificate " + m_options.certificateFile);
    }
    if (SSL_CTX_use_PrivateKey_file(context, m_options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return sslError("key " + m_options.keyFile);
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        return sslError("key does not match the certificate");
    }
    // Partial writes let SSL_write return after sending only part of the data, so callers must
    // loop. The second flag lets a retried write pass the same bytes from a different address.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // An empty setting keeps the library's default maximum. "1.2" caps at TLS 1.2, and any other
    // text selects TLS 1.3.
    if (!m_options.tlsMaximum.empty() &&
        SSL_CTX_set_max_proto_version(
            context, m_options.tlsMaximum == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION) != 1) {
        return sslError("TLS maximum " + m_options.tlsMaximum);
    }
    if (!m_options.clientCAFile.empty()) {
        if (SSL_CTX_load_verify_locations(context, m_options.clientCAFile.c_str(), nullptr) != 1) {
            return sslError("client CA " + m_options.clientCAFile);
        }
        // These are the CA names sent to the client as a hint for choosing its certificate; the
        // verification itself uses the locations loaded above.
        SSL_CTX_set_client_CA_list(context,
                                   SSL_load_client_CA_file(m_options.clientCAFile.c_str()));
        // Without requireClientCertificate, a client that sends no certificate still completes the
        // handshake, but one that it does send must verify.
        SSL_CTX_set_verify(
            context,
            SSL_VERIFY_PEER |
                (m_options.requireClientCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
            nullptr);
    }
    return {};
}

std::string OstrelleTestServer::start() {
    if (!m_events.isOpen()) {
        return "cannot open event log " + m_options.eventLogFile;
    }
    if (!m_options.networkNamespace.empty()) {
        const std::string path = "/run/netns/" + m_options.networkNamespace;
        QFFileDescriptor ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // Has to come before the listener is created, because a socket stays in the namespace it
        // was created in. setns moves only the calling thread; session threads started later
        // inherit the namespace.
        if (!ns.isValid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
            return "entering " + path + ": " + std::strerror(errno);
        }
    }
    if (std::string error = createContext(); !error.empty()) {
        return error;
    }
    // Built after the context, because the state keeps only the raw pointer that m_context owns.
    m_state = std::make_unique<OstrelleServerState>(m_options, m_events, m_context.get());

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_options.port);
    if (inet_pton(AF_INET, m_options.listenAddress.c_str(), &address.sin_addr) != 1) {
        return "--listen '" + m_options.listenAddress + "' is not an IPv4 address";
    }
    m_listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Lets a restarted server bind the port while old connections are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(m_listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener.get(), 64) != 0) {
        return "listening on " + m_options.listenAddress + ":" + std::to_string(m_options.port) +
               ": " + std::strerror(errno);
    }

    // Signals arrive through a descriptor the main loop polls; session threads inherit the mask.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t handled;
    sigemptyset(&handled);
    // SIGHUP is collected too, although run does nothing with it, so a hangup does not end the
    // process.
    for (int number : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) {
        sigaddset(&handled, number);
    }
    // The signals must be blocked, or their default action would end the process instead of
    // leaving them for the signalfd.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    m_signals.reset(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
    m_reap.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_signals.isValid() || !m_reap.isValid()) {
        return std::string("signalfd/eventfd: ") + std::strerror(errno);
    }
    // Written last, so whoever waits for this line finds the port listening and the signals
    // already routed.
    m_events.write("LISTENING address=" + m_options.listenAddress +
                   " port=" + std::to_string(m_options.port) + " tun=" + m_options.tunName +
                   " pid=" + std::to_string(::getpid()));
    return {};
}

int OstrelleTestServer::run() {
    while (true) {
        pollfd entries[3] = {
            {m_listener.get(), POLLIN, 0}, {m_signals.get(), POLLIN, 0}, {m_reap.get(), POLLIN, 0}};
        if (::poll(entries, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            m_events.write(std::string("POLL_FAILED reason=") + std::strerror(errno));
            break;
        }
        if (entries[2].revents & POLLIN) {
            // One read returns the eventfd's whole count and resets it to zero. Several sessions
            // that finished together may thus cause a single wakeup, which is enough because
            // reapSessions scans the full list.
            uint64_t value = 0;
            [[maybe_unused]] const ssize_t count = ::read(m_reap.get(), &value, sizeof value);
            reapSessions(false);
        }
        if (entries[1].revents & POLLIN) {
            signalfd_siginfo info{};
            bool stop = false;
            // The descriptor is non-blocking, so the loop drains the queued signals and ends when
            // a read yields no full record.
            while (::read(m_signals.get(), &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGUSR1) {
                    m_events.write("TRIGGER");
                    m_state->triggerTunnel();
                } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    stop = true;
                }
            }
            if (stop) {
                break;
            }
        }
        if (entries[0].revents & POLLIN) {
            accept();
        }
    }
    // The order matters: no new connections first, then the tunnel is told to stop, then the
    // sockets are shut down to wake threads blocked on them. Only then can the joins in
    // reapSessions finish without waiting for clients.
    m_listener.reset();
    m_state->stopTunnel();
    for (auto& session : m_sessions) {
        ::shutdown(session->fd.get(), SHUT_RDWR);
    }
    reapSessions(true);
    m_events.write("STOPPED");
    return 0;
}

void OstrelleTestServer::accept() {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    QFFileDescriptor fd(
        ::accept4(m_listener.get(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
    // A failed accept costs only this one connection; the loop simply polls again.
    if (!fd.isValid()) {
        return;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    const std::string peerText = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));

    auto session = std::make_unique<Session>();
    session->fd = std::move(fd);
    // The raw pointer stays valid for the thread's whole life, because the list entry is erased
    // only after the join.
    Session* raw = session.get();
    const int reapFd = m_reap.get();
    OstrelleServerState* state = m_state.get();
    session->thread = std::thread([raw, reapFd, state, peerText] {
        OstrelleServerSession(*state, raw->fd.get(), peerText).run();
        // Set before the eventfd write; the other way round, the main thread could wake, find the
        // session unfinished and miss it until a later wakeup.
        raw->finished = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t count = ::write(reapFd, &one, sizeof one);
    });
    m_sessions.push_back(std::move(session));
}

// With `all` false, only finished threads are joined, so the main loop hardly waits. With `all`
// true, it blocks until each thread ends. Erasing an entry closes its socket, which therefore
// stays open as long as its thread runs.
void OstrelleTestServer::reapSessions(bool all) {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (all || (*it)->finished) {
            if ((*it)->thread.joinable()) {
                (*it)->thread.join();
            }
            it = m_sessions.erase(it);
        } else {
            ++it;
        }
    }
}
