/** @brief The warnings the code under test logs while a piece of work runs. */
#include "tests/support/LoggedWarnings.h"

#include "framework/core/QFLog.h"

#include <mutex>

QStringList warningsDuring(const std::function<void()>& work) {
    QStringList warnings;
    std::mutex warningsLock; // guards warnings
    QFLog::setSink([&](QFLog::Level level, const QString& subsystem, const QString& text) {
        if (level >= QFLog::Level::Warning) {
            std::scoped_lock lock(warningsLock);
            warnings.append(subsystem + QStringLiteral(": ") + text);
        }
    });
    work();
    QFLog::setSink({});
    std::scoped_lock lock(warningsLock);
    return warnings;
}
