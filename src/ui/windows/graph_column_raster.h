#pragma once
// A dense curve drawn as one bar a pixel column, painted straight into an image row by
// row. Filling thousands of bars a few pixels wide and hundreds high through QPainter
// costs a call per bar row; here each image row gets one fill per run of covered
// columns, so the work follows the curve's outline, not its area.

#include <QImage>

#include <vector>

namespace cvx {

struct ColumnBar {
    int x;       // first column
    int top;     // first row
    int bottom;  // one past the last row
};

// Paints the bars, each `width` columns wide, in an opaque colour over what the image
// holds: the same pixels as filling every bar on its own. Bars come ordered by x; parts
// outside the image are left out. The image is ARGB32 (premultiplied or not).
void PaintColumnBars(QImage& image, const std::vector<ColumnBar>& bars, int width, QRgb color);

} // namespace cvx
