/** @brief The system's sleep from logind: PrepareForSleep notices and delay inhibitors. */
#pragma once

#include "framework/core/QFError.h"
#include "framework/core/QFFileDescriptor.h"

#include <QString>

#include <functional>
#include <memory>

/// Watches logind's PrepareForSleep signal on the system bus (sd-bus; DBUS_SYSTEM_BUS_ADDRESS is
/// honoured) and takes "delay" inhibitors of sleep. logind holds a sleep for as long as a delay
/// inhibitor stays open (up to its own limit), so the holder decides when the sleep may go on:
/// by closing the descriptor.
///
/// Thread contract: `start` and the destructor belong to the owner's thread; the handler runs on
/// the watcher's own thread, one notice at a time; `takeDelayInhibitor` may be called from any
/// thread (it uses a connection of its own).
class QFLogindSleep {
public:
    /// `sleeping` is true before the system sleeps and false after it woke.
    using Handler = std::function<void(bool sleeping)>;

    QFLogindSleep();
    ~QFLogindSleep();
    QFLogindSleep(const QFLogindSleep&) = delete;
    QFLogindSleep& operator=(const QFLogindSleep&) = delete;

    /// Subscribes (the subscription stands when this returns) and starts the watcher's thread.
    /// Fails when the system bus cannot be reached.
    [[nodiscard]] QFStatus start(Handler handler);

    /// A "delay" inhibitor of "sleep" in the name of `who`, for `why`.
    [[nodiscard]] static QFResult<QFFileDescriptor> takeDelayInhibitor(const QString& who,
                                                                       const QString& why);

private:
    struct Watcher;
    std::unique_ptr<Watcher> m_watcher;
};
