/*
 * Turns the stored rows of one sensor and measure type into plot points for one channel. When
 * GraphReadsByColumns accepts the range, LoadGraphChannel hands it to loadByColumns. Otherwise it
 * scans the rows itself and passes each wanted row through a ChannelLoader, which carries the last
 * time, running mean, gap rule and range from row to row. The caller drains the loader's points
 * and logLines through the sink in blocks, and Finish must follow the last Feed so the curve ends
 * with a break.
 */
#include "graph_loader.h"

#include "graph_definition.h"
#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/measure_types.h"
#include "store/measure_cipher.h"
#include "store/measure_history.h"
#include "store/measure_rollup.h"
#include "store/measure_reader.h"
#include "store/measure_scan.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QElapsedTimer>

#include <cmath>

namespace cvx {

// Both step and factor are kept at least 1, so Wanted and the division in Feed never divide by
// zero.
ChannelLoader::ChannelLoader(const GraphLoadParams& params)
    : p_(params), step_(qMax(1, params.step)), factor_(qMax(1, measureType(params.measureType).factor))
{
}

namespace {


} // namespace

void ChannelLoader::Feed(qint64 measureId, QByteArrayView storedValue, qint64 ms, bool rowsRemain)
{
    if (hasPoint_ && ms == lastMs_)
        return; // the same moment twice
    qint64 raw = 0;
    bool ok = false;
    if (!p_.dbPassword.isEmpty()) {
        const QString plain = DecipherMeasureValue(p_.dbPassword, measureId, QString::fromUtf8(storedValue), &ok);
        if (!ok)
            return; // an undecipherable value is missing
        const QByteArray bytes = plain.toUtf8();
        ok = ParseStoredInteger(bytes, &raw);
    } else {
        ok = ParseStoredInteger(storedValue, &raw);
    }
    if (!ok) {
        logLines.append(Fmt("errGrLoadingBadDataIs", FormatDateTimeText(QDateTime::fromMSecsSinceEpoch(ms))));
        return;
    }
    // E.g. raw 2154 with factor 100 gives 21.54. Only the plotted y gets amp and shift; the mean,
    // min_ and max_ use the unscaled value.
    const double v = double(raw) / double(factor_);
    // The first point seeds the mean. With validityCheck on and type mtT, a value more than 12
    // from the mean is logged and dropped without moving the mean. Mean 20 and value 30 give a new
    // mean of 25.
    if (mean_ == NoMean || !hasPoint_) {
        mean_ = v;
    } else if (p_.validityCheck && p_.measureType == mtT && std::fabs(v - mean_) > RejectDistance) {
        logLines.append(Fmt("labGrRejectedData", QString::number(measureId)));
        return;
    }
    mean_ = (v + mean_) / 2.0;

    const double x = double(ms) / 1000.0;
    if (hasPoint_) {
        // gaps_.Next is evaluated first, so the rule sees every interval. The break is placed one
        // second after the previous point, and only when another wanted row follows and no break
        // is already there.
        if (gaps_.Next(x - lastX_) && rowsRemain && !lastIsBreak_) {
            points.push_back({lastX_ + 1.0, GraphSeries::Break()});
            ++pointCount_;
        }
    }
    points.push_back({x, v * p_.amp + double(p_.shift)});
    ++pointCount_;
    hasPoint_ = true;
    lastIsBreak_ = false;
    lastX_ = x;
    lastMs_ = ms;
    if (accepted_++ == 0) {
        min_ = max_ = v;
    } else {
        min_ = std::min(min_, v);
        max_ = std::max(max_, v);
    }
}

void ChannelLoader::Finish()
{
    // The summary logs the accepted count with its unscaled range.
    if (hasPoint_ && !lastIsBreak_) {
        points.push_back({lastX_ + 1.0, GraphSeries::Break()});
        ++pointCount_;
        lastIsBreak_ = true;
    }
    logLines.append(Fmt("labGrChannelLoaded", p_.channelName, int(accepted_), min_, max_));
}

bool GraphReadsByColumns(TpSQLConnection& connection, const GraphLoadParams& params)
{
    // Enciphered databases, an unknown column count and columns no wider than RollupHourMs are
    // always read row by row.
    if (params.columns <= 0 || !params.dbPassword.isEmpty())
        return false;
    const qint64 fromMs = params.from.toMSecsSinceEpoch(), toMs = params.to.toMSecsSinceEpoch();
    if ((toMs - fromMs) / params.columns <= RollupHourMs)
        return false;
    // Only once the rollups reach into the range.
    return RollupCoveredUntil(connection, params.dbPassword) * RollupHourMs > fromMs + RollupHourMs;
}

namespace {

// Per column its first, lowest, highest and last value (a column's line is drawn
// through them), broken after a column where a gap starts; a gap inside one column
// breaks it between its highest and its last value.
GraphLoadResult loadByColumns(TpSQLConnection& connection, const GraphLoadParams& params, const GraphBlockSink& sink)
{
    GraphLoadResult r;
    r.byColumns = true;
    QElapsedTimer clock;
    clock.start();
    HistoryRequest q;
    q.sensorId = params.sensorId;
    q.measureType = params.measureType;
    q.from = params.from;
    q.to = params.to;
    q.buckets = params.columns;
    MeasureHistory h;
    if (!ReadMeasureHistory(connection, q, &h, &r.error)) {
        r.ok = false;
        return r;
    }
    r.queryMs = clock.elapsed();
    r.rows = h.rows;
    if (h.rows < 2)
        return r;
    const auto y = [&](double v) { return v * params.amp + double(params.shift); };
    std::vector<GraphPoint> points;
    points.reserve(h.buckets.size() * 5);
    size_t gap = 0;
    bool any = false;
    for (const HistoryBucket& b : h.buckets) {
        if (b.count == 0)
            continue;
        // gap skips gaps that start before this bucket's first value, and later buckets do not
        // look at them again. A gap starting by the bucket's last value sets inside when it also
        // ends by then, and after otherwise.
        while (gap < h.gaps.size() && h.gaps[gap].fromMs < b.firstMs)
            ++gap;
        bool inside = false, after = false;
        for (size_t g = gap; g < h.gaps.size() && h.gaps[g].fromMs <= b.lastMs; ++g)
            (h.gaps[g].toMs <= b.lastMs ? inside : after) = true;
        const double first = double(b.firstMs) / 1000.0, last = double(b.lastMs) / 1000.0;
        const double middle = (first + last) / 2.0;
        // A one-value bucket adds only its first point. Otherwise min and max share the middle
        // time, so the column draws as a vertical stroke between first and last.
        points.push_back({first, y(b.first)});
        if (b.count > 1) {
            points.push_back({middle, y(b.min)});
            points.push_back({middle, y(b.max)});
            if (inside)
                points.push_back({middle, GraphSeries::Break()});
            points.push_back({last, y(b.last)});
        }
        if (after)
            points.push_back({last + 1.0, GraphSeries::Break()});
        if (!any) {
            r.min = b.min;
            r.max = b.max;
            any = true;
        } else {
            r.min = std::min(r.min, b.min);
            r.max = std::max(r.max, b.max);
        }
    }
    if (!points.empty() && !std::isnan(points.back().y))
        points.push_back({points.back().x + 1.0, GraphSeries::Break()});
    r.hasRange = any;
    QStringList lines;
    lines << Fmt("labGrChannelLoaded", params.channelName, int(h.rows), r.min, r.max);
    sink(std::move(points), std::move(lines), 1000);
    return r;
}

} // namespace

GraphLoadResult LoadGraphChannel(TpSQLConnection& connection, const GraphLoadParams& params,
                                 const std::atomic<bool>& stop, const GraphBlockSink& sink)
{
    if (GraphReadsByColumns(connection, params))
        return loadByColumns(connection, params, sink);
    GraphLoadResult r;
    QElapsedTimer clock;
    clock.start();
    const qint64 fromMs = params.from.toMSecsSinceEpoch();
    const double spanMs = double(qMax<qint64>(1, params.to.toMSecsSinceEpoch() - fromMs));
    // Room for one block of wanted rows plus two, e.g. step 10 gives 20000 / 10 + 2 = 2002.
    const size_t blockPoints = size_t(GraphBlockRows / qMax(1, params.step) + 2);
    ChannelLoader loader(params);
    loader.points.reserve(blockPoints);
    // The wanted row waits for the next one: only then is it known whether rows remain.
    struct Pending {
        bool has = false;
        qint64 id = 0;
        std::string value;
        qint64 msecs = 0;
    } pending;
    qint64 index = 0;
    qint64 sinceBlock = 0;
    bool first = true;
    const bool ok = ScanMeasureRange(
        connection, params.sensorId, params.measureType, params.from, params.to,
        [&](const MeasureScanRow& row) {
            if (first) {
                r.queryMs = clock.elapsed();
                first = false;
            }
            if (stop.load(std::memory_order_relaxed)) {
                r.stopped = true;
                return false;
            }
            // The previous wanted row is fed now with rowsRemain true, and the current row's bytes
            // are copied into pending's own string.
            if (loader.Wanted(index)) {
                if (pending.has)
                    loader.Feed(pending.id, QByteArrayView(pending.value.data(), qsizetype(pending.value.size())),
                                pending.msecs, true);
                pending.has = true;
                pending.id = row.id;
                pending.value.assign(row.value.data(), size_t(row.value.size()));
                pending.msecs = row.msecs;
            }
            ++index;
            // A block goes out every GraphBlockRows scanned rows, wanted or not. permille is the
            // pending row's place in the range, e.g. 2.5 days into 10 gives 250. The vectors are
            // reset after the move so the next block starts empty.
            if (++sinceBlock >= GraphBlockRows) {
                sinceBlock = 0;
                const int permille = int(qBound(0.0, double(pending.msecs - fromMs) / spanMs * 1000, 1000.0));
                sink(std::move(loader.points), std::move(loader.logLines), permille);
                loader.points = {};
                loader.points.reserve(blockPoints);
                loader.logLines = {};
            }
            return true;
        },
        &r.error);
    if (!ok) {
        r.ok = false;
        return r;
    }
    if (first)
        r.queryMs = clock.elapsed();
    r.rows = index;
    if (index < 2)
        return r; // fewer than two rows: the channel stays empty
    // The last wanted row is fed with rowsRemain false, so no gap break is put before it.
    if (pending.has)
        loader.Feed(pending.id, QByteArrayView(pending.value.data(), qsizetype(pending.value.size())), pending.msecs,
                    false);
    loader.Finish();
    sink(std::move(loader.points), std::move(loader.logLines), 1000);
    r.hasRange = loader.HasRange();
    r.min = loader.Min();
    r.max = loader.Max();
    return r;
}

} // namespace cvx
