/** @brief Percent-encoding of text for HTML form bodies. */
#pragma once

#include <QString>

/// Class operations only; stateless and callable from any thread.
class QFURLEncoding {
public:
    QFURLEncoding() = delete;

    /// Each byte of the UTF-8 form: "A"–"Z", "a"–"z", "0"–"9", "-", ".", "_", "~" as they are,
    /// every other byte as "%" and two upper-case hexadecimal digits (a space is "%20").
    static QString URLEncodedString(const QString& text);
};
