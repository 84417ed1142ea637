/** @brief Undoes what an OpenVPN program changed in the host's routes, however it ended. */
#include "helper/openvpn/routes/QFOpenVPNRouteGuard.h"

#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetlinkAttributes.h"
#include "framework/platform/netlink/QFNetlinkEvents.h"
#include "framework/platform/netlink/QFRouteUndoRequests.h"
#include "framework/platform/netlink/QFTunDescriptors.h"
#include "framework/platform/process/QFToolArguments.h"
#include "helper/openvpn/routes/QFOpenVPNDeviceRoutes.h"
#include "helper/system/changes/QFHelperChangeRecord.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace {

// Follows the kernel's route notifications on a thread of its own and keeps, for each change of
// the watched program that needs it, the request that reverses it. Each notification is filtered
// by sender and link, then moved to the right device, cancelled against an earlier change, put
// back at once or recorded. The requests stand both in a list under a lock and in the helper's
// change record, and the two are updated together. Undoing first stops the thread, then performs
// the list and leaves failures on record.
const QString kSubsystem = QStringLiteral("openvpn");

/// The link a route message names, 0 when it names none.
int linkOf(const nlmsghdr* message) {
    QFNetlinkAttributes attributes;
    // The length is checked first, so that a message too short for its route header is never
    // parsed.
    if (message->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg)) ||
        !attributes.parse(message, sizeof(rtmsg))) {
        return 0;
    }
    return static_cast<int>(QFNetlinkAttributes::u32(attributes.get(RTA_OIF)).value_or(0));
}

/// The route a deletion names: the kernel describes it as it describes an addition.
std::optional<QFKernelRoute> deletedRoute(const nlmsghdr* message) {
    if (message->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) {
        return std::nullopt;
    }
    QByteArray copy(reinterpret_cast<const char*>(message),
                    static_cast<qsizetype>(message->nlmsg_len));
    // Only the copy changes its type: the caller still needs the original as a deletion, to build
    // the request that puts the route back.
    reinterpret_cast<nlmsghdr*>(copy.data())->nlmsg_type = RTM_NEWROUTE;
    return QFKernelRoutes::decode(reinterpret_cast<const nlmsghdr*>(copy.constData()));
}

} // namespace

std::unique_ptr<QFOpenVPNRouteGuard> QFOpenVPNRouteGuard::start(Callbacks callbacks) {
    // The subscription stands before the thread starts, so route changes are queued from here on
    // and wait for the first read.
    auto events = QFNetlinkEvents::subscribe(QFNetlinkEvents::Routes);
    QFFileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!events || !wake.isValid()) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("the OpenVPN program's route changes cannot be followed: %1")
                           .arg(events
                                    ? QFError::fromErrno(errno, QStringLiteral("eventfd")).message
                                    : events.error().message));
        // Without both descriptors there is no guard at all; the caller must expect null.
        return nullptr;
    }
    auto guard = std::make_unique<QFOpenVPNRouteGuard>(Key(), std::move(callbacks),
                                                       std::move(events).value(), std::move(wake));
    // The thread holds a bare pointer to the guard. That works because the guard stays at one heap
    // address and its destructor joins the thread before the members go.
    guard->m_thread = std::thread([owner = guard.get()] { owner->run(); });
    return guard;
}

QFOpenVPNRouteGuard::QFOpenVPNRouteGuard(Key, Callbacks callbacks,
                                         std::unique_ptr<QFNetlinkEvents> events,
                                         QFFileDescriptor wake)
    : m_callbacks(std::move(callbacks)), m_events(std::move(events)), m_wake(std::move(wake)) {}

QFOpenVPNRouteGuard::~QFOpenVPNRouteGuard() {
    stop();
}

void QFOpenVPNRouteGuard::stop() {
    // A joined thread is no longer joinable, so a later call, such as the destructor's after
    // `undo`, returns here. The callbacks run on the guard's thread and must not lead back here,
    // as a thread cannot join itself.
    if (!m_thread.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    // Adding one to an eventfd fails only for a bad descriptor, which this object owns.
    [[maybe_unused]] const ssize_t woken = ::write(m_wake.get(), &one, sizeof one);
    m_thread.join();
}

void QFOpenVPNRouteGuard::run() {
    for (;;) {
        pollfd waits[2] = {{m_wake.get(), POLLIN, 0}, {m_events->fileDescriptor(), POLLIN, 0}};
        // An interrupted poll leaves the freshly zeroed `revents` as they are, so the round reads
        // what is there and waits again.
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            QFLog::warning(kSubsystem, QFError::fromErrno(errno, QStringLiteral("poll")).message);
            return;
        }
        // Everything the kernel queued is read before a stop is obeyed: the program's last
        // changes were sent before it ended.
        const bool lost =
            m_events->readMessages([this](const nlmsghdr* message) { notice(message); });
        if (lost) {
            QFLog::warning(kSubsystem, QStringLiteral("the kernel dropped route notifications: "
                                                      "some of the OpenVPN program's route "
                                                      "changes may outlive it"));
        }
        // The flag is from the poll before the reading. A stop that comes during the reading is
        // seen in the next round, since nothing resets the eventfd, and so gets one more full
        // read.
        if ((waits[0].revents & POLLIN) != 0) {
            return;
        }
    }
}

bool QFOpenVPNRouteGuard::throughOwnDevice(const nlmsghdr* message, pid_t program) {
    const int link = linkOf(message);
    if (link == 0) {
        return false;
    }
    // Devices are looked up only for a link not yet known, and their indexes are kept. A link once
    // found is still recognised when the program has closed its descriptors or ended.
    if (!m_programDevices.contains(link)) {
        for (const QString& device : QFTunDescriptors::devicesOfProcess(program)) {
            if (const int index = QFLinkTable::indexOfName(device); index > 0) {
                m_programDevices.insert(index);
            }
        }
    }
    return m_programDevices.contains(link);
}

void QFOpenVPNRouteGuard::notice(const nlmsghdr* message) {
    const pid_t program = m_callbacks.program();
    const bool removed = message->nlmsg_type == RTM_DELROUTE;
    // A notification carries the netlink port number of whoever asked for the change, and the
    // kernel gives a process's first netlink socket its process id. Changes through the program's
    // own device are skipped, as the kernel drops those routes with the device.
    if (program <= 0 || message->nlmsg_pid != static_cast<quint32>(program) ||
        (!removed && message->nlmsg_type != RTM_NEWROUTE) || throughOwnDevice(message, program)) {
        return;
    }
    // A route of a link that is gone cannot come back, nor does it need taking away.
    if (const int link = linkOf(message); link > 0 && QFLinkTable::nameOfIndex(link).isEmpty()) {
        return;
    }
    // A message that cannot be decoded leaves this empty: the steps that need the route are
    // skipped, but the change can still be recorded below.
    const std::optional<QFKernelRoute> route =
        removed ? deletedRoute(message) : QFKernelRoutes::decode(message);
    // An addition moved to the connection's own device is treated like one made there: nothing is
    // recorded.
    if (route && !removed && m_callbacks.device &&
        QFOpenVPNDeviceRoutes::moveTo(*route, m_callbacks.device())) {
        return;
    }
    if (route && removed && m_callbacks.helpersOwn && m_callbacks.helpersOwn(*route)) {
        return;
    }
    const std::optional<QByteArray> undo = QFRouteUndoRequests::undoOf(message);
    if (!undo) {
        return;
    }
    {
        // The lock covers only the search, so the callbacks and kernel requests further down run
        // without it.
        std::scoped_lock lock(m_changesLock);
        // The program undoing its own change exactly: nothing is left to undo.
        for (qsizetype index = m_undo.size() - 1; index >= 0; --index) {
            const QByteArray& earlier = m_undo.at(index);
            // Opposites cancel. If the program deleted a route, the earlier request puts it back;
            // when the program then adds that same route, `removed` is false, both sides are true
            // and the pair disappears.
            if (QFRouteUndoRequests::putsBack(earlier) == !removed &&
                QFRouteUndoRequests::sameRoute(earlier, *undo)) {
                QFHelperChangeRecord::forgetRequest(earlier);
                m_undo.removeAt(index);
                return;
            }
        }
    }
    // Another connection may still need this route, so it is put back now and not at the end, and
    // nothing is recorded.
    if (removed && route && anotherConnectionsRoute(*route, *undo)) {
        const QList<QByteArray> failed = QFRouteUndoRequests::perform({*undo});
        if (!failed.isEmpty()) {
            QFLog::warning(kSubsystem, QStringLiteral("the OpenVPN program deleted another "
                                                      "connection's %1, which could not be put "
                                                      "back")
                                           .arg(QFRouteUndoRequests::describe(*undo)));
        }
        return;
    }
    std::scoped_lock lock(m_changesLock);
    QFHelperChangeRecord::recordRequest(*undo);
    m_undo.append(*undo);
}

bool QFOpenVPNRouteGuard::anotherConnectionsRoute(const QFKernelRoute& route,
                                                  const QByteArray& putBack) const {
    if (m_callbacks.anothersTaken && m_callbacks.anothersTaken(route)) {
        return true;
    }
    // What the helper takes away when a task ends: another program's addition, or a route the
    // helper holds for a task.
    const QList<QByteArray> requests = QFHelperChangeRecord::requests();
    // The program's own additions were cancelled in `notice` before this is asked, so a match here
    // is not one this guard still lists.
    if (std::any_of(requests.cbegin(), requests.cend(), [&](const QByteArray& request) {
            return !QFRouteUndoRequests::putsBack(request) &&
                   QFRouteUndoRequests::sameRoute(request, putBack);
        })) {
        return true;
    }
    const QList<QStringList> routes = QFHelperChangeRecord::routes();
    return std::any_of(routes.cbegin(), routes.cend(), [&](const QStringList& undo) {
        // Entries are stored as tool arguments and parsed back; one that does not parse cannot
        // match.
        const QFResult<QFToolArguments::Route> held = QFToolArguments::route(undo);
        if (!held) {
            return false;
        }
        const QFKernelRoute& named = held.value().route;
        // What an entry leaves open matches anything: one with metric 0 fits a deleted route of
        // metric 1024, one with metric 50 only a route of metric 50. Family, network and blackhole
        // must always agree.
        return named.family == route.family && named.destination == route.destination &&
               named.prefixLength == route.prefixLength && named.blackhole == route.blackhole &&
               (named.gateway.isEmpty() || named.gateway == route.gateway) &&
               (named.metric == 0 || named.metric == route.metric) &&
               (held.value().interfaceName.isEmpty() ||
                QFLinkTable::indexOfName(held.value().interfaceName) == route.interfaceIndex);
    });
}

void QFOpenVPNRouteGuard::undo() {
    // Joining the thread first lets it read the last notifications, and nothing is added to the
    // list after that.
    stop();
    QList<QByteArray> changes;
    {
        std::scoped_lock lock(m_changesLock);
        // Taking the whole list leaves it empty, so a second call has nothing to undo twice.
        changes.swap(m_undo);
    }
    const QList<QByteArray> failed = QFRouteUndoRequests::perform(changes);
    for (const QByteArray& request : changes) {
        if (!failed.contains(request)) {
            QFHelperChangeRecord::forgetRequest(request);
        } else {
            QFLog::warning(kSubsystem,
                           QStringLiteral("the OpenVPN program's change of %1 could not be undone; "
                                          "it stays on record")
                               .arg(QFRouteUndoRequests::describe(request)));
        }
    }
}
