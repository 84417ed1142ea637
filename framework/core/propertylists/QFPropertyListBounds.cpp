#include "framework/core/propertylists/QFPropertyListBounds.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr qsizetype kTrailerSize = 32;

// Big-endian unsigned integer of `size` bytes at `offset`; nothing when it lies outside `limit`.
std::optional<uint64_t> readUnsigned(const QByteArray& data, uint64_t offset, int size,
                                     uint64_t limit) {
    if (size < 1 || size > 8 || offset > limit || limit - offset < static_cast<uint64_t>(size)) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        value = (value << 8) | static_cast<uint8_t>(data[static_cast<qsizetype>(offset) + i]);
    }
    return value;
}

struct Trailer {
    int offsetSize = 0;
    int referenceSize = 0;
    uint64_t objectCount = 0;
    uint64_t topObject = 0;
    uint64_t offsetTable = 0;
    uint64_t objectsEnd = 0; // where the trailer starts
};

std::optional<Trailer> readTrailer(const QByteArray& data) {
    if (data.size() < 8 + kTrailerSize || !data.startsWith("bplist")) {
        return std::nullopt;
    }
    const uint64_t end = static_cast<uint64_t>(data.size());
    const uint64_t start = end - kTrailerSize;
    Trailer trailer;
    trailer.offsetSize = static_cast<uint8_t>(data[static_cast<qsizetype>(start) + 6]);
    trailer.referenceSize = static_cast<uint8_t>(data[static_cast<qsizetype>(start) + 7]);
    const auto count = readUnsigned(data, start + 8, 8, end);
    const auto top = readUnsigned(data, start + 16, 8, end);
    const auto table = readUnsigned(data, start + 24, 8, end);
    if (!count || !top || !table || trailer.offsetSize < 1 || trailer.offsetSize > 8 ||
        trailer.referenceSize < 1 || trailer.referenceSize > 8 || *top >= *count ||
        *table > start || (start - *table) / static_cast<uint64_t>(trailer.offsetSize) < *count) {
        return std::nullopt;
    }
    trailer.objectCount = *count;
    trailer.topObject = *top;
    trailer.offsetTable = *table;
    trailer.objectsEnd = start;
    return trailer;
}

/// One object as the walk needs it: the objects it refers to (a dictionary's keys, then its
/// values) and the bytes of text or data it holds itself.
struct Object {
    std::vector<uint64_t> children;
    uint64_t textBytes = 0;
};

// The object at `object`; nothing when it is malformed.
std::optional<Object> readObject(const QByteArray& data, const Trailer& trailer, uint64_t object) {
    const auto offset =
        readUnsigned(data, trailer.offsetTable + object * static_cast<uint64_t>(trailer.offsetSize),
                     trailer.offsetSize, trailer.objectsEnd);
    const auto markerByte =
        offset ? readUnsigned(data, *offset, 1, trailer.objectsEnd) : std::nullopt;
    if (!markerByte) {
        return std::nullopt;
    }
    const uint8_t kind = static_cast<uint8_t>(*markerByte & 0xF0);
    const bool container = kind == 0xA0 || kind == 0xC0 || kind == 0xD0;
    const bool text = kind == 0x50 || kind == 0x60 || kind == 0x70;
    if (!container && !text && kind != 0x40) {
        return Object{}; // a number, date, boolean or uid: nothing below it, no text
    }
    uint64_t position = *offset + 1;
    uint64_t count = *markerByte & 0x0F;
    if (count == 0x0F) {
        const auto intMarker = readUnsigned(data, position, 1, trailer.objectsEnd);
        if (!intMarker || (*intMarker & 0xF0) != 0x10 || (*intMarker & 0x0F) > 3) {
            return std::nullopt;
        }
        const auto value =
            readUnsigned(data, position + 1, 1 << (*intMarker & 0x0F), trailer.objectsEnd);
        if (!value) {
            return std::nullopt;
        }
        count = *value;
        position += 1 + (1u << (*intMarker & 0x0F));
    }
    if (!container) {
        const uint64_t unit = kind == 0x60 ? 2 : 1;
        if (count > (trailer.objectsEnd - position) / unit) {
            return std::nullopt;
        }
        if (text) {
            // The library keeps a NUL character inside a string or key and aborts the process
            // when it is read back; such a document is refused here instead.
            for (uint64_t i = 0; i < count; ++i) {
                if (readUnsigned(data, position + i * unit, static_cast<int>(unit),
                                 trailer.objectsEnd) == uint64_t{0}) {
                    return std::nullopt;
                }
            }
        }
        return Object{{}, count * unit};
    }
    const uint64_t references = kind == 0xD0 ? count * 2 : count;
    const uint64_t available = trailer.objectsEnd - position;
    if (count > trailer.objectsEnd || references > available / trailer.referenceSize) {
        return std::nullopt;
    }
    Object result;
    result.children.reserve(static_cast<size_t>(references));
    for (uint64_t i = 0; i < references; ++i) {
        const auto reference =
            readUnsigned(data, position + i * static_cast<uint64_t>(trailer.referenceSize),
                         trailer.referenceSize, trailer.objectsEnd);
        if (!reference || *reference >= trailer.objectCount) {
            return std::nullopt;
        }
        result.children.push_back(*reference);
    }
    return result;
}

/// What decoding one object builds, itself and everything below it, every use counted.
struct Cost {
    int depth = 0; // containers on the longest path down, itself included
    uint64_t values = 0;
    uint64_t textBytes = 0;
};

} // namespace

QFPropertyListBounds::Limits QFPropertyListBounds::forSize(qsizetype size, int maxDepth) {
    const uint64_t bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    return {maxDepth, bytes, kFreeTextBytes + kTextBytesPerByte * bytes};
}

bool QFPropertyListBounds::binaryWithin(const QByteArray& data, const Limits& limits) {
    const std::optional<Trailer> trailer = readTrailer(data);
    if (!trailer) {
        return false;
    }
    // Depth-first with an explicit stack; every object's cost is worked out once, when its last
    // child is done, and a parent adds it again for every reference it holds.
    enum : uint8_t { kUnseen, kOnPath, kDone };
    std::vector<uint8_t> state(static_cast<size_t>(trailer->objectCount), kUnseen);
    std::vector<Cost> costs(static_cast<size_t>(trailer->objectCount));
    struct Frame {
        uint64_t object;
        Object contents;
        size_t next = 0;
    };
    std::vector<Frame> path;
    const auto enter = [&](uint64_t object) {
        auto contents = readObject(data, *trailer, object);
        if (!contents) {
            return false;
        }
        state[static_cast<size_t>(object)] = kOnPath;
        path.push_back({object, std::move(*contents), 0});
        // The path holds containers and at most one leaf at its end.
        return static_cast<int>(path.size()) <= limits.maxDepth + 1;
    };
    if (!enter(trailer->topObject)) {
        return false;
    }
    while (!path.empty()) {
        Frame& frame = path.back();
        if (frame.next < frame.contents.children.size()) {
            const uint64_t child = frame.contents.children[frame.next++];
            const uint8_t seen = state[static_cast<size_t>(child)];
            if (seen == kOnPath) {
                return false; // a cycle
            }
            if (seen == kUnseen && !enter(child)) {
                return false;
            }
            continue;
        }
        // Each child's cost is within the limits, so no sum below can overflow before it is
        // found over them.
        Cost cost{0, 1, frame.contents.textBytes};
        for (const uint64_t child : frame.contents.children) {
            const Cost& below = costs[static_cast<size_t>(child)];
            cost.depth = std::max(cost.depth, below.depth);
            cost.values += below.values;
            cost.textBytes += below.textBytes;
            if (cost.values > limits.maxValues || cost.textBytes > limits.maxTextBytes) {
                return false;
            }
        }
        const bool container = !frame.contents.children.empty();
        cost.depth += container ? 1 : 0;
        if (cost.depth > limits.maxDepth || cost.values > limits.maxValues ||
            cost.textBytes > limits.maxTextBytes) {
            return false;
        }
        costs[static_cast<size_t>(frame.object)] = cost;
        state[static_cast<size_t>(frame.object)] = kDone;
        path.pop_back();
    }
    return true;
}

bool QFPropertyListBounds::xmlWithin(const QByteArray& data, int maxDepth) {
    int depth = 0;
    qsizetype position = 0;
    while ((position = data.indexOf('<', position)) >= 0) {
        const QByteArray rest = data.mid(position, 12);
        if (rest.startsWith("<!--")) {
            const qsizetype end = data.indexOf("-->", position + 4);
            if (end < 0) {
                return true; // unterminated: the parser refuses it
            }
            position = end + 3;
            continue;
        }
        if (rest.startsWith("<![CDATA[")) {
            const qsizetype end = data.indexOf("]]>", position + 9);
            if (end < 0) {
                return true;
            }
            position = end + 3;
            continue;
        }
        const qsizetype close = data.indexOf('>', position);
        if (close < 0) {
            return true;
        }
        const bool selfClosing = close > position && data[close - 1] == '/';
        if ((rest.startsWith("<array") || rest.startsWith("<dict")) && !selfClosing) {
            if (++depth > maxDepth) {
                return false;
            }
        } else if ((rest.startsWith("</array") || rest.startsWith("</dict")) && depth > 0) {
            --depth;
        }
        position = close + 1;
    }
    return true;
}
