/** @brief One crash report of a program: its stored form, parsed, and its text for people. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

/// A value; safe to copy between threads.
///
/// The stored form is written by the crash handler (`QFCrashReporter`), one line each, in this
/// order: the header line, then "Program: <name>", "Process: <pid>", "Time: <seconds since
/// 1970>", "Signal: <number> <name>", "Code: <si_code>", "Address: 0x<16 hex digits>",
/// "Backtrace:", one line per frame, and the end line. A report without its end line was cut
/// short and does not parse.
class QFCrashReport {
public:
    static constexpr const char* kHeaderLine = "Pathmoor crash report 1";
    static constexpr const char* kProgramKey = "Program: ";
    static constexpr const char* kProcessKey = "Process: ";
    static constexpr const char* kTimeKey = "Time: ";
    static constexpr const char* kSignalKey = "Signal: ";
    static constexpr const char* kCodeKey = "Code: ";
    static constexpr const char* kAddressKey = "Address: ";
    static constexpr const char* kBacktraceLine = "Backtrace:";
    static constexpr const char* kEndLine = "End of report";

    /// Parses the stored form; an error names what is missing or malformed. Pure: safe on any
    /// bytes.
    static QFResult<QFCrashReport> reportWithData(const QByteArray& data);

    /// The report as text for people: program, process, time, signal, fault address and the
    /// numbered backtrace.
    QString textValue() const;

    QString program() const { return m_program; }
    qint64 processID() const { return m_processID; }
    qint64 time() const { return m_time; }
    int signalNumber() const { return m_signalNumber; }
    QString signalName() const { return m_signalName; }
    int code() const { return m_code; }
    quint64 address() const { return m_address; }
    QStringList backtrace() const { return m_backtrace; }

private:
    QString m_program;
    qint64 m_processID = 0;
    qint64 m_time = 0;
    int m_signalNumber = 0;
    QString m_signalName;
    int m_code = 0;
    quint64 m_address = 0;
    QStringList m_backtrace;
};
