/** @brief The "startOpenVPN" command: checks an OpenVPN client configuration, prepares its private
 *  folder and starts the OpenVPN program as a management task. */
#pragma once

#include "framework/core/QFError.h"
#include "helper/openvpn/QFOpenVPNWebRequest.h"
#include "helper/openvpn/QFTolvaneAccount.h"
#include "helper/system/QFHelperUtilities.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

class QFHelperTasks;
class QFOpenVPNConfiguration;
class QFTolvaneIPCConnection;

/// Thread contract: `startOpenVPN` runs on a channel thread and may run on several at once; it
/// keeps no state between calls beyond what the task list holds.
class QFOpenVPNLaunch {
public:
    enum class PathKind { PKCS11Provider, SSLEngine, Script };

    struct Options {
        QFHelperUtilities::Options utilities;
        QFTolvaneAccount::Options account;
        /// Where the two OpenVPN programs lie; empty: the helper-files folder. Without them there,
        /// the distribution's (QFOpenVPNProgram).
        QString programFolder;
        /// The check of the installed helper files; empty: the real one.
        std::function<bool()> helperFilesValid;
        /// The web-request child's program; empty: the installed helper program.
        QString webRequestProgram;
        QFOpenVPNWebRequest::Timing webRequestTiming;
    };

    QFOpenVPNLaunch(std::shared_ptr<QFHelperTasks> tasks, Options options);

    /// The reply: {"status": "OK", "output": []} or {"status": "ERROR", "output": [message]}.
    /// Nothing is started, and the folder is gone, whenever the reply is an error.
    QVariantMap startOpenVPN(const QString& configuration, const QVariantMap& fileData,
                             const QString& version, const QString& guiVersion,
                             const std::shared_ptr<QFTolvaneIPCConnection>& client) const;
    /// Writes `text` to the management channel of every OpenVPN task the client started; false
    /// when it has none or a write failed.
    bool sendManagementStringToTask(const QString& text,
                                    const std::shared_ptr<QFTolvaneIPCConnection>& client) const;

    /// Asks every OpenVPN task the client started to fetch `url` through its tunnel; each that
    /// takes it sends a "webResponse" event for `uid` later. When none takes it (no task, one in
    /// progress, a URL outside the web-request domain suffix) the client gets a failed
    /// "webResponse" at once, so it never waits for an outcome that will not come.
    void sendWebRequestToTask(const QString& url, const QString& uid,
                              const std::shared_ptr<QFTolvaneIPCConnection>& client) const;

    /// The accepted path (symbolic links and ".." resolved) or the refusal's message: the
    /// resolved path must be a readable file inside its allowed folders, and it and every folder
    /// above it must be owned by root and writable by nobody else.
    static QFResult<QString> getSecurePath(PathKind kind, const QString& path);
    /// The program's arguments for a checked, rewritten configuration saved in `folder`, the
    /// connection folder. The files they name are named by absolute paths in that folder: every
    /// connection's program runs as the same account, and a relative name would follow the
    /// program wherever it changed its working folder to.
    static QStringList commandLine(const QFOpenVPNConfiguration& configuration,
                                   const QString& folder, const QString& protocolVersion,
                                   bool allowUnsafeCommands, bool allowScripts,
                                   const QString& guiVersion);

private:
    const std::shared_ptr<QFHelperTasks> m_tasks;
    const Options m_options;
};
