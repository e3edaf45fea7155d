// A real master on a generated installation of N sensors (vbtsim --generate's layout:
// 200 sensors per TCP interface, polled every 2 s), against vbtsim as its own process
// over loopback. Reports, over the measured seconds:
//   fresh_share_min   the smallest share of sensors whose newest value was < 6 s old
//                     (sampled every 500 ms)
//   oldest_age_s      the oldest newest value seen in any sample
//   master_cores      the master's CPU time / wall time (every thread), and
//   main_cores        its event loop's thread alone; vbtsim_cores separately
//   main_us_per_answer, cpu_us_per_answer   CPU per answer: event loop, whole process
//   rss_kb_per_sensor (resident memory after the run - before LoadAll) / N
//   wal_max_mb        the local file's write-ahead log at its largest (whole run)
//   longest_commit_ms the writer's longest commit, which holds the event loop
//   main_wait_share   the share of the time the event loop's thread was runnable but
//                     waited for a processor (a busy machine, not the master)
//
// Seconds measured: CVX_BENCH_SECONDS (default 60), after CVX_BENCH_WARMUP (default 20).
// CVX_SCALE_RECORDING_MS sets the sensors' recording interval (default 60000).

#include "process_stats.h"
#include "acquisition/acquisition.h"
#include "acquisition/probe_lists.h"
#include "platform/qt_time_service.h"
#include "scale_scenario.h"
#include "shell/app_paths.h"
#include "shell/shell_state.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/sql_query.h"
#include "vbtsim_process.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace cvx;
using cvx::bench::processCpuSeconds;
using cvx::bench::statusKb;
using cvx::bench::threadCpuSeconds;
using cvx::bench::threadRunQueueWaitSeconds;

namespace {

constexpr int PerInterface = 200;
constexpr qint64 FreshMs = 6000;

int envInt(const char* name, int fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}

// Runs the event loop for ms, calling sample every 500 ms.
template <typename F>
void runFor(int ms, F sample)
{
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, sample);
    tick.start(500);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

static void BM_Scale(benchmark::State& state)
{
    vbtsim::ScaleLayout layout;
    layout.sensors = int(state.range(0));
    layout.perInterface = PerInterface;
    layout.recordingMs = envInt("CVX_SCALE_RECORDING_MS", layout.recordingMs);
    const int seconds = envInt("CVX_BENCH_SECONDS", 60);
    const int warmup = envInt("CVX_BENCH_WARMUP", 20);

    for (auto _ : state) {
        QTemporaryDir dir;
        AppPaths::setHome(dir.path());
        {
            // An installation keeps the measurement statements out of the SQL log.
            QFile filter(dir.filePath(QStringLiteral("SQLLog.filter")));
            filter.open(QIODevice::WriteOnly);
            filter.write("Measure\n");
        }
        resetShellState();
        shellState().MasterMode = true;
        shellState().LogFolder = dir.path();

        test::VbtsimProcess sim;
        if (!sim.start(vbtsim::ScaleScenario(layout), {QStringLiteral("--quiet")})) {
            state.SkipWithError("vbtsim did not start");
            return;
        }
        QMap<QString, int> ports;
        for (int i = 0; i < layout.interfaces(); ++i)
            ports[vbtsim::ScaleLayout::interfaceName(i)] = sim.port(vbtsim::ScaleLayout::interfaceName(i));

        const QString dbPath = dir.filePath(QStringLiteral("scale.db"));
        const QString conn = LocalConnectionString(dbPath);
        QtTimeService time;
        CreateLocalDatabase(conn);
        auto dm = std::make_unique<TfDM>(time);
        // As the program runs it; CVX_BENCH_WRITER_THREAD=0 keeps the writer on the event loop.
        dm->Writer().SetOwnThread(envInt("CVX_BENCH_WRITER_THREAD", 1) != 0);
        if (!dm->OpenMainConnection(conn)) {
            state.SkipWithError("database did not open");
            return;
        }
        TpSQLConnection& c = dm->conMainConnection;
        c.BeginTransaction();
        const QList<QByteArray> installation = vbtsim::ScaleInstallationSql(layout, ports).split('\n');
        for (const QByteArray& row : installation) {
            if (row.isEmpty())
                continue;
            auto cmd = c.NewCommand(QString::fromUtf8(row.left(row.size() - 1)));
            if (!cmd->Execute()) {
                state.SkipWithError("an installation row was refused");
                return;
            }
        }
        c.Commit();

        const double rssBefore = statusKb("VmRSS:");
        ProbeLists lists;
        auto acq = std::make_unique<Acquisition>(time, lists, nullptr);
        acq->SetDatabase(&c, dm.get());
        acq->LoadAll();
        if (int(lists.Sensors.size()) != layout.sensors) {
            state.SkipWithError("not every sensor loaded");
            return;
        }
        // The newest value of every sensor, by its id (1..N).
        std::vector<qint64> newest(size_t(layout.sensors) + 1, 0);
        acq->AddViewObserver([&](TProbe& s, bool, qint64) {
            if (s.Id > 0 && s.Id <= layout.sensors)
                newest[size_t(s.Id)] = time.tickMs();
        });
        const QString walPath = dbPath + QStringLiteral("-wal");
        qint64 walMax = 0;
        double freshMin = 1.0;
        qint64 oldestMs = 0;
        bool counting = false;
        auto sample = [&] {
            walMax = std::max(walMax, QFileInfo(walPath).size());
            if (!counting)
                return;
            const qint64 now = time.tickMs();
            int fresh = 0;
            for (size_t i = 1; i < newest.size(); ++i) {
                const qint64 age = newest[i] ? now - newest[i] : now;
                oldestMs = std::max(oldestMs, age);
                if (newest[i] && age < FreshMs)
                    ++fresh;
            }
            freshMin = std::min(freshMin, double(fresh) / double(layout.sensors));
        };
        acq->StartAll();
        runFor(warmup * 1000, sample);

        counting = true;
        const qint64 answers0 = acq->AnswersHandled();
        const qint64 rows0 = dm->Writer().CommittedWrites();
        dm->Writer().ResetStatistics();
        const double cpu0 = processCpuSeconds();
        const double main0 = threadCpuSeconds();
        const double wait0 = threadRunQueueWaitSeconds();
        const double sim0 = processCpuSeconds(sim.process().processId());
        QElapsedTimer wall;
        wall.start();
        runFor(seconds * 1000, sample);
        const double elapsed = double(wall.elapsed()) / 1000.0;
        const double cpu = processCpuSeconds() - cpu0;
        const double mainCpu = threadCpuSeconds() - main0;
        const double waited = threadRunQueueWaitSeconds() - wait0;
        const double simCpu = processCpuSeconds(sim.process().processId()) - sim0;
        const qint64 answers = std::max<qint64>(1, acq->AnswersHandled() - answers0);
        const qint64 rows = dm->Writer().CommittedWrites() - rows0;
        counting = false;

        state.counters["sensors"] = layout.sensors;
        state.counters["interfaces"] = layout.interfaces();
        state.counters["answers_per_s"] = double(answers) / elapsed;
        state.counters["answered_fraction"] = double(answers) / (double(layout.sensors) * elapsed * 1000.0 / layout.pollMs);
        state.counters["fresh_share_min"] = freshMin;
        state.counters["oldest_age_s"] = double(oldestMs) / 1000.0;
        state.counters["master_cores"] = cpu / elapsed;
        state.counters["main_cores"] = mainCpu / elapsed;
        state.counters["vbtsim_cores"] = simCpu / elapsed;
        state.counters["main_wait_share"] = waited / elapsed;
        state.counters["cpu_us_per_answer"] = cpu * 1e6 / double(answers);
        state.counters["main_us_per_answer"] = mainCpu * 1e6 / double(answers);
        state.counters["rss_kb_per_sensor"] = (statusKb("VmRSS:") - rssBefore) / layout.sensors;
        state.counters["rows_per_s"] = double(rows) / elapsed;
        state.counters["longest_commit_ms"] = double(dm->Writer().LongestCommitMs());
        state.counters["wal_max_mb"] = double(walMax) / (1024.0 * 1024.0);

        acq.reset();
        dm.reset();
        AppPaths::setHome(QString());
        resetShellState();
    }
}
BENCHMARK(BM_Scale)->Arg(5'000)->Arg(20'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
