// One recording master under full load: the model loaded from a local database,
// vbtsim serving I TCP interfaces with S sensors each (types 4 and 5) at a 2000 ms poll
// interval, recording every 60 s and updating the newest rows in between. Real time,
// real sockets, the Qt event loop. Reports answers handled per second, the fraction of
// polls answered within their round, CPU per answer (the whole process, its event loop's
// thread alone, and vbtsim), how late a 10 ms probe timer fires (the event loop's
// latency), resident memory and the time LoadAll takes.
//
// Seconds measured: CVX_BENCH_SECONDS (default 60), after CVX_BENCH_WARMUP (default 15).
// CVX_BENCH_SQL_FILTER=0 runs without the SQL log filter that keeps the measurement
// statements out of the SQL log.
// CVX_BENCH_WRITER_THREAD=0 keeps the measurement writer's transactions on the event
// loop (as before it had a thread of its own), for a paired comparison.

#include "../latency_probe.h"
#include "process_stats.h"
#include "acquisition/acquisition.h"
#include "acquisition/probe_lists.h"
#include "platform/qt_time_service.h"
#include "shell/app_paths.h"
#include "shell/shell_state.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/sql_query.h"
#include "vbtsim_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace cvx;

namespace {

// Poll interval in ms, written into every interface and sensor row. The expected-answer count
// below divides by it, so each sensor is expected to answer once per 2000 ms.
constexpr int PollIntervalMs = 2000;
// Recording interval in ms for each sensor row. With the default 60 s measurement, each sensor
// records about once per window and the newest rows are updated in between.
constexpr int RecordingRateMs = 60'000;

// Returns the fallback only when the variable is unset. A set but non-numeric value gives 0 (Qt's
// int parse on failure), not the fallback.
int envInt(const char* name, int fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}

// Builds the simulator's scenario as JSON: interfaces if0..if(N-1), each asking for port 0, with
// devices at addresses 1..perInterface. The interface names must match the lookups in sim.port()
// when the interface rows are written, because that is where each interface's actual port is read
// back.
QByteArray scenario(int interfaces, int perInterface)
{
    QByteArray s = R"({"name": "fleet", "interfaces": [)";
    for (int i = 0; i < interfaces; ++i) {
        // A comma goes before every element but the first, so the array stays valid JSON for any
        // count, including one.
        if (i)
            s += ',';
        s += QStringLiteral(R"({"name": "if%1", "protocol": "VBT", "tcp": {"port": 0}, "devices": [)").arg(i).toUtf8();
        for (int a = 1; a <= perInterface; ++a) {
            if (a > 1)
                s += ',';
            // Odd addresses get type 4 and even addresses type 5, e.g. address 3 gives 4 and
            // address 4 gives 5. The Probe rows below use the same rule, so the database and the
            // simulator agree on each sensor's type.
            const int type = a % 2 ? 4 : 5;
            // Each device gets a sine period of 300 + address (address 1 gives 301), so devices on
            // one interface differ. The last placeholder is empty for type 4, so only type 5
            // devices carry a P value.
            s += QStringLiteral(R"({"name": "d%1_%2", "address": %2, "type": %3, "values": {"T": {"curve": "sine", )"
                                R"("mean": 22, "amplitude": 2, "period": %4}, "H": 45.5%5}})")
                     .arg(i)
                     .arg(a)
                     .arg(type)
                     .arg(300 + a)
                     .arg(type == 5 ? QStringLiteral(R"(, "P": 1013.25)") : QString())
                     .toUtf8();
        }
        // Closes this interface's devices array and the interface object.
        s += "]}";
    }
    // Closes the interfaces array and the root object.
    s += "]}";
    return s;
}

using cvx::bench::LatencyProbe;
using cvx::bench::processCpuSeconds;
using cvx::bench::statusKb;
using cvx::bench::threadCpuSeconds;

// Spins a nested event loop for ms so sockets, timers and queued signals are served. The
// single-shot timer uses the loop as its context, so it cannot fire after the loop is gone.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

// range(0) is the interface count and range(1) the sensors per interface. Their product is the
// sensor count that LoadAll must reproduce.
static void BM_Fleet(benchmark::State& state)
{
    const int interfaces = int(state.range(0));
    const int perInterface = int(state.range(1));
    const int sensors = interfaces * perInterface;
    const int seconds = envInt("CVX_BENCH_SECONDS", 60);
    const int warmup = envInt("CVX_BENCH_WARMUP", 15);

    for (auto _ : state) {
        // Home, log folder, filter file and database all live in this directory, which is removed
        // when the iteration's scope ends.
        QTemporaryDir dir;
        AppPaths::setHome(dir.path());
        // The filter file is written only when the variable isn't 0, so its absence gives the
        // unfiltered run for comparison.
        if (envInt("CVX_BENCH_SQL_FILTER", 1) != 0) {
            // An installation keeps the measurement statements out of the SQL log.
            QFile filter(dir.filePath(QStringLiteral("SQLLog.filter")));
            filter.open(QIODevice::WriteOnly);
            filter.write("Measure\n");
        }
        // Reset before MasterMode and LogFolder are set, so nothing from the other registration
        // carries over.
        resetShellState();
        shellState().MasterMode = true;
        shellState().LogFolder = dir.path();

        test::VbtsimProcess sim;
        if (!sim.start(scenario(interfaces, perInterface))) {
            state.SkipWithError("vbtsim did not start");
            return;
        }
        // The local database file lives in the temporary directory and is created fresh for each
        // iteration.
        const QString conn = LocalConnectionString(dir.filePath(QStringLiteral("fleet.db")));
        QtTimeService time;
        CreateLocalDatabase(conn);
        auto dm = std::make_unique<TfDM>(time);
        // As the program runs it; CVX_BENCH_WRITER_THREAD=0 keeps the writer on the event loop.
        dm->Writer().SetOwnThread(envInt("CVX_BENCH_WRITER_THREAD", 1) != 0);
        if (!dm->OpenMainConnection(conn)) {
            state.SkipWithError("database did not open");
            return;
        }
        // Every interface and sensor row is inserted in one transaction and committed once, before
        // Acquisition reads them.
        TpSQLConnection& c = dm->conMainConnection;
        c.BeginTransaction();
        for (int i = 0; i < interfaces; ++i) {
            // Interface ids are 1-based (i + 1) while names are 0-based (if0). Sensor rows refer
            // to the interface by this id, and the port comes from the simulator by name.
            auto cmd = c.NewCommand(QStringLiteral(
                "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, "
                "Port, Baudrate, Polling_interval, Probe_type_address, Is_used) VALUES (:id, :name, 2, 1, "
                "'127.0.0.1', :port, 115200, :interval, 1, 1)"));
            cmd->SetParam(QStringLiteral("id"), i + 1);
            cmd->SetParam(QStringLiteral("name"), QStringLiteral("if%1").arg(i));
            cmd->SetParam(QStringLiteral("port"), sim.port(QStringLiteral("if%1").arg(i)));
            cmd->SetParam(QStringLiteral("interval"), PollIntervalMs);
            cmd->Execute();
        }
        // One command is reused for every sensor, with only its parameters reset each time.
        auto addSensor = c.NewCommand(QStringLiteral(
            "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Sensor_type_code, "
            "Recording_rate, Sampling_rate) VALUES (:id, :name, :iface, :address, 1, :type, :rate, :sampling)"));
        for (int i = 0; i < interfaces; ++i) {
            for (int a = 1; a <= perInterface; ++a) {
                // Ids run from 1 to the sensor count without gaps. For example, with 50 per
                // interface, interface index 2 address 3 gives 2·50 + 3 = 103.
                const int id = i * perInterface + a;
                addSensor->SetParam(QStringLiteral("id"), id);
                addSensor->SetParam(QStringLiteral("name"), QStringLiteral("s%1").arg(id));
                addSensor->SetParam(QStringLiteral("iface"), i + 1);
                addSensor->SetParam(QStringLiteral("address"), a);
                addSensor->SetParam(QStringLiteral("type"), a % 2 ? 4 : 5);
                addSensor->SetParam(QStringLiteral("rate"), RecordingRateMs);
                addSensor->SetParam(QStringLiteral("sampling"), PollIntervalMs);
                addSensor->Execute();
            }
        }
        c.Commit();

        ProbeLists lists;
        auto acq = std::make_unique<Acquisition>(time, lists, nullptr);
        acq->SetDatabase(&c, dm.get());
        // Only LoadAll is inside this timer; database creation and inserts are excluded.
        QElapsedTimer load;
        load.start();
        acq->LoadAll();
        const double loadSeconds = double(load.elapsed()) / 1000.0;
        // A partial load would skew every per-answer figure, so the run is skipped instead.
        if (int(lists.Sensors.size()) != sensors) {
            state.SkipWithError("not every sensor loaded");
            return;
        }
        qint64 inRound = 0;
        qint64 late = 0;
        bool counting = false;
        // The observer ignores answers until counting is set, so warm-up answers never reach
        // inRound or late.
        acq->AddViewObserver([&](TProbe& s, bool, qint64 period) {
            if (!counting)
                return;
            // An answer is in round when its gap is at most 1.5 periods. At 2000 ms the limit is
            // 2000·3/2 = 3000 ms, so a 3100 ms gap counts as late.
            if (s.MeasureGap <= period * 3 / 2)
                ++inRound;
            else
                ++late;
        });
        // Created not recording, so latency during warm-up is left out; recording starts with the
        // measured window.
        LatencyProbe probe(false);
        acq->StartAll();

        runFor(warmup * 1000);
        counting = true;
        probe.record(true);
        // Reset after warm-up so the writer's longest-commit and longest-write figures cover only
        // the measured seconds.
        dm->Writer().ResetStatistics();
        // These counters are cumulative, so baselines are taken here and deltas after the window.
        const qint64 answers0 = acq->AnswersHandled();
        const qint64 rows0 = dm->Writer().CommittedWrites();
        const double cpu0 = processCpuSeconds();
        const double mainCpu0 = threadCpuSeconds();
        const double simCpu0 = processCpuSeconds(sim.process().processId());
        QElapsedTimer wall;
        wall.start();
        runFor(seconds * 1000);
        // The actual elapsed time is used, not the requested seconds, since the loop may return
        // late.
        const double elapsed = double(wall.elapsed()) / 1000.0;
        const double cpu = processCpuSeconds() - cpu0;
        const double mainCpu = threadCpuSeconds() - mainCpu0;
        const double simCpu = processCpuSeconds(sim.process().processId()) - simCpu0;
        const qint64 answers = acq->AnswersHandled() - answers0;
        const qint64 rows = dm->Writer().CommittedWrites() - rows0;
        probe.record(false);
        counting = false;

        // Expected answers equal sensors × elapsed seconds × 1000 / poll interval. For example,
        // 5000 sensors over 60 s at 2000 ms gives 150,000.
        const double expected = double(sensors) * elapsed * 1000.0 / PollIntervalMs;
        state.counters["answers_per_s"] = double(answers) / elapsed;
        state.counters["answered_fraction"] = double(answers) / expected;
        // The max(1, …) keeps the division defined when nothing was counted, giving 0 instead.
        state.counters["in_round_fraction"] = double(inRound) / double(std::max<qint64>(1, inRound + late));
        state.counters["cpu_us_per_answer"] = cpu * 1e6 / double(std::max<qint64>(1, answers));
        state.counters["main_us_per_answer"] = mainCpu * 1e6 / double(std::max<qint64>(1, answers));
        // CPU seconds divided by wall seconds is the average number of cores kept busy.
        state.counters["cpu_cores"] = cpu / elapsed;
        state.counters["vbtsim_cpu_cores"] = simCpu / elapsed;
        state.counters["loop_late_p50_ms"] = probe.percentileMs(0.5);
        state.counters["loop_late_p99_ms"] = probe.percentileMs(0.99);
        state.counters["loop_late_p999_ms"] = probe.percentileMs(0.999);
        state.counters["loop_late_max_ms"] = probe.maxMs();
        // VmRSS is current and VmHWM is the peak resident size, both in kB, converted to MB here.
        state.counters["rss_mb"] = statusKb("VmRSS:") / 1024.0;
        state.counters["rss_peak_mb"] = statusKb("VmHWM:") / 1024.0;
        state.counters["load_all_s"] = loadSeconds;
        state.counters["rows_per_s"] = double(rows) / elapsed;
        state.counters["longest_commit_ms"] = double(dm->Writer().LongestCommitMs());
        state.counters["longest_write_ms"] = double(dm->Writer().LongestWriteMs());

        // Acquisition goes first: it holds the connection and data module given to SetDatabase,
        // and its observer refers to locals that are destroyed before it would be.
        acq.reset();
        dm.reset();
        // The home is cleared before the temporary directory is removed at scope end.
        AppPaths::setHome(QString());
        resetShellState();
    }
}
// 100 × 50 = 5000 sensors and 10 × 50 = 500, one real-time iteration each.
BENCHMARK(BM_Fleet)->Args({100, 50})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Fleet)->Args({10, 50})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
