/*
 * Computes the bar chart of one curve. DistributionAutoRange proposes the interval;
 * ComputeDistribution counts the non-break values into equal bars and turns the counts into
 * percentages of all values counted. The track helpers map between bar counts and the 1..50 track
 * bar.
 */
#include "graph_distribution.h"

#include "graph_series.h"

#include <algorithm>
#include <cmath>

namespace cvx {

bool DistributionAutoRange(const GraphSeries& series, double* min, double* max)
{
    double lo = 20000, hi = -20000;
    bool any = false;
    for (std::size_t i = 0; i < series.Size(); ++i) {
        if (series.IsBreak(i))
            continue;
        const double y = series.Y(i);
        any = true;
        if (y != 0 && y < lo)
            lo = y;
        if (y > hi)
            hi = y;
    }
    if (!any)
        return false;
    *min = lo;
    *max = hi;
    return true;
}

Distribution ComputeDistribution(const GraphSeries& series, double min, double max, int bars)
{
    Distribution d;
    const int n = std::clamp(bars, DistributionMinBars, DistributionMaxBars);
    d.lo = min;
    d.hi = max == min ? max + 1 : max;
    d.width = (d.hi - d.lo) / double(n);
    std::vector<long> bins(size_t(n), 0);
    // When max is below min the width is negative and nothing is counted, so every bar is 0.
    if (d.width > 0) {
        for (std::size_t i = 0; i < series.Size(); ++i) {
            if (series.IsBreak(i))
                continue;
            const double bin = std::floor((series.Y(i) - d.lo) / d.width);
            // With 0..10 in 10 bars, 10 and 10.5 both give bin 10 and land in the last bar; 11
            // gives 11 and is skipped, as is any value below lo.
            if (bin < 0 || bin > double(n))
                continue;
            bins[size_t(std::min(int(bin), n - 1))]++;
            ++d.counted;
        }
    }
    d.percent.resize(size_t(n), 0.0);
    for (int i = 0; i < n; ++i) {
        d.percent[size_t(i)] = d.counted > 0 ? 100.0 * double(bins[size_t(i)]) / double(d.counted) : 0.0;
        d.highest = std::max(d.highest, d.percent[size_t(i)]);
    }
    return d;
}

// Six bars per step: 100 bars give position 16, and position 17 gives 102 bars.
int DistributionTrackPosition(int bars) { return std::clamp(bars / DistributionTrackFactor, 1, 50); }
int DistributionBarsOfTrack(int position) { return std::clamp(position, 1, 50) * DistributionTrackFactor; }

} // namespace cvx
