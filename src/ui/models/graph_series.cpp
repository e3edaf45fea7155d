/*
 * Stores one channel's points in parallel vectors, with times as double and values as float, where
 * a NaN value marks a break. It also keeps a summary for each block of BlockSize consecutive
 * points: the indices of the block's lowest and highest value, and whether it holds a break.
 * Append pushes a point and then calls noteBlock, so blocks_ holds one entry per started block,
 * and point i lies in blocks_[i / BlockSize]. Sample binary-searches x_, so points must arrive in
 * non-decreasing time order. It reduces a time range to at most four points per pixel column plus
 * the breaks, and can also list the gap around each break.
 */
#include "graph_series.h"

#include <algorithm>
#include <cmath>

namespace cvx {

void GraphSeries::Reserve(std::size_t n)
{
    x_.reserve(n);
    y_.reserve(n);
    // One block per BlockSize points, plus one for a partly filled last block; for example, n = 40
    // gives 3 blocks.
    blocks_.reserve(n / BlockSize + 1);
}

void GraphSeries::ShrinkToFit()
{
    x_.shrink_to_fit();
    y_.shrink_to_fit();
    blocks_.shrink_to_fit();
}

void GraphSeries::Clear()
{
    x_.clear();
    y_.clear();
    blocks_.clear();
}

void GraphSeries::Append(double x, double y)
{
    x_.push_back(x);
    y_.push_back(float(y));
    noteBlock(x_.size() - 1);
}

// Called with the index of the point just appended, so y_[i] already holds its value.
void GraphSeries::noteBlock(std::size_t i)
{
    // The first index of each block opens a new Block; every later index updates blocks_.back().
    if (i % BlockSize == 0)
        blocks_.emplace_back();
    Block& b = blocks_.back();
    // A break only flags the block; lo and hi keep pointing at real values, because comparisons
    // against NaN would always be false.
    if (IsBreak(i)) {
        b.hasBreak = true;
        return;
    }
    if (!b.anyValue) {
        b.lo = b.hi = unsigned(i);
        b.anyValue = true;
        return;
    }
    // lo and hi are indices into y_, not values, so Sample can fetch the extreme points
    // themselves.
    if (y_[i] < y_[b.lo])
        b.lo = unsigned(i);
    if (y_[i] > y_[b.hi])
        b.hi = unsigned(i);
}

void GraphSeries::Append(const std::vector<GraphPoint>& points)
{
    // Grows by at least half the current size, so repeated batch appends do not reallocate once
    // per batch; for example, 1000 stored points and a 10-point batch reserve 1500.
    if (x_.capacity() < x_.size() + points.size())
        Reserve(std::max(x_.size() + points.size(), x_.size() * 3 / 2));
    for (const GraphPoint& p : points)
        Append(p.x, p.y);
}

std::size_t GraphSeries::MemoryBytes() const
{
    // Counts capacity, not size, so memory reserved ahead of time is included until ShrinkToFit.
    return x_.capacity() * sizeof(double) + y_.capacity() * sizeof(float) + blocks_.capacity() * sizeof(Block);
}

bool GraphSeries::Bounds(double* xMin, double* xMax, double* yMin, double* yMax) const
{
    bool any = false;
    double ylo = 0, yhi = 0;
    for (std::size_t i = 0; i < y_.size(); ++i) {
        const float y = y_[i];
        // y != y is true only for NaN, so breaks never enter the value range.
        if (y != y)
            continue;
        if (!any) {
            ylo = yhi = y;
            any = true;
        } else {
            ylo = std::min<double>(ylo, y);
            yhi = std::max<double>(yhi, y);
        }
    }
    if (!any)
        return false;
    // Breaks lie one second after real points: the real first and last do.
    std::size_t first = 0;
    while (first < x_.size() && IsBreak(first))
        ++first;
    // first is below x_.size() here, because any being true means at least one real point exists.
    std::size_t last = x_.size() - 1;
    while (last > first && IsBreak(last))
        --last;
    *xMin = x_[first];
    *xMax = x_[last];
    *yMin = ylo;
    *yMax = yhi;
    return true;
}

void GraphSeries::Sample(double xFrom, double xTo, int columns, std::vector<GraphPoint>* out,
                         std::vector<GraphGap>* gaps) const
{
    out->clear();
    if (gaps)
        gaps->clear();
    // An empty or reversed range, or one whose ends are NaN, yields no points and no gaps.
    if (x_.empty() || !(xTo > xFrom))
        return;
    columns = std::max(1, columns);
    // The visible points and one neighbour on either side.
    std::size_t begin = std::size_t(std::lower_bound(x_.begin(), x_.end(), xFrom) - x_.begin());
    // Example: with x = {0, 10, 20, 30}, xFrom = 12 and xTo = 25, begin is 2 and end is 3;
    // widening gives 1..4, which yields 10, 20 and 30.
    std::size_t end = std::size_t(std::upper_bound(x_.begin() + std::ptrdiff_t(begin), x_.end(), xTo) - x_.begin());
    if (begin > 0)
        --begin;
    if (end < x_.size())
        ++end;
    // A gap runs from the real point before the break to the real point after it. On a side where
    // the neighbour is missing or is itself a break, it falls back to the break's own time or to
    // from.
    auto noteGap = [&](std::size_t i) {
        if (!gaps)
            return;
        double from = x_[i];
        if (i > 0 && !IsBreak(i - 1))
            from = x_[i - 1];
        const double to = (i + 1 < x_.size() && !IsBreak(i + 1)) ? x_[i + 1] : from;
        gaps->push_back({from, to});
    };
    const std::size_t count = end - begin;
    // With at most two points per column, nothing is reduced and every point, including each
    // break's NaN, is passed on as is.
    if (count <= std::size_t(2 * columns)) {
        out->reserve(count);
        for (std::size_t i = begin; i < end; ++i) {
            out->push_back({x_[i], Y(i)});
            if (IsBreak(i))
                noteGap(i);
        }
        return;
    }
    out->reserve(std::size_t(4 * columns) + 16);
    const double width = (xTo - xFrom) / double(columns);
    // Per column: the first, the lowest, the highest and the last point, in time order.
    std::size_t firstI = 0, minI = 0, maxI = 0, lastI = 0;
    bool open = false;
    double columnEnd = 0; // where the open column ends
    // The four indices are sorted so that the column's points come out in time order. Equal
    // indices are dropped, so a column yields between one and four points.
    auto flush = [&] {
        if (!open)
            return;
        std::size_t idx[4] = {firstI, minI, maxI, lastI};
        std::sort(idx, idx + 4);
        std::size_t prev = std::size_t(-1);
        for (std::size_t k : idx) {
            if (k == prev)
                continue;
            out->push_back({x_[k], Y(k)});
            prev = k;
        }
        open = false;
    };
    std::size_t i = begin;
    while (i < end) {
        // A whole block inside the open column, without a break: its extremes stand for it.
        if (open && i % BlockSize == 0 && i + BlockSize <= end) {
            const Block& b = blocks_[i / BlockSize];
            if (!b.hasBreak && b.anyValue && x_[i + BlockSize - 1] < columnEnd) {
                if (y_[b.lo] < y_[minI])
                    minI = b.lo;
                if (y_[b.hi] > y_[maxI])
                    maxI = b.hi;
                lastI = i + BlockSize - 1;
                i += BlockSize;
                continue;
            }
        }
        const double x = x_[i];
        const float y = y_[i];
        if (y != y) {
            // A break ends the column's line and is drawn where it is.
            flush();
            out->push_back({x, Break()});
            noteGap(i);
            ++i;
            continue;
        }
        if (!open || x >= columnEnd) {
            flush();
            open = true;
            // Example: with xFrom = 0, xTo = 100 and 10 columns, the width is 10; x = 25 falls in
            // column 2, so columnEnd is 30.
            const double column = std::floor((x - xFrom) / width);
            columnEnd = xFrom + (column + 1) * width;
            // Keeps x inside its own column; otherwise the next point could never join this
            // column.
            if (columnEnd <= x) // rounding at the edge
                columnEnd = x + width * 1e-9;
            firstI = minI = maxI = lastI = i;
            ++i;
            continue;
        }
        lastI = i;
        if (y < y_[minI])
            minI = i;
        if (y > y_[maxI])
            maxI = i;
        ++i;
    }
    flush();
}

} // namespace cvx
