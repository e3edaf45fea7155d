// The local file's write-ahead log under a writer that never pauses, with a monitor
// reading beside it on a connection of its own.
//
//   BM_WalBound/<bounded>
//       5,000 sensors, two measure types each; every round updates each sensor's newest
//       rows (a new value and time, as between recordings), every 30th round adds new
//       rows instead (a recording). Batches of 1,000 writes commit one after the other.
//       bounded 1: the writer rewinds the log when it passes 64 MB (the default);
//       bounded 0: no limit is ever reached, only the checkpoint thread copies the log.
//       Counters: row writes per second (wall and this process's CPU), the -wal file's
//       largest size (sampled every 2 ms) and the log's largest length after a commit,
//       rewinds made and made partial by a reader, the longest rewind.
//
// CVX_BENCH_WAL_WRITES sets the writes per run (default 2,000,000).

#include "platform/manual_time_service.h"
#include "shell/app_paths.h"
#include "shell/shell_state.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/wal_checkpointer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

using namespace cvx;

namespace {

constexpr int Sensors = 5000;
constexpr int RecordEvery = 30;

void BM_WalBound(benchmark::State& state)
{
    const bool bounded = state.range(0) != 0;
    const qint64 writes = qEnvironmentVariableIsSet("CVX_BENCH_WAL_WRITES")
        ? qEnvironmentVariableIntValue("CVX_BENCH_WAL_WRITES")
        : 2'000'000;
    for (auto _ : state) {
        QTemporaryDir dir;
        AppPaths::setHome(dir.path());
        shellState().DbConnected = true;
        const QString path = dir.filePath(QStringLiteral("wal.db"));
        const QString cs = LocalConnectionString(path);
        QString error;
        if (!CreateLocalDatabase(cs, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        ManualTimeService time;
        TfDM dm(time);
        dm.SetWalLimitBytes(bounded ? WalCheckpointer::DefaultLimitBytes : qint64(1) << 50);
        if (!dm.OpenMainConnection(cs, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        dm.Writer().SetMaxBatchWrites(1000);

        std::atomic<bool> stop{false};
        std::atomic<qint64> largestFile{0};
        std::atomic<qint64> monitorReads{0};
        const QString walPath = path + QStringLiteral("-wal");
        std::thread sampler([&] {
            while (!stop.load()) {
                largestFile = std::max(largestFile.load(), QFileInfo(walPath).size());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // The monitor: the newest values of a page of sensors, refreshed every 10 ms.
        std::thread monitor([&] {
            sqlite3* r = nullptr;
            sqlite3_open_v2(path.toUtf8().constData(), &r, SQLITE_OPEN_READONLY, nullptr);
            sqlite3_busy_timeout(r, 5000);
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(r, "SELECT Measure_value FROM Measure ORDER BY Measure_id DESC LIMIT 100", -1, &st,
                               nullptr);
            while (!stop.load()) {
                while (sqlite3_step(st) == SQLITE_ROW) {
                }
                sqlite3_reset(st);
                monitorReads.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            sqlite3_finalize(st);
            sqlite3_close(r);
        });

        std::vector<qint64> newest(size_t(Sensors) * 2, 0);
        QDateTime t = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::OffsetFromUTC, 3600);
        qint64 done = 0;
        QElapsedTimer wall;
        wall.start();
        const std::clock_t cpuStart = std::clock();
        for (int round = 0; done < writes; ++round) {
            const bool record = round % RecordEvery == 0;
            for (int s = 0; s < Sensors && done < writes; ++s) {
                t = t.addMSecs(2000 / 50);
                for (int m = 0; m < 2; ++m, ++done) {
                    const QString value = QString::number(2000 + (round * 7 + s * 13 + m) % 500);
                    qint64& id = newest[size_t(s) * 2 + size_t(m)];
                    if (record || id == 0)
                        id = dm.StoreMeasure(value, s + 1, m + 1, t);
                    else
                        dm.UpdateMeasureRow(id, value, m + 1, s + 1, t);
                }
            }
        }
        dm.FlushMeasurements();
        const double seconds = double(wall.nsecsElapsed()) / 1e9;
        const double cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        stop = true;
        sampler.join();
        monitor.join();
        largestFile = std::max(largestFile.load(), QFileInfo(walPath).size());

        WalCheckpointer& w = *dm.Checkpointer();
        state.SetIterationTime(seconds);
        state.counters["rows_per_s"] = double(done) / seconds;
        state.counters["rows_per_cpu_s"] = double(done) / cpuSeconds;
        state.counters["wal_file_max_mb"] = double(largestFile.load()) / 1048576.0;
        state.counters["log_max_mb"] = double(w.LargestLogBytes()) / 1048576.0;
        state.counters["rewinds"] = double(w.Rewinds());
        state.counters["partial_rewinds"] = double(w.PartialRewinds());
        state.counters["longest_rewind_ms"] = double(w.LongestRewindUs()) / 1000.0;
        state.counters["monitor_reads"] = double(monitorReads.load());
        state.counters["lost"] = double(dm.Writer().UncommittedWrites() + dm.Writer().DroppedWrites());
        state.counters["committed"] = double(dm.Writer().CommittedWrites());
        dm.CloseMainConnection();
        AppPaths::setHome(QString());
    }
}

} // namespace

BENCHMARK(BM_WalBound)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
