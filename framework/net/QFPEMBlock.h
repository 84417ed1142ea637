/** @brief PEM armour as the programs exchange it: one block written, one body decoded. */
#pragma once

#include <QByteArray>
#include <QString>

/// Stateless; any thread.
class QFPEMBlock {
public:
    /// "-----BEGIN <label>-----\n", the bytes in standard base64 in lines of 64 characters joined
    /// by "\r\n" (none after the last), "\n-----END <label>-----", and nothing after it.
    static QString encode(const QString& label, const QByteArray& der);
    /// A block's body: every "\n" and "\r" removed, then base64 with every character outside the
    /// alphabet skipped.
    static QByteArray decodeBody(const QString& body);
    /// Base64 with every character outside the alphabet skipped, non-ASCII ones too (a no-break
    /// space or a letter picked up by copying the text), where `decodeBody` gives nothing for a
    /// text that holds one: how certificate text is read, so one stray character does not cost
    /// the whole chain.
    static QByteArray decodeSkippingForeign(const QString& text);
    /// Base64 of `bytes` on one line.
    static QString base64Line(const QByteArray& bytes);
};
