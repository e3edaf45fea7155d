// Graphs of a year of minute values (525,600 rows a channel), on the local file and on
// PostgreSQL, through the real graph window (offscreen):
//
//   BM_GraphOpen/<engine>       one channel: from the open command (window created,
//                               jobs started) to the filled plot drawn. Counters: rows,
//                               bytes a point as the memory label counts it, and the
//                               process' resident memory growth a point (beyond what the
//                               same window over a range without rows takes).
//   BM_EngineRead/<engine>      the baseline: the engine reading the same rows by itself
//                               (sqlite3 shell, psql \copy ... to /dev/null)
//   BM_ReplotTenChannels        ten such channels in one plot 1600 pixels wide: one pan
//                               or zoom step and its immediate replot
//   BM_AppendLivePoint          one live point appended to a loaded growing graph (the
//                               redraw follows once per event-loop turn)
//   BM_LivePointRedraw          that redraw: a live point, the year resampled and drawn
//
// The local fixture is built once into build/bench-cache/graph-year.db; the PostgreSQL
// one into the database "cvx_bench_graph" of the server named by CVX_TEST_PG.

#include "../bench_fixture_db.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "platform/qt_time_service.h"
#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/connection_string.h"
#include "store/sql_connection.h"
#include "store/sql_private.h"
#include "ui/models/graph_definition.h"
#include "ui/models/graph_window_model.h"
#include "ui/windows/graph_window.h"
#include "ui/windows/qcustomplot_include.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QStyleFactory>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <malloc.h>
#include <unistd.h>

using namespace cvx;

namespace {

using bench::cacheDir;
using bench::pgServer;
using bench::rawExec;
using bench::rawScalar;

constexpr int Minutes = 525'600;
constexpr int Sensors = 10;
const QDateTime YearStart(QDate(2023, 1, 1), QTime(0, 0));

const QString Schema = QStringLiteral(
    "CREATE TABLE Measure (Measure_id %1 PRIMARY KEY%2, Measure_value VARCHAR(255), Probe_id INTEGER, "
    "Measure_type_code INTEGER, Measure_datetime %3)");
const QString Index = QStringLiteral(
    "CREATE INDEX IDX_Measure_MTC_PrID_MDT ON Measure (Measure_type_code ASC, Probe_id ASC, Measure_datetime ASC)");

QString localFixture(QString* error)
{
    const QString path = QDir(cacheDir()).filePath(QStringLiteral("graph-year.db"));
    const QString cs = LocalConnectionString(path);
    TpSQLConnection c;
    c.SQLLoggingDisabled = true;
    c.ConnectionString = cs;
    c.CreateLocalFile = true;
    if (!c.Open(error))
        return QString();
    if (rawScalar(c, QStringLiteral("SELECT count(*) FROM Measure")) == qint64(Minutes) * Sensors)
        return cs;
    std::fprintf(stderr, "building the local fixture (once) ...\n");
    QElapsedTimer t;
    t.start();
    bool ok = rawExec(c, QStringLiteral("DROP TABLE IF EXISTS Measure"))
        && rawExec(c, Schema.arg(QStringLiteral("INTEGER"), QStringLiteral(" AUTOINCREMENT"), QStringLiteral("DATETIME")))
        && rawExec(c, QStringLiteral("BEGIN"));
    for (int p = 1; ok && p <= Sensors; ++p)
        ok = rawExec(c, QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                                       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < %1) "
                                       "SELECT CAST(2000 + (i * 7 + %2 * 13) % 500 AS TEXT), %2, 1, "
                                       "strftime('%Y-%m-%d %H:%M:%S', '2023-01-01 00:00:00', '+' || i || ' minutes') "
                                       "FROM n")
                                .arg(Minutes - 1)
                                .arg(p));
    ok = ok && rawExec(c, QStringLiteral("COMMIT")) && rawExec(c, Index) && rawExec(c, QStringLiteral("ANALYZE"));
    std::fprintf(stderr, "built in %.1f s\n", t.elapsed() / 1000.0);
    return ok ? cs : QString();
}

QString pgFixture(QString* error)
{
    const QString server = pgServer();
    if (server.isEmpty()) {
        *error = QStringLiteral("CVX_TEST_PG is not set");
        return QString();
    }
    const QString cs = AppendConnectionValue(server, QStringLiteral("Initial Catalog"), QStringLiteral("cvx_bench_graph"));
    {
        TpSQLConnection c;
        c.SQLLoggingDisabled = true;
        c.ConnectionString = cs;
        if (c.Open() && rawScalar(c, QStringLiteral("SELECT count(*) FROM measure")) == qint64(Minutes) * Sensors)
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
        rawExec(admin, QStringLiteral("DROP DATABASE IF EXISTS cvx_bench_graph WITH (FORCE)"));
        if (!rawExec(admin, QStringLiteral("CREATE DATABASE cvx_bench_graph ENCODING 'UTF8'"))) {
            *error = QStringLiteral("CREATE DATABASE failed");
            return QString();
        }
    }
    TpSQLConnection c;
    c.SQLLoggingDisabled = true;
    c.CommandTimeout = 0; // the build takes longer than a statement may
    c.ConnectionString = cs;
    if (!c.Open(error))
        return QString();
    const bool ok = rawExec(c, Schema.arg(QStringLiteral("BIGSERIAL"), QString(), QStringLiteral("TIMESTAMP")))
        && rawExec(c, QStringLiteral("INSERT INTO measure (measure_value, probe_id, measure_type_code, measure_datetime) "
                                     "SELECT ((2000 + (i * 7 + p * 13) % 500))::text, p, 1, timestamp '2023-01-01' + "
                                     "i * interval '1 minute' FROM generate_series(1, %1) p, generate_series(0, %2) i "
                                     "ORDER BY i, p")
                                  .arg(Sensors)
                                  .arg(Minutes - 1))
        && rawExec(c, Index) && rawExec(c, QStringLiteral("VACUUM ANALYZE measure"));
    std::fprintf(stderr, "built in %.1f s\n", t.elapsed() / 1000.0);
    return ok ? cs : QString();
}

QString fixture(DbEngine engine, QString* error)
{
    static QString cs[2], errors[2];
    static bool done[2] = {false, false};
    const int i = engine == DbEngine::LocalFile ? 0 : 1;
    if (!done[i]) {
        cs[i] = i == 0 ? localFixture(&errors[i]) : pgFixture(&errors[i]);
        done[i] = true;
    }
    *error = errors[i];
    return cs[i];
}

// Resident memory after the allocator handed back what is free (transient buffers of
// the loading are not what the points keep).
long residentBytes()
{
    malloc_trim(0);
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLong() * sysconf(_SC_PAGESIZE) : 0;
}

ProbeLists& sensors()
{
    static ProbeLists lists;
    if (lists.Sensors.empty())
        for (int p = 1; p <= Sensors; ++p) {
            auto s = std::make_unique<TProbe>();
            s->Id = p;
            s->Name = QStringLiteral("Rack %1").arg(p);
            s->SensorType = 1;
            lists.Sensors.push_back(std::move(s));
        }
    return lists;
}

TGraphProperties yearDefinition(int channels, bool growing, int firstSensor = 1, int yearsLater = 0)
{
    TGraphProperties d = TGraphProperties::New(YearStart.addDays(365));
    d.Nev = QStringLiteral("Egy év");
    d.KezdoDatum = YearStart.addYears(yearsLater);
    d.VegDatum = YearStart.addYears(yearsLater).addDays(365);
    d.BovuloGrafikon = growing;
    QList<int> ids;
    for (int p = firstSensor; p < firstSensor + channels; ++p)
        ids.append(p);
    d.Szenzorok = CommaText(ids);
    d.Merestipusok = QStringLiteral("1");
    return d;
}

struct OpenGraph {
    std::unique_ptr<TpSQLConnection> main;
    GraphWindow* window = nullptr;
    ~OpenGraph() { delete window; }
};

// Opens a graph window over the fixture and waits until it is filled and drawn.
bool openGraph(OpenGraph& g, const QString& cs, int channels, bool growing, TimeService& time, QString* error,
               int firstSensor = 1, int yearsLater = 0)
{
    g.main = std::make_unique<TpSQLConnection>();
    g.main->SQLLoggingDisabled = true;
    g.main->ConnectionString = cs;
    GraphWindowModel::Environment env;
    env.probes = &sensors();
    env.mainConnection = g.main.get();
    env.time = &time;
    g.window = new GraphWindow(
        std::make_unique<GraphWindowModel>(yearDefinition(channels, growing, firstSensor, yearsLater), std::move(env)),
        time);
    g.window->resize(1600 + 300, 700);
    g.window->show();
    QSignalSpy done(&g.window->model(), &GraphWindowModel::finished);
    g.window->model().Start();
    if (!g.window->model().Loaded() && !done.wait(120000)) {
        *error = QStringLiteral("the graph did not fill in two minutes");
        return false;
    }
    g.window->plot()->replot(QCustomPlot::rpImmediateRefresh);
    return true;
}

void BM_GraphOpen(benchmark::State& state, DbEngine engine)
{
    QString error;
    const QString cs = fixture(engine, &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    QtTimeService time;
    // A graph of another sensor stays open meanwhile: the driver, the plot and the
    // allocator are warm, so the growth below is what the points themselves take.
    OpenGraph warm;
    if (!openGraph(warm, cs, 1, false, time, &error, 2)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    // The same window over a year without rows: what a window costs without points
    // (its pixel buffers above all), taken off the growth a point.
    long emptyWindow = 0;
    {
        const long before = residentBytes();
        OpenGraph empty;
        if (!openGraph(empty, cs, 1, false, time, &error, 1, 10)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        emptyWindow = residentBytes() - before;
    }
    size_t points = 0, bytes = 0;
    long rssGrowth = -1;
    for (auto _ : state) {
        const long before = residentBytes();
        OpenGraph g;
        if (!openGraph(g, cs, 1, false, time, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        if (rssGrowth < 0) // the first open: later ones reuse what the first freed
            rssGrowth = residentBytes() - before;
        points = g.window->model().Channels()[0].series.Size();
        bytes = g.window->model().MemoryBytes();
        state.PauseTiming();
        delete g.window;
        g.window = nullptr;
        state.ResumeTiming();
    }
    state.counters["points"] = double(points);
    state.counters["label_bytes_per_point"] = points ? double(bytes) / double(points) : 0;
    state.counters["rss_bytes_per_point"] = points ? double(rssGrowth - emptyWindow) / double(points) : 0;
    state.counters["rss_empty_window_MB"] = double(emptyWindow) / (1024.0 * 1024.0);
}
BENCHMARK_CAPTURE(BM_GraphOpen, SQLite, DbEngine::LocalFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_GraphOpen, PostgreSQL, DbEngine::PostgreSql)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

const char* BaselineSql = "SELECT Measure_id, Measure_value, Measure_datetime FROM Measure WHERE "
                          "(Measure_datetime BETWEEN '2023-01-01 00:00:00' AND '2024-01-01 00:00:00') AND "
                          "(Measure_type_code=1) AND (Probe_id=1) ORDER BY Measure_datetime";

void BM_EngineRead(benchmark::State& state, DbEngine engine)
{
    QString error;
    const QString cs = fixture(engine, &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    for (auto _ : state) {
        QProcess p;
        p.setStandardOutputFile(QStringLiteral("/dev/null"));
        if (engine == DbEngine::LocalFile) {
            p.start(QStringLiteral("sqlite3"), {LocalDatabasePath(cs), QString::fromLatin1(BaselineSql)});
        } else {
            p.start(QStringLiteral("psql"),
                    {QStringLiteral("-h"), ConnectionValue(cs, QStringLiteral("Host")), QStringLiteral("-p"),
                     ConnectionValue(cs, QStringLiteral("Port")), QStringLiteral("-U"),
                     ConnectionValue(cs, QStringLiteral("User ID")), QStringLiteral("-d"),
                     QStringLiteral("cvx_bench_graph"), QStringLiteral("-c"),
                     QStringLiteral("\\copy (%1) to /dev/null").arg(QString::fromLatin1(BaselineSql))});
        }
        if (!p.waitForFinished(120000) || p.exitCode() != 0) {
            state.SkipWithError("the engine's own read failed");
            return;
        }
    }
}
BENCHMARK_CAPTURE(BM_EngineRead, SQLite, DbEngine::LocalFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_EngineRead, PostgreSQL, DbEngine::PostgreSql)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReplotTenChannels(benchmark::State& state)
{
    QString error;
    const QString cs = fixture(DbEngine::LocalFile, &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    QtTimeService time;
    OpenGraph g;
    if (!openGraph(g, cs, Sensors, false, time, &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    QCustomPlot* plot = g.window->plot();
    plot->resize(1600, plot->height());
    g.window->model().SetMarkers(false);
    const QCPRange whole = plot->xAxis->range();
    int step = 0;
    for (auto _ : state) {
        // Pan by a fiftieth of the year, every fourth step zoomed in or out by a fifth.
        QCPRange r = plot->xAxis->range();
        const double shift = whole.size() / 50 * ((step / 25) % 2 ? -1 : 1);
        r += shift;
        if (step % 4 == 0)
            r = QCPRange(r.center() - r.size() * 0.4, r.center() + r.size() * 0.4);
        if (step % 8 == 4)
            r = QCPRange(r.center() - r.size() * 0.625, r.center() + r.size() * 0.625);
        plot->xAxis->setRange(r); // resamples every channel
        plot->replot(QCustomPlot::rpImmediateRefresh);
        ++step;
    }
    state.counters["plotted_points"] = g.window->PlottedPointCount();
    state.counters["axis_pixels"] = plot->axisRect()->width();
}
BENCHMARK(BM_ReplotTenChannels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_AppendLivePoint(benchmark::State& state)
{
    QString error;
    const QString cs = fixture(DbEngine::LocalFile, &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    ManualTimeService time(YearStart.addDays(365));
    OpenGraph g;
    if (!openGraph(g, cs, 1, true, time, &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    GraphWindowModel& m = g.window->model();
    int n = 0;
    for (auto _ : state) {
        time.advance(1000);
        m.AppendLivePoint(0, 10000, true, 1.0, 0, 20.0 + (n++ % 10) * 0.1);
        if (n % 100 == 0) {
            // The redraw follows once per event-loop turn, not per point: measured below.
            state.PauseTiming();
            QCoreApplication::processEvents();
            state.ResumeTiming();
        }
    }
    state.counters["points"] = double(m.Channels()[0].series.Size());
}
BENCHMARK(BM_AppendLivePoint)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(5000);

// The redraw that follows the live points of one event-loop turn (every sensor of a
// poll): resampling the whole year and drawing it.
void BM_LivePointRedraw(benchmark::State& state)
{
    QString error;
    const QString cs = fixture(DbEngine::LocalFile, &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    ManualTimeService time(YearStart.addDays(365));
    OpenGraph g;
    if (!openGraph(g, cs, 1, true, time, &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    GraphWindowModel& m = g.window->model();
    int n = 0;
    for (auto _ : state) {
        time.advance(10000);
        m.AppendLivePoint(0, 10000, true, 1.0, 0, 20.0 + (n++ % 10) * 0.1);
        QCoreApplication::processEvents(); // the resample
        g.window->plot()->replot(QCustomPlot::rpImmediateRefresh);
    }
}
BENCHMARK(BM_LivePointRedraw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication app(argc, argv);
    Catalogue::instance().select(Catalogue::Hungarian);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
