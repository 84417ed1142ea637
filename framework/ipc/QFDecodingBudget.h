/** @brief Memory that the decodings in flight on a process's channels may take together. */
#pragma once

#include "framework/core/QFError.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

/// The decoding bounds hold each frame to a small multiple of its size, but every channel may
/// decode one at once: a user's channels together could take gigabytes. A decoding reserves what
/// the bounds work out it will take before the library builds anything, and its holder gives it
/// back once the decoded value has been handed on or dropped; together the reservations stay
/// within the budget.
///
/// A decoding that does not fit beside those in flight waits for room, as long as its caller lets
/// it (the channel's decode limit, its peer's presence); one that could never fit is refused at
/// once. Waiting, not refusing, keeps honest clients working while others fill the budget, which
/// a refusal would end their channels for. An honest frame is small: decodings of at most
/// `smallCost` (every frame the application sends) may fill the whole budget, larger ones only
/// what `smallShare` leaves, so an honest frame never waits behind a large decoding, only, at
/// worst, behind other small ones of a few milliseconds each.
///
/// The allocator keeps what a thread freed in that thread's arena for its next allocations, so
/// large decodings on many channels' threads, one after another, would together keep what each
/// took (16 channels' frames of 32 MiB decoded in turn kept 486 MiB): the release of a large
/// reservation hands the free memory of every arena back to the system (a few milliseconds)
/// before the next may take its place.
///
/// A reservation that fits takes one compare-and-swap and gives it back with one subtraction; only
/// a decoding that waits takes the lock. Thread contract: every member may be called from any
/// thread; a reservation may be released on any thread.
class QFDecodingBudget {
public:
    /// What one decoding holds of the budget until it is destroyed. Move-only.
    class Reservation {
    public:
        Reservation() = default;
        ~Reservation() { release(); }
        Reservation(Reservation&& other) noexcept
            : m_budget(std::exchange(other.m_budget, nullptr)), m_cost(other.m_cost) {}
        Reservation& operator=(Reservation&& other) noexcept {
            if (this != &other) {
                release();
                m_budget = std::exchange(other.m_budget, nullptr);
                m_cost = other.m_cost;
            }
            return *this;
        }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

    private:
        friend class QFDecodingBudget;
        Reservation(QFDecodingBudget* budget, quint64 cost) : m_budget(budget), m_cost(cost) {}
        void release() {
            if (m_budget) {
                m_budget->release(m_cost);
                m_budget = nullptr;
            }
        }
        QFDecodingBudget* m_budget = nullptr; // outlives its reservations (their channel holds it)
        quint64 m_cost = 0;
    };

    /// Precondition: smallShare <= total.
    QFDecodingBudget(quint64 total, quint64 smallCost, quint64 smallShare);
    QFDecodingBudget(const QFDecodingBudget&) = delete;
    QFDecodingBudget& operator=(const QFDecodingBudget&) = delete;

    /// Reserves `cost` bytes, waiting while they do not fit beside the decodings in flight.
    /// `shouldStop` is asked while waiting, every few tens of milliseconds: true ends the wait
    /// with an error (without one it waits until there is room). Fails at once for a cost larger
    /// than `largestCost(cost)`, which could never fit.
    [[nodiscard]] QFResult<Reservation> reserve(quint64 cost,
                                                const std::function<bool()>& shouldStop = {});
    /// The most that decodings in flight may hold when one of `cost` joins them: all of the
    /// budget for a small one, all but the small share for a larger one.
    quint64 largestCost(quint64 cost) const;
    /// True for a decoding of at most `smallCost`.
    bool isSmall(quint64 cost) const { return cost <= m_smallCost; }
    /// Bytes reserved now.
    quint64 inFlight() const { return m_inFlight.load(); }

private:
    static constexpr std::chrono::milliseconds kLookAgain{25};

    /// Takes `cost` when the decodings in flight stay within `ceiling` with it.
    bool take(quint64 cost, quint64 ceiling);
    void release(quint64 cost);

    const quint64 m_total;
    const quint64 m_smallCost;
    const quint64 m_smallShare;
    std::atomic<quint64> m_inFlight{0};
    std::atomic<int> m_waiters{0};
    // Guards nothing but the waits: a waiter counts itself and looks once more under it, and a
    // release that sees a waiter takes it before it wakes them, so no release goes unheard.
    std::mutex m_waitLock;
    std::condition_variable m_released;
};
