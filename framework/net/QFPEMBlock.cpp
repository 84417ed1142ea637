/*
 * Wraps and unwraps PEM text around QFBase64, removing the characters that each kind of input may
 * carry before the decoder sees them.
 */
#include "framework/net/QFPEMBlock.h"

#include "framework/core/codecs/QFBase64.h"

QString QFPEMBlock::encode(const QString& label, const QByteArray& der) {
    return QStringLiteral("-----BEGIN ") + label + QStringLiteral("-----\n") +
           QFBase64::base64EncodedString(der) + QStringLiteral("\n-----END ") + label +
           QStringLiteral("-----");
}

QByteArray QFPEMBlock::decodeBody(const QString& body) {
    QString stripped = body;
    stripped.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    return QFBase64::dataFromBase64String(stripped);
}

QByteArray QFPEMBlock::decodeSkippingForeign(const QString& text) {
    QString ascii = text;
    // Drops UTF-16 units above 0x7f, such as U+00A0; stray ASCII characters are left for the
    // decoder to skip.
    ascii.removeIf([](QChar c) { return c.unicode() > 0x7f; });
    return QFBase64::dataFromBase64String(ascii);
}

QString QFPEMBlock::base64Line(const QByteArray& bytes) {
    return QFBase64::base64EncodedStringWithSeparateLines(bytes, false);
}
