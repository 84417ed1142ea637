#include "framework/ipc/QFTolvaneIPCServer.h"

#include "framework/codesign/requirements/QFAllowedClientRequirement.h"
#include "framework/core/QFLog.h"
#include "framework/core/threads/QFThreadEnd.h"
#include "framework/ipc/QFIPCStream.h"
#include "framework/ipc/QFTolvaneIPCConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const QString kSubsystem = QStringLiteral("ipc.listener");

} // namespace

std::shared_ptr<QFTolvaneIPCServer>
QFTolvaneIPCServer::tolvaneIPCServer(QVariantMap infoPlist, QString socketPath,
                                     std::unique_ptr<QFClientAdmission> admission) {
    return std::make_shared<QFTolvaneIPCServer>(Tag{}, std::move(infoPlist), std::move(socketPath),
                                                std::move(admission));
}

QFTolvaneIPCServer::QFTolvaneIPCServer(Tag, QVariantMap infoPlist, QString socketPath,
                                       std::unique_ptr<QFClientAdmission> admission)
    : m_infoPlist(std::move(infoPlist)), m_socketPath(std::move(socketPath)),
      m_admission(std::move(admission)) {}

QFTolvaneIPCServer::~QFTolvaneIPCServer() {
    stopServer();
}

QString QFTolvaneIPCServer::getServiceName() const {
    const QVariant name = m_infoPlist.value(QStringLiteral("CFBundleIdentifier"));
    return name.typeId() == QMetaType::QString ? name.toString() : QString();
}

QString QFTolvaneIPCServer::getSignatureInfoRequirement() const {
    return getSignatureInfoRequirement(m_infoPlist);
}

QString
QFTolvaneIPCServer::getSignatureInfoRequirementWithAllowLowerVersion(bool allowLowerVersion) const {
    return getSignatureInfoRequirementWithAllowLowerVersion(m_infoPlist, allowLowerVersion);
}

QString QFTolvaneIPCServer::getSignatureInfoRequirement(const QVariantMap& infoPlist) {
    return getSignatureInfoRequirementWithAllowLowerVersion(infoPlist, false);
}

QString
QFTolvaneIPCServer::getSignatureInfoRequirementWithAllowLowerVersion(const QVariantMap& infoPlist,
                                                                     bool allowLowerVersion) {
    const char* versionKey = allowLowerVersion ? QFAllowedClientRequirement::kBundleVersionLowKey
                                               : QFAllowedClientRequirement::kBundleVersionKey;
    return QFAllowedClientRequirement::fromEntries(
        infoPlist.value(QStringLiteral("QFAllowedClients")), QString::fromLatin1(versionKey));
}

int QFTolvaneIPCServer::clientCount() const {
    std::scoped_lock lock(m_connectionsLock);
    return static_cast<int>(m_connections.size());
}

std::shared_ptr<QFTolvaneIPCDelegate> QFTolvaneIPCServer::delegate() const {
    std::scoped_lock lock(m_delegateLock);
    return m_delegate.lock();
}

void QFTolvaneIPCServer::setDelegate(std::weak_ptr<QFTolvaneIPCDelegate> delegate) {
    std::scoped_lock lock(m_delegateLock);
    m_delegate = std::move(delegate);
}

QFResult<QFFileDescriptor> QFTolvaneIPCServer::openListeningSocket() {
    // Started by systemd: the socket unit already listens and passes its descriptor.
    const int passed = sd_listen_fds(1);
    if (passed >= 1 && sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) > 0) {
        QFLog::info(kSubsystem, QStringLiteral("serving the socket passed by systemd"));
        return QFFileDescriptor(SD_LISTEN_FDS_START);
    }

    // Bound and listening under a temporary name first, then renamed into place, so the socket
    // file never exists without a listener behind it.
    const QByteArray path = m_socketPath.toLocal8Bit();
    const QByteArray staging = path + ".listening." + QByteArray::number(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || staging.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) {
        return QFError{QStringLiteral("posix"), ENAMETOOLONG,
                       QStringLiteral("bind ") + m_socketPath + QStringLiteral(": path too long")};
    }
    std::memcpy(address.sun_path, staging.constData(), static_cast<size_t>(staging.size()));

    // The folder must exist already: as root, creating missing folders along a path that may
    // have been given from outside would be a way to make root own places it should not.
    // A socket that answers belongs to a running helper; one that does not is left over and is
    // replaced by the rename below.
    if (QFIPCStream::connectToPath(m_socketPath)) {
        return QFError{QStringLiteral("posix"), EADDRINUSE,
                       QStringLiteral("bind ") + m_socketPath +
                           QStringLiteral(": another helper is serving it")};
    }

    QFFileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.isValid()) {
        return QFError::fromErrno(errno, QStringLiteral("socket"));
    }
    ::unlink(staging.constData());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return QFError::fromErrno(errno, QStringLiteral("bind ") + m_socketPath);
    }
    const auto fail = [&](const QString& operation) {
        const int error = errno;
        ::unlink(staging.constData());
        return QFError::fromErrno(error, operation + QLatin1Char(' ') + m_socketPath);
    };
    // Every local user may connect; the admission check decides who is served.
    if (::chmod(staging.constData(), 0666) != 0) {
        return fail(QStringLiteral("chmod"));
    }
    if (::listen(socket.get(), SOMAXCONN) != 0) {
        return fail(QStringLiteral("listen"));
    }
    if (::rename(staging.constData(), path.constData()) != 0) {
        return fail(QStringLiteral("rename"));
    }
    m_boundPath = m_socketPath;
    return socket;
}

bool QFTolvaneIPCServer::startServer() {
    if (getServiceName().isEmpty() || !m_admission) {
        QFLog::error(
            kSubsystem,
            QStringLiteral("no service name or allowed-client requirement; not listening"));
        return false;
    }
    std::scoped_lock lock(m_listenerLock);
    if (m_listening.isValid()) {
        return true;
    }
    QFResult<QFFileDescriptor> socket = openListeningSocket();
    if (!socket) {
        QFLog::error(kSubsystem, socket.error().message);
        return false;
    }
    QFFileDescriptor wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.isValid()) {
        QFLog::error(kSubsystem, QFError::fromErrno(errno, QStringLiteral("eventfd")).message);
        if (!m_boundPath.isEmpty()) {
            ::unlink(m_boundPath.toLocal8Bit().constData());
            m_boundPath.clear();
        }
        return false;
    }
    m_listening = std::move(socket).value();
    m_wake = std::move(wake);
    m_acceptThreadEnds.store(false);
    m_stopped = false;
    m_accepting.store(true);
    m_acceptThread = std::thread([this] { acceptLoop(); });
    QFLog::info(kSubsystem, QStringLiteral("listening as %1").arg(getServiceName()));
    return true;
}

void QFTolvaneIPCServer::startServerAndBlock() {
    startServer();
    std::unique_lock lock(m_listenerLock);
    m_stoppedChanged.wait(lock, [this] { return m_stopped; });
}

void QFTolvaneIPCServer::setLimits(const Limits& limits) {
    m_refusals.setInterval(limits.refusalLogInterval);
    std::scoped_lock lock(m_connectionsLock);
    m_limits = limits;
}

void QFTolvaneIPCServer::logRefusal(QFLog::Level level, uid_t uid, const char* kind,
                                    const QString& line) {
    if (m_refusals.write(level, QStringLiteral("uid %1 %2").arg(uid).arg(QLatin1String(kind)),
                         line)) {
        // Its count, if any, is due at the end of an interval the accept thread may not know of.
        wakeAcceptThread();
    }
}

void QFTolvaneIPCServer::wakeAcceptThread() {
    std::scoped_lock lock(m_listenerLock);
    if (m_wake.isValid()) {
        const uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof(one));
    }
}

void QFTolvaneIPCServer::stopAccepting() {
    std::thread acceptThread;
    {
        std::scoped_lock lock(m_listenerLock);
        m_acceptThreadEnds.store(true);
        if (m_wake.isValid()) {
            const uint64_t one = 1;
            (void)!::write(m_wake.get(), &one, sizeof(one));
        }
        acceptThread = std::move(m_acceptThread);
    }
    joinOrDetach(acceptThread);
    {
        // Under the lock a judged client's channel is listed with: none is listed after this.
        std::scoped_lock lock(m_connectionsLock);
        m_accepting.store(false);
    }
    // Clients still being judged are refused; their judges find them closed and stop.
    std::scoped_lock lock(m_admissionsLock);
    for (const auto& pending : m_pending) {
        pending->open = false;
        pending->stop.request_stop();
        ::shutdown(pending->socket.get(), SHUT_RDWR);
    }
    m_pending.clear();
}

void QFTolvaneIPCServer::stopServer() {
    stopAccepting();
    {
        std::scoped_lock lock(m_listenerLock);
        m_stopped = true;
    }
    m_stoppedChanged.notify_all();
    std::vector<std::shared_ptr<QFTolvaneIPCConnection>> accepted;
    {
        std::scoped_lock lock(m_connectionsLock);
        accepted = m_connections;
    }
    // A stopped listener leaves no client behind; each channel leaves the list as its end is
    // processed.
    for (const auto& channel : accepted) {
        channel->disconnect();
    }
    std::scoped_lock lock(m_listenerLock);
    if (m_acceptThread.joinable()) {
        return; // started again meanwhile
    }
    m_listening.reset();
    m_wake.reset();
    if (!m_boundPath.isEmpty()) {
        ::unlink(m_boundPath.toLocal8Bit().constData());
        m_boundPath.clear();
    }
}

void QFTolvaneIPCServer::acceptLoop() {
    int listening = -1;
    int wake = -1;
    {
        std::scoped_lock lock(m_listenerLock);
        listening = m_listening.get();
        wake = m_wake.get();
    }
    // Out of descriptors, a connection stays queued and the socket stays readable: the thread
    // looks again after a while instead of at once.
    constexpr std::chrono::milliseconds kOutOfDescriptorsPause{100};
    bool outOfDescriptors = false;
    while (true) {
        m_refusals.flush();
        std::chrono::milliseconds untilNext = refuseLateAdmissions();
        if (const auto due = m_refusals.nextDue()) {
            const auto untilDue = std::max(std::chrono::milliseconds(0),
                                           std::chrono::ceil<std::chrono::milliseconds>(
                                               *due - std::chrono::steady_clock::now()));
            untilNext = untilNext.count() < 0 ? untilDue : std::min(untilNext, untilDue);
        }
        if (outOfDescriptors) {
            untilNext = untilNext.count() < 0 ? kOutOfDescriptorsPause
                                              : std::min(untilNext, kOutOfDescriptorsPause);
        }
        pollfd watched[2] = {{outOfDescriptors ? -1 : listening, POLLIN, 0}, {wake, POLLIN, 0}};
        const int timeout = untilNext.count() < 0 ? -1 : static_cast<int>(untilNext.count()) + 1;
        const int ready = ::poll(watched, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            QFLog::error(kSubsystem, QFError::fromErrno(errno, QStringLiteral("poll")).message);
            return;
        }
        if (watched[1].revents != 0) {
            uint64_t count = 0;
            (void)!::read(wake, &count, sizeof(count));
            if (m_acceptThreadEnds.load()) {
                return;
            }
        }
        if (outOfDescriptors) {
            outOfDescriptors = ready != 0; // its pause is over once it timed out
            continue;
        }
        if ((watched[0].revents & POLLIN) == 0) {
            continue;
        }
        QFFileDescriptor client(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
        // As early as possible: the pinning's fallback trusts no process started after this.
        const quint64 acceptedAt = QFPeerProcess::clockTicksSinceBoot();
        if (!client.isValid()) {
            const int error = errno;
            outOfDescriptors = error == EMFILE || error == ENFILE;
            if (error != EINTR && error != EAGAIN && error != ECONNABORTED) {
                m_refusals.write(QFLog::Level::Warning, QStringLiteral("accept"),
                                 QFError::fromErrno(error, QStringLiteral("accept")).message);
            }
            continue;
        }
        accepted(std::move(client), acceptedAt);
    }
}

std::chrono::milliseconds QFTolvaneIPCServer::refuseLateAdmissions() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<QFPeerCredentials> late;
    auto next = std::chrono::milliseconds(-1);
    {
        std::scoped_lock lock(m_admissionsLock);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            const auto& pending = *it;
            if (pending->deadline <= now) {
                pending->open = false;
                // Its judging is of no use now: told to stop, so that no thread goes on hashing
                // or decoding for a client already refused.
                pending->stop.request_stop();
                // Shut down, not closed: the judge may still be using the descriptor.
                ::shutdown(pending->socket.get(), SHUT_RDWR);
                late.push_back(pending->credentials);
                it = m_pending.erase(it);
                continue;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending->deadline - now);
            next = next.count() < 0 ? left : std::min(next, left);
            ++it;
        }
    }
    for (const QFPeerCredentials& peer : late) {
        logRefusal(QFLog::Level::Warning, peer.uid, "late",
                   QStringLiteral("refused client pid %1 uid %2: not judged in time")
                       .arg(peer.pid)
                       .arg(peer.uid));
    }
    return next;
}

void QFTolvaneIPCServer::accepted(QFFileDescriptor socket, quint64 acceptedAt) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        m_refusals.write(
            QFLog::Level::Warning, QStringLiteral("credentials"),
            QFError::fromErrno(errno, QStringLiteral("getsockopt SO_PEERCRED")).message);
        return;
    }
    const auto refuse = [&](const char* kind, const QString& reason) {
        logRefusal(QFLog::Level::Warning, peer.uid, kind,
                   QStringLiteral("refused client pid %1 uid %2: %3")
                       .arg(peer.pid)
                       .arg(peer.uid)
                       .arg(reason));
    };
    // Before any work is spent on the client: a flood of connections must not buy any.
    if (const QString refusal = capacityRefusal(peer.uid); !refusal.isEmpty()) {
        refuse("cap", refusal);
        return;
    }
    // The credentials the kernel took at connect(): what the client was then, whatever it has
    // become since.
    if (!m_admission->admitsCredentials(QFPeerCredentials{peer.pid, peer.uid, peer.gid, 0})) {
        refuse("credentials",
               QStringLiteral("not admitted on its credentials (group %1)").arg(peer.gid));
        return;
    }
    // The peer is pinned before anything is judged: every later look at it goes through the pidfd
    // and /proc directory taken here, never through its pid number alone.
    QFResult<QFPeerProcess> pinned =
        QFPeerProcess::ofSocket(socket.get(), QFPeerProcess::Pinning{}, acceptedAt);
    if (!pinned) {
        refuse("pinning", QStringLiteral("SecCodeCopyGuestWithAttributes() error %1 (%2)")
                              .arg(pinned.error().code)
                              .arg(pinned.error().message));
        return;
    }
    const QFResult<QFPeerProcess::FileIdentity> program = pinned.value().executableIdentity();
    if (!program) {
        refuse("program", program.error().message);
        return;
    }
    std::chrono::milliseconds limit{};
    int maxJudging = 0;
    {
        std::scoped_lock lock(m_connectionsLock);
        limit = m_limits.admissionLimit;
        maxJudging = m_limits.maxAdmissionsPerUser;
    }
    auto pending = std::make_shared<PendingAdmission>(std::move(socket), std::move(pinned).value(),
                                                      program.value(),
                                                      std::chrono::steady_clock::now() + limit);
    std::scoped_lock lock(m_admissionsLock);
    m_pending.push_back(pending);
    // Over the user's judging cap the client waits its turn, holding no thread.
    if (m_judging[peer.uid] < maxJudging) {
        startJudging(pending);
    }
}

void QFTolvaneIPCServer::startJudging(const std::shared_ptr<PendingAdmission>& pending) {
    pending->judging = true;
    ++m_judging[pending->credentials.uid];
    // The judge holds the listener: a judge stuck for good keeps it, never a dangling one.
    std::thread([self = shared_from_this(), pending] { self->judge(pending); }).detach();
}

void QFTolvaneIPCServer::judge(const std::shared_ptr<PendingAdmission>& pending) {
    const QFPeerCredentials& credentials = pending->credentials;
    QFClientAdmission::Decision decision = m_admission->evaluate(
        pending->peer, allowLimitedAccessConnections(), pending->stop.get_token());
    if (decision.verdict != QFClientAdmission::Verdict::Refused &&
        decision.program != pending->program) {
        // It connected running one program and was judged running another: an exec after
        // connecting, which must not lend the later program's standing to the connection.
        logRefusal(QFLog::Level::Notice, credentials.uid, "exec",
                   QStringLiteral("client pid %1 uid %2 runs another program than when it was "
                                  "accepted")
                       .arg(credentials.pid)
                       .arg(credentials.uid));
        decision = {};
    }
    bool inTime = false;
    QFFileDescriptor socket;
    {
        std::scoped_lock lock(m_admissionsLock);
        inTime = pending->open;
        if (inTime) {
            pending->open = false;
            m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), pending),
                            m_pending.end());
            socket = std::move(pending->socket);
        }
        if (--m_judging[credentials.uid] <= 0) {
            m_judging.erase(credentials.uid);
        }
        // The user's next client waiting its turn, if any.
        const auto next = std::find_if(m_pending.begin(), m_pending.end(), [&](const auto& other) {
            return other->credentials.uid == credentials.uid && !other->judging;
        });
        if (next != m_pending.end() && m_accepting.load()) {
            startJudging(*next);
        }
    }
    if (!inTime) {
        logRefusal(QFLog::Level::Notice, credentials.uid, "judged late",
                   QStringLiteral("judging client pid %1 uid %2 ended after it was refused for "
                                  "time")
                       .arg(credentials.pid)
                       .arg(credentials.uid));
        return;
    }
    if (decision.verdict == QFClientAdmission::Verdict::Refused) {
        logRefusal(QFLog::Level::Notice, credentials.uid, "judged",
                   QStringLiteral("refused client pid %1 uid %2")
                       .arg(credentials.pid)
                       .arg(credentials.uid));
        return;
    }
    if (!m_accepting.load()) {
        return; // stopped meanwhile
    }
    openChannel(pending, std::move(socket), decision);
}

void QFTolvaneIPCServer::openChannel(const std::shared_ptr<PendingAdmission>& pending,
                                     QFFileDescriptor socket,
                                     const QFClientAdmission::Decision& decision) {
    // The limited-access mark goes in with the socket, before the channel reads a request.
    const bool limited = decision.verdict == QFClientAdmission::Verdict::AdmittedWithLimitedAccess;
    const QFPeerCredentials credentials = pending->credentials;
    std::shared_ptr<QFTolvaneIPCConnection> channel;
    QString refusal;
    {
        // The caps hold when a judged client is let in, not only when it was accepted: clients
        // judged side by side must not take a user past them together.
        std::scoped_lock lock(m_connectionsLock);
        if (!m_accepting.load()) {
            return; // stopped while it was judged: the socket closes unopened
        }
        refusal = channelCapRefusal(credentials.uid);
        if (refusal.isEmpty()) {
            channel = QFTolvaneIPCConnection::suspendedConnectionWithConnection(
                std::move(socket), weak_from_this(), limited, m_limits.channel);
            channel->pinPeer(std::move(pending->peer), decision.program);
            m_connections.push_back(channel);
        }
    }
    if (!channel) {
        logRefusal(QFLog::Level::Warning, credentials.uid, "cap",
                   QStringLiteral("refused client pid %1 uid %2: %3")
                       .arg(credentials.pid)
                       .arg(credentials.uid)
                       .arg(refusal));
        return;
    }
    // Connected is heard before anything the channel delivers, its own end included.
    clientConnected(channel);
    channel->resume();
}

int QFTolvaneIPCServer::admissionsInProgress() const {
    std::scoped_lock lock(m_admissionsLock);
    return static_cast<int>(m_pending.size());
}

qsizetype QFTolvaneIPCServer::channelsOf(uid_t uid) const {
    return std::count_if(m_connections.begin(), m_connections.end(), [uid](const auto& channel) {
        return channel->peerCredentials().uid == uid;
    });
}

QString QFTolvaneIPCServer::channelCapRefusal(uid_t uid) const {
    const qsizetype ofUser = channelsOf(uid);
    if (ofUser >= m_limits.maxChannelsPerUser) {
        return QStringLiteral("the user has %1 channels open, the most allowed").arg(ofUser);
    }
    if (static_cast<qsizetype>(m_connections.size()) >= m_limits.maxChannels) {
        return QStringLiteral("%1 channels are open, the most allowed").arg(m_connections.size());
    }
    return {};
}

QString QFTolvaneIPCServer::capacityRefusal(uid_t uid) const {
    qsizetype open = 0;
    qsizetype openInAll = 0;
    int maxChannelsPerUser = 0;
    int maxChannels = 0;
    {
        std::scoped_lock lock(m_connectionsLock);
        if (QString refusal = channelCapRefusal(uid); !refusal.isEmpty()) {
            return refusal;
        }
        open = channelsOf(uid);
        openInAll = static_cast<qsizetype>(m_connections.size());
        maxChannelsPerUser = m_limits.maxChannelsPerUser;
        maxChannels = m_limits.maxChannels;
    }
    // Waiting clients hold no thread, but a socket each, and each may become a channel: with the
    // open channels, no more than may have channels, the user's and all. So the descriptors
    // clients hold stay within what the service is given for them.
    std::scoped_lock lock(m_admissionsLock);
    const auto waiting =
        std::count_if(m_pending.begin(), m_pending.end(),
                      [uid](const auto& pending) { return pending->credentials.uid == uid; });
    if (open + waiting >= maxChannelsPerUser) {
        return QStringLiteral("the user has %1 channels open and %2 clients waiting to be judged, "
                              "the most allowed")
            .arg(open)
            .arg(waiting);
    }
    if (openInAll + static_cast<qsizetype>(m_pending.size()) >= maxChannels) {
        return QStringLiteral("%1 channels are open and %2 clients wait to be judged, the most "
                              "allowed")
            .arg(openInAll)
            .arg(m_pending.size());
    }
    return {};
}

bool QFTolvaneIPCServer::validateCommand(const QVariant& command, const QVariant& content) {
    const auto handler = delegate();
    return handler && handler->validateCommand(command, content);
}

std::optional<QVariantMap>
QFTolvaneIPCServer::processCommand(const QString& command, const QVariantMap& content,
                                   const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    const auto handler = delegate();
    return handler ? handler->processCommand(command, content, client) : std::nullopt;
}

void QFTolvaneIPCServer::clientConnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    if (const auto handler = delegate()) {
        handler->clientConnected(client);
    }
}

void QFTolvaneIPCServer::clientDisconnected(const std::shared_ptr<QFTolvaneIPCConnection>& client) {
    {
        std::scoped_lock lock(m_connectionsLock);
        m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), client),
                            m_connections.end());
    }
    if (const auto handler = delegate()) {
        handler->clientDisconnected(client);
    }
    // The list shrank under the lock: a waiter either saw it so, or is waiting by now.
    m_connectionsLeft.notify_all();
}

bool QFTolvaneIPCServer::waitForClientsToEnd(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_connectionsLock);
    return m_connectionsLeft.wait_for(lock, limit, [this] { return m_connections.empty(); });
}
