/*
 * Paints the interface's pictures with QPainter at run time instead of loading image files. One
 * private helper draws a thermometer on a disc at any square size and fill level. The program
 * icon, the tray animation frames and the splash picture all reuse that helper with different
 * sizes, levels and disc colours. The toolbar icons are drawn separately on a fixed 20-pixel
 * canvas, chosen by index.
 */
#include "icons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace cvx {

namespace {

// A thermometer over a blue disc; level 0..1 fills the column.
QPixmap thermometer(int size, double level, const QColor& disc)
{
    QPixmap pm(size, size);
    // A new QPixmap holds undefined pixels, so it is cleared first; the corners outside the disc
    // stay see-through.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Every coordinate below is a fraction of the side, so one drawing scales to any size: at 32
    // pixels the tube starts at x 13.44, y 4.48 and is 5.12 wide and 17.92 tall.
    const double s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
    const QRectF tube(s * 0.42, s * 0.14, s * 0.16, s * 0.56);
    p.setBrush(Qt::white);
    p.drawRoundedRect(tube, s * 0.08, s * 0.08);
    p.drawEllipse(QPointF(s * 0.5, s * 0.72), s * 0.15, s * 0.15);
    p.setBrush(QColor(0xE0, 0x3A, 0x2F));
    p.drawEllipse(QPointF(s * 0.5, s * 0.72), s * 0.10, s * 0.10);
    // Level 0 puts the top of the red column at the tube's bottom, and level 1 puts it 0.06·s
    // below the tube's top. At size 32 and level 0.6 the tube bottom is 22.4, the usable height is
    // 17.92 − 1.92 = 16, and the top is 22.4 − 9.6 = 12.8.
    const double top = tube.bottom() - (tube.height() - s * 0.06) * level;
    // The column runs 0.02·s past the tube's bottom, so it joins the red bulb without a gap.
    p.drawRect(QRectF(s * 0.465, top, s * 0.07, tube.bottom() - top + s * 0.02));
    return pm;
}

} // namespace

QIcon ProgramIcon()
{
    QIcon icon;
    // Each size is drawn natively, so QIcon can pick the nearest pixmap for each use instead of
    // scaling a single one.
    for (int size : {16, 22, 32, 48, 64, 128})
        icon.addPixmap(thermometer(size, 0.6, QColor(0x1B, 0x4F, 0x7A)));
    return icon;
}

QList<QIcon> TrayFrames()
{
    QList<QIcon> frames;
    // The four rising levels, taken in list order, make the column climb from frame to frame;
    // every frame is 32 pixels.
    for (double level : {0.25, 0.45, 0.65, 0.85})
        frames.append(QIcon(thermometer(32, level, QColor(0x1B, 0x4F, 0x7A))));
    return frames;
}

QIcon ToolbarIcon(int index)
{
    QPixmap pm(20, 20);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(0x1B, 0x4F, 0x7A);
    p.setPen(QPen(ink, 1.6));
    // Any index other than 0, 1 or 2, negative ones included, falls to the reconnect picture.
    switch (index) {
    case 0: // monitor: a grid
        p.setBrush(QColor(0xDD, 0xEE, 0xF8));
        p.drawRect(QRectF(2.5, 3.5, 15, 13));
        p.drawLine(QPointF(2.5, 8), QPointF(17.5, 8));
        p.drawLine(QPointF(2.5, 12.5), QPointF(17.5, 12.5));
        p.drawLine(QPointF(8, 3.5), QPointF(8, 16.5));
        break;
    case 1: { // graph: a curve over axes
        p.drawLine(QPointF(2.5, 2.5), QPointF(2.5, 17.5));
        p.drawLine(QPointF(2.5, 17.5), QPointF(17.5, 17.5));
        QPainterPath path(QPointF(3, 14));
        path.cubicTo(QPointF(7, 4), QPointF(10, 16), QPointF(17, 5));
        p.setPen(QPen(QColor(0xE0, 0x3A, 0x2F), 1.8));
        p.drawPath(path);
        break;
    }
    case 2: // export: a sheet with an arrow
        p.setBrush(Qt::white);
        p.drawRect(QRectF(3.5, 2.5, 10, 15));
        p.setPen(QPen(QColor(0x2E, 0x8B, 0x57), 2));
        p.drawLine(QPointF(9, 10), QPointF(18, 10));
        p.drawLine(QPointF(15, 7), QPointF(18, 10));
        p.drawLine(QPointF(15, 13), QPointF(18, 10));
        break;
    default: // reconnect: two arcs
        // drawArc takes angles in sixteenths of a degree; two 150-degree arcs on opposite sides
        // leave two 30-degree gaps.
        p.drawArc(QRectF(3, 3, 14, 14), 30 * 16, 150 * 16);
        p.drawArc(QRectF(3, 3, 14, 14), 210 * 16, 150 * 16);
        break;
    }
    return QIcon(pm);
}

QPixmap SplashPicture(const QSize& size)
{
    QPixmap pm(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, QColor(0x0E, 0x2A, 0x47));
    g.setColorAt(1, QColor(0x1F, 0x6F, 0x9C));
    // The gradient fill covers the whole pixmap, so no undefined pixels remain even though the
    // pixmap is never cleared.
    p.fillRect(pm.rect(), g);
    // A 96-pixel thermometer is centred vertically at x 28; the disc colour's alpha of 40 lets it
    // show only faintly over the gradient.
    p.drawPixmap(28, (size.height() - 96) / 2, thermometer(96, 0.6, QColor(0xF2, 0xF6, 0xFA, 40)));
    QFont title(QStringLiteral("DejaVu Sans"));
    title.setPixelSize(44);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    // The text box starts at x 140, to the right of the thermometer's 124-pixel right edge. Its
    // bottom is at half height plus 14, so the bottom-aligned title sits just below the middle.
    p.drawText(QRect(140, 0, size.width() - 150, size.height() / 2 + 14), Qt::AlignLeft | Qt::AlignBottom,
               QStringLiteral("Corvalux"));
    return pm;
}

} // namespace cvx
