/** @brief An OpenVPN program run as a task, with its management interface served by the helper. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/addresses/QFEtherAddress.h"
#include "framework/core/threads/QFSerialQueue.h"
#include "helper/openvpn/QFOpenVPNWebRequest.h"
#include "helper/openvpn/routes/QFOpenVPNLogLine.h"
#include "helper/openvpn/routes/QFOpenVPNStandInRoutes.h"
#include "helper/openvpn/routes/QFOpenVPNToolCommands.h"
#include "helper/tasks/QFInteractiveTask.h"

#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class QFBSDSocket;
class QFBlackholeTwins;
class QFNetworkInterface;
class QFOpenVPNDeviceWatch;
class QFOpenVPNRouteGuard;

/// Runs the program (standard output relayed line by line, standard error discarded) and, on a
/// thread of its own, connects to its unix-domain management socket. Every management line is
/// either answered by the helper (the private notifications: run a program, open or close a
/// tunnel device or a socket filter, passing descriptors back with SCM_RIGHTS) or relayed to the
/// delegate as "m:<line>\n"; some are both. A web request fetches one page through the program's
/// socket filter (`QFOpenVPNWebRequest`); its outcome reaches the delegate from the request's
/// thread, always before the end of the task.
///
/// The end is reported to the delegate exactly once, after both the program and the management
/// connection have ended: a management connection that ends or never comes up while the program
/// runs has the program terminated first, so its folder is never removed under it.
///
/// The program opens its tunnel device itself; a device watch (`QFOpenVPNDeviceWatch`) finds it
/// and gives every route through it a blackhole twin, removed only after the end was reported,
/// so what the tunnel carried never leaves in clear while the task runs or ends. A device taken
/// from the program (taken down, renamed, removed) ends the task: the delegate hears of it at
/// once (`interactiveTaskLostDevice`, so that the DNS set on it goes), and the program is
/// terminated. The program writes its routes itself; a route guard (`QFOpenVPNRouteGuard`)
/// undoes what it changed outside its device once it ended, before the end is told. A route the
/// program found held by another connection's (its log says so) gets one of the task's own
/// beside it (`QFOpenVPNStandInRoutes`), deleted at the end after the guard's undoing.
///
/// Threads: the task thread (program, standard output), the management reader thread, one serial
/// message queue on which line processing, relayed output and the end decision run in arrival
/// order, and one serial queue for the route and interface commands the program asks for, which
/// the helper performs itself (QFOpenVPNToolCommands). Writes to the management socket are
/// serialised by `m_writeLock` (callers wait for their write); device changes by `m_deviceLock`.
/// Public operations may be called from any thread; the setters belong before `startTask`.
class QFOpenVPNManagementTask : public QFInteractiveTask {
public:
    /// How long the reader tries to reach the management socket (100 tries, 0.1 s apart).
    struct ConnectTiming {
        int tries = 100;
        std::chrono::milliseconds interval{100};
    };

    /// Without `environment` the program gets the helper's own. TMPDIR is set to the working
    /// folder when one is given.
    static std::shared_ptr<QFOpenVPNManagementTask>
    create(const QString& command, const QStringList& arguments,
           const std::optional<QMap<QString, QString>>& environment,
           const QString& workingDirectory, const QString& managementPath);

    QFOpenVPNManagementTask(Tag, const QString& command, const QStringList& arguments,
                            const std::optional<QMap<QString, QString>>& environment,
                            const QString& workingDirectory, QString managementPath);
    ~QFOpenVPNManagementTask() override;

    /// Starts the program and the management reader.
    void startTask() override;
    /// Writes the text as given (a command carries its own line feed); true when all of it went
    /// out. A descriptor of 0 or less is not passed.
    bool writeManagementString(const QString& text, int fileDescriptor = -1);
    /// Takes a web request through the tunnel: true when taken (the delegate then hears its
    /// outcome through `interactiveTaskWebResponse`), false when refused (one is in progress,
    /// not a URL, host outside the web-request domain suffix).
    bool webRequest(const QString& url, const QString& uid);

    void setTapMode(const QString& mode);
    void setEthernetAddress(const std::optional<QFEtherAddress>& address);
    void setConnectTiming(ConnectTiming timing);
    const QString& managementPath() const { return m_managementPath; }
    /// The program ">EXECUTE:" may run without the unsafe-commands setting lies in this folder
    /// (when scripts are allowed); tests point it elsewhere.
    void setScriptsFolder(const QString& folder);
    /// The configuration's "mssfix" value, handed to the web-request child; 0: none.
    void setCustomMss(int mss);
    /// Relays only the program's machine-readable output lines whose level is at most `level`,
    /// when the program runs more verbose than its profile asked, so that the helper reads the
    /// routes it adds; -1 (the default) relays everything.
    void setRelayLevel(int level);
    /// The web-request child's program (the installed helper unless set) and its time limits.
    void setWebRequestProgram(const QString& program);
    void setWebRequestTiming(QFOpenVPNWebRequest::Timing timing);

protected:
    void receivedError(const QByteArray& chunk) override;
    void deliverOutput(const QByteArray& bytes) override;
    void taskTerminated() override;

private:
    std::shared_ptr<QFOpenVPNManagementTask> self();
    /// The web request's view of this task; its functions hold the task weakly.
    QFOpenVPNWebRequest::Task webRequestTask();
    bool alive() const;
    void readManagementInterface();
    /// True when the helper consumed the line (else it is relayed).
    bool processLine(const QString& line);
    /// Status texts go as they are, without a line feed.
    void sendTaskOutput(const QString& text);
    /// The helper's own note about the program's device, in the form of a relayed line.
    void sendHelperNote(const QString& note);
    void execute(const QString& rest);
    void openTun(const QString& rest);
    void openSocketFilter();
    void closeSocketFilter();
    /// Performs a route or interface command (QFOpenVPNToolCommands) on the tool queue and
    /// answers "control-response <status>" once it is done.
    void performToolCommand(const QString& program, const QStringList& arguments);
    /// Starts `program` with `environment` as its whole environment and answers
    /// "control-response <status>" when it ends, -1 when it cannot start.
    void runTask(const QString& program, const QStringList& arguments,
                 const QMap<QString, QString>& environment);
    bool scriptAllowed(const QString& program, bool allowScripts) const;
    /// From the task thread: a route the program found in place gets a route of the task's own
    /// beside it (QFOpenVPNStandInRoutes).
    void followRoutes(const QString& line);
    /// From the task thread: whether an output line goes to the delegate.
    bool relayed(const QString& line);
    /// The program's tunnel device; empty before it has one.
    QString programDevice();
    void terminationEvent();
    void closeDevice(bool drop);
    /// From the device watch's thread: the program's device was taken from it.
    void deviceLost(const QString& device, const QString& description);

    const QString m_managementPath;
    QFSerialQueue m_messageQueue{QStringLiteral("com.quillfen.Tolvane.OpenVPN.messages")};
    /// Route and interface commands, one after another in the order asked, off the message queue.
    QFSerialQueue m_toolQueue{QStringLiteral("com.quillfen.Tolvane.OpenVPN.tools")};
    /// Tool queue only.
    QFOpenVPNToolCommands m_toolCommands;
    /// Set once at construction; also used by the route guard's thread.
    const std::shared_ptr<QFOpenVPNStandInRoutes> m_standIns =
        std::make_shared<QFOpenVPNStandInRoutes>();
    /// Task thread only: the route the program said it adds last, and whether the message being
    /// read is relayed.
    std::optional<QFOpenVPNLogLine::RouteAddition> m_lastRouteAddition;
    bool m_relayingMessage = true;
    std::atomic<int> m_relayLevel{-1};

    mutable std::mutex m_settingsLock; // guards m_tapMode, m_ethernetAddress, m_connectTiming,
                                       // m_scriptsFolder
    QString m_tapMode = QStringLiteral("automatic");
    std::optional<QFEtherAddress> m_ethernetAddress;
    ConnectTiming m_connectTiming;
    QString m_scriptsFolder;

    std::mutex m_writeLock;                // guards m_socket's connection and every write to it
    std::shared_ptr<QFBSDSocket> m_socket; ///< set once by the reader before it connects
    std::mutex m_socketLock;               // guards the m_socket pointer itself

    std::mutex m_deviceLock; // guards m_networkInterface, m_socketFilter
    std::unique_ptr<QFNetworkInterface> m_networkInterface;
    QFFileDescriptor m_socketFilter;

    /// Set once by `create`; reads the filter and the device under m_deviceLock.
    std::shared_ptr<QFOpenVPNWebRequest> m_webRequest;

    /// Set once at construction; its twins are removed after the end was reported.
    const std::shared_ptr<QFBlackholeTwins> m_twins;
    std::mutex m_deviceWatchLock; // guards m_deviceWatch
    std::unique_ptr<QFOpenVPNDeviceWatch> m_deviceWatch;
    std::mutex m_routeGuardLock; // guards m_routeGuard
    /// Undoes the program's own route changes once it ended, before the end is told.
    std::unique_ptr<QFOpenVPNRouteGuard> m_routeGuard;

    /// Message queue only: the environment ">EXECUTE:" hands to the next program.
    QMap<QString, QString> m_executeEnvironment;

    std::mutex m_readerEndLock; // with m_readerEnded: signals that m_managementExited was set
    std::condition_variable m_readerEnded;
    std::atomic<bool> m_shouldExit{false};
    std::atomic<bool> m_managementExited{false};
    std::atomic<bool> m_processExited{false};
    std::atomic<bool> m_endReported{false};
};
