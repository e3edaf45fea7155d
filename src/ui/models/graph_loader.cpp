#include "graph_loader.h"

#include "graph_definition.h"
#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/measure_types.h"
#include "store/measure_cipher.h"
#include "store/measure_reader.h"
#include "store/measure_scan.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QElapsedTimer>

#include <cmath>

namespace cvx {

ChannelLoader::ChannelLoader(const GraphLoadParams& params)
    : p_(params), step_(qMax(1, params.step)), factor_(qMax(1, measureType(params.measureType).factor))
{
}

namespace {

// An integer with blanks around it; false for anything else.
bool parseInteger(QByteArrayView t, qint64* out)
{
    qsizetype i = 0, n = t.size();
    while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\t' || t[n - 1] == '\r' || t[n - 1] == '\n'))
        --n;
    while (i < n && t[i] == ' ')
        ++i;
    bool negative = false;
    if (i < n && (t[i] == '-' || t[i] == '+'))
        negative = t[i++] == '-';
    if (i == n || n - i > 18)
        return false;
    qint64 v = 0;
    for (; i < n; ++i) {
        const char c = t[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *out = negative ? -v : v;
    return true;
}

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
        ok = parseInteger(bytes, &raw);
    } else {
        ok = parseInteger(storedValue, &raw);
    }
    if (!ok) {
        logLines.append(Fmt("errGrLoadingBadDataIs", FormatDateTimeText(QDateTime::fromMSecsSinceEpoch(ms))));
        return;
    }
    const double v = double(raw) / double(factor_);
    if (mean_ == NoMean || !hasPoint_) {
        mean_ = v;
    } else if (p_.validityCheck && p_.measureType == mtT && std::fabs(v - mean_) > RejectDistance) {
        logLines.append(Fmt("labGrRejectedData", QString::number(measureId)));
        return;
    }
    mean_ = (v + mean_) / 2.0;

    const double x = double(ms) / 1000.0;
    if (hasPoint_) {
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
    if (hasPoint_ && !lastIsBreak_) {
        points.push_back({lastX_ + 1.0, GraphSeries::Break()});
        ++pointCount_;
        lastIsBreak_ = true;
    }
    logLines.append(Fmt("labGrChannelLoaded", p_.channelName, int(accepted_), min_, max_));
}

GraphLoadResult LoadGraphChannel(TpSQLConnection& connection, const GraphLoadParams& params,
                                 const std::atomic<bool>& stop, const GraphBlockSink& sink)
{
    GraphLoadResult r;
    QElapsedTimer clock;
    clock.start();
    const qint64 fromMs = params.from.toMSecsSinceEpoch();
    const double spanMs = double(qMax<qint64>(1, params.to.toMSecsSinceEpoch() - fromMs));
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
