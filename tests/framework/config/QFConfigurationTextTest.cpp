/** @brief Tokenising, quoting and number reading of configuration lines. */
#include "framework/config/QFConfigurationText.h"

#include <gtest/gtest.h>

namespace {

// Tokenising and quoting must get the same comment characters, or a written parameter could be cut
// at a character the writer did not protect.
const QString kComments = QStringLiteral("#;");
const QString kQuotes = QStringLiteral("\"'");

// An empty list means either that the line holds no tokens or that it is longer than maxLength.
QStringList tokens(const QString& line, int maxLength = 1024) {
    return QFConfigurationText::tokenise(line, kComments, kQuotes, maxLength);
}

QString quoted(const QStringList& parameters) {
    // Writes with double quotes only, while reading accepts both kinds, so a single quote in a
    // parameter needs care as well.
    return QFConfigurationText::quote(parameters, kComments, QLatin1Char('"'));
}

struct TokenCase {
    const char* line;
    QStringList expected;
};

TEST(QFConfigurationText, TokenisesQuotesEscapesAndComments) {
    // A quote can open in the middle of a token, so ab"c d"e gives one token, abc de. An empty
    // quoted pair gives no token, an unclosed quote runs to the end of the line, and a backslash
    // at the very end is dropped. A comment character ends the line even inside a word: "x a;b"
    // gives x and a.
    const TokenCase cases[] = {
        {"remote  vpn.example 443 # primary",
         {QStringLiteral("remote"), QStringLiteral("vpn.example"), QStringLiteral("443")}},
        {"ab\"c d\"e", {QStringLiteral("abc de")}},
        {"remote \"a b\" 'c\"d'",
         {QStringLiteral("remote"), QStringLiteral("a b"), QStringLiteral("c\"d")}},
        {"x \"\" y", {QStringLiteral("x"), QStringLiteral("y")}},
        {"x \"unclosed # not a comment",
         {QStringLiteral("x"), QStringLiteral("unclosed # not a comment")}},
        {"x \\# y", {QStringLiteral("x"), QStringLiteral("#"), QStringLiteral("y")}},
        {"x \"a\\\"b\"", {QStringLiteral("x"), QStringLiteral("a\"b")}},
        {"x 'it\"s'", {QStringLiteral("x"), QStringLiteral("it\"s")}},
        {"x trailing\\", {QStringLiteral("x"), QStringLiteral("trailing")}},
        {"x a;b", {QStringLiteral("x"), QStringLiteral("a")}},
        {"# whole comment", {}},
        {"; whole comment", {}},
        {"   ", {}},
    };
    for (const TokenCase& c : cases) {
        EXPECT_EQ(tokens(QString::fromUtf8(c.line)), c.expected) << c.line;
    }
}

TEST(QFConfigurationText, UnicodeSpacesSeparateTokens) {
    EXPECT_EQ(tokens(QStringLiteral("a\u00A0b\u3000c\tb")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                           QStringLiteral("b")}));
}

TEST(QFConfigurationText, LineLengthLimitIsInclusive) {
    // "remote " is 7 characters, and 7 + 1017 = 1024, exactly the default limit.
    const QString exact = QStringLiteral("remote ") + QString(1017, QLatin1Char('x'));
    ASSERT_EQ(exact.size(), 1024);
    EXPECT_EQ(tokens(exact).size(), 2);
    // One character more drops the whole line; it is not shortened to fit.
    EXPECT_TRUE(tokens(exact + QLatin1Char('x')).isEmpty());
}

TEST(QFConfigurationText, SplitsLinesAtEveryNewlineCharacter) {
    // "\r\n" counts as one break, while "\n\n" leaves an empty line between its neighbours.
    EXPECT_EQ(QFConfigurationText::splitLines(QStringLiteral("a\r\nb\rc\u2028d\n\ne")),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                           QStringLiteral("d"), QString(), QStringLiteral("e")}));
}

TEST(QFConfigurationText, QuotesOnlyWhatNeedsIt) {
    // Quotes go around a parameter with a space; without one, a quote character inside it is only
    // escaped.
    EXPECT_EQ(quoted({QStringLiteral("a b"), QStringLiteral("c\"d")}),
              QStringLiteral("\"a b\" c\\\"d"));
    // Outside quotes both the single quote and the backslash need a backslash in front.
    EXPECT_EQ(quoted({QStringLiteral("it's"), QStringLiteral("back\\slash")}),
              QStringLiteral("it\\'s back\\\\slash"));
    // Inside double quotes the single quote stands for itself, and a comment character alone is
    // enough to need quoting.
    EXPECT_EQ(quoted({QStringLiteral("it's here"), QStringLiteral("x#y")}),
              QStringLiteral("\"it's here\" \"x#y\""));
    // A line break inside a parameter would start a new command when read back, so it is written
    // as a space.
    EXPECT_EQ(quoted({QStringLiteral("two\nlines")}), QStringLiteral("\"two lines\""));
    // An empty parameter is written as nothing between two spaces, so reading this back gives two
    // tokens, not three.
    EXPECT_EQ(quoted({QStringLiteral("a"), QString(), QStringLiteral("b")}),
              QStringLiteral("a  b"));
}

TEST(QFConfigurationText, QuotedParametersReadBack) {
    // Parameters made of the characters the reader treats specially: quotes, backslashes, comment
    // characters and a leading no-break space.
    const QStringList hard = {QStringLiteral("a b"),     QStringLiteral("\\"),
                              QStringLiteral("'\"'"),    QStringLiteral("#;"),
                              QStringLiteral("x\\ y\""), QStringLiteral("\u00A0lead")};
    EXPECT_EQ(tokens(quoted(hard)), hard);
}

TEST(QFConfigurationText, ReadsLeadingNumbers) {
    EXPECT_EQ(QFConfigurationText::leadingInteger(QStringLiteral("  443abc")), 443);
    EXPECT_EQ(QFConfigurationText::leadingInteger(QStringLiteral("-5")), -5);
    EXPECT_EQ(QFConfigurationText::leadingInteger(QStringLiteral("abc")), 0);
    // Numbers too large for 64 bits stop at the limit and do not wrap around.
    EXPECT_EQ(QFConfigurationText::leadingInteger(QStringLiteral("99999999999999999999999")),
              std::numeric_limits<qint64>::max());
    EXPECT_EQ(QFConfigurationText::leadingInteger(QStringLiteral("-99999999999999999999999")),
              std::numeric_limits<qint64>::min());
    // Reads the longest number at the start, 2.5e2, and stops at the x. An exponent without digits
    // before it, as in "e5", is no number and gives 0.
    EXPECT_DOUBLE_EQ(QFConfigurationText::leadingDouble(QStringLiteral(" 2.5e2x")), 250.0);
    EXPECT_DOUBLE_EQ(QFConfigurationText::leadingDouble(QStringLiteral("-.5")), -0.5);
    EXPECT_DOUBLE_EQ(QFConfigurationText::leadingDouble(QStringLiteral("e5")), 0.0);
}

TEST(QFConfigurationText, PortsOutsideTheRangeTakeTheFallback) {
    EXPECT_EQ(QFConfigurationText::portOrDefault(QStringLiteral("443"), 7), 443);
    EXPECT_EQ(QFConfigurationText::portOrDefault(QStringLiteral("65535"), 7), 65535);
    EXPECT_EQ(QFConfigurationText::portOrDefault(QStringLiteral("65536"), 7), 7);
    // This is 4294967296 + 443, so cutting it to 32 bits would turn it into the valid port 443.
    EXPECT_EQ(QFConfigurationText::portOrDefault(QStringLiteral("4294967739"), 7), 7);
    EXPECT_EQ(QFConfigurationText::portOrDefault(QStringLiteral("0"), 7), 7);
    EXPECT_EQ(QFConfigurationText::portOrDefault(QString(), 7), 7);
}

TEST(QFConfigurationText, RefusesInvalidUtf8) {
    // The literal is split because a b right after \xff would be read as another hex digit. The
    // length of 3 covers a, the invalid byte and b.
    EXPECT_FALSE(QFConfigurationText::decodeUtf8(QByteArray("a\xff"
                                                            "b",
                                                            3)));
    // A leading byte order mark is removed; otherwise it would become part of the first command's
    // name.
    EXPECT_EQ(QFConfigurationText::decodeUtf8(QByteArray("\xef\xbb\xbfremote x")),
              QStringLiteral("remote x"));
}

} // namespace
