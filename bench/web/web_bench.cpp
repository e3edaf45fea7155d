// The web console's cost on the event loop: one publication of the sensors' current
// values (done once a second) for installations of growing size. Its time per call is
// the share of one core the live pages take from the master, whatever the number of
// browsers watching (they only copy the published snapshot).

#include "acquisition/code_tables.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "platform/manual_time_service.h"
#include "web/web_console.h"

#include <benchmark/benchmark.h>

namespace {

void BM_PublishValues(benchmark::State& state)
{
    cvx::ManualTimeService time;
    cvx::ProbeLists probes;
    for (int i = 1; i <= state.range(0); ++i) {
        auto p = std::make_unique<cvx::TProbe>();
        p->Id = i;
        p->Name = QStringLiteral("Sensor %1").arg(i);
        p->IsUsed = true;
        p->SensorType = cvx::stTempHumidity;
        p->PollInterval = 6000;
        p->Values.fill(cvx::NoValue);
        p->Values[1] = 20.0 + i % 10;
        p->Values[2] = 40.0 + i % 7;
        p->LastMeasureTime = time.localNow();
        probes.Sensors.push_back(std::move(p));
    }
    cvx::WebConsole console(time, probes, {});
    for (auto _ : state)
        console.PublishValues();
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["core_share_at_1Hz"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PublishValues)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// A second of 2,500 answers among 5,000 sensors, then its publication: what every live
// stream then sends is the change event, not the whole.
void BM_PublishChanges(benchmark::State& state)
{
    cvx::ManualTimeService time;
    cvx::ProbeLists probes;
    const int sensors = int(state.range(0));
    const int answers = int(state.range(1));
    for (int i = 1; i <= sensors; ++i) {
        auto p = std::make_unique<cvx::TProbe>();
        p->Id = i;
        p->Name = QStringLiteral("Sensor %1").arg(i);
        p->IsUsed = true;
        p->SensorType = cvx::stTempHumidity;
        p->PollInterval = 2000;
        p->Values.fill(cvx::NoValue);
        p->Values[1] = 20.0 + i % 10;
        p->Values[2] = 40.0 + i % 7;
        p->LastMeasureTime = time.localNow();
        probes.Sensors.push_back(std::move(p));
    }
    cvx::WebConsole console(time, probes, {});
    console.PublishValues();
    int next = 0;
    qint64 second = 0;
    for (auto _ : state) {
        time.advance(1000);
        ++second;
        for (int k = 0; k < answers; ++k, next = (next + 1) % sensors) {
            cvx::TProbe& p = *probes.Sensors[size_t(next)];
            p.Values[1] = 20.0 + double((next + second) % 50) / 10.0;
            p.LastMeasureTime = time.localNow();
        }
        console.PublishValues();
    }
    const auto [full, changes] = console.PublishedEventBytes();
    state.counters["full_event_bytes"] = double(full);
    state.counters["change_event_bytes"] = double(changes);
    state.counters["core_share_at_1Hz"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PublishChanges)->Args({5000, 2500})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
