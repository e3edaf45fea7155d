// The desktop graph over long ranges, on both engines: where a pixel column spans more
// than an hour and the rollups hold the range it is drawn by columns (first, lowest,
// highest, last), still breaking across an hour without rows and still reaching a
// one-minute spike; zoomed in, or before any rollup exists, it reads every row.

#include "rollup_fixture.h"

#include "ui/models/graph_loader.h"

#include <atomic>
#include <cmath>

namespace cvx::test {
namespace {

class GraphRollupTest : public RollupTest {
protected:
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
    EXPECT_FALSE(byColumns(2, at(0, 0), at(2, 0), 24)) << "no rollups yet: rows";
    step(at(2, 1));
    ASSERT_TRUE(byColumns(2, at(0, 0), at(2, 0), 24));
    GraphLoadResult r;
    const std::vector<GraphPoint> points = load(2, at(0, 0), at(2, 0), 24, &r);
    bool broken = false;
    for (size_t i = 1; i + 1 < points.size(); ++i)
        if (std::isnan(points[i].y) && points[i - 1].x <= at(0, 4, 59) / 1000.0
            && points[i + 1].x >= at(0, 6) / 1000.0)
            broken = true;
    EXPECT_TRUE(broken) << "no break across the missing hour";
    EXPECT_LE(points.size(), size_t(24 * 6)) << "drawn by columns, not by rows";
    EXPECT_EQ(r.rows, qint64(2 * 24 * 60 - 60 - 1)) << "every counted row behind the columns";

    // Zoomed into one day the columns are shorter than an hour: every row, as before.
    EXPECT_FALSE(byColumns(2, at(1, 0), at(2, 0), 1600));
    const std::vector<GraphPoint> day = load(2, at(1, 0), at(2, 0), 1600, &r);
    EXPECT_EQ(r.rows, 24 * 60);
    EXPECT_GE(day.size(), size_t(24 * 60));
}

TEST_P(GraphRollupTest, AOneMinuteSpikeInAYearReachesTheYearsFullWidth)
{
    const QDateTime start(QDate(2023, 1, 1), QTime(0, 0));
    const qint64 minutes = 525'600;
    const qint64 spikeMinute = 311'111;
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
    const qint64 end = start.toMSecsSinceEpoch() + minutes * Minute;
    catchUp(end + RollupHourMs, 200'000);
    ASSERT_TRUE(byColumns(1, start.toMSecsSinceEpoch(), end, 1600));
    GraphLoadResult r;
    const std::vector<GraphPoint> points = load(1, start.toMSecsSinceEpoch(), end, 1600, &r);
    EXPECT_EQ(r.rows, minutes);
    EXPECT_DOUBLE_EQ(r.min, -15.0);
    const auto spike = std::find_if(points.begin(), points.end(), [](const GraphPoint& p) { return p.y == -15.0; });
    ASSERT_NE(spike, points.end()) << "the spike is not drawn";
    const double spikeX = (start.toMSecsSinceEpoch() + spikeMinute * Minute) / 1000.0;
    EXPECT_LE(std::fabs(spike->x - spikeX), 365.0 * 86400 / 1600) << "within its own column";
    EXPECT_LE(points.size(), size_t(1600 * 5 + 1));
}

CVX_BOTH_ENGINES(GraphRollupTest);

} // namespace
} // namespace cvx::test
