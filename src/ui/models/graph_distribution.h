#pragma once
// The distribution chart ("Spektrumdiagram") of one curve: how many of its values fall
// into each of n equal bars between a minimum and a maximum, as percentages.

#include <vector>

namespace cvx {

class GraphSeries;

constexpr int DistributionMinBars = 10;
constexpr int DistributionMaxBars = 300;
constexpr int DistributionDefaultBars = 100;
// The track bar runs 1..50 and gives six bars a step.
constexpr int DistributionTrackFactor = 6;
constexpr int DistributionTrackStart = 17;

struct Distribution {
    double lo = 0, hi = 0, width = 0;
    std::vector<double> percent;   // one per bar
    long counted = 0;
    double highest = 0;            // the tallest bar
};

// The smallest non-zero and the largest value of the curve (breaks left out), for the
// automatic intervals; false without values.
bool DistributionAutoRange(const GraphSeries& series, double* min, double* max);
// Bars from min to max (max := min + 1 when equal); bars clamped to 10..300. A value
// equal to the maximum is counted in the last bar.
Distribution ComputeDistribution(const GraphSeries& series, double min, double max, int bars);
// The track bar position for a typed bar count, and the bar count of a position.
int DistributionTrackPosition(int bars);
int DistributionBarsOfTrack(int position);

} // namespace cvx
