/** @brief The values the interface-DNS commands write: domains, servers, DNS and proxy settings. */
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class QFDynamicStore;

/// Pure functions (except `serviceIdentifier`, which reads the store); any thread.
class QFInterfaceDNSValues {
public:
    /// True when every character is a letter, digit, '.', '-' or '_' (so "" passes).
    static bool isAcceptedDomain(const QString& domain);
    /// The string elements that are accepted domains, each once, in order.
    static QStringList acceptedSearchDomains(const QVariantList& searchDomains);
    /// The domain to publish: `domain` when accepted and not empty, else the first search domain,
    /// else "<interface>.tolvane". When `searchDomains` is empty the chosen domain becomes its
    /// only element.
    static QString chooseDomain(const QString& domain, QStringList& searchDomains,
                                const QString& interface);
    /// The string elements that are valid addresses of a family the interface has, as canonical
    /// texts, each once, in order.
    static QStringList acceptedServers(const QVariantList& servers, bool hasIPv4, bool hasIPv6);
    /// {"ServerAddresses", "SearchDomains", "SupplementalMatchDomains", "DomainName"}.
    static QVariantMap dnsDictionary(const QStringList& servers, const QStringList& searchDomains,
                                     const QString& domain);
    /// The proxy settings for "proxy-automatic", "proxy-http", "proxy-https" and "proxy-socks";
    /// entries of another form add nothing. Ports 1 to 65535 are kept, others become the
    /// protocol's default.
    static QVariantMap proxiesDictionary(const QVariantMap& proxies);

    /// `serviceId` followed by the other string entries of `order`.
    static QStringList orderWithServiceFirst(const QVariant& order, const QString& serviceId);
    /// The string entries of `order` other than `serviceId`.
    static QStringList orderWithoutService(const QVariant& order, const QString& serviceId);

    /// Layer-2 interfaces: names beginning with "tap", "vtap", "feth" or "en".
    static bool isTapFamily(const QString& interface);
    /// "com.quillfen.Tolvane.<interface>", or for a "ppp" interface the identifier of the PPP
    /// service in the store whose "InterfaceName" is that interface.
    static QString serviceIdentifier(const QFDynamicStore& store, const QString& interface);
};
