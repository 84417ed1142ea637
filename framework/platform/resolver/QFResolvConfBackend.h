/** @brief The resolver backend for hosts without systemd-resolved: a managed resolv.conf. */
#pragma once

#include "framework/platform/resolver/QFResolverBackend.h"

#include <QByteArray>

#include <sys/types.h>

#include <mutex>

/// While any link has DNS settings, resolv.conf holds their servers and search domains; when the
/// last one goes, the file that was there before comes back exactly: the same bytes, mode and
/// owner, the same symbolic link, or no file. The file as it was, and what we wrote, are kept in
/// a backup file in the helper's state folder (written before resolv.conf is touched), so a
/// helper that exits or crashes in between restores it on its next reflection.
///
/// resolv.conf cannot route names by domain: full DNS replaces the host's servers with the
/// tunnel's; split DNS adds the tunnel's servers after the host's and its domains to the search
/// list. A file that someone else rewrote while we held it is theirs: we neither restore over it
/// nor keep its old copy, and the next reflection builds on the new file.
class QFResolvConfBackend : public QFResolverBackend {
public:
    struct Options {
        QString resolvConfPath; ///< default: /etc/resolv.conf in the paths table
        QString backupPath;     ///< default: "resolv.conf.saved" in the helper's state folder
    };
    QFResolvConfBackend();
    explicit QFResolvConfBackend(Options options);

    QString name() const override { return QStringLiteral("resolv.conf"); }
    QFStatus reflect(const QList<QFResolverLink>& links, const QStringList& reverted) override;

    /// The file that holds `links` on top of the host's own file `original`: the tunnel's
    /// servers and search domains merged as described above, the host's options kept.
    static QByteArray compose(const QByteArray& original, const QList<QFResolverLink>& links);

    /// What is at a path: nothing, a file, or a symbolic link.
    struct FileState {
        enum class Kind { Absent, File, Link };
        Kind kind = Kind::Absent;
        QByteArray contents; ///< of the file, or of what the link points to
        QString linkTarget;  ///< for a link
        mode_t mode = 0644;
        uid_t owner = 0;
        gid_t group = 0;
    };

private:
    QFStatus restore(const FileState& original);

    const Options m_options;
    std::mutex m_fileLock; ///< one read-change-write of resolv.conf and its backup at a time
};
