/** @brief The "enableDHCPAndAutoIPv6" and "disableDHCPAndAutoIPv6" commands. */
#include "helper/commands/QFDHCPCommands.h"

#include "framework/core/QFLog.h"
#include "framework/core/addresses/QFIPAddress.h"
#include "framework/host/QFNetworkService.h"
#include "framework/platform/netlink/QFIPv6Autoconfiguration.h"
#include "framework/platform/netlink/QFNetworkTools.h"
#include "framework/platform/store/QFDynamicStore.h"
#include "helper/commands/QFHelperCommandTable.h"
#include "helper/system/QFHelperUtilities.h"

#include <cmath>

namespace {

const QString kSubsystem = QStringLiteral("dhcp");
const QString kConfigMethod = QStringLiteral("ConfigMethod");

// The interface name is part of the service name, so each interface has entries of its own. The
// writers and applySetup both build their keys here, which is how the setup written is the setup
// applied.
QString setupKey(const QString& interface, const char* entity) {
    return QStringLiteral("Setup:/Network/Service/") +
           QString::fromLatin1(QFNetworkService::kServicePrefix) + interface + QLatin1Char('/') +
           QString::fromLatin1(entity);
}

// A failure is logged and goes no further: the callers carry on with their remaining steps.
void logFailure(const QFStatus& status) {
    if (status.failed()) {
        QFLog::warning(kSubsystem, status.error().message);
    }
}

// A prefix length given as a whole number from 0 to 128; nothing otherwise.
std::optional<int> prefixLength(const QVariant& value) {
    // hasKind counts a Bool as a number, so it is excluded separately; otherwise true would become
    // a prefix length of 1.
    if (!QFHelperCommandTable::hasKind(value, QFHelperCommandTable::Kind::Number) ||
        value.typeId() == QMetaType::Bool) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    // 64.0 is accepted, 64.5 and 129 are not. NaN is refused as well, because it is unequal to its
    // own floor. The test comes before the cast, which is undefined for values an int cannot hold.
    if (number < 0 || number > 128 || std::floor(number) != number) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

bool isIPv6Address(const QVariant& value) {
    return value.typeId() == QMetaType::QString && QFIPAddress(value.toString()).ipVersion() == 6;
}

void addAddressUnlessPresent(const QString& interface, const QFIPAddress& address, int prefix) {
    auto tools = QFNetworkTools::instance();
    // Compares address bytes, so different spellings of one IPv6 address count as equal. The same
    // address with another prefix length counts as absent, and when the interface's data cannot be
    // read the add is attempted anyway.
    if (const auto data = tools->interfaceData(interface)) {
        for (const QFAddressRecord& record : data->addresses) {
            if (record.local == address.addressBytes() && record.prefixLength == prefix) {
                return;
            }
        }
    }
    tools->ifconfig({interface, QStringLiteral("inet6"),
                     QStringLiteral("%1/%2").arg(address.address()).arg(prefix),
                     QStringLiteral("add")});
}

// What the refresh request asks of the host: the service's IPv6 setup applied to the kernel.
void applySetup(const QFDynamicStore& store, const QString& interface) {
    // Read back from the store and not passed in, so a setup left by an earlier call is applied
    // again when the current call wrote none. A method other than the two below leaves the kernel
    // as it is.
    const QVariantMap ipv6 = store.value(setupKey(interface, "IPv6")).toMap();
    const QString method = ipv6.value(kConfigMethod).toString();
    if (method == QStringLiteral("Automatic")) {
        logFailure(QFIPv6Autoconfiguration::set(interface, true));
    } else if (method == QStringLiteral("Manual")) {
        logFailure(QFIPv6Autoconfiguration::set(interface, false));
        const QVariantList addresses = ipv6.value(QStringLiteral("Addresses")).toList();
        const QVariantList prefixes = ipv6.value(QStringLiteral("PrefixLength")).toList();
        // Addresses and prefix lengths are paired by index, and the shorter list sets the end: two
        // addresses with one prefix length yield one address. A pair that fails the checks is
        // skipped without stopping the rest.
        for (qsizetype i = 0; i < addresses.size() && i < prefixes.size(); ++i) {
            const std::optional<int> prefix = prefixLength(prefixes[i]);
            if (isIPv6Address(addresses[i]) && prefix) {
                addAddressUnlessPresent(interface, QFIPAddress(addresses[i].toString()), *prefix);
            }
        }
    }
}

// The refresh request lives only as long as the session that made it.
void refresh(QFDynamicStore& store, const QString& interface) {
    // The setup entries must be in the store before this runs, since applySetup reads them. The
    // request entry is an empty map that exists while the setup is applied and is then removed.
    const QString key =
        QStringLiteral("State:/Network/Interface/%1/RefreshConfiguration").arg(interface);
    logFailure(store.setValue(key, QVariantMap()));
    applySetup(store, interface);
    logFailure(store.removeValue(key));
}

// A missing key reads as false.
bool flag(const QVariantMap& content, const char* key) {
    return content.value(QString::fromLatin1(key)).toBool();
}

} // namespace

// A false flag leaves that protocol's entry untouched; it does not disable anything. The interface
// entry is written and the refresh made in either case, so a call with both flags false still
// applies the IPv6 setup already stored.
void QFDHCPCommands::enableDHCP(bool enableDHCP, bool andEnableAutoIPv6,
                                const QString& forInterface) {
    const QString& interface = forInterface;
    // Checked first, because the name goes into store keys and into the ifconfig arguments.
    if (!QFHelperUtilities::existingNetworkInterface(interface)) {
        return;
    }
    QFDynamicStore store(QStringLiteral("TolvaneHelper"));
    if (enableDHCP) {
        logFailure(store.setValue(setupKey(interface, "IPv4"),
                                  QVariantMap{{kConfigMethod, QStringLiteral("DHCP")}}));
    }
    if (andEnableAutoIPv6) {
        logFailure(store.setValue(setupKey(interface, "IPv6"),
                                  QVariantMap{{kConfigMethod, QStringLiteral("Automatic")}}));
    }
    logFailure(store.setValue(setupKey(interface, "Interface"),
                              QVariantMap{{QStringLiteral("DeviceName"), interface},
                                          {QStringLiteral("Hardware"), QStringLiteral("Ethernet")},
                                          {QStringLiteral("Type"), QStringLiteral("Ethernet")},
                                          {QStringLiteral("UserDefinedName"), interface}}));
    refresh(store, interface);
}

// The two protocols are switched off differently: the IPv4 entry is removed, while the IPv6 entry
// is overwritten with a manual setup, because applySetup needs the "Manual" method to turn
// autoconfiguration off. Without a usable address and prefix length the IPv6 entry stays as it
// was, and the refresh applies that.
void QFDHCPCommands::disableDHCP(bool disableDHCP, bool andDisableAutoIPv6,
                                 const QVariantMap& withIPSettings, const QString& forInterface) {
    const QString& interface = forInterface;
    if (!QFHelperUtilities::existingNetworkInterface(interface)) {
        return;
    }
    QFDynamicStore store(QStringLiteral("TolvaneHelper"));
    if (disableDHCP) {
        logFailure(store.removeValue(setupKey(interface, "IPv4")));
    }
    // A missing setting gives an invalid variant, which fails the checks below.
    const QVariant address = withIPSettings.value(QStringLiteral("IPv6Address"));
    const QVariant prefix = withIPSettings.value(QStringLiteral("IPv6Prefix"));
    // The address goes into the kernel: only a real IPv6 address and prefix length are taken.
    if (andDisableAutoIPv6 && isIPv6Address(address) && prefixLength(prefix)) {
        // Lists of one element each, the form that applySetup pairs by index.
        logFailure(
            store.setValue(setupKey(interface, "IPv6"),
                           QVariantMap{{kConfigMethod, QStringLiteral("Manual")},
                                       {QStringLiteral("Addresses"), QVariantList{address}},
                                       {QStringLiteral("PrefixLength"), QVariantList{prefix}}}));
    }
    refresh(store, interface);
}

// Returns no reply map of its own, as enableDHCP reports no result; the command is answered with
// the plain "OK" status.
std::optional<QVariantMap> QFDHCPCommands::handleEnable(const QVariantMap& content) {
    enableDHCP(flag(content, "enableDHCP"), flag(content, "enableAutoIPv6"),
               content.value(QStringLiteral("interface")).toString());
    return std::nullopt;
}

std::optional<QVariantMap> QFDHCPCommands::handleDisable(const QVariantMap& content) {
    disableDHCP(flag(content, "disableDHCP"), flag(content, "disableAutoIPv6"),
                content.value(QStringLiteral("ipSettings")).toMap(),
                content.value(QStringLiteral("interface")).toString());
    return std::nullopt;
}
