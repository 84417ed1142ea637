/*
 * Starts an OpenVPN program, connects to its management socket and either answers or relays each
 * line that arrives there. A detached reader thread queues the lines on the message queue, where
 * requests for commands, tunnel devices and socket filters are recognised; route commands go on to
 * the tool queue and other programs get a thread of their own. The device watch and route guard
 * must be in place before the program starts. The reader and the program end independently and
 * each sets a flag; once both are set, the routes are put back on the tool queue and then the
 * delegate hears of the end on the message queue.
 */
#include "helper/openvpn/QFOpenVPNManagementTask.h"

#include "framework/config/preferences/QFPreferences.h"
#include "framework/core/QFBuffer.h"
#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/net/sockets/QFBSDSocket.h"
#include "framework/platform/netlink/QFTunDescriptors.h"
#include "framework/platform/process/QFChildProcess.h"
#include "helper/openvpn/QFManagementLine.h"
#include "helper/openvpn/QFOpenVPNDeviceWatch.h"
#include "helper/openvpn/routes/QFOpenVPNLogLine.h"
#include "helper/openvpn/routes/QFOpenVPNRouteGuard.h"
#include "helper/openvpn/routes/QFOpenVPNToolCommands.h"
#include "helper/system/changes/QFBlackholeTwins.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <sys/socket.h>

#include <thread>

namespace {

const QString kSubsystem = QStringLiteral("openvpn");

// The line feed belongs to the command, since the text is written as given: "0" becomes
// "control-response 0" and a line feed.
QString controlResponse(const QString& value) {
    return QStringLiteral("control-response %1\n").arg(value);
}

/// How long the reader may drain the management socket after the program ended.
constexpr std::chrono::seconds kReaderDrainLimit{2};

/// How long the end waits for a cancelled web request to hand over its outcome (its child is
/// killed at once).
constexpr std::chrono::seconds kWebRequestCancelLimit{5};

// Tells the program that no device or filter was opened; no descriptor goes with it.
const QString kEmptyResponse = QStringLiteral("control-response \"\"\n");

} // namespace

// Built in two steps because the web request's callbacks need `shared_from_this`, which works only
// once a shared pointer owns the task. A task made by the constructor alone has a null
// `m_webRequest`, which the web-request setters and `taskTerminated` dereference.
std::shared_ptr<QFOpenVPNManagementTask>
QFOpenVPNManagementTask::create(const QString& command, const QStringList& arguments,
                                const std::optional<QMap<QString, QString>>& environment,
                                const QString& workingDirectory, const QString& managementPath) {
    auto task = std::make_shared<QFOpenVPNManagementTask>(Tag{}, command, arguments, environment,
                                                          workingDirectory, managementPath);
    task->m_webRequest = QFOpenVPNWebRequest::create(task->webRequestTask());
    return task;
}

// The task owns the web request, so a strong pointer in these functions would form a cycle and
// neither would be freed. Each function locks the weak pointer for the length of its call and
// reports failure or does nothing when the task is gone.
QFOpenVPNWebRequest::Task QFOpenVPNManagementTask::webRequestTask() {
    const std::weak_ptr<QFOpenVPNManagementTask> weak = self();
    QFOpenVPNWebRequest::Task task;
    task.openFilter = [weak]() -> std::optional<QFOpenVPNWebRequest::Filter> {
        const auto owner = weak.lock();
        if (!owner) {
            return std::nullopt;
        }
        // One lock over both reads, so that the descriptor and the interface name belong to the
        // same moment.
        std::scoped_lock lock(owner->m_deviceLock);
        if (!owner->m_socketFilter.isValid()) {
            return std::nullopt;
        }
        // A copy: a ">CLOSESF:" or the task's end may close the task's own at any time.
        QFOpenVPNWebRequest::Filter filter;
        // Close-on-exec keeps the copy out of programs the helper starts meanwhile.
        filter.descriptor.reset(::fcntl(owner->m_socketFilter.get(), F_DUPFD_CLOEXEC, 0));
        if (owner->m_networkInterface) {
            filter.interfaceName = owner->m_networkInterface->getInterfaceName();
        }
        return filter;
    };
    task.alive = [weak] {
        const auto owner = weak.lock();
        return owner && owner->alive();
    };
    task.writeManagement = [weak](const QString& text) {
        const auto owner = weak.lock();
        return owner && owner->writeManagementString(text);
    };
    task.report = [weak](const std::optional<QVariantMap>& response, const QString& uid) {
        // From the request's thread: the end waits for it (`cancel`), which a block on the
        // message queue could overtake.
        const auto owner = weak.lock();
        if (const auto receiver = owner ? owner->delegate() : nullptr) {
            receiver->interactiveTaskWebResponse(response, uid, owner);
        }
    };
    return task;
}

// False as soon as one side is ending: termination was asked for, the program's end is being
// handled, or the reader has finished. It does not wait for the end to be reported.
bool QFOpenVPNManagementTask::alive() const {
    return !terminating() && !m_shouldExit.load() && !m_managementExited.load() &&
           !m_processExited.load();
}

QFOpenVPNManagementTask::QFOpenVPNManagementTask(
    Tag tag, const QString& command, const QStringList& arguments,
    const std::optional<QMap<QString, QString>>& environment, const QString& workingDirectory,
    QString managementPath)
    : QFInteractiveTask(tag, command, arguments, environment, workingDirectory),
      m_managementPath(std::move(managementPath)),
      m_scriptsFolder(QFPaths::path(QFPaths::Key::OpenVPNScriptsFolder)),
      m_twins(std::make_shared<QFBlackholeTwins>()) {
    QMap<QString, QString> effective;
    // A given environment replaces the helper's own and is not merged with it.
    if (environment) {
        effective = *environment;
    } else {
        const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
        for (const QString& name : own.keys()) {
            effective.insert(name, own.value(name));
        }
    }
    // Inserted after the copy, so it overrides a TMPDIR from either source. Without a working
    // folder the existing value stays.
    if (!workingDirectory.isEmpty()) {
        effective.insert(QStringLiteral("TMPDIR"), workingDirectory);
    }
    setEnvironment(effective);
}

QFOpenVPNManagementTask::~QFOpenVPNManagementTask() = default;

// Must not be called from the constructor or the destructor, where no shared pointer owns the
// task.
std::shared_ptr<QFOpenVPNManagementTask> QFOpenVPNManagementTask::self() {
    return std::static_pointer_cast<QFOpenVPNManagementTask>(shared_from_this());
}

void QFOpenVPNManagementTask::setTapMode(const QString& mode) {
    std::scoped_lock lock(m_settingsLock);
    m_tapMode = mode;
}

void QFOpenVPNManagementTask::setEthernetAddress(const std::optional<QFEtherAddress>& address) {
    std::scoped_lock lock(m_settingsLock);
    m_ethernetAddress = address;
}

// The reader copies the timing once before its first try, so a later change does not affect a
// running connection attempt.
void QFOpenVPNManagementTask::setConnectTiming(ConnectTiming timing) {
    std::scoped_lock lock(m_settingsLock);
    m_connectTiming = timing;
}

void QFOpenVPNManagementTask::setScriptsFolder(const QString& folder) {
    std::scoped_lock lock(m_settingsLock);
    m_scriptsFolder = folder;
}

void QFOpenVPNManagementTask::setCustomMss(int mss) {
    m_webRequest->setMss(mss);
}

void QFOpenVPNManagementTask::setWebRequestProgram(const QString& program) {
    m_webRequest->setProgram(program);
}

void QFOpenVPNManagementTask::setWebRequestTiming(QFOpenVPNWebRequest::Timing timing) {
    m_webRequest->setTiming(timing);
}

bool QFOpenVPNManagementTask::webRequest(const QString& url, const QString& uid) {
    return m_webRequest->webRequest(url, uid);
}

// Keeps a fixed order: device watch, route guard, program, reader thread.
void QFOpenVPNManagementTask::startTask() {
    // Watching before the program starts: its device cannot appear unseen.
    {
        std::scoped_lock lock(m_deviceWatchLock);
        // An existing watch is kept. The end is marked before `taskTerminated` takes this lock, so
        // a watch is either created in time to be stopped there or not created at all.
        if (!m_deviceWatch && !terminated()) {
            const std::weak_ptr<QFOpenVPNManagementTask> weak = self();
            QFOpenVPNDeviceWatch::Callbacks callbacks;
            callbacks.program = [weak] {
                const auto owner = weak.lock();
                return owner ? owner->processIdentifier() : pid_t{0};
            };
            callbacks.lost = [weak](const QString& device, const QString& description) {
                if (const auto owner = weak.lock()) {
                    owner->deviceLost(device, description);
                }
            };
            m_deviceWatch = QFOpenVPNDeviceWatch::start(std::move(callbacks), m_twins);
        }
    }
    // Following the host's routes before the program starts: none of its changes goes unseen.
    {
        std::scoped_lock lock(m_routeGuardLock);
        if (!m_routeGuard && !terminated()) {
            const std::weak_ptr<QFOpenVPNManagementTask> weak = self();
            QFOpenVPNRouteGuard::Callbacks callbacks;
            callbacks.program = [weak] {
                const auto owner = weak.lock();
                return owner ? owner->processIdentifier() : pid_t{0};
            };
            callbacks.helpersOwn = [standIns = m_standIns](const QFKernelRoute& deleted) {
                return standIns->forget(deleted);
            };
            callbacks.anothersTaken = [standIns = m_standIns](const QFKernelRoute& deleted) {
                return standIns->tookForItsOwn(deleted);
            };
            callbacks.device = [weak] {
                const auto owner = weak.lock();
                return owner ? owner->programDevice() : QString();
            };
            m_routeGuard = QFOpenVPNRouteGuard::start(std::move(callbacks));
        }
    }
    QFInteractiveTask::startTask();
    // The detached thread holds a strong pointer, so the task lives at least until the reader
    // returns.
    std::thread([task = self()] { task->readManagementInterface(); }).detach();
}

// Uses two locks in turn. The pointer is copied under the short `m_socketLock`, so
// `taskTerminated` can still get hold of the socket while a write blocks; `m_writeLock` then keeps
// two answers from mixing on the stream. Returns false until the reader has created the socket.
bool QFOpenVPNManagementTask::writeManagementString(const QString& text, int fileDescriptor) {
    std::shared_ptr<QFBSDSocket> socket;
    {
        std::scoped_lock lock(m_socketLock);
        socket = m_socket;
    }
    if (!socket) {
        return false;
    }
    std::scoped_lock lock(m_writeLock);
    return socket->sendString(text, fileDescriptor);
}

// The delegate is looked up when the block runs, not when the text is queued. Text sent from
// within a message-queue block therefore arrives after everything already waiting there.
void QFOpenVPNManagementTask::sendTaskOutput(const QString& text) {
    m_messageQueue.async([task = self(), text] {
        if (const auto receiver = task->delegate()) {
            receiver->interactiveTaskOutput(text, task);
        }
    });
}

void QFOpenVPNManagementTask::sendHelperNote(const QString& note) {
    // Written as a relayed management line, so the client reads it where it reads the others.
    sendTaskOutput(QStringLiteral("m:HELPERLOG:%1\n").arg(note));
}

// Connects, reads until the stream ends, then signals the reader's end. The socket is published
// before it connects, so `taskTerminated` can find it and close it at any stage.
void QFOpenVPNManagementTask::readManagementInterface() {
    const auto socket = QFBSDSocket::socketWithSocketPath(m_managementPath);
    {
        std::scoped_lock lock(m_socketLock);
        m_socket = socket;
    }
    sendTaskOutput(QStringLiteral("Connecting to management interface..."));
    ConnectTiming timing;
    {
        std::scoped_lock lock(m_settingsLock);
        timing = m_connectTiming;
    }
    bool connected = false;
    // The program may not have created its socket yet, hence the retries: with the defaults, 100
    // tries with 100 ms after each failure, about 10 seconds of waiting.
    for (int attempt = 0; attempt < timing.tries && !connected; ++attempt) {
        // `taskTerminated` sets this flag, so a program that dies early does not hold the reader
        // for the remaining tries.
        if (m_shouldExit.load()) {
            break;
        }
        {
            // Held for the one attempt and not for the sleep, so writers neither write in the
            // middle of a connect nor wait out the interval.
            std::scoped_lock lock(m_writeLock);
            connected = socket->connect();
        }
        if (!connected) {
            std::this_thread::sleep_for(timing.interval);
        }
    }
    if (!connected) {
        sendTaskOutput(QStringLiteral("The OpenVPN subsystem could not be started."));
    } else {
        sendTaskOutput(QStringLiteral("Connected to management interface."));
        // Read to the end even after the program ended: its last lines are still in the socket.
        for (;;) {
            const std::unique_ptr<QFBuffer> raw =
                socket->readDataTerminatedByString(QStringLiteral("\n"), 0);
            if (!raw) {
                break; // the socket closed or failed
            }
            // Bytes that are not UTF-8 are replaced: a bad byte must not end the VPN.
            const QString line = QFManagementLine::decode(raw->rawData());
            if (line.isEmpty()) {
                continue;
            }
            // Queued and not handled here: `m_executeEnvironment` belongs to the message queue,
            // and lines must be processed in the order they came.
            m_messageQueue.async([task = self(), line] {
                if (!task->processLine(line)) {
                    if (const auto receiver = task->delegate()) {
                        // Calls the delegate directly, as this already runs on the message queue.
                        // `sendTaskOutput` would put the line behind the ones already queued and
                        // break their order.
                        receiver->interactiveTaskOutput(QStringLiteral("m:%1\n").arg(line), task);
                    }
                }
            });
        }
    }
    // Whether the connection failed or ended, the program is ended before the end is reported,
    // so its folder is never removed while it runs.
    {
        // The flag is set under the lock so that `taskTerminated` cannot check it, miss the
        // notification and then sleep through its whole time limit.
        std::scoped_lock lock(m_readerEndLock);
        m_managementExited.store(true);
    }
    m_readerEnded.notify_all();
    // Queued behind the lines read above, so they are processed before the end is decided.
    terminationEvent();
}

// Runs on the message queue. True means the line stops here; false means the caller relays it,
// also for the notifications that were answered, such as closing the tunnel.
bool QFOpenVPNManagementTask::processLine(const QString& line) {
    const auto [kind, rest] = QFManagementLine::classify(line);
    switch (kind) {
    case QFManagementLine::Kind::Execute:
        execute(rest);
        return true;
    case QFManagementLine::Kind::ExecuteEnvironment:
        // An entry that cannot be parsed is dropped but still counts as consumed. A repeated name
        // overwrites the earlier value.
        if (const auto entry = QFManagementLine::parseExecuteEnvironment(rest)) {
            m_executeEnvironment.insert(entry->first, entry->second);
        }
        return true;
    case QFManagementLine::Kind::OpenTun:
        openTun(rest);
        return true;
    case QFManagementLine::Kind::CloseTun:
        closeDevice(false);
        writeManagementString(controlResponse(QStringLiteral("0")));
        return false;
    case QFManagementLine::Kind::OpenSocketFilter:
        openSocketFilter();
        return false;
    case QFManagementLine::Kind::CloseSocketFilter:
        // Closed before the web request is told, so it cannot obtain another copy of the filter
        // afterwards.
        closeSocketFilter();
        m_webRequest->filterClosed();
        writeManagementString(controlResponse(QStringLiteral("0")));
        return false;
    case QFManagementLine::Kind::Other:
        break;
    }
    return false;
}

// Decides whether a program may run without the unsafe-commands setting: scripts must be allowed
// and the program must lie below the scripts folder.
bool QFOpenVPNManagementTask::scriptAllowed(const QString& program, bool allowScripts) const {
    if (!allowScripts) {
        return false;
    }
    QString folder;
    {
        std::scoped_lock lock(m_settingsLock);
        folder = m_scriptsFolder;
    }
    // Resolved first: ".." and links must not lead out of the folder.
    const QString resolvedFolder = QFileInfo(folder).canonicalFilePath();
    const QString resolved = QFileInfo(program).canonicalFilePath();
    // `canonicalFilePath` is empty for a path that does not exist. An empty folder must be refused
    // explicitly, because the prefix would then be "/" and match every absolute path. The added
    // slash keeps a sibling out: "/x/scripts" must not admit "/x/scripts-old/run".
    return !resolvedFolder.isEmpty() && !resolved.isEmpty() &&
           resolved.startsWith(resolvedFolder + QLatin1Char('/'));
}

void QFOpenVPNManagementTask::execute(const QString& rest) {
    const QStringList tokens = QFManagementLine::parseExecute(rest);
    // Taken and cleared before the first return, so variables sent for a refused command never
    // reach the next one.
    const QMap<QString, QString> sentEnvironment = m_executeEnvironment;
    m_executeEnvironment.clear();
    if (tokens.isEmpty()) {
        writeManagementString(controlResponse(QStringLiteral("-1")));
        return;
    }
    const QString program = tokens.first();
    const QStringList arguments = tokens.mid(1);
    // Decided before the settings are read: these commands are performed by the helper itself and
    // do not depend on the two script settings.
    if (QFOpenVPNToolCommands::performs(program)) {
        performToolCommand(program, arguments);
        return;
    }
    const QFPreferences settings(QFPreferences::Mode::SecureGlobal);
    const bool allowUnsafe = settings.boolForKey(QStringLiteral("AllowUnsafeCommands"));
    const bool allowScripts = settings.boolForKey(QStringLiteral("AllowOpenVPNScripts"));
    // With the unsafe setting on, the folder is not checked. Otherwise a refusal is still answered
    // with -1, so the program is not left waiting for a response.
    if (!allowUnsafe && !scriptAllowed(program, allowScripts)) {
        sendTaskOutput(QStringLiteral("Unsafe command blocked: %1").arg(program));
        writeManagementString(controlResponse(QStringLiteral("-1")));
        return;
    }
    runTask(program, arguments, QFManagementLine::scriptEnvironment(sentEnvironment));
}

void QFOpenVPNManagementTask::performToolCommand(const QString& program,
                                                 const QStringList& arguments) {
    // Read now and not on the tool queue, so the command gets the device that was open when the
    // program asked. Stays empty when the helper opened none.
    QString device;
    {
        std::scoped_lock lock(m_deviceLock);
        if (m_networkInterface) {
            device = m_networkInterface->getInterfaceName();
        }
    }
    m_toolQueue.async([task = self(), program, arguments, device] {
        const int status = task->m_toolCommands.perform(program, arguments, device);
        task->writeManagementString(controlResponse(QString::number(status)));
        task->sendTaskOutput(QStringLiteral("Sent control-response %1").arg(status));
    });
}

void QFOpenVPNManagementTask::runTask(const QString& program, const QStringList& arguments,
                                      const QMap<QString, QString>& environment) {
    // The caller does not wait: the answer goes out when the program ends.
    QFChildProcess::Spec spec;
    spec.program = program;
    spec.arguments = arguments;
    spec.environment = environment;
    QFResult<std::unique_ptr<QFChildProcess>> started = QFChildProcess::spawn(spec);
    if (!started) {
        QFLog::warning(kSubsystem, started.error().message);
        writeManagementString(controlResponse(QStringLiteral("-1")));
        return;
    }
    // Waiting on a separate thread keeps the message queue free to handle further management lines
    // while the child runs.
    std::thread([task = self(),
                 child = std::shared_ptr<QFChildProcess>(std::move(started).value())] {
        const int status = child->waitForExit();
        task->writeManagementString(controlResponse(QString::number(status)));
        task->sendTaskOutput(QStringLiteral("Sent control-response %1").arg(status));
    }).detach();
}

// Opens the device the program asked for and passes its descriptor back with the name. An unknown
// type leaves the descriptor at -1 and gets the empty response.
void QFOpenVPNManagementTask::openTun(const QString& rest) {
    const QFManagementLine::OpenTun request = QFManagementLine::parseOpenTun(rest);
    QString tapMode;
    std::optional<QFEtherAddress> ethernetAddress;
    {
        std::scoped_lock lock(m_settingsLock);
        tapMode = m_tapMode;
        ethernetAddress = m_ethernetAddress;
    }
    const bool layer2 =
        request.type == QStringLiteral("tap") || request.type == QStringLiteral("vtap") ||
        request.type == QStringLiteral("feth") || request.type == QStringLiteral("en");
    int descriptor = -1;
    bool helperKeepsDescriptor = false;
    QString name;
    {
        std::scoped_lock lock(m_deviceLock);
        // A request that comes while a device is open replaces it; the old one is closed first.
        if (m_networkInterface) {
            m_networkInterface->close();
        }
        m_networkInterface = std::make_unique<QFNetworkInterface>();
        if (ethernetAddress) {
            m_networkInterface->setEthernetAddress(*ethernetAddress);
        }
        if (request.type == QStringLiteral("utun")) {
            descriptor = m_networkInterface->openUtun(request.unit);
        } else if (layer2) {
            // "fakeethernet" goes straight to that driver. Other modes try the user Ethernet
            // device first, and "virtualethernet" alone forbids the fallback: with "automatic" a
            // failed first try leads to `openFeth`, with "virtualethernet" the request fails.
            if (tapMode == QStringLiteral("fakeethernet")) {
                sendHelperNote(QStringLiteral("Opening Fake Ethernet Adapter..."));
                descriptor = m_networkInterface->openFeth(request.unit);
            } else {
                sendHelperNote(QStringLiteral("Opening Virtual Ethernet Adapter..."));
                descriptor = m_networkInterface->openUserEthernet(request.unit);
                // A user Ethernet descriptor stays open in the helper after it is passed on; the
                // other kinds are closed here once sent.
                helperKeepsDescriptor = descriptor >= 0;
                if (descriptor < 0 && tapMode != QStringLiteral("virtualethernet")) {
                    sendHelperNote(QStringLiteral(
                        "A Virtual Ethernet Adapter could not be created. Changing driver."));
                    sendHelperNote(QStringLiteral("Opening Fake Ethernet Adapter..."));
                    descriptor = m_networkInterface->openFeth(request.unit);
                }
            }
        }
        if (helperKeepsDescriptor) {
            m_networkInterface->setFileDescriptor(descriptor);
        }
        name = m_networkInterface->getInterfaceName();
    }
    if (descriptor < 0) {
        writeManagementString(kEmptyResponse);
        return;
    }
    // Sent after the device lock is released, so a slow write does not block the other users of
    // the device. Passing a descriptor gives the program its own duplicate.
    writeManagementString(controlResponse(name), descriptor);
    if (!helperKeepsDescriptor) {
        // The program holds the device now; the helper's copy goes, once.
        std::scoped_lock lock(m_deviceLock);
        if (m_networkInterface && m_networkInterface->fileDescriptor() == descriptor) {
            m_networkInterface->closeFileDescriptor();
        } else {
            QFFileDescriptor owned(descriptor);
        }
    }
}

// Creates a socket pair for the program's open device: the helper keeps the first end, the program
// gets the second. Datagram sockets preserve the boundaries of each packet.
void QFOpenVPNManagementTask::openSocketFilter() {
    int ends[2] = {-1, -1};
    {
        std::scoped_lock lock(m_deviceLock);
        // Both a missing device and a failed `socketpair` end with -1 in the first slot, which the
        // check below takes as failure.
        if (!m_networkInterface || ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
            ends[0] = -1;
        } else {
            m_socketFilter.reset(ends[0]);
        }
    }
    if (ends[0] < 0) {
        writeManagementString(kEmptyResponse);
        m_webRequest->filterFailed();
        return;
    }
    // Closes the helper's copy of the program's end on return, after the write has passed a
    // duplicate.
    const QFFileDescriptor programEnd(ends[1]);
    writeManagementString(controlResponse(QStringLiteral("\"1\"")), programEnd.get());
    m_webRequest->filterOpened();
}

void QFOpenVPNManagementTask::closeSocketFilter() {
    std::scoped_lock lock(m_deviceLock);
    m_socketFilter.reset();
}

// Closing the tunnel during a run passes false and keeps the object; the end of the task passes
// true and discards it.
void QFOpenVPNManagementTask::closeDevice(bool drop) {
    std::scoped_lock lock(m_deviceLock);
    if (m_networkInterface) {
        m_networkInterface->close();
    }
    if (drop) {
        m_networkInterface.reset();
    }
}

void QFOpenVPNManagementTask::deviceLost(const QString& device, const QString& description) {
    QFLog::error(kSubsystem, description);
    sendTaskOutput(description);
    // Called straight from the watch's thread, not through the message queue, so the delegate
    // learns of the loss before the program is terminated.
    if (const auto receiver = delegate()) {
        receiver->interactiveTaskLostDevice(device, self());
    }
    terminateTask();
}

void QFOpenVPNManagementTask::receivedError(const QByteArray& chunk) {
    (void)chunk; // the program's standard error is not relayed
}

void QFOpenVPNManagementTask::deliverOutput(const QByteArray& bytes) {
    const QString text = decodeOutput(bytes);
    // Comes before the relay filter, so route lines too verbose to be relayed are still followed.
    followRoutes(text);
    if (relayed(text)) {
        sendTaskOutput(text);
    }
}

// Pairs two output lines: one announcing a route addition, then one saying the route was already
// there. The announcement is remembered until a newer one replaces it or a match uses it up; a
// second "in place" line without a new announcement does nothing.
void QFOpenVPNManagementTask::followRoutes(const QString& line) {
    if (auto addition = QFOpenVPNLogLine::routeAddition(line)) {
        m_lastRouteAddition = std::move(addition);
        return;
    }
    if (!QFOpenVPNLogLine::foundInPlace(line) || !m_lastRouteAddition) {
        return;
    }
    m_standIns->foundInPlace(*m_lastRouteAddition);
    // After the commands queued before it, so a route the program asked the helper for is in
    // place when its twin is looked for.
    m_toolQueue.async([task = self(), addition = *m_lastRouteAddition] {
        task->m_standIns->cover(addition, task->programDevice());
    });
    m_lastRouteAddition.reset();
}

// The level of a message's first line decides for its continuation lines too. With a relay level
// of 3, a level 4 line is dropped and so are the lines without a level after it, until a line of
// level 3 or lower comes.
bool QFOpenVPNManagementTask::relayed(const QString& line) {
    const int relayLevel = m_relayLevel.load();
    if (relayLevel < 0) {
        return true;
    }
    // A line without a level continues the message before it.
    if (const std::optional<int> level = QFOpenVPNLogLine::level(line)) {
        m_relayingMessage = *level <= relayLevel;
    }
    return m_relayingMessage;
}

// Prefers the device the helper opened. Otherwise it takes the first tunnel device found among the
// program's open descriptors, or an empty name when there is no program or no device. That lookup
// runs without the device lock.
QString QFOpenVPNManagementTask::programDevice() {
    {
        std::scoped_lock lock(m_deviceLock);
        if (m_networkInterface) {
            return m_networkInterface->getInterfaceName();
        }
    }
    // The program opened its device itself.
    const pid_t program = processIdentifier();
    return program > 0 ? QFTunDescriptors::devicesOfProcess(program).value(0) : QString();
}

void QFOpenVPNManagementTask::setRelayLevel(int level) {
    m_relayLevel.store(level);
}

// Runs the program's side of the end in order: stop the watch, let the reader drain, finish the
// web request, close the filter and device, and only then set the flag that allows the end to be
// reported.
void QFOpenVPNManagementTask::taskTerminated() {
    markTerminated();
    m_shouldExit.store(true);
    std::unique_ptr<QFOpenVPNDeviceWatch> watch;
    {
        std::scoped_lock lock(m_deviceWatchLock);
        watch = std::move(m_deviceWatch);
    }
    if (watch) {
        watch->stop(); // no twin is added after this; they go once the end was reported
    }
    std::shared_ptr<QFBSDSocket> socket;
    {
        std::scoped_lock lock(m_socketLock);
        socket = m_socket;
    }
    if (socket) {
        // The reader drains what the program wrote before it ended and then sees the end of the
        // stream; only a socket that another process still holds open is closed under it.
        std::unique_lock lock(m_readerEndLock);
        // The predicate also covers a reader that finished before this wait began, so no time is
        // lost then. Otherwise the wait lasts at most 2 seconds.
        if (!m_readerEnded.wait_for(lock, kReaderDrainLimit,
                                    [this] { return m_managementExited.load(); })) {
            socket->close(); // wakes the reader, whose read then fails
        }
    }
    // The request's outcome is reported before the end, which closes the client's channel.
    m_webRequest->cancel(kWebRequestCancelLimit);
    closeSocketFilter();
    closeDevice(true);
    m_processExited.store(true);
    terminationEvent();
}

// Called once by the reader and once by `taskTerminated`, in either order. The first call finds
// one flag missing and the second normally completes the end.
void QFOpenVPNManagementTask::terminationEvent() {
    m_messageQueue.async([task = self()] {
        if (task->m_managementExited.load() && task->m_processExited.load()) {
            // Both flags may already be set when the first of the two queued blocks runs, so both
            // blocks can get here; the exchange lets one through.
            if (!task->m_endReported.exchange(true)) {
                // After the commands still queued, and before the end is told: a connection
                // started next may add the same routes again.
                task->m_toolQueue.async([task] {
                    std::unique_ptr<QFOpenVPNRouteGuard> guard;
                    {
                        std::scoped_lock lock(task->m_routeGuardLock);
                        guard = std::move(task->m_routeGuard);
                    }
                    if (guard) {
                        guard->undo();
                    }
                    // After the routes the program took from another connection are back:
                    // until then these carry that connection's traffic.
                    task->m_standIns->removeAll();
                    task->m_toolCommands.removeOutsideRoutes();
                    // Back on the message queue, so the end is told after output queued meanwhile,
                    // such as the status texts of the last tool commands.
                    task->m_messageQueue.async([task] {
                        if (const auto receiver = task->delegate()) {
                            receiver->interactiveTaskTerminated(task);
                        }
                        // Last: the client has heard of the end, and the DNS set on the tunnel
                        // is gone.
                        task->m_twins->removeAll();
                    });
                });
            }
        } else if (task->m_managementExited.load() && !task->terminating()) {
            // The connection is gone but the program still runs. Terminating it leads to
            // `taskTerminated`, which sets the second flag and calls this method again.
            task->terminateTask();
        }
    });
}
