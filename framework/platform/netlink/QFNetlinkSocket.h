/** @brief One rtnetlink socket (libmnl): requests with acknowledgement and complete dumps. */
#pragma once

#include "framework/core/QFError.h"

#include <functional>
#include <memory>
#include <optional>

struct mnl_socket;
struct nlmsghdr;

/// Linux backend only: netlink headers stay in the sources that include this one.
/// Thread contract: one thread at a time per object; open one socket per operation or per thread.
class QFNetlinkSocket {
public:
    /// Called for each message of a dump; must not throw.
    using MessageHandler = std::function<void(const nlmsghdr*)>;

    /// Error code of a dump the kernel marked inconsistent (the table changed while it was read).
    static constexpr int kDumpInterrupted = 1;

    /// A NETLINK_ROUTE socket, bound with an automatic port id, close-on-exec.
    static QFResult<std::unique_ptr<QFNetlinkSocket>> open();

    /// Only `open` can make the key, so sockets are only made there.
    class Key {
        friend class QFNetlinkSocket;
        Key() = default;
    };
    explicit QFNetlinkSocket(Key) {}
    ~QFNetlinkSocket();
    QFNetlinkSocket(const QFNetlinkSocket&) = delete;
    QFNetlinkSocket& operator=(const QFNetlinkSocket&) = delete;

    /// Sends `request` (NLM_F_ACK is added, a sequence number assigned) and waits for the kernel's
    /// acknowledgement; messages that answer before it go to `handler` when one is given. Returns
    /// the kernel's refusal as a "posix" error with its errno.
    [[nodiscard]] QFStatus execute(nlmsghdr* request, const QString& operation,
                                   const MessageHandler* handler = nullptr);

    /// Sends a dump request and hands every answering message to `handler`. A dump the kernel
    /// flags as interrupted fails with domain "netlink", code kDumpInterrupted; a message too
    /// large for the receive buffer fails with ENOSPC. Nothing handed over is valid afterwards.
    [[nodiscard]] QFStatus dump(nlmsghdr* request, const MessageHandler& handler,
                                const QString& operation);

    /// Whether a dump that failed with `error` is worth reading again: the table changed under
    /// it, or the kernel ran out of room for it.
    static bool isWorthAnotherRead(const QFError& error);

    /// Room for one request built on the stack.
    static constexpr size_t kRequestSize = 1024;

private:
    QFStatus receive(unsigned sequence, const MessageHandler* handler, const QString& operation);

    mnl_socket* m_socket = nullptr;
    unsigned m_portId = 0;
    unsigned m_sequence = 0;
};
