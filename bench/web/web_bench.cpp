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

} // namespace

BENCHMARK_MAIN();
