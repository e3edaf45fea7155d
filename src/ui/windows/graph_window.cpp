/*
 * Shows a model's channels as curves over time on the first tab and the chosen curve's value
 * distribution as bars on the second. Model signals lead to applyAxes, scheduleRedraw and
 * Resample, and resampleChannel asks each channel's series for points sampled to the axis rect's
 * pixel columns. Sparse results go to a QCPGraph, dense ones to GraphDenseLayer, and gaps to
 * GraphGapLayer. The applying_ flag separates axis changes set by the model from the user's pan or
 * zoom, which ends tracking and sends the ranges back to the model. Start must be called to load;
 * the plot stays hidden until the model signals finished.
 */
#include "graph_window.h"

#include "graph_column_raster.h"
#include "progress_window.h"

#include "shell/catalogue.h"
#include "shell/interface_language.h"
#include "shell/shell_state.h"
#include "ui/models/graph_distribution.h"
#include "ui/models/graph_window_model.h"
#include "ui/models/progress.h"

#include "qcustomplot_include.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cmath>

namespace cvx {

// For name "Pressure" and counter 3 this gives "Pressure (3)".
QString GraphWindowCaption(const QString& name, int counter)
{
    return name + QStringLiteral(" (") + QString::number(counter) + QLatin1Char(')');
}

namespace {

// Pen width of the curves in pixels. The dense layer also adds it below each bar's highest point,
// so a column with a single point still gets a bar this tall.
constexpr int LineWidth = 2;
// Markers of size 2: discs of two pixels' radius.
constexpr double MarkerPixels = 4;

// Channel colors are kept as BGR words and turned into a QColor through RgbOfBgr.
QColor colorOf(quint32 bgr) { return QColor::fromRgb(RgbOfBgr(bgr)); }

} // namespace

// Gaps of the curves as the time axis shows them: a faint band over the plot and a
// solid tick at its foot, at least one pixel wide, so that a gap far narrower than a
// pixel is still seen and can be zoomed into.
class GraphGapLayer : public QCPLayerable {
public:
    // One gap of one channel, in time-axis coordinates, in that channel's color.
    struct Mark {
        double from, to;
        QColor color;
    };
    // Joins the plot's "main" layer, the one the curves are drawn on.
    explicit GraphGapLayer(QCustomPlot* plot) : QCPLayerable(plot, QStringLiteral("main")) {}
    // One list per channel index, sized in buildPlotPage and refilled by resampleChannel; a hidden
    // channel's list is left empty.
    std::vector<std::vector<Mark>> perChannel;

protected:
    void applyDefaultAntialiasingHint(QCPPainter* painter) const override { painter->setAntialiasing(false); }
    QRect clipRect() const override { return mParentPlot->axisRect()->rect(); }
    void draw(QCPPainter* painter) override
    {
        QCPAxis* x = mParentPlot->xAxis;
        const QRect r = mParentPlot->axisRect()->rect();
        for (const auto& marks : perChannel)
            for (const Mark& m : marks) {
                // With the gap from pixel 100.3 to 100.6, left is 100 and the width is max(1,
                // ceil(0.3)) = 1. min and fabs keep this right on a reversed axis.
                const double a = x->coordToPixel(m.from), b = x->coordToPixel(m.to);
                const double left = std::floor(std::min(a, b));
                const double width = std::max(1.0, std::ceil(std::fabs(b - a)));
                QColor band = m.color;
                // Alpha 40 keeps the band over the plot's full height faint, so the curves stay
                // readable through it.
                band.setAlpha(40);
                painter->fillRect(QRectF(left, r.top(), width, r.height()), band);
                // The tick is 7 pixels tall at the foot of the axis rect and at least 2 pixels
                // wide, which makes it easier to find than the band.
                painter->fillRect(QRectF(left, r.bottom() - 6, std::max(2.0, width), 7), m.color);
            }
    }
};

// Where an alarm of a plotted sensor was active: a translucent band over the plot's
// height, under the curves, at least a pixel wide.
class GraphAlarmLayer : public QCPLayerable {
public:
    // Joins the "grid" layer rather than "main", so the bands lie under the curves.
    explicit GraphAlarmLayer(QCustomPlot* plot) : QCPLayerable(plot, QStringLiteral("grid")) {}
    // Replaced whole from model_->AlarmBands() each time the model emits alarmBandsChanged.
    std::vector<GraphAlarmBand> bands;

protected:
    void applyDefaultAntialiasingHint(QCPPainter* painter) const override { painter->setAntialiasing(false); }
    QRect clipRect() const override { return mParentPlot->axisRect()->rect(); }
    void draw(QCPPainter* painter) override
    {
        QCPAxis* x = mParentPlot->xAxis;
        const QRect r = mParentPlot->axisRect()->rect();
        // One fixed translucent red for every band, whatever the sensor's color.
        const QColor band(220, 40, 40, 45);
        for (const GraphAlarmBand& b : bands) {
            const double a = x->coordToPixel(b.from), e = x->coordToPixel(b.to);
            const double left = std::floor(std::min(a, e));
            painter->fillRect(QRectF(left, r.top(), std::max(1.0, std::ceil(std::fabs(e - a))), r.height()), band);
        }
    }
};

// Curves sampled to several points a pixel column, drawn as what they are on screen:
// per column one bar from the lowest to the highest point, joined to the column before
// unless a break lies between. The bars are painted row by row into an image of the
// axis rect, drawn in one piece: a year of ten channels has bars hundreds of pixels
// high, and filling them one by one costs a frame's time.
class GraphDenseLayer : public QCPLayerable {
public:
    // Holds points only while resampleChannel finds more points than pixel columns for this
    // channel; otherwise they are empty and the QCPGraph draws the curve.
    struct Curve {
        std::vector<GraphPoint> points;
        QColor color;
        bool visible = true;
    };
    explicit GraphDenseLayer(QCustomPlot* plot) : QCPLayerable(plot, QStringLiteral("main")) {}
    // Indexed by channel, like graphs_.
    std::vector<Curve> curves;

protected:
    void applyDefaultAntialiasingHint(QCPPainter* painter) const override { painter->setAntialiasing(false); }
    QRect clipRect() const override { return mParentPlot->axisRect()->rect(); }
    void draw(QCPPainter* painter) override
    {
        QCPAxis* xa = mParentPlot->xAxis;
        QCPAxis* ya = mParentPlot->yAxis;
        const QRect area = clipRect();
        // Checks first whether anything would be drawn, so an empty or fully hidden plot allocates
        // no image.
        bool any = false;
        for (const Curve& c : curves)
            any = any || (c.visible && !c.points.empty());
        if (!any || area.isEmpty())
            return;
        // Made for each drawing and dropped after it: a window at rest keeps no copy.
        QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        for (const Curve& c : curves) {
            if (!c.visible || c.points.empty())
                continue;
            // A single buffer is reused for every curve so its capacity carries over from one to
            // the next.
            bars_.clear();
            // LONG_MIN means no column is open.
            long column = LONG_MIN;
            double lo = 0, hi = 0, prevY = 0;
            bool havePrev = false;
            // Emits the open column as a bar relative to the area's corner. The clamp keeps the
            // conversion to int in range for points far outside the visible axis.
            auto flush = [&] {
                if (column != LONG_MIN)
                    bars_.push_back({int(std::clamp<long>(column - area.left(), INT_MIN / 2, INT_MAX / 2)),
                                     int(std::floor(lo)) - area.top(), int(std::floor(hi)) + LineWidth - area.top()});
                column = LONG_MIN;
            };
            for (const GraphPoint& p : c.points) {
                // A NaN value is a break. It closes the column and forgets the previous point, so
                // the next column is not joined to the one before the break.
                if (std::isnan(p.y)) {
                    flush();
                    havePrev = false;
                    continue;
                }
                // The column a point falls in is the floor of its pixel position, so every point
                // within one pixel ends up in the same bar.
                const long px = long(std::floor(xa->coordToPixel(p.x)));
                // Clamping keeps extreme values within a range that still converts to int in
                // flush.
                const double py = std::clamp(ya->coordToPixel(p.y), -1e6, 1e6);
                // A new column starts at this point and stretches to the previous point's y. With
                // the last column ending at pixel 50 and this point at 80, the bar spans 50..80
                // and the curve looks joined.
                if (px != column) {
                    flush();
                    column = px;
                    lo = hi = py;
                    if (havePrev) {
                        lo = std::min(lo, prevY);
                        hi = std::max(hi, prevY);
                    }
                } else {
                    lo = std::min(lo, py);
                    hi = std::max(hi, py);
                }
                prevY = py;
                havePrev = true;
            }
            flush();
            // Times grow along the axis, so do the columns; a reversed axis turns them.
            if (!std::is_sorted(bars_.begin(), bars_.end(), [](const ColumnBar& a, const ColumnBar& b) { return a.x < b.x; }))
                std::stable_sort(bars_.begin(), bars_.end(), [](const ColumnBar& a, const ColumnBar& b) { return a.x < b.x; });
            // Alpha is dropped, so each curve is painted opaque into the image.
            const QColor opaque(c.color.red(), c.color.green(), c.color.blue());
            PaintColumnBars(image, bars_, LineWidth, opaque.rgb());
        }
        // The whole image is drawn once at the axis rect's corner, whatever the number of curves.
        painter->drawImage(area.topLeft(), image);
    }

private:
    std::vector<ColumnBar> bars_; // of the curve being drawn
};

// Tab 0 holds the plot and tab 1 the distribution. The code relies on that order wherever it
// checks currentIndex() == 1.
GraphWindow::GraphWindow(std::unique_ptr<GraphWindowModel> model, TimeService& time, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), time_(time)
{
    setObjectName(QStringLiteral("TfGrafikon"));
    // An accepted close deletes the window, and the destructor then abandons the model.
    setAttribute(Qt::WA_DeleteOnClose);
    pages_ = new QTabWidget;
    pages_->addTab(buildPlotPage(), Msg("labGraphCaption"));
    pages_->addTab(buildChartPage(), Msg("labGrSpectrum"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(pages_);
    // The distribution is computed only when its page is shown, not on every data change.
    connect(pages_, &QTabWidget::currentChanged, this, [this](int page) {
        if (page == 1)
            RecomputeDistribution();
    });

    GraphWindowModel& m = *model_;
    connect(&m, &GraphWindowModel::pointsChanged, this, [this] {
        if (!model_->Loading()) // the plot is locked while the channels load
            scheduleRedraw();
    });
    // Model-set ranges go through applyAxes, which keeps them from counting as user movement.
    connect(&m, &GraphWindowModel::axesChanged, this, &GraphWindow::applyAxes);
    connect(&m, &GraphWindowModel::alarmBandsChanged, this, [this] {
        alarmLayer_->bands = model_->AlarmBands();
        // A queued replot merges with other replots asked for in the same turn.
        plot_->replot(QCustomPlot::rpQueuedReplot);
    });
    // toggled fires only when the box actually changes, and it then hands the same value back to
    // SetTracking.
    connect(&m, &GraphWindowModel::trackingChanged, this, [this](bool on) { moving_->setChecked(on); });
    connect(&m, &GraphWindowModel::markersChanged, this, [this](bool on) { applyMarkers(on); });
    connect(&m, &GraphWindowModel::memoryChanged, this, [this] { scheduleRedraw(); });
    // Loading is over: the progress window closes, the hidden plot appears, and axes, memory
    // label, curves and an open distribution page are all filled in one pass.
    connect(&m, &GraphWindowModel::finished, this, [this] {
        if (progress_)
            progress_->close();
        plot_->setVisible(true);
        applyAxes();
        memory_->setText(model_->MemoryText());
        Resample();
        if (pages_->currentIndex() == 1)
            RecomputeDistribution();
    });
    resize(900, 520);
}

void GraphWindow::Retranslate()
{
    // The tab indices match the order in which the constructor added the pages.
    pages_->setTabText(0, Msg("labGraphCaption"));
    pages_->setTabText(1, Msg("labGrSpectrum"));
    moving_->setText(Msg("labGrMoving"));
    fitY_->setText(Msg("labGrFitY"));
    fitX_->setText(Msg("labGrFitX"));
    markers_->setText(Msg("labGrMarkers"));
    save_->setText(Msg("labGrSaveState"));
    sideLabel_->setText(Msg("labGrSideList"));
    memory_->setText(model_->MemoryText());
    autoRange_->setText(Msg("labGrDistAuto"));
    recount_->setText(Msg("labGrDistRecount"));
    mouseBox_->setTitle(Msg("labGrDistMouse"));
    pan_->setText(Msg("labGrDistPan"));
    zoom_->setText(Msg("labGrDistZoom"));
    minLabel_->setText(Msg("labGrDistMin"));
    maxLabel_->setText(Msg("labGrDistMax"));
    barsLabel_->setText(Msg("labGrDistBars"));
    // The curve names carry the measure type's name.
    model_->RenameChannels();
    // Bounded by both sizes; row i of the side list and graph i were made from channel i in the
    // same loop.
    for (size_t i = 0; i < graphs_.size() && i < model_->Channels().size(); ++i) {
        graphs_[i]->setName(model_->Channels()[i].name);
        // setText emits itemChanged, and the visibility check in that handler turns this into a
        // no-op.
        if (QListWidgetItem* item = side_->item(int(i)))
            item->setText(model_->Channels()[i].name);
    }
    // The locale sets the month names of the date ticks and the decimal sign of the spin boxes.
    const QLocale locale = LocaleOfLanguage(shellState().LanguageId);
    plot_->setLocale(locale);
    chart_->setLocale(locale);
    min_->setLocale(locale);
    max_->setLocale(locale);
    plot_->replot();
    chart_->replot();
}

GraphWindow::~GraphWindow()
{
    // The model is abandoned before any widget goes away.
    model_->Abandon();
    if (progress_)
        progress_->close();
    // These run before QWidget's destructor deletes the plot and the other child widgets.
    delete gapLayer_;
    delete alarmLayer_;
    delete denseLayer_;
}

QWidget* GraphWindow::buildPlotPage()
{
    auto* page = new QWidget;
    const ShellState& s = shellState();
    // The shell setting picks light axes on black or dark axes on white.
    const bool white = s.White_background_on_graphs;
    const QColor fore = white ? Qt::black : QColor(0xE0, 0xE0, 0xE0);
    const QColor grid = white ? QColor(0xD0, 0xD0, 0xD0) : QColor(0x40, 0x40, 0x40);

    plot_ = new QCustomPlot;
    plot_->setObjectName(QStringLiteral("iPlot"));
    plot_->setLocale(LocaleOfLanguage(s.LanguageId));
    plot_->setBackground(white ? QBrush(Qt::white) : QBrush(Qt::black));
    plot_->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    // Drawing is done without smoothing while the user drags, which keeps panning fluid.
    plot_->setNoAntialiasingOnDrag(true);
    // One polyline a curve (QCustomPlot's "fast" mode draws every segment on its own).
    plot_->setPlottingHint(QCP::phFastPolylines, false);
    // Curves of thousands of segments two pixels wide: smoothing them costs a frame's
    // time many times over, and the sampled points leave nothing to smooth.
    plot_->setNotAntialiasedElements(QCP::aePlottables | QCP::aeScatters);
    for (QCPAxis* a : {plot_->xAxis, plot_->yAxis}) {
        a->setBasePen(QPen(fore));
        a->setTickPen(QPen(fore));
        a->setSubTickPen(QPen(fore));
        a->setTickLabelColor(fore);
        a->setLabelColor(fore);
        a->grid()->setPen(QPen(grid, 0, Qt::DotLine));
    }
    auto ticker = QSharedPointer<QCPAxisTickerDateTime>::create();
    // Two-line tick labels: month and day above, time of day below.
    ticker->setDateTimeFormat(QStringLiteral("MMM d\nhh:mm:ss"));
    ticker->setTickCount(6);
    plot_->xAxis->setTicker(ticker);
    // The gap and dense layers join "main" with the curves; the alarm layer joins "grid", below
    // them.
    gapLayer_ = new GraphGapLayer(plot_);
    alarmLayer_ = new GraphAlarmLayer(plot_);
    denseLayer_ = new GraphDenseLayer(plot_);

    side_ = new QListWidget;
    side_->setObjectName(QStringLiteral("lbSzenzorok"));
    side_->setMaximumWidth(260);
    side_->setMinimumWidth(190);

    GraphWindowModel& m = *model_;
    const QPen linePen(Qt::black, 2);
    // Sized to the channel count so that every channel index is valid in both layers, as
    // resampleChannel and the paint code expect.
    gapLayer_->perChannel.resize(m.Channels().size());
    denseLayer_->curves.resize(m.Channels().size());
    for (size_t i = 0; i < m.Channels().size(); ++i) {
        const GraphChannel& c = m.Channels()[i];
        QCPGraph* g = plot_->addGraph();
        g->setName(c.name);
        QPen pen(colorOf(c.color), LineWidth);
        g->setPen(pen);
        // Stepped channels hold each value until the next point.
        g->setLineStyle(c.stepped ? QCPGraph::lsStepLeft : QCPGraph::lsLine);
        // The points are sampled per pixel column here; the plot's own sampling would
        // drop the breaks.
        g->setAdaptiveSampling(false);
        graphs_.push_back(g);
        QPixmap swatch(14, 14);
        swatch.fill(colorOf(c.color));
        // Giving side_ as the parent adds the item to the list at the row matching channel i.
        auto* item = new QListWidgetItem(QIcon(swatch), c.name, side_);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
    // itemChanged also fires on text changes; the guard drops any call where visibility would not
    // change.
    connect(side_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        const int ch = side_->row(item);
        const bool on = item->checkState() == Qt::Checked;
        if (ch < 0 || ch >= int(graphs_.size()) || graphs_[size_t(ch)]->visible() == on)
            return;
        graphs_[size_t(ch)]->setVisible(on);
        model_->SetChannelVisible(ch, on);
        // Before loading ends there is nothing to resample; the finished handler does it then.
        if (model_->Loaded())
            Resample();
    });
    connect(side_, &QListWidget::currentRowChanged, this, [this] {
        if (pages_->currentIndex() == 1)
            RecomputeDistribution();
    });

    moving_ = new QCheckBox(Msg("labGrMoving"));
    moving_->setObjectName(QStringLiteral("chbMozgo"));
    // The tracking box appears only when the definition's BovuloGrafikon is set.
    moving_->setVisible(m.Definition().BovuloGrafikon);
    moving_->setChecked(m.Tracking());
    connect(moving_, &QCheckBox::toggled, this, [this](bool on) { model_->SetTracking(on); });
    auto* fitY = fitY_ = new QPushButton(Msg("labGrFitY"));
    fitY->setObjectName(QStringLiteral("buttFitY"));
    auto* fitX = fitX_ = new QPushButton(Msg("labGrFitX"));
    fitX->setObjectName(QStringLiteral("buttFitX"));
    markers_ = new QCheckBox(Msg("labGrMarkers"));
    markers_->setObjectName(QStringLiteral("chbMarkers"));
    markers_->setChecked(m.Markers());
    auto* save = save_ = new QPushButton(Msg("labGrSaveState"));
    save->setObjectName(QStringLiteral("buttSaveState"));
    memory_ = new QLabel(m.MemoryText());
    memory_->setObjectName(QStringLiteral("labMemUsed"));
    connect(fitY, &QPushButton::clicked, this, [this] { model_->FitY(); });
    connect(fitX, &QPushButton::clicked, this, [this] { model_->FitX(); });
    connect(markers_, &QCheckBox::toggled, this, [this](bool on) { model_->SetMarkers(on); });
    // The current axis ranges are sent to the model first, so the saved state holds the view on
    // screen.
    connect(save, &QPushButton::clicked, this, [this] {
        userMovedAxes();
        model_->SaveState();
    });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(moving_);
    buttons->addWidget(fitY);
    buttons->addWidget(fitX);
    buttons->addWidget(markers_);
    buttons->addWidget(save);
    buttons->addStretch(1);

    auto* sideBox = new QVBoxLayout;
    sideLabel_ = new QLabel(Msg("labGrSideList"));
    sideBox->addWidget(sideLabel_);
    sideBox->addWidget(side_, 1);
    // Beside the curves, where it has a line or two of its own.
    memory_->setWordWrap(true);
    memory_->setMaximumWidth(side_->maximumWidth());
    sideBox->addWidget(memory_);
    auto* middle = new QHBoxLayout;
    middle->addWidget(plot_, 1);
    middle->addLayout(sideBox);

    auto* layout = new QVBoxLayout(page);
    layout->addLayout(buttons);
    layout->addLayout(middle, 1);

    // The axes change on their own only when the model sets them; any other change is
    // the user's pan or zoom, which ends the tracking of new data. A mere click on the
    // plot moves nothing and leaves the graph moving.
    connect(plot_->xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this, [this] {
        if (applying_)
            return;
        model_->SetTracking(false);
        userMovedAxes();
        Resample();
    });
    // A vertical change ends tracking and is stored, but the sampling depends on the time range
    // alone.
    connect(plot_->yAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this, [this] {
        if (applying_)
            return;
        model_->SetTracking(false);
        userMovedAxes();
    });
    plot_->setVisible(false); // until filled
    return page;
}

QWidget* GraphWindow::buildChartPage()
{
    auto* page = new QWidget;
    chart_ = new QCustomPlot;
    chart_->setObjectName(QStringLiteral("RChart"));
    chart_->setLocale(LocaleOfLanguage(shellState().LanguageId));
    bars_ = new QCPBars(chart_->xAxis, chart_->yAxis);
    bars_->setPen(QPen(QColor(0x1F, 0x4E, 0x9A)));
    bars_->setBrush(QColor(0x4A, 0x86, 0xD8));
    // The bar width is counted in value units, so setWidth(d.width) makes the bars fill their
    // class intervals exactly.
    bars_->setWidthType(QCPBars::wtPlotCoords);
    chart_->yAxis->setLabel(QStringLiteral("%"));
    chart_->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);

    autoRange_ = new QCheckBox(Msg("labGrDistAuto"));
    autoRange_->setObjectName(QStringLiteral("chbAutoIntervals"));
    autoRange_->setChecked(true);
    min_ = new QDoubleSpinBox;
    max_ = new QDoubleSpinBox;
    // Both boxes start disabled because the automatic range starts checked.
    for (QDoubleSpinBox* b : {min_, max_}) {
        b->setLocale(chart_->locale());
        b->setRange(-100000, 100000);
        b->setDecimals(2);
        // With keyboard tracking off, valueChanged fires once the value is committed, not on every
        // keystroke, so typing does not recompute each digit.
        b->setKeyboardTracking(false);
        b->setEnabled(false);
    }
    barCount_ = new QSpinBox;
    barCount_->setObjectName(QStringLiteral("edBars"));
    barCount_->setRange(DistributionMinBars, DistributionMaxBars);
    barCount_->setValue(DistributionDefaultBars);
    barCount_->setKeyboardTracking(false);
    track_ = new QSlider(Qt::Horizontal);
    track_->setObjectName(QStringLiteral("tbBars"));
    // The slider's positions are mapped to bar counts through DistributionBarsOfTrack.
    track_->setRange(1, 50);
    track_->setValue(DistributionTrackStart);
    auto* recount = recount_ = new QPushButton(Msg("labGrDistRecount"));
    auto* mouseBox = mouseBox_ = new QGroupBox(Msg("labGrDistMouse"));
    pan_ = new QRadioButton(Msg("labGrDistPan"));
    zoom_ = new QRadioButton(Msg("labGrDistZoom"));
    pan_->setChecked(true);
    auto* mouseLayout = new QVBoxLayout(mouseBox);
    mouseLayout->addWidget(pan_);
    mouseLayout->addWidget(zoom_);

    auto* controls = new QVBoxLayout;
    controls->addWidget(autoRange_);
    controls->addWidget(minLabel_ = new QLabel(Msg("labGrDistMin")));
    controls->addWidget(min_);
    controls->addWidget(maxLabel_ = new QLabel(Msg("labGrDistMax")));
    controls->addWidget(max_);
    controls->addWidget(barsLabel_ = new QLabel(Msg("labGrDistBars")));
    controls->addWidget(barCount_);
    controls->addWidget(track_);
    controls->addWidget(recount);
    controls->addWidget(mouseBox);
    controls->addStretch(1);
    auto* layout = new QHBoxLayout(page);
    layout->addWidget(chart_, 1);
    layout->addLayout(controls);

    connect(autoRange_, &QCheckBox::toggled, this, [this](bool on) {
        min_->setEnabled(!on);
        max_->setEnabled(!on);
        if (on)
            RecomputeDistribution();
    });
    // While RecomputeDistribution writes the automatic range itself, distributionBusy_ keeps these
    // handlers from starting it again.
    for (QDoubleSpinBox* b : {min_, max_})
        connect(b, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] {
            if (!distributionBusy_)
                RecomputeDistribution();
        });
    connect(barCount_, qOverload<int>(&QSpinBox::valueChanged), this, [this](int n) {
        if (distributionBusy_)
            return;
        if (n >= DistributionMinBars) {
            // The slider is moved with its signals blocked, so its handler does not recompute a
            // second time.
            const QSignalBlocker block(track_);
            track_->setValue(DistributionTrackPosition(n));
        }
        RecomputeDistribution();
    });
    connect(track_, &QSlider::valueChanged, this, [this](int pos) {
        if (distributionBusy_)
            return;
        // Likewise, the spin box follows the slider without triggering its own handler.
        const QSignalBlocker block(barCount_);
        barCount_->setValue(DistributionBarsOfTrack(pos));
        RecomputeDistribution();
    });
    connect(recount, &QPushButton::clicked, this, &GraphWindow::RecomputeDistribution);
    connect(pan_, &QRadioButton::toggled, this, [this](bool pan) {
        // In zoom mode a dragged rectangle zooms the chart; in pan mode dragging moves the range.
        chart_->setSelectionRectMode(pan ? QCP::srmNone : QCP::srmZoom);
    });
    return page;
}

void GraphWindow::Start(QWidget* progressParent)
{
    progress_ = ShowProgress(time_, Msg("labBuildingGraph"), QString(), 100, 0, true, progressParent);
    // The model reports into the progress window's model until that window is destroyed.
    model_->SetProgress(&progress_->model());
    connect(progress_->stopButton(), &QPushButton::clicked, this, [this] { model_->Stop(); });
    // The model is cleared of the progress model once the window goes, so it does not keep a
    // pointer to it.
    connect(progress_, &QObject::destroyed, this, [this] { model_->SetProgress(nullptr); });
    model_->Start();
}

ProgressWindow* GraphWindow::progressWindow() const { return progress_; }

void GraphWindow::CloseNow()
{
    // Makes closeEvent skip RequestClose.
    forceClose_ = true;
    model_->Abandon();
    close();
}

void GraphWindow::closeEvent(QCloseEvent* event)
{
    // If the model refuses to close yet, the close is ignored and closing is not emitted; closing
    // goes out only when a close is accepted.
    if (!forceClose_ && !model_->RequestClose()) {
        event->ignore(); // the stop is pressed; the window closes once the jobs are dropped
        return;
    }
    Q_EMIT closing();
    event->accept();
}

void GraphWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A new width means a new column count, so every curve is sampled again.
    if (model_->Loaded())
        Resample();
}

void GraphWindow::applyAxes()
{
    if (!model_->Loaded())
        return;
    // The flag makes the rangeChanged handlers ignore these two calls, so model-driven moves keep
    // tracking on.
    applying_ = true;
    const GraphRange x = model_->XRange(), y = model_->YRange();
    plot_->xAxis->setRange(x.lo, x.hi);
    plot_->yAxis->setRange(y.lo, y.hi);
    applying_ = false;
    scheduleRedraw();
}

void GraphWindow::scheduleRedraw()
{
    // What arrives within one event-loop turn (every sensor of a poll, the axis that
    // follows them, the memory label) is drawn once.
    if (redrawPending_)
        return;
    redrawPending_ = true;
    // The queued lambda runs after the events now pending, however many redraw requests came in
    // first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            redrawPending_ = false;
            memory_->setText(model_->MemoryText());
            if (model_->Loaded())
                Resample();
        },
        Qt::QueuedConnection);
}

void GraphWindow::userMovedAxes()
{
    const QCPRange x = plot_->xAxis->range(), y = plot_->yAxis->range();
    // The model receives both ranges as they stand on screen.
    model_->SetRanges({x.lower, x.upper}, {y.lower, y.upper});
}

void GraphWindow::resampleChannel(int channel)
{
    if (channel < 0 || channel >= int(graphs_.size()))
        return;
    const GraphChannel& c = model_->Channels()[size_t(channel)];
    const QCPRange x = plot_->xAxis->range();
    // One column per pixel of the axis rect, and at least one, so that Sample never gets zero.
    const int columns = std::max(1, plot_->axisRect()->width());
    std::vector<GraphPoint> points;
    std::vector<GraphGap> gaps;
    c.series.Sample(x.lower, x.upper, columns, &points, &gaps);
    QCPGraph* g = graphs_[size_t(channel)];
    GraphDenseLayer::Curve& dense = denseLayer_->curves[size_t(channel)];
    dense.color = colorOf(c.color);
    dense.visible = c.visible;
    // Relay steps stay steps; other curves with more points than columns are drawn as
    // column bars by the dense layer.
    if (int(points.size()) > columns && !c.stepped) {
        dense.points = std::move(points);
        g->data()->clear();
        g->setScatterStyle(QCPScatterStyle());
    } else {
        dense.points.clear();
        QVector<QCPGraphData> data;
        data.reserve(qsizetype(points.size()));
        for (const GraphPoint& p : points)
            data.append(QCPGraphData(p.x, p.y));
        // The true flag tells QCustomPlot the keys are already sorted.
        g->data()->set(data, true);
        // Markers where each point has room for its own; on a crowded curve they would
        // only thicken the line.
        const bool roomy = int(points.size()) * 3 <= columns;
        g->setScatterStyle(model_->Markers() && roomy ? QCPScatterStyle(QCPScatterStyle::ssDisc, MarkerPixels)
                                                     : QCPScatterStyle());
    }
    auto& marks = gapLayer_->perChannel[size_t(channel)];
    marks.clear();
    // Gaps are marked only for visible channels, so a hidden curve leaves no bands.
    if (c.visible)
        for (const GraphGap& g : gaps)
            marks.push_back({g.from, g.to, colorOf(c.color)});
}

void GraphWindow::Resample()
{
    for (int i = 0; i < int(graphs_.size()); ++i)
        resampleChannel(i);
    // A single queued replot covers all channels.
    plot_->replot(QCustomPlot::rpQueuedReplot);
}

// Counts both holders. For each channel resampleChannel fills at most one of them, so no point is
// counted twice.
int GraphWindow::PlottedPointCount() const
{
    int n = 0;
    for (const QCPGraph* g : graphs_)
        n += g->data()->size();
    for (const GraphDenseLayer::Curve& c : denseLayer_->curves)
        n += int(c.points.size());
    return n;
}

std::vector<GraphPoint> GraphWindow::PlottedPoints(int channel) const
{
    if (channel < 0 || channel >= int(graphs_.size()))
        return {};
    const GraphDenseLayer::Curve& dense = denseLayer_->curves[size_t(channel)];
    // The dense layer's points come first, since a non-empty list means the graph's data was
    // cleared.
    if (!dense.points.empty())
        return dense.points;
    std::vector<GraphPoint> out;
    const auto data = graphs_[size_t(channel)]->data();
    for (auto it = data->constBegin(); it != data->constEnd(); ++it)
        out.push_back({it->key, it->value});
    return out;
}

void GraphWindow::applyMarkers(bool on)
{
    // setChecked is called only on a real change, so toggled does not call SetMarkers again with
    // the same value.
    if (markers_->isChecked() != on)
        markers_->setChecked(on);
    if (model_->Loaded())
        Resample();
}

// Uses the selected row if there is one; otherwise it takes the first visible channel with data
// and selects it with signals blocked, so currentRowChanged does not call RecomputeDistribution
// again. Returns -1 when no channel qualifies.
int GraphWindow::chosenCurve()
{
    const auto& channels = model_->Channels();
    const int selected = side_->currentRow();
    if (selected >= 0 && selected < int(channels.size()))
        return selected;
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i].visible && !channels[i].series.Empty()) {
            const QSignalBlocker block(side_);
            side_->setCurrentRow(int(i));
            return int(i);
        }
    return -1;
}

void GraphWindow::RecomputeDistribution()
{
    const int curve = chosenCurve();
    if (curve < 0)
        return;
    const GraphSeries& series = model_->Channels()[size_t(curve)].series;
    // The busy flag is set only while the spin boxes are written; the computation after it reads
    // their values as they then stand.
    distributionBusy_ = true;
    if (autoRange_->isChecked()) {
        double lo = 0, hi = 0;
        if (DistributionAutoRange(series, &lo, &hi)) {
            min_->setValue(lo);
            max_->setValue(hi);
        }
    }
    distributionBusy_ = false;
    const Distribution d = ComputeDistribution(series, min_->value(), max_->value(), barCount_->value());
    QVector<double> keys, values;
    for (size_t i = 0; i < d.percent.size(); ++i) {
        // Keys sit at bar centers: with lo 0 and width 10, they are 5, 15, 25 and so on.
        keys.append(d.lo + (double(i) + 0.5) * d.width);
        values.append(d.percent[i]);
    }
    bars_->setWidth(d.width);
    bars_->setData(keys, values, true);
    chart_->xAxis->setRange(d.lo, d.hi);
    // Five percent headroom above the tallest bar; an all-zero distribution gets the range 0..1
    // instead.
    chart_->yAxis->setRange(0, d.highest > 0 ? d.highest * 1.05 : 1);
    chart_->xAxis->setLabel(model_->Channels()[size_t(curve)].name);
    chart_->replot();
}

// Switching the tab fires currentChanged, which recomputes the distribution.
void GraphWindow::ShowDistributionPage() { pages_->setCurrentIndex(1); }

} // namespace cvx
