/*
 * Checks how dotted bundle versions are ordered and which texts count as versions. Components
 * compare as numbers, so "1.10" is above "1.9", and missing trailing ones count as zero, so "1301"
 * equals "1301.0.0". Invalid text gives no order at all.
 */
#include "framework/codesign/requirements/QFBundleVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(QFBundleVersionTest, ComparesDottedNumbersNumerically) {
    struct Case {
        const char* left;
        const char* right;
        int order;
    };
    const Case cases[] = {
        {"1301", "1301", 0},      {"1300", "1301", -1},   {"1302", "1301", 1},
        {"59", "1301", -1}, // as text "59" would sort after "1301"
        {"1296.1", "1296", 1},    {"1296.1", "1301", -1}, {"1301.0", "1301", 0},
        {"1301", "1301.0.0", 0},  {"1.10", "1.9", 1},     {"0059", "59", 0},
        {"999999999", "1301", 1},
    };
    for (const Case& c : cases) {
        const auto order =
            QFBundleVersion::compare(QString::fromLatin1(c.left), QString::fromLatin1(c.right));
        ASSERT_TRUE(order.has_value()) << c.left << " vs " << c.right;
        // Reduces the result to its sign, so the comparison is free to return other positive or
        // negative values.
        EXPECT_EQ(*order < 0 ? -1 : (*order > 0 ? 1 : 0), c.order) << c.left << " vs " << c.right;
    }
}

TEST(QFBundleVersionTest, TextThatIsNoVersionComparesWithNothing) {
    // "1234567890" has ten digits, one more than the accepted "999999999". The last text uses
    // non-ASCII digits, hence fromUtf8.
    for (const char* text : {"", "1.", ".1", "1..2", "1a", "-1", "+1", " 1", "1 ", "1234567890",
                             "1.2.3.4.5.6.7.8.9", "١٣٠١"}) {
        EXPECT_FALSE(QFBundleVersion::isValid(QString::fromUtf8(text))) << text;
        EXPECT_FALSE(
            QFBundleVersion::compare(QString::fromUtf8(text), QStringLiteral("1")).has_value())
            << text;
    }
}

} // namespace
