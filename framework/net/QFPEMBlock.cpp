#include "framework/net/QFPEMBlock.h"

QString QFPEMBlock::encode(const QString& label, const QByteArray& der) {
    const QByteArray encoded = der.toBase64();
    QString text = QStringLiteral("-----BEGIN ") + label + QStringLiteral("-----\n");
    for (qsizetype offset = 0; offset < encoded.size(); offset += 64) {
        if (offset > 0) {
            text += QStringLiteral("\r\n");
        }
        text += QString::fromLatin1(encoded.mid(offset, 64));
    }
    text += QStringLiteral("\n-----END ") + label + QStringLiteral("-----");
    return text;
}

QByteArray QFPEMBlock::decodeBody(const QString& body) {
    QString stripped = body;
    stripped.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    for (const QChar c : stripped) {
        if (c.unicode() > 127) {
            return {}; // text that is not ASCII decodes to nothing
        }
    }
    return QByteArray::fromBase64(stripped.toLatin1());
}

QString QFPEMBlock::base64Line(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}
