// The installation file at a size larger than any real site: N interfaces of 16 sensors
// each, a threshold, a task and an event per sensor. What it costs to check a file,
// to export a database, and to import the whole file into an empty local database
// (one transaction) and then again (nothing to do).
#include "config/config_command.h"
#include "config/installation.h"
#include "store/connection_string.h"
#include "store/db_check.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <chrono>

using namespace cvx;
using namespace cvx::config;

namespace {

// Builds an installation in memory and emits it as text. Sensor ids continue across interfaces,
// and each sensor's threshold, task and event reuse that id, so references line up; interface 2
// sensor 3 gets id 19.
QByteArray SiteFile(int interfaces)
{
    Installation inst;
    qint64 sensorId = 0;
    for (int i = 1; i <= interfaces; ++i) {
        Row ifc;
        ifc.id = i;
        // The host's last number is i % 250 and the port 4000 + i, so ports stay distinct while
        // hosts repeat from interface 250 on.
        ifc.values = {{"name", QStringLiteral("Interface %1").arg(i)}, {"server_type", qint64(1)},
                      {"protocol", qint64(1)}, {"host", QStringLiteral("10.0.0.%1").arg(i % 250)},
                      {"port", qint64(4000 + i)}, {"poll_interval", qint64(2000)}, {"used", true},
                      {"serial_relays", false}};
        inst.rows(SectionId::Interfaces)[i] = ifc;
        for (int s = 1; s <= 16; ++s) {
            Row sen;
            sen.id = ++sensorId;
            sen.values = {{"name", QStringLiteral("Sensor %1/%2").arg(i).arg(s)}, {"interface", qint64(i)},
                          {"type", qint64(4)}, {"address", qint64(s)}, {"used", true},
                          {"recording_rate", qint64(60000)}, {"sampling_rate", qint64(2000)},
                          {"relay_number", qint64(1)}, {"graph_shift", qint64(0)}, {"graph_amp", 1.0},
                          {"invert_relay", false}};
            inst.rows(SectionId::Sensors)[sen.id] = sen;
            Row thr;
            thr.id = sen.id;
            thr.values = {{"measure_type", qint64(1)}, {"value", 25.5}, {"type", qint64(1)}};
            inst.rows(SectionId::Thresholds)[thr.id] = thr;
            Row task;
            task.id = sen.id;
            task.values = {{"name", QStringLiteral("Mail %1").arg(sen.id)}, {"type", qint64(1)},
                           {"events", QString()}, {"relays", QString()},
                           {"destination", QStringLiteral("ops@example.com")}, {"report_type", qint64(0)},
                           {"report_hours", qint64(24)}};
            inst.rows(SectionId::Tasks)[task.id] = task;
            Row ev;
            ev.id = sen.id;
            // Each event names the threshold, the one sensor and the task that share its id.
            ev.values = {{"name", QStringLiteral("Hot %1").arg(sen.id)}, {"used", true}, {"condition", qint64(1)},
                         {"threshold", sen.id}, {"sensors", QString::number(sen.id)},
                         {"tasks", QString::number(sen.id)}, {"closing_condition", qint64(4)},
                         {"delay", qint64(60)}, {"time_window", false}};
            inst.rows(SectionId::Events)[ev.id] = ev;
        }
    }
    inst.settings = {{"CSV_Log", "-1"}, {"SMTP_Port", "25"}};
    return EmitInstallation(inst, false);
}

void BM_CheckFile(benchmark::State& state)
{
    // The file is generated once outside the loop, so only parsing is timed.
    const QByteArray file = SiteFile(int(state.range(0)));
    for (auto _ : state) {
        Installation inst;
        QList<Problem> problems;
        if (!ParseInstallation(file, inst, problems))
            state.SkipWithError("the generated file has problems");
        // Keeps the parsed installation from being optimised away.
        benchmark::DoNotOptimize(inst);
    }
    // Sensors equal interfaces × 16, e.g. 64 gives 1024.
    state.counters["sensors"] = double(state.range(0) * 16);
    state.counters["bytes"] = double(file.size());
}
BENCHMARK(BM_CheckFile)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond);

// One import into an empty local database per iteration, then the same file again.
void BM_ImportIntoLocalFile(benchmark::State& state)
{
    // The file is written once; each iteration imports it into a new database.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("site.yaml"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(SiteFile(int(state.range(0))));
    f.close();
    QString out, err;
    QTextStream o(&out), e(&err);
    int n = 0;
    double secondMs = 0;
    for (auto _ : state) {
        // A new file per iteration (db0.db, db1.db…) means the timed import always meets an empty
        // database.
        const QString cs = LocalConnectionString(dir.filePath(QStringLiteral("db%1.db").arg(n++)));
        // Database creation is paused out of the measured time.
        state.PauseTiming();
        if (!CreateLocalDatabase(cs))
            state.SkipWithError("no database");
        state.ResumeTiming();
        if (ImportConfig(cs, path, {}, o, e) != 0)
            state.SkipWithError(qPrintable(err));
        // The second import, which finds nothing to do, runs with timing paused and is measured by
        // steady_clock into its own counter.
        state.PauseTiming();
        const auto t0 = std::chrono::steady_clock::now();
        ImportConfig(cs, path, {}, o, e);
        secondMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // Clearing out keeps the text stream's buffer from growing over iterations.
        out.clear();
        state.ResumeTiming();
    }
    state.counters["sensors"] = double(state.range(0) * 16);
    // The mean per iteration; max(n, 1) avoids division by zero when no iteration ran.
    state.counters["second_import_ms"] = secondMs / double(std::max(n, 1));
}
// Each iteration creates a database file, so the count is fixed at three.
BENCHMARK(BM_ImportIntoLocalFile)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportLocalFile(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("site.yaml"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(SiteFile(int(state.range(0))));
    f.close();
    const QString cs = LocalConnectionString(dir.filePath(QStringLiteral("db.db")));
    QString out, err;
    QTextStream o(&out), e(&err);
    // Set-up imports once; the loop then only exports, rewriting the same target file.
    if (!CreateLocalDatabase(cs) || ImportConfig(cs, path, {}, o, e) != 0)
        state.SkipWithError("set-up failed");
    const QString target = dir.filePath(QStringLiteral("out.yaml"));
    for (auto _ : state) {
        if (ExportConfig(cs, target, false, o, e) != 0)
            state.SkipWithError("export failed");
        out.clear();
    }
    state.counters["sensors"] = double(state.range(0) * 16);
}
BENCHMARK(BM_ExportLocalFile)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The QCoreApplication is created before any benchmark runs and lives until all have finished.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
