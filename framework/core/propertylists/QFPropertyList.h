/** @brief Property-list values: `QVariant` to and from XML and binary property lists. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QVariant>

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
class QFPropertyList {
public:
    enum class Format { Binary, XML };

    /// Encodes `value`; fails for a value (at any depth) that a property list cannot hold.
    static QFResult<QByteArray> serialize(const QVariant& value, Format format);
    /// Decodes a binary or XML property list, whichever `data` holds. Nesting deeper than
    /// `kMaxDepth` is refused, and so is a document that would decode to more than its size allows
    /// (QFPropertyListBounds), before anything is built.
    static QFResult<QVariant> parse(const QByteArray& data);
    /// Decodes only a property list of `format`; anything else is refused.
    static QFResult<QVariant> parse(const QByteArray& data, Format format);

    /// Deepest nesting of arrays and dictionaries accepted on either side.
    static constexpr int kMaxDepth = 64;
};
