/*
 * Hands each line to the installed sink, or to syslog when there is none, in which case the echo
 * flag may add a copy on standard error. The per-level functions only pick a level and go through
 * `write`, which looks at the process-wide sink and flag anew for each line, so a change to either
 * applies from the next line on, whichever thread logs it.
 */
#include "framework/core/QFLog.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_sinkLock; // guards g_sink
QFLog::Sink g_sink;
std::atomic<bool> g_echo{false};

int syslogPriority(QFLog::Level level) {
    switch (level) {
    case QFLog::Level::Debug:
        return LOG_DEBUG;
    case QFLog::Level::Info:
        return LOG_INFO;
    case QFLog::Level::Notice:
        return LOG_NOTICE;
    case QFLog::Level::Warning:
        return LOG_WARNING;
    case QFLog::Level::Error:
        return LOG_ERR;
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return LOG_NOTICE;
}

} // namespace

void QFLog::debug(const QString& subsystem, const QString& text) {
    write(Level::Debug, subsystem, text);
}
void QFLog::info(const QString& subsystem, const QString& text) {
    write(Level::Info, subsystem, text);
}
void QFLog::notice(const QString& subsystem, const QString& text) {
    write(Level::Notice, subsystem, text);
}
void QFLog::warning(const QString& subsystem, const QString& text) {
    write(Level::Warning, subsystem, text);
}
void QFLog::error(const QString& subsystem, const QString& text) {
    write(Level::Error, subsystem, text);
}

void QFLog::write(Level level, const QString& subsystem, const QString& text) {
    Sink sink;
    {
        std::scoped_lock lock(g_sinkLock);
        // The copy keeps the callable alive while it runs, so a replaced sink may still be running
        // after `setSink` has returned.
        sink = g_sink;
    }
    if (sink) {
        sink(level, subsystem, text); // called outside the lock: a sink may log in turn
        return;
    }
    const QByteArray line = (subsystem + QStringLiteral(": ") + text).toUtf8();
    // The text is an argument, not the format, so a percent sign in it is logged as it is.
    syslog(syslogPriority(level), "%s", line.constData());
    if (g_echo.load()) {
        std::fprintf(stderr, "%s\n", line.constData());
    }
}

void QFLog::setEchoToStandardError(bool echo) {
    g_echo.store(echo);
}

void QFLog::setSink(Sink sink) {
    std::scoped_lock lock(g_sinkLock);
    g_sink = std::move(sink);
}
