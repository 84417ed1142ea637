/** @brief Base64 in the standard and URL-safe alphabets, with our own lenient decoding rules. */
#pragma once

#include <QByteArray>
#include <QString>

/// Class operations only; stateless and callable from any thread.
///
/// Decoding never fails: every byte outside the alphabet (padding, line breaks, white space,
/// anything else) is skipped, so unpadded and line-broken text decode like the plain form. A
/// trailing group of two or three characters yields one or two bytes; a lone character nothing.
/// Text holding any non-ASCII character decodes to empty data.
class QFBase64 {
public:
    QFBase64() = delete;

    /// Decodes with the standard alphabet ("+", "/"); "-" and "_" are skipped.
    static QByteArray dataFromBase64String(const QString& text);
    /// Decodes with the URL-safe alphabet ("-", "_"), which also takes "/" as 63; "+" is skipped.
    static QByteArray dataFromBase64URLSafeString(const QString& text);

    /// Standard alphabet, in lines of 64 characters separated by "\r\n".
    static QString base64EncodedString(const QByteArray& data);
    /// URL-safe alphabet, one line, "=" padding kept.
    static QString base64URLSafeEncodedString(const QByteArray& data);
    /// Standard alphabet; lines of 64 characters separated by "\r\n" when `separateLines`.
    static QString base64EncodedStringWithSeparateLines(const QByteArray& data, bool separateLines);
};
