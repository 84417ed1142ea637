/** @brief One entry of the host's routing table: network, gateway or link, interface and flags. */
#pragma once

#include "framework/core/addresses/QFIPAddress.h"
#include "framework/core/addresses/QFIPNetwork.h"

#include <QString>

#include <optional>

/// A value; copy it freely. Thread contract: one thread at a time per instance (routes are built,
/// read and changed by their user alone), any number of instances on any threads.
///
/// Two routes are equal when their descriptions are equal: network (address/mask), gateway and
/// interface name. Flags and the link gateway text play no part, and an absent part reads
/// "(null)". Initialisers whose inputs fail their version check leave the route empty.
class QFRoute {
public:
    QFRoute() = default;

    // Initialisers (factories, since several take the same parameter types).
    static QFRoute withNetworkGateway(const QFIPNetwork& network, const QFIPAddress& gateway);
    /// IPv4 texts only; otherwise an empty route.
    static QFRoute withAddressMaskGateway(const QString& address, const QString& mask,
                                          const QString& gateway);
    /// IPv6 texts only; otherwise an empty route.
    static QFRoute withAddressPrefixGateway(const QString& address, qint64 prefix,
                                            const QString& gateway);
    static QFRoute withNetworkInterface(const QFIPNetwork& network, const QString& interface);
    static QFRoute withNetworkLinkLocalGateway(const QFIPNetwork& network,
                                               const QString& linkLocalGateway,
                                               const QString& interface);
    static QFRoute withNetworkGatewayInterface(const QFIPNetwork& network,
                                               const QFIPAddress& gateway,
                                               const QString& interface);
    static QFRoute withAddressMaskInterface(const QString& address, const QString& mask,
                                            const QString& interface);
    static QFRoute withAddressPrefixInterface(const QString& address, qint64 prefix,
                                              const QString& interface);

    /// Stores both and clears the interface name, only when their IP versions are equal.
    void setNetwork(const QFIPNetwork& network, const QFIPAddress& gateway);
    /// Stores the network, marks the route link-local with the link text and the interface; the
    /// gateway is left as it was.
    void setNetworkLinkLocalGateway(const QFIPNetwork& network, const QString& linkLocalGateway,
                                    const QString& interface);
    /// Stores all three, only when the IP versions are equal.
    void setNetworkGatewayInterface(const QFIPNetwork& network, const QFIPAddress& gateway,
                                    const QString& interface);
    /// Stores both and clears the gateway; no version check.
    void setNetworkInterface(const QFIPNetwork& network, const QString& interface);

    /// A valid network, and a valid gateway or (link-local) an interface name.
    bool isValid() const;
    const std::optional<QFIPNetwork>& getNetwork() const { return m_addressMask; }
    const std::optional<QFIPAddress>& getGateway() const { return m_gateway; }
    bool isDefault() const;

    bool isEqualToRoute(const QFRoute& other) const;
    bool operator==(const QFRoute& other) const { return isEqualToRoute(other); }
    /// "<network address/mask>, <gateway address>, <interface>", "(null)" for what is absent.
    QString description() const;

    QString interface() const { return m_interface; }
    void setInterface(const QString& interface) { m_interface = interface; }
    bool linkLocal() const { return m_linkLocal; }
    void setLinkLocal(bool linkLocal) { m_linkLocal = linkLocal; }
    bool interfaceScoped() const { return m_interfaceScoped; }
    void setInterfaceScoped(bool scoped) { m_interfaceScoped = scoped; }
    QString linkLocalGateway() const { return m_linkLocalGateway; }
    void setLinkLocalGateway(const QString& gateway) { m_linkLocalGateway = gateway; }
    bool blackholed() const { return m_blackholed; }
    void setBlackholed(bool blackholed) { m_blackholed = blackholed; }
    bool rejected() const { return m_rejected; }
    void setRejected(bool rejected) { m_rejected = rejected; }

private:
    std::optional<QFIPNetwork> m_addressMask;
    std::optional<QFIPAddress> m_gateway;
    bool m_linkLocal = false;
    bool m_interfaceScoped = false;
    bool m_blackholed = false;
    bool m_rejected = false;
    QString m_interface;        ///< null when none
    QString m_linkLocalGateway; ///< null when none
};

/// Hash of the description, so it agrees with equality.
size_t qHash(const QFRoute& route, size_t seed = 0);
