/** @brief The TUN and TAP descriptors a process holds open, and the devices they are attached to.
 */
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

/// A process reaches the kernel's tunnel driver through /dev/net/tun or through any other node of
/// the same character device (the OpenVPN launch makes a private one in the connection folder),
/// so descriptors are recognised by the device they open, not by the path they were opened by.
/// The kernel names the device a descriptor is attached to in its fdinfo ("iff:"); a descriptor
/// whose device was deleted under it names none.
///
/// Reads /proc anew on every call; any thread. Another user's process needs root's rights.
class QFTunDescriptors {
public:
    struct Held {
        int descriptor = -1;
        QString device; ///< empty: attached to no device (not yet, or its device was deleted)
    };

    /// Every descriptor of the tunnel driver that `pid` holds; empty when it holds none or its
    /// descriptors cannot be read.
    static QList<Held> ofProcess(pid_t pid);
    /// The names of the devices those descriptors are attached to.
    static QStringList devicesOfProcess(pid_t pid);
};
