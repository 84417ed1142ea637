/** @brief Moves whole Ethernet frames between a fake-Ethernet peer and one end of a socket pair. */
#include "framework/host/QFFethPump.h"

#include "framework/core/QFLog.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace {

const QString kSubsystem = QStringLiteral("feth-pump");

} // namespace

QFFethPump::QFFethPump(QFFileDescriptor pumpSocket, QFFileDescriptor writeSocket,
                       QFFileDescriptor readSocket, QFFileDescriptor wake,
                       std::function<void()> ended)
    : m_pumpSocket(std::move(pumpSocket)), m_writeSocket(std::move(writeSocket)),
      m_readSocket(std::move(readSocket)), m_wake(std::move(wake)), m_ended(std::move(ended)),
      m_thread([this] { run(); }) {}

QFFethPump::~QFFethPump() {
    m_stopping.store(true);
    const eventfd_t one = 1;
    (void)::eventfd_write(m_wake.get(), one);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // The descriptors close here, after the join: the thread can no longer be inside a call on
    // one of them, nor see its number reused by another open.
}

void QFFethPump::run() {
    try {
        const auto buffer = std::make_unique<char[]>(kBufferSize);
        pollfd fds[3] = {{m_pumpSocket.get(), POLLIN, 0},
                         {m_readSocket.get(), POLLIN, 0},
                         {m_wake.get(), POLLIN, 0}};
        bool running = true;
        while (running && !m_stopping.load()) {
            const int ready = ::poll(fds, 3, 60'000);
            if (ready < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                break;
            }
            if (fds[2].revents != 0) {
                return; // the owner stops the pump and tears the pair down itself
            }
            if (fds[0].revents != 0) {
                running = moveToHost(buffer.get());
            }
            if (running && fds[1].revents != 0) {
                running = moveToClient(buffer.get());
            }
        }
    } catch (const std::exception& error) {
        QFLog::error(kSubsystem,
                     QStringLiteral("pump failed: %1").arg(QString::fromLocal8Bit(error.what())));
    }
    if (!m_stopping.load() && m_ended) {
        m_ended();
    }
}

bool QFFethPump::moveToHost(char* buffer) {
    const ssize_t count = ::recv(m_pumpSocket.get(), buffer, kBufferSize, MSG_DONTWAIT);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (count <= 0) {
        return false; // the OpenVPN side closed its end
    }
    if (::send(m_writeSocket.get(), buffer, size_t(count), 0) == count) {
        ++m_framesToHost;
    }
    return true;
}

bool QFFethPump::moveToClient(char* buffer) {
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    const ssize_t count = ::recvfrom(m_readSocket.get(), buffer, kBufferSize, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (count < 0) {
        return false; // the peer went away (ENETDOWN)
    }
    // One read is one frame: the capture socket has no batch of records to walk. Frames we sent
    // out through the peer ourselves are not the host's.
    if (count == 0 || from.sll_pkttype == PACKET_OUTGOING) {
        return true;
    }
    if (::send(m_pumpSocket.get(), buffer, size_t(count), MSG_DONTWAIT) == count) {
        ++m_framesToClient;
    } else {
        ++m_framesDropped;
    }
    return true;
}
