// Converting a PostgreSQL database's Measure table to monthly partitions
// ("corvalux --partition-measure"), with nothing else writing:
//
//   BM_PartitionMeasure/<rows>   the whole conversion: partitions made, the batch copy,
//                                the comparison of both tables (counts and checksums)
//                                and the final lock with the swap of names
//
// Counters: rows per second of the whole run and of the batch copy alone, the seconds
// of each phase (preparing the table and its partitions, the copy, the comparison, the
// final lock with the swap), and the partitions made. Each iteration gets a fresh
// database of <rows> rows (one a minute per sensor, 100 sensors), built with
// generate_series outside the timing. CVX_BENCH_PARTITION_ROWS sets the larger count
// (default 10,000,000). Needs the PostgreSQL server of CVX_TEST_PG.

#include "../bench_fixture_db.h"

#include "platform/manual_time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/db_check.h"
#include "store/measure_partitions.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

qint64 largeRows()
{
    bool ok = false;
    const qint64 n = qEnvironmentVariable("CVX_BENCH_PARTITION_ROWS").toLongLong(&ok);
    return ok && n > 0 ? n : 10'000'000;
}

// A database "cvx_bench_partition" with Measure as one table holding rows rows.
QString legacyDatabase(qint64 rows)
{
    const QString server = cvx::bench::pgServer();
    if (server.isEmpty())
        return {};
    const QString name = QStringLiteral("cvx_bench_partition");
    {
        cvx::TpSQLConnection admin(QStringLiteral("conBenchAdmin"));
        admin.ConnectionString = cvx::AppendConnectionValue(server, QStringLiteral("Initial Catalog"), QStringLiteral("postgres"));
        admin.LoginPrompt = false;
        if (!admin.Open() || !cvx::bench::rawExec(admin, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name))
            || !cvx::bench::rawExec(admin, QStringLiteral("CREATE DATABASE %1 ENCODING 'UTF8'").arg(name)))
            return {};
    }
    const QString cs = cvx::AppendConnectionValue(server, QStringLiteral("Initial Catalog"), name);
    cvx::TpSQLConnection c(QStringLiteral("conBenchBuild"));
    c.ConnectionString = cs;
    c.LoginPrompt = false;
    QString error;
    if (!c.Open(&error) || !cvx::CreateServerSchema(c, &error, QStringLiteral(":/sql/corvalux.postgre.sql"))) {
        std::fprintf(stderr, "schema: %s\n", qPrintable(error));
        return {};
    }
    const bool built =
        cvx::bench::rawExec(c, QStringLiteral("DROP TABLE Measure"))
        && cvx::bench::rawExec(c, QStringLiteral("CREATE TABLE Measure (Measure_id BIGSERIAL PRIMARY KEY, Measure_value "
                                                 "VARCHAR(255), Probe_id INTEGER, Measure_type_code INTEGER, "
                                                 "Measure_datetime TIMESTAMP)"))
        && cvx::bench::rawExec(c, QStringLiteral("CREATE INDEX IDX_Measure_MTC_PrID_MDT ON Measure (Measure_type_code, "
                                                 "Probe_id, Measure_datetime)"))
        && cvx::bench::rawExec(c, QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                                 "Measure_datetime) SELECT CAST(20 + (g % 1000) / 10.0 AS VARCHAR), "
                                                 "1 + g % 100, 1, TIMESTAMP '2024-01-01' + (g / 100) * INTERVAL '1 minute' "
                                                 "FROM generate_series(1, %1) g")
                                      .arg(rows))
        && cvx::bench::rawExec(c, QStringLiteral("VACUUM ANALYZE Measure"));
    return built ? cs : QString();
}

void BM_PartitionMeasure(benchmark::State& state)
{
    const qint64 rows = state.range(0);
    QTemporaryDir home;
    cvx::AppPaths::setHome(home.path());
    cvx::shellState().LogFolder = cvx::AppPaths::logFolder();
    cvx::ManualTimeService time(QDateTime(QDate(2026, 12, 14), QTime(10, 0)));
    double prepareSeconds = 0, copySeconds = 0, verifySeconds = 0, finalSeconds = 0, totalSeconds = 0;
    int partitions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString cs = legacyDatabase(rows);
        if (cs.isEmpty()) {
            state.SkipWithError("no database (is CVX_TEST_PG set?)");
            return;
        }
        // The phases by the log lines that start them.
        QElapsedTimer phase;
        double* current = &prepareSeconds;
        auto next = [&](double* to) {
            *current += double(phase.restart()) / 1000.0;
            current = to;
        };
        cvx::MeasurePartitioning run(time, [&](const QString& line) {
            if (line.contains(cvx::Msg("msgMoveVerifying")))
                next(&verifySeconds);
            else if (line.contains(cvx::Msg("msgPartitionFinal")))
                next(&finalSeconds);
            else if (current == &prepareSeconds && line.contains(cvx::Fmt("msgPartitionMonthsMade", 0).mid(1)))
                next(&copySeconds);
        });
        state.ResumeTiming();
        QElapsedTimer whole;
        whole.start();
        phase.start();
        const cvx::PartitionOutcome out = run.Run(cs, {});
        next(nullptr);
        totalSeconds += double(whole.elapsed()) / 1000.0;
        if (!out.ok) {
            state.SkipWithError(qPrintable(out.error));
            return;
        }
        partitions = out.partitions;
    }
    const double n = double(state.iterations());
    state.counters["rows/s"] = double(rows) * n / totalSeconds;
    state.counters["copy rows/s"] = copySeconds > 0 ? double(rows) * n / copySeconds : 0;
    state.counters["prepare s"] = prepareSeconds / n;
    state.counters["copy s"] = copySeconds / n;
    state.counters["verify s"] = verifySeconds / n;
    state.counters["final s"] = finalSeconds / n;
    state.counters["partitions"] = partitions;
}
BENCHMARK(BM_PartitionMeasure)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PartitionMeasure)->Apply([](benchmark::internal::Benchmark* b) {
    if (largeRows() != 1'000'000)
        b->Arg(largeRows());
})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    cvx::Catalogue::instance().select(cvx::Catalogue::Hungarian);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
