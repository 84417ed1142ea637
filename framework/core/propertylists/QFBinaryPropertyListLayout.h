/** @brief Where the objects of a binary property list are: its trailer and its offset table. */
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

/// A binary property list ends in a 32-byte trailer that sizes its offsets and references and
/// names its object count, its top object and its offset table, which holds where each object
/// starts. Everything here is read from a document of a peer's: every number is checked to stay
/// within the part of the document it names before anything is read through it. A document may be
/// known only in part, its first and its last bytes: what lies between reads as missing. A value
/// type that refers to the bytes it was made from, which must outlive it. Pure; any thread.
class QFBinaryPropertyListLayout {
public:
    /// The layout of `data`; nothing when its trailer is missing or names what is not there.
    static std::optional<QFBinaryPropertyListLayout> of(const QByteArray& data);
    /// The layout of a document of `length` bytes of which only `head`, its first bytes, and
    /// `tail`, its last, are known.
    static std::optional<QFBinaryPropertyListLayout> of(const QByteArray& head,
                                                        const QByteArray& tail, uint64_t length);

    /// Big-endian unsigned integer of `size` (1 to 8) bytes at `offset`; nothing when it does not
    /// lie wholly before `limit` (at most the trailer's start) or is not known.
    std::optional<uint64_t> readUnsigned(uint64_t offset, int size, uint64_t limit) const;
    /// The `count` bytes at `offset`; nothing when they do not lie wholly before `limit` or are
    /// not known.
    std::optional<QByteArray> bytes(uint64_t offset, uint64_t count, uint64_t limit) const;
    /// Where object `object` starts; nothing when it is not an object of the document.
    std::optional<uint64_t> offsetOf(uint64_t object) const;
    /// The `index`th reference of a list of them that starts at `at`; nothing when it lies
    /// outside the objects or names no object.
    std::optional<uint64_t> referenceAt(uint64_t at, uint64_t index) const;

    int offsetSize() const { return m_offsetSize; }
    int referenceSize() const { return m_referenceSize; }
    uint64_t objectCount() const { return m_objectCount; }
    uint64_t topObject() const { return m_topObject; }
    /// Where the trailer starts: every object lies before it.
    uint64_t objectsEnd() const { return m_objectsEnd; }

private:
    QFBinaryPropertyListLayout(const QByteArray& head, const QByteArray* tail, uint64_t length)
        : m_head(&head), m_tail(tail), m_length(length),
          m_tailStart(tail ? length - static_cast<uint64_t>(tail->size()) : length) {}
    /// The `count` known bytes at `offset`, which lie before `limit`; null when they do not.
    const char* known(uint64_t offset, uint64_t count, uint64_t limit) const;

    const QByteArray* m_head;
    const QByteArray* m_tail; // none for a whole document
    uint64_t m_length;
    uint64_t m_tailStart;
    int m_offsetSize = 0;
    int m_referenceSize = 0;
    uint64_t m_objectCount = 0;
    uint64_t m_topObject = 0;
    uint64_t m_offsetTable = 0;
    uint64_t m_objectsEnd = 0;
};
