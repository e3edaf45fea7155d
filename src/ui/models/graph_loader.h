#pragma once
// Loading one graph channel from the stored measurements: every step-th row from the
// oldest, deciphered when the database is enciphered, parsed as an integer and divided
// by the measure type's factor, temperatures checked against their running mean when
// asked, a break wherever an interval exceeds four times the average of the two before,
// and a closing break. Runs on the loading worker with the worker's own connection;
// points and log lines go to the caller in blocks.

#include "graph_series.h"
#include "store/measure_gap_rule.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <vector>

namespace cvx {

class TpSQLConnection;

struct GraphLoadParams {
    int sensorId = 0;
    int measureType = 1;
    QString channelName;
    QDateTime from;
    QDateTime to;
    int step = 1;
    double amp = 1.0;          // the sensor's GraphAmp
    int shift = 0;             // the sensor's GraphShift
    bool validityCheck = false;
    QString dbPassword;        // empty: values are stored plain
    // Pixel columns the range is drawn in (0: unknown). Where a column spans more than an
    // hour and the hourly rollups hold the range, each column is drawn from its first,
    // lowest, highest and last value instead of every row (MeasureHistory's buckets).
    int columns = 0;
};

// The per-row rules, fed the rows oldest first.
class ChannelLoader {
public:
    static constexpr double NoMean = -100.0;
    static constexpr double RejectDistance = 12.0;

    explicit ChannelLoader(const GraphLoadParams& params);

    // Row index (0 = oldest); rows between steps are passed over by the caller.
    bool Wanted(qint64 index) const { return index % step_ == 0; }
    // rowsRemain: another wanted row follows (a gap is marked only before one).
    void Feed(qint64 measureId, QByteArrayView storedValue, qint64 msecs, bool rowsRemain);
    // The closing break and the summary line.
    void Finish();

    // Taken by the caller as they come.
    std::vector<GraphPoint> points;
    QStringList logLines;

    qint64 PointCount() const { return pointCount_; }
    bool HasRange() const { return accepted_ > 0; }
    double Min() const { return min_; }
    double Max() const { return max_; }

private:
    GraphLoadParams p_;
    int step_;
    int factor_;
    double mean_ = NoMean;
    MeasureGapRule gaps_;
    bool hasPoint_ = false;
    bool lastIsBreak_ = false;
    double lastX_ = 0;
    qint64 lastMs_ = 0;
    qint64 pointCount_ = 0;   // real points and breaks, as the channel holds them
    qint64 accepted_ = 0;
    double min_ = 0, max_ = 0;
};

struct GraphLoadResult {
    bool ok = true;
    bool stopped = false;
    QString error;
    qint64 rows = 0;
    qint64 queryMs = 0;
    bool hasRange = false;
    double min = 0, max = 0;
    bool byColumns = false;    // drawn by columns from the rollups, not row by row
};

// Block of points and log lines for the caller, with how far through the time range the
// rows have come (0..1000).
using GraphBlockSink = std::function<void(std::vector<GraphPoint>&& points, QStringList&& logLines, int permille)>;

// Rows are handed on in blocks of this many.
constexpr int GraphBlockRows = 20000;

// Reads the rows oldest first, one statement and one pass (no count first: whether a
// row is the last is known from the next one); stop is read between rows. With fewer
// than two rows the channel stays empty.
GraphLoadResult LoadGraphChannel(TpSQLConnection& connection, const GraphLoadParams& params,
                                 const std::atomic<bool>& stop, const GraphBlockSink& sink);

// Whether LoadGraphChannel draws the range by columns from the rollups.
bool GraphReadsByColumns(TpSQLConnection& connection, const GraphLoadParams& params);

} // namespace cvx
