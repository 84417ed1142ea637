/*
 * Hands frames to the socket without blocking in the kernel: a send tries the socket at once, what
 * it leaves goes to a deque, and flush later drains that deque from the front. The mutex stays
 * held across the socket calls, so the bytes of two frames never interleave. The only long wait is
 * a sender's on the condition variable, released by a flush that gets below the cap or by the end.
 */
#include "framework/ipc/QFIPCOutputQueue.h"

#include <sys/socket.h>

#include <cerrno>

QFIPCOutputQueue::Sent QFIPCOutputQueue::send(QByteArray bytes, bool mayWait,
                                              QFDecodingBudget::Reservation* held) {
    std::unique_lock lock(m_lock);
    if (mayWait && !m_ended && atCap()) {
        ++m_senders;
        // The wait lets go of the lock, so a flush can drain meanwhile. The cap is tested before
        // the frame is added, so one large frame may still carry the byte count past it.
        m_drained.wait(lock, [&] { return m_ended || !atCap(); });
        --m_senders;
    }
    if (m_fd < 0 || m_ended) {
        return Sent::Ended;
    }
    qsizetype written = 0;
    // Only an empty queue lets a frame go straight to the socket; otherwise it would land inside
    // or ahead of the frames that wait.
    if (m_waiting.empty()) {
        // The usual case: the socket takes the whole frame at once.
        while (written < bytes.size()) {
            const ssize_t count =
                ::send(m_fd, bytes.constData() + written,
                       static_cast<size_t>(bytes.size() - written), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count >= 0) {
                written += count;
            } else if (errno != EINTR) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    return Sent::Broken;
                }
                break;
            }
        }
        if (written == bytes.size()) {
            return Sent::Written;
        }
        // This frame becomes the front, so its sent part is remembered: of 1000 bytes with 600
        // taken, m_frontWritten is 600 and m_bytes grows by 400. The progress time restarts even
        // if nothing was taken, or a time from long ago would count as a stall.
        m_frontWritten = written;
        m_lastProgress = Clock::now();
    }
    m_frames.fetch_add(1);
    m_bytes.fetch_add(bytes.size() - written);
    QFDecodingBudget::Reservation kept;
    if (held) {
        // Sized to the whole frame, not to its unsent rest, since the byte array stays whole in
        // memory until it is written.
        held->shrinkTo(static_cast<quint64>(bytes.size()));
        kept = std::move(*held);
    }
    m_waiting.push_back({std::move(bytes), std::move(kept)});
    return Sent::Queued;
}

bool QFIPCOutputQueue::flush() {
    std::deque<Waiting> written; // given back outside the lock
    bool broken = false;
    bool notify = false;
    {
        std::scoped_lock lock(m_lock);
        bool progressed = false;
        while (!m_ended && !m_waiting.empty()) {
            const QByteArray& front = m_waiting.front().bytes;
            const ssize_t count = ::send(m_fd, front.constData() + m_frontWritten,
                                         static_cast<size_t>(front.size() - m_frontWritten),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                broken = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
            progressed = true;
            m_frontWritten += count;
            m_bytes.fetch_sub(count);
            if (m_frontWritten == front.size()) {
                written.push_back(std::move(m_waiting.front()));
                m_waiting.pop_front();
                m_frontWritten = 0;
                m_frames.fetch_sub(1);
            }
        }
        if (progressed) {
            m_lastProgress = Clock::now();
        }
        notify = m_senders > 0 && !atCap();
    }
    if (notify) {
        m_drained.notify_all();
    }
    return !broken;
}

void QFIPCOutputQueue::end() {
    std::deque<Waiting> dropped; // given back outside the lock
    {
        // Under the lock: a sender either saw the end, or is waiting by now and hears it below.
        std::scoped_lock lock(m_lock);
        m_ended = true;
        dropped.swap(m_waiting);
        // The rest of a half-written front is dropped too, so the stream may stop in the middle of
        // a frame.
        m_frontWritten = 0;
        m_frames.store(0);
        m_bytes.store(0);
    }
    m_drained.notify_all();
}

bool QFIPCOutputQueue::endIfEmpty() {
    {
        // Decided under the lock, so no sender is half way through a frame.
        std::scoped_lock lock(m_lock);
        if (!m_waiting.empty()) {
            return false;
        }
        m_ended = true;
    }
    m_drained.notify_all();
    return true;
}

std::optional<QFIPCOutputQueue::Clock::time_point>
QFIPCOutputQueue::stallDeadline(std::chrono::milliseconds limit) const {
    std::scoped_lock lock(m_lock);
    if (m_waiting.empty() || m_ended) {
        return std::nullopt;
    }
    return m_lastProgress + limit;
}
