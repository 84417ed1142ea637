/** @brief systemd-resolved's bus interface, as much of it as tells where names go, played on a
 *  test's private system bus. */
#pragma once

#include "tests/support/system/bus/BusServingThread.h"

#include <QList>
#include <QString>

#include <systemd/sd-bus.h>

#include <memory>
#include <mutex>

/// Owns "org.freedesktop.resolve1" on the bus that DBUS_SYSTEM_BUS_ADDRESS names (a
/// `PrivateSystemBus`). The manager object answers its "DNS" (every server, global ones with
/// link 0) and "Domains" properties and GetLink; each link object its "DefaultRoute" property,
/// all from what the test last set. Serves on a thread of its own; `set` and `state` may be
/// called from any thread.
class ResolvedStandIn {
public:
    struct Server {
        int link = 0;    ///< 0 for a global server
        QString address; ///< an IPv4 or IPv6 address text
    };
    struct Domain {
        int link = 0;
        QString name; ///< "." for the root, as systemd-resolved keeps "~."
        bool routeOnly = false;
    };
    struct Link {
        int index = 0;
        bool defaultRoute = true;
    };
    struct State {
        QList<Server> servers;
        QList<Domain> domains;
        QList<Link> links;
    };

    ResolvedStandIn();
    ~ResolvedStandIn();
    ResolvedStandIn(const ResolvedStandIn&) = delete;
    ResolvedStandIn& operator=(const ResolvedStandIn&) = delete;

    bool started() const { return m_started; }
    void set(const State& state);
    State state() const;

private:
    sd_bus* m_bus = nullptr; // owned; used only by the serving thread once it runs
    bool m_started = false;

    mutable std::mutex m_lock; // guards m_state
    State m_state;
    std::unique_ptr<BusServingThread> m_serving; // declared last: stopped first
};
