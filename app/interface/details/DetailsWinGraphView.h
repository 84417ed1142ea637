/** @brief The details window's traffic graph: the last minute of a connection's bytes per second,
 *  in and out, as two filled curves over a baseline and a light grid. */
#pragma once

#include <QList>
#include <QPolygonF>
#include <QWidget>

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

    QList<double> trafficRatesIn() const { return m_trafficRatesInList; }
    QList<double> trafficRatesOut() const { return m_trafficRatesOutList; }

    /// The points of one curve in bottom-left coordinates: (k + 1) × step across, the sample
    /// scaled to `plotHeight` above the bottom margin; negative samples lie on the baseline and
    /// none rises above the plotting area.
    static QPolygonF curvePoints(const QList<double>& samples, int width, int plotHeight,
                                 qint32 maxRate);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<double> m_trafficRatesInList;
    QList<double> m_trafficRatesOutList;
};
