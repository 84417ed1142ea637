/*
 * Turns frames into length-prefixed binary property lists and back. Encoding wraps id, kind and
 * body in an envelope and puts the payload's size before it; decoding parses the whole payload and
 * then checks the envelope's types. Finding a request's id takes a separate path that follows
 * object offsets and markers without building the body, so it also works from just the ends of a
 * payload. The functions keep no state between calls.
 */
#include "framework/ipc/QFIPCFrame.h"

#include "framework/core/propertylists/QFBinaryPropertyListLayout.h"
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

using Layout = QFBinaryPropertyListLayout;

/// The ASCII string object that starts at `offset`; nothing for any other object.
std::optional<QByteArray> asciiAt(const Layout& layout, std::optional<uint64_t> offset) {
    const uint64_t end = layout.objectsEnd();
    const auto marker = offset ? layout.readUnsigned(*offset, 1, end) : std::nullopt;
    // A marker's high four bits give the object's type, 5 for an ASCII string, and its low four
    // the count: 0x54 starts a string of 4 bytes, such as "kind".
    if (!marker || (*marker & 0xF0) != 0x50) {
        return std::nullopt;
    }
    uint64_t count = *marker & 0x0F;
    uint64_t start = *offset + 1;
    if (count == 0x0F) {
        // The length follows as an integer object of 1, 2, 4 or 8 bytes.
        const auto lengthMarker = layout.readUnsigned(start, 1, end);
        // The low bits are the exponent of the integer's size. Above 3 it would take 16 bytes or
        // more, too many for the 64-bit count.
        if (!lengthMarker || (*lengthMarker & 0xF0) != 0x10 || (*lengthMarker & 0x0F) > 3) {
            return std::nullopt;
        }
        const int size = 1 << (*lengthMarker & 0x0F);
        const auto length = layout.readUnsigned(start + 1, size, end);
        if (!length) {
            return std::nullopt;
        }
        count = *length;
        // For the bytes 5F 10 14, size is 1 and count is 20, and start moves from offset + 1 to
        // offset + 3, past the integer's marker and its one byte.
        start += 1 + static_cast<uint64_t>(size);
    }
    return layout.bytes(start, count, end);
}

/// The integer object that starts at `offset`, as the decoder reads it (8 bytes as two's
/// complement, fewer as unsigned); nothing for any other object.
std::optional<qint64> integerAt(const Layout& layout, std::optional<uint64_t> offset) {
    const uint64_t end = layout.objectsEnd();
    const auto marker = offset ? layout.readUnsigned(*offset, 1, end) : std::nullopt;
    if (!marker || (*marker & 0xF0) != 0x10 || (*marker & 0x0F) > 3) {
        return std::nullopt;
    }
    const auto value = layout.readUnsigned(*offset + 1, 1 << (*marker & 0x0F), end);
    if (!value) {
        return std::nullopt;
    }
    // A single byte 0xFF gives 255, while eight of them give -1.
    return static_cast<qint64>(*value);
}

/// The id of the request whose envelope `layout` lays out, as `QFIPCFrame::requestId` reads it.
std::optional<qint64> requestIdIn(const std::optional<Layout>& layout) {
    if (!layout) {
        return std::nullopt;
    }
    const auto top = layout->offsetOf(layout->topObject());
    const auto marker = top ? layout->readUnsigned(*top, 1, layout->objectsEnd()) : std::nullopt;
    // The envelope holds three entries, so its count is written in its marker.
    if (!marker || (*marker & 0xF0) != 0xD0 || (*marker & 0x0F) == 0x0F) {
        return std::nullopt;
    }
    const uint64_t entries = *marker & 0x0F;
    std::optional<qint64> id;
    bool request = false;
    for (uint64_t i = 0; i < entries; ++i) {
        const auto key = layout->referenceAt(*top + 1, i);
        // The references to the keys come first, then those to the values in the same order. With
        // 3 entries, key 0 is reference 0 and its value is reference 3.
        const auto value = layout->referenceAt(*top + 1, entries + i);
        if (!key || !value) {
            return std::nullopt;
        }
        // A key that cannot be read (another kind of string, or bytes not kept) might be one the
        // decoder counts.
        const std::optional<QByteArray> name = asciiAt(*layout, layout->offsetOf(*key));
        if (!name) {
            return std::nullopt;
        }
        const auto valueAt = layout->offsetOf(*value);
        // A key written twice counts as the decoder counts it: its last value.
        if (name == QByteArrayView("id")) {
            // An unreadable value also replaces an id found earlier, so a duplicate key cannot
            // leave a stale id behind.
            id = integerAt(*layout, valueAt);
        } else if (name == QByteArrayView("kind")) {
            request = asciiAt(*layout, valueAt) == QByteArrayView("request");
        }
    }
    // Decided after the loop because id and kind may come in either order.
    return request ? id : std::nullopt;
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
    // The size is known only after serializing. This check also keeps the cast to 32 bits below
    // from losing anything.
    if (payload.value().size() > static_cast<qsizetype>(kMaxPayloadSize)) {
        return frameError(QStringLiteral("frame of %1 bytes exceeds the limit of %2 bytes")
                              .arg(payload.value().size())
                              .arg(kMaxPayloadSize));
    }
    QByteArray bytes(kHeaderSize, Qt::Uninitialized);
    // Fills the four uninitialized bytes: a payload of 300 bytes gets the header 00 00 01 2C.
    qToBigEndian<quint32>(static_cast<quint32>(payload.value().size()), bytes.data());
    bytes.append(payload.value());
    return bytes;
}

quint32 QFIPCFrame::payloadLength(const QByteArray& header) {
    // Reads four bytes without looking at the array's size, hence the precondition on the header.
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
    // Checked before converting, since toMap on another type would give an empty map and hide the
    // real reason for the failure.
    if (root.typeId() != QMetaType::QVariantMap) {
        return frameError(QStringLiteral("frame is not a dictionary"));
    }
    const QVariantMap envelope = root.toMap();
    const QVariant id = envelope.value(kId);
    const QVariant kind = envelope.value(kKind);
    const QVariant body = envelope.value(kBody);
    // A missing key gives an invalid QVariant, which fails here too. The exact type is asked for
    // because toLongLong would also convert a numeric string.
    if (id.typeId() != QMetaType::LongLong) {
        return frameError(QStringLiteral("frame without an integer id"));
    }
    if (body.typeId() != QMetaType::QVariantMap) {
        return frameError(QStringLiteral("frame without a dictionary body"));
    }
    QFIPCFrame frame;
    frame.id = id.toLongLong();
    frame.body = body.toMap();
    // Carried along because the queue of unserved requests is bounded by this cost, not by the
    // payload's size.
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

std::optional<qint64> QFIPCFrame::requestId(const QByteArray& payload) {
    return requestIdIn(Layout::of(payload));
}

std::optional<qint64> QFIPCFrame::requestId(const PayloadEnds& ends) {
    return requestIdIn(Layout::of(ends.head, ends.tail, ends.length));
}
