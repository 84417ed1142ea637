/** @brief What decoding a property list would build, worked out before any parser sees it. */
#pragma once

#include <QByteArray>

/// The property-list library parses containers recursively and without a limit, and builds a
/// shared object out again for every reference to it. A hostile document nested a few hundred
/// thousand levels deep overflows the stack of whoever parses it; one of a few hundred bytes whose
/// arrays each hold the one below twice decodes to millions of values. These checks walk the
/// document iteratively first, without building anything, and work out for every object once
/// what decoding it would cost; a shared object costs that again for each use.
///
/// A document that shares no container decodes to at most one value per byte (every value but
/// the top one takes a reference of at least one byte), so the bound on values refuses only
/// shared containers that multiply. Pure functions; safe from any thread.
class QFPropertyListBounds {
public:
    struct Limits {
        int maxDepth = 0;         ///< arrays and dictionaries inside each other on any path
        quint64 maxValues = 0;    ///< values decoded, keys included, every use counted
        quint64 maxTextBytes = 0; ///< bytes of strings, keys and data decoded, every use counted
    };

    /// Text and data a document may decode to beyond its own size, for documents whose strings a
    /// writer shared (the same line in many rows): this much free, and this many bytes per byte.
    static constexpr quint64 kFreeTextBytes = quint64{1} << 20;
    static constexpr quint64 kTextBytesPerByte = 16;

    /// The limits of a document of `size` bytes: at most `size` values, and at most
    /// kFreeTextBytes + kTextBytesPerByte * `size` bytes of text and data.
    static Limits forSize(qsizetype size, int maxDepth);

    /// True when the binary property list is well formed enough to walk, has no reference
    /// cycle, decodes within `limits`, and no string or key it reaches holds a NUL character (the
    /// library aborts on reading one back).
    static bool binaryWithin(const QByteArray& data, const Limits& limits);
    /// True when no element of the XML text opens more than `maxDepth` arrays or dictionaries
    /// inside each other (comments and character data are skipped; stray closing tags never
    /// lower the count below what was opened before them). XML shares nothing, so its size
    /// bounds the rest.
    static bool xmlWithin(const QByteArray& data, int maxDepth);
};
