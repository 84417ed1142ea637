/** @brief Tests of QFURLEncoding: unreserved bytes pass, everything else becomes %XX. */
#include "framework/core/codecs/QFURLEncoding.h"

#include <gtest/gtest.h>

namespace {

TEST(QFURLEncodingTest, EncodesFormValues) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a b", "a%20b"},
        {"a=b", "a%3Db"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"p@ss/w+rd&x?", "p%40ss%2Fw%2Brd%26x%3F"},
        {"\xc3\xbc", "%C3%BC"},               // ü: one triple per UTF-8 byte
        {"\xf0\x9f\x94\x91", "%F0%9F%94%91"}, // a character outside the BMP
        {"%", "%25"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QFURLEncoding::URLEncodedString(QString::fromUtf8(c.in)),
                  QString::fromUtf8(c.out))
            << c.in;
    }
}

} // namespace
