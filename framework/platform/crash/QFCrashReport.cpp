/*
 * Parses a stored crash report into a value and renders that value as text. Parsing is strict and
 * by position: the end line is checked first, then eight fixed header lines, and each line left
 * over becomes a backtrace frame. The first mismatch returns an error, so a partly filled report
 * never reaches the caller.
 */
#include "framework/platform/crash/QFCrashReport.h"

#include <QDateTime>
#include <QList>
#include <QRegularExpression>
#include <QTimeZone>

#include <climits>

#include <optional>

namespace {

constexpr int kHighestSignal = 64;

// Every parse error shares one domain and code; only the message tells them apart.
QFError malformed(const QString& what) {
    return QFError{QStringLiteral("crashreport"), 1, QStringLiteral("parse crash report: ") + what};
}

/// The value after `key` on `line`, or none when the line is another one.
std::optional<QByteArray> valueAfter(const QByteArray& line, const char* key) {
    if (!line.startsWith(key)) {
        return std::nullopt;
    }
    return line.mid(qsizetype(qstrlen(key)));
}

// Passes a missing value through, so it can wrap valueAfter directly. The pattern rejects the
// surrounding spaces and plus sign that toLongLong would accept. Nineteen digits can still
// overflow, as 9999999999999999999 does, which ok catches.
std::optional<qint64> decimal(const std::optional<QByteArray>& text) {
    static const QRegularExpression digits(QStringLiteral("^-?[0-9]{1,19}$"));
    if (!text || !digits.match(QString::fromLatin1(*text)).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace

QFResult<QFCrashReport> QFCrashReport::reportWithData(const QByteArray& data) {
    // This also ensures that the split below yields at least two items, so both removeLast calls
    // have something to remove.
    if (!data.endsWith(QByteArray(kEndLine) + '\n')) {
        return malformed(QStringLiteral("cut short"));
    }
    QList<QByteArray> lines = data.split('\n');
    lines.removeLast();                   // what follows the final line feed
    lines.removeLast();                   // the end line
    constexpr qsizetype kHeaderLines = 8; // up to and including the backtrace line
    // The size is tested first, which makes lines[0] to lines[7] valid from here on. Exactly eight
    // lines is a report with an empty backtrace.
    if (lines.size() < kHeaderLines || lines[0] != kHeaderLine) {
        return malformed(QStringLiteral("no header"));
    }
    QFCrashReport report;
    const std::optional<QByteArray> program = valueAfter(lines[1], kProgramKey);
    const std::optional<qint64> process = decimal(valueAfter(lines[2], kProcessKey));
    const std::optional<qint64> time = decimal(valueAfter(lines[3], kTimeKey));
    const std::optional<QByteArray> signal = valueAfter(lines[4], kSignalKey);
    const std::optional<qint64> code = decimal(valueAfter(lines[5], kCodeKey));
    const std::optional<QByteArray> address = valueAfter(lines[6], kAddressKey);
    // Each optional is tested before it is dereferenced, so the order within each pair matters.
    // The code's range check keeps the later cast to int lossless.
    if (!program || !process || *process <= 0 || !time || *time < 0 || !code || *code < INT_MIN ||
        *code > INT_MAX || lines[7] != kBacktraceLine) {
        return malformed(QStringLiteral("bad field"));
    }
    // The name may be "?", which the crash handler writes for a signal it has no name for. "11
    // SIGSEGV" gives 11 and SIGSEGV.
    static const QRegularExpression signalPattern(
        QStringLiteral("^([0-9]{1,2}) ([A-Z0-9?]{1,16})$"));
    const QRegularExpressionMatch signalMatch =
        signal ? signalPattern.match(QString::fromLatin1(*signal)) : QRegularExpressionMatch();
    if (!signalMatch.hasMatch()) {
        return malformed(QStringLiteral("bad signal"));
    }
    // Sixteen hex digits fill exactly 64 bits, so the conversion below cannot overflow and needs
    // no success flag.
    static const QRegularExpression addressPattern(QStringLiteral("^0x([0-9a-f]{16})$"));
    const QRegularExpressionMatch addressMatch =
        address ? addressPattern.match(QString::fromLatin1(*address)) : QRegularExpressionMatch();
    if (!addressMatch.hasMatch()) {
        return malformed(QStringLiteral("bad address"));
    }
    report.m_program = QString::fromUtf8(*program);
    report.m_processID = *process;
    report.m_time = *time;
    report.m_signalNumber = signalMatch.captured(1).toInt();
    // Two digits allow 0 to 99, so the range needs its own check.
    if (report.m_signalNumber < 1 || report.m_signalNumber > kHighestSignal) {
        return malformed(QStringLiteral("bad signal"));
    }
    report.m_signalName = signalMatch.captured(2);
    report.m_code = static_cast<int>(*code);
    report.m_address = addressMatch.captured(1).toULongLong(nullptr, 16);
    for (qsizetype index = kHeaderLines; index < lines.size(); ++index) {
        // Frames name files, whose names need not be UTF-8; they are shown, never interpreted.
        report.m_backtrace.append(QString::fromUtf8(lines[index]));
    }
    return report;
}

QString QFCrashReport::textValue() const {
    QString text;
    // Pads labels to 17 columns: "Program:" gets nine spaces, and the longest, "Exception Type:",
    // still gets two.
    const auto field = [&text](const char* label, const QString& value) {
        text += QString::fromLatin1(label).leftJustified(17) + value + QLatin1Char('\n');
    };
    field("Program:", m_program);
    field("Process:", QString::number(m_processID));
    field("Date/Time:", QDateTime::fromSecsSinceEpoch(m_time, QTimeZone::utc())
                            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")));
    field("Exception Type:",
          QStringLiteral("%1 (signal %2)").arg(m_signalName).arg(m_signalNumber));
    field("Exception Code:", QString::number(m_code));
    // Zero-padded to 16 digits, so 0x1f shows as 0x000000000000001f.
    field("Fault Address:", QStringLiteral("0x%1").arg(m_address, 16, 16, QLatin1Char('0')));
    text += QStringLiteral("\nBacktrace:\n");
    for (qsizetype index = 0; index < m_backtrace.size(); ++index) {
        // Frames count from 0, and the padding keeps them aligned up to number 999.
        text += QString::number(index).leftJustified(4) + m_backtrace[index] + QLatin1Char('\n');
    }
    return text;
}
