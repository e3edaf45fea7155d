// The desktop graph over long ranges, on both engines: where a pixel column spans more
// than an hour and the rollups hold the range it is drawn by columns (first, lowest,
// highest, last), still breaking across an hour without rows and still reaching a
// one-minute spike; zoomed in, or before any rollup exists, it reads every row.

#include "rollup_fixture.h"

#include "test_support.h"

#include "acquisition/code_tables.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "platform/manual_time_service.h"
#include "ui/models/graph_definition.h"
#include "ui/models/graph_loader.h"
#include "ui/models/graph_window_model.h"

#include <QSignalSpy>

#include <atomic>
#include <cmath>

namespace cvx::test {
namespace {

// Adds two helpers to the rollup fixture: one loads a channel through the graph loader, and one
// asks only whether a range would be drawn by columns.
class GraphRollupTest : public RollupTest {
protected:
    // Loads measure type 1 of the probe over [fromMs, toMs] for the given number of pixel columns.
    // It collects each block's points in the order they are delivered and stores the loader's
    // result for the caller. The stop flag is never set, so the load always runs to its end.
    std::vector<GraphPoint> load(int probe, qint64 fromMs, qint64 toMs, int columns, GraphLoadResult* result)
    {
        GraphLoadParams p;
        p.sensorId = probe;
        p.measureType = 1;
        p.channelName = QStringLiteral("T%1").arg(probe);
        p.from = QDateTime::fromMSecsSinceEpoch(fromMs);
        p.to = QDateTime::fromMSecsSinceEpoch(toMs);
        p.columns = columns;
        std::vector<GraphPoint> points;
        std::atomic<bool> stop{false};
        *result = LoadGraphChannel(*c, p, stop, [&](std::vector<GraphPoint>&& pts, QStringList&&, int) {
            points.insert(points.end(), pts.begin(), pts.end());
        });
        EXPECT_TRUE(result->ok) << result->error.toStdString();
        return points;
    }
    // Only asks which way the loader would read this range and column count; no points are loaded.
    bool byColumns(int probe, qint64 fromMs, qint64 toMs, int columns)
    {
        GraphLoadParams p;
        p.sensorId = probe;
        p.from = QDateTime::fromMSecsSinceEpoch(fromMs);
        p.to = QDateTime::fromMSecsSinceEpoch(toMs);
        p.columns = columns;
        return GraphReadsByColumns(*c, p);
    }
};

TEST_P(GraphRollupTest, AnHourWithoutRowsBreaksTheCurveDrawnByColumns)
{
    insert(twoDays());
    // Before any rollup step the same two days over 24 columns are still read row by row.
    EXPECT_FALSE(byColumns(2, at(0, 0), at(2, 0), 24)) << "no rollups yet: rows";
    // After this step the range is held by rollups, and the check below expects column reading.
    step(at(2, 1));
    ASSERT_TRUE(byColumns(2, at(0, 0), at(2, 0), 24));
    GraphLoadResult r;
    const std::vector<GraphPoint> points = load(2, at(0, 0), at(2, 0), 24, &r);
    // Looks for a break whose neighbours straddle the missing hour: the point before it is at or
    // before 04:59 on day 0 and the point after it at or after 06:00.
    bool broken = false;
    for (size_t i = 1; i + 1 < points.size(); ++i)
        if (std::isnan(points[i].y) && points[i - 1].x <= at(0, 4, 59) / 1000.0
            && points[i + 1].x >= at(0, 6) / 1000.0)
            broken = true;
    EXPECT_TRUE(broken) << "no break across the missing hour";
    // Two days over 24 columns is two hours a column; at most six points a column gives 144, far
    // below the roughly 2800 rows.
    EXPECT_LE(points.size(), size_t(24 * 6)) << "drawn by columns, not by rows";
    // Even drawn by columns, the result still counts the rows behind them: 2 × 24 × 60 = 2880 less
    // 61 gives 2819.
    EXPECT_EQ(r.rows, qint64(2 * 24 * 60 - 60 - 1)) << "every counted row behind the columns";

    // Zoomed into one day the columns are shorter than an hour: every row, as before.
    EXPECT_FALSE(byColumns(2, at(1, 0), at(2, 0), 1600));
    const std::vector<GraphPoint> day = load(2, at(1, 0), at(2, 0), 1600, &r);
    EXPECT_EQ(r.rows, 24 * 60);
    // At least one point for each of the 1440 rows, plus any breaks.
    EXPECT_GE(day.size(), size_t(24 * 60));
}

TEST_P(GraphRollupTest, AOneMinuteSpikeInAYearReachesTheYearsFullWidth)
{
    const QDateTime start(QDate(2023, 1, 1), QTime(0, 0));
    // 365 × 24 × 60 minutes, one row per minute of the year.
    const qint64 minutes = 525'600;
    const qint64 spikeMinute = 311'111;
    // Both branches generate minute rows i = 0 … minutes − 1, stored as 2000 + i % 97 except -1500
    // at the spike minute. The local file uses a recursive CTE with strftime, PostgreSQL uses
    // generate_series with an interval.
    if (engine() == DbEngine::LocalFile)
        db->execOne(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                                   "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < %1) "
                                   "SELECT CASE WHEN i = %2 THEN '-1500' ELSE CAST(2000 + i % 97 AS TEXT) END, 1, 1, "
                                   "strftime('%Y-%m-%d %H:%M:%S', '2023-01-01 00:00:00', '+' || i || ' minutes') FROM n")
                        .arg(minutes - 1)
                        .arg(spikeMinute));
    else
        db->execOne(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                                   "SELECT CASE WHEN i = %2 THEN '-1500' ELSE (2000 + i % 97)::text END, 1, 1, "
                                   "timestamp '2023-01-01 00:00:00' + i * interval '1 minute' "
                                   "FROM generate_series(0, %1) AS i")
                        .arg(minutes - 1)
                        .arg(spikeMinute));
    // Exclusive end of the year in milliseconds.
    const qint64 end = start.toMSecsSinceEpoch() + minutes * Minute;
    // Rollups are caught up to an hour past the year's end, so every hour of the year is covered
    // when the range is checked.
    catchUp(end + RollupHourMs, 200'000);
    // A year over 1600 columns is about 5.5 hours a column, so it is drawn by columns.
    ASSERT_TRUE(byColumns(1, start.toMSecsSinceEpoch(), end, 1600));
    GraphLoadResult r;
    const std::vector<GraphPoint> points = load(1, start.toMSecsSinceEpoch(), end, 1600, &r);
    EXPECT_EQ(r.rows, minutes);
    // The stored -1500 is in hundredths, so the minimum is -15.0.
    EXPECT_DOUBLE_EQ(r.min, -15.0);
    const auto spike = std::find_if(points.begin(), points.end(), [](const GraphPoint& p) { return p.y == -15.0; });
    ASSERT_NE(spike, points.end()) << "the spike is not drawn";
    const double spikeX = (start.toMSecsSinceEpoch() + spikeMinute * Minute) / 1000.0;
    // The spike must fall within one column width of its own minute: 365 × 86400 / 1600 = 19710 s.
    EXPECT_LE(std::fabs(spike->x - spikeX), 365.0 * 86400 / 1600) << "within its own column";
    // At most five points for each column, plus one.
    EXPECT_LE(points.size(), size_t(1600 * 5 + 1));
}

// Runs every GraphRollupTest case on both database engines.
CVX_BOTH_ENGINES(GraphRollupTest);

// ------------------------------------------------------------------ the window model zoomed in

// Ten days of minute values of one sensor drawn in 100 columns (2.4 hours each: by
// columns), with a one-minute spike and a 20-minute silence in one hour of day 4.
class GraphZoomTest : public RollupTest {
protected:
    // Passed to the model as its plot column count, so the ten-day range is drawn by columns.
    static constexpr int Columns = 100;
    // Minute index from the start of day 0; a moment one hour after at(0, 0) gives 60.
    static qint64 minuteOf(qint64 ms) { return (ms - at(0, 0)) / Minute; }
    const qint64 spike = minuteOf(at(4, 12, 17));
    // The silence is the half-open minute range [12:30, 12:50): the 12:50 row exists, the 12:30
    // row does not.
    const qint64 silenceFrom = minuteOf(at(4, 12, 30)), silenceTo = minuteOf(at(4, 12, 50));

    void insertTenDays()
    {
        // Index of the final minute of ten days, 14399.
        const qint64 last = 10 * 24 * 60 - 1;
        // The same generator as the year test, with a -1500 spike and the silence's rows left out
        // by the WHERE clause on both engines.
        if (engine() == DbEngine::LocalFile)
            db->execOne(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                                       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < %1) "
                                       "SELECT CASE WHEN i = %2 THEN '-1500' ELSE CAST(2000 + i % 97 AS TEXT) END, 1, 1, "
                                       "strftime('%Y-%m-%d %H:%M:%S', '2024-01-10 00:00:00', '+' || i || ' minutes') "
                                       "FROM n WHERE i < %3 OR i >= %4")
                            .arg(last)
                            .arg(spike)
                            .arg(silenceFrom)
                            .arg(silenceTo));
        else
            db->execOne(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                                       "SELECT CASE WHEN i = %2 THEN '-1500' ELSE (2000 + i % 97)::text END, 1, 1, "
                                       "timestamp '2024-01-10 00:00:00' + i * interval '1 minute' "
                                       "FROM generate_series(0, %1) AS i WHERE i < %3 OR i >= %4")
                            .arg(last)
                            .arg(spike)
                            .arg(silenceFrom)
                            .arg(silenceTo));
        // Catches rollups up to an hour past the ten days, so the whole range can be drawn by
        // columns.
        catchUp(at(10, 0) + Hour, 200'000);
    }
    // What the rows between two moments are as points, oldest first.
    std::vector<GraphPoint> rows(qint64 fromMs, qint64 toMs) const
    {
        std::vector<GraphPoint> out;
        for (qint64 ms = fromMs; ms < toMs; ms += Minute) {
            const qint64 i = minuteOf(ms);
            if (i >= silenceFrom && i < silenceTo)
                continue;
            out.push_back({ms / 1000.0, i == spike ? -15.0 : (2000 + i % 97) / 100.0});
        }
        return out;
    }
    // Series points with x in [fromMs, toMs) in seconds; breaks are kept only when breaks is true.
    static std::vector<GraphPoint> inside(const GraphSeries& s, qint64 fromMs, qint64 toMs, bool breaks)
    {
        std::vector<GraphPoint> out;
        for (size_t i = 0; i < s.Size(); ++i)
            if (s.X(i) >= fromMs / 1000.0 && s.X(i) < toMs / 1000.0 && (breaks || !s.IsBreak(i)))
                out.push_back({s.X(i), s.Y(i)});
        return out;
    }
    // x must match exactly; y is compared within 1e-4, and a NaN expected value must meet a NaN.
    static void expectSame(const std::vector<GraphPoint>& got, const std::vector<GraphPoint>& want, const char* what)
    {
        SCOPED_TRACE(what);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[i].x, want[i].x) << i;
            if (std::isnan(want[i].y))
                EXPECT_TRUE(std::isnan(got[i].y)) << i;
            else
                EXPECT_NEAR(got[i].y, want[i].y, 1e-4) << i; // values are kept as floats
        }
    }
    // Registers sensor 1 and opens a ten-day graph of its type 1 channel with the fixture's column
    // count. It waits up to 30 s for the first load. Each call adds the sensor again, so a test
    // calls it once.
    std::unique_ptr<GraphWindowModel> model(bool growing)
    {
        auto s = std::make_unique<TProbe>();
        s->Id = 1;
        s->Name = QStringLiteral("Szerverterem");
        s->SensorType = stTempHumidity;
        probes.Sensors.push_back(std::move(s));
        TGraphProperties def = TGraphProperties::New(QDateTime::fromMSecsSinceEpoch(at(0, 0)));
        def.KezdoDatum = QDateTime::fromMSecsSinceEpoch(at(0, 0));
        def.VegDatum = QDateTime::fromMSecsSinceEpoch(at(10, 0));
        def.BovuloGrafikon = growing;
        def.Szenzorok = QStringLiteral("1");
        def.Merestipusok = QStringLiteral("1");
        GraphWindowModel::Environment e;
        e.probes = &probes;
        e.mainConnection = c.get();
        e.time = &time;
        e.plotColumns = Columns;
        e.random = [] { return GraphColorRandomLow; };
        auto m = std::make_unique<GraphWindowModel>(def, e);
        m->Start();
        EXPECT_TRUE(waitFor([&] { return m->Loaded(); }, 30000));
        return m;
    }
    // The user's zoom or pan, read after the rest if the model wants it.
    void zoom(GraphWindowModel& m, qint64 fromMs, qint64 toMs)
    {
        // The y range is passed back unchanged. The read is only started once the manual clock has
        // moved on by the load delay, which this step supplies.
        m.SetRanges({fromMs / 1000.0, toMs / 1000.0}, m.YRange());
        time.advance(ZoomLoadDelayMs);
    }
    ProbeLists probes;
    // The clock stands at the end of the ten days, which is where the growing graph's axis ends.
    ManualTimeService time{QDateTime::fromMSecsSinceEpoch(at(10, 0))};
};

TEST_P(GraphZoomTest, TheZoomedSpanIsReadAgainRowByRowAndZoomingOutNeedsNoRead)
{
    insertTenDays();
    const auto m = model(false);
    ASSERT_TRUE(m->Loaded());
    const GraphSeries whole = m->Channels()[0].series;
    const GraphRange full = m->XRange();
    const qint64 h0 = at(4, 12), h1 = at(4, 13);
    // The whole range by columns: a handful of points in the hour, the spike among them.
    ASSERT_LE(whole.Size(), size_t(Columns * 6));
    EXPECT_LE(inside(whole, h0, h1, false).size(), 4u);
    EXPECT_FALSE(inside(whole, at(0, 0), at(10, 0), false).empty());
    // One column is 10 × 86400 / 100 = 8640 s, the tolerance for finding the spike near its own
    // minute.
    const double spikeX = at(4, 12, 17) / 1000.0, columnSecs = 10 * 86400.0 / Columns;
    bool spikeDrawn = false;
    for (size_t i = 0; i < whole.Size(); ++i)
        spikeDrawn = spikeDrawn || (whole.Y(i) == -15.0 && std::fabs(whole.X(i) - spikeX) <= columnSecs);
    EXPECT_TRUE(spikeDrawn);

    // Zoomed into the hour: read only once the axis rests, then every row of the hour.
    m->SetRanges({h0 / 1000.0, h1 / 1000.0}, m->YRange());
    // One millisecond short of the delay, no read has started; the last millisecond starts it.
    time.advance(ZoomLoadDelayMs - 1);
    EXPECT_FALSE(m->ZoomLoading());
    time.advance(1);
    EXPECT_TRUE(m->ZoomLoading());
    ASSERT_TRUE(waitFor([&] { return !m->ZoomLoading(); }, 30000));
    ASSERT_TRUE(m->Zoomed());
    const GraphSeries& zoomed = m->Channels()[0].series;
    // Inside the hour the zoomed series holds exactly the stored rows, spike included.
    expectSame(inside(zoomed, h0, h1, false), rows(h0, h1), "the hour's rows");
    // The silence is one break, between its last row before and the first after.
    const std::vector<GraphPoint> breaks = [&] {
        std::vector<GraphPoint> b;
        for (const GraphPoint& p : inside(zoomed, h0, h1, true))
            if (std::isnan(p.y))
                b.push_back(p);
        return b;
    }();
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_GT(breaks[0].x, at(4, 12, 29) / 1000.0);
    EXPECT_LT(breaks[0].x, at(4, 12, 50) / 1000.0);
    // Outside the read span the whole range's points stay, so panning out shows everything.
    const qint64 spanFrom = qint64(m->ZoomedRange().lo * 1000), spanTo = qint64(m->ZoomedRange().hi * 1000);
    EXPECT_LE(spanFrom, h0);
    EXPECT_GE(spanTo, h1);
    expectSame(inside(zoomed, at(0, 0), spanFrom, true), inside(whole, at(0, 0), spanFrom, true), "before the span");
    // Starting at spanTo + 1 ms leaves out a point lying exactly on the span's end.
    expectSame(inside(zoomed, spanTo + 1, at(10, 1), true), inside(whole, spanTo + 1, at(10, 1), true), "after the span");

    // A pan within what was read needs no read.
    zoom(*m, h0 + 2 * Minute, h1 + 2 * Minute);
    EXPECT_FALSE(m->ZoomLoading());

    // Back to the whole range: its points again at once, without a read.
    zoom(*m, qint64(full.lo * 1000), qint64(full.hi * 1000));
    EXPECT_FALSE(m->ZoomLoading());
    EXPECT_FALSE(m->Zoomed());
    expectSame(inside(m->Channels()[0].series, at(0, 0), at(10, 1), true), inside(whole, at(0, 0), at(10, 1), true),
               "zoomed out");
    // Each zoom read's worker connection must be closed by the time the model is idle.
    EXPECT_EQ(GraphWindowModel::WorkerConnectionsOpen(), 0);
}

TEST_P(GraphZoomTest, AZoomChangedBeforeItsReadEndsDropsThatRead)
{
    insertTenDays();
    const auto m = model(false);
    ASSERT_TRUE(m->Loaded());
    const GraphSeries whole = m->Channels()[0].series;
    // Counts every time points are drawn, to show which reads reached the series.
    QSignalSpy drawn(m.get(), &GraphWindowModel::pointsChanged);
    const qint64 a0 = at(2, 6), a1 = at(2, 7), b0 = at(6, 6), b1 = at(6, 7);
    // zoom advances the clock by the load delay, so the first read is already under way.
    zoom(*m, a0, a1);
    ASSERT_TRUE(m->ZoomLoading());
    // No event is handled in between: the first read cannot have been drawn yet.
    zoom(*m, b0, b1);
    ASSERT_TRUE(waitFor([&] { return !m->ZoomLoading(); }, 30000));
    // One drawing in all: the first span's result is dropped, not drawn and then replaced.
    EXPECT_EQ(drawn.count(), 1) << "only the second span is drawn";
    ASSERT_TRUE(m->Zoomed());
    EXPECT_LE(m->ZoomedRange().lo, b0 / 1000.0);
    EXPECT_GE(m->ZoomedRange().hi, b1 / 1000.0);
    expectSame(inside(m->Channels()[0].series, b0, b1, false), rows(b0, b1), "the second span's rows");
    // The first span keeps the whole range's points, since its read was never applied.
    expectSame(inside(m->Channels()[0].series, a0, a1, true), inside(whole, a0, a1, true), "the first span");
    EXPECT_EQ(GraphWindowModel::WorkerConnectionsOpen(), 0);
}

TEST_P(GraphZoomTest, AGrowingGraphZoomedInKeepsItsLivePointsWhenZoomedOut)
{
    insertTenDays();
    const auto m = model(true);
    ASSERT_TRUE(m->Loaded());
    ASSERT_TRUE(m->Tracking());
    const qint64 h0 = at(9, 20), h1 = at(9, 21);
    m->SetTracking(false); // as the window does on the user's zoom
    zoom(*m, h0, h1);
    ASSERT_TRUE(waitFor([&] { return !m->ZoomLoading(); }, 30000));
    ASSERT_TRUE(m->Zoomed());
    expectSame(inside(m->Channels()[0].series, h0, h1, false), rows(h0, h1), "the hour's rows");
    m->SetTracking(true);
    // One minute on, a live value of 21.5 arrives for channel 0 with a 60 s interval.
    time.advance(60'000);
    m->AppendLivePoint(0, 60'000, true, 1.0, 0, 21.5);
    const qint64 now = time.localNow().toMSecsSinceEpoch();
    ASSERT_GE(m->XRange().hi, now / 1000.0) << "the tracking moves the axis";
    // Zooming out to the whole range up to now must keep the live point added while zoomed.
    zoom(*m, at(0, 0), now);
    EXPECT_FALSE(m->Zoomed());
    const GraphSeries& s = m->Channels()[0].series;
    ASSERT_FALSE(s.Empty());
    EXPECT_DOUBLE_EQ(s.LastX(), now / 1000.0);
    EXPECT_DOUBLE_EQ(s.Y(s.Size() - 1), 21.5);
}

CVX_BOTH_ENGINES(GraphZoomTest);

} // namespace
} // namespace cvx::test
