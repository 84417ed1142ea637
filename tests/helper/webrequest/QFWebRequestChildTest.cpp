/** @brief Tests of the web-request child's reading of its environment and its printed answer. */
#include "helper/webrequest/QFWebRequestChild.h"

#include "helper/webrequest/QFVirtualHTTPSession.h"
#include "helper/webrequest/QFWebRequestProcess.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Checks both ends of the text exchange between a web-request child and its parent. Table rows
// become environments from which the child must build a request or refuse to; the later tests
// cover the child's printed JSON, the parent's parser for it and the four environment entries the
// parent writes. The two sides meet in one test, where an object made by the child is printed and
// handed to the parent's parser. The last test pins down the host suffix rule on its own.
struct EnvironmentCase {
    const char* label;
    const char* fd;
    const char* interfaceName;
    const char* mss;
    const char* url;
    bool accepted;
    int wantedMSS;
};

class WebRequestEnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

// A null field leaves its variable out of the environment altogether, which is how the rows tell a
// missing variable from one with a bad value. In refused rows `wantedMSS` is not compared, so its
// 0 says nothing there.
TEST_P(WebRequestEnvironmentTest, TakesOnlyACompleteRequestUnderTheSuffix) {
    const EnvironmentCase& row = GetParam();
    QProcessEnvironment environment;
    const auto set = [&environment](const char* key, const char* value) {
        if (value != nullptr) {
            environment.insert(QString::fromLatin1(key), QString::fromUtf8(value));
        }
    };
    set("WR_FD", row.fd);
    set("WR_INT", row.interfaceName);
    set("WR_MSS", row.mss);
    set("WR_URL", row.url);
    const auto request = QFWebRequestChild::requestFromEnvironment(environment);
    ASSERT_EQ(request.has_value(), row.accepted);
    if (request) {
        EXPECT_EQ(request->mss, row.wantedMSS);
    }
}

// Has to expand to a string literal, since the rows build their URLs by joining adjacent literals.
#define SUFFIX PATHMOOR_WEB_REQUEST_DOMAIN_SUFFIX
// A bad MSS is no ground for refusal: both -4 and a missing value come out as 0. A descriptor of 0
// is refused just as a missing one is. LookAlike holds the suffix but goes on with `.org`, so
// finding the suffix somewhere in the host is not enough. Labels become test names and must
// therefore be unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebRequestEnvironmentTest,
    ::testing::Values(
        EnvironmentCase{"Complete", "5", "tun0", "1300", "https://www" SUFFIX "/a", true, 1300},
        EnvironmentCase{"NegativeMss", "5", "tun0", "-4", "http://www" SUFFIX "/", true, 0},
        EnvironmentCase{"NoMss", "5", "tun0", nullptr, "http://www" SUFFIX "/", true, 0},
        EnvironmentCase{"FdZero", "0", "tun0", "0", "http://www" SUFFIX "/", false, 0},
        EnvironmentCase{"FdMissing", nullptr, "tun0", "0", "http://www" SUFFIX "/", false, 0},
        EnvironmentCase{"NoInterface", "5", nullptr, "0", "http://www" SUFFIX "/", false, 0},
        EnvironmentCase{"BareDomain", "5", "tun0", "0", "http://" SUFFIX "/", false, 0},
        EnvironmentCase{"OtherHost", "5", "tun0", "0", "http://www.example.org/", false, 0},
        EnvironmentCase{"LookAlike", "5", "tun0", "0", "http://evil" SUFFIX ".org/", false, 0},
        EnvironmentCase{"NoUrl", "5", "tun0", "0", nullptr, false, 0}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& info) { return info.param.label; });

TEST(WebRequestAnswerTest, BodyTextStopsAtZeroAndIsEmptyWhenNotUTF8) {
    // The bytes C3 A9 are the UTF-8 form of é, so five bytes become four characters.
    EXPECT_EQ(QFWebRequestChild::bodyText(QByteArrayLiteral("caf\xc3\xa9")),
              QStringLiteral("café"));
    // The length 5 is spelled out because the array would otherwise end at the embedded zero.
    EXPECT_EQ(QFWebRequestChild::bodyText(QByteArray("ab\0cd", 5)), QStringLiteral("ab"));
    EXPECT_EQ(QFWebRequestChild::bodyText(QByteArrayLiteral("\xff\xfe")), QStringLiteral(""));
    // Qt compares a null string equal to an empty one, so the check above cannot tell them apart;
    // this one insists on empty but not null.
    EXPECT_FALSE(QFWebRequestChild::bodyText(QByteArrayLiteral("\xff")).isNull());
}

TEST(WebRequestAnswerTest, PrintedObjectHoldsTheFourKeys) {
    QFVirtualHTTPSessionResponse response;
    response.httpResponse.url = QUrl(QStringLiteral("https://www.example.com/x?y=1"));
    response.httpResponse.statusCode = 200;
    response.httpResponse.headerFields.insert(QStringLiteral("Server"), QStringLiteral("t"));
    response.data = QByteArrayLiteral("hello");
    const QJsonObject object = QFWebRequestChild::responseObject(response);
    EXPECT_EQ(object.value(QStringLiteral("url")).toString(),
              QStringLiteral("https://www.example.com/x?y=1"));
    EXPECT_EQ(object.value(QStringLiteral("statusCode")).toInt(), 200);
    EXPECT_EQ(object.value(QStringLiteral("headers")).toObject().value(QStringLiteral("Server")),
              QStringLiteral("t"));
    EXPECT_EQ(object.value(QStringLiteral("data")).toString(), QStringLiteral("hello"));
    // The child's object goes through the parent's parser, so a key renamed or retyped on one side
    // alone fails here.
    const QByteArray printed = QJsonDocument(object).toJson(QJsonDocument::Compact);
    EXPECT_TRUE(QFWebRequestProcess::parseAnswer(printed).has_value());
}

TEST(WebRequestAnswerTest, ParentAcceptsOnlyADictionaryWithTheFourKeys) {
    EXPECT_FALSE(QFWebRequestProcess::parseAnswer(QByteArray()));
    EXPECT_FALSE(QFWebRequestProcess::parseAnswer(QByteArrayLiteral("[1]")));
    EXPECT_FALSE(QFWebRequestProcess::parseAnswer(
        QByteArrayLiteral(R"({"url":"u","statusCode":200,"headers":{}})")));
    // JSON null does not count as text, whereas the empty string below does: an answer with an
    // empty body is still complete.
    EXPECT_FALSE(QFWebRequestProcess::parseAnswer(
        QByteArrayLiteral(R"({"url":"u","statusCode":200,"headers":{},"data":null})")));
    EXPECT_TRUE(QFWebRequestProcess::parseAnswer(
        QByteArrayLiteral(R"({"url":"u","statusCode":200,"headers":{},"data":""})")));
}

// List equality covers order and length as well as content, so a fifth entry or a swapped pair
// fails.
TEST(WebRequestAnswerTest, EnvironmentHasExactlyTheFourEntries) {
    QFWebRequestProcess::Request request;
    // The space must reach the child percent-encoded, as `a%20b`.
    request.url = QUrl(QStringLiteral("https://www.example.com/a b"));
    request.interfaceName = QStringLiteral("tun3");
    request.mss = 1300;
    request.fd = 9;
    EXPECT_EQ(QFWebRequestProcess::environment(request),
              (QStringList{QStringLiteral("WR_FD=9"), QStringLiteral("WR_INT=tun3"),
                           QStringLiteral("WR_MSS=1300"),
                           QStringLiteral("WR_URL=https://www.example.com/a%20b")}));
}

// `a.b.c` ends in `.b.c` with `a` left over in front. `.b.c` leaves nothing in front, and `ab.c`
// ends in `b.c` without the dot before it.
TEST(WebRequestAnswerTest, SuffixNeedsALabelInFront) {
    EXPECT_TRUE(
        QFVirtualHTTPSession::hostIsUnderSuffix(QStringLiteral("a.b.c"), QStringLiteral(".b.c")));
    EXPECT_FALSE(
        QFVirtualHTTPSession::hostIsUnderSuffix(QStringLiteral(".b.c"), QStringLiteral(".b.c")));
    EXPECT_FALSE(
        QFVirtualHTTPSession::hostIsUnderSuffix(QStringLiteral("ab.c"), QStringLiteral(".b.c")));
}

} // namespace
