#include "graph_column_raster.h"

#include <algorithm>

namespace cvx {

namespace {

struct Span {
    int top, bottom;
};

// The union of the spans as disjoint spans in row order (few: a bar and its neighbour).
void normalize(std::vector<Span>& s)
{
    std::sort(s.begin(), s.end(), [](const Span& a, const Span& b) { return a.top < b.top; });
    size_t n = 0;
    for (const Span& x : s) {
        if (n > 0 && x.top <= s[n - 1].bottom)
            s[n - 1].bottom = std::max(s[n - 1].bottom, x.bottom);
        else
            s[n++] = x;
    }
    s.resize(n);
}

// Calls f(row) for each row in a and not in b (both normalized).
template <typename F>
void forRowsOnlyIn(const std::vector<Span>& a, const std::vector<Span>& b, F f)
{
    for (const Span& s : a) {
        int row = s.top;
        for (const Span& t : b) {
            if (t.bottom <= row || t.top >= s.bottom)
                continue;
            for (; row < t.top; ++row)
                f(row);
            row = std::max(row, t.bottom);
        }
        for (; row < s.bottom; ++row)
            f(row);
    }
}

} // namespace

void PaintColumnBars(QImage& image, const std::vector<ColumnBar>& bars, int width, QRgb color)
{
    const int w = image.width(), h = image.height();
    if (bars.empty() || w <= 0 || h <= 0 || width <= 0)
        return;
    const QRgb pixel = image.format() == QImage::Format_ARGB32_Premultiplied ? qPremultiply(color) : color;
    // Per row, where its run of covered columns began (valid while the row is covered).
    std::vector<int> runStart(size_t(h), 0);
    std::vector<Span> prev, cur;
    auto endRun = [&](int row, int x) {
        const int from = std::max(0, runStart[size_t(row)]), to = std::min(w, x);
        if (from < to) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
            std::fill(line + from, line + to, pixel);
        }
    };
    size_t first = 0; // the first bar that may still cover the column
    int x = bars.front().x;
    while (true) {
        while (first < bars.size() && bars[first].x + width <= x)
            ++first;
        cur.clear();
        for (size_t i = first; i < bars.size() && bars[i].x <= x; ++i) {
            const int top = std::max(0, bars[i].top), bottom = std::min(h, bars[i].bottom);
            if (top < bottom)
                cur.push_back({top, bottom});
        }
        normalize(cur);
        forRowsOnlyIn(prev, cur, [&](int row) { endRun(row, x); });
        forRowsOnlyIn(cur, prev, [&](int row) { runStart[size_t(row)] = x; });
        std::swap(prev, cur);
        if (first == bars.size())
            break;
        // Past the image every run ends at its edge.
        if (x + 1 >= w) {
            for (const Span& s : prev)
                for (int row = s.top; row < s.bottom; ++row)
                    endRun(row, w);
            break;
        }
        // Over columns no bar covers, on to the next bar.
        x = prev.empty() ? std::max(x + 1, bars[first].x) : x + 1;
    }
}

} // namespace cvx
