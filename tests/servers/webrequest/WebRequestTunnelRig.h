/** @brief A tunnel for the user-space stack: its packets relayed to a TUN device in a far network
 *  namespace, where the test's DNS and web servers listen. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "tests/servers/ostrelle/support/TestNamespacePair.h"

#include <QList>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

/// Two namespaces (near and far). In the far one a TUN device "wrfar0" holds `farAddress()`/24
/// and the resolver addresses 1.1.1.1 and 1.0.0.1 sit on its loopback. The near end is either a
/// datagram socket pair whose other end the user-space stack takes (`takeStackDescriptor`), or,
/// with `kernelNearEnd`, a TUN device "wrnear0" in the near namespace holding `stackAddress()`
/// with the far address as its peer, so the kernel's stack uses the same relay. In both cases the
/// near namespace also has "wrint0", a TUN device with the stack's address and the far address as
/// peer, whose settings the web-request child copies.
///
/// The relay records the segment size each SYN from the near side advertises. Needs root. Made
/// and destroyed on the test's main thread; the relay runs on its own thread.
class WebRequestTunnelRig {
public:
    explicit WebRequestTunnelRig(bool kernelNearEnd = false);
    ~WebRequestTunnelRig();
    WebRequestTunnelRig(const WebRequestTunnelRig&) = delete;
    WebRequestTunnelRig& operator=(const WebRequestTunnelRig&) = delete;

    bool isReady() const { return m_ready; }
    const QString& nearNamespace() const { return m_namespaces.clientNamespace(); }
    const QString& farNamespace() const { return m_namespaces.serverNamespace(); }
    static QString stackAddress() { return QStringLiteral("10.77.0.2"); }
    static QString farAddress() { return QStringLiteral("10.77.0.1"); }
    static QString describedInterface() { return QStringLiteral("wrint0"); }

    /// The stack's end of the socket pair; the caller owns it. -1 once taken or with a kernel end.
    int takeStackDescriptor();
    /// Segment sizes of the SYNs from the near side, in order (0 for a SYN without the option).
    QList<int> synSegmentSizes() const;

private:
    void relay();

    TestNamespacePair m_namespaces;
    QFFileDescriptor m_farTun;
    QFFileDescriptor m_nearEnd;  ///< relay's near end: a socket or the near TUN device
    QFFileDescriptor m_stackEnd; ///< the stack's end of the socket pair, until taken
    QFFileDescriptor m_describedTun;
    QFFileDescriptor m_wake;
    std::thread m_relay;
    mutable std::mutex m_synLock; // guards m_synSegmentSizes
    QList<int> m_synSegmentSizes;
    bool m_ready = false;
};
