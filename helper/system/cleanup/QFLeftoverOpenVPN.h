/** @brief OpenVPN programs an earlier helper run left running, and what they held. */
#pragma once

#include "framework/platform/process/QFProcessTable.h"

#include <QString>
#include <QStringList>

#include <chrono>

/// A helper that dies leaves its OpenVPN programs running, with their tunnel devices and
/// connection folders. A program is one of ours when it runs one of the helper's OpenVPN programs
/// and either as the unprivileged account or inside a connection folder (an older helper started
/// it as root; its working folder still tells). Each is killed and waited for; a tunnel device it
/// held that outlives it is deleted (routes through a device go with it), and its connection
/// folder is removed, as is every other connection folder of the account, since no task runs
/// at start-up.
///
/// Thread contract: runs on the helper's main thread at start-up, before any request.
class QFLeftoverOpenVPN {
public:
    struct Options {
        /// The helper's OpenVPN programs; their resolved paths are compared.
        QStringList programs;
        /// The account that runs them.
        QString account = QStringLiteral("_tolvane");
        /// Where connection folders are made; empty: the system's temporary folder.
        QString temporaryFolder;
        /// How long to wait for each killed program to end.
        std::chrono::milliseconds endLimit{5000};
    };

    explicit QFLeftoverOpenVPN(Options options);

    /// Ends every leftover program and removes what it held; the ids of those ended.
    QList<pid_t> cleanup() const;

    /// Whether `record`, working in `workingFolder`, is a program of ours.
    bool isLeftover(const QFProcessRecord& record, const QString& workingFolder) const;

private:
    bool isConnectionFolder(const QString& folder) const;
    /// Removes the connection folders the account owns in the temporary folder.
    void removeConnectionFolders(const QStringList& alsoRemove) const;

    Options m_options;
    QStringList m_programs; ///< resolved
    QString m_folderParent; ///< resolved temporary folder
};
