/** @brief Memory that a process's channels may hold together for what their peers sent. */
#pragma once

#include "framework/core/QFError.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

/// The decoding bounds hold each frame to a small multiple of its size, but every channel may
/// read and decode one at once, and keep requests until they are answered: a user's channels
/// together could take gigabytes. Everything a channel holds for its peer is reserved here before
/// it is taken: a frame's bytes from the moment its length is read until its decoding is over,
/// the decoding's walk and what it builds, and the request it decodes to until its answer has
/// been written. Together the reservations stay within the total, which is therefore the most
/// that any number of peers can make the process hold for them.
///
/// Frames' bytes have a part of their own (`frameBytes`), which decodings never take, so that a
/// frame can always be read once those before it are done with theirs, and then be answered even
/// when its decoding finds no room; decodings have the rest. What does not fit waits for room, as
/// long as its caller lets it; what could never fit is refused at once. Waiting, not refusing,
/// keeps honest clients working while others fill the budget. An honest frame is small:
/// reservations of at most `smallCost` (every frame the application sends, and what it decodes
/// to) may fill all of their part, larger frames only what leaves `smallCost` of the frames'
/// part, and larger decodings only what leaves `smallShare` of the decodings' part, so that an
/// honest frame waits behind large ones only for as many bytes as it needs, and otherwise behind
/// small ones of a few milliseconds each. The application's everyday commands are tiny: frames of
/// at most `tinyFrameCost` and decodings of at most `tinyCost`. Other frames leave them
/// `tinyFrameShare` of the frames' part (beside the `smallCost` that large ones leave) and other
/// decodings `tinyShare` of the decodings' part, so that a peer whose frames hold their room
/// without being sent, or being read, holds up no everyday command of another.
///
/// What the peers made the process hold is freed on many threads, and the allocator keeps what a
/// thread freed in that thread's arena: after a load, each arena would keep the most it once held.
/// `returnFreeMemory` gives it back; the budget does so itself once what is held has fallen to
/// almost nothing after it was much.
///
/// A reservation that fits takes one compare-and-swap and gives it back with one subtraction; only
/// a reservation that waits takes the lock. Thread contract: every member may be called from any
/// thread; a reservation may be released or made smaller on any thread.
class QFDecodingBudget {
public:
    /// What a reservation holds memory for.
    enum class Use {
        FrameBytes, ///< a frame's bytes as read from its peer, until its decoding is over
        Decoding,   ///< a decoding's work, then the request it made, until it has been answered
    };
    /// Error codes of `reserve` (domain "ipc").
    static constexpr int kNeverFits = 2;
    static constexpr int kNoRoom = 3;

    struct Sizes {
        quint64 total = 0;          ///< everything together; below 4 GiB
        quint64 frameBytes = 0;     ///< frames' bytes' part: at least `smallCost`, below `total`
        quint64 smallCost = 0;      ///< the largest small reservation
        quint64 smallShare = 0;     ///< what large decodings leave of the decodings' part
        quint64 tinyCost = 0;       ///< the largest tiny decoding (an everyday command)
        quint64 tinyShare = 0;      ///< what other decodings leave to tiny ones; below `smallShare`
        quint64 tinyFrameCost = 0;  ///< the largest tiny frame (an everyday command's bytes)
        quint64 tinyFrameShare = 0; ///< what other frames leave to tiny ones; with `smallCost`
                                    ///< below `frameBytes`
    };

    /// How long a reservation may wait for room.
    struct Waiting {
        /// Asked every few tens of milliseconds; true ends the wait (none: never).
        std::function<bool()> shouldStop;
        /// The wait ends once nothing has been given back for this long (none: never).
        std::optional<std::chrono::milliseconds> patience;
    };

    /// What one reservation holds of the budget until it is destroyed. Move-only.
    class Reservation {
    public:
        Reservation() = default;
        ~Reservation() { release(); }
        Reservation(Reservation&& other) noexcept
            : m_budget(std::exchange(other.m_budget, nullptr)), m_use(other.m_use),
              m_bytes(std::exchange(other.m_bytes, 0)) {}
        Reservation& operator=(Reservation&& other) noexcept {
            if (this != &other) {
                release();
                m_budget = std::exchange(other.m_budget, nullptr);
                m_use = other.m_use;
                m_bytes = std::exchange(other.m_bytes, 0);
            }
            return *this;
        }
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        quint64 bytes() const { return m_bytes; }
        /// Gives back all but `bytes` of what it holds (nothing when it holds no more).
        void shrinkTo(quint64 bytes);

    private:
        friend class QFDecodingBudget;
        Reservation(QFDecodingBudget* budget, Use use, quint64 bytes)
            : m_budget(budget), m_use(use), m_bytes(bytes) {}
        void release() {
            shrinkTo(0);
            m_budget = nullptr;
        }
        QFDecodingBudget* m_budget = nullptr; // outlives its reservations (their channel holds it)
        Use m_use = Use::Decoding;
        quint64 m_bytes = 0;
    };

    explicit QFDecodingBudget(const Sizes& sizes);
    QFDecodingBudget(const QFDecodingBudget&) = delete;
    QFDecodingBudget& operator=(const QFDecodingBudget&) = delete;

    /// Reserves `bytes` for `use`, waiting while they do not fit beside what is held, as long as
    /// `waiting` lets it (`kNoRoom` when it ends the wait). Fails at once with `kNeverFits` for
    /// more than `largest(use, bytes)`.
    [[nodiscard]] QFResult<Reservation> reserve(Use use, quint64 bytes,
                                                const Waiting& waiting = {});
    /// The most one reservation for `use` of `bytes`' size may take.
    quint64 largest(Use use, quint64 bytes) const;
    /// True for a reservation of at most `smallCost`.
    bool isSmall(quint64 bytes) const { return bytes <= m_sizes.smallCost; }
    /// Gives the allocator's free memory back to the system (a few milliseconds), unless another
    /// thread is doing so already.
    static void returnFreeMemory();
    /// True for an error of `reserve` that says it waited without finding room.
    static bool isNoRoom(const QFError& error);
    /// Bytes reserved now, in all and in the frames' part.
    quint64 inFlight() const { return totalOf(m_held.load()); }
    quint64 frameBytesInFlight() const { return framesOf(m_held.load()); }

private:
    static constexpr std::chrono::milliseconds kLookAgain{25};
    /// Once what is held falls to this after it reached kWorthTrimming, the allocator's free
    /// memory is given back.
    static constexpr quint64 kQuiet = quint64{1} << 20;
    static constexpr quint64 kWorthTrimming = quint64{8} << 20;

    // Both sums in one word, so that one compare-and-swap checks them together: frames' bytes in
    // the high half, everything in the low half.
    static quint64 totalOf(quint64 held) { return held & 0xFFFF'FFFFu; }
    static quint64 framesOf(quint64 held) { return held >> 32; }
    static quint64 packed(Use use, quint64 bytes) {
        return use == Use::FrameBytes ? (bytes << 32) | bytes : bytes;
    }

    /// Takes `bytes` for `use` when they fit beside what is held.
    bool take(Use use, quint64 bytes);
    void release(Use use, quint64 bytes);

    const Sizes m_sizes;
    std::atomic<quint64> m_held{0};
    std::atomic<int> m_waiters{0};
    std::atomic<quint64> m_mostHeld{0}; // the most held since the allocator was last trimmed
    // Guards m_releases and the waits: a waiter counts itself and looks once more under it, and a
    // release that sees a waiter takes it before it wakes them, so no release goes unheard.
    std::mutex m_waitLock;
    std::condition_variable m_released;
    quint64 m_releases = 0; // releases seen by waiters, for their patience
};
