/** @brief One rtnetlink socket (libmnl): requests with acknowledgement and complete dumps. */
#include "framework/platform/netlink/QFNetlinkSocket.h"

#include "framework/core/QFLog.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <vector>

namespace {

// Performs one request at a time over an rtnetlink socket and blocks until the kernel has answered
// it in full. `execute` and `dump` differ in the flags they add; both stamp the next sequence
// number, send, and leave the answer to `receive`. That loop feeds each datagram to libmnl, which
// checks port id and sequence and passes data messages to `onMessage`, and through it to the
// caller's handler. The request buffer is written to, so it must be mutable.
const QString kSubsystem = QStringLiteral("netlink");

// Dumps of large tables arrive in multi-part messages of up to a page each; a larger buffer only
// saves system calls. libmnl reports a truncated message as ENOSPC.
constexpr size_t kReceiveBufferSize = size_t{64} * 1024;

// What one `receive` call shares with `onMessage` through libmnl's void pointer. The handler is
// borrowed, which holds because sending and receiving finish before the caller's call returns.
struct Context {
    const QFNetlinkSocket::MessageHandler* handler = nullptr;
    bool interrupted = false;
};

int onMessage(const nlmsghdr* message, void* data) {
    auto* context = static_cast<Context*>(data);
    if (message->nlmsg_flags & NLM_F_DUMP_INTR) {
        context->interrupted = true;
    }
    // Guards against both a null pointer, as when `execute` is given no handler, and an empty
    // std::function, whose call would throw.
    if (context->handler != nullptr && *context->handler) {
        // A handler that throws has broken its contract; the message is dropped rather than
        // letting the exception cross libmnl's C frames, and the log says what was dropped.
        try {
            (*context->handler)(message);
        } catch (const std::exception& exception) {
            QFLog::error(kSubsystem,
                         QStringLiteral("Message of type %1 dropped: its handler failed: %2")
                             .arg(message->nlmsg_type)
                             .arg(QString::fromUtf8(exception.what())));
        } catch (...) {
            QFLog::error(kSubsystem, QStringLiteral("Message of type %1 dropped: its handler "
                                                    "failed with an unknown exception")
                                         .arg(message->nlmsg_type));
        }
    }
    // Returned even after a handler failed: stopping here would leave the rest of the answer
    // queued, to be met by the next request under a stale sequence number.
    return MNL_CB_OK;
}

} // namespace

QFResult<std::unique_ptr<QFNetlinkSocket>> QFNetlinkSocket::open() {
    // Made before the socket is opened, so that the destructor closes it when the bind below
    // fails.
    auto socket = std::make_unique<QFNetlinkSocket>(Key());
    socket->m_socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket->m_socket == nullptr) {
        return QFError::fromErrno(errno, QStringLiteral("open rtnetlink socket"));
    }
    if (mnl_socket_bind(socket->m_socket, 0, MNL_SOCKET_AUTOPID) < 0) {
        return QFError::fromErrno(errno, QStringLiteral("bind rtnetlink socket"));
    }
    // The kernel picks the port id during the bind, so it can be read only now; `receive` needs it
    // to match answers to this socket.
    socket->m_portId = mnl_socket_get_portid(socket->m_socket);
    socket->m_sequence = static_cast<unsigned>(time(nullptr));
    return socket;
}

QFNetlinkSocket::~QFNetlinkSocket() {
    if (m_socket != nullptr) {
        mnl_socket_close(m_socket);
    }
}

QFStatus QFNetlinkSocket::execute(nlmsghdr* request, const QString& operation,
                                  const MessageHandler* handler) {
    // Or-ed in, so flags the caller set stay. Without NLM_F_ACK a successful change would bring no
    // reply, and `receive` would wait forever.
    request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    request->nlmsg_seq = ++m_sequence;
    if (mnl_socket_sendto(m_socket, request, request->nlmsg_len) < 0) {
        return QFError::fromErrno(errno, operation);
    }
    return receive(request->nlmsg_seq, handler, operation);
}

QFStatus QFNetlinkSocket::dump(nlmsghdr* request, const MessageHandler& handler,
                               const QString& operation) {
    // No acknowledgement is asked for: a dump ends with its own NLMSG_DONE message.
    request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = ++m_sequence;
    if (mnl_socket_sendto(m_socket, request, request->nlmsg_len) < 0) {
        return QFError::fromErrno(errno, operation);
    }
    return receive(request->nlmsg_seq, &handler, operation);
}

bool QFNetlinkSocket::isWorthAnotherRead(const QFError& error) {
    if (error.domain == QStringLiteral("netlink")) {
        return error.code == kDumpInterrupted;
    }
    // EINTR belongs here although `receive` retries interrupted reads: libmnl also ends mnl_cb_run
    // with it on a message flagged NLM_F_DUMP_INTR.
    return error.domain == QStringLiteral("posix") &&
           (error.code == EINTR || error.code == ENOBUFS || error.code == ENOSPC ||
            error.code == EBUSY || error.code == EAGAIN);
}

QFStatus QFNetlinkSocket::receive(unsigned sequence, const MessageHandler* handler,
                                  const QString& operation) {
    std::vector<char> buffer(kReceiveBufferSize);
    Context context{handler, false};
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(m_socket, buffer.data(), buffer.size());
        if (received < 0) {
            // The request is already sent and its answer still due, so a signal only means reading
            // again.
            if (errno == EINTR) {
                continue;
            }
            return QFError::fromErrno(errno, operation);
        }
        const int result = mnl_cb_run(buffer.data(), static_cast<size_t>(received), sequence,
                                      m_portId, onMessage, &context);
        // errno holds the kernel's refusal here, or libmnl's own finding, such as EPROTO for a
        // sequence number that does not match.
        if (result == MNL_CB_ERROR) {
            return QFError::fromErrno(errno, operation);
        }
        // Reached on an acknowledgement or on the end of a dump; until then MNL_CB_OK means that
        // more datagrams are to come.
        if (result == MNL_CB_STOP) {
            break;
        }
    }
    if (context.interrupted) {
        return QFError{QStringLiteral("netlink"), kDumpInterrupted,
                       operation + QStringLiteral(": dump interrupted by a concurrent change")};
    }
    return {};
}
