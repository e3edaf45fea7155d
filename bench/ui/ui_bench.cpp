// The desktop program under load, in an offscreen window system:
//
// BM_StartToMainWindow: a recording master with 5,000 sensors (50 interfaces of 100
// sensors served by vbtsim) on a local database; from creating the shell to the main
// window shown with the start sequence done, acquisition started (the splash dismissed
// by a key at once) and the first measurement line in the log area.
//
// BM_LogAreaUnder1000LinesPerSecond: the main window's log area fed 1,000 main-log lines
// a second; how late a 10 ms timer fires meanwhile (the event loop's lateness) and how
// many lines the area holds at most.
//
// Seconds measured by the second: CVX_BENCH_SECONDS (default 20).

#include "../latency_probe.h"
#include "app/app_wiring.h"
#include "app/console_tee.h"
#include "app/shell_controller.h"
#include "acquisition/acquisition.h"
#include "platform/qt_time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/sql_query.h"
#include "ui/models/main_window_model.h"
#include "ui/models/splash.h"
#include "ui/windows/desktop_program.h"
#include "ui/windows/main_window.h"
#include "vbtsim_process.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace cvx;

namespace {

// Returns the variable's integer value when it is set, and the fallback only when it is absent. A
// set value that does not parse as a number gives 0, so CVX_BENCH_SECONDS=abc runs a zero-second
// window rather than the default 20.
int envInt(const char* name, int fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}

// Builds the simulator's JSON by concatenating strings. Each index gets one interface object with
// port 0, holding perInterface devices addressed 1 to perInterface. scenario(2, 3) yields if0 and
// if1, with devices d0_1 to d0_3 and d1_1 to d1_3. makeDatabase reads each interface's listening
// port back by the same name, so the two must match.
QByteArray scenario(int interfaces, int perInterface)
{
    QByteArray s = R"({"name": "desktop", "interfaces": [)";
    for (int i = 0; i < interfaces; ++i) {
        // A comma goes only before the second and later entries, which keeps the array valid JSON;
        // the device loop below follows the same rule.
        if (i)
            s += ',';
        s += QStringLiteral(R"({"name": "if%1", "protocol": "VBT", "tcp": {"port": 0}, "devices": [)").arg(i).toUtf8();
        for (int a = 1; a <= perInterface; ++a) {
            if (a > 1)
                s += ',';
            // QString::arg fills the lowest marker first: .arg(i) replaces %1 and .arg(a) replaces
            // both %2 markers, so interface 3 with address 7 gives the name d3_7 and the address
            // 7.
            s += QStringLiteral(R"({"name": "d%1_%2", "address": %2, "type": 4, "values": {"T": 22.5, "H": 45.5}})")
                     .arg(i)
                     .arg(a)
                     .toUtf8();
        }
        s += "]}";
    }
    s += "]}";
    return s;
}

using cvx::bench::LatencyProbe;

// Pumps the event loop in waits of at most 5 ms until the predicate holds or maxMs have passed. It
// then evaluates the predicate once more, so a condition reached during the last pass still counts
// as success.
bool runUntil(const std::function<bool()>& done, int maxMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < maxMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// Fills a fresh local database with one Probe_type row per simulator interface and one Probe row
// per device. Interface ids run from 1 to interfaces, each pointing at that interface's actual
// port. Sensor ids run on across interfaces: with 100 per interface, index 2 and address 7 give id
// 207 on interface id 3, and 50 interfaces give ids 1 to 5,000 with no gaps or duplicates.
void makeDatabase(const QString& conn, test::VbtsimProcess& sim, int interfaces, int perInterface)
{
    QtTimeService time;
    CreateLocalDatabase(conn);
    TfDM dm(time);
    dm.OpenMainConnection(conn);
    TpSQLConnection& c = dm.conMainConnection;
    // All interface and sensor inserts share one transaction, committed after the loops; the
    // sensor command is prepared once and only its parameters change per row.
    c.BeginTransaction();
    for (int i = 0; i < interfaces; ++i) {
        auto cmd = c.NewCommand(QStringLiteral(
            "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, Port, "
            "Baudrate, Polling_interval, Probe_type_address, Is_used) VALUES (:id, :name, 2, 1, '127.0.0.1', :port, "
            "115200, 2000, 1, 1)"));
        cmd->SetParam(QStringLiteral("id"), i + 1);
        cmd->SetParam(QStringLiteral("name"), QStringLiteral("if%1").arg(i));
        cmd->SetParam(QStringLiteral("port"), sim.port(QStringLiteral("if%1").arg(i)));
        cmd->Execute();
    }
    auto addSensor = c.NewCommand(QStringLiteral(
        "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Sensor_type_code, "
        "Recording_rate, Sampling_rate) VALUES (:id, :name, :iface, :address, 1, 4, 60000, 2000)"));
    for (int i = 0; i < interfaces; ++i)
        for (int a = 1; a <= perInterface; ++a) {
            const int id = i * perInterface + a;
            addSensor->SetParam(QStringLiteral("id"), id);
            addSensor->SetParam(QStringLiteral("name"), QStringLiteral("s%1").arg(id));
            addSensor->SetParam(QStringLiteral("iface"), i + 1);
            addSensor->SetParam(QStringLiteral("address"), a);
            addSensor->Execute();
        }
    c.Commit();
    // The CSV log setting is written after the commit. The start benchmark waits for lines that
    // reach the main log through the CSV log hook it installs.
    dm.WriteGlobalSetting(QStringLiteral("CSV_Log"), QStringLiteral("1"));
}

} // namespace

// Only the span from constructing the shell to the first sensor line shown is timed.
// PauseTiming/ResumeTiming exclude the temporary folders, simulator, database and ini file before
// it, and the checks and teardown after it.
static void BM_StartToMainWindow(benchmark::State& state)
{
    const int interfaces = 50, perInterface = 100;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        QTemporaryDir locks;
        // Each iteration gets an empty temporary lock folder and a fresh home. At the end the
        // variable is unset and the shell state reset again, so no run finds anything left by a
        // previous one.
        qputenv("CORVALUX_LOCK_DIR", locks.path().toUtf8());
        AppPaths::setHome(dir.path());
        resetShellState();
        warningPanel().reset();
        QFile filter(dir.filePath(QStringLiteral("SQLLog.filter")));
        filter.open(QIODevice::WriteOnly);
        filter.write("Measure\n");
        filter.close();
        test::VbtsimProcess sim;
        // A simulator that fails to start ends the benchmark with an error, and the return leaves
        // the loop while timing is paused.
        if (!sim.start(scenario(interfaces, perInterface))) {
            state.SkipWithError("vbtsim did not start");
            return;
        }
        const QString conn = LocalConnectionString(dir.filePath(QStringLiteral("corvalux.db")));
        makeDatabase(conn, sim, interfaces, perInterface);
        QFile ini(AppPaths::iniPath());
        ini.open(QIODevice::WriteOnly);
        // The ini turns off the single-instance setting and names the fixture database, so the
        // shell opens the database built above.
        ini.write(("[others]\none_instance_allowed=0\n[CONNECTION]\nCONNECTION_STRING=" + conn + "\n").toUtf8());
        ini.close();
        QtTimeService time;
        state.ResumeTiming();

        QElapsedTimer clock;
        clock.start();
        // -1 marks a moment not yet reached; a counter left at -1 is reported as -0.001 s.
        qint64 shownMs = -1, startedMs = -1, firstLineMs = -1;
        {
            // The inner block makes sure the shell, wiring, tee and desktop window are destroyed
            // before the home folder is cleared.
            ShellController shell(time, {{QStringLiteral("corvalux")}, false});
            AppWiring wiring(time, shell);
            std::unique_ptr<ConsoleTee> tee;
            // Chains onto the handler already installed. Each new log device gets a ConsoleTee
            // that stamps the first line's time and copies every line into the main log. The
            // previous handler then receives the new tee, or null when the device is null, and
            // only after that is the old tee replaced and destroyed.
            auto handOver = shell.subsystems().csvLogChanged;
            shell.subsystems().csvLogChanged = [&](QIODevice* device) {
                std::unique_ptr<ConsoleTee> next;
                if (device)
                    next = std::make_unique<ConsoleTee>(device, [&](const QString& line) {
                        if (firstLineMs < 0)
                            firstLineMs = clock.elapsed();
                        mainLog().add(line);
                    });
                if (handOver)
                    handOver(next.get());
                tee = std::move(next);
            };
            if (!shell.ProgramEntry()) {
                state.SkipWithError("program entry refused");
                return;
            }
            DesktopProgram desktop(shell, time);
            // CVX_BENCH_TRACE=1: every main-log line with its time since the start.
            int trace = 0;
            // trace holds the observer handle. 0 means no observer was added, which is why the
            // removal after the run is guarded by it.
            if (envInt("CVX_BENCH_TRACE", 0))
                trace = mainLog().addObserver([&](const QString& line) {
                    std::fprintf(stderr, "%6lld ms  %s\n", clock.elapsed(), qPrintable(line.left(100)));
                });
            QObject::connect(&shell, &ShellController::initialised, [&] { shownMs = clock.elapsed(); });
            QObject::connect(&shell, &ShellController::acquisitionStarted, [&] { startedMs = clock.elapsed(); });
            shell.FormCreate();
            desktop.FormCreate();
            desktop.SplashState().Close(); // the user presses a key at once
            // Waits up to 60 s for both conditions: the tee has seen a line, and the main window's
            // log area holds one.
            const bool ok = runUntil([&] { return firstLineMs >= 0 && desktop.Main().logLineCount() > 0; }, 60000);
            state.PauseTiming();
            // The run is marked an error if the wait timed out, the main window is hidden, or the
            // shell did not load exactly interfaces × perInterface = 5,000 sensors. The counters
            // are written either way.
            if (!ok || !desktop.Main().isVisible() || shell.Probes().Sensors.size() != size_t(interfaces * perInterface))
                state.SkipWithError("the main window did not show the sensor log");
            state.counters["sensors"] = double(shell.Probes().Sensors.size());
            state.counters["window_and_start_sequence_s"] = double(shownMs) / 1000.0;
            state.counters["acquisition_started_s"] = double(startedMs) / 1000.0;
            state.counters["first_sensor_line_s"] = double(firstLineMs) / 1000.0;
            if (trace)
                mainLog().removeObserver(trace);
            // The desktop window closes before the shell shuts down, and both happen inside the
            // block, before their objects are destroyed.
            desktop.Close();
            shell.Shutdown();
        }
        // Teardown runs with timing paused. The ResumeTiming below balances the pause taken after
        // the wait, so the iteration ends with the timer running.
        AppPaths::setHome(QString());
        qunsetenv("CORVALUX_LOCK_DIR");
        resetShellState();
        state.ResumeTiming();
    }
}
// One iteration, reported in wall-clock milliseconds, since most of the measured time is spent
// waiting in the event loop rather than on the CPU.
BENCHMARK(BM_StartToMainWindow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shows a maximized main window for CVX_BENCH_SECONDS while a 10 ms timer logs ten lines per tick.
// A main-log observer appends every logged line to the window. The latency probe is created before
// the feeder starts, and its percentiles are read after the loop.
static void BM_LogAreaUnder1000LinesPerSecond(benchmark::State& state)
{
    const int seconds = envInt("CVX_BENCH_SECONDS", 20);
    for (auto _ : state) {
        QTemporaryDir dir;
        AppPaths::setHome(dir.path());
        resetShellState();
        QtTimeService time;
        ShellController shell(time, {{QStringLiteral("corvalux")}, false});
        MainWindowModel model(shell, time);
        MainWindow window(model);
        window.showMaximized();
        mainLog().setAttached(true);
        int maxLines = 0;
        const int handle = mainLog().addObserver([&](const QString& line) {
            window.appendLogLine(line);
            // maxLines keeps the highest count seen after any append, so a later drop in the
            // area's count does not lower the reported value.
            maxLines = std::max(maxLines, window.logLineCount());
        });
        LatencyProbe probe;
        // 1,000 lines a second: ten every 10 ms, each like a measurement line.
        QTimer feeder;
        // A precise timer keeps the ticks close to 10 ms apart, so ten lines per tick make 1,000 a
        // second.
        feeder.setTimerType(Qt::PreciseTimer);
        qint64 sent = 0;
        QObject::connect(&feeder, &QTimer::timeout, [&] {
            for (int i = 0; i < 10; ++i, ++sent)
                LogLine(QStringLiteral("2026.12.13. 03:04:05;%1;Rack %2;T;22,%3;H;45,%4")
                            .arg(sent)
                            .arg(sent % 5000)
                            .arg(sent % 10)
                            .arg(sent % 7));
        });
        feeder.start(10);
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        // The single shot ends loop.exec after the configured seconds. Everything in between,
        // feeder ticks and window painting included, runs inside this local loop.
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        feeder.stop();
        const double elapsed = double(wall.elapsed()) / 1000.0;
        // The observer captures the window by reference, so it is removed before the window goes
        // out of scope; a line logged later would otherwise reach a destroyed window.
        mainLog().removeObserver(handle);
        mainLog().setAttached(false);
        // The rate is lines sent over measured wall seconds: 20,000 lines in 20.0 s give 1,000.
        state.counters["lines_per_s"] = double(sent) / elapsed;
        state.counters["late_p50_ms"] = probe.percentileMs(0.5);
        state.counters["late_p99_ms"] = probe.percentileMs(0.99);
        state.counters["late_p999_ms"] = probe.percentileMs(0.999);
        state.counters["late_max_ms"] = probe.maxMs();
        state.counters["max_lines_in_area"] = maxLines;
        AppPaths::setHome(QString());
        resetShellState();
    }
}
BENCHMARK(BM_LogAreaUnder1000LinesPerSecond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
    // The platform variable must be set before QApplication is constructed, because the platform
    // is chosen then. The offscreen platform lets windows be created and shown without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication app(argc, argv);
    // Closing the desktop window in the start benchmark must not quit the application, because the
    // log-area benchmark still runs an event loop afterwards.
    app.setQuitOnLastWindowClosed(false);
    // The catalogue is selected once, before any benchmark builds windows or log lines.
    Catalogue::instance().select(Catalogue::Hungarian);
    benchmark::Initialize(&argc, argv);
    // Unknown command-line arguments end the program with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
