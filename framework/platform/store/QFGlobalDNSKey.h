/** @brief The store key of the host's DNS servers, "State:/Network/Global/DNS", read from the
 *  host's resolver file. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

/// The host's resolver file (/etc/resolv.conf through the paths table, which the helper's
/// resolver backend also writes) is the one place on Linux that names the servers every name goes
/// to. Its "nameserver" lines become {"ServerAddresses": [address texts, in order]}. The local
/// stub of systemd-resolved (127.0.0.53, 127.0.0.54) is left out: behind it names are routed per
/// link, so it names no server of its own and a host that only has it has no global list.
class QFGlobalDNSKey {
public:
    static constexpr const char* kKey = "State:/Network/Global/DNS";

    /// The resolver file read.
    static QString resolvConfPath();
    /// The key's value from the file now; null when the file cannot be read.
    static QVariant current();
    /// The key's value from the text of a resolver file.
    static QVariantMap fromResolvConf(const QByteArray& text);
};
