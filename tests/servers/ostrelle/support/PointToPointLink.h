/** @brief A point-to-point link between two network namespaces, as a PPP or mobile broadband
 *  modem gives a host one. */
#pragma once

#include "framework/core/QFFileDescriptor.h"

#include <QString>

#include <thread>

/// A TUN device in each namespace ("tun<unit>" on both sides), which the kernel treats as a
/// point-to-point link (IFF_POINTOPOINT, no link-layer address, no neighbours), and a thread that
/// hands every packet one device reads to the other: what leaves one namespace by its device
/// arrives in the other by its own. Each side gets `address` with its peer's as the other end
/// (a /32 each), and is up. The devices go when the link is destroyed.
///
/// Needs root and /dev/net/tun. Main test thread.
class PointToPointLink {
public:
    PointToPointLink(const QString& firstNamespace, const QString& firstAddress,
                     const QString& secondNamespace, const QString& secondAddress, int unit = 70);
    ~PointToPointLink();
    PointToPointLink(const PointToPointLink&) = delete;
    PointToPointLink& operator=(const PointToPointLink&) = delete;

    bool isReady() const { return m_relay.joinable(); }
    /// The device's name, the same in both namespaces.
    const QString& name() const { return m_name; }

private:
    void relay() const;

    QString m_name;
    QFFileDescriptor m_first;
    QFFileDescriptor m_second;
    QFFileDescriptor m_stop; ///< eventfd: the relay ends once it is signalled
    std::thread m_relay;
};
