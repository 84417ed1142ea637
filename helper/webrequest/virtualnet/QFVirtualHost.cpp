/** @brief A host whose name is looked up through the user-space stack, not the system. */
#include "helper/webrequest/virtualnet/QFVirtualHost.h"

// Sends a host's name look-ups to the resolver it owns, by overriding the look-up of its base
// class. A forced look-up goes through the same override, so both take one path.
QFVirtualHost::QFVirtualHost(const QString& name, QFVirtualResolver resolver)
    : QFHost(name), m_resolver(std::move(resolver)) {}

std::shared_ptr<QFVirtualHost> QFVirtualHost::virtualHostWithName(const QString& name,
                                                                  QFVirtualResolver resolver) {
    return std::make_shared<QFVirtualHost>(name, std::move(resolver));
}

QList<QFIPAddress> QFVirtualHost::dnsLookup(const QString& name, qint64 ipVersion) {
    return m_resolver.lookUp(name, ipVersion);
}

std::optional<QFIPAddress> QFVirtualHost::forcedLookupForIpVersion(qint64 ipVersion) {
    const QString name = domainName();
    if (name.isEmpty()) {
        return std::nullopt;
    }
    // A literal address is its own answer, so no query is sent.
    if (const std::optional<QFIPAddress> literal = QFIPAddress::ipAddressWithAddress(name)) {
        return literal;
    }
    const QList<QFIPAddress> found = dnsLookup(name, ipVersion);
    // An empty list covers both a failed and an empty look-up; the caller cannot tell them apart.
    return found.isEmpty() ? std::nullopt : std::optional<QFIPAddress>(found.first());
}
