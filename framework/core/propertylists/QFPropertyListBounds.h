/** @brief What decoding a property list would cost, worked out before any parser sees it. */
#pragma once

#include <QByteArray>

#include <optional>

/// The property-list library parses containers recursively and without a limit, and builds a
/// shared object out again for every reference to it: a hostile document nested a few hundred
/// thousand levels deep overflows the stack of whoever parses it, and one of a few hundred bytes
/// whose arrays each hold the one below twice decodes to millions of values. A reference of a
/// byte or two becomes a node, a string and a QVariant of a hundred bytes and more, so even a
/// document that shares nothing but one string can take fifty times its size. These checks walk
/// the document iteratively first, without building anything, and work out what decoding it
/// would take in memory (QFDecodedCost: the library's tree and the QVariant values together,
/// every use of a shared object counted) and, for XML, in work.
///
/// The library adds each key of an XML dictionary after comparing it with the keys before it
/// (those that share a bucket of its small hash table, all of them for keys made to collide), so
/// a dictionary of n keys costs up to n(n-1)/2 comparisons; binary dictionaries are built
/// without them.
///
/// The limits of a document grow with its size: a fixed allowance that any honest document of
/// ours stays within, and a small multiple of its bytes beyond that. Pure functions; safe from
/// any thread.
class QFPropertyListBounds {
public:
    struct Limits {
        int maxDepth = 0;              ///< arrays and dictionaries inside each other on any path
        quint64 maxValues = 0;         ///< values decoded, keys included, every use counted
        quint64 maxTextBytes = 0;      ///< bytes of strings, keys and data, every use counted
        quint64 maxCost = 0;           ///< bytes decoding takes (QFDecodedCost), every use counted
        quint64 maxKeyComparisons = 0; ///< XML: comparisons of keys the library makes at most
    };

    /// Text and data a document may decode to beyond its own size, for documents whose strings a
    /// writer shared (the same line in many rows): this much free, and this many bytes per byte.
    static constexpr quint64 kFreeTextBytes = quint64{1} << 20;
    static constexpr quint64 kTextBytesPerByte = 16;
    /// Memory any document may take, and what each byte of it adds: the allowance is for our own
    /// documents of many small values, whose writer keeps one copy of each and refers to it with a
    /// byte or two (a thousand dictionaries of twenty settings take about twenty times their
    /// size); a small document cannot reach it, its values and text being bounded by its size.
    static constexpr quint64 kFreeCost = quint64{16} << 20;
    static constexpr quint64 kCostPerByte = 8;
    /// Key comparisons any XML document may take, and what each byte of it adds: a few tens of
    /// milliseconds, and about a second for the largest frame.
    static constexpr quint64 kFreeKeyComparisons = quint64{8} << 20;
    static constexpr quint64 kKeyComparisonsPerByte = 8;

    /// The limits of a document of `size` bytes. At most `size` values: a document that shares no
    /// container decodes to at most one value per byte (every value but the top one takes a
    /// reference of at least one byte, or is one), so only shared containers that multiply meet
    /// that bound. At most kFreeTextBytes + kTextBytesPerByte * `size` bytes of text and data.
    static Limits forSize(qsizetype size, int maxDepth);

    /// What the walk of `binaryCost` takes in memory itself: a record of every object the
    /// document names, however many of them it reaches (0 when they are few enough for its
    /// stack, or the document has no trailer to name them).
    static quint64 binaryWalkMemory(const QByteArray& data);
    /// What decoding the binary property list takes in memory at its peak: the walk's records
    /// or what the library and the QVariant side build, whichever is more; nothing when it is not
    /// well formed enough to walk, has a reference cycle, goes beyond `limits` (the walk's
    /// records included), or a string or key it reaches holds a NUL character (the library aborts
    /// on reading one back).
    static std::optional<quint64> binaryCost(const QByteArray& data, const Limits& limits);
    /// The same for an XML property list: nothing when an element opens more than
    /// `limits.maxDepth` arrays or dictionaries inside each other, or its values or its
    /// dictionaries' keys go beyond `limits`. Comments and character data are skipped; stray
    /// closing tags never lower the depth below what was opened before them. Text is counted by
    /// the bytes it takes in the document, which its decoded form never exceeds.
    static std::optional<quint64> xmlCost(const QByteArray& data, const Limits& limits);
};
