#include "graph_loader.h"

#include "graph_definition.h"
#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/measure_types.h"
#include "store/measure_cipher.h"
#include "store/measure_reader.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QElapsedTimer>

#include <cmath>

namespace cvx {

ChannelLoader::ChannelLoader(const GraphLoadParams& params)
    : p_(params), step_(qMax(1, params.step)), factor_(qMax(1, measureType(params.measureType).factor))
{
}

void ChannelLoader::Feed(qint64 measureId, const QString& storedValue, const QDateTime& time, bool rowsRemain)
{
    const qint64 ms = time.toMSecsSinceEpoch();
    if (hasPoint_ && ms == lastMs_)
        return; // the same moment twice
    QString text = storedValue;
    if (!p_.dbPassword.isEmpty()) {
        bool ok = false;
        text = DecipherMeasureValue(p_.dbPassword, measureId, storedValue, &ok);
        if (!ok)
            return; // an undecipherable value is missing
    }
    // Right-trimmed, as stored values are padded.
    qsizetype n = text.size();
    while (n > 0 && text.at(n - 1).isSpace())
        --n;
    bool ok = false;
    const qint64 raw = QStringView(text).left(n).toLongLong(&ok);
    if (!ok) {
        logLines.append(Fmt("errGrLoadingBadDataIs", FormatDateTimeText(time)));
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
        const double average = (prevInterval_ >= 0 && lastInterval_ >= 0) ? (prevInterval_ + lastInterval_) / 2.0 : -1;
        prevInterval_ = lastInterval_;
        lastInterval_ = x - lastX_;
        if (rowsRemain && average >= 0 && lastInterval_ > GapFactor * average && !lastIsBreak_) {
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

QString GraphChannelSql()
{
    return QStringLiteral("SELECT Measure_id, Measure_value, Measure_datetime FROM Measure WHERE "
                          "(Measure_datetime BETWEEN :dt1 AND :dt2) AND (Measure_type_code=:mtc) AND "
                          "(Probe_id=:pid) ORDER BY Measure_datetime");
}

namespace {

void bind(TpSQLQuery& q, const GraphLoadParams& p)
{
    q.SetParam(QStringLiteral("dt1"), RangeStartParam(p.from));
    q.SetParam(QStringLiteral("dt2"), p.to);
    q.SetParam(QStringLiteral("mtc"), p.measureType);
    q.SetParam(QStringLiteral("pid"), p.sensorId);
}

} // namespace

GraphLoadResult LoadGraphChannel(TpSQLConnection& connection, const GraphLoadParams& params,
                                 const std::atomic<bool>& stop, const GraphBlockSink& sink)
{
    GraphLoadResult r;
    QElapsedTimer clock;
    clock.start();
    TpSQLQuery q(&connection, GraphChannelSql());
    q.ForwardOnly = true;
    bind(q, params);
    if (!q.Open(&r.error)) {
        r.ok = false;
        return r;
    }
    r.queryMs = clock.elapsed();
    const qint64 fromMs = params.from.toMSecsSinceEpoch();
    const double spanMs = double(qMax<qint64>(1, params.to.toMSecsSinceEpoch() - fromMs));
    ChannelLoader loader(params);
    loader.points.reserve(size_t(GraphBlockRows / qMax(1, params.step) + 2));
    // The wanted row waits for the next one: only then is it known whether rows remain.
    struct Pending {
        bool has = false;
        qint64 id = 0;
        QString value;
        QDateTime time;
    } pending;
    qint64 index = 0;
    qint64 sinceBlock = 0;
    for (; !q.Eof(); q.Next(), ++index) {
        if (stop.load(std::memory_order_relaxed)) {
            r.stopped = true;
            break;
        }
        if (loader.Wanted(index)) {
            if (pending.has)
                loader.Feed(pending.id, pending.value, pending.time, true);
            pending.has = true;
            pending.id = q.Value(0).toLongLong();
            pending.value = q.Value(1).toString();
            pending.time = ParseStoredDateTime(q.Value(2));
        }
        if (++sinceBlock >= GraphBlockRows && index >= 1) {
            sinceBlock = 0;
            const int permille = int(qBound(0.0, double(pending.time.toMSecsSinceEpoch() - fromMs) / spanMs * 1000, 1000.0));
            sink(std::move(loader.points), std::move(loader.logLines), permille);
            loader.points = {};
            loader.points.reserve(size_t(GraphBlockRows / qMax(1, params.step) + 2));
            loader.logLines = {};
        }
    }
    r.rows = index;
    if (index < 2)
        return r; // fewer than two rows: the channel stays empty
    if (pending.has)
        loader.Feed(pending.id, pending.value, pending.time, false);
    loader.Finish();
    sink(std::move(loader.points), std::move(loader.logLines), 1000);
    r.hasRange = loader.HasRange();
    r.min = loader.Min();
    r.max = loader.Max();
    return r;
}

} // namespace cvx
