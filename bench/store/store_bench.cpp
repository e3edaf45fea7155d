// Measurement writes and graph reads against a Measure table of 10.5 million rows
// (20 series, one row a minute over 2023), on the local file and on PostgreSQL.
//
//   BM_StoreAndUpdate/<engine>/<stores per 10 answers>/<logged>
//       the acquisition's calls, one answer (two measure types) per event-loop turn:
//       StoreMeasure for a recording, UpdateMeasureRow of the newest rows otherwise;
//       batches committed by the writer's timer. Counters: row writes per second,
//       the longest event-loop turn and the longest commit.
//   BM_SqliteShellBaseline  the same rows as plain INSERTs/UPDATEs in one transaction
//                            through the sqlite3 shell (the engine's own limit)
//   BM_GraphYear/<engine>    one sensor's measure type over one year (525,600 rows)
//   BM_DecipherValue         one enciphered value deciphered (graphs of encrypted databases)
//
// The local fixture is built once into build/bench-cache/measure-10m.db; the PostgreSQL
// one into the database "cvx_bench" of the server named by CVX_TEST_PG. Rows a run adds
// are removed after it, so the fixtures stay as built.

#include "../bench_fixture_db.h"
#include "platform/qt_time_service.h"
#include "shell/app_paths.h"
#include "shell/shell_state.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/measure_cipher.h"
#include "store/measure_reader.h"
#include "store/sql_ops.h"
#include "store/sql_private.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>

using namespace cvx;

namespace {

using bench::cacheDir;
using bench::pgServer;
using bench::rawExec;
using bench::rawScalar;

// The minutes of 2023 (365 × 1,440), which is also how many rows BM_GraphYear must read for one
// sensor and one measure type.
constexpr int Minutes = 525'600;
constexpr int Probes = 10;
// 525,600 minutes × 10 sensors × 2 measure types = 10,512,000 rows; ids up to this bound belong to
// the fixture, and anything above it was added by a benchmark run.
constexpr qint64 FixtureRows = qint64(Minutes) * Probes * 2;

// Runs one or more statements. On failure it prints the engine's message and the SQL to stderr,
// frees the message and returns false, so the build steps below can be chained with && and stop at
// the first failure.
bool sqliteExec(sqlite3* db, const char* sql)
{
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n  in %s\n", err ? err : "?", sql);
        sqlite3_free(err);
        return false;
    }
    return true;
}

// Returns the first column of the first row, or -1 when the statement does not prepare or yields
// no row. A MAX over an empty table gives a NULL row, which reads as 0.
qint64 sqliteScalar(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    qint64 v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

// The local fixture: built once, then only trimmed back to its own rows.
QString localFixture(QString* error)
{
    const QString path = QDir(cacheDir()).filePath(QStringLiteral("measure-10m.db"));
    const QString cs = LocalConnectionString(path);
    sqlite3* db = nullptr;
    // Reuse path: the file is kept only when every fixture id is still present. In that case, rows
    // that earlier runs added above the bound are deleted, so each run starts from the same
    // 10,512,000 rows.
    if (QFile::exists(path) && sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK) {
        const qint64 rows = sqliteScalar(db, "SELECT COUNT(*) FROM Measure WHERE Measure_id <= 10512000");
        if (rows == FixtureRows) {
            sqliteExec(db, "DELETE FROM Measure WHERE Measure_id > 10512000");
            sqlite3_close(db);
            return cs;
        }
        sqlite3_close(db);
    }
    // The -wal and -shm side files go with the database, so the rebuilt file does not start next
    // to an old file's journal.
    QFile::remove(path);
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    std::fprintf(stderr, "building %s (once) ...\n", qPrintable(path));
    if (!CreateLocalDatabase(cs, error))
        return QString();
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return QString();
    QElapsedTimer t;
    t.start();
    // For the one-time build, journaling and syncing are off. The index is dropped before the bulk
    // insert and created once afterwards instead of being kept up row by row. The recursive CTEs
    // give minute i in 0..525,599, sensor p in 1..10 and type t in 1..2. Values run 2000..2499;
    // for example, i=0, p=1 gives 2013. ORDER BY i, p, t inserts the rows in time order. The last
    // step returns the file to WAL.
    const bool ok =
        sqliteExec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-400000;")
        && sqliteExec(db, "DROP INDEX IDX_Measure_MTC_PrID_MDT")
        && sqliteExec(db,
                      "WITH RECURSIVE m(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM m WHERE i < 525599), "
                      "p(p) AS (SELECT 1 UNION ALL SELECT p + 1 FROM p WHERE p < 10), t(t) AS (VALUES (1), (2)) "
                      "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                      "SELECT CAST(2000 + (i * 7 + p * 13) % 500 AS TEXT), p, t, "
                      "strftime('%Y-%m-%d %H:%M:%S.000', '2023-01-01 00:00:00', '+' || i || ' minutes') "
                      "FROM m, p, t ORDER BY i, p, t")
        && sqliteExec(db, "CREATE INDEX IDX_Measure_MTC_PrID_MDT ON Measure (Measure_type_code ASC, Probe_id ASC, "
                          "Measure_datetime ASC)")
        && sqliteExec(db, "PRAGMA journal_mode=WAL;");
    sqlite3_close(db);
    std::fprintf(stderr, "built in %.1f s\n", t.elapsed() / 1000.0);
    // An empty string means some step failed, and callers skip the benchmark. The file is closed
    // either way.
    return ok ? cs : QString();
}

// Same scheme as the local fixture. The fixture is reused when all ids up to FixtureRows are
// present. Rows above that bound are deleted, and VACUUM ANALYZE refreshes the planner's
// statistics after the delete.
QString pgFixture(QString* error)
{
    const QString server = pgServer();
    if (server.isEmpty()) {
        *error = QStringLiteral("CVX_TEST_PG is not set");
        return QString();
    }
    const QString cs = AppendConnectionValue(server, QStringLiteral("Initial Catalog"), QStringLiteral("cvx_bench"));
    {
        TpSQLConnection c;
        c.SQLLoggingDisabled = true;
        c.ConnectionString = cs;
        if (c.Open() && rawScalar(c, QStringLiteral("SELECT COUNT(*) FROM measure WHERE measure_id <= %1").arg(FixtureRows))
                            == FixtureRows) {
            rawExec(c, QStringLiteral("DELETE FROM measure WHERE measure_id > %1").arg(FixtureRows));
            rawExec(c, QStringLiteral("VACUUM ANALYZE measure"));
            return cs;
        }
    }
    std::fprintf(stderr, "building the PostgreSQL fixture (once per server) ...\n");
    QElapsedTimer t;
    t.start();
    TpSQLConnection admin;
    admin.SQLLoggingDisabled = true;
    admin.ConnectionString = server;
    if (!admin.Open(error))
        return QString();
    rawExec(admin, QStringLiteral("DROP DATABASE IF EXISTS cvx_bench WITH (FORCE)"));
    if (!CreateDatabase(admin, QStringLiteral("cvx_bench"), QString(), true)) {
        *error = QStringLiteral("CreateDatabase failed");
        return QString();
    }
    // Same rows and order as the local build. work_mem is raised for the session so the ORDER BY
    // and the index build have more sort memory. The index is again created only after the bulk
    // insert.
    const bool ok =
        rawExec(admin, QStringLiteral("DROP INDEX idx_measure_mtc_prid_mdt"))
        && rawExec(admin, QStringLiteral("SET work_mem = '256MB'"))
        && rawExec(admin,
                   QStringLiteral("INSERT INTO measure (measure_value, probe_id, measure_type_code, measure_datetime) "
                                  "SELECT ((2000 + (i * 7 + p * 13) % 500))::text, p, t, timestamp '2023-01-01' + "
                                  "i * interval '1 minute' FROM generate_series(0, 525599) i, generate_series(1, 10) "
                                  "p, generate_series(1, 2) t ORDER BY i, p, t"))
        && rawExec(admin, QStringLiteral("CREATE INDEX IDX_Measure_MTC_PrID_MDT ON Measure (Measure_type_code ASC, "
                                         "Probe_id ASC, Measure_datetime ASC)"))
        && rawExec(admin, QStringLiteral("VACUUM ANALYZE measure"));
    std::fprintf(stderr, "built in %.1f s\n", t.elapsed() / 1000.0);
    return ok ? cs : QString();
}

// The fixture is built or checked once per engine per process, and the result and error are cached
// in statics. Later calls only re-trim the rows earlier benchmarks added. A first call that failed
// leaves an empty string, and the build is not retried.
QString fixture(DbEngine engine, QString* error)
{
    static QString local, pg, localError, pgError;
    static bool localDone = false, pgDone = false;
    if (engine == DbEngine::LocalFile) {
        if (!localDone) {
            local = localFixture(&localError);
            localDone = true;
        } else if (!local.isEmpty()) {
            localFixture(&localError); // trims rows of earlier runs
        }
        *error = localError;
        return local;
    }
    if (!pgDone) {
        pg = pgFixture(&pgError);
        pgDone = true;
    } else if (!pg.isEmpty()) {
        pgFixture(&pgError);
    }
    *error = pgError;
    return pg;
}

struct Workload {
    int storesPer10Answers;
    qint64 writes;
};

// One answer of sensor s: two measure types, stored or updated. Returns the writes.
struct Acquisition {
    explicit Acquisition(int storesPer10) : storesPer10(storesPer10) {}
    int storesPer10;
    qint64 newest[100][2] = {};
    qint64 turn = 0;
    qint64 counter = 0;
    QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(0, 0));

    template <typename Store, typename Update>
    void answer(Store&& store, Update&& update)
    {
        // The sensor advances every turn, and whole blocks of 100 turns either record or update.
        // With storesPer10 = 1, turns 0–99 store, turns 100–999 update, and turns 1000–1099 store
        // again. With 10, every turn stores.
        const int sensor = int(turn % 100);
        const bool record = (turn / 100) % 10 < storesPer10;
        // Each answer is stamped 50 ms after the previous one.
        const QDateTime t = start.addMSecs(turn * 50);
        for (int type = 0; type < 2; ++type) {
            const QString value = QString::number(2000 + (++counter % 500));
            // A sensor's first answer must store, since there is no row yet to update. The
            // returned id becomes the target of later updates. Stored probe ids are 101..200 and
            // types 1..2.
            if (record || newest[sensor][type] == 0)
                newest[sensor][type] = store(value, sensor + 101, type + 1, t);
            else
                update(newest[sensor][type], value, type + 1, sensor + 101, t);
        }
        ++turn;
    }
};

// Per iteration, a fresh data module on the cached fixture performs a fixed number of writes:
// 300,000 on the local file, 150,000 on PostgreSQL.
void BM_StoreAndUpdate(benchmark::State& state, DbEngine engine)
{
    QString error;
    const QString cs = fixture(engine, &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    const int storesPer10 = int(state.range(0));
    const bool logged = state.range(1) != 0;
    const qint64 writes = engine == DbEngine::LocalFile ? 300'000 : 150'000;
    QTemporaryDir home;
    AppPaths::setHome(home.path());
    // When logging is off, a SQLLog.filter file naming Measure is written into the temporary home
    // before any connection opens.
    if (!logged) {
        QFile f(home.filePath(QStringLiteral("SQLLog.filter")));
        f.open(QIODevice::WriteOnly);
        f.write("Measure\n");
    }
    shellState().DbConnected = true;

    for (auto _ : state) {
        QtTimeService time;
        TfDM dm(time);
        if (!dm.OpenMainConnection(cs, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        Acquisition acq(storesPer10);
        QEventLoop loop;
        qint64 done = 0;
        qint64 longestTurnNs = 0;
        QElapsedTimer turnTimer;
        QElapsedTimer wall;
        // A zero-interval timer fires once per event-loop turn, and each firing is one answer of
        // two writes. For example, 300,000 writes take 150,000 turns. longestTurnNs records the
        // slowest single turn.
        auto tick = time.createTimer(0, false, [&] {
            turnTimer.start();
            acq.answer(
                [&](const QString& v, int p, int m, const QDateTime& t) { return dm.StoreMeasure(v, p, m, t); },
                [&](qint64 id, const QString& v, int m, int p, const QDateTime& t) { dm.UpdateMeasureRow(id, v, m, p, t); });
            longestTurnNs = qMax(longestTurnNs, turnTimer.nsecsElapsed());
            done += 2;
            if (done >= writes)
                loop.quit();
        });
        wall.start();
        const std::clock_t cpuStart = std::clock();
        tick->start();
        loop.exec();
        tick->stop();
        // Still inside the timed span: the pending batch is flushed before the elapsed time is
        // read, so the final commit counts.
        dm.FlushMeasurements();
        const double seconds = wall.nsecsElapsed() / 1e9;
        const double cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        // The benchmarks are registered with UseManualTime, so this wall time is what the
        // framework reports.
        state.SetIterationTime(seconds);
        state.counters["rows_per_s"] = benchmark::Counter(double(done) / seconds);
        // On a busy machine the wall-clock rate depends on the neighbours; this one less so
        // (it counts this process only, not the database server's share).
        state.counters["rows_per_cpu_s"] = benchmark::Counter(double(done) / cpuSeconds);
        state.counters["committed_writes"] = double(dm.Writer().CommittedWrites());
        state.counters["max_turn_ms"] = double(longestTurnNs) / 1e6;
        state.counters["max_commit_ms"] = double(dm.Writer().LongestCommitMs());
        state.counters["commits"] = double(dm.Writer().Commits());
        state.counters["commits_over_50ms"] = double(dm.Writer().SlowCommits());
        // Writes that did not reach the database: those left uncommitted plus those the writer
        // dropped.
        state.counters["lost"] = double(dm.Writer().UncommittedWrites() + dm.Writer().DroppedWrites());
        dm.CloseMainConnection();
    }
    // The home is cleared because the temporary directory it points to is removed when home goes
    // out of scope.
    AppPaths::setHome(QString());
}

// The same row writes as SQL text in one transaction through the sqlite3 shell.
void BM_SqliteShellBaseline(benchmark::State& state)
{
    QString error;
    const QString cs = fixture(DbEngine::LocalFile, &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    const int storesPer10 = int(state.range(0));
    const qint64 writes = 300'000;
    QTemporaryDir dir;
    for (auto _ : state) {
        // Ids are known in advance: the shell runs alone on the file.
        sqlite3* db = nullptr;
        sqlite3_open(LocalDatabasePath(cs).toUtf8().constData(), &db);
        qint64 nextId = sqliteScalar(db, "SELECT MAX(Measure_id) FROM Measure") + 1;
        sqlite3_close(db);
        Acquisition acq(storesPer10);
        QByteArray script = "BEGIN;\n";
        // About 110 bytes are reserved per statement, so the script grows without repeated
        // reallocation.
        script.reserve(int(writes * 110));
        qint64 done = 0;
        while (done < writes) {
            acq.answer(
                [&](const QString& v, int p, int m, const QDateTime& t) {
                    script += QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                             "Measure_datetime) VALUES ('%1', %2, %3, '%4');\n")
                                  .arg(v)
                                  .arg(p)
                                  .arg(m)
                                  .arg(t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
                                  .toUtf8();
                    return nextId++;
                },
                [&](qint64 id, const QString& v, int m, int p, const QDateTime& t) {
                    script += QStringLiteral("UPDATE Measure SET Measure_value='%1', Measure_type_code=%2, "
                                             "Probe_id=%3, Measure_datetime='%4' WHERE Measure_id=%5;\n")
                                  .arg(v)
                                  .arg(m)
                                  .arg(p)
                                  .arg(t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")))
                                  .arg(id)
                                  .toUtf8();
                });
            done += 2;
        }
        script += "COMMIT;\n";
        const QString scriptPath = dir.filePath(QStringLiteral("baseline.sql"));
        QFile f(scriptPath);
        f.open(QIODevice::WriteOnly);
        f.write(script);
        f.close();
        QProcess shell;
        shell.setStandardInputFile(scriptPath);
        QElapsedTimer wall;
        wall.start();
        // Only the shell's run is timed; building and writing the script are not.
        shell.start(QStringLiteral("sqlite3"), {LocalDatabasePath(cs)});
        shell.waitForFinished(-1);
        const double seconds = wall.nsecsElapsed() / 1e9;
        if (shell.exitCode() != 0) {
            state.SkipWithError(shell.readAllStandardError().constData());
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["rows_per_s"] = benchmark::Counter(double(done) / seconds);
        // Trims the rows this script added, so the next iteration and later benchmarks see only
        // the fixture.
        fixture(DbEngine::LocalFile, &error);
    }
}

// Fills the range query's named parameters with literals for sensor 1, type 1 and the year 2023,
// then asks for the plan. SQLite's EXPLAIN QUERY PLAN puts its text in column 3, PostgreSQL's
// EXPLAIN in column 0, one plan line per row.
QString explain(TpSQLConnection& c)
{
    QString sql = MeasureRangeSql();
    sql.replace(QStringLiteral(":mtc"), QStringLiteral("1"))
        .replace(QStringLiteral(":pid"), QStringLiteral("1"))
        .replace(QStringLiteral(":dt1"), QStringLiteral("'2023-01-01 00:00:00.000'"))
        .replace(QStringLiteral(":dt2"), QStringLiteral("'2023-12-31 23:59:59.999'"));
    QSqlQuery q(c.d()->db);
    const bool pg = c.Engine() == DbEngine::PostgreSql;
    q.exec((pg ? QStringLiteral("EXPLAIN ") : QStringLiteral("EXPLAIN QUERY PLAN ")) + sql);
    QString plan;
    while (q.next())
        plan += (pg ? q.value(0).toString() : q.value(3).toString()) + u'\n';
    return plan;
}

void BM_GraphYear(benchmark::State& state, DbEngine engine)
{
    QString error;
    const QString cs = fixture(engine, &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    TpSQLConnection c(QStringLiteral("conGraph"));
    c.SQLLoggingDisabled = true;
    c.ConnectionString = cs;
    if (!c.Open(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    const QString plan = explain(c);
    std::fprintf(stderr, "%s plan:\n%s", engine == DbEngine::LocalFile ? "SQLite" : "PostgreSQL", qPrintable(plan));
    // The check is case-insensitive because PostgreSQL folds the unquoted index name to lower
    // case, while SQLite keeps it as created.
    if (!plan.contains(QStringLiteral("idx_measure_mtc_prid_mdt"), Qt::CaseInsensitive)) {
        state.SkipWithError("the range read does not use IDX_Measure_MTC_PrID_MDT");
        return;
    }
    const QDateTime from(QDate(2023, 1, 1), QTime(0, 0));
    const QDateTime to(QDate(2023, 12, 31), QTime(23, 59, 59, 999));
    qint64 rows = 0;
    for (auto _ : state) {
        rows = 0;
        qint64 sum = 0;
        // Returning true keeps the read going. Summing a field of every point gives DoNotOptimize
        // a result that depends on each row.
        ReadMeasureRange(c, 1, 1, from, to, QString(), [&](const MeasurePoint& p) {
            ++rows;
            sum += p.raw + p.time.time().minute();
            return true;
        });
        benchmark::DoNotOptimize(sum);
    }
    state.counters["rows"] = double(rows);
    state.counters["rows_per_s"] = benchmark::Counter(double(rows) * state.iterations(), benchmark::Counter::kIsRate);
    // The range 00:00 to 23:59:59.999 covers every minute of 2023 for sensor 1, type 1, so exactly
    // Minutes rows are expected; any other count marks the run as failed.
    if (rows != Minutes)
        state.SkipWithError("wrong row count");
}

void BM_DecipherValue(benchmark::State& state)
{
    // Enciphered once outside the loop, so each iteration measures only the decipher, with the
    // same password and number.
    const QString stored = EncipherMeasureValue(QStringLiteral("jelszó"), 123456789, QStringLiteral("2245"));
    for (auto _ : state) {
        bool ok = false;
        benchmark::DoNotOptimize(DecipherMeasureValue(QStringLiteral("jelszó"), 123456789, stored, &ok));
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// The argument pairs are {stores_per_10, logged}: one block in ten recording with logging off,
// always recording with logging off, and one in ten with logging on.
BENCHMARK_CAPTURE(BM_StoreAndUpdate, SQLite, DbEngine::LocalFile)
    ->ArgNames({"stores_per_10", "logged"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StoreAndUpdate, PostgreSQL, DbEngine::PostgreSql)
    ->ArgNames({"stores_per_10", "logged"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Same workloads as the SQLite store runs, for comparison with the engine alone.
BENCHMARK(BM_SqliteShellBaseline)
    ->ArgNames({"stores_per_10"})
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GraphYear, SQLite, DbEngine::LocalFile)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GraphYear, PostgreSQL, DbEngine::PostgreSql)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecipherValue);

int main(int argc, char** argv)
{
    // The QCoreApplication must exist before any benchmark runs, since the benchmarks use
    // QEventLoop and Qt timers.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
