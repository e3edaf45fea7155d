// Moving an installation's measurements from the local file to PostgreSQL, against the
// shell pipeline an administrator would use by hand, in the same run:
//
//   BM_MoveToPostgreSql/<rows>   "corvalux --migrate-to" as a child process: schema,
//                                configuration, COPY in committed batches and the
//                                verification of every table (counts and checksums)
//   BM_ShellCopyBaseline/<rows>  sqlite3 -csv ... | psql -c "\copy measure FROM STDIN CSV"
//                                into a target that already has the schema; nothing verified
//
// Counters: rows per second of the whole run, the copy phase alone (corvalux's own last
// progress line), and the peak resident memory of the processes (MiB). Two row counts
// show whether memory depends on the row count. Sources are built once into
// build/bench-cache/move-<rows>.db; CVX_BENCH_MOVE_ROWS sets the larger count (default
// 10,000,000; the smaller is a tenth). Needs the PostgreSQL server of CVX_TEST_PG.

#include "shell/app_paths.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

namespace {

qint64 largeRows()
{
    bool ok = false;
    const qint64 n = qEnvironmentVariable("CVX_BENCH_MOVE_ROWS").toLongLong(&ok);
    return ok && n > 0 ? n : 10'000'000;
}

QString cacheDir()
{
    const QString dir = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../bench-cache"));
    QDir().mkpath(dir);
    return dir;
}

// A local database with the schema and rows measurements (one row a minute, 20 series).
QString sourceFile(qint64 rows)
{
    const QString path = QDir(cacheDir()).filePath(QStringLiteral("move-%1.db").arg(rows));
    if (QFile::exists(path))
        return path;
    const QString tmp = path + QStringLiteral(".part");
    QFile::remove(tmp);
    QString error;
    if (!cvx::CreateLocalDatabase(cvx::LocalConnectionString(tmp), &error)) {
        std::fprintf(stderr, "cannot create %s: %s\n", qPrintable(tmp), qPrintable(error));
        return {};
    }
    sqlite3* s = nullptr;
    sqlite3_open(tmp.toUtf8().constData(), &s);
    sqlite3_exec(s, "PRAGMA journal_mode=WAL; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(s, "INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                          "VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr);
    const QDateTime base(QDate(2023, 1, 1), QTime(0, 0));
    for (qint64 i = 1; i <= rows; ++i) {
        const QByteArray v = QByteArray::number(2000 + (i * 37) % 1500);
        const QByteArray t = base.addSecs((i / 20) * 60).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
        sqlite3_bind_int64(st, 1, i);
        sqlite3_bind_text(st, 2, v.constData(), int(v.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, 1 + int(i % 20));
        sqlite3_bind_int(st, 4, 1 + int(i % 2));
        sqlite3_bind_text(st, 5, t.constData(), int(t.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(s, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(s);
    QFile::rename(tmp, path);
    return path;
}

struct Measured {
    double seconds = 0;
    long maxRssKiB = 0;
    int exitCode = -1;
    QByteArray output;
};

// Runs a shell command in a child that waits for it, so that the peak memory reported
// is that of the command's processes alone.
Measured runMeasured(const QString& command)
{
    Measured m;
    int pipeFd[2];
    if (::pipe(pipeFd) != 0)
        return m;
    const QString outFile = QDir(cacheDir()).filePath(QStringLiteral("move-bench.out"));
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFd[0]);
        const QByteArray cmd = (command + QStringLiteral(" > '") + outFile + QStringLiteral("' 2>&1")).toUtf8();
        const int rc = std::system(cmd.constData());
        rusage ru{};
        ::getrusage(RUSAGE_CHILDREN, &ru);
        long report[2] = {ru.ru_maxrss, WIFEXITED(rc) ? WEXITSTATUS(rc) : 255};
        (void)!::write(pipeFd[1], report, sizeof report);
        ::_exit(0);
    }
    ::close(pipeFd[1]);
    long report[2] = {0, -1};
    (void)!::read(pipeFd[0], report, sizeof report);
    ::close(pipeFd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.maxRssKiB = report[0];
    m.exitCode = int(report[1]);
    QFile f(outFile);
    if (f.open(QIODevice::ReadOnly))
        m.output = f.readAll();
    return m;
}

QString shellQuote(const QString& s)
{
    QString t = s;
    t.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + t + u'\'';
}

// A fresh target database (dropped first); with schema when asked.
QString freshTarget(const QString& name, bool withSchema)
{
    const QString server = qEnvironmentVariable("CVX_TEST_PG");
    cvx::TpSQLConnection admin(QStringLiteral("conBenchAdmin"));
    admin.SQLLoggingDisabled = true;
    admin.ConnectionString = cvx::AppendConnectionValue(server, QStringLiteral("Initial Catalog"), QStringLiteral("postgres"));
    if (!admin.Open())
        return {};
    cvx::ExecuteSql(admin, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name), QString());
    const QString cs = cvx::AppendConnectionValue(server, QStringLiteral("Initial Catalog"), name);
    if (!withSchema)
        return cs;
    if (cvx::ExecuteSql(admin, QStringLiteral("CREATE DATABASE %1 ENCODING 'UTF8'").arg(name), QString()) != 0)
        return {};
    cvx::TpSQLConnection c(QStringLiteral("conBenchTarget"));
    c.SQLLoggingDisabled = true;
    c.ConnectionString = cs;
    QString error;
    if (!c.Open(&error) || !cvx::CreateServerSchema(c, &error))
        std::fprintf(stderr, "schema: %s\n", qPrintable(error));
    return cs;
}

void BM_MoveToPostgreSql(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("CVX_TEST_PG")) {
        state.SkipWithError("CVX_TEST_PG is not set");
        return;
    }
    const qint64 rows = state.range(0);
    const QString source = sourceFile(rows);
    QTemporaryDir home;
    QFile ini(home.filePath(QStringLiteral("corvalux.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write(("[CONNECTION]\nCONNECTION_STRING=" + cvx::LocalConnectionString(source) + "\n").toUtf8());
    ini.close();
    double copyRate = 0;
    for (auto _ : state) {
        const QString target = freshTarget(QStringLiteral("cvx_bench_move"), false);
        const Measured m = runMeasured(QStringLiteral("%1 --home %2 --migrate-to %3")
                                           .arg(shellQuote(QCoreApplication::applicationDirPath() + QStringLiteral("/corvalux")),
                                                shellQuote(home.path()), shellQuote(target)));
        if (m.exitCode != 0) {
            state.SkipWithError(("move failed: " + m.output.right(2000)).constData());
            return;
        }
        state.SetIterationTime(m.seconds);
        state.counters["peak_MiB"] = double(m.maxRssKiB) / 1024.0;
        // "progress: n / n sor, R sor/s, ..." — the last line's rate is the copy phase's.
        const auto lines = QString::fromUtf8(m.output).split(u'\n');
        static const QRegularExpression rate(QStringLiteral("progress: \\d+ / \\d+ \\S+, (\\d+) "));
        for (const QString& l : lines) {
            const auto match = rate.match(l);
            if (match.hasMatch())
                copyRate = match.captured(1).toDouble();
        }
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["copy_rows_per_s"] = copyRate;
}

void BM_ShellCopyBaseline(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("CVX_TEST_PG")) {
        state.SkipWithError("CVX_TEST_PG is not set");
        return;
    }
    const qint64 rows = state.range(0);
    const QString source = sourceFile(rows);
    for (auto _ : state) {
        state.PauseTiming();
        const QString target = freshTarget(QStringLiteral("cvx_bench_baseline"), true);
        state.ResumeTiming();
        const cvx::PgAddress a = cvx::PostgreSqlAddress(target);
        const QString conninfo = QStringLiteral("host=%1 port=%2 user=%3 dbname=%4").arg(a.host).arg(a.port).arg(a.user, a.database);
        const QString cmd = QStringLiteral("sqlite3 -csv %1 'select Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                           "Measure_datetime from Measure order by Measure_id' | psql -q %2 -c %3")
                                .arg(shellQuote(source), shellQuote(conninfo),
                                     shellQuote(QStringLiteral("\\copy measure (measure_id, measure_value, probe_id, "
                                                               "measure_type_code, measure_datetime) FROM STDIN CSV")));
        const Measured m = runMeasured(cmd);
        if (m.exitCode != 0) {
            state.SkipWithError(("baseline failed: " + m.output.right(2000)).constData());
            return;
        }
        state.SetIterationTime(m.seconds);
        state.counters["peak_MiB"] = double(m.maxRssKiB) / 1024.0;
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(largeRows() / 10)->Arg(largeRows())->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}

BENCHMARK(BM_ShellCopyBaseline)->Apply(Sizes);
BENCHMARK(BM_MoveToPostgreSql)->Apply(Sizes);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    cvx::AppPaths::setProgram(QCoreApplication::applicationFilePath());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
