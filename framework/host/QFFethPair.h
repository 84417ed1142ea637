/** @brief A fake-Ethernet pair: a veth pair whose peer a pump joins to an OpenVPN-side socket. */
#pragma once

#include "framework/core/QFFileDescriptor.h"
#include "framework/core/addresses/QFEtherAddress.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class QFFethPump;

/// The layer-2 tunnel of the OpenVPN path when no TAP device is used: the tunnel interface
/// "feth<N>" and its peer "feth<N+1000…1254>" form a veth pair; a pump moves frames between the
/// peer and one end of a socket pair whose other end the OpenVPN program reads and writes as its
/// tap descriptor. Both names are marked in the key store ("State:/Network/Interface/<name>/VPN"
/// = {"Owner": "Tolvane"}) so that a later helper start can destroy a pair a dead run left.
///
/// Thread contract: `openFeth` and `closeFeth` on the owner's thread; the pump may end on its
/// own and tear the pair down from its thread. Teardown happens once, whoever comes first; the
/// pump's descriptors close only after its thread was joined, in `closeFeth` or the destructor.
class QFFethPair {
public:
    QFFethPair();
    ~QFFethPair();
    QFFethPair(const QFFethPair&) = delete;
    QFFethPair& operator=(const QFFethPair&) = delete;

    /// Creates the pair (unit N ≥ 0 tries feth<N> only; a negative unit tries 20 to 254) and
    /// starts the pump. The descriptor for the OpenVPN side, which the caller owns, or -1 (the
    /// failure is logged and nothing is left behind).
    int openFeth(int unit);
    /// Stops the pump, removes the keys and destroys the pair. Safe to call more than once.
    void closeFeth();

    QString fethAdapterName() const;
    QString fethPairedAdapterName() const;
    std::optional<QFEtherAddress> etherAddress() const { return m_etherAddress; }
    /// The pump, for its counters; null once closed.
    const QFFethPump* pump() const { return m_pump.get(); }

    /// True when the host has an interface called `name`.
    static bool doesInterfaceExist(const QString& name);
    /// The MTU the peer gets: Linux has no limit of its own for veth links to raise.
    static constexpr int kPeerMTU = 16370;

private:
    bool createSocketsForFeth(QFFileDescriptor& clientSide);
    void registerFethInDynamicStore();
    void removeFethInDynamicStore();
    void pumpEnded();
    void tearDown();

    mutable std::mutex m_lock; ///< guards m_closed, m_pump, both names
    bool m_closed = true;
    std::unique_ptr<QFFethPump> m_pump;
    QString m_fethAdapterName;
    QString m_fethPairedAdapterName;
    std::optional<QFEtherAddress> m_etherAddress;
};
