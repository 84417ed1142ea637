/*
 * Parses dotted version numbers and compares them part by part as numbers, so "1.10" is newer than
 * "1.9". Text that does not parse has no order at all: compare returns nothing instead of a guess,
 * and callers must handle that case.
 */
#include "framework/codesign/requirements/QFBundleVersion.h"

#include <QList>
#include <QStringList>

namespace {

// Bounds keep every part inside a 32-bit number and the comparison cheap on hostile text.
constexpr int kMaxParts = 8;
// Nine digits reach at most 999999999, which fits quint32, so toUInt below cannot overflow.
constexpr int kMaxDigits = 9;

std::optional<QList<quint32>> parts(const QString& text) {
    const QStringList pieces = text.split(QLatin1Char('.'));
    if (text.isEmpty() || pieces.size() > kMaxParts) {
        return std::nullopt;
    }
    QList<quint32> numbers;
    for (const QString& piece : pieces) {
        // An empty piece comes from a leading, trailing or doubled dot, as in "1..2".
        if (piece.isEmpty() || piece.size() > kMaxDigits) {
            return std::nullopt;
        }
        for (QChar c : piece) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                return std::nullopt;
            }
        }
        numbers.append(piece.toUInt());
    }
    return numbers;
}

} // namespace

std::optional<int> QFBundleVersion::compare(const QString& left, const QString& right) {
    const auto leftParts = parts(left);
    const auto rightParts = parts(right);
    if (!leftParts || !rightParts) {
        return std::nullopt;
    }
    const qsizetype count = std::max(leftParts->size(), rightParts->size());
    for (qsizetype i = 0; i < count; ++i) {
        // The shorter version is padded with zeros, so "1.2" equals "1.2.0" and is older than
        // "1.2.1".
        const quint32 a = leftParts->value(i, 0);
        const quint32 b = rightParts->value(i, 0);
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    return 0;
}

bool QFBundleVersion::isValid(const QString& text) {
    return parts(text).has_value();
}
