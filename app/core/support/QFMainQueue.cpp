#include "app/core/support/QFMainQueue.h"

#include "framework/core/QFLog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <exception>

namespace {

void runGuarded(const std::function<void()>& block) {
    // Nothing may escape into the event loop: it would end the application.
    try {
        block();
    } catch (const std::exception& error) {
        QFLog::error(
            QStringLiteral("app"),
            QStringLiteral("main-queue block failed: %1").arg(QString::fromUtf8(error.what())));
    }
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
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&block] { runGuarded(block); },
        Qt::BlockingQueuedConnection);
}
