/** @brief The one levelled logger of both programs: lines name their subsystem, go to syslog. */
#pragma once

#include <QString>

#include <functional>

/// Diagnostics for the system log. Each connection's own log is kept apart from this.
/// Thread-safe: may be called from any thread. Never pass secrets (passwords, tokens, keys).
class QFLog {
public:
    enum class Level { Debug, Info, Notice, Warning, Error };

    /// Where lines go instead of syslog; tests install one to read what was logged.
    using Sink = std::function<void(Level, const QString& subsystem, const QString& text)>;

    static void debug(const QString& subsystem, const QString& text);
    static void info(const QString& subsystem, const QString& text);
    static void notice(const QString& subsystem, const QString& text);
    static void warning(const QString& subsystem, const QString& text);
    static void error(const QString& subsystem, const QString& text);
    static void write(Level level, const QString& subsystem, const QString& text);

    /// Also copy every line to standard error (programs run in the foreground).
    static void setEchoToStandardError(bool echo);
    /// Replaces syslog with `sink`; an empty sink restores syslog.
    static void setSink(Sink sink);
};
