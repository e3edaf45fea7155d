// The sensor monitor under load, in an offscreen window system, with 5,000 sensors:
//
// BM_MonitorRowUpdates: the monitor window shown (1240x800), a filter active and the rows
// sorted by temperature, fed 2,500 row updates a second (25 every 10 ms, each a new
// temperature and humidity as the acquisition reports them). Reports the main thread's
// CPU time per update with the monitor and, for the same feed without a monitor, the
// feed's own share; the event loop's lateness percentiles (a 10 ms timer); the memory the
// open monitor takes (resident set before and after opening it).
//
// BM_MonitorFilterPass, BM_MonitorSort: one filter pass and one sort by the temperature
// column over the 5,000 rows (model and proxy, no widgets).
//
// Seconds measured by the updates benchmark: CVX_BENCH_SECONDS (default 60).

#include "../latency_probe.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "platform/qt_time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "ui/models/sensor_monitor.h"
#include "ui/windows/sensor_monitor_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QStyleFactory>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <ctime>
#include <unistd.h>

using namespace cvx;

namespace {

constexpr int Sensors = 5000;
constexpr int UpdatesPerTick = 25; // every 10 ms: 2,500 a second

int envInt(const char* name, int fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariableIntValue(name) : fallback;
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double residentMiB()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? double(parts[1].toLongLong()) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0;
}

// 50 interfaces of 100 sensors with names a user filters by.
void fill(ProbeLists& lists)
{
    const char* kinds[] = {"Rack", "Hűtő", "Műhely", "Iroda", "Raktár"};
    for (int i = 0; i < Sensors / 100; ++i) {
        auto iface = std::make_unique<TProbe>();
        iface->Id = 100000 + i;
        iface->Name = QStringLiteral("Csatoló %1").arg(i);
        iface->IsUsed = true;
        iface->Progress = 100;
        TProbe* parent = iface.get();
        lists.Interfaces.push_back(std::move(iface));
        for (int a = 0; a < 100; ++a) {
            const int id = i * 100 + a + 1;
            auto s = std::make_unique<TProbe>();
            s->Id = id;
            s->Name = QStringLiteral("%1 %2").arg(QString::fromUtf8(kinds[id % 5])).arg(id);
            s->SensorType = 4;
            s->IsUsed = true;
            s->ParentInterface = parent;
            s->InvalidateValues();
            s->RawValues[mtT] = 2000 + id % 700;
            s->Values[mtT] = s->RawValues[mtT] / 100.0;
            s->RawValues[mtH] = 4000 + id % 900;
            s->Values[mtH] = s->RawValues[mtH] / 100.0;
            lists.Sensors.push_back(std::move(s));
        }
    }
}

struct FeedResult {
    qint64 updates = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
};

// 2,500 sensor reports a second for `seconds`; each goes to `report` (the monitor, or nothing).
FeedResult feed(ProbeLists& lists, int seconds, const std::function<void(TProbe&)>& report)
{
    FeedResult r;
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    int next = 0;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        for (int i = 0; i < UpdatesPerTick; ++i, ++r.updates) {
            TProbe& s = *lists.Sensors[size_t(next)];
            next = (next + 37) % Sensors;
            s.RawValues[mtT] = 1500 + int(r.updates % 1500);
            s.Values[mtT] = s.RawValues[mtT] / 100.0;
            s.RawValues[mtH] = 3000 + int(r.updates % 5000);
            s.Values[mtH] = s.RawValues[mtH] / 100.0;
            s.LastMeasureTime = QDateTime::currentDateTime();
            if (report)
                report(s);
        }
    });
    const double cpu0 = threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    feeder.start(10);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    feeder.stop();
    r.cpuSeconds = threadCpuSeconds() - cpu0;
    r.wallSeconds = double(wall.elapsed()) / 1000.0;
    return r;
}

} // namespace

static void BM_MonitorRowUpdates(benchmark::State& state)
{
    const int seconds = envInt("CVX_BENCH_SECONDS", 60);
    for (auto _ : state) {
        QTemporaryDir dir;
        AppPaths::setHome(dir.path());
        QtTimeService time;
        ProbeLists lists;
        fill(lists);

        // The feed alone: what the sensors' reports cost without a monitor.
        const FeedResult bare = feed(lists, std::max(1, seconds / 6), {});

        const double rssBefore = residentMiB();
        auto window = std::make_unique<SensorMonitorWindow>(lists, time);
        window->resize(1240, 800);
        window->show();
        window->filterEdit()->setText(QStringLiteral("Rack/Hűtő/Műhely"));
        window->ApplyFilter();
        window->grid()->sortByColumn(MonitorColumnOfMeasureType(mtT), Qt::DescendingOrder);
        QCoreApplication::processEvents();
        const double rssOpen = residentMiB();

        cvx::bench::LatencyProbe probe;
        SensorMonitorWindow* w = window.get();
        const FeedResult shown = feed(lists, seconds, [w](TProbe& s) { w->SensorChanged(s); });
        const double rssEnd = residentMiB();

        const double perUpdateUs = shown.cpuSeconds / double(std::max<qint64>(1, shown.updates)) * 1e6;
        const double bareUs = bare.cpuSeconds / double(std::max<qint64>(1, bare.updates)) * 1e6;
        state.counters["updates_per_s"] = double(shown.updates) / shown.wallSeconds;
        state.counters["cpu_us_per_update"] = perUpdateUs;
        state.counters["feed_only_cpu_us_per_update"] = bareUs;
        state.counters["monitor_cpu_us_per_update"] = perUpdateUs - bareUs;
        state.counters["main_thread_cpu_pct"] = 100.0 * shown.cpuSeconds / shown.wallSeconds;
        state.counters["late_p50_ms"] = probe.percentileMs(0.5);
        state.counters["late_p99_ms"] = probe.percentileMs(0.99);
        state.counters["late_max_ms"] = probe.maxMs();
        state.counters["rss_monitor_open_MiB"] = rssOpen - rssBefore;
        state.counters["rss_growth_while_updating_MiB"] = rssEnd - rssOpen;
        state.counters["rows_shown"] = w->proxy().rowCount();
        window.reset();
        AppPaths::setHome(QString());
    }
}
BENCHMARK(BM_MonitorRowUpdates)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

static void BM_MonitorFilterPass(benchmark::State& state)
{
    ProbeLists lists;
    fill(lists);
    SensorMonitorModel model(lists);
    SensorMonitorProxy proxy;
    proxy.setSourceModel(&model);
    int i = 0;
    const QString filters[] = {QStringLiteral("Rack/Hűtő/Műhely"), QStringLiteral("rack+csatoló 1"),
                               QStringLiteral("\"Iroda 4\"")};
    for (auto _ : state) {
        proxy.SetFilter({filters[i++ % 3]});
        benchmark::DoNotOptimize(proxy.rowCount());
    }
    state.counters["rows"] = Sensors;
}
BENCHMARK(BM_MonitorFilterPass)->Unit(benchmark::kMillisecond);

static void BM_MonitorSort(benchmark::State& state)
{
    ProbeLists lists;
    fill(lists);
    SensorMonitorModel model(lists);
    SensorMonitorProxy proxy;
    proxy.setSourceModel(&model);
    const int column = int(state.range(0));
    int i = 0;
    for (auto _ : state) {
        proxy.sort(column, i++ % 2 ? Qt::AscendingOrder : Qt::DescendingOrder);
        benchmark::DoNotOptimize(proxy.rowCount());
    }
    state.counters["rows"] = Sensors;
}
BENCHMARK(BM_MonitorSort)
    ->Arg(MonitorColumnOfMeasureType(mtT))
    ->Arg(monitor_col::Name)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // As the program does: without TZ every local-time conversion looks at /etc/localtime again.
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", ":/etc/localtime");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Catalogue::instance().select(Catalogue::Hungarian);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
