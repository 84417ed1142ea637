#include "framework/ipc/QFDecodingBudget.h"

#include <malloc.h>

namespace {

QFError budgetError(const QString& message) {
    return QFError{QStringLiteral("ipc"), 2, message};
}

} // namespace

QFDecodingBudget::QFDecodingBudget(quint64 total, quint64 smallCost, quint64 smallShare)
    : m_total(total), m_smallCost(smallCost), m_smallShare(smallShare) {}

quint64 QFDecodingBudget::largestCost(quint64 cost) const {
    return cost <= m_smallCost ? m_total : m_total - m_smallShare;
}

bool QFDecodingBudget::take(quint64 cost, quint64 ceiling) {
    quint64 held = m_inFlight.load();
    do {
        if (held + cost > ceiling) {
            return false;
        }
    } while (!m_inFlight.compare_exchange_weak(held, held + cost));
    return true;
}

QFResult<QFDecodingBudget::Reservation>
QFDecodingBudget::reserve(quint64 cost, const std::function<bool()>& shouldStop) {
    const quint64 ceiling = largestCost(cost);
    if (cost > ceiling) {
        return budgetError(QStringLiteral("decoding would take %1 bytes; the decodings in flight "
                                          "may take %2 bytes with one of that size")
                               .arg(cost)
                               .arg(ceiling));
    }
    if (take(cost, ceiling)) {
        return Reservation(this, cost);
    }
    std::unique_lock lock(m_waitLock);
    m_waiters.fetch_add(1);
    while (!take(cost, ceiling)) {
        if (shouldStop && shouldStop()) {
            m_waiters.fetch_sub(1);
            return budgetError(QStringLiteral("decoding of %1 bytes stopped waiting for room "
                                              "beside %2 bytes in flight")
                                   .arg(cost)
                                   .arg(m_inFlight.load()));
        }
        m_released.wait_for(lock, kLookAgain);
    }
    m_waiters.fetch_sub(1);
    return Reservation(this, cost);
}

void QFDecodingBudget::release(quint64 cost) {
    if (!isSmall(cost)) {
        ::malloc_trim(0);
    }
    m_inFlight.fetch_sub(cost);
    if (m_waiters.load() > 0) {
        { std::scoped_lock lock(m_waitLock); }
        m_released.notify_all();
    }
}
