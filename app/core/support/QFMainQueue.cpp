#include "app/core/support/QFMainQueue.h"

#include "framework/core/QFLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace {

const QString kSubsystem = QStringLiteral("app");

void runGuarded(const std::function<void()>& block) {
    // Nothing may escape into the event loop: it would end the application.
    try {
        block();
    } catch (const std::exception& error) {
        QFLog::error(
            kSubsystem,
            QStringLiteral("main-queue block failed: %1").arg(QString::fromUtf8(error.what())));
    }
}

struct LoopState {
    std::mutex lock; // guards ended, and orders each hop's post before the end is marked
    bool ended = false;
};

LoopState& loopState() {
    static LoopState state;
    return state;
}

/// One hop's end, told to the thread that waits for it: when the block has run, or when the
/// posted call is dropped unrun (the application went with its events still queued).
class HopDone {
public:
    void tell() {
        {
            const std::scoped_lock lock(m_lock);
            m_done = true;
        }
        m_changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [this] { return m_done; });
    }

private:
    std::mutex m_lock; // guards m_done
    std::condition_variable m_changed;
    bool m_done = false;
};

/// Tells the hop's end when the posted call goes, whether it ran or not.
class TellsWhenGone {
public:
    explicit TellsWhenGone(std::shared_ptr<HopDone> done) : m_done(std::move(done)) {}
    ~TellsWhenGone() { m_done->tell(); }
    TellsWhenGone(const TellsWhenGone&) = delete;
    TellsWhenGone& operator=(const TellsWhenGone&) = delete;

private:
    std::shared_ptr<HopDone> m_done;
};

} // namespace

bool QFMainQueue::isMainThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application == nullptr || QThread::currentThread() == application->thread();
}

void QFMainQueue::performSync(const std::function<void()>& block) {
    if (isMainThread()) {
        runGuarded(block);
        return;
    }
    const auto done = std::make_shared<HopDone>();
    {
        LoopState& state = loopState();
        const std::scoped_lock lock(state.lock);
        if (state.ended) {
            QFLog::info(kSubsystem,
                        QStringLiteral("the main loop has ended: a hop from another thread runs "
                                       "nothing"));
            return;
        }
        // The block is the caller's, alive for as long as it waits here.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&block, gone = std::make_shared<TellsWhenGone>(done)] { runGuarded(block); },
            Qt::QueuedConnection);
    }
    done->wait();
}

void QFMainQueue::setMainLoopEnded(bool ended) {
    {
        LoopState& state = loopState();
        const std::scoped_lock lock(state.lock);
        state.ended = ended;
    }
    if (ended) {
        // Hops posted before the mark: served here, as the loop would have.
        QCoreApplication::sendPostedEvents(QCoreApplication::instance());
    }
}
