/** @brief Bundle versions ("1301", "1296.1"): dotted decimal numbers compared number by number. */
#pragma once

#include <QString>

#include <optional>

/// A requirement's `info [CFBundleVersion] >= "N"` compares versions numerically, part by part, so
/// "59" is below "1301" and "1296.1" below "1301"; missing trailing parts count as 0 ("1301" equals
/// "1301.0"). Thread-safe: pure functions.
class QFBundleVersion {
public:
    /// Negative, zero or positive as `left` is below, equal to or above `right`; nothing when
    /// either is not a bundle version (empty, a part that is not 1 to 9 decimal digits, at most 8
    /// parts).
    static std::optional<int> compare(const QString& left, const QString& right);
    /// Whether `text` is a bundle version `compare` accepts.
    static bool isValid(const QString& text);
};
