/** @brief The earlier helper's frame codec. */
#include "app/core/legacyipc/LegacyIPCFrame.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// Serialises the dictionary first, because the header in front needs the byte count of the
// finished text. The size is compared in 64 bits before it is narrowed to the 32-bit field, so an
// oversized text cannot wrap to a small length.
QFResult<QByteArray> LegacyIPCFrame::encode(const QVariantMap& message) {
    const QByteArray json =
        QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact);
    if (static_cast<quint64>(json.size()) > kMaxLength) {
        return QFError{
            QStringLiteral("ipc"), EMSGSIZE,
            QStringLiteral("encode legacy frame: %1 bytes is above the limit").arg(json.size())};
    }
    const auto length = static_cast<quint32>(json.size());
    QByteArray frame;
    frame.reserve(kHeaderSize + json.size());
    frame.append('\0');
    // Lowest byte first: a length of 300 (0x12c) is written as 2c 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) {
        frame.append(static_cast<char>((length >> shift) & 0xff));
    }
    frame.append(json);
    return frame;
}

// Reads from the highest byte, index 4, down to index 1 and skips the marker at 0. The cast to
// `quint8` keeps bytes from 0x80 up from being sign-extended.
quint32 LegacyIPCFrame::announcedLength(const QByteArray& header) {
    quint32 length = 0;
    for (int i = 4; i >= 1; --i) {
        length = (length << 8) | static_cast<quint8>(header.at(i));
    }
    return length;
}

QFResult<QVariantMap> LegacyIPCFrame::decode(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError) {
        return QFError{QStringLiteral("ipc"), EBADMSG,
                       QStringLiteral("decode legacy frame: ") + error.errorString()};
    }
    if (!document.isObject()) {
        return QFError{QStringLiteral("ipc"), EBADMSG,
                       QStringLiteral("decode legacy frame: not a dictionary")};
    }
    return document.object().toVariantMap();
}
