// Export of stored measurements from the local file: rows per second and the peak
// memory of the exporting process, at 100,000 and 1,000,000 Measure rows.
//
//   BM_Export/<format>/<rows>    the program's export (CSV or .xlsx) of every row
//   BM_SqliteCsv/<rows>          baseline: the sqlite3 shell writing the same rows as CSV
//
// Each run happens in a child process so its peak resident memory (ru_maxrss from
// wait4) belongs to that run alone. Counters: rows_per_s, peak_rss_MiB. The fixtures are
// built once into build/bench-cache/export-<rows>.db.

#include "export/export_run.h"
#include "shell/catalogue.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace cvx;

QString cacheDir()
{
    // The cache sits one level above the executable's directory; mkpath creates it when absent and
    // does nothing when it already exists.
    const QString dir = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../bench-cache"));
    QDir().mkpath(dir);
    return dir;
}

// Five sensors, temperature rows one a minute each, from 2025-01-01.
QString fixture(qint64 rows)
{
    // Each row count has its own database, reused whenever the file already exists, so the build
    // runs only once per row count.
    const QString path = cacheDir() + QStringLiteral("/export-%1.db").arg(rows);
    if (QFile::exists(path))
        return path;
    // The database is built under a temporary name and renamed only after the insert commits, so
    // an interrupted build never leaves a partial file at the path that the exists check accepts.
    const QString building = path + QStringLiteral(".building");
    QFile::remove(building);
    QString error;
    if (!CreateLocalDatabase(LocalConnectionString(building), &error)) {
        std::fprintf(stderr, "fixture: %s\n", qPrintable(error));
        std::exit(1);
    }
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(building).constData(), &db);
    // The recursive CTE counts i from 0 to rows - 1, giving exactly rows Measure rows. The probe
    // cycles through 1 to 5, the time advances one minute every five rows, and the value is 1000 +
    // (i*37) % 3000. For example, i = 7 is probe 3 at 00:01:00 with value 1259.
    const QByteArray sql = QStringLiteral(
        "BEGIN;"
        "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used) VALUES "
        "(1,'Hűtőkamra 1',1,1,1),(2,'Hűtőkamra 2',1,2,1),(3,'Raktár',1,3,1),(4,'Iroda',1,4,1),(5,'Kint',1,5,1);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<%1) "
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
        "SELECT CAST(1000 + (i * 37) % 3000 AS TEXT), 1 + i % 5, 1, "
        "strftime('%Y-%m-%d %H:%M:%S', '2025-01-01', '+' || (i / 5) || ' minutes') FROM n;"
        "COMMIT;")
                             .arg(rows - 1)
                             .toUtf8();
    char* err = nullptr;
    // The whole script runs in one call; any failure ends the process, since no benchmark can run
    // without its fixture.
    if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "fixture: %s\n", err);
        std::exit(1);
    }
    sqlite3_close(db);
    QFile::rename(building, path);
    return path;
}

struct ChildRun {
    double seconds = 0;
    double peakMiB = 0;
    bool ok = false;
};

// Runs fn in a child process; its wall time and peak resident memory.
template <typename Fn>
ChildRun inChild(Fn fn)
{
    // The timer starts before fork, so the wall time covers creating the child, its work and its
    // exit.
    QElapsedTimer t;
    t.start();
    const pid_t pid = fork();
    // The child reports its result only through the exit status, 0 for success.
    if (pid == 0)
        _exit(fn() ? 0 : 1);
    int status = 0;
    struct rusage ru = {};
    // wait4 blocks until this child ends and fills ru with that child's usage alone.
    wait4(pid, &status, 0, &ru);
    ChildRun r;
    r.seconds = t.nsecsElapsed() / 1e9;
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB.
    r.peakMiB = ru.ru_maxrss / 1024.0;
    // A run is ok only when the child exited normally with status 0; death by a signal also fails
    // it.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

void report(benchmark::State& state, const ChildRun& r, qint64 rows)
{
    if (!r.ok) {
        state.SkipWithError("the run failed");
        return;
    }
    // Under UseManualTime this child time is the reported iteration time. Example: 1,000,000 rows
    // in 2.5 s gives rows_per_s = 400,000.
    state.SetIterationTime(r.seconds);
    state.counters["rows_per_s"] = double(rows) / r.seconds;
    state.counters["peak_rss_MiB"] = r.peakMiB;
}

void BM_Export(benchmark::State& state, ExportFormat format)
{
    const qint64 rows = state.range(0);
    const QString db = fixture(rows);
    // The temporary directory and the output file inside it are removed when the benchmark
    // function returns.
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("out") + ExportFormatExtension(format));
    for (auto _ : state) {
        // Opening the connection, loading probes and exporting all happen in the child, so their
        // memory counts in that run's peak and none of the state stays in the parent.
        const ChildRun r = inChild([&] {
            TpSQLConnection c(QStringLiteral("conBench"));
            c.SQLLoggingDisabled = true;
            c.ConnectionString = LocalConnectionString(db);
            if (!c.Open())
                return false;
            ExportChoice choice;
            // A range from 2000 to 2100 and all five sensors cover every fixture row, which is why
            // the result must report exactly rows rows.
            choice.start = QDateTime(QDate(2000, 1, 1), QTime(0, 0));
            choice.end = QDateTime(QDate(2100, 1, 1), QTime(0, 0));
            choice.sensorIds = {1, 2, 3, 4, 5};
            const QList<ExportSensor> loaded = ReadProbeList(c);
            const ExportResult res = ExportMeasurements(c, choice, loaded, QString(), format, target,
                                                        QDateTime::currentDateTime());
            return res.outcome == ExportOutcome::Done && res.rows == rows;
        });
        report(state, r, rows);
    }
}

void BM_SqliteCsv(benchmark::State& state)
{
    const qint64 rows = state.range(0);
    const QString db = fixture(rows);
    QTemporaryDir dir;
    const QByteArray target = QFile::encodeName(dir.filePath(QStringLiteral("baseline.csv")));
    const QByteArray dbPath = QFile::encodeName(db);
    for (auto _ : state) {
        const ChildRun r = inChild([&] {
            // Pointing stdout at the target before execlp makes the sqlite3 shell write its CSV
            // there. The exec replaces the child image, so the measured peak is the shell's.
            if (!std::freopen(target.constData(), "w", stdout))
                return false;
            // The query uses the same date bounds and five probes as BM_Export, joins the probe
            // names and excludes measure type code 17.
            execlp("sqlite3", "sqlite3", "-csv", "-header", dbPath.constData(),
                   "SELECT Measure_datetime, Probe_id, Probe_name, Measure_type_code, Measure_value FROM Measure "
                   "LEFT JOIN Probe USING (Probe_id) WHERE Measure_datetime>='2000-01-01' AND "
                   "Measure_datetime<='2100-01-01' AND Probe_id IN (1,2,3,4,5) AND Measure_type_code<>17 "
                   "ORDER BY Measure_datetime",
                   static_cast<char*>(nullptr));
            // Reached only when execlp fails, for example when sqlite3 is not on PATH; the child
            // then exits 1.
            return false;
        });
        report(state, r, rows);
    }
}

// Each size runs a single iteration, because one child run already covers a whole export.
BENCHMARK_CAPTURE(BM_Export, csv, ExportFormat::Csv)
    ->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, xlsx, ExportFormat::Excel)
    ->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCsv)->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The application object must exist before cacheDir asks for applicationDirPath.
    QCoreApplication app(argc, argv);
    // The language is selected before any benchmark runs, so every forked child inherits it.
    cvx::Catalogue::instance().select(cvx::Catalogue::Hungarian);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
