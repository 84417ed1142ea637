/** @brief The "enableDHCPAndAutoIPv6" and "disableDHCPAndAutoIPv6" commands. */
#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

/// Sets a tunnel service's IPv4 and IPv6 configuration methods in the key store under
/// "com.quillfen.Tolvane.<interface>", then asks for the interface's configuration to be
/// refreshed, which on this host means applying the service's IPv6 setup to the kernel:
/// "Automatic" turns router advertisements and address autoconfiguration on, "Manual" turns them
/// off and gives the interface the setup's addresses. IPv4 DHCP is only recorded: the host runs no
/// DHCP client for a tunnel service.
///
/// Nothing is reported back: the commands are answered {"status": "OK"} whatever happens, and an
/// interface name that fails the check (the whole name, and a live interface) changes nothing.
/// Class operations, any thread; each opens and releases its own store session.
class QFDHCPCommands {
public:
    static void enableDHCP(bool enableDHCP, bool andEnableAutoIPv6, const QString& forInterface);
    /// `withIPSettings` supplies "IPv6Address" (string) and "IPv6Prefix" (number) for the manual
    /// IPv6 setup; the pair is used only when the address is an IPv6 address and the prefix a
    /// whole number from 0 to 128.
    static void disableDHCP(bool disableDHCP, bool andDisableAutoIPv6,
                            const QVariantMap& withIPSettings, const QString& forInterface);

    /// Command handlers for the helper's table: the content has passed the table's key checks.
    static std::optional<QVariantMap> handleEnable(const QVariantMap& content);
    static std::optional<QVariantMap> handleDisable(const QVariantMap& content);
};
