/*
 * Converts between QVariant values and property lists, with libplist doing the reading and
 * writing. serialize() builds a libplist tree through toNode(), writes it out, and checks that a
 * larger result could be read back. decode() first checks size, format and cost, then lets
 * libplist parse, and VariantBuilder turns the tree into QVariant values. Both directions recurse
 * through arrays and dictionaries with a depth that starts at 0 and is held to kMaxDepth. Failures
 * travel up as QFResult errors, while owning pointers release whatever was built.
 */
#include "framework/core/propertylists/QFPropertyList.h"

#include "framework/core/propertylists/QFPropertyListBounds.h"

#include <plist/plist.h>

#include <QDateTime>
#include <QTimeZone>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace {

// plist_free releases a node with everything below it, so owning the root is enough for a whole
// tree.
struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Buffers that libplist hands over with malloc ownership.
struct MallocFree {
    void operator()(char* buffer) const {
        std::free(buffer); // NOLINT(cppcoreguidelines-owning-memory): a C library's buffer
    }
};
using MallocString = std::unique_ptr<char, MallocFree>;

const QString kDomain = QStringLiteral("plist");

// Errors made here share one domain and one code, so only the message tells them apart.
QFError plistError(const QString& message) {
    return QFError{kDomain, 1, message};
}

// Property-list dates count seconds from 2001-01-01T00:00:00Z.
const QDateTime& referenceDate() {
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return date;
}

// Declared early because containers and their items call each other.
QFResult<PlistPtr> toNode(const QVariant& value, int depth);

// Builds the items depth first. On a failing item the array built so far is freed with its
// children when its owner goes out of scope.
QFResult<PlistPtr> arrayNode(const QVariantList& list, int depth) {
    PlistPtr array(plist_new_array());
    for (const QVariant& item : list) {
        QFResult<PlistPtr> child = toNode(item, depth + 1);
        if (!child) {
            return child.error();
        }
        // The array takes over the child, so the pointer has to be released. Keeping it would free
        // the node twice.
        plist_array_append_item(array.get(), std::move(child).value().release());
    }
    return array;
}

// One body for QVariantMap and QVariantHash. A map gives its keys in sorted order, a hash in no
// fixed order, so the same entries in a hash may be written in different orders.
template <typename Map> QFResult<PlistPtr> dictNode(const Map& map, int depth) {
    PlistPtr dict(plist_new_dict());
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        QFResult<PlistPtr> child = toNode(it.value(), depth + 1);
        if (!child) {
            return child.error();
        }
        // The UTF-8 key is a temporary that lives until the end of this statement, long enough for
        // the call. The dictionary takes over the child as an array does.
        plist_dict_set_item(dict.get(), it.key().toUtf8().constData(),
                            std::move(child).value().release());
    }
    return dict;
}

// Splits a date into whole seconds and microseconds from the reference date. Both parts carry the
// same sign, as division truncates toward zero: 1.5 s before the reference gives -1 and -500000.
QFResult<PlistPtr> dateNode(const QDateTime& date) {
    if (!date.isValid()) {
        return plistError(QStringLiteral("an invalid date cannot be written"));
    }
    const qint64 micros = referenceDate().msecsTo(date) * 1000;
    const qint64 seconds = micros / 1000000;
    // The library takes the seconds as 32 bits, which reach about 68 years to either side of 2001.
    // The test has to come before the cast, which would otherwise yield another date.
    if (seconds < std::numeric_limits<int32_t>::min() ||
        seconds > std::numeric_limits<int32_t>::max()) {
        return plistError(QStringLiteral("date out of range: ") + date.toString(Qt::ISODate));
    }
    return PlistPtr(
        plist_new_date(static_cast<int32_t>(seconds), static_cast<int32_t>(micros % 1000000)));
}

QFResult<PlistPtr> toNode(const QVariant& value, int depth) {
    // The root has depth 0, so a value at depth kMaxDepth still passes and one below it does not.
    // This also bounds the recursion.
    if (depth > QFPropertyList::kMaxDepth) {
        return plistError(QStringLiteral("nesting deeper than %1").arg(QFPropertyList::kMaxDepth));
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        return PlistPtr(plist_new_bool(value.toBool() ? 1 : 0));
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::SChar:
        // A negative number is stored as its 64-bit two's complement, -1 as 0xffffffffffffffff.
        // toVariant() casts the node's number back to signed.
        return PlistPtr(plist_new_uint(static_cast<uint64_t>(value.toLongLong())));
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::UChar:
        return PlistPtr(plist_new_uint(value.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return PlistPtr(plist_new_real(value.toDouble()));
    case QMetaType::QString:
        return PlistPtr(plist_new_string(value.toString().toUtf8().constData()));
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // The length is passed along, so zero bytes inside the data are kept.
        return PlistPtr(plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size())));
    }
    case QMetaType::QDateTime:
        return dateNode(value.toDateTime());
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        // A string list is converted to a list of variants first. The depth is passed on
        // unchanged, as arrayNode() adds the level for the items.
        return arrayNode(value.toList(), depth);
    case QMetaType::QVariantMap:
        return dictNode(value.toMap(), depth);
    case QMetaType::QVariantHash:
        return dictNode(value.toHash(), depth);
    default:
        break;
    }
    return plistError(value.isValid() ? QStringLiteral("a value of type %1 cannot be written")
                                            .arg(QString::fromLatin1(value.typeName()))
                                      : QStringLiteral("a null value cannot be written"));
}

/// One decoding's walk over the library's tree.
class VariantBuilder {
public:
    explicit VariantBuilder(const QFPropertyList::Decoding& decoding) : m_decoding(decoding) {}

    QFResult<QVariant> toVariant(plist_t node, int depth);

private:
    /// Asks the decoding's owner every so often whether to go on.
    bool stopped() {
        // The counter runs over all values of one decoding, containers included, so the first
        // question comes at the 4096th value and smaller documents never ask. The callback may be
        // absent.
        if (++m_built % kValuesBetweenChecks == 0 && m_decoding.shouldStop &&
            m_decoding.shouldStop()) {
            m_stopped = true;
        }
        // Once set, the flag stays set, so the owner is not asked again while the error travels
        // up.
        return m_stopped;
    }
    QFResult<QVariant> arrayValue(plist_t node, int depth);
    QFResult<QVariant> dictValue(plist_t node, int depth);

    static constexpr quint64 kValuesBetweenChecks = 4096;
    // Held by reference: the decoding must outlive the builder, which decode() uses within a
    // single statement.
    const QFPropertyList::Decoding& m_decoding;
    quint64 m_built = 0;
    bool m_stopped = false;
};

QFError stoppedError() {
    return plistError(QStringLiteral("decoding stopped before its end"));
}

// Item by item with the library's iterator: its look-up by index walks the array from its start.
QFResult<QVariant> VariantBuilder::arrayValue(plist_t node, int depth) {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(plist_array_get_size(node)));
    plist_array_iter iter = nullptr;
    plist_array_new_iter(node, &iter);
    // The iterator is a separate malloc block. This owner frees it on the error return as well as
    // at the end.
    const std::unique_ptr<void, decltype(&std::free)> iterOwner(iter, &std::free);
    while (true) {
        plist_t child = nullptr;
        plist_array_next_item(node, iter, &child);
        // A null child marks the end of the array. Children belong to the tree and are not freed
        // here.
        if (!child) {
            break;
        }
        QFResult<QVariant> item = toVariant(child, depth + 1);
        if (!item) {
            return item.error();
        }
        list.append(std::move(item).value());
    }
    return QVariant(list);
}

QFResult<QVariant> VariantBuilder::dictValue(plist_t node, int depth) {
    QVariantMap map;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    const std::unique_ptr<void, decltype(&std::free)> iterOwner(iter, &std::free);
    while (true) {
        char* rawKey = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, iter, &rawKey, &child);
        // The library allocates a copy of the key for each entry, so it gets an owner before any
        // way out of the loop.
        MallocString key(rawKey);
        if (!child) {
            break;
        }
        QFResult<QVariant> item = toVariant(child, depth + 1);
        if (!item) {
            return item.error();
        }
        // Keys are read as UTF-8. If a key comes twice, insert() keeps the later value.
        map.insert(QString::fromUtf8(key ? key.get() : ""), std::move(item).value());
    }
    return QVariant(map);
}

// Converts one node and, through arrayValue() and dictValue(), everything below it. The first
// error ends the whole walk, and the partly built value is discarded.
QFResult<QVariant> VariantBuilder::toVariant(plist_t node, int depth) {
    if (!node) {
        return plistError(QStringLiteral("missing value"));
    }
    if (depth > QFPropertyList::kMaxDepth) {
        return plistError(QStringLiteral("nesting deeper than %1").arg(QFPropertyList::kMaxDepth));
    }
    if (stopped()) {
        return stoppedError();
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return QVariant(flag != 0);
    }
    case PLIST_UINT: {
        uint64_t number = 0;
        plist_get_uint_val(node, &number);
        return QVariant(static_cast<qlonglong>(number));
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return QVariant(number);
    }
    case PLIST_STRING: {
        // Read in place: a copy per string would cost the library's allocation again.
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // decode() turns away XML with a zero byte beforehand, but a string in a binary document
        // can hold one. It is refused rather than passed on inside a QString.
        if (text && std::memchr(text, 0, static_cast<size_t>(length)) != nullptr) {
            return plistError(QStringLiteral("a string holds a NUL character"));
        }
        return QVariant(
            QString::fromUtf8(text ? text : "", text ? static_cast<qsizetype>(length) : 0));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        // Makes a copy, as the bytes belong to the node and go away with the tree.
        return QVariant(QByteArray(bytes ? bytes : "", bytes ? static_cast<qsizetype>(length) : 0));
    }
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t micros = 0;
        plist_get_date_val(node, &seconds, &micros);
        // Widened before multiplying, since seconds times 1000 can exceed 32 bits. What is finer
        // than a millisecond is cut off: 1999 microseconds count as 1 ms.
        const qint64 msecs = static_cast<qint64>(seconds) * 1000 + micros / 1000;
        return QVariant(referenceDate().addMSecs(msecs));
    }
    case PLIST_ARRAY:
        return arrayValue(node, depth);
    case PLIST_DICT:
        return dictValue(node, depth);
    default:
        break;
    }
    // Reached by node types without a QVariant counterpart here, such as UID nodes.
    return plistError(QStringLiteral("unsupported property-list node"));
}

// The limits depend on the size of the document. Taking them from one place keeps the check after
// writing the same as the one before reading.
QFPropertyListBounds::Limits limitsOf(const QByteArray& data) {
    return QFPropertyListBounds::forSize(data.size(), QFPropertyList::kMaxDepth);
}

/// What decoding `data` of `format` would cost, or nothing when it is to be refused.
std::optional<quint64> decodingCost(const QByteArray& data, QFPropertyList::Format format) {
    return format == QFPropertyList::Format::Binary
               ? QFPropertyListBounds::binaryCost(data, limitsOf(data))
               : QFPropertyListBounds::xmlCost(data, limitsOf(data));
}

// The cost functions only answer that a document is refused, not why, so the message names all the
// reasons.
QFError overBoundsError() {
    return plistError(QStringLiteral("malformed, nested deeper than %1, or decoding to more than "
                                     "its size allows")
                          .arg(QFPropertyList::kMaxDepth));
}

} // namespace

// Builds the complete tree first, so an unsupported value fails before anything is written.
QFResult<QByteArray> QFPropertyList::serialize(const QVariant& value, Format format) {
    QFResult<PlistPtr> root = toNode(value, 0);
    if (!root) {
        return root.error();
    }
    char* raw = nullptr;
    uint32_t length = 0;
    if (format == Format::Binary) {
        plist_to_bin(root.value().get(), &raw, &length);
    } else {
        plist_to_xml(root.value().get(), &raw, &length);
    }
    // Takes over the library's buffer. It stays null when the writer produced nothing, and that is
    // tested instead of a return code.
    MallocString bytes(raw);
    if (!bytes) {
        return plistError(QStringLiteral("property list could not be encoded"));
    }
    QByteArray encoded(bytes.get(), static_cast<qsizetype>(length));
    // The writer keeps one copy of equal values, so a document of many equal values can be far
    // denser than the reader takes: written, it could never be read back. One of at most
    // kAlwaysReadable bytes is always within the reader's bounds (the writer shares no container,
    // so it holds at most a value per byte, hence less than a megabyte of text and a few of
    // memory): the command channel's everyday frames need no second walk.
    constexpr qsizetype kAlwaysReadable = 1024;
    if (encoded.size() > kAlwaysReadable && !decodingCost(encoded, format)) {
        return plistError(QStringLiteral("the value would be written as a property list that "
                                         "decodes to more than its size allows"));
    }
    return encoded;
}

QFResult<QVariant> QFPropertyList::parse(const QByteArray& data) {
    // The size is tested before the cast to 32 bits. Empty or oversized data counts as XML here
    // and gets its proper error from decode().
    const bool binary = !data.isEmpty() && data.size() <= std::numeric_limits<uint32_t>::max() &&
                        plist_is_binary(data.constData(), static_cast<uint32_t>(data.size()));
    return parse(data, binary ? Format::Binary : Format::XML);
}

QFResult<QVariant> QFPropertyList::parse(const QByteArray& data, Format format) {
    QFResult<Decoded> decoded = decode(data, format, Decoding{});
    if (!decoded) {
        return decoded.error();
    }
    return std::move(decoded).value().value;
}

// The order of the steps matters: cheap tests come first, then the bounds, then the owner's
// consent to the memory, and only then the library's parser. The tree and the finished value exist
// side by side until the return.
QFResult<QFPropertyList::Decoded> QFPropertyList::decode(const QByteArray& data, Format format,
                                                         const Decoding& decoding) {
    if (data.isEmpty()) {
        return plistError(QStringLiteral("empty property list"));
    }
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
        return plistError(QStringLiteral("property list too large"));
    }
    const auto length = static_cast<uint32_t>(data.size());
    const bool binary = plist_is_binary(data.constData(), length) != 0;
    // The bounds below are chosen by format and the parser by binary. Requiring them to agree
    // means that the document is measured in the same form as it is parsed.
    if (binary != (format == Format::Binary)) {
        return plistError(binary ? QStringLiteral("expected an XML property list")
                                 : QStringLiteral("expected a binary property list"));
    }
    // XML allows no NUL character; the library would keep one inside a text node and abort the
    // process when the string is read back.
    if (!binary && data.contains('\0')) {
        return plistError(QStringLiteral("XML property list holds a NUL character"));
    }
    // Measuring a binary document takes memory itself, so that is put to the owner before
    // decodingCost() starts. A need above the document's limit is refused without asking, and a
    // need of 0 is not asked about.
    if (binary && decoding.admit) {
        const quint64 walk = QFPropertyListBounds::binaryWalkMemory(data);
        if (walk > limitsOf(data).maxCost) {
            return overBoundsError();
        }
        if (walk > 0) {
            if (QFStatus admitted = decoding.admit(walk); admitted.failed()) {
                return admitted.error();
            }
        }
    }
    // Checked before the library sees it: its parser recurses without limit and builds a shared
    // object out again for every use.
    const std::optional<quint64> cost = decodingCost(data, format);
    if (!cost) {
        return overBoundsError();
    }
    if (decoding.admit) {
        // For a binary document this can be the second question in one decoding. A refusal here
        // still comes before the library has allocated anything for the document.
        if (QFStatus admitted = decoding.admit(*cost); admitted.failed()) {
            return admitted.error();
        }
    }
    plist_t raw = nullptr;
    if (binary) {
        plist_from_bin(data.constData(), length, &raw);
    } else {
        plist_from_xml(data.constData(), length, &raw);
    }
    PlistPtr root(raw);
    // The parser's return code is not used: raw started as null and remains so when no tree was
    // made.
    if (!root) {
        return plistError(QStringLiteral("not a property list"));
    }
    QFResult<QVariant> value = VariantBuilder(decoding).toVariant(root.get(), 0);
    if (!value) {
        return value.error();
    }
    // The cost goes out with the value, so the caller learns the figure that was put to admit.
    return Decoded{std::move(value).value(), *cost};
}
