/** @brief Base64 in the standard and URL-safe alphabets, with our own lenient decoding rules. */
#include "framework/core/codecs/QFBase64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

// The position of a character is its 6-bit value, and encode() indexes this string directly, so
// the order of the characters must not change.
constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLSafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Marks a byte that is no digit of the alphabet. It must stay outside 0 to 63, the values that
// real characters map to.
constexpr std::uint8_t kSkip = 65;
/// Input bytes per line when lines are broken: 48 bytes give 64 characters.
constexpr qsizetype kLineInputBytes = 48;

using DecodingTable = std::array<std::uint8_t, 256>;

// Inverts an alphabet into a table indexed by byte. Every entry starts as kSkip, because the zero
// left by value-initialisation would read as the letter "A".
constexpr DecodingTable makeTable(const char* alphabet, bool urlSafe) {
    DecodingTable table{};
    for (auto& entry : table) {
        entry = kSkip;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    if (urlSafe) {
        // Tolerate standard-alphabet text for 63, but not for 62.
        table[static_cast<unsigned char>('/')] = 63;
    }
    return table;
}

constexpr DecodingTable kStandardTable = makeTable(kStandardAlphabet, false);
constexpr DecodingTable kURLSafeTable = makeTable(kURLSafeAlphabet, true);

// Collects 6 bits per character and writes three bytes for every four characters: "TWFu" gives 19,
// 22, 5, 46, which join to 0x4D616E, the bytes of "Man".
QByteArray decode(const QString& text, const DecodingTable& table) {
    QByteArray result;
    result.reserve(text.size() * 3 / 4 + 3);
    std::uint32_t group = 0;
    int count = 0;
    for (QChar c : text) {
        // Tested before the look-up, since a code unit above 0xFF would index past the table.
        // Bytes decoded so far are dropped.
        if (c.unicode() > 0x7f) {
            return QByteArray();
        }
        const std::uint8_t value = table[c.unicode()];
        // Padding is skipped like any other foreign character and does not end a group, so
        // characters after a "=" continue the group before it.
        if (value == kSkip) {
            continue;
        }
        group = (group << 6) | value;
        if (++count == 4) {
            result.append(static_cast<char>(group >> 16));
            result.append(static_cast<char>(group >> 8));
            result.append(static_cast<char>(group));
            group = 0;
            count = 0;
        }
    }
    // Two characters hold 12 bits: the upper 8 are the byte and the lower 4 are dropped unchecked.
    // "QQ" gives 0x410, hence 0x41.
    if (count == 2) {
        result.append(static_cast<char>(group >> 4));
    } else if (count == 3) {
        // Three characters hold 18 bits, two bytes and 2 spare bits. The cast to char keeps only
        // the low 8 bits of each shift.
        result.append(static_cast<char>(group >> 10));
        result.append(static_cast<char>(group >> 2));
    }
    return result;
}

QString encode(const QByteArray& data, const char* alphabet, bool separateLines) {
    const qsizetype n = data.size();
    if (n == 0) {
        return QStringLiteral("");
    }
    const auto* in = reinterpret_cast<const unsigned char*>(data.constData());
    QByteArray out;
    out.reserve((n + 2) / 3 * 4 + (separateLines ? (n / kLineInputBytes) * 2 : 0));
    // Without line breaks the whole input counts as one line, so the outer loop below runs at most
    // once.
    const qsizetype lineBytes = separateLines ? kLineInputBytes : n;
    const qsizetype whole = n - n % 3;
    qsizetype i = 0;
    while (i < whole) {
        // A line's 48 bytes are a multiple of 3, so a line never ends inside a group and i stays
        // at a group boundary.
        const qsizetype lineEnd = std::min(i + lineBytes, whole);
        for (; i < lineEnd; i += 3) {
            const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
            out.append(alphabet[(group >> 18) & 0x3f]);
            out.append(alphabet[(group >> 12) & 0x3f]);
            out.append(alphabet[(group >> 6) & 0x3f]);
            out.append(alphabet[group & 0x3f]);
        }
        // A break goes only between lines: 48 bytes end without one, while 49 bytes get one before
        // the padded last group.
        if (separateLines && i < n && i % kLineInputBytes == 0) {
            out.append("\r\n");
        }
    }
    const qsizetype rest = n - whole;
    // The missing low bits are filled with zeros: the single byte 0x41 splits into 16 and 16 and
    // becomes "QQ==".
    if (rest == 1) {
        out.append(alphabet[in[i] >> 2]);
        out.append(alphabet[(in[i] & 0x03) << 4]);
        out.append("==");
    } else if (rest == 2) {
        out.append(alphabet[in[i] >> 2]);
        out.append(alphabet[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)]);
        out.append(alphabet[(in[i + 1] & 0x0f) << 2]);
        out.append('=');
    }
    return QString::fromLatin1(out);
}

} // namespace

QByteArray QFBase64::dataFromBase64String(const QString& text) {
    return decode(text, kStandardTable);
}

QByteArray QFBase64::dataFromBase64URLSafeString(const QString& text) {
    return decode(text, kURLSafeTable);
}

QString QFBase64::base64EncodedString(const QByteArray& data) {
    return encode(data, kStandardAlphabet, true);
}

QString QFBase64::base64URLSafeEncodedString(const QByteArray& data) {
    return encode(data, kURLSafeAlphabet, false);
}

QString QFBase64::base64EncodedStringWithSeparateLines(const QByteArray& data, bool separateLines) {
    return encode(data, kStandardAlphabet, separateLines);
}
