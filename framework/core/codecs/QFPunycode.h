/** @brief Punycode (RFC 3492) over one label, with 32-bit overflow and malformed input reported. */
#pragma once

#include <QList>
#include <QString>

/// Pure functions; callable from any thread.
class QFPunycode {
public:
    QFPunycode() = delete;

    /// The Punycode form of `label` without the "xn--" prefix: basic code points (below 128) in
    /// order and unchanged in case, "-" when there was at least one, then the deltas. A null
    /// string when the arithmetic overflows 32 bits.
    static QString encode(const QString& label);
    /// The Unicode form of a Punycode label without its prefix. A null string when the label is
    /// malformed: a character that is not a letter or digit, digits ending too early, a basic part
    /// that is not ASCII, a 32-bit overflow, or a result that is not a Unicode scalar value.
    static QString decode(const QString& label);
};
