#include "helper/service/QFSystemdUnits.h"

#include "framework/core/QFPaths.h"
#include "framework/ipc/QFTolvaneIPCServer.h"

#include <QFileInfo>

namespace {

QFError unitError(const QString& message) {
    return QFError{QStringLiteral("helper"), 1, message};
}

/// The sandbox of everything the units run as root: the helper, and its clean-up before the
/// socket listens. Each setting leaves the helper's work alone; what the work needs stays open.
QString sandbox(const QString& programPath) {
    // The helper files are installed and set. ("-": a folder not there yet does not keep the
    // helper from starting.)
    QStringList writable{QStringLiteral("-") + QFPaths::path(QFPaths::Key::HelperFilesFolder)};
    // The uninstall removes the program, but never one the package manager laid down.
    if (QFPaths::layout() == QFPaths::Layout::Local) {
        writable.prepend(QStringLiteral("-") + QFileInfo(programPath).path());
    }
    return QStringLiteral(
               "NoNewPrivileges=yes\n"
               // /usr and /boot read-only, but for the folders the helper writes there. Not
               // "full": /etc stays writable (systemd lets no ReadWritePaths= open /etc itself
               // again), since the resolver file is replaced beside itself there, the OpenVPN
               // account is added with useradd and the uninstall removes the units.
               "ProtectSystem=yes\n"
               "ReadWritePaths=%1\n"
               // Files the user names (an import, an application folder to update from) are
               // read, never written.
               "ProtectHome=read-only\n"
               // Tunnels and TAP devices are all it opens; /dev/null and the like stay.
               "DevicePolicy=closed\n"
               "DeviceAllow=/dev/net/tun rw\n"
               // The channel and syslog, rtnetlink, TLS and the tunnels' own sockets, and the
               // raw Ethernet sockets of the user-space Ethernet path.
               "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6 AF_PACKET\n"
               // Links, routes and tunnels; the peer's program, libraries and environment read
               // through /proc (ptrace access and map_files); files of other owners read and
               // written (a user's import, the OpenVPN account's folders, a tunnel node made
               // there when /dev/net/tun is not open to all); the OpenVPN program started as its
               // account with nothing but CAP_NET_ADMIN left in its sets; leftovers of that
               // account killed.
               "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_SYS_PTRACE "
               "CAP_CHECKPOINT_RESTORE CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_CHOWN "
               "CAP_MKNOD CAP_SETUID CAP_SETGID CAP_SETPCAP CAP_KILL\n"
               "SystemCallFilter=@system-service\n"
               "SystemCallArchitectures=native\n"
               "SystemCallErrorNumber=EPERM\n"
               // Not ProtectKernelTunables or PrivateDevices: the IPv6 commands write
               // /proc/sys/net, and tunnels need /dev/net/tun. Not PrivateTmp: the self-update
               // starts the updater from a copy in the shared temporary folder.
               "ProtectKernelModules=yes\n"
               "ProtectKernelLogs=yes\n"
               "ProtectControlGroups=yes\n"
               "ProtectClock=yes\n"
               "ProtectHostname=yes\n"
               "RestrictNamespaces=yes\n"
               "RestrictRealtime=yes\n"
               "RestrictSUIDSGID=yes\n"
               "LockPersonality=yes\n"
               "MemoryDenyWriteExecute=yes\n")
        .arg(writable.join(QLatin1Char(' ')));
}

} // namespace

int QFSystemdUnits::descriptorLimit() {
    using Limits = QFTolvaneIPCServer::Limits;
    constexpr int kOwnWork = 4096;
    return Limits::kMaxChannels * Limits::kDescriptorsPerChannel + kOwnWork;
}

QFResult<QFSystemdUnits> QFSystemdUnits::fromJobDescription(const QVariantMap& job,
                                                            const QString& socketPath,
                                                            const QString& programPath) {
    const QVariant label = job.value(QStringLiteral("Label"));
    if (label.typeId() != QMetaType::QString || label.toString().isEmpty()) {
        return unitError(QStringLiteral("job description without a label"));
    }
    const QString name = label.toString();
    const QVariantMap services = job.value(QStringLiteral("MachServices")).toMap();
    if (!services.value(name).toBool()) {
        return unitError(QStringLiteral("job description has no service named ") + name);
    }

    QFSystemdUnits units;
    units.name = name;
    units.socketUnit = QStringLiteral("[Unit]\n"
                                      "Description=%1 command channel\n"
                                      "\n"
                                      "[Socket]\n"
                                      "ListenStream=%2\n"
                                      "SocketMode=0666\n"
                                      "SocketUser=root\n"
                                      "SocketGroup=root\n"
                                      "RemoveOnStop=yes\n"
                                      // What a helper that was killed left on the host (the
                                      // resolver file outlives a reboot) is taken back before
                                      // the socket takes a client: at boot, before any
                                      // application starts. A failure ("-") leaves it to
                                      // the helper's own start, which cleans up the same way.
                                      "ExecStartPre=-%3 %4\n"
                                      "%5"
                                      "\n"
                                      "[Install]\n"
                                      "WantedBy=sockets.target\n")
                           .arg(name, socketPath, programPath, QString::fromLatin1(kCleanUpOption),
                                sandbox(programPath));
    units.serviceUnit =
        QStringLiteral("[Unit]\n"
                       "Description=%1 privileged helper\n"
                       "Requires=%1.socket\n"
                       // Stopped before the network at shutdown, so that its
                       // tunnels end while their servers can still be told.
                       "After=%1.socket network.target\n"
                       "\n"
                       "[Service]\n"
                       "Type=simple\n"
                       "ExecStart=%2\n"
                       "User=root\n"
                       "KillMode=mixed\n"
                       // A stop takes the tunnels down and puts the host back
                       // well within this; then systemd kills what is left.
                       "TimeoutStopSec=20\n"
                       // A crashed helper starts again at once, so that its
                       // start-up clean-up takes away what it left behind
                       // instead of waiting for the next client; its idle exit
                       // (status 0) is no failure.
                       "Restart=on-failure\n"
                       "RestartSec=1\n"
                       "LimitNOFILE=%3\n"
                       "%4")
            .arg(name, programPath, QString::number(descriptorLimit()), sandbox(programPath));
    return units;
}
