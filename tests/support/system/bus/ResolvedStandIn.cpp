/*
 * Answers property reads and GetLink from a state the test can replace at any time. sd-bus calls
 * the functions below on the serving thread, with the ResolvedStandIn as user data, and each takes
 * its own copy of the state under the lock. Link objects are not registered one by one: a fallback
 * table covers every path below the link prefix, and `findLink` decides for each request whether
 * that link exists.
 */
#include "tests/support/system/bus/ResolvedStandIn.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManager = "/org/freedesktop/resolve1";
constexpr const char* kManagerInterface = "org.freedesktop.resolve1.Manager";
constexpr const char* kLinks = "/org/freedesktop/resolve1/link";
constexpr const char* kLinkInterface = "org.freedesktop.resolve1.Link";

// Returns a copy, so the lock is not held while a reply is built and `set` may run meanwhile.
ResolvedStandIn::State stateOf(void* userdata) {
    return static_cast<const ResolvedStandIn*>(userdata)->state();
}

int appendServers(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                  void* userdata, sd_bus_error*) {
    // Each step runs only if the ones before it succeeded, so the first error is the one returned.
    int result = sd_bus_message_open_container(reply, 'a', "(iiay)");
    // The loop refers to a member of a temporary State, which keeps the whole copy alive until the
    // loop ends.
    for (const ResolvedStandIn::Server& server : stateOf(userdata).servers) {
        const QByteArray text = server.address.toLatin1();
        unsigned char bytes[16] = {};
        const int family = server.address.contains(QLatin1Char(':')) ? AF_INET6 : AF_INET;
        if (::inet_pton(family, text.constData(), bytes) != 1) {
            return -EINVAL;
        }
        result = result < 0 ? result : sd_bus_message_open_container(reply, 'r', "iiay");
        result = result < 0 ? result : sd_bus_message_append(reply, "ii", server.link, family);
        result = result < 0
                     ? result
                     : sd_bus_message_append_array(reply, 'y', bytes, family == AF_INET6 ? 16 : 4);
        result = result < 0 ? result : sd_bus_message_close_container(reply);
    }
    return result < 0 ? result : sd_bus_message_close_container(reply);
}

int appendDomains(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                  void* userdata, sd_bus_error*) {
    int result = sd_bus_message_open_container(reply, 'a', "(isb)");
    for (const ResolvedStandIn::Domain& domain : stateOf(userdata).domains) {
        // The boolean is passed as an int because sd-bus reads an int for "b" from its variable
        // arguments.
        result = result < 0 ? result
                            : sd_bus_message_append(reply, "(isb)", domain.link,
                                                    domain.name.toUtf8().constData(),
                                                    int(domain.routeOnly));
    }
    return result < 0 ? result : sd_bus_message_close_container(reply);
}

/// The link of the link object `path`, or 0.
int linkOfPath(const char* path) {
    char* external = nullptr;
    // Undoes sd-bus's escaping of the last path element, where a leading digit is written as its
    // hex code: link 12 has the path ending "/_312", which decodes to "12". A result of 0 means
    // the path lies outside the prefix.
    if (sd_bus_path_decode(path, kLinks, &external) <= 0) {
        return 0;
    }
    // Text that is not a number also gives 0, so 0 stands for no link and real entries need
    // another index.
    const int link = std::atoi(external);
    std::free(external);
    return link;
}

int appendDefaultRoute(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                       void* userdata, sd_bus_error*) {
    const int index = linkOfPath(path);
    for (const ResolvedStandIn::Link& link : stateOf(userdata).links) {
        if (link.index == index) {
            return sd_bus_message_append(reply, "b", int(link.defaultRoute));
        }
    }
    // Reached when `set` drops the link between `findLink` and this call, as each looks at a fresh
    // copy.
    return -ENOENT;
}

// Tells sd-bus whether the object exists: 1 serves it with `found` as the user data of the
// property getter, 0 makes the path unknown.
int findLink(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
    const int index = linkOfPath(path);
    for (const ResolvedStandIn::Link& link : stateOf(userdata).links) {
        if (link.index == index) {
            *found = userdata;
            return 1;
        }
    }
    return 0;
}

int answerGetLink(sd_bus_message* message, void* userdata, sd_bus_error* error) {
    int index = 0;
    if (sd_bus_message_read(message, "i", &index) < 0) {
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "bad arguments");
    }
    void* found = nullptr;
    char* path = nullptr;
    const QByteArray name = QByteArray::number(index);
    if (sd_bus_path_encode(kLinks, name.constData(), &path) < 0) {
        return -ENOMEM;
    }
    // Asks the same function that sd-bus asks for link objects, so GetLink and those objects agree
    // on which links exist. The null arguments are ones it ignores.
    const int known = findLink(nullptr, path, nullptr, userdata, &found, nullptr);
    const int result = known > 0 ? sd_bus_reply_method_return(message, "o", path)
                                 : sd_bus_error_setf(error, "org.freedesktop.resolve1.NoSuchLink",
                                                     "Link %i not known", index);
    // The path is allocated by sd-bus and owned here; it is freed only once the reply has been
    // made from it.
    std::free(path);
    return result;
}

// sd-bus keeps these tables by address for the objects' lives.
const sd_bus_vtable kManagerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DNS", "a(iiay)", appendServers, 0, 0),
    SD_BUS_PROPERTY("Domains", "a(isb)", appendDomains, 0, 0),
    SD_BUS_METHOD("GetLink", "i", "o", answerGetLink, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kLinkTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DefaultRoute", "b", appendDefaultRoute, 0, 0),
    SD_BUS_VTABLE_END,
};

} // namespace

ResolvedStandIn::ResolvedStandIn() {
    if (sd_bus_open_system(&m_bus) < 0) {
        return;
    }
    // The name is requested last, so whoever sees it finds both tables answering.
    if (sd_bus_add_object_vtable(m_bus, nullptr, kManager, kManagerInterface, kManagerTable, this) <
            0 ||
        sd_bus_add_fallback_vtable(m_bus, nullptr, kLinks, kLinkInterface, kLinkTable, findLink,
                                   this) < 0 ||
        sd_bus_request_name(m_bus, kService, 0) < 0) {
        return;
    }
    m_serving = std::make_unique<BusServingThread>(m_bus);
    m_started = m_serving->started();
}

ResolvedStandIn::~ResolvedStandIn() {
    // Joins the serving thread before the bus it uses is closed.
    m_serving.reset();
    sd_bus_flush_close_unref(m_bus);
}

void ResolvedStandIn::set(const State& state) {
    std::scoped_lock lock(m_lock);
    // Replaces everything at once and sends no change signal, so a client sees the new state only
    // when it reads again.
    m_state = state;
}

ResolvedStandIn::State ResolvedStandIn::state() const {
    std::scoped_lock lock(m_lock);
    return m_state;
}
