#pragma once
// The points of one graph channel and what a plot of a given width receives of them.
// Times are seconds since the epoch (the plot's time axis); a NaN value is a break in
// the line. Every stored point stays; the plot only gets, per pixel column, the first,
// lowest, highest and last point of that column (so a single spike stays visible), the
// breaks in their places, and the list of gaps, however narrow, so that a gap shorter
// than a pixel can still be marked.

#include <cstddef>
#include <limits>
#include <vector>

namespace cvx {

struct GraphPoint {
    double x;
    double y;
};

struct GraphGap {
    double from;   // the last point before the break
    double to;     // the first point after it (from when there is none yet)
};

class GraphSeries {
public:
    static double Break() { return std::numeric_limits<double>::quiet_NaN(); }

    void Reserve(std::size_t n);
    void ShrinkToFit();
    void Clear();
    void Append(double x, double y);
    void AppendBreak(double x) { Append(x, Break()); }
    void Append(const std::vector<GraphPoint>& points);

    std::size_t Size() const { return x_.size(); }
    bool Empty() const { return x_.empty(); }
    double X(std::size_t i) const { return x_[i]; }
    double Y(std::size_t i) const { return double(y_[i]); }
    bool IsBreak(std::size_t i) const { return y_[i] != y_[i]; }
    bool LastIsBreak() const { return !Empty() && IsBreak(Size() - 1); }
    double LastX() const { return x_.back(); }
    // Bytes the points hold (capacity included).
    std::size_t MemoryBytes() const;
    // Smallest and largest time and value over the real points; false without any.
    bool Bounds(double* xMin, double* xMax, double* yMin, double* yMax) const;

    // What a plot of `columns` pixel columns over [xFrom, xTo] draws: every point of the
    // range (and its neighbours just outside, so the line reaches the edges) while they
    // are at most two per column, else at most four per column plus the breaks.
    void Sample(double xFrom, double xTo, int columns, std::vector<GraphPoint>* out,
                std::vector<GraphGap>* gaps = nullptr) const;

private:
    // Per block of BlockSize points: where its lowest and highest value lie and whether
    // it holds a break, so that a zoomed-out plot passes whole blocks at once.
    static constexpr std::size_t BlockSize = 16;
    struct Block {
        unsigned lo = 0, hi = 0;  // point indices
        bool anyValue = false;
        bool hasBreak = false;
    };
    void noteBlock(std::size_t i);

    // Times in double, values in float: 12 bytes a point; values carry at most a few
    // decimals, well inside a float's precision.
    std::vector<double> x_;
    std::vector<float> y_;
    std::vector<Block> blocks_;
};

} // namespace cvx
