#include "framework/ipc/QFIPCFrame.h"

#include "framework/core/propertylists/QFPropertyList.h"

#include <QtEndian>

namespace {

const QString kId = QStringLiteral("id");
const QString kKind = QStringLiteral("kind");
const QString kBody = QStringLiteral("body");
const QString kRequest = QStringLiteral("request");
const QString kReply = QStringLiteral("reply");

QFError frameError(const QString& message) {
    return QFError{QStringLiteral("ipc"), 1, message};
}

} // namespace

QFResult<QByteArray> QFIPCFrame::encode(const QFIPCFrame& frame) {
    const QVariantMap envelope{
        {kId, frame.id},
        {kKind, frame.kind == Kind::Request ? kRequest : kReply},
        {kBody, frame.body},
    };
    QFResult<QByteArray> payload =
        QFPropertyList::serialize(envelope, QFPropertyList::Format::Binary);
    if (!payload) {
        return payload.error();
    }
    if (payload.value().size() > static_cast<qsizetype>(kMaxPayloadSize)) {
        return frameError(QStringLiteral("frame of %1 bytes exceeds the limit of %2 bytes")
                              .arg(payload.value().size())
                              .arg(kMaxPayloadSize));
    }
    QByteArray bytes(kHeaderSize, Qt::Uninitialized);
    qToBigEndian<quint32>(static_cast<quint32>(payload.value().size()), bytes.data());
    bytes.append(payload.value());
    return bytes;
}

quint32 QFIPCFrame::payloadLength(const QByteArray& header) {
    return qFromBigEndian<quint32>(header.constData());
}

QFResult<QFIPCFrame> QFIPCFrame::decode(const QByteArray& payload,
                                        const QFPropertyList::Decoding& decoding) {
    QFResult<QFPropertyList::Decoded> parsed =
        QFPropertyList::decode(payload, QFPropertyList::Format::Binary, decoding);
    if (!parsed) {
        return parsed.error();
    }
    const QVariant& root = parsed.value().value;
    if (root.typeId() != QMetaType::QVariantMap) {
        return frameError(QStringLiteral("frame is not a dictionary"));
    }
    const QVariantMap envelope = root.toMap();
    const QVariant id = envelope.value(kId);
    const QVariant kind = envelope.value(kKind);
    const QVariant body = envelope.value(kBody);
    if (id.typeId() != QMetaType::LongLong) {
        return frameError(QStringLiteral("frame without an integer id"));
    }
    if (body.typeId() != QMetaType::QVariantMap) {
        return frameError(QStringLiteral("frame without a dictionary body"));
    }
    QFIPCFrame frame;
    frame.id = id.toLongLong();
    frame.body = body.toMap();
    frame.decodedCost = parsed.value().cost;
    if (kind == QVariant(kRequest)) {
        frame.kind = Kind::Request;
    } else if (kind == QVariant(kReply)) {
        frame.kind = Kind::Reply;
    } else {
        return frameError(QStringLiteral("frame of unknown kind"));
    }
    return frame;
}
