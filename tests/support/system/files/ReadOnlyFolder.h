/** @brief A folder made read-only for the test, root included. */
#pragma once

#include <QString>

#include <sys/stat.h>

/// As root, whom no permission stops, the folder becomes a read-only bind mount of itself in a
/// mount namespace of the calling thread's own (no other process, nor another thread of this
/// one, sees it); as another user its write permissions are taken away. Undone on destruction
/// (the thread keeps its namespace, which then differs from the host's in nothing). Main test
/// thread only; the code under test must write from this thread.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& path);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    /// False when the folder could not be made read-only (the reason went to standard error).
    bool isReadOnly() const { return m_readOnly; }

private:
    QByteArray m_path;
    bool m_mounted = false;
    mode_t m_mode = 0;
    bool m_readOnly = false;
};
