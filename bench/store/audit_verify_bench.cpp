// --verify-audit's work on the local file: the chain of N audit rows plus hourly
// measurement digests of S sensors (one Measure row per sensor and hour) over H hours.
// Args: audit rows, sensors, hours. The data set is built at each run into a temporary
// file; the full target (1,000,000 rows, 1,000 sensors, a year) is a long build.

#include "platform/manual_time_service.h"
#include "store/audit_verify.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "shell/dialogs.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

void BM_VerifyAudit(benchmark::State& state)
{
    const qint64 auditRows = state.range(0);
    const int sensors = int(state.range(1));
    const int hours = int(state.range(2));
    QTemporaryDir dir;
    const QString cs = cvx::LocalConnectionString(dir.filePath(QStringLiteral("bench.db")));
    cvx::HeadlessDialogs dialogs;
    cvx::setDialogPresenter(&dialogs);
    QString error;
    if (!cvx::CreateLocalDatabase(cs, &error) || !cvx::CheckDatabase(cs)) {
        state.SkipWithError("database");
        return;
    }
    cvx::TpSQLConnection c(QStringLiteral("conBench"));
    c.ConnectionString = cs;
    c.LoginPrompt = false;
    c.Open(&error);
    const cvx::AuditActor actor = cvx::LocalActor(cvx::AuditChannel::Desktop);
    const QDateTime start(QDate(2025, 1, 1), QTime(0, 0));
    QList<cvx::AuditEntry> batch;
    for (qint64 i = 0; i < auditRows; ++i)
        batch.append({QStringLiteral("update"), QStringLiteral("Probe"), QString::number(i % 1000), QStringLiteral("Rack"),
                      QStringLiteral("Recording_rate"), QStringLiteral("60"), QStringLiteral("30")});
    cvx::RecordAudit(c, actor, start.toUTC(), batch, &error);
    const cvx::AuditActor master = cvx::LocalActor(cvx::AuditChannel::Master);
    cvx::AppendDigestRun(c, master, start.addSecs(20 * 60), {}, nullptr, &error);
    for (int h = 0; h < hours; ++h) {
        c.BeginTransaction(&error, true);
        cvx::TpSQLCommand cmd(&c, QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                                 "Measure_datetime) VALUES (:v, :p, 1, :t)"));
        for (int s = 1; s <= sensors; ++s) {
            cmd.SetParam(QStringLiteral("v"), QString::number(200 + s));
            cmd.SetParam(QStringLiteral("p"), s);
            cmd.SetParam(QStringLiteral("t"), start.addSecs(qint64(h) * 3600 + 600));
            cmd.Execute(nullptr, &error);
        }
        c.Commit(&error);
        cvx::AppendDigestRun(c, master, start.addSecs(qint64(h + 1) * 3600 + 20 * 60), {}, nullptr, &error);
    }
    for (auto _ : state) {
        cvx::AuditVerifyReport report;
        if (!cvx::VerifyAudit(c, std::nullopt, report, &error) || !report.whole())
            state.SkipWithError("not whole");
        benchmark::DoNotOptimize(report.chain.rows);
    }
    state.counters["audit_rows"] = double(auditRows + hours + 1);
    state.counters["digest_entries"] = double(sensors) * hours;
    cvx::setDialogPresenter(nullptr);
}
BENCHMARK(BM_VerifyAudit)->Args({100000, 100, 168})->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
