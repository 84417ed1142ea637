/** @brief Binary property lists written object by object, with the sharing a test chooses. */
#pragma once

#include <QByteArray>
#include <QVariant>

#include <utility>
#include <vector>

/// Every object is written once and referred to by its number, so one object may be used by as
/// many containers as the test likes, or by a container above itself (a cycle): the shapes a
/// writer of our own never makes but a hostile peer sends. Offsets take four bytes; references
/// take four unless the test chooses fewer (a reference of one byte reaches only the first 256
/// objects, and lets a megabyte hold a million of them). Test code only: nothing is checked.
class HandWrittenPropertyList {
public:
    explicit HandWrittenPropertyList(int referenceSize = 4) : m_referenceSize(referenceSize) {}

    /// Each call adds one object and returns its number.
    quint32 array(const std::vector<quint32>& items);
    quint32 dictionary(const std::vector<std::pair<quint32, quint32>>& keysAndValues);
    /// An ASCII string (also a dictionary's key).
    quint32 text(const QByteArray& ascii);
    quint32 data(const QByteArray& bytes);
    quint32 integer(quint32 value);
    /// Replaces the items of array `object` (for cycles, whose parts refer ahead).
    void setArray(quint32 object, const std::vector<quint32>& items);

    /// The document whose top object is `top`.
    QByteArray bytes(quint32 top) const;

    /// An array of arrays `levels` deep, each holding the one below twice, over a `leaf` string:
    /// a few hundred bytes that decode, every use counted, to 2^levels copies of the leaf.
    quint32 doubling(int levels, const QByteArray& leaf);

    /// A command channel request "ping" whose content holds object `x` under "x": the payload of
    /// one frame, without its length header.
    QByteArray commandFrame(quint32 x);
    /// `commandFrame` of `doubling(levels, ...)`.
    static QByteArray doublingCommandFrame(int levels);
    /// `count` distinct keys, each of a few letters and digits, that all fall into one bucket of
    /// the table Debian's libplist 2.2 keeps of an XML dictionary's keys (the low 12 bits of their
    /// djb2 hash): adding each, it compares it with every one before it.
    static std::vector<QByteArray> keysInOneBucket(int count);
    /// The honest counterpart, for our own writer: `rows` dictionaries of 20 settings each, named
    /// alike in every row, one in four a boolean and the others a string of their own.
    static QVariantList settingRows(int rows);
    /// How many values a decoded document holds, keys included, every use of a shared one counted.
    static qint64 valuesIn(const QVariant& value);

private:
    static QByteArray marker(quint8 kind, quint32 count);
    quint32 add(QByteArray encoded);
    QByteArray reference(quint32 object) const;

    int m_referenceSize;
    std::vector<QByteArray> m_objects;
};
