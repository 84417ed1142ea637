/** @brief Punycode (RFC 3492) over one label, with 32-bit overflow and malformed input reported. */
#include "framework/core/codecs/QFPunycode.h"

#include <cstdint>
#include <vector>

namespace {

// These parameters are part of the format. Changing one would make labels that other Punycode
// implementations read differently.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
constexpr std::uint32_t kMaxInt = 0xffffffffu;
constexpr char16_t kDelimiter = u'-';

// Computes the bias for the next number from the size of the last one, so that typical numbers
// take few digits. For delta 100000 and 10 points, not the first time: 50000 + 5000 = 55000,
// divided by 35 twice gives 44 with k = 72, and the result is 72 + 36 * 44 / 82 = 91.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta >> 1;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Clamps k - bias to 1 through 26. A digit below the threshold of its position is the last of its
// number, which is how numbers follow each other without separators.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) {
        return kTMin;
    }
    if (k >= bias + kTMax) {
        return kTMax;
    }
    return k - bias;
}

char16_t encodeDigit(std::uint32_t digit) {
    return digit < 26 ? char16_t(u'a' + digit) : char16_t(u'0' + digit - 26);
}

/// 0…35 for a letter (either case) or a digit; kBase for anything else.
std::uint32_t decodeDigit(char32_t c) {
    if (c >= U'0' && c <= U'9') {
        return c - U'0' + 26;
    }
    if (c >= U'a' && c <= U'z') {
        return c - U'a';
    }
    if (c >= U'A' && c <= U'Z') {
        return c - U'A';
    }
    return kBase;
}

} // namespace

// Handles the non-basic code points in ascending order, and within one value from left to right.
// Each is written as the number of steps a decoder takes from the last insertion to this one,
// counting every possible position for every code point value in between.
QString QFPunycode::encode(const QString& label) {
    const QList<uint> input = label.toUcs4();
    const auto length = static_cast<std::uint32_t>(input.size());
    QString output;
    for (uint c : input) {
        if (c < 0x80) {
            output.append(QChar(char16_t(c)));
        }
    }
    const auto basicCount = static_cast<std::uint32_t>(output.size());
    // Counts the code points dealt with, not the characters written, so the delimiter is left out.
    std::uint32_t handled = basicCount;
    if (basicCount > 0) {
        output.append(QChar(kDelimiter));
    }
    std::uint32_t n = kInitialN;
    std::uint32_t delta = 0;
    std::uint32_t bias = kInitialBias;
    while (handled < length) {
        // Finds the smallest code point still to be handled. There is one, because handled is less
        // than length.
        std::uint32_t m = kMaxInt;
        for (uint c : input) {
            if (c >= n && c < m) {
                m = c;
            }
        }
        // Compares by division, as the product in the next step could wrap around 32 bits before a
        // test on it could notice.
        if (m - n > (kMaxInt - delta) / (handled + 1)) {
            return QString();
        }
        delta += (m - n) * (handled + 1);
        n = m;
        for (uint c : input) {
            // A smaller code point already stands in the decoder's output, so passing it costs one
            // more position. An increment that wraps to zero is an overflow.
            if (c < n && ++delta == 0) {
                return QString();
            }
            if (c == n) {
                // Writes delta as digits with the least significant first. For "bücher" delta is
                // 745, which gives 10, 21 and 0 and the label "bcher-kva".
                std::uint32_t q = delta;
                for (std::uint32_t k = kBase;; k += kBase) {
                    const std::uint32_t t = threshold(k, bias);
                    if (q < t) {
                        break;
                    }
                    output.append(QChar(encodeDigit(t + (q - t) % (kBase - t))));
                    q = (q - t) / (kBase - t);
                }
                output.append(QChar(encodeDigit(q)));
                // The decoder calls adapt() with the same values after each insertion. The two
                // biases must stay equal, or the thresholds would differ.
                bias = adapt(delta, handled + 1, handled == basicCount);
                delta = 0;
                ++handled;
            }
        }
        // Accounts for the position after the last code point, then moves on to the next value.
        ++delta;
        ++n;
    }
    return output;
}

// Rebuilds the label by insertion: n is the current code point and i the position, and both only
// move forward through the numbers read from the input.
QString QFPunycode::decode(const QString& label) {
    const QList<uint> input = label.toUcs4();
    const auto length = static_cast<std::uint32_t>(input.size());
    std::uint32_t basicEnd = 0;
    for (std::uint32_t j = 0; j < length; ++j) {
        // The last delimiter counts, since the basic part may hold hyphens itself. One at index 0
        // leaves basicEnd at 0, is then read as a digit and makes the label malformed.
        if (input[j] == kDelimiter) {
            basicEnd = j;
        }
    }
    std::vector<char32_t> output;
    output.reserve(length);
    for (std::uint32_t j = 0; j < basicEnd; ++j) {
        if (input[j] >= 0x80) {
            return QString();
        }
        output.push_back(input[j]);
    }
    std::uint32_t n = kInitialN;
    std::uint32_t i = 0;
    std::uint32_t bias = kInitialBias;
    for (std::uint32_t in = basicEnd > 0 ? basicEnd + 1 : 0; in < length;) {
        const std::uint32_t oldI = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= length) {
                return QString();
            }
            const std::uint32_t digit = decodeDigit(input[in++]);
            if (digit >= kBase) {
                return QString();
            }
            if (digit > (kMaxInt - i) / w) {
                return QString();
            }
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t) {
                break;
            }
            // The threshold is at most 26, so the divisor is at least 10.
            if (w > kMaxInt / (kBase - t)) {
                return QString();
            }
            w *= kBase - t;
        }
        const auto count = static_cast<std::uint32_t>(output.size()) + 1;
        // After an insertion i is at least 1, so oldI is 0 for the first number only.
        bias = adapt(i - oldI, count, oldI == 0);
        if (i / count > kMaxInt - n) {
            return QString();
        }
        // Splits the running count into whole rounds, which raise n, and a position: for
        // "bcher-kva", 745 / 6 = 124 makes n 252, "ü", and the remainder 1 puts it after the "b".
        n += i / count;
        i %= count;
        // Only Unicode scalar values make a string; anything else is a malformed label.
        if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) {
            return QString();
        }
        output.insert(output.begin() + i, char32_t(n));
        // The search goes on behind the inserted code point.
        ++i;
    }
    // Built by hand: QString::fromUcs4 would take a leading U+FEFF for a byte-order mark and drop
    // it.
    QString result = QStringLiteral("");
    result.reserve(qsizetype(output.size()) * 2);
    for (char32_t c : output) {
        if (QChar::requiresSurrogates(c)) {
            result.append(QChar(QChar::highSurrogate(c)));
            result.append(QChar(QChar::lowSurrogate(c)));
        } else {
            result.append(QChar(char16_t(c)));
        }
    }
    return result;
}
