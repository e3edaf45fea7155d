// --verify-audit's work on the local file: the chain of N audit rows plus hourly
// measurement digests of S sensors (one Measure row per sensor and hour) over H hours.
// Args: audit rows, sensors, hours (and for the check, threads).
//
// The data set is built once and kept: the full size (1,000,000 rows, 1,000 sensors, a
// year) takes minutes to build. It lives in $CVX_BENCH_CACHE, else
// ~/.cache/corvalux-bench, as audit-verify-N-S-H.db; a file is used only when its build
// finished (a ".done" file beside it). Remove the file to build it again.

#include "platform/manual_time_service.h"
#include "store/audit_query.h"
#include "store/audit_verify.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "shell/dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

QString cacheFolder()
{
    const QString env = qEnvironmentVariable("CVX_BENCH_CACHE");
    return env.isEmpty() ? QDir::homePath() + QStringLiteral("/.cache/corvalux-bench") : env;
}

bool buildDataSet(const QString& path, qint64 auditRows, int sensors, int hours, QString* error)
{
    QFile::remove(path);
    const QString cs = cvx::LocalConnectionString(path);
    if (!cvx::CreateLocalDatabase(cs, error) || !cvx::CheckDatabase(cs))
        return false;
    cvx::TpSQLConnection c(QStringLiteral("conBenchBuild"));
    c.ConnectionString = cs;
    c.LoginPrompt = false;
    c.SQLLoggingDisabled = true;
    if (!c.Open(error))
        return false;
    const cvx::AuditActor actor = cvx::LocalActor(cvx::AuditChannel::Desktop);
    const QDateTime start(QDate(2025, 1, 1), QTime(0, 0));
    constexpr qint64 Chunk = 100000;
    for (qint64 done = 0; done < auditRows; done += Chunk) {
        QList<cvx::AuditEntry> batch;
        for (qint64 i = done; i < std::min(auditRows, done + Chunk); ++i)
            batch.append({QStringLiteral("update"), QStringLiteral("Probe"), QString::number(i % 1000),
                          QStringLiteral("Rack"), QStringLiteral("Recording_rate"), QStringLiteral("60"),
                          QStringLiteral("30")});
        if (!cvx::RecordAudit(c, actor, start.toUTC(), batch, error))
            return false;
    }
    const cvx::AuditActor master = cvx::LocalActor(cvx::AuditChannel::Master);
    if (!cvx::AppendDigestRun(c, master, start.addSecs(20 * 60), {}, nullptr, error))
        return false;
    QElapsedTimer progress;
    progress.start();
    for (int h = 0; h < hours; ++h) {
        if (!c.BeginTransaction(error, true))
            return false;
        cvx::TpSQLCommand cmd(&c, QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                                 "Measure_datetime) VALUES (:v, :p, 1, :t)"));
        cmd.Logged = false;
        const QDateTime t = start.addSecs(qint64(h) * 3600 + 600);
        for (int s = 1; s <= sensors; ++s) {
            cmd.SetParam(QStringLiteral("v"), QString::number(200 + (s + h) % 50));
            cmd.SetParam(QStringLiteral("p"), s);
            cmd.SetParam(QStringLiteral("t"), t);
            if (!cmd.Execute(nullptr, error))
                return false;
        }
        if (!c.Commit(error))
            return false;
        if (!cvx::AppendDigestRun(c, master, start.addSecs(qint64(h + 1) * 3600 + 20 * 60), {}, nullptr, error))
            return false;
        if (progress.elapsed() > 30000) {
            std::fprintf(stderr, "building the data set: hour %d of %d\n", h + 1, hours);
            progress.restart();
        }
    }
    c.Close();
    QFile done(path + QStringLiteral(".done"));
    return done.open(QIODevice::WriteOnly);
}

// The cached data set of the sizes, built when missing; empty with the error on failure.
QString dataSet(benchmark::State& state, qint64 auditRows, int sensors, int hours)
{
    QDir().mkpath(cacheFolder());
    const QString path =
        cacheFolder() + QStringLiteral("/audit-verify-%1-%2-%3.db").arg(auditRows).arg(sensors).arg(hours);
    if (!QFile::exists(path + QStringLiteral(".done"))) {
        QElapsedTimer built;
        built.start();
        QString error;
        if (!buildDataSet(path, auditRows, sensors, hours, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            state.SkipWithError("building the data set");
            return {};
        }
        state.counters["build_s"] = double(built.elapsed()) / 1000;
    }
    return path;
}

bool openDataSet(benchmark::State& state, cvx::TpSQLConnection& c, const QString& path)
{
    c.ConnectionString = cvx::LocalConnectionString(path);
    c.LoginPrompt = false;
    c.SQLLoggingDisabled = true;
    QString error;
    if (!c.Open(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        state.SkipWithError("opening the data set");
        return false;
    }
    return true;
}

void BM_VerifyAudit(benchmark::State& state)
{
    cvx::HeadlessDialogs dialogs;
    cvx::setDialogPresenter(&dialogs);
    const QString path = dataSet(state, state.range(0), int(state.range(1)), int(state.range(2)));
    cvx::TpSQLConnection c(QStringLiteral("conBench"));
    if (path.isEmpty() || !openDataSet(state, c, path))
        return;
    QString error;
    cvx::AuditVerifyReport report;
    for (auto _ : state) {
        if (!cvx::VerifyAudit(c, std::nullopt, report, &error, int(state.range(3))) || !report.whole())
            state.SkipWithError("not whole");
        benchmark::DoNotOptimize(report.chain.rows);
    }
    state.counters["audit_rows"] = double(report.chain.rows);
    state.counters["digest_entries"] = double(report.digestEntries);
    cvx::setDialogPresenter(nullptr);
}
// The fourth argument: threads checking digests (0: one per processor, as --verify-audit;
// 1: the master's daily check). CPU time is the whole process's.
BENCHMARK(BM_VerifyAudit)->Args({100000, 100, 168, 0})->Unit(benchmark::kMillisecond)->Iterations(1)
    ->MeasureProcessCPUTime()->UseRealTime();
// The target: a million audit rows and a year of hourly digests of 1,000 sensors.
BENCHMARK(BM_VerifyAudit)->Args({1000000, 1000, 8760, 0})->Args({1000000, 1000, 8760, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

// The window "Napló (audit)" over the full trail: one page of 500 rows, newest first,
// for each filter the window can set. Arg: which filter.
void BM_AuditPage(benchmark::State& state)
{
    cvx::HeadlessDialogs dialogs;
    cvx::setDialogPresenter(&dialogs);
    const QString path = dataSet(state, 1000000, 1000, 8760);
    cvx::TpSQLConnection c(QStringLiteral("conBenchPage"));
    if (path.isEmpty() || !openDataSet(state, c, path))
        return;
    cvx::AuditFilter f;
    const QDateTime start(QDate(2025, 1, 1), QTime(0, 0));
    switch (state.range(0)) {
    case 0: state.SetLabel("no filter"); break;
    case 1: f.user = QStringLiteral("nobody"); state.SetLabel("a user with no rows (every row read)"); break;
    case 2: f.objectKind = QStringLiteral("Probe"); f.objectText = QStringLiteral("99"); state.SetLabel("kind and object text"); break;
    case 3: f.from = start.addDays(100); f.until = start.addDays(101); state.SetLabel("one day"); break;
    default: f.objectText = QStringLiteral("no such name"); state.SetLabel("object text matching nothing"); break;
    }
    QList<cvx::AuditRow> rows;
    QString error;
    for (auto _ : state) {
        if (!cvx::ReadAuditPage(c, f, 0, 500, rows, &error))
            state.SkipWithError("reading a page");
        // The next page, as scrolling asks for it.
        if (!rows.isEmpty() && !cvx::ReadAuditPage(c, f, rows.last().id, 500, rows, &error))
            state.SkipWithError("reading a page");
    }
    state.counters["rows"] = double(rows.size());
    cvx::setDialogPresenter(nullptr);
}
BENCHMARK(BM_AuditPage)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
