/** @brief The work the property-list library does adding the keys of one XML dictionary. */
#pragma once

#include <QByteArrayView>

#include <vector>

/// Debian 12's libplist 2.2 adds each key of an XML dictionary after comparing it with the keys
/// before it that share its bucket of a fixed table of 4096, chosen by the low 12 bits of the
/// key's djb2 hash (over its bytes as signed chars; measured: keys made to share a bucket take
/// it 14 s for 40,000, where as many others take 30 ms), and it walks the bucket twice: looking
/// the key up, then adding it. This counts those comparisons key by key, so that only
/// dictionaries whose keys were made to collide cost work; QFDecodedCostTest holds the count to
/// the library's own. The library keeps a key's text as written, white space included; a key
/// written with an entity or character data reaches it as other bytes, and is taken to share a
/// bucket with every key. One per dictionary; not thread-safe.
class QFDictionaryKeyTable {
public:
    /// Comparisons the library makes adding the key whose text in the document is `raw`.
    quint64 add(QByteArrayView raw);
    /// Bytes this table holds on the heap.
    quint64 memory() const;

private:
    static constexpr int kBuckets = 4096;
    /// Adds the key; the keys before it that share its bucket.
    quint64 keysSharingBucket(QByteArrayView raw);
    /// Keys of a small dictionary are looked at one by one; beyond this many, bucket by bucket.
    static constexpr size_t kSmall = 32;

    std::vector<quint16> m_smallBuckets; // the buckets of the first keys, while they are few
    std::vector<quint32> m_keysInBucket; // once there are more
    quint64 m_keys = 0;
    quint64 m_everywhere = 0; // keys taken to share every bucket
};
