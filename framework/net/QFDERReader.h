/** @brief The small DER reader that unwraps PKCS#8 and PBES2 structures of imported keys. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

/// Reads definite-length, low-tag DER fields into Qt values. It never reads past the data it is
/// given, whatever the lengths inside claim. Stateless; any thread.
class QFDERReader {
public:
    /// The header record of one field, from its first two bytes.
    struct Header {
        quint8 tagNumber = 0; ///< 5 bits
        bool constructed = false;
        quint8 tagClass = 0;   ///< 2 bits
        quint8 lengthBits = 0; ///< the first length byte's low 7 bits
        bool longForm = false;
    };

    /// One field as read: its value, header and total length (header and content).
    struct Field {
        QVariant value;
        Header header;
        quint32 length = 0;
    };

    enum Tag : quint8 {
        kBoolean = 1,
        kInteger = 2,
        kBitString = 3,
        kOctetString = 4,
        kNull = 5,
        kObjectIdentifier = 6,
        kUTF8String = 12,
        kSequence = 16,
    };

    /// The value of the first field of `data` (an invalid QVariant when there is none): a number
    /// for booleans and integers of up to 4 bytes, bytes for longer integers, bit strings (without
    /// the unused-bit count), octet strings and sequences (their content), dotted text for object
    /// identifiers, text for UTF-8 and the ASCII string types, a null value for NULL.
    /// Empty-content fields, high tag numbers and the indefinite form are not read.
    static QVariant parseNextField(const QByteArray& data, Header* header, quint32* length);
    /// Fields one after another, sequences as nested lists; stops at the first unreadable field.
    static QVariantList parseSequenceData(const QByteArray& data);
    /// Dotted decimal text of an object identifier's content; null when cut off or shorter than
    /// 2 bytes.
    static QString parseOid(const QByteArray& content);
    /// The field at `offset` of `data`; false when there is none.
    static bool readField(const QByteArray& data, qsizetype offset, Field* field);
    /// The DER encoding of a content length.
    static QByteArray derLength(qsizetype length);
};
