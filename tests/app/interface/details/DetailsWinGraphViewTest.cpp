// The traffic graph's samples, its scale maximum and the points of its curves.
#include "app/interface/details/DetailsWinGraphView.h"

#include "tests/app/interface/prompts/PromptTestSupport.h"

#include <QImage>
#include <QLabel>

#include <gtest/gtest.h>

#include <limits>

namespace {

// Feeds samples to a fresh graph view for each test and compares the stored lists, the scale
// derived from them and the curve points computed from both. Samples go in as whole lists through
// setInArray() or one second at a time through addTrafficInRate(); getMaxRate() then gives the
// scale that curvePoints() takes as its last argument. Curve points count upwards from a baseline
// at 30, while the rendered images in the last two tests count rows downwards, so a height h is
// looked up at row height - h.
class DetailsWinGraphViewTest : public ::testing::Test {
protected:
    DetailsWinGraphViewTest() { ensureOffscreenApplication(); }
    DetailsWinGraphView m_view;
};

TEST_F(DetailsWinGraphViewTest, FreshViewHoldsSixtyZerosAndScalesToZero) {
    EXPECT_EQ(m_view.trafficRatesIn(), QList<double>(60, 0.0));
    EXPECT_EQ(m_view.trafficRatesOut(), QList<double>(60, 0.0));
    // This 0 is passed on as the scale below, where a plain 0 / 0 would give NaN; the points still
    // have to lie on the baseline.
    EXPECT_EQ(m_view.getMaxRate(), 0);
    // Flat lines on the baseline.
    for (const QPointF& point :
         DetailsWinGraphView::curvePoints(m_view.trafficRatesIn(), 600, 170, m_view.getMaxRate())) {
        EXPECT_DOUBLE_EQ(point.y(), 30.0);
    }
}

TEST_F(DetailsWinGraphViewTest, MaximumRateRule) {
    struct Case {
        const char* name;
        QList<double> in;
        QList<double> out;
        qint32 expected;
    };
    // A double holds 2147483647 exactly, so this case sits right on the limit and 2147483648.0 is
    // the first whole number past it.
    constexpr double kInt32Max = std::numeric_limits<qint32>::max();
    // The scale is the largest sample of both lists: 0 stays 0, anything above 0 but below 1024
    // becomes 1024, and fractions are cut off, so 5000.7 gives 5000. Larger values have to be held
    // at the limit before the conversion, because converting a double outside the range of qint32
    // is undefined.
    const Case cases[] = {
        {"all zero", {}, {}, 0},
        {"one byte raises the scale to 1024", {1}, {}, 1024},
        {"just below 1024", {}, {1023.9}, 1024},
        {"1024 itself", {1024}, {}, 1024},
        {"fraction truncated", {5000.7}, {12}, 5000},
        {"the larger list wins", {300}, {70000}, 70000},
        {"negatives never count", {-5000}, {-1}, 0},
        {"2^31 held at the largest integer",
         {2147483648.0},
         {},
         std::numeric_limits<qint32>::max()},
        {"far above held too", {1e15}, {3}, std::numeric_limits<qint32>::max()},
        {"largest integer itself", {kInt32Max}, {}, std::numeric_limits<qint32>::max()},
        {"infinity held",
         {std::numeric_limits<double>::infinity()},
         {},
         std::numeric_limits<qint32>::max()},
        {"NaN ignored", {std::numeric_limits<double>::quiet_NaN(), 2000}, {}, 2000},
    };
    // One view serves all cases, so each call must replace both lists completely: after 70000 the
    // case with only negatives has to come back to 0.
    for (const Case& each : cases) {
        m_view.setInArray(each.in, each.out);
        EXPECT_EQ(m_view.getMaxRate(), each.expected) << each.name;
    }
}

TEST_F(DetailsWinGraphViewTest, AddingSlidesTheWindow) {
    // One sample more than the 60 slots: the zeros and the sample 1 are pushed out, which leaves 2
    // to 61. Whole numbers this small survive the float parameter exactly, so they can be compared
    // with equality.
    for (int second = 1; second <= 61; ++second) {
        m_view.addTrafficInRate(static_cast<float>(second), static_cast<float>(-second));
    }
    const QList<double> in = m_view.trafficRatesIn();
    ASSERT_EQ(in.size(), 60);
    EXPECT_EQ(in.first(), 2.0);
    EXPECT_EQ(in.last(), 61.0);
    EXPECT_EQ(m_view.trafficRatesOut().last(), -61.0);
    m_view.resetTrafficGraph();
    EXPECT_EQ(m_view.trafficRatesIn(), QList<double>(60, 0.0));
}

TEST_F(DetailsWinGraphViewTest, ShortListsArePaddedAtTheFrontLongOnesKept) {
    QList<double> ten;
    for (int k = 1; k <= 10; ++k) {
        ten.append(k);
    }
    QList<double> seventy(70, 5.0);
    m_view.setInArray(ten, seventy);
    const QList<double> in = m_view.trafficRatesIn();
    ASSERT_EQ(in.size(), 60);
    EXPECT_EQ(in.mid(0, 50), QList<double>(50, 0.0));
    EXPECT_EQ(in.last(), 10.0); // the newest stays at the right end
    EXPECT_EQ(m_view.trafficRatesOut().size(), 70);

    // Point k lies at (k + 1) × width / count, so the first is one step in from the left and the
    // last is exactly on the right edge.
    const QPolygonF points = DetailsWinGraphView::curvePoints(seventy, 700, 100, 1024);
    ASSERT_EQ(points.size(), 70);
    EXPECT_DOUBLE_EQ(points.at(0).x(), 10.0); // a step of 700 / 70
    EXPECT_DOUBLE_EQ(points.last().x(), 700.0);
}

TEST_F(DetailsWinGraphViewTest, SamplesAreScaledToThePlottingHeight) {
    // Largest sample 1 gives the scale 1024: 512 lies at half the plotting height.
    const QPolygonF points = DetailsWinGraphView::curvePoints({1, 512, -7, 4096}, 400, 200, 1024);
    // 30 for the baseline plus 512 / 1024 × 200.
    EXPECT_DOUBLE_EQ(points.at(1).y(), 30.0 + 100.0);
    EXPECT_DOUBLE_EQ(points.at(2).y(), 30.0);         // below 0: on the baseline
    // Unclamped, 4096 / 1024 × 200 would put it 800 above the baseline.
    EXPECT_DOUBLE_EQ(points.at(3).y(), 30.0 + 200.0); // never above the plotting area
}

TEST_F(DetailsWinGraphViewTest, DrawsTheIncomingCurveInItsFillColour) {
    m_view.resize(600, 200);
    // 500 of 1024 reaches about 113 points up (30 + 500 / 1024 × 170).
    m_view.setInArray(QList<double>(60, 500.0), {});
    QImage image(m_view.size(), QImage::Format_ARGB32);
    // A new QImage has undefined contents, so it is filled before anything is drawn on it.
    image.fill(Qt::white);
    m_view.render(&image);
    // 60 points up, inside the filled curve: the fill's blue over white.
    const QColor inside = image.pixelColor(200, 200 - 60);
    EXPECT_LT(inside.red(), inside.blue());
    // Above the curve only the view's grey background.
    const QColor above = image.pixelColor(200, 20);
    // Row 20 is 180 points up, well clear of the curve at about 113. Grey has equal red and blue,
    // while the fill does not.
    EXPECT_EQ(above.red(), above.blue());
}

TEST_F(DetailsWinGraphViewTest, EachLegendCaptionSitsBesideItsSquare) {
    m_view.setLegendCaptions(QStringLiteral("In"), QStringLiteral("Out"));
    // A wide and a tall size, so that captions left at their old place after a resize are noticed.
    for (const QSize size : {QSize(600, 200), QSize(400, 320)}) {
        m_view.resize(size);
        QImage image(m_view.size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        // DrawChildren is left out on purpose: the caption labels are not painted, so the pixels
        // read below come from the view itself.
        m_view.render(&image, {}, {}, QWidget::DrawWindowBackground);
        for (const bool incoming : {true, false}) {
            SCOPED_TRACE(incoming ? "in" : "out");
            const QRect square = m_view.legendSquare(incoming);
            // The square is drawn where it is said to be: its fill, not the background.
            const QColor drawn = image.pixelColor(square.center());
            EXPECT_NE(drawn, image.pixelColor(square.center() + QPoint(0, -20)));
            const QRect caption = (incoming ? m_view.inCaption() : m_view.outCaption())->geometry();
            EXPECT_GT(caption.left(), square.right());
            // QRect::right() is the last column inside the square, so a difference of 1 means
            // touching and 8 leaves seven free columns.
            EXPECT_LE(caption.left() - square.right(), 8) << "right beside its square";
            EXPECT_LE(caption.top(), square.center().y());
            EXPECT_GE(caption.bottom(), square.center().y()) << "on the square's line";
            EXPECT_LE(caption.bottom(), m_view.height()) << "inside the view";
        }
    }
}

} // namespace
