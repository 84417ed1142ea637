/*
 * Coerces the variants a settings store hands back, choosing the branch by type id alone and
 * giving an empty value where nothing fits. The order of the tests carries meaning: kinds that
 * need care, such as floating point, unsigned 64-bit and booleans, are handled before the general
 * isNumber test, which would accept them too. Number parsing from text is left to
 * QFConfigurationText; the boolean reading of text is done here.
 */
#include "framework/config/preferences/QFPreferenceValue.h"

#include "framework/config/QFConfigurationText.h"
#include "framework/core/propertylists/QFPropertyList.h"

#include <QLocale>

#include <cmath>
#include <limits>

// Finds out by a full trial serialisation whose bytes are dropped, so the cost grows with the
// value.
bool QFPreferenceValue::isStorable(const QVariant& value) {
    return !value.isValid() ||
           QFPropertyList::serialize(value, QFPropertyList::Format::Binary).ok();
}

// Booleans count as numbers here, so a caller that must tell them apart tests for Bool first, as
// toString does. Numeric text does not count.
bool QFPreferenceValue::isNumber(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

namespace {

bool isFloatingPoint(const QVariant& value) {
    return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

} // namespace

bool QFPreferenceValue::toBool(const QVariant& value) {
    // Compared as a double so that a fraction counts as non-zero: 0.25 is true, though its integer
    // part is 0.
    if (isFloatingPoint(value)) {
        return value.toDouble() != 0.0;
    }
    if (value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong) {
        return value.toULongLong() != 0;
    }
    if (isNumber(value)) {
        return value.toLongLong() != 0;
    }
    if (value.typeId() != QMetaType::QString) {
        return false;
    }
    const QString text = value.toString();
    // Three skips in fixed order: " -007" passes the space, the sign and two zeros and stops at 7,
    // so true; "0.5" stops at the point, so false; "000" runs off the end, so false.
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace()) {
        ++i;
    }
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        ++i;
    }
    while (i < text.size() && text.at(i) == QLatin1Char('0')) {
        ++i;
    }
    return i < text.size() && QLatin1String("YyTt123456789").contains(text.at(i));
}

qint64 QFPreferenceValue::toInteger(const QVariant& value) {
    if (isFloatingPoint(value)) {
        const double number = value.toDouble();
        // NaN compares false with both limits below and would otherwise reach the cast, which is
        // undefined for it.
        if (std::isnan(number)) {
            return 0;
        }
        // Saturate instead of the undefined conversion of an out-of-range double.
        if (number >= 9223372036854775807.0) {
            // The limit in the test has no exact double and rounds up to 2^63, the first value out
            // of range, so >= is needed to catch it.
            return std::numeric_limits<qint64>::max();
        }
        if (number <= -9223372036854775808.0) {
            return std::numeric_limits<qint64>::min();
        }
        return static_cast<qint64>(number);
    }
    if (value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong) {
        const qulonglong number = value.toULongLong();
        // Compared as unsigned; a plain cast would turn 2^63 into a negative number.
        return number > static_cast<qulonglong>(std::numeric_limits<qint64>::max())
                   ? std::numeric_limits<qint64>::max()
                   : static_cast<qint64>(number);
    }
    if (isNumber(value)) {
        return value.toLongLong();
    }
    if (value.typeId() == QMetaType::QString) {
        return QFConfigurationText::leadingInteger(value.toString());
    }
    return 0;
}

double QFPreferenceValue::toDouble(const QVariant& value) {
    if (isNumber(value)) {
        return value.toDouble();
    }
    if (value.typeId() == QMetaType::QString) {
        return QFConfigurationText::leadingDouble(value.toString());
    }
    return 0.0;
}

QString QFPreferenceValue::toString(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) {
        return value.toString();
    }
    // Must precede the isNumber branch, where a boolean would come out as "true" or "false".
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    }
    if (isFloatingPoint(value)) {
        // The fewest digits that read back as the same double: 0.1 gives "0.1". A float is widened
        // first, so its text can be longer.
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    if (isNumber(value)) {
        return value.toString();
    }
    return QString();
}

std::optional<QVariantList> QFPreferenceValue::toArray(const QVariant& value) {
    if (value.typeId() == QMetaType::QVariantList) {
        return value.toList();
    }
    if (value.typeId() == QMetaType::QStringList) {
        // Wrapping the list in a variant lets Qt convert it, each string becoming one element.
        return QVariant(value.toStringList()).toList();
    }
    return std::nullopt;
}

std::optional<QVariantMap> QFPreferenceValue::toDictionary(const QVariant& value) {
    if (value.typeId() == QMetaType::QVariantMap) {
        return value.toMap();
    }
    if (value.typeId() == QMetaType::QVariantHash) {
        return value.toMap();
    }
    return std::nullopt;
}
