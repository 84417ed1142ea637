/** @brief The starters of the PPTP, L2TP, SSTP and Cisco IPsec programs as helper tasks. */
#pragma once

#include "helper/system/QFHelperUtilities.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

class QFHelperTasks;
class QFTolvaneIPCConnection;
class QFVPNConfiguration;

/// Each starter checks a configuration of its dialect, saves it in a private folder owned by root
/// and starts the dialect's program on it as a task of the client. No command of the table
/// reaches them.
///
/// Thread contract: any thread, several at once; nothing is kept between calls beyond what the
/// task list holds.
class QFDialectLaunch {
public:
    struct Options {
        QFHelperUtilities::Options utilities;
        /// The check of the installed helper files; empty: the real one.
        std::function<bool()> helperFilesValid;
        /// Where "sstpc", "vpnc", "vpnc-script" and "PPPDialogs.ppp" lie; empty: the
        /// helper-files folder of the paths table.
        QString helperFilesFolder;
        QString pppdPath = QStringLiteral("/usr/sbin/pppd");
        /// Loads the kernel module the SSTP program's PPP link needs.
        QString moduleLoaderPath = QStringLiteral("/sbin/modprobe");
    };

    QFDialectLaunch(std::shared_ptr<QFHelperTasks> tasks, Options options);

    /// Each answers {"status": "OK", "output": []} or {"status": "ERROR", "output": [message]};
    /// nothing runs, and the folder is gone, whenever the answer is an error.
    QVariantMap startPPTP(const QString& configuration, const QString& configDir,
                          const std::shared_ptr<QFTolvaneIPCConnection>& client) const;
    QVariantMap startL2TP(const QString& configuration, const QString& configDir,
                          const std::shared_ptr<QFTolvaneIPCConnection>& client) const;
    QVariantMap startSSTP(const QString& configuration, const QString& configDir,
                          const std::shared_ptr<QFTolvaneIPCConnection>& client) const;
    QVariantMap startVPNC(const QString& configuration, const QString& configDir,
                          const std::shared_ptr<QFTolvaneIPCConnection>& client) const;

    /// The kernel module the SSTP starter loads when it is not loaded yet.
    static constexpr const char* kPPTPModule = "pptp";

private:
    enum class Dialect { PPTP, L2TP, SSTP, VPNC };

    QVariantMap start(Dialect dialect, const QString& text,
                      const std::shared_ptr<QFTolvaneIPCConnection>& client) const;
    QString helperFile(const QString& name) const;

    const std::shared_ptr<QFHelperTasks> m_tasks;
    const Options m_options;
};
