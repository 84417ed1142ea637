/** @brief The name servers systemd-resolved sends every name to, read from its bus interface. */
#pragma once

#include "framework/core/QFError.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

/// Behind systemd-resolved's local stub, names go per link: a link whose routing domains include
/// the root ("~.") takes every name that no longer routing domain claims; without one, the global
/// servers and those of the links that are a default route do. Those servers are what a resolver
/// file names on a host without systemd-resolved, so a watcher of the host's servers follows them
/// here. Stateless; any thread (each read opens a connection of its own to the system bus).
class QFResolvedServers {
public:
    /// What systemd-resolved holds, as its manager's "DNS" and "Domains" properties and its
    /// links' "DefaultRoute" give it.
    struct State {
        struct Server {
            int link = 0; ///< 0 for a global server
            QString address;
        };
        struct Domain {
            int link = 0;
            QString name; ///< "." (or "") for the root
            bool routeOnly = false;
        };
        QList<Server> servers; ///< in systemd-resolved's order
        QList<Domain> domains;
        QSet<int> defaultRouteLinks; ///< the links that are a default route
    };

    /// Pure: the servers, in systemd-resolved's order and once each, that take every name.
    static QStringList serversForEveryName(const State& state);
    /// Asks systemd-resolved (a few seconds at most); an error when it does not answer.
    static QFResult<State> read();
};
