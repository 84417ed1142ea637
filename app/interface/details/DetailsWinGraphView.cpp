/*
 * Draws a connection's incoming and outgoing rates as two filled curves on one common scale, with
 * a grid and a legend below. Feeding methods change the two sample lists and request a repaint;
 * paintEvent() then takes the scale from getMaxRate() and the points from curvePoints(). Painting
 * uses a flipped coordinate system with y upwards, while the caption labels are child widgets
 * placed in the usual top-left coordinates. legendSquare() converts between the two, so the
 * captions stay beside the painted squares.
 */
#include "app/interface/details/DetailsWinGraphView.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Lower bound of a non-zero scale: with it a rate of 10 stays near the baseline, at about 1% of
// the height, instead of filling the graph.
constexpr double kSmallestScale = 1024.0;

const QColor kInStroke = QColor::fromRgbF(0.76f, 0.93f, 0.98f, 1.0f);
const QColor kInFill = QColor::fromRgbF(0.267f, 0.412f, 0.619f, 0.6f);
const QColor kOutStroke = QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1.0f);
const QColor kOutFill = QColor::fromRgbF(0.3f, 0.3f, 0.3f, 0.6f);
const QColor kGrid = QColor::fromRgbF(0.5f, 0.5f, 0.5f, 1.0f);

// The legend squares, in the drawing's bottom-left coordinates.
constexpr int kLegendSquareSize = 10;
// The squares reach from y 2 to y 12, inside the bottom margin and clear of the grid's baseline at
// 29.
constexpr int kLegendSquareY = 2;
constexpr int kInSquareX = 1;
constexpr int kOutSquareX = 130;
// Space between a square and its caption.
constexpr int kCaptionGap = 4;

// Zeros go in front so that the newest sample stays last, at the right edge: 3 samples get 57
// zeros before them. A list of 60 or more comes back unchanged.
QList<double> paddedToWindow(QList<double> samples) {
    while (samples.size() < DetailsWinGraphView::kSampleCount) {
        samples.prepend(0.0);
    }
    return samples;
}

// The open line is stroked first and only then closed along the baseline for the fill. Stroking
// the closed path would also outline the right edge and the bottom.
void drawCurve(QPainter& painter, const QPolygonF& points, int width, const QColor& stroke,
               const QColor& fill) {
    const double base = DetailsWinGraphView::kBottomMargin;
    QPainterPath path(QPointF(0, base));
    for (const QPointF& point : points) {
        path.lineTo(point);
    }
    QPen pen(stroke, 2);
    pen.setMiterLimit(2);
    painter.strokePath(path, pen);
    path.lineTo(width, base);
    path.lineTo(0, base);
    painter.fillPath(path, fill);
}

void drawLegendSquare(QPainter& painter, double x, const QColor& stroke, const QColor& fill) {
    const QRectF square(x, kLegendSquareY, kLegendSquareSize, kLegendSquareSize);
    painter.fillRect(square, fill);
    painter.setPen(QPen(stroke, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(square);
}

} // namespace

DetailsWinGraphView::DetailsWinGraphView(QWidget* parent) : QWidget(parent) {
    resetTrafficGraph();
}

void DetailsWinGraphView::resetTrafficGraph() {
    m_trafficRatesInList = QList<double>(kSampleCount, 0.0);
    m_trafficRatesOutList = QList<double>(kSampleCount, 0.0);
    update();
}

// Appending and dropping one sample keeps each list's length, which the constructor and
// setInArray() have made at least 60, so there is a first element to remove.
void DetailsWinGraphView::addTrafficInRate(float inRate, float outRate) {
    m_trafficRatesInList.append(inRate);
    m_trafficRatesInList.removeFirst();
    m_trafficRatesOutList.append(outRate);
    m_trafficRatesOutList.removeFirst();
    update();
}

void DetailsWinGraphView::setInArray(const QList<double>& inRates, const QList<double>& outRates) {
    m_trafficRatesInList = paddedToWindow(inRates);
    m_trafficRatesOutList = paddedToWindow(outRates);
    update();
}

// All zeros give 0, a largest sample of 300 gives 1024, 5000 stays 5000, and 3000000000 is held at
// 2147483647.
qint32 DetailsWinGraphView::getMaxRate() const {
    double largest = 0.0;
    for (const QList<double>* list : {&m_trafficRatesInList, &m_trafficRatesOutList}) {
        for (const double sample : *list) {
            if (sample > largest) { // NaN never counts
                largest = sample;
            }
        }
    }
    if (largest > 0.0 && largest < kSmallestScale) {
        return static_cast<qint32>(kSmallestScale);
    }
    // Clamped before the conversion: 2^31 bytes per second and more would not fit the integer.
    constexpr double kLargest = std::numeric_limits<qint32>::max();
    return static_cast<qint32>(std::min(largest, kLargest));
}

// With 60 samples on a width of 360 the step is 6, so the points run from x 6 to x 360. For a plot
// height of 120 and a maximum of 1024, a sample of 512 lands at 512 × 120 / 1024 + 30 = 90.
QPolygonF DetailsWinGraphView::curvePoints(const QList<double>& samples, int width, int plotHeight,
                                           qint32 maxRate) {
    QPolygonF points;
    if (samples.isEmpty()) {
        return points;
    }
    const float step = static_cast<float>(width) / static_cast<float>(samples.size());
    // A maximum of 0 would divide by zero. From getMaxRate() it means that no sample is positive,
    // so the factor then has no effect.
    const double scale = maxRate > 0 ? static_cast<double>(plotHeight) / maxRate : 1.0;
    const double top = plotHeight + kBottomMargin;
    points.reserve(samples.size());
    for (qsizetype k = 0; k < samples.size(); ++k) {
        const double sample = std::isnan(samples.at(k)) ? 0.0 : std::max(0.0, samples.at(k));
        // The limit matters even at the right scale: getMaxRate() cuts off fractions, so the
        // largest sample can lie just above the maximum.
        const double y = std::min(sample * scale + kBottomMargin, top);
        points.append(QPointF(static_cast<double>(k + 1) * step, y));
    }
    return points;
}

void DetailsWinGraphView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The drawing is laid out from the bottom left, y upwards.
    painter.translate(0, height());
    painter.scale(1, -1);

    const int width = this->width();
    const int plotHeight = height() - kBottomMargin;
    const qint32 maxRate = getMaxRate();
    drawCurve(painter, curvePoints(m_trafficRatesInList, width, plotHeight, maxRate), width,
              kInStroke, kInFill);
    // Painted second, over the incoming curve, whose translucent counterpart shows through. Both
    // share one maximum, so their heights can be compared.
    drawCurve(painter, curvePoints(m_trafficRatesOutList, width, plotHeight, maxRate), width,
              kOutStroke, kOutFill);

    const double top = plotHeight + kBottomMargin;
    QPainterPath grid;
    grid.moveTo(1, 29);
    grid.lineTo(1, top);
    // Rounded down, so the fourth line can end up to 3 short of the right edge: a width of 363
    // gives 90 and lines up to 360. The line at width - 1 closes the grid there.
    const int quarter = static_cast<int>(0.25 * width);
    for (int j = 1; j <= 4; ++j) {
        grid.moveTo(j * quarter, 29);
        grid.lineTo(j * quarter, top);
    }
    grid.moveTo(width - 1, 28);
    grid.lineTo(width - 1, top);
    grid.moveTo(0, 29);
    grid.lineTo(width, 29);
    painter.strokePath(grid, QPen(kGrid, 1));

    drawLegendSquare(painter, kInSquareX, kInStroke, kInFill);
    drawLegendSquare(painter, kOutSquareX, kOutStroke, kOutFill);
}

// Mirrors the painted square into top-left coordinates: at a height of 150 its top is 150 - 2 - 10
// = 138.
QRect DetailsWinGraphView::legendSquare(bool incoming) const {
    return {incoming ? kInSquareX : kOutSquareX, height() - kLegendSquareY - kLegendSquareSize,
            kLegendSquareSize, kLegendSquareSize};
}

void DetailsWinGraphView::setLegendCaptions(const QString& inCaption, const QString& outCaption) {
    // Both labels are made together at the first call, so testing one is enough. Later calls only
    // change the texts.
    if (m_inCaption == nullptr) {
        m_inCaption = new QLabel(this);
        m_inCaption->setObjectName(QStringLiteral("inCaption"));
        m_outCaption = new QLabel(this);
        m_outCaption->setObjectName(QStringLiteral("outCaption"));
    }
    m_inCaption->setText(inCaption);
    m_outCaption->setText(outCaption);
    placeCaptions();
}

void DetailsWinGraphView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCaptions();
}

void DetailsWinGraphView::placeCaptions() {
    // Each caption starts just right of its square, centred on it vertically.
    for (const bool incoming : {true, false}) {
        QLabel* caption = incoming ? m_inCaption : m_outCaption;
        if (caption == nullptr) {
            continue;
        }
        // Sized to its text first, as the centring below uses the label's height.
        caption->adjustSize();
        const QRect square = legendSquare(incoming);
        // QRect::right() is the last column inside the square, hence the extra 1: the incoming
        // caption starts at 10 + 1 + 4 = 15.
        caption->move(square.right() + 1 + kCaptionGap,
                      square.center().y() - caption->height() / 2);
    }
}
