/*
 * Accounts for reserved bytes in one atomic word that the reservations share. A request is
 * measured against the ceiling for its size, then tried without a lock, and turns to the mutex and
 * condition variable when that try fails. Giving back subtracts from the same word, may trim the
 * allocator, and wakes waiters if there are some. The order matters: a waiter counts itself before
 * it tries again, and a release subtracts before it reads that count.
 */
#include "framework/ipc/QFDecodingBudget.h"

#include <malloc.h>

#include <algorithm>

namespace {

const QString kDomain = QStringLiteral("ipc");

QFError budgetError(int code, const QString& message) {
    return QFError{kDomain, code, message};
}

const char* nameOf(QFDecodingBudget::Use use) {
    return use == QFDecodingBudget::Use::FrameBytes ? "frame bytes" : "decoding";
}

} // namespace

// The destructor and move assignment come through here with 0. An empty or moved-from reservation
// has no budget and gives back nothing; lowering m_bytes keeps the same bytes from being given
// back twice.
void QFDecodingBudget::Reservation::shrinkTo(quint64 bytes) {
    if (m_budget && bytes < m_bytes) {
        m_budget->release(m_use, m_bytes - bytes);
        m_bytes = bytes;
    }
}

QFDecodingBudget::QFDecodingBudget(const Sizes& sizes) : m_sizes(sizes) {}

// With the sizes of QFIPCChannelLimits::accepted, frames may fill 24 MiB when tiny, 20 when small
// and 16 when larger; decodings 44 (68 - 24), 40 and 28. The subtractions are unsigned, so they
// rely on the ranges noted at Sizes.
quint64 QFDecodingBudget::largest(Use use, quint64 bytes) const {
    if (use == Use::FrameBytes) {
        return bytes <= m_sizes.tinyFrameCost ? m_sizes.frameBytes
               : isSmall(bytes)               ? m_sizes.frameBytes - m_sizes.tinyFrameShare
                                : m_sizes.frameBytes - m_sizes.smallCost - m_sizes.tinyFrameShare;
    }
    const quint64 decodings = m_sizes.total - m_sizes.frameBytes;
    return bytes <= m_sizes.tinyCost ? decodings
           : isSmall(bytes)          ? decodings - m_sizes.tinyShare
                                     : decodings - m_sizes.smallShare;
}

void QFDecodingBudget::returnFreeMemory() {
    static std::mutex trimming;
    if (std::unique_lock lock(trimming, std::try_to_lock); lock.owns_lock()) {
        ::malloc_trim(0);
    }
}

bool QFDecodingBudget::isNoRoom(const QFError& error) {
    return error.domain == kDomain && error.code == kNoRoom;
}

bool QFDecodingBudget::take(Use use, quint64 bytes) {
    const quint64 ceiling = largest(use, bytes);
    quint64 held = m_held.load();
    do {
        const quint64 inPart =
            use == Use::FrameBytes ? framesOf(held) : totalOf(held) - framesOf(held);
        // With 18 MiB of frames held under those sizes, a 3 MiB frame fails (21 > 20), while one
        // of 64 KiB passes against 24. A failed exchange reloads held, so the test is repeated on
        // the new value.
        if (inPart + bytes > ceiling) {
            return false;
        }
    } while (!m_held.compare_exchange_weak(held, held + packed(use, bytes)));
    // After a successful exchange, held is still the value from before this reservation was added.
    const quint64 now = totalOf(held) + bytes;
    quint64 most = m_mostHeld.load(std::memory_order_relaxed);
    while (now > most && !m_mostHeld.compare_exchange_weak(most, now)) {
    }
    return true;
}

QFResult<QFDecodingBudget::Reservation> QFDecodingBudget::reserve(Use use, quint64 bytes,
                                                                  const Waiting& waiting) {
    if (bytes > largest(use, bytes)) {
        return budgetError(kNeverFits, QStringLiteral("%1 of %2 bytes refused: one of that size "
                                                      "may take %3 bytes")
                                           .arg(QString::fromLatin1(nameOf(use)))
                                           .arg(bytes)
                                           .arg(largest(use, bytes)));
    }
    if (take(use, bytes)) {
        return Reservation(this, use, bytes);
    }
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(m_waitLock);
    m_waiters.fetch_add(1);
    quint64 releasesSeen = m_releases;
    Clock::time_point lastRelease = Clock::now();
    const auto noRoom = [&] {
        m_waiters.fetch_sub(1);
        return budgetError(kNoRoom, QStringLiteral("%1 of %2 bytes found no room beside %3 "
                                                   "bytes held")
                                        .arg(QString::fromLatin1(nameOf(use)))
                                        .arg(bytes)
                                        .arg(inFlight()));
    };
    while (!take(use, bytes)) {
        const Clock::time_point now = Clock::now();
        // A release restarts the patience even if another waiter took the room: with 10 s of
        // patience and one release noticed at 9 s, the wait ends at about 19 s.
        if (m_releases != releasesSeen) {
            releasesSeen = m_releases;
            lastRelease = now;
        }
        if (waiting.patience && now - lastRelease >= *waiting.patience) {
            return noRoom();
        }
        if (waiting.shouldStop) {
            // Asked without the lock: the caller may give back reservations of its own meanwhile.
            lock.unlock();
            const bool stop = waiting.shouldStop();
            lock.lock();
            if (stop) {
                return noRoom();
            }
            // A release during the unlocked call found nobody asleep here to wake, so room is
            // looked for again before sleeping.
            if (take(use, bytes)) {
                break;
            }
        }
        // The timeout brings shouldStop and the patience up again even when nothing is released.
        m_released.wait_for(lock, kLookAgain);
    }
    m_waiters.fetch_sub(1);
    return Reservation(this, use, bytes);
}

void QFDecodingBudget::release(Use use, quint64 bytes) {
    const quint64 left = totalOf(m_held.fetch_sub(packed(use, bytes))) - bytes;
    // What the peers made the process hold has been given back: so has the allocator's free
    // memory, once after each time it held much.
    if (left <= kQuiet && m_mostHeld.load(std::memory_order_relaxed) >= kWorthTrimming &&
        m_mostHeld.exchange(0) >= kWorthTrimming) {
        // Of several threads that see the high mark, the exchange gives it to one, which alone
        // trims.
        returnFreeMemory();
    }
    if (m_waiters.load() > 0) {
        {
            std::scoped_lock lock(m_waitLock);
            ++m_releases;
        }
        m_released.notify_all();
    }
}
