/** @brief The store keys the operating system fills: interfaces' IPv4, IPv6 and link state, global
 * IPv4. */
#pragma once

#include "framework/platform/netlink/QFKernelRoutes.h"
#include "framework/platform/netlink/QFLinkTable.h"

#include <QVariantMap>

/// Builds, from the kernel's interfaces, addresses and routes, the values of
///   "State:/Network/Interface" {"Interfaces": [names]}
///   "State:/Network/Interface/<name>/IPv4" {"Addresses", "SubnetMasks", "DestAddresses"?}
///   "State:/Network/Interface/<name>/IPv6" {"Addresses", "PrefixLength", "Flags"}
///   "State:/Network/Interface/<name>/Link" {"Active": bool}
///   "State:/Network/Global/IPv4" {"PrimaryInterface", "Router"?}
/// An interface without addresses of a family has no key for it. Pure functions.
class QFInterfaceKeys {
public:
    static QVariantMap build(const QList<QFLinkRecord>& links,
                             const QList<QFAddressRecord>& addresses,
                             const QList<QFKernelRoute>& ipv4Routes);
    /// Reads the kernel and builds the keys; empty when the kernel cannot be read.
    static QVariantMap current();
    /// Whether `key` is one of the keys above (for any interface name).
    static bool isSynthesised(const QString& key);
};
