/*
 * Counts for each key the earlier keys in its bucket and doubles that for the library's two walks.
 * The buckets of the first 32 keys are kept in a short list, and one more turns the list into an
 * array of counters, so small dictionaries stay cheap.
 */
#include "framework/core/propertylists/QFDictionaryKeyTable.h"

#include "framework/core/propertylists/QFDecodedCost.h"

#include <algorithm>

namespace {

/// The bucket of a key whose bytes are known, or -1.
int bucketOf(QByteArrayView raw) {
    quint32 hash = 5381;
    for (const char c : raw) {
        if (c == '&' || c == '<') {
            return -1; // an entity or character data: other bytes reach the library
        }
        // Sign extension matters for bytes above 0x7F: 0xE9 is added as -23, modulo 2^32.
        hash = hash * 33 + static_cast<quint32>(static_cast<qint32>(static_cast<signed char>(c)));
    }
    return static_cast<int>(hash & 0xFFF);
}

} // namespace

quint64 QFDictionaryKeyTable::add(QByteArrayView raw) {
    return 2 * keysSharingBucket(raw);
}

quint64 QFDictionaryKeyTable::memory() const {
    const quint64 bytes = m_keysInBucket.empty() ? m_smallBuckets.capacity() * sizeof(quint16)
                                                 : m_keysInBucket.capacity() * sizeof(quint32);
    return bytes > 0 ? QFDecodedCost::chunk(bytes) : 0;
}

quint64 QFDictionaryKeyTable::keysSharingBucket(QByteArrayView raw) {
    const int bucket = bucketOf(raw);
    const quint64 before = m_keys++;
    if (bucket < 0) {
        // Counted as sharing with all keys before it here, and with all later ones through this
        // counter.
        ++m_everywhere;
        return before;
    }
    quint64 sharing = m_everywhere;
    if (m_keysInBucket.empty() && m_smallBuckets.size() < kSmall) {
        sharing += static_cast<quint64>(
            std::count(m_smallBuckets.begin(), m_smallBuckets.end(), static_cast<quint16>(bucket)));
        m_smallBuckets.push_back(static_cast<quint16>(bucket));
        return sharing;
    }
    if (m_keysInBucket.empty()) {
        // The listed keys must be carried over first, or the counts would forget them.
        m_keysInBucket.assign(kBuckets, 0);
        for (const quint16 earlier : m_smallBuckets) {
            ++m_keysInBucket[earlier];
        }
        m_smallBuckets = {};
    }
    sharing += m_keysInBucket[static_cast<size_t>(bucket)]++;
    return sharing;
}
