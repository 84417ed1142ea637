#include "helper/dns/QFInterfaceDNS.h"

#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/resolver/QFResolverBackend.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "helper/dns/QFInterfaceDNSValues.h"
#include "helper/dns/QFInterfaceRoutes.h"
#include "helper/system/QFHelperReply.h"
#include "helper/system/QFHelperUtilities.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "helper/system/changes/QFSetAsideRoutes.h"

#include <algorithm>

namespace {

const QString kSubsystem = QStringLiteral("interface-dns");
const QString kGlobalIPv4Setup = QStringLiteral("Setup:/Network/Global/IPv4");
const QString kServiceOrder = QStringLiteral("ServiceOrder");
const QString kInterfaceName = QStringLiteral("InterfaceName");

QString interfaceKey(const QString& interface, const QString& entity) {
    return QStringLiteral("State:/Network/Interface/%1/%2").arg(interface, entity);
}

QString serviceKey(const QString& domain, const QString& serviceId, const QString& entity = {}) {
    const QString key = QStringLiteral("%1:/Network/Service/%2").arg(domain, serviceId);
    return entity.isEmpty() ? key : key + QLatin1Char('/') + entity;
}

bool hasAddresses(const QVariant& state) {
    return state.isValid() && !state.toMap().value(QStringLiteral("Addresses")).toList().isEmpty();
}

bool listHolds(const QVariant& list, const QString& text) {
    for (const QVariant& item : list.toList()) {
        if (item.typeId() == QMetaType::QString && item.toString() == text) {
            return true;
        }
    }
    return false;
}

/// A tap interface's router: its own, or the gateway given, or the one its service already
/// names, or (full DNS) the service's first IPv4 address.
std::optional<QFIPAddress> chooseRouter(const QFInterfaceDNS::Request& request,
                                        const QVariantMap& serviceState,
                                        const QFInterfaceDNS::RouterLookup& router) {
    std::optional<QFIPAddress> candidate = router(request.interface);
    if (!candidate && !request.ipv4Gateway.isEmpty()) {
        const QFIPAddress gateway(request.ipv4Gateway);
        if (gateway.ipVersion() == 4) {
            candidate = gateway;
        }
    }
    const QFIPAddress existing(serviceState.value(QStringLiteral("Router")).toString());
    if (existing.ipVersion() == 4) {
        candidate = existing;
    }
    if (request.fullDNS && (!candidate || !candidate->isValid()) &&
        serviceState.contains(QStringLiteral("Addresses"))) {
        for (const QVariant& item : serviceState.value(QStringLiteral("Addresses")).toList()) {
            const QFIPAddress address(item.toString());
            if (address.ipVersion() == 4) {
                candidate = address;
                break;
            }
        }
    }
    if (candidate && candidate->isValid()) {
        return candidate;
    }
    return std::nullopt;
}

} // namespace

QFInterfaceDNS::Request QFInterfaceDNS::Request::fromContent(const QVariantMap& content) {
    Request request;
    request.dnsServers = content.value(QStringLiteral("dnsServers")).toList();
    request.winsServers = content.value(QStringLiteral("winsServers")).toList();
    request.domain = content.value(QStringLiteral("domain")).toString();
    request.searchDomains = content.value(QStringLiteral("searchDomains")).toList();
    request.ipv4Gateway = content.value(QStringLiteral("ipv4Gateway")).toString();
    request.ipv6Gateway = content.value(QStringLiteral("ipv6Gateway")).toString();
    request.fullDNS = content.value(QStringLiteral("fullDNS")).toBool();
    request.vpnServer = content.value(QStringLiteral("vpnServer")).toString();
    request.proxies = content.value(QStringLiteral("proxies")).toMap();
    request.allTraffic = content.value(QStringLiteral("allTraffic")).toString();
    request.interface = content.value(QStringLiteral("interface")).toString();
    return request;
}

std::optional<QFInterfaceDNS::ServiceWrites> QFInterfaceDNS::planSet(const Request& request,
                                                                     const QString& serviceId,
                                                                     const KeyReader& read,
                                                                     const RouterLookup& router) {
    const QString& interface = request.interface;
    if (!QFHelperUtilities::validNetworkInterface(interface)) {
        return std::nullopt;
    }
    QStringList searchDomains = QFInterfaceDNSValues::acceptedSearchDomains(request.searchDomains);
    const QString domain =
        QFInterfaceDNSValues::chooseDomain(request.domain, searchDomains, interface);

    const QVariant ipv4 = read(interfaceKey(interface, QStringLiteral("IPv4")));
    const QVariant ipv6 = read(interfaceKey(interface, QStringLiteral("IPv6")));
    ServiceWrites plan;
    plan.serviceId = serviceId;
    plan.hasIPv4 = hasAddresses(ipv4);
    plan.hasIPv6 = hasAddresses(ipv6);
    if (!plan.hasIPv4 && !plan.hasIPv6) {
        return std::nullopt;
    }
    // WINS servers are not published: nothing on this host reads them.
    const QStringList servers =
        QFInterfaceDNSValues::acceptedServers(request.dnsServers, plan.hasIPv4, plan.hasIPv6);
    plan.dns = QFInterfaceDNSValues::dnsDictionary(servers, searchDomains, domain);
    plan.writes.append(
        {serviceKey(QStringLiteral("State"), serviceId, QStringLiteral("DNS")), plan.dns});

    const bool tap = QFInterfaceDNSValues::isTapFamily(interface);
    if (ipv4.isValid()) {
        QVariantMap state = ipv4.toMap();
        state.insert(kInterfaceName, interface);
        if (!tap) {
            plan.routerReady = true;
        } else {
            const QVariantMap current =
                read(serviceKey(QStringLiteral("State"), serviceId, QStringLiteral("IPv4")))
                    .toMap();
            for (const char* name :
                 {"AdditionalRoutes", "ARPResolvedIPAddress", "ARPResolvedHardwareAddress"}) {
                const QString key = QString::fromLatin1(name);
                if (current.contains(key)) {
                    state.insert(key, current.value(key));
                }
            }
            if (!state.contains(QStringLiteral("Router"))) {
                if (const auto chosen = chooseRouter(request, current, router)) {
                    state.insert(QStringLiteral("Router"), chosen->address());
                    state.insert(QStringLiteral("NetworkSignature"),
                                 QStringLiteral("IPv4.Router=") + chosen->address());
                    plan.routerReady = true;
                }
            }
        }
        plan.writes.append(
            {serviceKey(QStringLiteral("State"), serviceId, QStringLiteral("IPv4")), state});
    }
    if (ipv6.isValid()) {
        const QString key = serviceKey(QStringLiteral("State"), serviceId, QStringLiteral("IPv6"));
        if (!tap || !read(key).isValid()) {
            QVariantMap state = ipv6.toMap();
            state.insert(kInterfaceName, interface);
            plan.writes.append({key, state});
        }
    }
    if (!request.proxies.isEmpty()) {
        const QVariantMap proxies = QFInterfaceDNSValues::proxiesDictionary(request.proxies);
        if (!proxies.isEmpty()) {
            plan.writes.append(
                {serviceKey(QStringLiteral("Setup"), serviceId, QStringLiteral("Proxies")),
                 proxies});
        }
    }
    if (request.fullDNS) {
        plan.writes.append(
            {serviceKey(QStringLiteral("Setup"), serviceId, QStringLiteral("DNS")), plan.dns});
    }
    return plan;
}

QStringList QFInterfaceDNS::removedKeys(const QString& serviceId) {
    const QString state = QStringLiteral("State");
    const QString setup = QStringLiteral("Setup");
    return {serviceKey(state, serviceId, QStringLiteral("DNS")),
            serviceKey(state, serviceId, QStringLiteral("IPv4")),
            serviceKey(state, serviceId, QStringLiteral("IPv6")),
            serviceKey(state, serviceId, QStringLiteral("DHCP")),
            serviceKey(state, serviceId, QStringLiteral("DHCPv6")),
            serviceKey(setup, serviceId),
            serviceKey(setup, serviceId, QStringLiteral("IPv4")),
            serviceKey(setup, serviceId, QStringLiteral("IPv6")),
            serviceKey(setup, serviceId, QStringLiteral("Interface")),
            serviceKey(setup, serviceId, QStringLiteral("DNS")),
            serviceKey(setup, serviceId, QStringLiteral("Proxies"))};
}

QFInterfaceDNS::QFInterfaceDNS() : QFInterfaceDNS(Options{}) {}

QFInterfaceDNS::QFInterfaceDNS(Options options) : m_options(std::move(options)) {
    if (!m_options.resolver) {
        m_options.resolver = QFResolverBackend::create();
        QFLog::info(kSubsystem, QStringLiteral("resolver backend: ") + m_options.resolver->name());
    }
    if (!m_options.flushDNS) {
        m_options.flushDNS = [] { QFHelperUtilities().flushDNS(); };
    }
}

QFInterfaceDNS::~QFInterfaceDNS() {
    {
        std::scoped_lock lock(m_retryLock);
        m_retryStopping = true;
    }
    m_retryChanged.notify_all();
    if (m_retryThread.joinable()) {
        m_retryThread.join();
    }
}

QFStatus QFInterfaceDNS::setInterfaceDNS(const Request& request) {
    const QString& interface = request.interface;
    if (!QFHelperUtilities::validNetworkInterface(interface)) {
        return {};
    }
    if (isWithdrawn(interface)) {
        QFLog::notice(kSubsystem,
                      QStringLiteral("not setting DNS of %1: its tunnel is ending").arg(interface));
        return {};
    }
    QFDynamicStore store(QStringLiteral("TolvaneHelper"));
    const KeyReader read = [&store](const QString& key) { return store.value(key); };
    const QString serviceId = QFInterfaceDNSValues::serviceIdentifier(store, interface);
    const std::optional<ServiceWrites> plan =
        planSet(request, serviceId, read, &QFInterfaceRoutes::getIPv4RouterForInterface);
    if (!plan) {
        return {};
    }
    {
        std::scoped_lock lock(m_registeredLock);
        if (!m_registered.contains(interface)) {
            m_registered.append(interface);
        }
    }
    QFLog::info(
        kSubsystem,
        QStringLiteral("setting %1 DNS of %2")
            .arg(request.fullDNS ? QStringLiteral("full") : QStringLiteral("split"), interface));

    // The first step that failed: nothing after it is changed, and what came before is undone.
    QFStatus failed;
    std::optional<QFRoute> before4, before6, hostRoute;
    if (request.fullDNS) {
        // The default routes as they are before the service can become primary.
        before4 = QFInterfaceRoutes::defaultRoute(4, interface);
        before6 = QFInterfaceRoutes::defaultRoute(6, interface);
        // Keeps the tunnel's own packets off the tunnel while the defaults change.
        auto added = QFInterfaceRoutes::addHostRouteToServer(request.vpnServer);
        if (added) {
            hostRoute = std::move(added).value();
        } else {
            failed = added.error();
        }
    }
    for (const auto& [key, value] : plan->writes) {
        if (failed.ok()) {
            failed = store.setValue(key, value);
        }
    }
    if (failed.ok() && request.fullDNS) {
        failed = putServiceFirst(store, serviceId);
    }
    // The resolver follows the store at once; the route steps below may wait for seconds.
    Reflection reflected;
    if (failed.ok()) {
        reflected = reflect(store, {}, interface);
        failed = reflected.status;
    }
    if (request.fullDNS) {
        // A tunnel that began to end while this request waited has had its DNS taken back, and
        // routes set aside now would stay aside: the route steps are for a tunnel that stays.
        if (failed.ok() && !reflected.withdrawn &&
            (!plan->routerReady || waitForPrimary(store, interface, plan->hasIPv4)) &&
            !isWithdrawn(interface)) {
            const auto now4 = QFInterfaceRoutes::defaultRoute(4, interface);
            const auto now6 = QFInterfaceRoutes::defaultRoute(6, interface);
            failed = QFInterfaceRoutes::correctDefaultRoute(4, before4, now4, request.allTraffic,
                                                            interface);
            if (failed.ok()) {
                failed = QFInterfaceRoutes::correctDefaultRoute(6, before6, now6,
                                                                request.allTraffic, interface);
            }
        }
        if (hostRoute) {
            QFHelperChangeRecord::deleteRoute(
                QFRoutingTable::routeArguments(*hostRoute, false, true));
        }
    }
    if (failed.failed()) {
        QFLog::warning(
            kSubsystem,
            QStringLiteral("DNS of %1 not set: %2").arg(interface, failed.error().message));
        // Half a setting helps nobody: the host goes back to what it had.
        (void)removeInterfaceDNS(interface);
        return QFError{failed.error().domain, failed.error().code,
                       QStringLiteral("The DNS settings of %1 were not set: %2")
                           .arg(interface, failed.error().message)};
    }
    if (reflected.withdrawn) {
        // The tunnel began to end while this request was under way: what it wrote goes again.
        (void)removeInterfaceDNS(interface);
        return {};
    }
    flush();
    return {};
}

QFStatus QFInterfaceDNS::removeInterfaceDNS(const QString& interface) {
    if (!QFHelperUtilities::validNetworkInterface(interface)) {
        return {};
    }
    QFDynamicStore store(QStringLiteral("TolvaneHelper"));
    const QString serviceId = QFInterfaceDNSValues::serviceIdentifier(store, interface);
    bool registered = false;
    {
        std::scoped_lock lock(m_registeredLock);
        registered = m_registered.removeAll(interface) > 0;
    }
    // Said once per connection: a removal of DNS that is already gone (the client's own, after
    // the connection's end took it back) is no news.
    QFLog::write(registered ? QFLog::Level::Info : QFLog::Level::Debug, kSubsystem,
                 QStringLiteral("removing DNS of ") + interface);
    // Every step runs even after a failure: the more of the setting goes, the better.
    QFStatus failed;
    const auto note = [&failed](QFStatus status) {
        if (status.failed()) {
            QFLog::warning(kSubsystem, status.error().message);
            if (failed.ok()) {
                failed = std::move(status);
            }
        }
    };
    for (const QString& key : removedKeys(serviceId)) {
        note(store.removeValue(key));
    }
    note(takeServiceOut(store, serviceId));
    // What the setting took away comes back as it was. Nothing else is added: the other
    // services' default routes were never moved (QFInterfaceRoutes::correctDefaultRoute).
    QFSetAsideRoutes::putBack(interface);
    // The reflection logs its own failure, and is tried again.
    const QFStatus reflected = reflect(store, {interface}).status;
    if (failed.ok()) {
        failed = reflected;
    }
    flush();
    if (failed.failed()) {
        return QFError{
            failed.error().domain, failed.error().code,
            QStringLiteral("The DNS settings of %1 were not all taken back: %2.%3")
                .arg(interface, failed.error().message,
                     reflected.failed() ? QStringLiteral(" The helper tries again.") : QString())};
    }
    return {};
}

void QFInterfaceDNS::withdrawInterfaceDNS(const QString& interface) {
    if (!QFHelperUtilities::validNetworkInterface(interface)) {
        return;
    }
    const int index = QFLinkTable::indexOfName(interface);
    bool registered = false;
    {
        std::scoped_lock lock(m_registeredLock);
        // Marked before anything is removed: a request that sets it from now on is refused, and
        // one already under way sees the mark before it hands its servers to the resolver.
        m_withdrawn.insert(interface, index);
        registered = m_registered.contains(interface);
    }
    {
        // A request waiting for this interface to become primary stops waiting.
        std::scoped_lock lock(m_waitLock);
        ++m_withdrawals;
    }
    m_waitEnded.notify_all();
    if (registered) {
        (void)removeInterfaceDNS(interface); // a failure is logged, and tried again
    }
}

bool QFInterfaceDNS::isWithdrawn(const QString& interface) {
    int index = 0;
    {
        std::scoped_lock lock(m_registeredLock);
        const auto found = m_withdrawn.constFind(interface);
        if (found == m_withdrawn.cend()) {
            return false;
        }
        index = found.value();
    }
    if (index != 0 && QFLinkTable::indexOfName(interface) == index) {
        return true;
    }
    // The withdrawn interface is gone; one of the same name now is another tunnel's.
    std::scoped_lock lock(m_registeredLock);
    if (m_withdrawn.value(interface, -1) == index) {
        m_withdrawn.remove(interface);
    }
    return false;
}

QStringList QFInterfaceDNS::removeDNSOfVanishedInterfaces() {
    QStringList vanished;
    {
        std::scoped_lock lock(m_registeredLock);
        for (const QString& interface : m_registered) {
            if (QFLinkTable::indexOfName(interface) == 0) {
                vanished.append(interface);
            }
        }
    }
    for (const QString& interface : vanished) {
        QFLog::notice(kSubsystem,
                      QStringLiteral("%1 went away with its DNS registered").arg(interface));
        (void)removeInterfaceDNS(interface); // a failure is logged, and tried again
    }
    return vanished;
}

bool QFInterfaceDNS::removeDNSOfLostInterface(const QString& interface) {
    {
        std::scoped_lock lock(m_registeredLock);
        if (!m_registered.contains(interface)) {
            return false;
        }
    }
    QFLog::notice(kSubsystem, QStringLiteral("%1 was lost with its DNS registered").arg(interface));
    (void)removeInterfaceDNS(interface); // a failure is logged, and tried again
    return true;
}

QFStatus QFInterfaceDNS::putServiceFirst(QFDynamicStore& store, const QString& serviceId) {
    std::scoped_lock lock(m_serviceOrderLock);
    const QVariant global = store.value(kGlobalIPv4Setup);
    QVariantMap settings = global.toMap();
    const QStringList order =
        QFInterfaceDNSValues::orderWithServiceFirst(settings.value(kServiceOrder), serviceId);
    if (!global.isValid()) {
        return {};
    }
    settings.insert(kServiceOrder, order);
    return store.setValue(kGlobalIPv4Setup, settings);
}

QFStatus QFInterfaceDNS::takeServiceOut(QFDynamicStore& store, const QString& serviceId) {
    std::scoped_lock lock(m_serviceOrderLock);
    const QVariant global = store.value(kGlobalIPv4Setup);
    QVariantMap settings = global.toMap();
    const QVariant current = settings.value(kServiceOrder);
    const QStringList order = QFInterfaceDNSValues::orderWithoutService(current, serviceId);
    // Only our own entry goes: the other settings of the key stay, and a key (or an order) that
    // was never there is not made up.
    if (!global.isValid() || !listHolds(current, serviceId)) {
        return {};
    }
    settings.insert(kServiceOrder, order);
    return store.setValue(kGlobalIPv4Setup, settings);
}

bool QFInterfaceDNS::waitForPrimary(const QFDynamicStore& store, const QString& interface,
                                    bool hasIPv4) {
    const QString key = hasIPv4 ? QStringLiteral("State:/Network/Global/IPv4")
                                : QStringLiteral("State:/Network/Global/IPv6");
    for (int round = 0; round < m_options.primaryWaitRounds; ++round) {
        if (!pauseUnlessEnding(interface)) {
            return false;
        }
        if (store.value(key).toMap().value(QStringLiteral("PrimaryInterface")).toString() ==
            interface) {
            break;
        }
    }
    return true;
}

bool QFInterfaceDNS::pauseUnlessEnding(const QString& interface) {
    const auto until = std::chrono::steady_clock::now() + m_options.primaryWaitInterval;
    std::unique_lock lock(m_waitLock);
    quint64 seen = m_withdrawals;
    for (;;) {
        const bool woken = m_waitEnded.wait_until(
            lock, until, [&] { return m_stopping || m_withdrawals != seen; });
        if (m_stopping) {
            return false;
        }
        if (!woken) {
            return true;
        }
        seen = m_withdrawals;
        lock.unlock();
        // Another tunnel's withdrawal is no reason to end this wait.
        if (isWithdrawn(interface)) {
            return false;
        }
        lock.lock();
    }
}

void QFInterfaceDNS::stopWaiting() {
    {
        std::scoped_lock lock(m_waitLock);
        m_stopping = true;
    }
    m_waitEnded.notify_all();
    {
        std::scoped_lock lock(m_retryLock);
        m_retryStopping = true;
    }
    m_retryChanged.notify_all();
}

QFInterfaceDNS::Reflection QFInterfaceDNS::reflect(const QFDynamicStore& store,
                                                   const QStringList& reverted,
                                                   const QString& unlessWithdrawn) {
    if (!unlessWithdrawn.isEmpty() && isWithdrawn(unlessWithdrawn)) {
        return {true, {}};
    }
    std::unique_lock lock(m_reflectLock);
    for (const QString& interface : reverted) {
        if (!m_revertsAsked.contains(interface)) {
            m_revertsAsked.append(interface);
        }
    }
    // Each reflection hands over the whole store as it is when it starts, so one that starts
    // after this request serves it, and every other request made meanwhile: however many ask at
    // once, each waits for the one under way and one more, never for all the others in turn.
    const quint64 ticket = ++m_reflectionsAsked;
    while (m_reflectionsDone < ticket) {
        if (m_reflecting) {
            m_reflectionEnded.wait(lock);
            continue;
        }
        m_reflecting = true;
        const quint64 serves = m_reflectionsAsked;
        const QStringList reverts = std::exchange(m_revertsAsked, {});
        lock.unlock();
        QFStatus status = QFResolverBackend::reflectStore(*m_options.resolver, store, reverts);
        if (status.failed()) {
            status = QFError{
                status.error().domain, status.error().code,
                QStringLiteral("%1: %2").arg(m_options.resolver->name(), status.error().message)};
            QFLog::warning(kSubsystem, status.error().message);
        }
        noteResolverOutcome(status.failed());
        lock.lock();
        m_reflecting = false;
        m_reflectionsDone = serves;
        m_lastReflection = std::move(status);
        m_reflectionEnded.notify_all();
    }
    // A later reflection may have ended meanwhile: it too started after this request.
    QFStatus status = m_lastReflection;
    lock.unlock();
    // Withdrawn meanwhile: what the caller wrote may have come after the withdrawal took the
    // interface's DNS back.
    return {!unlessWithdrawn.isEmpty() && isWithdrawn(unlessWithdrawn), std::move(status)};
}

void QFInterfaceDNS::noteResolverOutcome(bool failed) {
    std::scoped_lock lock(m_retryLock);
    m_resolverBehind = failed;
    if (failed && std::this_thread::get_id() != m_retryThread.get_id()) {
        ++m_failedRequests;
    }
    if (failed && !m_retryStopping && !m_retryThread.joinable()) {
        m_retryThread = std::thread([this] { retryResolver(); });
    }
    m_retryChanged.notify_all();
}

void QFInterfaceDNS::retryResolverLater() {
    noteResolverOutcome(true);
}

void QFInterfaceDNS::retryResolver() {
    std::unique_lock lock(m_retryLock);
    std::chrono::milliseconds pause = m_options.resolverRetryFirst;
    quint64 seen = m_failedRequests;
    while (!m_retryStopping) {
        if (!m_resolverBehind) {
            m_retryChanged.wait(lock, [this] { return m_resolverBehind || m_retryStopping; });
        }
        // A request that failed just now starts the pauses afresh: someone is at work on the
        // host, and may be about to make the resolver writable again.
        if (m_failedRequests != seen) {
            seen = m_failedRequests;
            pause = m_options.resolverRetryFirst;
        }
        // A reflection that succeeds meanwhile (another request's) ends the pause: nothing is
        // behind any more.
        if (m_retryChanged.wait_for(lock, pause, [&] {
                return !m_resolverBehind || m_retryStopping || m_failedRequests != seen;
            })) {
            continue;
        }
        lock.unlock();
        QFLog::notice(
            kSubsystem,
            QStringLiteral("trying again to make the host's resolver follow the tunnels"));
        const QFDynamicStore store(QStringLiteral("TolvaneHelper"));
        (void)reflect(store, {}); // logs its failure, and notes its outcome
        lock.lock();
        pause = std::min(pause * 2, m_options.resolverRetryLongest);
    }
}

void QFInterfaceDNS::reflectResolver(const QStringList& reverted) {
    const QFDynamicStore store(QStringLiteral("TolvaneHelper"));
    (void)reflect(store, reverted);
}

void QFInterfaceDNS::flush() {
    m_options.flushDNS();
}

std::optional<QVariantMap> QFInterfaceDNS::handleSetInterfaceDNS(const QVariantMap& content) {
    if (const QFStatus status = setInterfaceDNS(Request::fromContent(content)); status.failed()) {
        return QFHelperReply::error(status.error().message);
    }
    return std::nullopt;
}

std::optional<QVariantMap> QFInterfaceDNS::handleRemoveInterfaceDNS(const QVariantMap& content) {
    if (const QFStatus status =
            removeInterfaceDNS(content.value(QStringLiteral("interface")).toString());
        status.failed()) {
        return QFHelperReply::error(status.error().message);
    }
    return std::nullopt;
}
