/** @brief Sole owner of one file descriptor; closes it exactly once. */
#pragma once

/// Move-only. Thread contract: like any value, one thread at a time; the descriptor number is never
/// used after `reset` or destruction closed it.
class QFFileDescriptor {
public:
    QFFileDescriptor() = default;
    explicit QFFileDescriptor(int fd) : m_fd(fd) {}
    ~QFFileDescriptor() { reset(); }

    QFFileDescriptor(QFFileDescriptor&& other) noexcept : m_fd(other.release()) {}
    QFFileDescriptor& operator=(QFFileDescriptor&& other) noexcept;
    QFFileDescriptor(const QFFileDescriptor&) = delete;
    QFFileDescriptor& operator=(const QFFileDescriptor&) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    /// Gives up ownership without closing.
    int release();
    /// Closes the held descriptor (if any) and holds `fd` instead.
    void reset(int fd = -1);

private:
    int m_fd = -1;
};
