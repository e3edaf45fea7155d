#pragma once
// Where a stored series of measurements has a gap: an interval longer than four times
// the mean of the two intervals before it. The desktop graph breaks its curve there and
// the web console's history marks the same places, so both read one rule. Intervals
// count only once two are known: the second point of a series never starts a gap.

namespace cvx {

class MeasureGapRule {
public:
    static constexpr double Factor = 4.0;

    MeasureGapRule() = default;
    // The rule where another reader left it (its two last intervals, negative: not known),
    // so that a series read in pieces breaks where it would read whole.
    MeasureGapRule(double previous, double last) : prev_(previous), last_(last) {}
    double Previous() const { return prev_; }
    double Last() const { return last_; }

    // The interval (any unit, the same every call) from the previous point to the next
    // one; true when it is a gap.
    bool Next(double interval)
    {
        const double average = (prev_ >= 0 && last_ >= 0) ? (prev_ + last_) / 2.0 : -1;
        prev_ = last_;
        last_ = interval;
        return average >= 0 && interval > Factor * average;
    }

private:
    // Negative: not known yet.
    double prev_ = -1, last_ = -1;
};

} // namespace cvx
