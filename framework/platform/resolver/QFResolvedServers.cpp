/** @brief The name servers systemd-resolved sends every name to, read from its bus interface. */
#include "framework/platform/resolver/QFResolvedServers.h"

#include "framework/core/addresses/QFIPAddress.h"
#include "framework/platform/dbus/QFSystemBus.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {

using QFSystemBus::BusError;
using QFSystemBus::BusPtr;
using QFSystemBus::MessagePtr;

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManager = "/org/freedesktop/resolve1";
constexpr const char* kManagerInterface = "org.freedesktop.resolve1.Manager";
constexpr const char* kLinkInterface = "org.freedesktop.resolve1.Link";
/// A whole read gets this long: a systemd-resolved that has not answered by then is taken for one
/// that is not there. (The DNS watcher reads on the application's main thread, which waits as
/// long for the helper's replies.)
constexpr std::chrono::milliseconds kReadLimit{5000};

using Deadline = std::chrono::steady_clock::time_point;

/// Gives the next call on `bus` what is left of the read's time; an error when nothing is.
QFStatus armCall(sd_bus* bus, Deadline deadline, const char* name) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    // sd-bus takes a timeout of zero to mean its default, so a spent deadline has to stop here.
    // The calls draw on one deadline: if the first uses 3 of the 5 seconds, 2 are left for the
    // others.
    if (left.count() <= 0) {
        return QFError::fromErrno(ETIMEDOUT, QStringLiteral("ask systemd-resolved for ") +
                                                 QString::fromLatin1(name));
    }
    (void)sd_bus_set_method_call_timeout(bus, uint64_t(left.count()));
    return {};
}

bool isRoot(const QString& domain) {
    return domain.isEmpty() || domain == QStringLiteral(".");
}

// Arms the timeout, reads one property and hands the reply over as an owning pointer, positioned
// at the property's value. Text and bytes read from it point into the message, so the caller must
// keep the pointer until it has copied them.
QFResult<MessagePtr> property(sd_bus* bus, Deadline deadline, const char* path,
                              const char* interface, const char* name, const char* type) {
    if (const QFStatus armed = armCall(bus, deadline, name); armed.failed()) {
        return armed.error();
    }
    BusError error;
    sd_bus_message* reply = nullptr;
    const int result =
        sd_bus_get_property(bus, kService, path, interface, name, error.get(), &reply, type);
    if (result < 0) {
        return QFSystemBus::failure(QStringLiteral("read systemd-resolved's ") +
                                        QString::fromLatin1(name),
                                    result, error.get());
    }
    return MessagePtr(reply);
}

QFStatus readServers(sd_bus* bus, Deadline deadline,
                     QList<QFResolvedServers::State::Server>& servers) {
    auto reply = property(bus, deadline, kManager, kManagerInterface, "DNS", "a(iiay)");
    if (!reply) {
        return reply.error();
    }
    sd_bus_message* message = reply.value().get();
    // Entering a container gives a positive number on success, zero at the end of the array and a
    // negative error. result carries this through the loop, so a failure at one step skips the
    // later ones and is reported once below.
    int result = sd_bus_message_enter_container(message, 'a', "(iiay)");
    while (result > 0 && (result = sd_bus_message_enter_container(message, 'r', "iiay")) > 0) {
        int link = 0;
        int family = 0;
        const void* bytes = nullptr;
        size_t size = 0;
        result = sd_bus_message_read(message, "ii", &link, &family);
        if (result >= 0) {
            result = sd_bus_message_read_array(message, 'y', &bytes, &size);
        }
        // The struct must be left before the next one can be entered.
        if (result >= 0) {
            result = sd_bus_message_exit_container(message);
        }
        // Family and length must agree, 4 bytes for IPv4 and 16 for IPv6. An entry that fits
        // neither is skipped without failing the read.
        const bool known = (family == AF_INET && size == 4) || (family == AF_INET6 && size == 16);
        if (result >= 0 && known) {
            servers.append({link, QFIPAddress::addressTextWithBytes(QByteArray(
                                      static_cast<const char*>(bytes), qsizetype(size)))});
        }
    }
    if (result < 0) {
        return QFSystemBus::failure(QStringLiteral("read systemd-resolved's DNS"), result);
    }
    return {};
}

QFStatus readDomains(sd_bus* bus, Deadline deadline,
                     QList<QFResolvedServers::State::Domain>& domains) {
    auto reply = property(bus, deadline, kManager, kManagerInterface, "Domains", "a(isb)");
    if (!reply) {
        return reply.error();
    }
    sd_bus_message* message = reply.value().get();
    int result = sd_bus_message_enter_container(message, 'a', "(isb)");
    int link = 0;
    const char* name = nullptr;
    // sd-bus stores a D-Bus boolean in an int, so a bool would be too small here.
    int routeOnly = 0;
    // One call reads a whole entry; zero marks the end of the array. name points into the reply,
    // which outlives the loop, and fromUtf8 copies it.
    while (result > 0 &&
           (result = sd_bus_message_read(message, "(isb)", &link, &name, &routeOnly)) > 0) {
        domains.append({link, QString::fromUtf8(name), routeOnly != 0});
    }
    if (result < 0) {
        return QFSystemBus::failure(QStringLiteral("read systemd-resolved's Domains"), result);
    }
    return {};
}

/// Whether `link` is a default route; a link systemd-resolved no longer knows is none.
bool isDefaultRoute(sd_bus* bus, Deadline deadline, int link) {
    if (armCall(bus, deadline, "GetLink").failed()) {
        return false;
    }
    BusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, kService, kManager, kManagerInterface, "GetLink", error.get(),
                           &reply, "i", link) < 0) {
        return false;
    }
    // Frees the reply on the early returns below too. It must live until the property read is
    // done, because path points into it.
    const MessagePtr owned(reply);
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) < 0) {
        return false;
    }
    int value = 0;
    if (armCall(bus, deadline, "DefaultRoute").failed()) {
        return false;
    }
    BusError propertyError;
    return sd_bus_get_property_trivial(bus, kService, path, kLinkInterface, "DefaultRoute",
                                       propertyError.get(), 'b', &value) >= 0 &&
           value != 0;
}

} // namespace

// Links with a routing-only root domain take precedence over the rest. Say server A has link 0,
// which ties it to no interface, B has link 2 and C has link 3, and link 2 is a default route. The
// answer is A and B; once link 3 gets the routing-only root domain, it is C alone. The order of
// the servers is kept and an address is listed once.
QStringList QFResolvedServers::serversForEveryName(const State& state) {
    QSet<int> takeEverything;
    for (const State::Domain& domain : state.domains) {
        if (domain.routeOnly && isRoot(domain.name)) {
            takeEverything.insert(domain.link);
        }
    }
    QStringList servers;
    for (const State::Server& server : state.servers) {
        const bool takes = takeEverything.isEmpty()
                               ? server.link == 0 || state.defaultRouteLinks.contains(server.link)
                               : takeEverything.contains(server.link);
        if (takes && !servers.contains(server.address)) {
            servers.append(server.address);
        }
    }
    return servers;
}

QFResult<QFResolvedServers::State> QFResolvedServers::read() {
    auto bus = QFSystemBus::open(QStringLiteral("ask systemd-resolved"));
    if (!bus) {
        return bus.error();
    }
    sd_bus* connection = bus.value().get();
    // Set once, after the bus is open, and passed to the calls below, so the limit covers the read
    // as a whole and not each call.
    const Deadline deadline = std::chrono::steady_clock::now() + kReadLimit;
    State state;
    if (const QFStatus servers = readServers(connection, deadline, state.servers);
        servers.failed()) {
        return servers.error();
    }
    if (const QFStatus domains = readDomains(connection, deadline, state.domains);
        domains.failed()) {
        return domains.error();
    }
    // A link with several servers is asked about only once. Link 0 is no interface, so there is
    // nothing to look up for it. Links without servers are not asked about, as they could add
    // nothing to serversForEveryName.
    QSet<int> asked;
    for (const State::Server& server : state.servers) {
        if (server.link != 0 && !asked.contains(server.link)) {
            asked.insert(server.link);
            if (isDefaultRoute(connection, deadline, server.link)) {
                state.defaultRouteLinks.insert(server.link);
            }
        }
    }
    return state;
}
