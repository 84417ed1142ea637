/** @brief A folder on a small file system of its own that a test fills to the brim. */
#pragma once

#include <QByteArray>
#include <QString>

/// As root: a tmpfs of a few pages is mounted over the folder (its own contents hidden meanwhile)
/// in a mount namespace of the calling thread's own, so no other process, nor another thread of
/// this one, sees it; programs the thread starts do. The test lays down what the folder is to hold
/// and then `fill`s it: from then on no file there can grow by a byte. Unmounted on destruction.
/// The calling thread only; the code under test must write from it.
class FullFolder {
public:
    explicit FullFolder(const QString& path);
    ~FullFolder();
    FullFolder(const FullFolder&) = delete;
    FullFolder& operator=(const FullFolder&) = delete;

    /// False when the file system could not be mounted (the reason went to standard error).
    bool isMounted() const { return m_mounted; }
    /// Takes every free block with a file of its own; false when something else went wrong.
    bool fill();
    /// Gives the blocks back.
    bool makeRoom();

private:
    QByteArray m_path;
    bool m_mounted = false;
};
