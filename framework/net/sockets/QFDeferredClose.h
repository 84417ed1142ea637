/** @brief The deferred close the sockets share: a close from another thread while operations are
 *  inside a handle only marks it, and the last of them to leave releases it. */
#pragma once

/// The owner keeps one QFDeferredClose beside its handle and calls it only under the lock that
/// guards the handle. A handle is never released while an operation uses it, so no thread ever
/// touches a descriptor number or a session that was already given back.
class QFDeferredClose {
public:
    void enter() { ++m_users; }
    /// True when the handle is now due for release: the last user left a closed handle.
    [[nodiscard]] bool leave() { return --m_users == 0 && m_closed; }
    /// Marks the handle closed; true when it is due for release now (nobody is inside).
    [[nodiscard]] bool close() {
        m_closed = true;
        return m_users == 0;
    }
    /// For a handle that is opened again once the old one has been released.
    void reopen() { m_closed = false; }
    bool closed() const { return m_closed; }

private:
    int m_users = 0;
    bool m_closed = false;
};

/// One operation's hold on its owner's handle, for as long as the operation runs. The owner
/// provides `Handle enterUse(arguments...)` (under its lock: the handle, counted in, or `kNone`
/// when it is closed or missing) and `void leaveUse()` (takes its lock, and releases the handle
/// when `QFDeferredClose::leave` says so). Const operations take holds too: the count is
/// bookkeeping, not the owner's visible state.
template <typename Owner, typename Handle, Handle kNone> class QFDeferredCloseUse {
public:
    template <typename... Arguments>
    explicit QFDeferredCloseUse(const Owner& owner, Arguments... arguments)
        : m_owner(const_cast<Owner&>(owner)), m_handle(m_owner.enterUse(arguments...)) {}
    ~QFDeferredCloseUse() {
        if (m_handle != kNone) {
            m_owner.leaveUse();
        }
    }
    QFDeferredCloseUse(const QFDeferredCloseUse&) = delete;
    QFDeferredCloseUse& operator=(const QFDeferredCloseUse&) = delete;

    /// The handle, or `kNone` when the owner had none to give.
    Handle get() const { return m_handle; }

private:
    Owner& m_owner;
    const Handle m_handle;
};
