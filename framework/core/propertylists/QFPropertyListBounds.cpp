#include "framework/core/propertylists/QFPropertyListBounds.h"

#include "framework/core/propertylists/QFBinaryPropertyListLayout.h"
#include "framework/core/propertylists/QFDecodedCost.h"
#include "framework/core/propertylists/QFDictionaryKeyTable.h"

#include <QVarLengthArray>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace {

using Layout = QFBinaryPropertyListLayout;

/// One object as the walk needs it: where the references to the objects it holds are (a
/// dictionary's keys, then its values), read from the document when they are walked, and what
/// decoding it takes itself, without them.
struct Object {
    uint64_t referencesAt = 0;
    uint64_t references = 0;
    quint64 ownCost = 0;
    uint64_t textBytes = 0;
};

// What decoding an object of `kind` (its marker's high nibble) holding `count` items, bytes or
// code units takes itself.
quint64 ownCost(uint8_t kind, uint64_t count) {
    switch (kind) {
    case 0x30:
        return QFDecodedCost::scalar(true);
    case 0x40:
        return QFDecodedCost::data(count);
    case 0x50:
    case 0x70:
        return QFDecodedCost::text(count, count);
    case 0x60: // UTF-16: up to three bytes of UTF-8 for each code unit
        return QFDecodedCost::text(3 * count, count);
    case 0xA0:
    case 0xC0:
        return QFDecodedCost::array(count);
    case 0xD0:
        return QFDecodedCost::dictionary(count);
    default:
        return QFDecodedCost::scalar(false);
    }
}

// The object at `object`; nothing when it is malformed.
std::optional<Object> readObject(const Layout& layout, uint64_t object) {
    const uint64_t end = layout.objectsEnd();
    const auto offset = layout.offsetOf(object);
    const auto markerByte = offset ? layout.readUnsigned(*offset, 1, end) : std::nullopt;
    if (!markerByte) {
        return std::nullopt;
    }
    const uint8_t kind = static_cast<uint8_t>(*markerByte & 0xF0);
    const bool container = kind == 0xA0 || kind == 0xC0 || kind == 0xD0;
    const bool text = kind == 0x50 || kind == 0x60 || kind == 0x70;
    if (!container && !text && kind != 0x40) {
        return Object{0, 0, ownCost(kind, 0), 0}; // a number, date, boolean or uid
    }
    uint64_t position = *offset + 1;
    uint64_t count = *markerByte & 0x0F;
    if (count == 0x0F) {
        const auto intMarker = layout.readUnsigned(position, 1, end);
        if (!intMarker || (*intMarker & 0xF0) != 0x10 || (*intMarker & 0x0F) > 3) {
            return std::nullopt;
        }
        const auto value = layout.readUnsigned(position + 1, 1 << (*intMarker & 0x0F), end);
        if (!value) {
            return std::nullopt;
        }
        count = *value;
        position += 1 + (1u << (*intMarker & 0x0F));
    }
    if (!container) {
        const uint64_t unit = kind == 0x60 ? 2 : 1;
        if (count > (end - position) / unit) {
            return std::nullopt;
        }
        if (text) {
            // The library keeps a NUL character inside a string or key and aborts the process
            // when it is read back; such a document is refused here instead.
            for (uint64_t i = 0; i < count; ++i) {
                if (layout.readUnsigned(position + i * unit, static_cast<int>(unit), end) ==
                    uint64_t{0}) {
                    return std::nullopt;
                }
            }
        }
        return Object{0, 0, ownCost(kind, count), count * unit};
    }
    const uint64_t references = kind == 0xD0 ? count * 2 : count;
    const uint64_t available = end - position;
    if (count > end || references > available / static_cast<uint64_t>(layout.referenceSize())) {
        return std::nullopt;
    }
    return Object{position, references, ownCost(kind, count), 0};
}

// The object `object`'s `index`th reference; nothing when it names no object.
std::optional<uint64_t> referenceOf(const Layout& layout, const Object& object, uint64_t index) {
    return layout.referenceAt(object.referencesAt, index);
}

/// What decoding one object builds, itself and everything below it, every use counted.
struct Cost {
    int depth = 0; // containers on the longest path down, itself included
    quint64 values = 0;
    quint64 textBytes = 0;
    quint64 bytes = 0;
};

/// One object in the walk: where the walk stands with it, and its cost once it is done. The walk
/// keeps one for every object the document names, so it is kept small: the limits of a document
/// the walk takes are below 2^32 (`walkLimits`), and so is every cost it records.
struct Walked {
    enum : uint8_t { kUnseen, kOnPath, kDone } state = kUnseen;
    uint8_t depth = 0;
    quint32 values = 0;
    quint32 textBytes = 0;
    quint32 bytes = 0;

    Cost cost() const { return {depth, values, textBytes, bytes}; }
    static Walked done(const Cost& cost) {
        return {kDone, static_cast<uint8_t>(cost.depth), static_cast<quint32>(cost.values),
                static_cast<quint32>(cost.textBytes), static_cast<quint32>(cost.bytes)};
    }
};
static_assert(sizeof(Walked) == 16);
/// Records of this many objects are kept on the walk's stack.
constexpr uint64_t kWalkedOnStack = 32;

/// `limits`, each kept below 2^32 so that a `Walked` holds any cost within them (a document that
/// decodes to gigabytes is refused as any other beyond its limits).
QFPropertyListBounds::Limits walkLimits(QFPropertyListBounds::Limits limits) {
    constexpr quint64 kMost = std::numeric_limits<quint32>::max();
    limits.maxDepth = std::min(limits.maxDepth, int{std::numeric_limits<uint8_t>::max()} - 1);
    limits.maxValues = std::min(limits.maxValues, kMost);
    limits.maxTextBytes = std::min(limits.maxTextBytes, kMost);
    limits.maxCost = std::min(limits.maxCost, kMost);
    return limits;
}

} // namespace

QFPropertyListBounds::Limits QFPropertyListBounds::forSize(qsizetype size, int maxDepth) {
    const quint64 bytes = size > 0 ? static_cast<quint64>(size) : 0;
    return {maxDepth, bytes, kFreeTextBytes + kTextBytesPerByte * bytes,
            kFreeCost + kCostPerByte * bytes, kFreeKeyComparisons + kKeyComparisonsPerByte * bytes};
}

quint64 QFPropertyListBounds::binaryWalkMemory(const QByteArray& data) {
    const std::optional<Layout> layout = Layout::of(data);
    return layout && layout->objectCount() > kWalkedOnStack
               ? QFDecodedCost::chunk(layout->objectCount() * sizeof(Walked))
               : 0;
}

std::optional<quint64> QFPropertyListBounds::binaryCost(const QByteArray& data,
                                                        const Limits& documentLimits) {
    const Limits limits = walkLimits(documentLimits);
    const std::optional<Layout> layout = Layout::of(data);
    const quint64 walkMemory = binaryWalkMemory(data);
    // A table of objects larger than the decoding may take is refused before the walk takes it.
    if (!layout || walkMemory > limits.maxCost) {
        return std::nullopt;
    }
    // Depth-first with an explicit stack; every object's cost is worked out once, when its last
    // child is done, and a parent adds it again for every reference it holds.
    // Kept on the stack for the small documents of the command channel's everyday frames.
    QVarLengthArray<Walked, kWalkedOnStack> objects(static_cast<qsizetype>(layout->objectCount()));
    struct Frame {
        uint64_t object;
        Object contents;
        uint64_t next = 0;
    };
    QVarLengthArray<Frame, 16> path;
    const auto enter = [&](uint64_t object) {
        auto contents = readObject(*layout, object);
        if (!contents) {
            return false;
        }
        objects[static_cast<qsizetype>(object)].state = Walked::kOnPath;
        path.push_back({object, std::move(*contents), 0});
        // The path holds containers and at most one leaf at its end.
        return static_cast<int>(path.size()) <= limits.maxDepth + 1;
    };
    if (!enter(layout->topObject())) {
        return std::nullopt;
    }
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next < frame.contents.references) {
            const std::optional<uint64_t> reference =
                referenceOf(*layout, frame.contents, frame.next++);
            if (!reference) {
                return std::nullopt;
            }
            const uint64_t child = *reference;
            const auto seen = objects[static_cast<qsizetype>(child)].state;
            if (seen == Walked::kOnPath) {
                return std::nullopt; // a cycle
            }
            if (seen == Walked::kUnseen && !enter(child)) {
                return std::nullopt;
            }
            continue;
        }
        // Each child's cost is within the limit, so no sum below can overflow before it is found
        // over it.
        const auto over = [&limits](const Cost& cost) {
            return cost.values > limits.maxValues || cost.textBytes > limits.maxTextBytes ||
                   cost.bytes > limits.maxCost;
        };
        Cost cost{0, 1, frame.contents.textBytes, frame.contents.ownCost};
        for (uint64_t i = 0; i < frame.contents.references; ++i) {
            // Every reference was found good on the way down.
            const Cost below =
                objects[static_cast<qsizetype>(*referenceOf(*layout, frame.contents, i))].cost();
            cost.depth = std::max(cost.depth, below.depth);
            cost.values += below.values;
            cost.textBytes += below.textBytes;
            cost.bytes += below.bytes;
            if (over(cost)) {
                return std::nullopt;
            }
        }
        const bool container = frame.contents.references > 0;
        cost.depth += container ? 1 : 0;
        if (cost.depth > limits.maxDepth || over(cost)) {
            return std::nullopt;
        }
        objects[static_cast<qsizetype>(frame.object)] = Walked::done(cost);
        path.pop_back();
    }
    const quint64 built = objects[static_cast<qsizetype>(layout->topObject())].bytes;
    // The walk's records are given back before the library builds anything.
    return std::max(walkMemory, built) + QFDecodedCost::kPassing;
}

namespace {

/// An array or dictionary the XML walk is inside of.
struct OpenContainer {
    bool dictionary = false;
    quint64 items = 0;         // values of an array, keys of a dictionary
    QFDictionaryKeyTable keys; // a dictionary's
};

/// The XML walk's running account; each step is false once the document is over the limits.
class XMLAccount {
public:
    explicit XMLAccount(const QFPropertyListBounds::Limits& limits) : m_limits(limits) {}

    bool open(bool dictionary) {
        if (!value(0)) {
            return false;
        }
        m_open.push_back({dictionary, 0, {}});
        return static_cast<int>(m_open.size()) <= m_limits.maxDepth;
    }
    bool close() {
        if (m_open.empty()) {
            return true; // a stray closing tag: the parser refuses it
        }
        const bool dictionary = m_open.back().dictionary;
        const quint64 items = m_open.back().items;
        m_walkHeld -= m_open.back().keys.memory();
        m_open.pop_back();
        return add(dictionary ? QFDecodedCost::xmlDictionary(items) : QFDecodedCost::array(items));
    }
    /// A value in the innermost container (or at the top) taking `cost` itself.
    bool value(quint64 cost) {
        if (!m_open.empty() && !m_open.back().dictionary) {
            ++m_open.back().items;
        }
        return add(cost);
    }
    /// A key of the innermost dictionary, written as `raw` in the document.
    bool key(QByteArrayView raw) {
        if (!m_open.empty() && m_open.back().dictionary) {
            OpenContainer& open = m_open.back();
            ++open.items;
            m_walkHeld -= open.keys.memory();
            m_comparisons += open.keys.add(raw);
            m_walkHeld += open.keys.memory();
            m_walkPeak = std::max(m_walkPeak, m_walkHeld);
        }
        return m_comparisons <= m_limits.maxKeyComparisons &&
               add(QFDecodedCost::kMapEntry + QFDecodedCost::text(raw.size(), raw.size()));
    }
    bool add(quint64 cost) {
        m_cost += cost;
        return m_cost <= m_limits.maxCost;
    }
    /// Containers a truncated document left open still cost what they hold.
    bool closeAll() {
        while (!m_open.empty()) {
            if (!close()) {
                return false;
            }
        }
        return true;
    }
    /// What decoding the document takes at its peak: the walk's own tables of keys, given back
    /// before the library builds anything, or what it builds.
    quint64 cost() const { return std::max(m_walkPeak, m_cost) + QFDecodedCost::kPassing; }

private:
    const QFPropertyListBounds::Limits m_limits;
    std::vector<OpenContainer> m_open;
    quint64 m_cost = 0;
    quint64 m_comparisons = 0;
    quint64 m_walkHeld = 0; // the open dictionaries' tables of keys
    quint64 m_walkPeak = 0;
};

bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::optional<quint64> QFPropertyListBounds::xmlCost(const QByteArray& data, const Limits& limits) {
    XMLAccount account(limits);
    // Where the text of the string, key or data element that is open starts; -1 when none is.
    qsizetype textStart = -1;
    qsizetype position = 0;
    while ((position = data.indexOf('<', position)) >= 0) {
        const char* tag = data.constData() + position;
        const qsizetype rest = data.size() - position;
        const auto startsWith = [&](const char* prefix) {
            const qsizetype length = static_cast<qsizetype>(std::strlen(prefix));
            return rest >= length && std::memcmp(tag, prefix, static_cast<size_t>(length)) == 0;
        };
        // A comment is skipped whole, and so is character data inside a text element (it counts
        // as its text). Elsewhere character data is walked through: what the parser might make
        // of it is counted rather than missed. Unterminated, the parser refuses the document.
        const char* skipTo = startsWith("<!--")                          ? "-->"
                             : textStart >= 0 && startsWith("<![CDATA[") ? "]]>"
                                                                         : nullptr;
        if (skipTo) {
            const qsizetype end = data.indexOf(skipTo, position + 4);
            if (end < 0) {
                break;
            }
            position = end + 3;
            continue;
        }
        const qsizetype close = data.indexOf('>', position);
        if (close < 0) {
            break;
        }
        const bool closing = rest > 1 && tag[1] == '/';
        qsizetype nameEnd = position + (closing ? 2 : 1);
        while (nameEnd < close && isNameCharacter(data[nameEnd])) {
            ++nameEnd;
        }
        const qsizetype nameStart = position + (closing ? 2 : 1);
        const QByteArrayView name(data.constData() + nameStart, nameEnd - nameStart);
        const bool selfClosing = !closing && data[close - 1] == '/';
        const bool container = name == "array" || name == "dict";
        const bool text = name == "string" || name == "key" || name == "data";
        bool within = true;
        if (closing) {
            if (container) {
                within = account.close();
            } else if (text && textStart >= 0) {
                // Entities and base64 only ever shrink the text the library keeps.
                const QByteArrayView raw(data.constData() + textStart, position - textStart);
                const auto bytes = static_cast<quint64>(raw.size());
                within = name == "key"    ? account.key(raw)
                         : name == "data" ? account.value(QFDecodedCost::data(bytes))
                                          : account.value(QFDecodedCost::text(bytes, bytes));
                textStart = -1;
            }
        } else if (container) {
            within = account.open(name == "dict") && (!selfClosing || account.close());
        } else if (text) {
            if (!selfClosing) {
                textStart = close + 1;
            } else {
                within = name == "key"    ? account.key({})
                         : name == "data" ? account.value(QFDecodedCost::data(0))
                                          : account.value(QFDecodedCost::text(0, 0));
            }
        } else if (!name.isEmpty() && name != "plist") {
            // A number, a boolean or a date; anything else the parser refuses, after building
            // what came before it.
            within = account.value(QFDecodedCost::scalar(name == "date"));
        }
        if (!within) {
            return std::nullopt;
        }
        position = close + 1;
    }
    if (!account.closeAll()) {
        return std::nullopt;
    }
    return account.cost();
}
