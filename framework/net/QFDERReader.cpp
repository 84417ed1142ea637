/*
 * Turns DER bytes into Qt values. parseNextField() decodes the one field at the start of its input
 * and reports how many bytes it took; readField() applies it at an offset, and parseSequence()
 * repeats that, moving on by the reported length and recursing into sequences. Failure shows as an
 * invalid QVariant, a null string or false. The functions share no state, and a returned value
 * owns its bytes, so it may outlive the input.
 */
#include "framework/net/QFDERReader.h"

#include <QStringDecoder>

namespace {

// Nested sequences deeper than any key structure are not followed: hostile input must not
// exhaust the stack.
constexpr int kMaxSequenceDepth = 32;

// An unreadable field ends its own list only; the parent goes on behind the whole sequence. A
// nested sequence of an object identifier and 05 00 thus becomes a one-element list.
QVariantList parseSequence(const QByteArray& data, int depth) {
    QVariantList fields;
    qsizetype offset = 0;
    QFDERReader::Field field;
    while (offset < data.size() && QFDERReader::readField(data, offset, &field)) {
        if (field.header.tagNumber == QFDERReader::kSequence) {
            if (depth >= kMaxSequenceDepth) {
                break;
            }
            // Wrapped in a QVariant because append() with a bare list would add its elements one
            // by one instead of nesting it.
            fields.append(QVariant(parseSequence(field.value.toByteArray(), depth + 1)));
        } else {
            fields.append(field.value);
        }
        // At least 2 for a field that was read, so the loop always advances.
        offset += field.length;
    }
    return fields;
}

} // namespace

// 127 is still the single byte 7F; 300 gives the digits 01 2C and so 82 01 2C.
QByteArray QFDERReader::derLength(qsizetype length) {
    QByteArray out;
    if (length < 128) {
        out.append(static_cast<char>(length));
        return out;
    }
    QByteArray digits;
    for (qsizetype rest = length; rest > 0; rest >>= 8) {
        digits.prepend(static_cast<char>(rest & 0xff));
    }
    out.append(static_cast<char>(0x80 | digits.size()));
    out.append(digits);
    return out;
}

bool QFDERReader::readField(const QByteArray& data, qsizetype offset, Field* field) {
    if (offset < 0 || offset > data.size()) {
        return false;
    }
    // Borrowed bytes, not a copy. parseNextField() copies the content it returns, so no value
    // refers to this view afterwards.
    const QByteArray view =
        QByteArray::fromRawData(data.constData() + offset, data.size() - offset);
    field->value = parseNextField(view, &field->header, &field->length);
    return field->value.isValid();
}

QVariant QFDERReader::parseNextField(const QByteArray& data, Header* header, quint32* length) {
    if (data.size() < 2) {
        return {};
    }
    const auto first = static_cast<quint8>(data.at(0));
    const auto second = static_cast<quint8>(data.at(1));
    Header h;
    h.tagNumber = first & 0x1f;
    h.constructed = (first & 0x20) != 0;
    h.tagClass = first >> 6;
    h.lengthBits = second & 0x7f;
    h.longForm = (second & 0x80) != 0;
    if (header != nullptr) {
        *header = h;
    }
    // lengthBits is 0 both for an empty short form (05 00) and for the indefinite form (80), so
    // one test refuses both. The header has been handed out by now, but the length has not.
    if (h.tagNumber == 31 || h.lengthBits == 0) {
        return {};
    }
    quint64 contentLength = 0;
    qsizetype headerLength = 2;
    if (!h.longForm) {
        contentLength = h.lengthBits;
    } else {
        // For 30 82 01 0A the count is 2, the content length 0x010A = 266 and the header 4 bytes,
        // 270 in total. Four length bytes at most keep the sum below far from overflowing 64 bits.
        const int count = h.lengthBits;
        if (count > 4 || data.size() < 2 + count) {
            return {};
        }
        for (int i = 0; i < count; ++i) {
            contentLength = (contentLength << 8) | static_cast<quint8>(data.at(2 + i));
        }
        headerLength = 2 + count;
    }
    if (static_cast<quint64>(headerLength) + contentLength > static_cast<quint64>(data.size())) {
        return {};
    }
    if (length != nullptr) {
        *length = static_cast<quint32>(headerLength + static_cast<qsizetype>(contentLength));
    }
    const QByteArray content(data.constData() + headerLength,
                             static_cast<qsizetype>(contentLength));
    switch (h.tagNumber) {
    case kBoolean:
        return QVariant(static_cast<int>(static_cast<qint8>(content.at(0))));
    case kInteger: {
        if (content.size() > 4) {
            return QVariant(content);
        }
        // The first byte carries the sign.
        qint32 value = static_cast<quint8>(content.at(0));
        // FF 38 starts as 255 - 256 = -1 and becomes 0xFFFFFF38 = -200. The shift is done unsigned
        // because the value may be negative.
        if (value >= 0x80) {
            value -= 0x100;
        }
        for (qsizetype i = 1; i < content.size(); ++i) {
            value = static_cast<qint32>((static_cast<quint32>(value) << 8) |
                                        static_cast<quint8>(content.at(i)));
        }
        return QVariant(static_cast<int>(value));
    }
    case kBitString:
        // The first content byte counts the unused bits of the last byte, 0 to 7; it is checked,
        // then dropped.
        if (static_cast<quint8>(content.at(0)) > 7) {
            return {};
        }
        return QVariant(content.mid(1));
    case kOctetString:
    case kSequence:
        return QVariant(content);
    case kNull:
        return QVariant::fromValue(nullptr);
    case kObjectIdentifier: {
        const QString oid = parseOid(content);
        return oid.isNull() ? QVariant() : QVariant(oid);
    }
    case kUTF8String: {
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(content);
        return decoder.hasError() ? QVariant(content) : QVariant(text);
    }
    case 18:
    case 19:
    case 20:
    case 22:
        // One byte above 127 makes the whole content come back as bytes, so callers must check the
        // type they get.
        for (const char c : content) {
            if (static_cast<quint8>(c) > 127) {
                return QVariant(content);
            }
        }
        return QVariant(QString::fromLatin1(content));
    default:
        return {};
    }
}

QVariantList QFDERReader::parseSequenceData(const QByteArray& data) {
    return parseSequence(data, 0);
}

QString QFDERReader::parseOid(const QByteArray& content) {
    if (content.size() < 2) {
        return {};
    }
    const auto first = static_cast<quint8>(content.at(0));
    // 2A is 42 and gives 1.2; the bytes 86 48 that may follow give (6 << 7) | 72 = 840.
    QString oid = QStringLiteral("%1.%2").arg(first / 40).arg(first % 40);
    quint32 arc = 0;
    bool inArc = false;
    for (qsizetype i = 1; i < content.size(); ++i) {
        const auto byte = static_cast<quint8>(content.at(i));
        arc = (arc << 7) | (byte & 0x7f);
        inArc = (byte & 0x80) != 0;
        if (!inArc) {
            oid += QStringLiteral(".%1").arg(arc);
            arc = 0;
        }
    }
    return inArc ? QString() : oid;
}
