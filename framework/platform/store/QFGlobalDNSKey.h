/** @brief The store key of the host's DNS servers, "State:/Network/Global/DNS", read from the
 *  host's resolver file. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

/// The host's resolver file (/etc/resolv.conf through the paths table, which the helper's
/// resolver backend also writes) is the one place on Linux that names the servers every name goes
/// to. Its "nameserver" lines become {"ServerAddresses": [address texts, in order]}. The local
/// stub of systemd-resolved (127.0.0.53, 127.0.0.54) names no server of its own: behind it names
/// are routed per link, and a file that names only the stub stands for the servers that
/// systemd-resolved sends every name to (QFResolvedServers), read from its bus interface. A
/// systemd-resolved that does not answer leaves such a host with no global list.
class QFGlobalDNSKey {
public:
    static constexpr const char* kKey = "State:/Network/Global/DNS";

    /// The resolver file read.
    static QString resolvConfPath();
    /// Where systemd-resolved writes its files: it rewrites its list of servers there
    /// ("resolv.conf") whenever a link's DNS settings change, so a change shows there.
    static QString resolvedFolder();
    /// Whether the key has a value now (the resolver file can be read), without asking anyone.
    static bool isPresent();
    /// The key's value now; null when the file cannot be read.
    static QVariant current();
    /// The key's value from the text of a resolver file alone.
    static QVariantMap fromResolvConf(const QByteArray& text);
    /// Whether the text names systemd-resolved's stub and no other server.
    static bool namesOnlyTheStub(const QByteArray& text);
};
