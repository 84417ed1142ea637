/** @brief Tests of reading an HTTP reply's status line and header fields. */
#include "helper/webrequest/QFHTTPResponseHead.h"

#include <gtest/gtest.h>

namespace {

// Feeds literal reply text to the parsers of QFHTTPResponseHead and compares the results, with no
// network involved. Status lines run as one test per table row, where code 0 marks a line that
// must be refused; it cannot clash with an accepted code, as the lowest of those is 100. The
// header tests work on a separate parser, on the body length read from a field, and on the
// splitting helper.
struct StatusCase {
    const char* label;
    const char* line;
    int code; ///< 0: refused
};

class StatusLineTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLineTest, AcceptsOnlyAVersionACodeInRangeAndAReason) {
    const StatusCase& row = GetParam();
    const std::optional<QFHTTPResponseHead> head = QFHTTPResponseHead::parseStatus(
        QString::fromLatin1(row.line), QString(), QUrl(QStringLiteral("http://a.example/")));
    if (row.code == 0) {
        EXPECT_FALSE(head.has_value());
    } else {
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->statusCode, row.code);
        EXPECT_EQ(head->url, QUrl(QStringLiteral("http://a.example/")));
    }
}

// The rows for 99, 100, 600 and 601 pin both ends of the range, which are themselves accepted. A
// run of spaces separates like a single one, so "HTTP/1.1   302   Found" still gives 302.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatusLineTest,
    ::testing::Values(StatusCase{"Reason", "HTTP/1.1 200 OK\r\n", 200},
                      StatusCase{"ReasonOfWords", "HTTP/1.0 404 Not Found", 404},
                      StatusCase{"NoReason", "HTTP/1.1 200\r\n", 0},
                      StatusCase{"Code99", "HTTP/1.1 99 Low\r\n", 0},
                      StatusCase{"Code100", "HTTP/1.1 100 Continue\r\n", 100},
                      StatusCase{"Code600", "HTTP/1.1 600 High\r\n", 600},
                      StatusCase{"Code601", "HTTP/1.1 601 High\r\n", 0},
                      StatusCase{"NotHTTP", "HTTX/1.1 200 OK\r\n", 0},
                      StatusCase{"CodeNotANumber", "HTTP/1.1 2x0 OK\r\n", 0},
                      StatusCase{"Empty", "", 0},
                      StatusCase{"ExtraSpaces", "HTTP/1.1   302   Found", 302}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.label; });

// Six lines leave three fields: "X-Tight:value" and "Bare line" lack the colon and space and are
// dropped, and the two Location lines share one key. The first separator splits, so "Odd" keeps
// "a: b".
TEST(HTTPHeaderFieldsTest, TakesFieldsWithColonSpaceAndLetTheLastOfANameWin) {
    const QMap<QString, QString> fields = QFHTTPResponseHead::parseHeaders(QStringLiteral(
        "Content-Type: text/plain\r\nX-Tight:value\r\nLocation: /a\r\nLocation: /b\r\n"
        "Odd: a: b\nBare line\r\n"));
    EXPECT_EQ(fields.value(QStringLiteral("Content-Type")), QStringLiteral("text/plain"));
    EXPECT_FALSE(fields.contains(QStringLiteral("X-Tight")));
    EXPECT_EQ(fields.value(QStringLiteral("Location")), QStringLiteral("/b"));
    EXPECT_EQ(fields.value(QStringLiteral("Odd")), QStringLiteral("a: b"));
    EXPECT_EQ(fields.size(), 3);
}

// Each insert replaces the value before it, so one head passes through every case. -1 covers
// missing, negative and non-numeric lengths alike; the space in " 42" does no harm.
TEST(HTTPHeaderFieldsTest, ContentLengthIsANonNegativeNumberOrUnknown) {
    QFHTTPResponseHead head;
    EXPECT_EQ(head.expectedContentLength(), -1);
    head.headerFields.insert(QStringLiteral("content-length"), QStringLiteral(" 42"));
    EXPECT_EQ(head.expectedContentLength(), 42);
    head.headerFields.insert(QStringLiteral("content-length"), QStringLiteral("-3"));
    EXPECT_EQ(head.expectedContentLength(), -1);
    head.headerFields.insert(QStringLiteral("content-length"), QStringLiteral("ten"));
    EXPECT_EQ(head.expectedContentLength(), -1);
}

// With a limit of 2, the outer and doubled spaces yield no empty parts.
TEST(HTTPHeaderFieldsTest, SplitKeepsTheWholeTextBelowOneTime) {
    EXPECT_EQ(QFHTTPResponseHead::splitString(QStringLiteral("a  b"), QStringLiteral(" "), 0),
              QStringList{QStringLiteral("a  b")});
    EXPECT_TRUE(QFHTTPResponseHead::splitString(QString(), QStringLiteral(" "), 0).isEmpty());
    EXPECT_EQ(QFHTTPResponseHead::splitString(QStringLiteral(" a  b "), QStringLiteral(" "), 2),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

} // namespace
