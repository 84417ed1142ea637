/** @brief The lexical rules of connection configuration files: lines, tokens, quoting, numbers. */
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>

/// Pure functions shared by every configuration dialect. Lengths and positions count UTF-16 code
/// units, like the files' own limits. Thread-safe: no state.
class QFConfigurationText {
public:
    /// White space and newline characters: every Unicode separator (spaces, U+2028, U+2029), tab,
    /// U+000A to U+000D and U+0085.
    static bool isWhitespace(QChar c) { return c.isSpace(); }
    /// Characters that end a line: U+000A to U+000D, U+0085, U+2028, U+2029.
    static bool isNewline(QChar c);

    /// `text` with CR LF pairs turned into LF, split at every newline character. Two newline
    /// characters in a row give an empty line between them.
    static QStringList splitLines(const QString& text);

    /// Splits one line into tokens: white space separates them; an unescaped, unquoted character
    /// of `commentSet` ends the line; a character of `quoteSet` opens a quote that the same
    /// character closes (quotes do not end a token); a backslash makes the next unit ordinary.
    /// A line longer than `maxLength` gives no tokens at all. Empty tokens are never emitted.
    static QStringList tokenise(const QString& line, const QString& commentSet,
                                const QString& quoteSet, int maxLength);

    /// One parameter list as file text: plain parameters backslash-escape backslashes and quotes;
    /// parameters holding white space or comment characters are written inside `quote`, with
    /// newline characters turned into spaces. Parameters are separated by one space.
    static QString quote(const QStringList& parameters, const QString& commentSet, QChar quote);

    /// The leading decimal integer of `text` (leading white space, an optional sign, digits),
    /// saturated at the 64-bit limits; 0 when the text does not begin with a number.
    static qint64 leadingInteger(const QString& text);
    /// The leading decimal number of `text` (sign, digits, fraction, exponent); 0.0 when none.
    static double leadingDouble(const QString& text);
    /// A port number written in `text`: its leading integer when that is 1 to 65535, otherwise
    /// `fallback`. Numbers outside the port range are never truncated into it.
    static int portOrDefault(const QString& text, int fallback);

    /// A list of Latin-1 names, for the dialects' tables.
    static QStringList names(std::initializer_list<const char*> latin1Names);

    /// `bytes` as UTF-8 text (a leading byte-order mark dropped); none when not valid UTF-8.
    static std::optional<QString> decodeUtf8(const QByteArray& bytes);
};
