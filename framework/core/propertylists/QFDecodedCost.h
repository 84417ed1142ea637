/** @brief What decoding a property list takes in memory, value by value: the library's tree and
 *  the QVariant values made from it, both alive at the end of a decoding. */
#pragma once

#include <QtGlobal>

#include <algorithm>

/// Figures measured on Debian 12's libplist 2.2 and Qt 6.4 (64-bit glibc): every allocation is
/// a malloc chunk of at least 32 bytes, its size and 8 rounded up to 16. Each figure is what the
/// library and the QVariant side allocate together for one decoded value; a shared value costs it
/// again at every use, as both sides build it anew. The figures only need to stay above what is
/// really taken, so that a bound on them bounds memory; QFDecodedCostTest holds them to the
/// library the program is linked with, allocation by allocation. Pure functions.
struct QFDecodedCost {
    /// A malloc chunk holding `bytes`.
    static constexpr quint64 chunk(quint64 bytes) {
        return std::max<quint64>(32, (bytes + 8 + 15) / 16 * 16);
    }

    /// The library's node and its data: every value has one, a dictionary's keys too.
    static constexpr quint64 kNode = 96;
    /// The library's list of a container's children, once it holds any.
    static constexpr quint64 kChildList = 32;
    /// One QVariant in its QVariantList.
    static constexpr quint64 kSlot = 32;
    /// One QVariantMap entry: its tree node with the key QString and the value QVariant.
    static constexpr quint64 kMapEntry = 96;
    /// A QVariantMap's shared data.
    static constexpr quint64 kMapData = 64;
    /// A QDateTime's private data (a UTC time is not kept inline).
    static constexpr quint64 kDate = 176;

    /// A number, a boolean or a date.
    static constexpr quint64 scalar(bool date) { return kNode + (date ? kDate : 0); }
    /// A string or a dictionary key of `utf8Bytes` once in UTF-8 and `units` UTF-16 code units:
    /// the library keeps it in UTF-8 with a NUL, QString in UTF-16 after a 16-byte header.
    static constexpr quint64 text(quint64 utf8Bytes, quint64 units) {
        return kNode + chunk(utf8Bytes + 1) + chunk(16 + 2 * units + 2);
    }
    /// Data of `bytes`: once in the library, once in a QByteArray.
    static constexpr quint64 data(quint64 bytes) {
        return kNode + chunk(bytes) + chunk(16 + bytes + 1);
    }
    /// An array of `items` (what they hold is counted apart): reserved to its size in Qt.
    static constexpr quint64 array(quint64 items) {
        return kNode + (items > 0 ? kChildList : 0) + chunk(16 + kSlot * items);
    }
    /// A dictionary of `entries` (keys and values are counted apart, but for the map's nodes).
    static constexpr quint64 dictionary(quint64 entries) {
        return kNode + (entries > 0 ? kChildList : 0) + kMapData + kMapEntry * entries;
    }

    /// The library gives an XML dictionary of more than this many keys a lookup table of its own
    /// (4096 buckets) and an entry in it for every key; a binary one gets none.
    static constexpr quint64 kKeysWithoutTable = 250;
    static constexpr quint64 kKeyTable = 33'024;
    static constexpr quint64 kKeyTableEntry = 32;
    /// A dictionary of `entries` read from XML.
    static constexpr quint64 xmlDictionary(quint64 entries) {
        return dictionary(entries) +
               (entries > kKeysWithoutTable ? kKeyTable + kKeyTableEntry * entries : 0);
    }

    /// What a decoding allocates only while it works, beside what it builds: an iterator and a
    /// key for each container it is inside of, the bounds' walk's path (nesting is bounded).
    static constexpr quint64 kPassing = quint64{16} << 10;
};
