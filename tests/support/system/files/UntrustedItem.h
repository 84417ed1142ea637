/** @brief What may stand at the name of a file a root process keeps for itself, left there by
 *  someone who could once write its folder. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>

/// One such item, made at a path by a test running as root. What the item leads to lives in
/// another folder ("elsewhere"), so a test can tell that nothing there was read, written, made or
/// changed. Main test thread only.
class UntrustedItem {
public:
    enum class Kind {
        LinkToUsersFile,     ///< a symbolic link to a file of the user "nobody"
        DanglingLink,        ///< a symbolic link to a file that does not exist
        Fifo,                ///< a named pipe with no writer: whoever opens it to read waits
        UsersFile,           ///< a regular file of the user "nobody"
        HardLinkToRootsFile, ///< another name of a file of root's with another owner group and
                             ///< mode (as a hard link to /etc/shadow would be)
    };
    static constexpr Kind kAll[] = {Kind::LinkToUsersFile, Kind::DanglingLink, Kind::Fifo,
                                    Kind::UsersFile, Kind::HardLinkToRootsFile};
    static constexpr uid_t kNobody = 65534;

    /// Makes `kind` at `path` (its folder must exist); the files it leads to hold `content`.
    UntrustedItem(Kind kind, QString path, QString elsewhere, QByteArray content);
    ~UntrustedItem();
    UntrustedItem(const UntrustedItem&) = delete;
    UntrustedItem& operator=(const UntrustedItem&) = delete;

    /// Empty when the item was made; otherwise why not.
    QString failure() const { return m_failure; }
    QString name() const;
    QString path() const { return m_path; }

    /// Nothing outside the item's folder changed: what it leads to keeps its bytes, owner, group
    /// and mode, nothing was made where the dangling link points, and nothing new is elsewhere.
    ::testing::AssertionResult leftOutsideAlone() const;
    /// The item itself (the same link, pipe or file) now stands at "<path>.untrusted".
    ::testing::AssertionResult wasSetAside() const;
    /// Lets a reader or a writer stuck opening the pipe go on; nothing for the other kinds.
    void releaseReaders() const;

private:
    struct Snapshot {
        bool exists = false;
        QByteArray content;
        struct stat status {};
    };
    static Snapshot snapshotOf(const QString& path);
    QString target() const;

    Kind m_kind;
    QString m_path;
    QString m_elsewhere;
    QString m_failure;
    struct stat m_item {};
    Snapshot m_target;
    QStringList m_elsewhereEntries;
};

/// Whether `path` is a regular file of root's (user and group 0) with exactly `mode` and no other
/// name: what the helper writes for itself.
::testing::AssertionResult isRootsOwnFile(const QString& path, mode_t mode);

/// Runs `work` and waits up to `limit` for it; when it has not ended by then, releases the
/// readers and writers stuck on `item` and waits for the end. False when it had not ended in time.
bool endsWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                const UntrustedItem& item);
