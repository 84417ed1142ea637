/** @brief Follows the tunnel device an OpenVPN program opens: twins its routes, tells its loss. */
#include "helper/openvpn/QFOpenVPNDeviceWatch.h"

#include "framework/core/QFLog.h"
#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFLinkWatch.h"
#include "framework/platform/netlink/QFNetlinkEvents.h"
#include "framework/platform/netlink/QFTunDescriptors.h"
#include "helper/system/changes/QFBlackholeTwins.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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
    // Looks for the program's device, and twins its routes and watches it once found.
    const auto find = [&] {
        const pid_t program = m_callbacks.program();
        const QString name = program > 0 ? deviceOf(program) : QString();
        if (name.isEmpty()) {
            return;
        }
        // A new device starts down: it is the program's tunnel once the program brought it up
        // (a notification), and nothing is routed through it before.
        const QFResult<QFLinkRecord> link = QFLinkTable::link(name);
        if (!link || !link.value().up) {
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
    for (;;) {
        pollfd waits[3] = {{m_wake.get(), POLLIN, 0},
                           {m_events->fileDescriptor(), POLLIN, 0},
                           {device ? device->fileDescriptor() : -1, POLLIN, 0}};
        if (::poll(waits, 3, -1) < 0 && errno != EINTR) {
            QFLog::warning(kSubsystem, QFError::fromErrno(errno, QStringLiteral("poll")).message);
            return;
        }
        if ((waits[0].revents & POLLIN) != 0) {
            return;
        }
        bool lost = false;
        bool linksChanged = false;
        for (const QFNetlinkEvents::Event& event : m_events->read(&lost)) {
            if (event.kind == QFNetlinkEvents::Event::Kind::RouteAdded) {
                if (device && event.route.interfaceIndex == index) {
                    twinProgramRoute(*m_twins, event.route);
                }
            } else {
                linksChanged = true;
            }
        }
        if (device && lost) {
            twinRoutesOf(*m_twins, index); // additions may be among the dropped notifications
        }
        if (!device && (linksChanged || lost)) {
            find();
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
        if (program > 0 && QFTunDescriptors::ofProcess(program).isEmpty()) {
            // The program let its device go itself (it restarts, or ends): not a loss.
            device.reset();
            index = 0;
            find();
            continue;
        }
        m_callbacks.lost(device->name(), device->describe(change));
        return;
    }
}
