/*
 * Decides whether a property list nests no deeper than a caller's limit, using loops instead of
 * recursion so that the input cannot exhaust the stack. For the binary form, the trailer is
 * checked first, since the later index arithmetic relies on it; then a depth-first walk asks for
 * the references of one object at a time and keeps its own stack of frames. Object indexes tie the
 * steps together: they select an entry of the offset table and the slots holding an object's state
 * and depth. The XML form needs no tree: one pass over the tags keeps a running count.
 */
#include "framework/core/propertylists/QFPropertyListDepth.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr qsizetype kTrailerSize = 32;

// Big-endian unsigned integer of `size` bytes at `offset`; nothing when it lies outside `limit`.
std::optional<uint64_t> readUnsigned(const QByteArray& data, uint64_t offset, int size,
                                     uint64_t limit) {
    // The order matters: once `offset` is known not to exceed `limit`, the subtraction cannot
    // wrap, whereas `offset + size` could for a huge offset taken from the document.
    if (size < 1 || size > 8 || offset > limit || limit - offset < static_cast<uint64_t>(size)) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
        // The cast to an unsigned byte prevents sign extension of bytes from 0x80 up. Bytes 01 02
        // give (1 << 8) | 2 = 258.
        value = (value << 8) | static_cast<uint8_t>(data[static_cast<qsizetype>(offset) + i]);
    }
    return value;
}

// Once returned by `readTrailer`, both sizes are 1 to 8, `topObject` is below `objectCount`, and
// the whole offset table lies before `objectsEnd`.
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
    // The size checks come before the division, so it never divides by zero. Dividing also avoids
    // overflow in count times size: a table 10 bytes before the trailer with 2-byte offsets allows
    // at most 5 objects. This ties the object count to the document's size, and so the vectors
    // allocated from it.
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

// The objects a container refers to; empty for a leaf; nothing when the object is malformed.
std::optional<std::vector<uint64_t>> children(const QByteArray& data, const Trailer& trailer,
                                              uint64_t object) {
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
    if (!container && !text) {
        return std::vector<uint64_t>{}; // a leaf: nothing below it
    }
    uint64_t position = *offset + 1;
    uint64_t count = *markerByte & 0x0F;
    // A low nibble of 15 means the count follows as an integer object of 1, 2, 4 or 8 bytes. For
    // AF 11 01 00 the marker 11 announces two bytes, the count is 256, and `position` moves on by
    // 3 to the first reference.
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
    if (text) {
        // The library keeps a NUL character inside a string or key and aborts the process when
        // it is read back; such a document is refused here instead.
        const uint64_t unit = kind == 0x60 ? 2 : 1;
        if (count > (trailer.objectsEnd - position) / unit) {
            return std::nullopt;
        }
        // Units are compared whole, so the two-byte character 00 41 reads as 65 and passes despite
        // its zero byte.
        for (uint64_t i = 0; i < count; ++i) {
            if (readUnsigned(data, position + i * unit, static_cast<int>(unit),
                             trailer.objectsEnd) == uint64_t{0}) {
                return std::nullopt;
            }
        }
        return std::vector<uint64_t>{};
    }
    const uint64_t references = kind == 0xD0 ? count * 2 : count;
    const uint64_t available = trailer.objectsEnd - position;
    // Doubling a dictionary's count can wrap: 2^63 entries would give 0 references. The test on
    // `count` itself catches that, and the second bounds the reservation below by the bytes
    // present.
    if (count > trailer.objectsEnd || references > available / trailer.referenceSize) {
        return std::nullopt;
    }
    std::vector<uint64_t> result;
    result.reserve(static_cast<size_t>(references));
    for (uint64_t i = 0; i < references; ++i) {
        const auto reference =
            readUnsigned(data, position + i * static_cast<uint64_t>(trailer.referenceSize),
                         trailer.referenceSize, trailer.objectsEnd);
        // Callers use the reference as an index into per-object vectors without checking it again.
        if (!reference || *reference >= trailer.objectCount) {
            return std::nullopt;
        }
        result.push_back(*reference);
    }
    return result;
}

} // namespace

bool QFPropertyListDepth::binaryWithin(const QByteArray& data, int maxDepth) {
    const std::optional<Trailer> trailer = readTrailer(data);
    if (!trailer) {
        return false;
    }
    // Depth-first with an explicit stack; every object's depth (containers on the longest path
    // below it, itself included) is computed once, so shared objects cost nothing twice.
    enum : uint8_t { kUnseen, kOnPath, kDone };
    std::vector<uint8_t> state(static_cast<size_t>(trailer->objectCount), kUnseen);
    std::vector<int> depth(static_cast<size_t>(trailer->objectCount), 0);
    struct Frame {
        uint64_t object;
        std::vector<uint64_t> children;
        size_t next = 0;
    };
    std::vector<Frame> path;
    // Reads an object and puts it on the path; false when it is malformed or the path grows too
    // long. With `maxDepth` 2, a third entry may be a leaf, but a fourth is refused.
    const auto enter = [&](uint64_t object) {
        auto below = children(data, *trailer, object);
        if (!below) {
            return false;
        }
        state[static_cast<size_t>(object)] = kOnPath;
        path.push_back({object, std::move(*below), 0});
        // The path holds containers and at most one leaf at its end.
        return static_cast<int>(path.size()) <= maxDepth + 1;
    };
    if (!enter(trailer->topObject)) {
        return false;
    }
    while (!path.empty()) {
        // `enter` may reallocate `path` and invalidate this reference, so `frame` must not be used
        // after that call; the loop fetches it afresh.
        Frame& frame = path.back();
        if (frame.next < frame.children.size()) {
            const uint64_t child = frame.children[frame.next++];
            const uint8_t seen = state[static_cast<size_t>(child)];
            if (seen == kOnPath) {
                return false; // a cycle
            }
            if (seen == kUnseen && !enter(child)) {
                return false;
            }
            continue;
        }
        int deepest = 0;
        // By now every child is done, so its depth is final.
        for (const uint64_t child : frame.children) {
            deepest = std::max(deepest, depth[static_cast<size_t>(child)]);
        }
        const bool container = !frame.children.empty();
        depth[static_cast<size_t>(frame.object)] = deepest + (container ? 1 : 0);
        // Path length alone misses shared objects. With `maxDepth` 2, let T hold X and Y, Y hold
        // X, and X hold a leaf: X is finished under T and not entered again under Y, so the path
        // never exceeds 3 entries, yet the depths come to X 1, Y 2, T 3, and T is refused.
        if (depth[static_cast<size_t>(frame.object)] > maxDepth) {
            return false;
        }
        state[static_cast<size_t>(frame.object)] = kDone;
        path.pop_back();
    }
    return true;
}

bool QFPropertyListDepth::xmlWithin(const QByteArray& data, int maxDepth) {
    int depth = 0;
    qsizetype position = 0;
    while ((position = data.indexOf('<', position)) >= 0) {
        const QByteArray rest = data.mid(position, 12);
        if (rest.startsWith("<!--")) {
            // Jumping to the terminator keeps tags written inside a comment out of the count.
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
        // An element such as `<array/>` has no closing tag to lower the count again, so it must
        // not raise it.
        const bool selfClosing = close > position && data[close - 1] == '/';
        if ((rest.startsWith("<array") || rest.startsWith("<dict")) && !selfClosing) {
            if (++depth > maxDepth) {
                return false;
            }
        } else if ((rest.startsWith("</array") || rest.startsWith("</dict")) && depth > 0) {
            // Without the guard on `depth`, `</dict><array>` would go to -1 and back to 0, hiding
            // one open level.
            --depth;
        }
        position = close + 1;
    }
    return true;
}
