/** @brief One frame of the earlier helper's socket channel, with its codec. */
#pragma once

#include "framework/core/QFError.h"

#include <QByteArray>
#include <QVariantMap>

/// On the wire: a marker byte (written 0, never tested), the 4-byte little-endian length N of
/// the JSON text, then N bytes of compact UTF-8 JSON holding one dictionary. Pure functions, so
/// the decoder can be fuzzed.
struct LegacyIPCFrame {
    static constexpr int kHeaderSize = 5;
    /// A longer JSON text is refused on both sides: the reader checks the announced length
    /// before it allocates anything, so a broken or hostile peer cannot make it reserve gigabytes.
    static constexpr quint32 kMaxLength = 16 * 1024 * 1024;

    /// Header and JSON text of `message`; fails when the text would be longer than `kMaxLength`.
    static QFResult<QByteArray> encode(const QVariantMap& message);
    /// The JSON length a header announces. Precondition: header.size() == kHeaderSize.
    static quint32 announcedLength(const QByteArray& header);
    /// Whether a frame may announce `length`: neither empty nor above the cap.
    static bool acceptsLength(quint32 length) { return length > 0 && length <= kMaxLength; }
    /// The dictionary of a JSON text; fails when the text is not JSON or not a dictionary.
    static QFResult<QVariantMap> decode(const QByteArray& json);
};
