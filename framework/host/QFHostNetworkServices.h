/** @brief The host's own network services, read from its links into the network preferences. */
#pragma once

#include <QString>
#include <QStringList>

class QFNetworkPreferences;
struct QFLinkRecord;

/// Nothing on this system keeps network services the way the preferences describe them: the
/// host's links are its services. Each Ethernet-like link (not loopback, not a tunnel's TUN or
/// TAP device, not one of the helper's fake-Ethernet pairs) that no other service names has a
/// service of its own in the preferences, "Host.<link>", enabled while the link is up, linked
/// into the current set (an "Automatic" set is made when there is none). The services are read
/// afresh each time: a link taken up or down by anyone turns its service on or off, and the
/// service of a link that is gone goes too.
///
/// Class operations; each runs on the caller's thread in the caller's session.
class QFHostNetworkServices {
public:
    /// Brings the host's services in `preferences` (which the caller has locked) up to date with
    /// the links; the caller commits. The identifiers of the host's services, in link order.
    static QStringList readHostLinks(QFNetworkPreferences& preferences);
    /// Whether `link` is one of the host's network services.
    static bool isNetworkService(const QFLinkRecord& link);
};
