// Long-range reads over the hourly rollups, and what keeping them costs, on the local
// file and on PostgreSQL:
//
//   BM_RollupUpkeep/<engine>      one upkeep step after every 30,000 stored rows (1,000
//                                 sensors, a minute at 2 s), rows written beside it as the
//                                 writer writes them; counters: wall and CPU time per row
//   BM_GraphTenYears/<engine>     the desktop graph's loading of 10 sensors over 10 years
//                                 (52,560,000 minute rows) in 1,600 pixel columns, channel
//                                 after channel as the graph window loads them
//   BM_GraphZoomDay/<engine>      the same 10 channels zoomed into one day: every raw row
//   BM_HistoryYear/<engine>/<rollups>
//                                 the history API's read of one sensor-year at 1,600
//                                 buckets in the middle of the ten years, with rollups (1)
//                                 and from the rows alone (0)
//
// The ten-year fixture is built once (rows generated in the engine, the sensors' rows
// interleaved as the acquisition writes them, then rolled up by the upkeep itself, which
// gives the from-scratch build rate, hours and days): $CVX_BENCH_CACHE/rollup-ten-years.db and the
// database "cvx_bench_rollup" of the server named by CVX_TEST_PG.

#include "../bench_fixture_db.h"
#include "shell/catalogue.h"
#include "store/db_check.h"
#include "store/measure_history.h"
#include "store/measure_rollup.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "ui/models/graph_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>

using namespace cvx;

namespace {

using bench::cacheDir;
using bench::pgServer;
using bench::rawExec;
using bench::rawScalar;

// Ten years of minutes at one row per sensor gives 5,256,000 × 10 = 52,560,000 Measure rows, the
// exact count complete() requires before it reuses a cached fixture.
constexpr qint64 Minutes = 5'256'000; // ten years of minutes
constexpr int Sensors = 10;
// The same wall-clock start the fixture SQL uses for its first timestamp. The range bounds, the
// rollup bound and the history request are all derived from it.
const QDateTime Start(QDate(2014, 1, 1), QTime(0, 0));

// Measures CPU time for the whole process across all its threads. Work done by the PostgreSQL
// server runs in another process and is not included, so the cpu counters on that engine show only
// the client side.
double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Opens a connection of its own with CommandTimeout 0 and calls UpdateRollups repeatedly, adding
// up the reported rows, until a report comes back with caughtUp set. Each call gets a rowBudget of
// 1,000,000 and a dayBatch of 400. It returns false on the first failed step and leaves the error
// text in error.
bool rollUp(const QString& cs, QString* error)
{
    TpSQLConnection c;
    c.SQLLoggingDisabled = true;
    c.CommandTimeout = 0;
    c.ConnectionString = cs;
    if (!c.Open(error))
        return false;
    QElapsedTimer t;
    t.start();
    const double cpu = cpuSeconds();
    RollupOptions o;
    o.rowBudget = 1'000'000;
    o.dayBatch = 400;
    RollupReport r;
    qint64 rows = 0;
    do {
        // The bound is Start + 5,256,000 × 60,000 ms plus 3,600,000 ms, which is one hour past the
        // end of the ten years and past every generated minute.
        if (!UpdateRollups(c, Start.toMSecsSinceEpoch() + Minutes * 60'000 + 3'600'000, o, &r, error))
            return false;
        rows += r.rows;
    } while (!r.caughtUp);
    std::fprintf(stderr, "rolled up %lld rows in %.1f s (%.2f us a row; this process's CPU %.2f us a row)\n",
                 static_cast<long long>(rows), t.elapsed() / 1000.0, t.elapsed() * 1000.0 / double(rows),
                 (cpuSeconds() - cpu) * 1e6 / double(rows));
    return true;
}

// The rows are there; the rollups are finished here when a build stopped half way.
bool complete(TpSQLConnection& c, const QString& cs, QString* error)
{
    // A row count other than 52,560,000 returns false without setting an error. Both callers then
    // throw the fixture away and build it from scratch.
    if (rawScalar(c, QStringLiteral("SELECT count(*) FROM Measure")) != Minutes * Sensors)
        return false;
    // Rollups of an earlier layout (a row id beside the key) are built again; the
    // database's upgrade makes the rest of an earlier layout current, and the steps below
    // fold the days of hours that have none yet.
    const bool current = c.Engine() != DbEngine::LocalFile
        || rawScalar(c, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'Measure_rollup' AND "
                                       "sql LIKE '%WITHOUT ROWID%'"))
            == 1;
    // Only the local file engine is checked for the WITHOUT ROWID layout; any other engine counts
    // as current. When the layout is older, the four rollup tables are dropped and the rollup
    // version setting goes back to "0". UpgradeAdditions then runs before rollUp, so the build
    // starts over from the rows.
    if (!current) {
        std::fprintf(stderr, "rollups of an earlier layout: built again\n");
        for (const char* t : {"Measure_rollup", "Measure_rollup_day", "Measure_rollup_state", "Measure_rollup_hole"})
            rawExec(c, QStringLiteral("DROP TABLE IF EXISTS %1").arg(QLatin1String(t)));
        WriteGlobalSetting(c, RollupVersionKey, QStringLiteral("0"));
    }
    if (!UpgradeAdditions(c))
        return false;
    return rollUp(cs, error);
}

// Uses the cached file when it opens and complete() accepts it. Otherwise it deletes the file and
// builds it: create, check, upgrade, bulk insert, then rollUp. Returns an empty string on any
// failure.
QString localFixture(QString* error)
{
    const QString path = QDir(cacheDir()).filePath(QStringLiteral("rollup-ten-years.db"));
    const QString cs = LocalConnectionString(path);
    if (QFile::exists(path)) {
        TpSQLConnection c;
        c.SQLLoggingDisabled = true;
        c.ConnectionString = cs;
        if (c.Open() && complete(c, cs, error))
            return cs;
    }
    // Deletes a partial or rejected file so that CreateLocalDatabase starts from nothing.
    QFile::remove(path);
    std::fprintf(stderr, "building %s (once) ...\n", qPrintable(path));
    QElapsedTimer t;
    t.start();
    // The build turns off journaling and sync and drops the Measure index. The 52,560,000 rows
    // then go in without index upkeep, and the index is built once afterwards, followed by
    // ANALYZE. Example value: minute i = 1 and sensor p = 10 store 2000 + (7 + 130) % 500 + 1000 =
    // 3137.
    if (!CreateLocalDatabase(cs, error) || !CheckDatabase(cs))
        return QString();
    {
        TpSQLConnection c;
        c.SQLLoggingDisabled = true;
        c.ConnectionString = cs;
        if (!c.Open(error) || !UpgradeAdditions(c))
            return QString();
        // CROSS JOIN keeps the minutes the outer loop: the sensors' rows interleaved.
        const bool ok = rawExec(c, QStringLiteral("PRAGMA journal_mode=OFF"))
            && rawExec(c, QStringLiteral("PRAGMA synchronous=OFF"))
            && rawExec(c, QStringLiteral("DROP INDEX IDX_Measure_MTC_PrID_MDT"))
            && rawExec(c, QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                         "Measure_datetime) "
                                         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < %1), "
                                         "s(p) AS (SELECT 1 UNION ALL SELECT p+1 FROM s WHERE p < %2) "
                                         "SELECT CAST(2000 + (i * 7 + p * 13) % 500 + p * 100 AS TEXT), p, 1, "
                                         "strftime('%Y-%m-%d %H:%M:%S', '2014-01-01 00:00:00', '+' || i || ' minutes') "
                                         "FROM n CROSS JOIN s")
                                  .arg(Minutes - 1)
                                  .arg(Sensors))
            && rawExec(c, QStringLiteral("CREATE INDEX IDX_Measure_MTC_PrID_MDT ON Measure (Measure_type_code ASC, "
                                         "Probe_id ASC, Measure_datetime ASC)"))
            && rawExec(c, QStringLiteral("ANALYZE"));
        if (!ok)
            return QString();
        std::fprintf(stderr, "rows in %.1f s\n", t.elapsed() / 1000.0);
    }
    // CheckDatabase runs again now that the bulk load has finished, and only then does the upkeep
    // build the hours and days from the rows.
    if (!CheckDatabase(cs) || !rollUp(cs, error))
        return QString();
    return cs;
}

// Needs the server from CVX_TEST_PG and targets the database cvx_bench_rollup on it. An existing
// database that complete() accepts is reused. Otherwise an admin connection drops it, with FORCE
// ending other sessions, and recreates it before loading.
QString pgFixture(QString* error)
{
    const QString server = pgServer();
    if (server.isEmpty()) {
        *error = QStringLiteral("CVX_TEST_PG is not set");
        return QString();
    }
    const QString cs = AppendConnectionValue(server, QStringLiteral("Initial Catalog"), QStringLiteral("cvx_bench_rollup"));
    {
        TpSQLConnection c;
        c.SQLLoggingDisabled = true;
        c.ConnectionString = cs;
        if (c.Open() && complete(c, cs, error))
            return cs;
    }
    std::fprintf(stderr, "building the PostgreSQL fixture (once per server) ...\n");
    QElapsedTimer t;
    t.start();
    {
        TpSQLConnection admin;
        admin.SQLLoggingDisabled = true;
        admin.ConnectionString = server;
        if (!admin.Open(error))
            return QString();
        // The result of the drop is ignored; a failure shows up in CreateDatabase instead.
        rawExec(admin, QStringLiteral("DROP DATABASE IF EXISTS cvx_bench_rollup WITH (FORCE)"));
        if (!CreateDatabase(admin, QStringLiteral("cvx_bench_rollup"), QString(), true)) {
            *error = QStringLiteral("CreateDatabase failed");
            return QString();
        }
    }
    if (!CheckDatabase(cs)) {
        *error = QStringLiteral("CheckDatabase failed");
        return QString();
    }
    {
        TpSQLConnection c;
        c.SQLLoggingDisabled = true;
        c.CommandTimeout = 0;
        c.ConnectionString = cs;
        if (!c.Open(error) || !UpgradeAdditions(c))
            return QString();
        // Same rows and interleaving as the local build. generate_series over i and p, with ORDER
        // BY i, p, puts the sensors of each minute next to each other. maintenance_work_mem is
        // raised only for this session's index rebuild, and VACUUM ANALYZE refreshes the
        // statistics before the rollups are built.
        const bool ok = rawExec(c, QStringLiteral("DROP INDEX idx_measure_mtc_prid_mdt"))
            && rawExec(c, QStringLiteral("SET maintenance_work_mem = '256MB'"))
            && rawExec(c, QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                         "Measure_datetime) SELECT ((2000 + (i * 7 + p * 13) % 500) + p * 100)::text, "
                                         "p, 1, timestamp '2014-01-01 00:00:00' + i * interval '1 minute' "
                                         "FROM generate_series(0, %1) AS i, generate_series(1, %2) AS p ORDER BY i, p")
                                  .arg(Minutes - 1)
                                  .arg(Sensors))
            && rawExec(c, QStringLiteral("CREATE INDEX idx_measure_mtc_prid_mdt ON Measure (Measure_type_code, "
                                         "Probe_id, Measure_datetime)"))
            && rawExec(c, QStringLiteral("VACUUM ANALYZE Measure"));
        if (!ok)
            return QString();
        std::fprintf(stderr, "rows in %.1f s\n", t.elapsed() / 1000.0);
    }
    if (!rollUp(cs, error))
        return QString();
    return cs;
}

// Caches the result per engine for the whole process: index 0 is the local file, index 1 is
// PostgreSQL. A fixture is built at most once. A failure is kept too, so later benchmarks on that
// engine skip with the same message instead of building again. A builder that returns empty
// without setting an error gets a generic message, so the failure is still recorded.
QString fixture(int engine, QString* error)
{
    static QString cs[2];
    static QString failure[2];
    if (cs[engine].isEmpty() && failure[engine].isEmpty()) {
        cs[engine] = engine == 0 ? localFixture(&failure[engine]) : pgFixture(&failure[engine]);
        if (cs[engine].isEmpty() && failure[engine].isEmpty())
            failure[engine] = QStringLiteral("the fixture could not be built");
    }
    *error = failure[engine];
    return cs[engine];
}

// Gives each benchmark its own connection to the cached fixture. On failure it marks the benchmark
// skipped before its loop and returns null, and callers return at once.
std::unique_ptr<TpSQLConnection> open(benchmark::State& state, int engine)
{
    QString error;
    const QString cs = fixture(engine, &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return nullptr;
    }
    auto c = std::make_unique<TpSQLConnection>();
    c->SQLLoggingDisabled = true;
    c->ConnectionString = cs;
    if (!c->Open(&error)) {
        state.SkipWithError(qPrintable(error));
        return nullptr;
    }
    return c;
}

// Loads one channel over 1,600 pixel columns, using measure type 1, the code the fixture writes.
// The stop flag is never set, so the load runs to its end. The callback only adds each delivered
// batch's size to *points.
GraphLoadResult loadChannel(TpSQLConnection& c, int sensor, const QDateTime& from, const QDateTime& to, size_t* points)
{
    GraphLoadParams p;
    p.sensorId = sensor;
    p.measureType = 1;
    p.channelName = QStringLiteral("T%1").arg(sensor);
    p.from = from;
    p.to = to;
    p.columns = 1600;
    std::atomic<bool> stop{false};
    return LoadGraphChannel(c, p, stop, [&](std::vector<GraphPoint>&& pts, QStringList&&, int) { *points += pts.size(); });
}

// Each iteration loads sensors 1 to 10 in order, as the graph window does. rows, points and cpu
// are reset per iteration, so the counters describe the last iteration only. The check that
// follows asks whether this range reads by columns; it runs outside the timed loop, and a result
// other than expectColumns marks the run skipped.
void graph(benchmark::State& state, const QDateTime& from, const QDateTime& to, bool expectColumns)
{
    // The argument is 0 for the local file or 1 for PostgreSQL, from the Arg(0)/Arg(1)
    // registrations.
    const int engine = int(state.range(0));
    auto c = open(state, engine);
    if (!c)
        return;
    qint64 rows = 0;
    size_t points = 0;
    double cpu = 0;
    for (auto _ : state) {
        rows = 0;
        points = 0;
        const double before = cpuSeconds();
        for (int s = 1; s <= Sensors; ++s) {
            const GraphLoadResult r = loadChannel(*c, s, from, to, &points);
            if (!r.ok) {
                state.SkipWithError(qPrintable(r.error));
                return;
            }
            rows += r.rows;
        }
        cpu = cpuSeconds() - before;
    }
    GraphLoadParams p;
    p.from = from;
    p.to = to;
    p.columns = 1600;
    if (GraphReadsByColumns(*c, p) != expectColumns)
        state.SkipWithError("the graph did not read as expected (rollups / rows)");
    state.counters["rows"] = double(rows);
    state.counters["points"] = double(points);
    state.counters["cpu_ms"] = cpu * 1000.0;
    state.SetLabel(engine == 0 ? "local file" : "PostgreSQL");
}

void BM_GraphTenYears(benchmark::State& state)
{
    // The end is Start + 315,360,000 s, exactly the ten years, so the read is expected to go
    // through the rollups (expectColumns true).
    graph(state, Start, Start.addSecs(Minutes * 60), true);
}
BENCHMARK(BM_GraphTenYears)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_GraphZoomDay(benchmark::State& state)
{
    // 1826 days after 2014-01-01 is 2019-01-01 (four years of 365 days and 2016 of 366). One day
    // holds 1,440 minute rows per sensor, 14,400 over the ten channels, which are read raw
    // (expectColumns false).
    const QDateTime day = Start.addDays(1826);
    graph(state, day, day.addDays(1), false);
}
BENCHMARK(BM_GraphZoomDay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Reads sensor 4 from 2019-01-01 to 2020-01-01, converted to UTC, at 1,600 buckets. The second
// argument switches rollups on (1) or off (0). Without rollups the year is 525,600 raw rows. h is
// reused across iterations, so the counters show the last read.
void BM_HistoryYear(benchmark::State& state)
{
    const int engine = int(state.range(0));
    auto c = open(state, engine);
    if (!c)
        return;
    HistoryRequest q;
    q.sensorId = 4;
    q.from = Start.addYears(5).toUTC();
    q.to = Start.addYears(6).toUTC();
    q.buckets = 1600;
    q.rollups = state.range(1) != 0;
    MeasureHistory h;
    double cpu = 0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        QString error;
        if (!ReadMeasureHistory(*c, q, &h, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        cpu = cpuSeconds() - before;
    }
    state.counters["rows"] = double(h.rows);
    state.counters["rollup_hours"] = double(h.rollupHours);
    state.counters["cpu_ms"] = cpu * 1000.0;
    state.SetLabel(engine == 0 ? "local file" : "PostgreSQL");
}
BENCHMARK(BM_HistoryYear)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Upkeep beside a writer: rows stored a minute at a time, one step after each minute.
void BM_RollupUpkeep(benchmark::State& state)
{
    const int engine = int(state.range(0));
    constexpr int UpkeepSensors = 1000, Samples = 30;
    QTemporaryDir dir;
    QString cs, error, dbName;
    if (engine == 0) {
        cs = LocalConnectionString(dir.filePath(QStringLiteral("upkeep.db")));
        if (!CreateLocalDatabase(cs, &error) || !CheckDatabase(cs)) {
            state.SkipWithError("the database could not be made");
            return;
        }
    } else {
        const QString server = pgServer();
        if (server.isEmpty()) {
            state.SkipWithError("CVX_TEST_PG is not set");
            return;
        }
        TpSQLConnection admin;
        admin.SQLLoggingDisabled = true;
        admin.ConnectionString = server;
        if (!admin.Open(&error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        rawExec(admin, QStringLiteral("DROP DATABASE IF EXISTS cvx_bench_rollup_upkeep WITH (FORCE)"));
        if (!CreateDatabase(admin, QStringLiteral("cvx_bench_rollup_upkeep"), QString(), true)) {
            state.SkipWithError("CreateDatabase failed");
            return;
        }
        cs = AppendConnectionValue(server, QStringLiteral("Initial Catalog"), QStringLiteral("cvx_bench_rollup_upkeep"));
        if (!CheckDatabase(cs)) {
            state.SkipWithError("CheckDatabase failed");
            return;
        }
    }
    TpSQLConnection c;
    c.SQLLoggingDisabled = true;
    c.ConnectionString = cs;
    if (!c.Open(&error) || !UpgradeAdditions(c)) {
        state.SkipWithError("the database could not be opened");
        return;
    }
    qint64 minute = 0, rows = 0;
    double wall = 0, cpu = 0;
    const QDateTime start(QDate(2025, 3, 1), QTime(0, 0));
    // The insert runs with timing paused and stores 30 samples × 1,000 sensors = 30,000 rows, 2 s
    // apart. Iteration 1 writes 00:00:00 through 00:00:58. Then minute becomes 1, and the upkeep
    // step is bounded at 00:01:00, just past the minute it wrote.
    for (auto _ : state) {
        state.PauseTiming();
        const QString first = start.addSecs(minute * 60).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const bool ok = engine == 0
            ? rawExec(c, QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                        "Measure_datetime) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n "
                                        "WHERE i < %1), s(p) AS (SELECT 1 UNION ALL SELECT p+1 FROM s WHERE p < %2) "
                                        "SELECT CAST(2000 + (i * 7 + p * 13) % 500 AS TEXT), p, 1, "
                                        "strftime('%Y-%m-%d %H:%M:%S', '%3', '+' || (i * 2) || ' seconds') "
                                        "FROM n CROSS JOIN s")
                          .arg(Samples - 1)
                          .arg(UpkeepSensors)
                          .arg(first))
            : rawExec(c, QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                        "Measure_datetime) SELECT (2000 + (i * 7 + p * 13) % 500)::text, p, 1, "
                                        "timestamp '%3' + i * interval '2 seconds' FROM generate_series(0, %1) AS i, "
                                        "generate_series(1, %2) AS p ORDER BY i, p")
                          .arg(Samples - 1)
                          .arg(UpkeepSensors)
                          .arg(first));
        if (!ok) {
            state.SkipWithError("rows could not be stored");
            return;
        }
        ++minute;
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        const double before = cpuSeconds();
        RollupReport r;
        RollupOptions o;
        // rowBudget is 0 here, whereas the fixture build uses 1,000,000. Only one call is made per
        // minute, whether or not the report says caughtUp.
        o.rowBudget = 0;
        if (!UpdateRollups(c, start.addSecs(minute * 60).toMSecsSinceEpoch(), o, &r, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        // Both wall and CPU time are added up only around UpdateRollups, so the inserts stay out
        // of the per-row figures. The rows used for those figures are the ones the upkeep reports,
        // not the ones stored.
        cpu += cpuSeconds() - before;
        wall += double(t.nsecsElapsed()) / 1e9;
        rows += r.rows;
    }
    state.counters["rows"] = double(rows);
    // The guard keeps a run in which upkeep reported no rows from dividing by zero.
    state.counters["wall_us_per_row"] = rows ? wall * 1e6 / double(rows) : 0;
    state.counters["cpu_us_per_row"] = rows ? cpu * 1e6 / double(rows) : 0;
    state.SetLabel(engine == 0 ? "local file" : "PostgreSQL");
}
// 90 iterations write 90 minutes, 2,700,000 rows in all, crossing one hour boundary at minute 60.
BENCHMARK(BM_RollupUpkeep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(90);

} // namespace

// A QCoreApplication is enough here because no widget is created. The Hungarian catalogue is
// selected before any benchmark runs.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Catalogue::instance().select(Catalogue::Hungarian);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
