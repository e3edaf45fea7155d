// One password check at the cost new hashes are made with: the login's wait, which
// should lie between 0.1 and 0.5 s on the machines the program runs on.
#include "platform/password_hash.h"

#include <benchmark/benchmark.h>

using namespace cvx;

namespace {

void BM_PasswordCheck(benchmark::State& state)
{
    const QString hash = password::Hash(QStringLiteral("Korte-Alma-42"));
    for (auto _ : state)
        benchmark::DoNotOptimize(password::Verify(hash, QStringLiteral("Korte-Alma-42")));
}
BENCHMARK(BM_PasswordCheck)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
