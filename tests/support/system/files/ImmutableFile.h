/** @brief A file made immutable for the test, as `chattr +i` makes it. */
#pragma once

#include <QByteArray>
#include <QString>

/// Sets the file system's immutable flag of the file (root only: CAP_LINUX_IMMUTABLE): nobody,
/// root included, can then write, replace, rename or remove it. Cleared again on destruction, or
/// earlier by `release`. The flag is the inode's, so every namespace and process sees it.
class ImmutableFile {
public:
    explicit ImmutableFile(const QString& path);
    ~ImmutableFile();
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool isImmutable() const { return m_immutable; }
    /// Why the flag could not be set (the file system's answer), when it could not.
    QString failure() const { return m_failure; }
    /// Clears the flag; false when it could not be cleared.
    bool release();

private:
    bool setFlag(bool immutable);

    QByteArray m_path;
    bool m_immutable = false;
    QString m_failure;
};
