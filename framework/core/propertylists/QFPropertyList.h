/** @brief Property-list values: `QVariant` to and from XML and binary property lists. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QVariant>

#include <functional>

/// The one place where `QVariant` values meet property lists. The kinds stay apart both ways:
///
/// | property list | QVariant                                             |
/// |---------------|------------------------------------------------------|
/// | boolean       | bool                                                 |
/// | integer       | qlonglong (any integer type is accepted on writing)  |
/// | real          | double (float accepted on writing)                   |
/// | string        | QString                                              |
/// | data          | QByteArray                                           |
/// | date          | QDateTime (UTC; milliseconds in binary, seconds in XML) |
/// | array         | QVariantList (QStringList accepted on writing)       |
/// | dictionary    | QVariantMap (QVariantHash accepted on writing)       |
///
/// Integers travel as 64-bit two's complement, so negative numbers survive a round trip. A null
/// or invalid QVariant, or any other type, cannot be written. Thread-safe: pure functions.
///
/// Decoding takes time and memory in proportion to the document: nesting deeper than
/// `kMaxDepth`, and a document that would take more memory (or, in XML, more work) than its size
/// allows, are refused before anything is built (QFPropertyListBounds); arrays and dictionaries
/// are read item by item in one pass. What the reader would refuse is not written either.
class QFPropertyList {
public:
    enum class Format { Binary, XML };

    /// How a decoding may be ended early.
    struct Decoding {
        /// Asked every few thousand values while they are built, from the decoding thread; true
        /// ends the decoding with an error (its peer has gone, its time is up). None: never.
        std::function<bool()> shouldStop;
        /// Told, before each step of the decoding that takes memory, the most that step holds at
        /// once: the bounds' walk of a binary document (its records of the document's objects,
        /// when there are more than its stack holds), then, once the bounds allow the document,
        /// the decoding itself (the bounds' cost). Each step's memory has been given back before
        /// the next is told. It may wait; a failure refuses the decoding with its error. None:
        /// every decoding within its bounds goes ahead.
        std::function<QFStatus(quint64 bytes)> admit;
    };
    /// A decoded document and what its decoding took in memory at its peak, the library's tree
    /// included (QFDecodedCost); the value alone keeps less.
    struct Decoded {
        QVariant value;
        quint64 cost = 0;
    };

    /// Encodes `value`; fails for a value (at any depth) that a property list cannot hold, and
    /// for a document the reader would refuse.
    static QFResult<QByteArray> serialize(const QVariant& value, Format format);
    /// Decodes a binary or XML property list, whichever `data` holds.
    static QFResult<QVariant> parse(const QByteArray& data);
    /// Decodes only a property list of `format`; anything else is refused.
    static QFResult<QVariant> parse(const QByteArray& data, Format format);
    /// `parse` of `format` that `decoding` may end early, with what it cost.
    static QFResult<Decoded> decode(const QByteArray& data, Format format,
                                    const Decoding& decoding);

    /// Deepest nesting of arrays and dictionaries accepted on either side.
    static constexpr int kMaxDepth = 64;
};
