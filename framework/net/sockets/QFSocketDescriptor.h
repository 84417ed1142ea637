/** @brief A socket's descriptor as its threads share it: taken, used, and closed by whichever
 *  thread stops using it last. */
#pragma once

#include "framework/net/sockets/QFDeferredClose.h"

#include <sys/socket.h>
#include <unistd.h>

/// Kept beside its owner's open/closed state and called only under the owner's lock, which
/// guards both, so the state and the descriptor always change together.
class QFSocketDescriptor {
public:
    QFSocketDescriptor() = default;
    explicit QFSocketDescriptor(int descriptor) : m_descriptor(descriptor) {}
    QFSocketDescriptor(const QFSocketDescriptor&) = delete;
    QFSocketDescriptor& operator=(const QFSocketDescriptor&) = delete;
    ~QFSocketDescriptor() { release(); }

    int get() const { return m_descriptor; }
    /// False while a thread still holds the previous descriptor: it closes that one itself.
    bool canAdopt() const { return m_descriptor < 0; }
    /// Takes a new descriptor (`canAdopt` must be true) and forgets the earlier close.
    void adopt(int descriptor) {
        m_descriptor = descriptor;
        m_uses.reopen();
    }
    /// For one operation: the descriptor, counted in, or -1 when there is none or the owner's
    /// state does not allow the operation.
    int enter(bool allowed) {
        if (m_descriptor < 0 || !allowed) {
            return -1;
        }
        m_uses.enter();
        return m_descriptor;
    }
    /// The operation ended; the close another thread asked for happens now if it was the last.
    void leave() {
        if (m_uses.leave()) {
            release();
        }
    }
    /// Closes at once when nobody is inside. Otherwise shuts the connection down, which wakes
    /// whoever waits on it, and the last of them closes the descriptor.
    void close() {
        if (m_uses.close()) {
            release();
        } else if (m_descriptor >= 0) {
            ::shutdown(m_descriptor, SHUT_RDWR);
        }
    }

private:
    void release() {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
            m_descriptor = -1;
        }
    }

    int m_descriptor = -1;
    QFDeferredClose m_uses; ///< operations using the descriptor right now
};
