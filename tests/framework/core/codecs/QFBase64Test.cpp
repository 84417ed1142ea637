/** @brief Tests of QFBase64 against known vectors, line breaking and lenient decoding. */
#include "framework/core/codecs/QFBase64.h"
#include "tests/support/TestText.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

// The same encoded text is expected from both alphabets, which works only while no entry needs
// value 62 or 63, the two that the alphabets write differently.
struct Vector {
    const char* plain;
    const char* encoded;
};

TEST(QFBase64Test, KnownVectorsBothWays) {
    // RFC 4648, section 10.
    const Vector vectors[] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
    for (const Vector& v : vectors) {
        const QByteArray plain(v.plain);
        EXPECT_EQ(QFBase64::base64EncodedString(plain), s(v.encoded)) << v.plain;
        EXPECT_EQ(QFBase64::base64URLSafeEncodedString(plain), s(v.encoded)) << v.plain;
        EXPECT_EQ(QFBase64::dataFromBase64String(s(v.encoded)), plain) << v.encoded;
        EXPECT_EQ(QFBase64::dataFromBase64URLSafeString(s(v.encoded)), plain) << v.encoded;
    }
}

// Characters outside the chosen alphabet are dropped and the remaining 6-bit values joined; bits
// short of a full byte are discarded. "Y" carries 6 bits and so gives nothing, while "YWI" carries
// 18 and gives two bytes.
TEST(QFBase64Test, LenientDecoding) {
    struct Case {
        const char* text;
        // A null and an empty QByteArray compare equal, so "" and QByteArray() both just mean that
        // no bytes come out.
        QByteArray standard;
        QByteArray urlSafe;
    };
    // In "+/8=" the URL-safe decoder keeps only "/8", values 63 and 60: the first 8 of those 12
    // bits are 0xff and the last 4 are dropped.
    const Case cases[] = {
        {"YWJj", "abc", "abc"},
        {"YWI", "ab", "ab"},
        {"YWI=", "ab", "ab"},
        {"Y", "", ""},
        {"YWJj\r\n", "abc", "abc"},
        {"YWJj=", "abc", "abc"},
        {"====", "", ""},
        {" Y W\tJ\nj ", "abc", "abc"},
        {"YW=Jj", "abc", "abc"}, // text after "=" continues the stream
        {"+/8=", QByteArray("\xfb\xff", 2), QByteArray("\xff", 1)},     // URL-safe skips "+"
        {"-_8=", QByteArray(), QByteArray("\xfb\xff", 2)},              // standard skips "-", "_"
        {"//8=", QByteArray("\xff\xff", 2), QByteArray("\xff\xff", 2)}, // "/" is 63 in both
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QFBase64::dataFromBase64String(s(c.text)), c.standard) << c.text;
        EXPECT_EQ(QFBase64::dataFromBase64URLSafeString(s(c.text)), c.urlSafe) << c.text;
    }
    // Unlike a stray ASCII character, a non-ASCII one voids the whole result, even the "abc"
    // before it.
    EXPECT_TRUE(QFBase64::dataFromBase64String(s("YWJj\xc3\xa9")).isEmpty()); // non-ASCII text
    EXPECT_TRUE(QFBase64::dataFromBase64String(QString()).isEmpty());
}

TEST(QFBase64Test, LineBreaks) {
    // 48 bytes are 16 groups of three, exactly 64 characters: a full last line must get no break
    // after it.
    const QByteArray fortyEight(48, '\x5a');
    const QString one = QFBase64::base64EncodedString(fortyEight);
    EXPECT_EQ(one.size(), 64);
    EXPECT_FALSE(one.contains(QLatin1Char('\r')));

    const QString two = QFBase64::base64EncodedString(QByteArray(49, '\x5a'));
    const QStringList lines = two.split(QStringLiteral("\r\n"));
    // Fatal on mismatch, because the checks below index both lines.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].size(), 64);
    EXPECT_EQ(lines[1], s("Wg=="));

    // 1000 bytes encode to 1336 characters: 20 full lines and one of 56.
    const QByteArray big(1000, '\x07');
    const QString broken = QFBase64::base64EncodedStringWithSeparateLines(big, true);
    for (const QString& line : broken.split(QStringLiteral("\r\n"))) {
        EXPECT_LE(line.size(), 64);
    }
    EXPECT_FALSE(broken.endsWith(QStringLiteral("\r\n")));
    const QString flat = QFBase64::base64EncodedStringWithSeparateLines(big, false);
    EXPECT_FALSE(flat.contains(QLatin1Char('\n')));
    // remove() edits in place, so it works on a copy; the broken text is still needed for
    // decoding.
    EXPECT_EQ(QString(broken).remove(QStringLiteral("\r\n")), flat);
    EXPECT_EQ(QFBase64::dataFromBase64String(broken), big);
    EXPECT_FALSE(QFBase64::base64URLSafeEncodedString(big).contains(QLatin1Char('\n')));
    // Same bytes as Qt's own encoder once the breaks are gone.
    EXPECT_EQ(flat.toLatin1(), big.toBase64());
}

TEST(QFBase64Test, URLSafeAlphabet) {
    EXPECT_EQ(QFBase64::base64URLSafeEncodedString(QByteArray("\xfb\xff", 2)), s("-_8="));
    EXPECT_EQ(QFBase64::base64EncodedString(QByteArray("\xfb\xff", 2)), s("+/8="));
    QByteArray all;
    for (int i = 0; i < 256; ++i) {
        all.append(static_cast<char>(i));
    }
    EXPECT_EQ(QFBase64::dataFromBase64URLSafeString(QFBase64::base64URLSafeEncodedString(all)),
              all);
    // 256 bytes encode to 344 characters, so this round trip also passes through line breaks.
    EXPECT_EQ(QFBase64::dataFromBase64String(QFBase64::base64EncodedString(all)), all);
}

} // namespace
