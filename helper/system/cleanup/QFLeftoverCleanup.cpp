/** @brief The start-up clean-up of what an earlier helper run left behind. */
#include "helper/system/cleanup/QFLeftoverCleanup.h"

#include "framework/core/QFLog.h"
#include "framework/core/QFPaths.h"
#include "framework/host/QFNetworkInterface.h"
#include "framework/host/QFNetworkService.h"
#include "framework/host/QFRoutingTable.h"
#include "framework/platform/netlink/QFLinkTable.h"
#include "framework/platform/netlink/QFRouteUndoRequests.h"
#include "framework/platform/netlink/QFScopedRouteRules.h"
#include "framework/platform/resolver/QFResolverBackend.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "helper/system/QFHelperUtilities.h"
#include "helper/system/changes/QFHelperChangeRecord.h"
#include "helper/system/changes/QFSetAsideRoutes.h"
#include "helper/system/cleanup/QFLeftoverOpenVPN.h"

#include <QRegularExpression>

namespace {

const QString kSubsystem = QStringLiteral("cleanup");
const QString kSessionName = QStringLiteral("TolvaneHelper");
const QString kGlobalIPv4Setup = QStringLiteral("Setup:/Network/Global/IPv4");
const QString kServiceOrder = QStringLiteral("ServiceOrder");

void log(const QString& text) {
    QFLog::notice(kSubsystem, text);
}

QString ownServicePrefix() {
    return QString::fromLatin1(QFNetworkService::kServicePrefix);
}

} // namespace

QFLeftoverCleanup::QFLeftoverCleanup() : QFLeftoverCleanup(Options{}) {}

QFLeftoverCleanup::QFLeftoverCleanup(Options options) : m_options(std::move(options)) {
    if (m_options.openVPNProgram.isEmpty()) {
        m_options.openVPNProgram =
            QFPaths::path(QFPaths::Key::HelperFilesFolder) + QStringLiteral("/tolvane_openvpn");
    }
    if (!m_options.resolver) {
        m_options.resolver = QFResolverBackend::create();
    }
    if (!m_options.flushDNS) {
        m_options.flushDNS = [] { QFHelperUtilities().flushDNS(); };
    }
}

QFLeftoverCleanup::~QFLeftoverCleanup() = default;

void QFLeftoverCleanup::cleanupAll() {
    cleanupOpenVPNProcesses();
    cleanupFethInterfaces();
    cleanupVirtualEthernetInterfaces();
    cleanupDNS();
    cleanupRoutes();
    cleanupRouteRules();
}

QVariantList QFLeftoverCleanup::getBSDProcessList() {
    QVariantList list;
    for (const QFProcessRecord& record : QFProcessTable::processes()) {
        list.append(QVariantMap{{QStringLiteral("pid"), qlonglong(record.pid)},
                                {QStringLiteral("name"), record.name},
                                {QStringLiteral("userId"), qulonglong(record.userId)},
                                {QStringLiteral("userName"), record.userName},
                                {QStringLiteral("executable"), record.executable}});
    }
    return list;
}

void QFLeftoverCleanup::cleanupOpenVPNProcesses() {
    // The short command name cannot tell "tolvane_openvpn" from "tolvane_openvpn_2_4" (the kernel
    // keeps 15 characters) nor from any program that calls itself so: the program's real path
    // decides, with the account or the connection folder it works in.
    QFLeftoverOpenVPN::Options options;
    options.programs = {m_options.openVPNProgram,
                        m_options.openVPNProgram + QStringLiteral("_2_4")};
    // Only processes of the account or in a connection folder count: the administrator's own
    // OpenVPN, run from the same program, is not touched.
    if (!m_options.distributionOpenVPNProgram.isEmpty()) {
        options.programs.append(QFPaths::rooted(m_options.distributionOpenVPNProgram));
    }
    options.account = m_options.openVPNAccount;
    (void)QFLeftoverOpenVPN(options).cleanup();
}

void QFLeftoverCleanup::cleanupFethInterfaces() {
    QFDynamicStore store(kSessionName);
    for (const QString& key :
         store.keyList(QStringLiteral("State:/Network/Interface/feth.*/VPN"))) {
        if (store.value(key).toMap().value(QStringLiteral("Owner")).toString() !=
            QStringLiteral("Tolvane")) {
            continue;
        }
        const QString name = key.split(QLatin1Char('/')).value(3);
        // Either end of a pair takes the other with it, so the second key finds nothing left.
        (void)QFLinkTable::deleteLink(name);
        if (const QFStatus status = store.removeValue(key); status.failed()) {
            QFLog::warning(kSubsystem, status.error().message);
        }
        log(QStringLiteral("Leftover Tolvane Fake Ethernet interface cleaned up: ") + name);
    }
}

void QFLeftoverCleanup::cleanupVirtualEthernetInterfaces() {
    QFNetworkInterface::manuallyCleanupUnlinkedServicesInSets();
}

void QFLeftoverCleanup::cleanupDNS() {
    QFDynamicStore store(kSessionName);
    const QString prefix = QRegularExpression::escape(ownServicePrefix());
    // The service's own key ("Setup:/Network/Service/<id>") goes too: left alone it would name a
    // service that nothing removes any more.
    const QStringList keys =
        store.keyList(QStringLiteral("(Setup|State):/Network/Service/%1[^/]+(/.*)?").arg(prefix));
    QStringList interfaces;
    for (const QString& key : keys) {
        const QString interface =
            key.section(QLatin1Char('/'), 3, 3).mid(ownServicePrefix().size());
        if (!interfaces.contains(interface)) {
            interfaces.append(interface);
        }
        if (const QFStatus status = store.removeValue(key); status.failed()) {
            QFLog::warning(kSubsystem, status.error().message);
        }
    }

    // A full-DNS service put itself first in the global order; a dead one must not stay there.
    const QVariant global = store.value(kGlobalIPv4Setup);
    QVariantMap settings = global.toMap();
    QVariantList order = settings.value(kServiceOrder).toList();
    const qsizetype before = order.size();
    order.removeIf(
        [](const QVariant& entry) { return entry.toString().startsWith(ownServicePrefix()); });
    if (global.isValid() && order.size() != before) {
        settings.insert(kServiceOrder, order);
        if (const QFStatus status = store.setValue(kGlobalIPv4Setup, settings); status.failed()) {
            QFLog::warning(kSubsystem, status.error().message);
        }
    }

    // Whatever the keys said, the resolver follows the store again: a resolv.conf written for a
    // dead tunnel comes back as it was before, from the backup written before it was changed.
    const QFStatus reflected =
        QFResolverBackend::reflectStore(*m_options.resolver, store, interfaces);
    m_resolverFailed = reflected.failed();
    if (reflected.failed()) {
        QFLog::warning(kSubsystem, QStringLiteral("%1: %2").arg(m_options.resolver->name(),
                                                                reflected.error().message));
    }
    if (!keys.isEmpty()) {
        m_options.flushDNS();
        log(QStringLiteral("Leftover Tolvane DNS settings cleaned up"));
    }
}

void QFLeftoverCleanup::cleanupRoutes() {
    const QList<QStringList> routes = QFHelperChangeRecord::routes();
    for (const QStringList& arguments : routes) {
        // Routes through the dead run's own tunnel went with its device: only the others remain.
        if (QFRoutingTable::runTask(QStringLiteral("/sbin/route"), arguments) == 0) {
            log(QStringLiteral("Leftover Tolvane route cleaned up: ") +
                arguments.join(QLatin1Char(' ')));
        }
    }
    // What a dead run's OpenVPN program changed in the host's routes, undone now that it is gone.
    QList<QByteArray> requests = QFHelperChangeRecord::requests();
    if (!requests.isEmpty() && !QFHelperChangeRecord::requestsFromThisBoot()) {
        log(QStringLiteral("Leftover Tolvane route changes from before the last boot left as "
                           "they are"));
        requests.clear();
    }
    QList<QByteArray> keptOthers;
    const QList<QByteArray> failed = QFRouteUndoRequests::perform(requests, &keptOthers);
    for (const QByteArray& request : requests) {
        if (!failed.contains(request) && !keptOthers.contains(request)) {
            log(QStringLiteral("Leftover Tolvane route change undone: %1 %2")
                    .arg(QFRouteUndoRequests::putsBack(request) ? QStringLiteral("put back")
                                                                : QStringLiteral("took away"),
                         QFRouteUndoRequests::describe(request)));
        }
    }
    if (const QFStatus status = QFHelperChangeRecord::clear(); status.failed()) {
        QFLog::warning(kSubsystem, status.error().message);
    }
    // The host's own routes that a connection's DNS setting took away come back as they were.
    QFSetAsideRoutes::putBackAll();
}

void QFLeftoverCleanup::cleanupRouteRules() {
    auto removed = QFScopedRouteRules::removeOrphans();
    if (!removed) {
        QFLog::warning(kSubsystem, removed.error().message);
        return;
    }
    for (const QFRouteRule& rule : removed.value()) {
        log(QStringLiteral("Leftover Tolvane routing rule cleaned up: table %1%2")
                .arg(rule.table)
                .arg(rule.outputInterface.isEmpty()
                         ? QString()
                         : QStringLiteral(", interface ") + rule.outputInterface));
    }
}
