/** @brief Typed reads of stored setting values, with the coercions of the platform's user defaults.
 */
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

/// A setting holds any property-list value; a typed read coerces it: numbers and number-like
/// strings read as booleans and numbers, numbers read as strings, anything of the wrong kind as
/// the type's empty value (false, 0, 0.0, none). Thread-safe: pure functions.
class QFPreferenceValue {
public:
    /// Whether `value` may be set: null (which removes a setting) or a property-list value.
    static bool isStorable(const QVariant& value);
    /// A boolean, integer or floating-point value.
    static bool isNumber(const QVariant& value);
    /// Numbers: non-zero. Strings: true when, after white space, an optional sign and leading
    /// zeros, they begin with Y, y, T, t or a digit 1 to 9. Otherwise false.
    static bool toBool(const QVariant& value);
    /// Numbers: the integer value (fractions truncated, saturated). Strings: the leading decimal
    /// integer. Otherwise 0.
    static qint64 toInteger(const QVariant& value);
    /// Numbers: the value. Strings: the leading decimal number. Otherwise 0.0.
    static double toDouble(const QVariant& value);
    /// Strings: the value. Numbers: decimal text (booleans "1" and "0"). Otherwise null.
    static QString toString(const QVariant& value);
    static std::optional<QVariantList> toArray(const QVariant& value);
    static std::optional<QVariantMap> toDictionary(const QVariant& value);
};
