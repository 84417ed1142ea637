#include "framework/core/QFFileDescriptor.h"

#include <unistd.h>

QFFileDescriptor& QFFileDescriptor::operator=(QFFileDescriptor&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int QFFileDescriptor::release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void QFFileDescriptor::reset(int fd) {
    if (m_fd >= 0) {
        // Linux frees the number even when close reports EINTR, so it is never retried.
        ::close(m_fd);
    }
    m_fd = fd;
}
