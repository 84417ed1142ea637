#include "app/core/support/QFMainQueue.h"

#include "framework/core/QFLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <exception>
#include <future>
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
    // Ready when the block has run, or broken when the call is dropped unrun: either way the
    // wait ends.
    auto served = std::make_shared<std::promise<void>>();
    const std::future<void> done = served->get_future();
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
            [&block, served = std::move(served)] {
                runGuarded(block);
                served->set_value();
            },
            Qt::QueuedConnection);
    }
    done.wait();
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
