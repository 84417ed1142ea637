/*
 * Encodes property list objects one at a time into a vector, whose indexes serve as the object
 * numbers that containers store as references. Containers are therefore built after their parts,
 * or patched later through `setArray`. `bytes` finally joins the header, the objects, the table of
 * their offsets and the trailer. The remaining static helpers produce colliding keys and plain
 * variant data, or count the values of a decoded document.
 */
#include "tests/support/HandWrittenPropertyList.h"

#include <QtEndian>

namespace {

QByteArray bigEndian32(quint32 value) {
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

} // namespace

// The high four bits are the type and the low four the count, where 15 means that the count
// follows. An array of 3 starts with A3, one of 20 with AF 12 00 00 00 14.
QByteArray HandWrittenPropertyList::marker(quint8 kind, quint32 count) {
    if (count < 15) {
        return QByteArray(1, static_cast<char>(kind | count));
    }
    // The count follows as an integer object of four bytes.
    return QByteArray(1, static_cast<char>(kind | 0x0F)) + QByteArray(1, '\x12') +
           bigEndian32(count);
}

quint32 HandWrittenPropertyList::add(QByteArray encoded) {
    m_objects.push_back(std::move(encoded));
    return static_cast<quint32>(m_objects.size() - 1);
}

// Keeps the low-order bytes. With one-byte references object 5 becomes 05, but object 256 becomes
// 00 and so points at the first object.
QByteArray HandWrittenPropertyList::reference(quint32 object) const {
    return bigEndian32(object).right(m_referenceSize);
}

quint32 HandWrittenPropertyList::array(const std::vector<quint32>& items) {
    // An empty placeholder claims the number first; `setArray` then fills it.
    const quint32 object = add({});
    setArray(object, items);
    return object;
}

void HandWrittenPropertyList::setArray(quint32 object, const std::vector<quint32>& items) {
    QByteArray encoded = marker(0xA0, static_cast<quint32>(items.size()));
    encoded.reserve(encoded.size() + static_cast<qsizetype>(items.size()) * m_referenceSize);
    for (const quint32 item : items) {
        encoded += reference(item);
    }
    m_objects[object] = encoded;
}

quint32
HandWrittenPropertyList::dictionary(const std::vector<std::pair<quint32, quint32>>& keysAndValues) {
    QByteArray encoded = marker(0xD0, static_cast<quint32>(keysAndValues.size()));
    for (const auto& entry : keysAndValues) {
        encoded += reference(entry.first);
    }
    // The format wants all key references first and then all value references in the same order,
    // hence two loops.
    for (const auto& entry : keysAndValues) {
        encoded += reference(entry.second);
    }
    return add(encoded);
}

quint32 HandWrittenPropertyList::text(const QByteArray& ascii) {
    return add(marker(0x50, static_cast<quint32>(ascii.size())) + ascii);
}

quint32 HandWrittenPropertyList::data(const QByteArray& bytes) {
    return add(marker(0x40, static_cast<quint32>(bytes.size())) + bytes);
}

quint32 HandWrittenPropertyList::integer(quint32 value) {
    // 0x12 marks an integer of four bytes; small values take the full width too.
    return add(QByteArray(1, '\x12') + bigEndian32(value));
}

quint32 HandWrittenPropertyList::doubling(int levels, const QByteArray& leaf) {
    quint32 below = text(leaf);
    for (int level = 0; level < levels; ++level) {
        // Both items are the same object, so a level adds one object but doubles the uses: 3
        // levels store 4 objects and reach the leaf 8 times.
        below = array({below, below});
    }
    return below;
}

QByteArray HandWrittenPropertyList::bytes(quint32 top) const {
    QByteArray document("bplist00");
    QByteArray offsets;
    for (const QByteArray& object : m_objects) {
        // Offsets count from the start of the document, so the first object, after the eight
        // header bytes, is at 8.
        offsets += bigEndian32(static_cast<quint32>(document.size()));
        document += object;
    }
    // Must be taken before the offsets are appended, as the trailer points to where the table
    // starts.
    const quint32 table = static_cast<quint32>(document.size());
    document += offsets;
    char trailer[32] = {};
    trailer[6] = 4; // offset size
    trailer[7] = static_cast<char>(m_referenceSize);
    qToBigEndian<quint64>(m_objects.size(), trailer + 8);
    qToBigEndian<quint64>(top, trailer + 16);
    qToBigEndian<quint64>(table, trailer + 24);
    document.append(trailer, 32);
    return document;
}

// `x` is the number of an object already added to this same instance, not a value.
QByteArray HandWrittenPropertyList::commandFrame(quint32 x) {
    const quint32 content = dictionary({{text("x"), x}});
    const quint32 body = dictionary({{text("command"), text("ping")}, {text("content"), content}});
    const quint32 top = dictionary(
        {{text("id"), integer(1)}, {text("kind"), text("request")}, {text("body"), body}});
    return bytes(top);
}

QByteArray HandWrittenPropertyList::doublingCommandFrame(int levels) {
    HandWrittenPropertyList frame;
    return frame.commandFrame(frame.doubling(levels, "0123456789"));
}

qint64 HandWrittenPropertyList::valuesIn(const QVariant& value) {
    qint64 count = 1;
    if (value.typeId() == QMetaType::QVariantList) {
        for (const QVariant& item : value.toList()) {
            count += valuesIn(item);
        }
    } else if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (auto entry = map.cbegin(); entry != map.cend(); ++entry) {
            // The extra 1 is the key: {"x": [a, b]} counts 1 + 1 + 3 = 5.
            count += 1 + valuesIn(entry.value());
        }
    }
    return count;
}

std::vector<QByteArray> HandWrittenPropertyList::keysInOneBucket(int count) {
    const auto hashOf = [](const QByteArray& text) {
        quint32 hash = 5381;
        for (const char c : text) {
            hash = hash * 33 + static_cast<quint8>(c);
        }
        return hash;
    };
    std::vector<QByteArray> keys;
    // A prefix of its own for each key, then the two characters that take its hash to bucket 0,
    // where there are such.
    for (quint32 i = 0; static_cast<int>(keys.size()) < count; ++i) {
        const QByteArray prefix = QByteArray::number(i, 36).rightJustified(6, '0');
        // Two more characters turn the prefix's hash h into h * 33 * 33 + first * 33 + second.
        // This is what they must add to make the low 12 bits 0; unsigned wrap-around does not
        // disturb those bits.
        const quint32 toReach = (0u - hashOf(prefix) * 33 * 33) & 0xFFF;
        for (char first = '0'; first <= 'z'; ++first) {
            // With 1650 to reach, '0' (48) contributes 1584 and leaves 66, which is 'B'.
            const quint32 second = (toReach - 33u * static_cast<quint8>(first)) & 0xFFF;
            // The range from '0' to 'z' includes '<' and '>', which are markup in XML. A prefix
            // without a fitting pair is passed over, so `i` may run past `count`.
            if (second >= '0' && second <= 'z' && second != '<' && second != '>' && first != '<' &&
                first != '>') {
                keys.push_back(prefix + first + static_cast<char>(second));
                break;
            }
        }
    }
    return keys;
}

QVariantList HandWrittenPropertyList::settingRows(int rows) {
    QVariantList list;
    for (int i = 0; i < rows; ++i) {
        QVariantMap row;
        for (int key = 0; key < 20; ++key) {
            // Keys 0, 8 and 16 are true, 4 and 12 false. The row number in the strings keeps them
            // different from row to row.
            row.insert(QStringLiteral("Setting%1").arg(key),
                       key % 4 == 0 ? QVariant(key % 8 == 0)
                                    : QVariant(QStringLiteral("value %1 of %2").arg(key).arg(i)));
        }
        list.append(row);
    }
    return list;
}
