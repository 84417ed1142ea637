/** @brief The details window's traffic graph: the last minute of a connection's bytes per second,
 *  in and out, as two filled curves over a baseline and a light grid. */
#pragma once

#include <QList>
#include <QPolygonF>
#include <QRect>
#include <QWidget>

class QLabel;

/// Holds only the samples (oldest first, newest last); the details window feeds them and reads
/// the scale maximum for its axis label. Drawn in the view's own coordinates with the origin at
/// the bottom left and y upwards, over a 30-point bottom margin for the legend.
///
/// Thread contract: GUI thread only.
class DetailsWinGraphView : public QWidget {
public:
    static constexpr qsizetype kSampleCount = 60;
    static constexpr int kBottomMargin = 30;

    explicit DetailsWinGraphView(QWidget* parent = nullptr);

    /// 60 zero samples in each list.
    void resetTrafficGraph();
    /// Appends one sample to each list and drops each list's oldest.
    void addTrafficInRate(float inRate, float outRate);
    /// Takes the given lists, padded at the front with zeros to 60 samples; longer lists are
    /// kept whole (and drawn with a narrower step).
    void setInArray(const QList<double>& inRates, const QList<double>& outRates);
    /// The scale maximum: the largest sample of both lists (never below 0), raised to 1024 when
    /// it is positive but below that, and held at the largest 32-bit integer when above it.
    qint32 getMaxRate() const;

    /// The captions beside the two legend squares (the window's texts for "In" and "Out"); they
    /// follow the squares when the view is resized.
    void setLegendCaptions(const QString& inCaption, const QString& outCaption);
    /// Where a legend square lies in the widget's own coordinates (origin top left): the incoming
    /// one (`incoming`) or the outgoing one.
    QRect legendSquare(bool incoming) const;
    QLabel* inCaption() const { return m_inCaption; }
    QLabel* outCaption() const { return m_outCaption; }

    QList<double> trafficRatesIn() const { return m_trafficRatesInList; }
    QList<double> trafficRatesOut() const { return m_trafficRatesOutList; }

    /// The points of one curve in bottom-left coordinates: (k + 1) × step across, the sample
    /// scaled to `plotHeight` above the bottom margin; negative samples lie on the baseline and
    /// none rises above the plotting area.
    static QPolygonF curvePoints(const QList<double>& samples, int width, int plotHeight,
                                 qint32 maxRate);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeCaptions();

    QLabel* m_inCaption = nullptr;  // child of the view
    QLabel* m_outCaption = nullptr; // child of the view
    QList<double> m_trafficRatesInList;
    QList<double> m_trafficRatesOutList;
};
