/** @brief Lays the helper down as root from a signed application folder: program, units, files. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFPaths.h"

#include <QString>
#include <QVariantMap>

/// The work of the blessing, done as root by the installer program (which the application runs
/// through pkexec). The application folder is copied privately and its copy checked against the
/// helper's upgrade requirement before anything is read from it; the helper program in it must
/// meet the requirement the folder's information names for that label. Only then are the
/// program and its signature, its two systemd units and the signed helper files installed at the
/// paths of the paths table, each replacing the old file atomically, and systemd told to reload
/// and to listen on the helper's socket.
///
/// Thread contract: stateless apart from its options; run one install at a time (two would
/// race on the installed files).
class QFPrivilegedHelperInstaller {
public:
    struct Options {
        QString label = QString::fromLatin1(QFPaths::kHelperLabel);
        /// The helper's signed Info.plist: its "QFAllowedUpgrade" entries say which application
        /// folders may install it.
        QVariantMap helperInfoPlist;
        QString systemctlPath = QStringLiteral("/usr/bin/systemctl");
        QString temporaryFolder; ///< empty: the process's temporary folder
    };

    /// Mode of the installed program; its signature and units are 0644.
    static constexpr mode_t kProgramMode = 0755;

    explicit QFPrivilegedHelperInstaller(Options options);

    /// Installs the helper from `appBundlePath`. The error names the step that failed; a
    /// failure before the program is replaced leaves the installed helper as it was. A helper
    /// that the Debian package laid down is never replaced: the error says the package manager's.
    QFStatus install(const QString& appBundlePath) const;

    /// The application's own copy of the helper `label`, inside `bundle`.
    static QString helperPathInBundle(const QString& bundle, const QString& label);
    /// The Info.plist that the signature of the program at `programPath` ("<program>.sig")
    /// carries, when that signature chains to the installed anchor. The program's bytes are not
    /// compared here: the install checks the copy it lays down.
    static QFResult<QVariantMap> signedInfo(const QString& programPath);

private:
    QFStatus installFromCopy(const QString& copy, const QVariantMap& info) const;
    void runSystemctl(const QStringList& arguments) const;

    const Options m_options;
};
