/** @brief Follows the tunnel device an OpenVPN program opens: twins its routes, tells its loss. */
#include "helper/openvpn/QFOpenVPNDeviceWatch.h"

#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFLinkWatch.h"
#include "framework/platform/netlink/QFNetlinkEvents.h"
#include "framework/platform/netlink/QFTunDescriptors.h"
#include "helper/system/changes/QFBlackholeTwins.h"

#include <QSet>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace {

const QString kSubsystem = QStringLiteral("openvpn");

/// The device one of the program's descriptors is attached to; empty when none is.
QString deviceOf(pid_t program) {
    for (const QFTunDescriptors::Held& held : QFTunDescriptors::ofProcess(program)) {
        if (!held.device.isEmpty()) {
            return held.device;
        }
    }
    return {};
}

/// Whether the program still holds the device with `index`: a descriptor attached to it, or to
/// no device at all (its device was deleted under it). A restart closes the old device's
/// descriptor, and the next device it may hold already is another, whatever its name.
bool holds(pid_t program, int index) {
    const QList<QFTunDescriptors::Held> held = QFTunDescriptors::ofProcess(program);
    return std::any_of(held.cbegin(), held.cend(), [index](const QFTunDescriptors::Held& one) {
        return one.device.isEmpty() || QFLinkTable::indexOfName(one.device) == index;
    });
}

void twinProgramRoute(QFBlackholeTwins& twins, const QFKernelRoute& route) {
    twins.twin(route, QFBlackholeTwins::metricForInterface(route.interfaceIndex));
}

/// Twins every route through the interface with `index` now in the main table.
void twinRoutesOf(QFBlackholeTwins& twins, int index) {
    for (const int family : {AF_INET, AF_INET6}) {
        const QFResult<QList<QFKernelRoute>> routes = QFKernelRoutes::dump(family);
        if (!routes) {
            QFLog::warning(kSubsystem, routes.error().message);
            continue;
        }
        for (const QFKernelRoute& route : routes.value()) {
            if (route.interfaceIndex == index) {
                twinProgramRoute(twins, route);
            }
        }
    }
}

} // namespace

std::unique_ptr<QFOpenVPNDeviceWatch>
QFOpenVPNDeviceWatch::start(Callbacks callbacks, std::shared_ptr<QFBlackholeTwins> twins) {
    auto events = QFNetlinkEvents::subscribe(QFNetlinkEvents::Links | QFNetlinkEvents::Routes);
    QFFileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!events || !wake.isValid()) {
        QFLog::warning(kSubsystem,
                       QStringLiteral("the tunnel device cannot be watched: %1")
                           .arg(events
                                    ? QFError::fromErrno(errno, QStringLiteral("eventfd")).message
                                    : events.error().message));
        return nullptr;
    }
    auto watch = std::make_unique<QFOpenVPNDeviceWatch>(
        Key(), std::move(callbacks), std::move(twins), std::move(events).value(), std::move(wake));
    watch->m_thread = std::thread([owner = watch.get()] { owner->run(); });
    return watch;
}

QFOpenVPNDeviceWatch::QFOpenVPNDeviceWatch(Key, Callbacks callbacks,
                                           std::shared_ptr<QFBlackholeTwins> twins,
                                           std::unique_ptr<QFNetlinkEvents> events,
                                           QFFileDescriptor wake)
    : m_callbacks(std::move(callbacks)), m_twins(std::move(twins)), m_events(std::move(events)),
      m_wake(std::move(wake)) {}

QFOpenVPNDeviceWatch::~QFOpenVPNDeviceWatch() {
    stop();
}

void QFOpenVPNDeviceWatch::stop() {
    if (!m_thread.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    // Adding one to an eventfd fails only for a bad descriptor, which this object owns.
    [[maybe_unused]] const ssize_t woken = ::write(m_wake.get(), &one, sizeof one);
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach(); // the watch's own callback let go of the last owner: it ends by itself
    } else {
        m_thread.join();
    }
}

void QFOpenVPNDeviceWatch::run() {
    std::unique_ptr<QFLinkWatch> device;
    int index = 0;
    // The links seen up since the watch began. A busy host can delay the watch past the
    // program's bringing its device up and someone's taking it down again: that device was the
    // program's tunnel all the same.
    QSet<int> seenUp;
    // Looks for the program's device, and twins its routes and watches it once found.
    const auto find = [&] {
        const pid_t program = m_callbacks.program();
        const QString name = program > 0 ? deviceOf(program) : QString();
        if (name.isEmpty()) {
            return;
        }
        // A new device starts down: it is the program's tunnel once the program brought it up
        // (a notification), and nothing is routed through it before. One seen up and down again
        // by the time the watch looks was taken down since: the watch then tells its loss.
        const QFResult<QFLinkRecord> link = QFLinkTable::link(name);
        if (!link || (!link.value().up && !seenUp.contains(link.value().index))) {
            return;
        }
        auto watched = QFLinkWatch::watch(name);
        if (!watched) {
            return; // gone already: the program's descriptor tells at the next notification
        }
        device = std::move(watched).value();
        index = link.value().index;
        twinRoutesOf(*m_twins, index);
    };
    // Set when the program let its device go: the notifications read with its going may tell
    // of its next one already, so they are looked at again, and the next device looked for,
    // without waiting for another notification.
    QList<QFNetlinkEvents::Event> carried;
    bool lookAgain = false;
    for (;;) {
        pollfd waits[3] = {{m_wake.get(), POLLIN, 0},
                           {m_events->fileDescriptor(), POLLIN, 0},
                           {device ? device->fileDescriptor() : -1, POLLIN, 0}};
        if (::poll(waits, 3, lookAgain ? 0 : -1) < 0 && errno != EINTR) {
            QFLog::warning(kSubsystem, QFError::fromErrno(errno, QStringLiteral("poll")).message);
            return;
        }
        if ((waits[0].revents & POLLIN) != 0) {
            return;
        }
        bool lost = false;
        const QList<QFNetlinkEvents::Event> events =
            std::exchange(carried, {}) + m_events->read(&lost);
        bool linksChanged = false;
        for (const QFNetlinkEvents::Event& event : events) {
            if (event.kind == QFNetlinkEvents::Event::Kind::LinkChanged && event.link.up) {
                seenUp.insert(event.link.index);
            } else if (event.kind == QFNetlinkEvents::Event::Kind::LinkRemoved) {
                seenUp.remove(event.link.index);
            }
            linksChanged = linksChanged || event.kind != QFNetlinkEvents::Event::Kind::RouteAdded;
        }
        if (!device && (linksChanged || lost || lookAgain)) {
            find();
        }
        lookAgain = false;
        // After the device was found: a route the program added and took away again before the
        // watch read of it carried the tunnel's traffic meanwhile, and gets its twin too.
        for (const QFNetlinkEvents::Event& event : events) {
            if (device && event.kind == QFNetlinkEvents::Event::Kind::RouteAdded &&
                event.route.interfaceIndex == index) {
                twinProgramRoute(*m_twins, event.route);
            }
        }
        if (device && lost) {
            twinRoutesOf(*m_twins, index); // additions may be among the dropped notifications
        }
        if (!device) {
            continue;
        }
        // The program sets and takes away the device's addresses and routes itself (a restart
        // takes them before it lets the device go): only the device taken down, renamed or
        // removed is a loss here.
        const QFLinkWatch::Change change = device->readChanges();
        if (change < QFLinkWatch::Change::Down) {
            continue;
        }
        const pid_t program = m_callbacks.program();
        if (program > 0 && !holds(program, index)) {
            // The program let its device go itself (it restarts, or ends): not a loss.
            device.reset();
            index = 0;
            carried = events;
            lookAgain = true;
            continue;
        }
        m_callbacks.lost(device->name(), device->describe(change));
        return;
    }
}
