/*
 * Splits configuration text into lines and tokens, writes parameters back as text and reads
 * numbers leniently from the start of a string. tokenise and quote belong together: what quote
 * escapes or encloses must be what tokenise would otherwise treat as special, so a change to one
 * needs the same change in the other. The functions keep no state.
 */
#include "framework/config/QFConfigurationText.h"

#include <QStringDecoder>

#include <charconv>
#include <limits>

bool QFConfigurationText::isNewline(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

QStringList QFConfigurationText::splitLines(const QString& text) {
    QString unified = text;
    // Done before splitting, since CR and LF each end a line: "a\r\nb" would otherwise give an
    // empty line between "a" and "b".
    unified.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < unified.size(); ++i) {
        if (isNewline(unified.at(i))) {
            lines.append(unified.mid(start, i - start));
            start = i + 1;
        }
    }
    // The rest is appended even when empty, so text that ends with a newline yields a final empty
    // line, and empty text yields one empty line.
    lines.append(unified.mid(start));
    return lines;
}

// One pass with two flags. With "#" as comment and the double quote as quote character, the line
// a"b c"d # x gives the single token "ab cd". A quote left open simply runs to the end of the
// line.
QStringList QFConfigurationText::tokenise(const QString& line, const QString& commentSet,
                                          const QString& quoteSet, int maxLength) {
    if (line.size() > maxLength) {
        return {};
    }
    const QString trimmed = line.trimmed();
    QStringList tokens;
    QString token;
    bool escaped = false;
    bool quoted = false;
    QChar quoteCharacter;
    for (const QChar c : trimmed) {
        // Tested before the quote state, so a backslash also escapes inside quotes. The backslash
        // itself is dropped unless another one precedes it.
        if (!escaped && c == QLatin1Char('\\')) {
            escaped = true;
        } else if (escaped || quoted) {
            // Only the character that opened the quote closes it; other quote characters inside
            // are ordinary text.
            if (!escaped && c == quoteCharacter) {
                quoted = false;
            } else {
                token.append(c);
            }
            escaped = false;
        } else if (quoteSet.contains(c)) {
            quoted = true;
            quoteCharacter = c;
        } else if (isWhitespace(c)) {
            if (!token.isEmpty()) {
                tokens.append(token);
                token.clear();
            }
        } else if (commentSet.contains(c)) {
            // A comment character ends the line even in the middle of a word: "a#b" gives "a",
            // which is still appended after the loop.
            break;
        } else {
            token.append(c);
        }
    }
    if (!token.isEmpty()) {
        tokens.append(token);
    }
    return tokens;
}

QString QFConfigurationText::quote(const QStringList& parameters, const QString& commentSet,
                                   QChar quote) {
    QStringList written;
    written.reserve(parameters.size());
    for (const QString& parameter : parameters) {
        bool plain = true;
        for (const QChar c : parameter) {
            if (isWhitespace(c) || commentSet.contains(c)) {
                plain = false;
                break;
            }
        }
        QString out;
        out.reserve(parameter.size() + 2);
        if (plain) {
            for (const QChar c : parameter) {
                // Outside quotes either kind of quote character could open a quote when read back,
                // so both are escaped: a"b is written as a\"b.
                if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                    out.append(QLatin1Char('\\'));
                }
                out.append(c);
            }
        } else {
            out.append(quote);
            for (const QChar c : parameter) {
                // splitLines knows nothing of quotes, so a newline kept here would cut the
                // parameter in two and turn its rest into a line of its own.
                if (isNewline(c)) {
                    out.append(QLatin1Char(' '));
                    continue;
                }
                // Inside the quotes only the enclosing character is special, so the other kind
                // stays unescaped.
                if (c == QLatin1Char('\\') || c == quote) {
                    out.append(QLatin1Char('\\'));
                }
                out.append(c);
            }
            out.append(quote);
        }
        written.append(out);
    }
    return written.join(QLatin1Char(' '));
}

qint64 QFConfigurationText::leadingInteger(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && isWhitespace(text.at(i))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    // Accumulate towards the sign so that the most negative value is reachable, and saturate
    // instead of wrapping: a huge number must not turn into a small, valid-looking one.
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    for (; i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9');
         ++i) {
        const int digit = text.at(i).unicode() - u'0';
        if (negative) {
            // Dividing the limit avoids overflow in the test itself. On the positive side
            // 922337203685477580 followed by 7 still fits and by 8 saturates; a saturated value
            // stays there whatever digits follow.
            value = (value < (kMin + digit) / 10) ? kMin : value * 10 - digit;
        } else {
            value = (value > (kMax - digit) / 10) ? kMax : value * 10 + digit;
        }
    }
    return value;
}

// Finds the extent of the number by hand and converts just that part with from_chars, which does
// not depend on the locale and accepts no leading white space.
double QFConfigurationText::leadingDouble(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && isWhitespace(text.at(i))) {
        ++i;
    }
    const qsizetype start = i;
    auto isDigit = [&](qsizetype at) {
        return at < text.size() && text.at(at) >= QLatin1Char('0') &&
               text.at(at) <= QLatin1Char('9');
    };
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-'))) {
        ++i;
    }
    bool digits = false;
    while (isDigit(i)) {
        ++i;
        digits = true;
    }
    if (i < text.size() && text.at(i) == QLatin1Char('.')) {
        ++i;
        while (isDigit(i)) {
            ++i;
            digits = true;
        }
    }
    // A sign or a point alone is not a number.
    if (!digits) {
        return 0.0;
    }
    // The exponent is included only when it has a digit: "1.5e" and "1.5e+" both read as 1.5.
    qsizetype end = i;
    if (i < text.size() && (text.at(i) == QLatin1Char('e') || text.at(i) == QLatin1Char('E'))) {
        qsizetype e = i + 1;
        if (e < text.size() && (text.at(e) == QLatin1Char('+') || text.at(e) == QLatin1Char('-'))) {
            ++e;
        }
        if (isDigit(e)) {
            while (isDigit(e)) {
                ++e;
            }
            end = e;
        }
    }
    QByteArray number = QStringView(text).mid(start, end - start).toLatin1();
    const bool negative = number.startsWith('-');
    // from_chars accepts a leading minus but not a plus.
    if (number.startsWith('+')) {
        number.remove(0, 1);
    }
    double value = 0.0;
    const auto [rest, error] =
        std::from_chars(number.constData(), number.constData() + number.size(), value);
    (void)rest;
    if (error == std::errc::result_out_of_range) {
        // Too small underflows to zero, too large saturates to infinity, as strtod does.
        const bool tiny = number.contains("e-") || number.contains("E-");
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return negative ? -magnitude : magnitude;
    }
    return value;
}

int QFConfigurationText::portOrDefault(const QString& text, int fallback) {
    const qint64 value = leadingInteger(text);
    return (value < 1 || value > 65535) ? fallback : static_cast<int>(value);
}

std::optional<QString> QFConfigurationText::decodeUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    // decode returns an object that converts when it is assigned to the string, so hasError can be
    // asked only after this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

QStringList QFConfigurationText::names(std::initializer_list<const char*> latin1Names) {
    QStringList list;
    list.reserve(static_cast<qsizetype>(latin1Names.size()));
    for (const char* name : latin1Names) {
        list.append(QString::fromLatin1(name));
    }
    return list;
}
