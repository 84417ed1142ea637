/** @brief The server side of one TLS connection in its request-and-reply phase. */
#include "tests/servers/ostrelle/OstrelleTlsConnection.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <poll.h>

#include <cerrno>
#include <chrono>

// Turns a TLS stream into delimited or counted pieces of text. Reads collect decrypted bytes in
// m_buffer, readThrough and readExactly cut their result off its front, and takeBuffered hands
// over what is left. A failed SSL_new leaves m_ssl null, which accept reports, so the describing,
// reading and writing methods may be used only after accept has returned true.
OstrelleTlsConnection::OstrelleTlsConnection(SSL_CTX* context, int fd)
    : m_ssl(SSL_new(context)), m_fd(fd) {
    if (m_ssl) {
        SSL_set_fd(m_ssl.get(), fd);
    }
}

bool OstrelleTlsConnection::accept(std::string& error) {
    if (!m_ssl) {
        error = "SSL_new failed";
        return false;
    }
    // SSL_get_error also consults this thread's error queue, so an old entry could make it
    // misjudge the handshake result.
    ERR_clear_error();
    const int result = SSL_accept(m_ssl.get());
    if (result == 1) {
        return true;
    }
    const int code = SSL_get_error(m_ssl.get(), result);
    char text[256] = "";
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    error = "SSL_accept error " + std::to_string(code) + (text[0] ? std::string(" ") + text : "");
    return false;
}

std::string OstrelleTlsConnection::describe() const {
    std::string text = "protocol=";
    text += SSL_get_version(m_ssl.get());
    text += " cipher=";
    text += SSL_get_cipher_name(m_ssl.get());
    // Null when the client sent no server name.
    const char* serverName = SSL_get_servername(m_ssl.get(), TLSEXT_NAMETYPE_host_name);
    text += " sni=";
    text += serverName ? serverName : "none";
    text += " client_cert=";
    // The get0 call lends the certificate without adding a reference, so it must not be freed
    // here.
    if (X509* peer = SSL_get0_peer_certificate(m_ssl.get())) {
        char subject[256] = "";
        X509_NAME_oneline(X509_get_subject_name(peer), subject, sizeof subject);
        text += subject;
    } else {
        text += "none";
    }
    return text;
}

bool OstrelleTlsConnection::readMore() {
    char chunk[16384];
    const int count = SSL_read(m_ssl.get(), chunk, sizeof chunk);
    // End of stream, error and receive timeout all come back as false; callers cannot tell them
    // apart.
    if (count <= 0) {
        return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(count));
    return true;
}

std::optional<std::string> OstrelleTlsConnection::readThrough(const std::string& terminator,
                                                              size_t limit) {
    size_t searchFrom = 0;
    while (true) {
        const auto found = m_buffer.find(terminator, searchFrom);
        if (found != std::string::npos) {
            const size_t end = found + terminator.size();
            std::string text = m_buffer.substr(0, end);
            m_buffer.erase(0, end);
            return text;
        }
        // Checked only after the search fails, so a terminator that arrived in the last chunk
        // counts even beyond the limit. On failure the bytes stay in m_buffer.
        if (m_buffer.size() >= limit) {
            return std::nullopt;
        }
        // Skips what was already searched but keeps a tail that may hold the start of a split
        // terminator. With a 4-byte terminator and 10 bytes buffered, the next search starts at 7,
        // covering the last three bytes again.
        searchFrom =
            m_buffer.size() >= terminator.size() ? m_buffer.size() - terminator.size() + 1 : 0;
        if (!readMore()) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> OstrelleTlsConnection::readExactly(size_t count) {
    // Bytes left over from an earlier read are used first; a count of 0 returns an empty string
    // without touching the stream.
    while (m_buffer.size() < count) {
        if (!readMore()) {
            return std::nullopt;
        }
    }
    std::string text = m_buffer.substr(0, count);
    m_buffer.erase(0, count);
    return text;
}

bool OstrelleTlsConnection::writeAll(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // One call may send only part of the data, since the server's context enables partial
        // writes.
        const int count =
            SSL_write(m_ssl.get(), data.data() + sent, static_cast<int>(data.size() - sent));
        if (count <= 0) {
            return false;
        }
        sent += static_cast<size_t>(count);
    }
    return true;
}

void OstrelleTlsConnection::closeNotify() {
    if (!m_closeNotified && m_ssl) {
        m_closeNotified = true;
        SSL_shutdown(m_ssl.get());
    }
}

void OstrelleTlsConnection::discardUntilClosed() {
    // A client that never goes is given up after a minute, far beyond any client timeout a test
    // waits for, so no session thread waits without end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    m_buffer.clear();
    char chunk[16384];
    while (true) {
        // Worked out anew on each pass, so neither incoming data nor interrupted polls extend the
        // minute.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{m_fd, POLLIN, 0};
        // A time that has run out must not reach poll, where a negative timeout means waiting
        // forever.
        const int ready = left.count() > 0 ? ::poll(&entry, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            return;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        const int count = SSL_read(m_ssl.get(), chunk, sizeof chunk);
        // WANT_READ only means that no application data is ready yet, so the loop goes on; other
        // failures end it.
        if (count <= 0 && SSL_get_error(m_ssl.get(), count) != SSL_ERROR_WANT_READ) {
            return;
        }
    }
}

std::string OstrelleTlsConnection::takeBuffered() {
    std::string rest;
    rest.swap(m_buffer);
    return rest;
}
