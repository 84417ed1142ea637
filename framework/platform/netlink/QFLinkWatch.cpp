/** @brief Watches one network interface for being taken down, renamed or removed, and for
 *  losing its addresses or the routes into it. */
#include "framework/platform/netlink/QFLinkWatch.h"

#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFNetlinkEvents.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

QFLinkWatch::QFLinkWatch(Key, std::unique_ptr<QFNetlinkEvents> events, int index, QString name)
    : m_events(std::move(events)), m_index(index), m_name(std::move(name)) {}

QFLinkWatch::~QFLinkWatch() = default;

QFResult<std::unique_ptr<QFLinkWatch>> QFLinkWatch::watch(const QString& name) {
    auto events = QFNetlinkEvents::subscribe(QFNetlinkEvents::Links | QFNetlinkEvents::Addresses |
                                             QFNetlinkEvents::Routes);
    if (!events) {
        return events.error();
    }
    // Read after subscribing: whatever happens from here on is either seen now or notified.
    auto link = QFLinkTable::link(name);
    if (!link) {
        return QFError::fromErrno(ENODEV, QStringLiteral("watch interface ") + name);
    }
    auto watch =
        std::make_unique<QFLinkWatch>(Key(), std::move(events).value(), link.value().index, name);
    if (!link.value().up) {
        watch->m_change = Change::Down;
    }
    if (auto addresses = QFLinkTable::addresses(link.value().index)) {
        for (const QFAddressRecord& record : addresses.value()) {
            watch->m_addresses.append(record.local);
        }
    }
    return watch;
}

int QFLinkWatch::fileDescriptor() const {
    return m_events->fileDescriptor();
}

void QFLinkWatch::setRoutesCheck(std::function<bool()> routesInPlace) {
    m_routesInPlace = std::move(routesInPlace);
}

namespace {

/// The kernel gives and takes an IPv6 link's fe80::/10 address itself (with the link going up
/// and down, which the watch tells anyway): its going is nobody's doing.
bool isIPv6LinkLocal(const QByteArray& address) {
    return address.size() == 16 && static_cast<unsigned char>(address.at(0)) == 0xfe &&
           (static_cast<unsigned char>(address.at(1)) & 0xc0) == 0x80;
}

} // namespace

bool QFLinkWatch::isRouteChange(const nlmsghdr* message) {
    if ((message->nlmsg_type != RTM_NEWROUTE && message->nlmsg_type != RTM_DELROUTE) ||
        message->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) {
        return false;
    }
    const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    return route->rtm_family == AF_INET || route->rtm_family == AF_INET6;
}

QFLinkWatch::Change QFLinkWatch::changeOfRoutes() const {
    return m_routesInPlace && !m_routesInPlace() ? Change::RouteRemoved : Change::None;
}

QFLinkWatch::Change QFLinkWatch::changeOf(const nlmsghdr* message, int index, const QString& name,
                                          QString* newName) {
    if (message->nlmsg_type == RTM_DELADDR) {
        const std::optional<QFAddressRecord> address = QFLinkTable::decodeAddress(message);
        return address && address->index == index && !isIPv6LinkLocal(address->local)
                   ? Change::AddressRemoved
                   : Change::None;
    }
    const std::optional<QFLinkRecord> link = QFLinkTable::decodeLink(message);
    if (!link || link->index != index) {
        return Change::None;
    }
    if (message->nlmsg_type == RTM_DELLINK) {
        return Change::Removed;
    }
    if (link->name != name) {
        if (newName != nullptr) {
            *newName = link->name;
        }
        return Change::Renamed;
    }
    return link->up ? Change::None : Change::Down;
}

QFLinkWatch::Change QFLinkWatch::changeFromCurrentState() {
    const QString current = QFLinkTable::nameOfIndex(m_index);
    if (current.isNull()) {
        return Change::Removed;
    }
    if (current != m_name) {
        m_newName = current;
        return Change::Renamed;
    }
    auto link = QFLinkTable::link(current);
    if (!link || link.value().index != m_index) {
        return Change::Removed;
    }
    if (!link.value().up) {
        return Change::Down;
    }
    if (auto addresses = QFLinkTable::addresses(m_index)) {
        for (const QByteArray& address : m_addresses) {
            const bool held =
                isIPv6LinkLocal(address) ||
                std::any_of(addresses.value().cbegin(), addresses.value().cend(),
                            [&](const QFAddressRecord& record) { return record.local == address; });
            if (!held) {
                return Change::AddressRemoved;
            }
        }
    }
    return changeOfRoutes();
}

QFLinkWatch::Change QFLinkWatch::readChanges() {
    bool routeChanged = false;
    const bool lost = m_events->readMessages([&](const nlmsghdr* message) {
        // A removal or rename comes right behind the link going down; told as one step, the
        // furthest one says best what happened.
        m_change = std::max(m_change, changeOf(message, m_index, m_name, &m_newName));
        routeChanged = routeChanged || isRouteChange(message);
    });
    if (lost) {
        // Notifications were lost: the link's present state says what they would have.
        m_change = std::max(m_change, changeFromCurrentState());
    }
    // The table is read once for a batch of changes, and not at all when the link or its
    // address is gone already, which says more.
    if (routeChanged && m_change < Change::RouteRemoved) {
        m_change = changeOfRoutes();
    }
    return m_change;
}

QString QFLinkWatch::describe(Change change) const {
    switch (change) {
    case Change::Down:
        return QStringLiteral("The tunnel interface %1 was taken down").arg(m_name);
    case Change::Renamed:
        return QStringLiteral("The tunnel interface %1 was renamed to %2").arg(m_name, m_newName);
    case Change::Removed:
        return QStringLiteral("The tunnel interface %1 was removed").arg(m_name);
    case Change::AddressRemoved:
        return QStringLiteral("The address of the tunnel interface %1 was removed").arg(m_name);
    case Change::RouteRemoved:
        return QStringLiteral("A route into the tunnel interface %1 was removed or changed")
            .arg(m_name);
    case Change::None:
        break;
    }
    return {};
}
