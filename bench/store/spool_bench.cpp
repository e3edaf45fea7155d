// The durable spool of measurements that wait for the database.
//
//   BM_SpoolMeasurement   one StoreMeasure while the database is away: the write goes
//                         to the spool, synced (write + fdatasync) once a second's worth
//                         of measurements (5,000) has gathered, as the writer's timer does
//                         at 5,000 sensors and 2,500 answers/s. Time per measurement.
//   BM_SpoolDrain         N spooled rows (CVX_BENCH_SPOOL_ROWS, default 200,000; the day
//                         of 5,000 sensors at one row a minute is 7,200,000) written to
//                         PostgreSQL (CVX_TEST_PG) through the event loop while live rows
//                         go on at 5,000 sensors a minute (83 rows/s). Counters: bytes per
//                         spooled row and on disk, drained rows per second, the longest
//                         wait of a live row from its write to its commit (ms).
//                         CVX_BENCH_DRAIN_BATCH sets the records per drain transaction.
//
// Run: build/bench/store/bench_spool [--benchmark_filter=...]

#include "../bench_fixture_db.h"
#include "platform/qt_time_service.h"
#include "shell/app_paths.h"
#include "shell/shell_state.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/measure_spool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <map>

using namespace cvx;

namespace {

// Recent times (the spool drops what is older than its age limit), with the UTC offset
// fixed as the acquisition stamps its measurements.
const QDateTime T0 = [] {
    const QDateTime t = QDateTime::currentDateTime().addDays(-2);
    return QDateTime::fromMSecsSinceEpoch(t.toMSecsSinceEpoch(), Qt::OffsetFromUTC, t.offsetFromUtc());
}();

void BM_SpoolMeasurement(benchmark::State& state)
{
    QTemporaryDir home;
    AppPaths::setHome(home.path());
    QtTimeService time;
    TfDM dm(time);
    if (!dm.AttachSpool(home.filePath(QStringLiteral("spool")), {})) {
        state.SkipWithError("spool");
        return;
    }
    dm.Writer().SetOffline(true);
    shellState().RecordingSuspended = false;
    qint64 i = 0;
    for (auto _ : state) {
        dm.StoreMeasure(QString::number(2000 + i % 1000), int(1 + i % 5000), 1, T0.addSecs(i / 5000 * 60));
        if (++i % 5000 == 0)
            dm.Spool()->Sync();
    }
    dm.Spool()->Sync();
    state.counters["bytes_per_row"] = double(dm.Spool()->Bytes()) / double(qMax<qint64>(1, i));
    state.SetItemsProcessed(i);
}
BENCHMARK(BM_SpoolMeasurement)->Unit(benchmark::kMicrosecond);

void BM_SpoolDrain(benchmark::State& state)
{
    const QString server = bench::pgServer();
    if (server.isEmpty()) {
        state.SkipWithError("CVX_TEST_PG is not set");
        return;
    }
    const int rows = qEnvironmentVariableIsSet("CVX_BENCH_SPOOL_ROWS") ? qEnvironmentVariableIntValue("CVX_BENCH_SPOOL_ROWS")
                                                                      : 200000;
    const QString name = QStringLiteral("cvx_bench_spool");
    {
        TpSQLConnection admin(QStringLiteral("conBenchAdmin"));
        admin.ConnectionString = server;
        if (!admin.Open()) {
            state.SkipWithError("server");
            return;
        }
        bench::rawExec(admin, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
        bench::rawExec(admin, QStringLiteral("CREATE DATABASE %1").arg(name));
    }
    const QString cs = AppendConnectionValue(server, QStringLiteral("Initial Catalog"), name);
    if (!CheckDatabase(cs)) {
        state.SkipWithError("schema");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir home;
        AppPaths::setHome(home.path());
        QtTimeService time;
        const QString dir = home.filePath(QStringLiteral("spool"));
        qint64 bytes = 0;
        {
            MeasureSpool spool(dir, time);
            spool.Open();
            for (int i = 0; i < rows; ++i) {
                SpoolRecord r;
                r.probeId = 1 + i % 5000;
                r.measureTypeCode = 1;
                r.time = T0.addSecs(qint64(i / 5000) * 60);
                r.value = QString::number(2000 + i % 700);
                spool.Append(std::move(r));
                if (i % 5000 == 4999)
                    spool.Sync();
            }
            spool.Sync();
            bytes = spool.Bytes();
        }
        TfDM dm(time);
        dm.conMainConnection.SQLLoggingDisabled = true;
        dm.AttachSpool(dir, {});
        if (const int batch = qEnvironmentVariableIntValue("CVX_BENCH_DRAIN_BATCH"); batch > 0)
            dm.Writer().SetDrainBatch(batch);
        shellState().RecordingSuspended = false;
        std::map<qint64, qint64> written; // live row id -> tick of its write
        qint64 longestLiveMs = 0;
        dm.Writer().AddCommitObserver([&](const QList<CommittedWrite>& w) {
            for (const CommittedWrite& c : w) {
                const auto it = written.find(c.id);
                if (it != written.end()) {
                    longestLiveMs = qMax(longestLiveMs, time.tickMs() - it->second);
                    written.erase(it);
                }
            }
        });
        state.ResumeTiming();
        QElapsedTimer took;
        took.start();
        dm.OpenMainConnection(cs);
        shellState().DbConnected = true;
        QEventLoop loop;
        QTimer live;
        int n = 0;
        QObject::connect(&live, &QTimer::timeout, [&] {
            const qint64 id = dm.StoreMeasure(QStringLiteral("1"), 9000 + n % 100, 2, QDateTime::currentDateTime());
            ++n;
            if (id > 0)
                written[id] = time.tickMs();
            if (!dm.Spool()->HasPending())
                loop.quit();
        });
        live.start(12);
        loop.exec();
        const double seconds = double(took.elapsed()) / 1000.0;
        state.PauseTiming();
        state.counters["bytes_per_row"] = double(bytes) / rows;
        state.counters["spool_MiB"] = double(bytes) / (1024.0 * 1024.0);
        state.counters["rows_per_s"] = rows / seconds;
        state.counters["longest_live_ms"] = double(longestLiveMs);
        state.counters["projected_7.2M_s"] = 7.2e6 / (rows / seconds);
        dm.CloseMainConnection();
        {
            TpSQLConnection c(QStringLiteral("conBenchClean"));
            c.ConnectionString = cs;
            if (c.Open())
                bench::rawExec(c, QStringLiteral("TRUNCATE Measure"));
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SpoolDrain)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
