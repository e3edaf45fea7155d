/*
 * Shows one graph window's data. It makes a channel for each sensor-and-measure-type pair in the
 * definition, then loads each channel's history on a single worker thread, one job at a time. Each
 * loaded block is posted back with queued invocations to onBlock, and each finished job to
 * onJobDone, which starts the next job. When every job is done, finish sets the axes and reads the
 * alarm bands, and live readings are then appended through AppendLivePoint. Changing the time axis
 * schedules zoomCheck. When the view needs finer points, startZoomLoad rereads the visible span on
 * the same worker thread, and onZoomLoaded splices those points into each channel's series while
 * keeping the coarse points in whole. stop_ and zoomStop_ are the only state the worker reads
 * while it runs.
 */
#include "graph_window_model.h"

#include "progress.h"

#include "acquisition/code_tables.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "store/alarm_store.h"
#include "store/history_route.h"
#include "store/sql_connection.h"

#include <QMetaObject>
#include <QSet>

#include <cmath>
#include <random>

namespace cvx {

namespace {

// Counts the worker-thread connections open at this moment across all models;
// WorkerConnectionsOpen reports it.
std::atomic<int> g_workerConnections{0};

// Red, blue, green, olive, purple, teal, maroon, navy, and the bright ones (BGR).
constexpr quint32 AutoColors[] = {0x0000FF, 0xFF0000, 0x008000, 0x008080, 0x800080, 0x808000, 0x000080,
                                  0x800000, 0x00FF00, 0x00FFFF, 0xFF00FF, 0xFFFF00, 0x0080FF, 0xFF8000};

} // namespace

quint32 AutomaticGraphColor(int index)
{
    constexpr int n = int(sizeof(AutoColors) / sizeof(AutoColors[0]));
    // The double modulo also wraps negative indices: with 14 colours, index -1 gives 13.
    return AutoColors[((index % n) + n) % n];
}

quint32 GraphColorAwayFrom(quint32 color, quint32 background, quint32 random)
{
    // The distance is the difference of the packed 24-bit values, not a per-channel difference.
    const qint64 distance = std::llabs(qint64(color & 0xFFFFFF) - qint64(background & 0xFFFFFF));
    if (distance >= qint64(GraphColorMinDistance))
        return color & 0xFFFFFF;
    // A colour too close to the background is shifted by the random value and XOR-ed with the
    // background, then cut to 24 bits.
    return ((color + random) ^ background) & 0xFFFFFF;
}

quint32 RgbOfBgr(quint32 bgr)
{
    // Swaps the red and blue bytes and sets the alpha byte to full; for example, 0x0000FF becomes
    // 0xFFFF0000.
    return 0xFF000000u | ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
}

quint32 BgrOfRgb(quint32 rgb) { return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF); }

GraphWindowModel::GraphWindowModel(const TGraphProperties& definition, Environment env, QObject* parent)
    : QObject(parent), def_(definition), env_(std::move(env))
{
    // The default generator is seeded once per thread and draws uniformly from GraphColorRandomLow
    // to GraphColorRandomHigh, inclusive.
    if (!env_.random) {
        env_.random = [] {
            static thread_local std::mt19937 gen{std::random_device{}()};
            return std::uniform_int_distribution<quint32>(GraphColorRandomLow, GraphColorRandomHigh)(gen);
        };
    }
    markers_ = def_.MarkersShown;
    // Following new points starts on only for a growing graph.
    tracking_ = def_.BovuloGrafikon;
    buildChannels();
}

// The worker lambdas capture this, so the worker must be joined before the object goes away.
GraphWindowModel::~GraphWindowModel() { Abandon(); }

QString GraphWindowModel::sensorName(int sensorId) const
{
    const TProbe* s = env_.probes ? env_.probes->FindSensor(sensorId) : nullptr;
    return s ? s->Name : QString();
}

namespace {
QString channelName(const QString& sensor, int measureType)
{
    return sensor + QLatin1Char(' ') + Msg(QStringLiteral("labMeasureTypeCode%1").arg(measureType));
}
} // namespace

void GraphWindowModel::RenameChannels()
{
    // A channel whose sensor is no longer found keeps its old name.
    for (GraphChannel& c : channels_)
        if (const TProbe* s = env_.probes ? env_.probes->FindSensor(c.sensorId) : nullptr)
            c.name = channelName(s->Name, c.measureType);
}

void GraphWindowModel::buildChannels()
{
    const QList<quint32> saved = def_.Colors();
    const QList<int> types = def_.MeasureTypes();
    for (int sensorId : def_.SensorIds()) {
        const TProbe* s = env_.probes ? env_.probes->FindSensor(sensorId) : nullptr;
        if (!s)
            continue; // a sensor that no longer exists
        for (int mt : types) {
            if (!isValidMeasureType(mt) || !sensorCarries(s->SensorType, mt))
                continue;
            GraphChannel c;
            c.sensorId = sensorId;
            c.measureType = mt;
            c.name = channelName(s->Name, mt);
            const int index = int(channels_.size());
            // Saved colours are matched by channel position, in the order sensor, then measure
            // type, the same order that SaveState writes them.
            if (index < saved.size())
                c.color = saved[index] & 0xFFFFFF;
            else
                c.color = GraphColorAwayFrom(AutomaticGraphColor(index), Background(), env_.random());
            c.stepped = mt == mtRState;
            channels_.push_back(std::move(c));
        }
    }
}

int GraphWindowModel::FindChannel(int sensorId, int measureType) const
{
    for (size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i].sensorId == sensorId && channels_[i].measureType == measureType)
            return int(i);
    return -1;
}

void GraphWindowModel::Start()
{
    cancelZoomLoad();
    // Joined before any state changes, because the worker may still be running a zoom read.
    if (worker_.joinable())
        worker_.join();
    zoomLoading_ = zoomPending_ = false;
    zoomRun_.reset();
    // Whole-range loading appends to series, so any zoomed-in points are swapped back out first.
    if (zoomed_)
        restoreWhole();
    wholeColumn_ = 0;
    jobs_.clear();
    // Without a database connection the queue stays empty, and runNext finishes straight away with
    // empty channels.
    if (env_.dbConnected && env_.mainConnection)
        for (size_t i = 0; i < channels_.size(); ++i)
            jobs_.push_back({int(i), channels_[i].sensorId, channels_[i].measureType});
    if (progress_)
        progress_->Set(Msg("labBuildingGraph"), QString(), 100, 0, true);
    loading_ = true;
    loaded_ = false;
    stop_.store(false);
    runNext();
}

void GraphWindowModel::Stop()
{
    // The worker's load polls this flag. onJobDone also reads it and drops the jobs still queued.
    stop_.store(true);
    if (progress_ && !progress_->stopped)
        progress_->Stop();
}

bool GraphWindowModel::RequestClose()
{
    // While a load runs, closing is refused and the load is asked to stop; finished is emitted
    // once it ends.
    if (!loading_)
        return true;
    Stop();
    return false;
}

void GraphWindowModel::Abandon()
{
    if (zoomTimer_)
        zoomTimer_->stop();
    zoomStop_.store(true);
    stop_.store(true);
    if (worker_.joinable())
        worker_.join();
    // runNext set ModalOpen for the job in flight, and its saved value is put back here because
    // this load ends now.
    if (loading_) {
        shellState().ModalOpen = modalSaved_;
        jobs_.clear();
        loading_ = false;
    }
}

GraphLoadParams GraphWindowModel::loadParams(int channel, const QDateTime& from, const QDateTime& to) const
{
    const GraphChannel& c = channels_[size_t(channel)];
    GraphLoadParams p;
    p.sensorId = c.sensorId;
    p.measureType = c.measureType;
    p.channelName = c.name;
    p.from = from;
    p.to = to;
    // Amp and shift stay at GraphLoadParams' defaults when the sensor is not found.
    p.step = qMax(1, def_.Lepeskoz);
    if (const TProbe* sensor = env_.probes ? env_.probes->FindSensor(c.sensorId) : nullptr) {
        p.amp = sensor->GraphAmp;
        p.shift = sensor->GraphShift;
    }
    p.validityCheck = env_.validityCheck;
    p.dbPassword = env_.dbPassword;
    p.columns = env_.plotColumns;
    return p;
}

void GraphWindowModel::runNext()
{
    // A stop pressed on the progress display also stops the remaining jobs.
    if (progress_ && progress_->stopped)
        stop_.store(true);
    if (jobs_.empty()) {
        finish();
        return;
    }
    // The job stays at the front of the queue until onJobDone removes it.
    const Job job = jobs_.front();
    ShellState& s = shellState();
    modalSaved_ = s.ModalOpen;
    s.ModalOpen = true;
    const QString name = sensorName(job.sensorId);
    if (progress_) {
        progress_->text = Fmt("labPreparingTemprDSetSensorIs", name);
        progress_->position = progress_->min;
        if (progress_->changed)
            progress_->changed();
    }
    const GraphLoadParams p = loadParams(job.channel, def_.KezdoDatum,
                                         def_.BovuloGrafikon && env_.time ? env_.time->localNow() : def_.VegDatum);
    // Each job loads the same range, so loadedSpan_ ends up as the range of the whole load in plot
    // seconds.
    loadedSpan_ = {PlotSecondsOf(p.from), PlotSecondsOf(p.to)};
    // Each worker gets its own cloned connection, shared with the lambda so it lives until the
    // thread closes it.
    std::shared_ptr<TpSQLConnection> connection(env_.mainConnection->Clone().release());
    connection->Name = QStringLiteral("conGraph");
    const int channel = job.channel;
    // Assigning to a std::thread that is still joinable calls std::terminate, so the previous
    // worker is joined first.
    if (worker_.joinable())
        worker_.join();
    worker_ = std::thread([this, connection, p, channel, name]() mutable {
        GraphLoadResult r;
        QString error;
        g_workerConnections.fetch_add(1);
        if (!OpenHistoryReader(*connection, &error)) {
            r.ok = false;
            r.error = error;
        } else {
            bool announced = false;
            r = LoadGraphChannel(*connection, p, stop_,
                                 [this, channel, name, &announced](std::vector<GraphPoint>&& points, QStringList&& lines,
                                                                   int permille) {
                                     const bool first = !announced;
                                     announced = true;
                                     // Queued invocation runs onBlock on this object's thread. The
                                     // first block of a job switches the progress text and sets
                                     // its scale to 0..1000, matching permille.
                                     QMetaObject::invokeMethod(
                                         this,
                                         [this, channel, name, first, pts = std::move(points), ls = std::move(lines),
                                          permille]() mutable {
                                             if (first && progress_) {
                                                 progress_->text = Fmt("labLoadingTemprDSetSensorIs", name);
                                                 progress_->min = 0;
                                                 progress_->max = 1000;
                                             }
                                             onBlock(channel, std::move(pts), std::move(ls), permille);
                                         },
                                         Qt::QueuedConnection);
                                 });
        }
        connection->Close();
        connection.reset();
        g_workerConnections.fetch_sub(1);
        // Posted last, after the connection is closed, so onJobDone sees the worker already
        // finished.
        QMetaObject::invokeMethod(this, [this, channel, r] { onJobDone(channel, r); }, Qt::QueuedConnection);
    });
}

void GraphWindowModel::onBlock(int channel, std::vector<GraphPoint>&& points, QStringList&& lines, int permille)
{
    for (const QString& l : lines)
        LogLine(l);
    GraphChannel& c = channels_[size_t(channel)];
    // Room for the rest of the range at the pace of the first block; trimmed at the end.
    if (c.series.Empty() && permille > 0 && permille < 1000)
        c.series.Reserve(points.size() * 1000 / size_t(permille) + 64);
    c.series.Append(points);
    if (progress_) {
        if (progress_->stopped)
            stop_.store(true);
        progress_->position = qMin(permille, progress_->max);
        if (progress_->changed)
            progress_->changed();
    }
    Q_EMIT pointsChanged(channel);
    Q_EMIT memoryChanged();
}

void GraphWindowModel::onJobDone(int channel, const GraphLoadResult& r)
{
    // The worker posted this call as its final step, so this join only ends a thread that has
    // already finished.
    if (worker_.joinable())
        worker_.join();
    shellState().ModalOpen = modalSaved_;
    GraphChannel& c = channels_[size_t(channel)];
    if (!r.ok)
        LogLine(Fmt("errGrOpeningDSetIs", r.error), true);
    else
        LogLine(Fmt("labGrQueryTime", QString::number(r.queryMs)));
    // Gives back whatever onBlock reserved beyond what arrived.
    c.series.ShrinkToFit();
    if (r.byColumns && env_.plotColumns > 0)
        wholeColumn_ = std::max(wholeColumn_, (loadedSpan_.hi - loadedSpan_.lo) / env_.plotColumns);
    if (r.hasRange) {
        c.hasRange = true;
        c.min = r.min;
        c.max = r.max;
        if (!anyRange_) {
            min_ = r.min;
            max_ = r.max;
            anyRange_ = true;
        } else {
            min_ = std::min(min_, r.min);
            max_ = std::max(max_, r.max);
        }
    }
    // After a stop, every remaining job is dropped. Otherwise this job is removed, and runNext
    // either starts the next job or finishes.
    if (stop_.load())
        jobs_.clear();
    else if (!jobs_.empty())
        jobs_.pop_front();
    Q_EMIT memoryChanged();
    runNext();
}

void GraphWindowModel::finish()
{
    if (def_.HasSavedAxes()) {
        // MinX is a day number and SpanX a count of days, hence the factor of 86400 to get
        // seconds.
        y_ = {def_.MinY, def_.MinY + def_.SpanY};
        x_ = {PlotSecondsOf(DateTimeOfDayNumber(def_.MinX)),
              PlotSecondsOf(DateTimeOfDayNumber(def_.MinX)) + def_.SpanX * 86400.0};
    } else {
        // Equal or missing minimum and maximum get a span of 1.
        y_ = {min_, max_ > min_ ? max_ : min_ + 1};
        // Without a loaded value the axis is a placeholder: the first live point sets it.
        yPlaceholder_ = !anyRange_;
        const double start = PlotSecondsOf(def_.KezdoDatum);
        // A 300-second placeholder from the start. FitX and FitY replace it and the value axis
        // whenever a visible channel has a real point.
        x_ = {start, start + 300.0};
        FitX();
        FitY();
    }
    if (progress_)
        progress_ = nullptr; // the window closes it
    loading_ = false;
    loaded_ = true;
    ReadAlarmBands();
    Q_EMIT axesChanged();
    Q_EMIT markersChanged(markers_);
    Q_EMIT memoryChanged();
    Q_EMIT finished();
}

void GraphWindowModel::ReadAlarmBands()
{
    alarmBands_.clear();
    if (env_.mainConnection && env_.dbConnected && HasAlarmTable(*env_.mainConnection)) {
        const QDateTime from = def_.KezdoDatum;
        const QDateTime to = def_.BovuloGrafikon && env_.time ? env_.time->localNow() : def_.VegDatum;
        QSet<int> plotted;
        for (const GraphChannel& c : channels_)
            plotted.insert(c.sensorId);
        QString error;
        const QList<AlarmRecord> alarms = AlarmTable(*env_.mainConnection).Overlapping(from.toUTC(), to.toUTC(), &error);
        if (!error.isEmpty())
            LogLine(Fmt("errGrAlarmsIs", error), true);
        const double lo = PlotSecondsOf(from), hi = PlotSecondsOf(to);
        for (const AlarmRecord& a : alarms) {
            // The sensor that raised it; an alarm that names none belongs to every sensor
            // its event watches.
            int sensor = plotted.contains(a.sensorId) ? a.sensorId : 0;
            if (a.sensorId <= 0)
                for (const QString& id : a.sensorIds.split(u','))
                    if (!sensor && plotted.contains(id.trimmed().toInt()))
                        sensor = id.trimmed().toInt();
            if (!sensor)
                continue;
            const double start = std::max(lo, PlotSecondsOf(a.started));
            // The band is clipped to the graph's range. An alarm that is not yet cleared runs to
            // the range end, and an empty or inverted band is dropped.
            const double end = std::min(hi, a.cleared.isValid() ? PlotSecondsOf(a.cleared) : hi);
            if (end > start)
                alarmBands_.push_back({start, end, a.id, sensor});
        }
    }
    // Emitted even when no alarm table exists, so the view clears any old bands.
    Q_EMIT alarmBandsChanged();
}

bool GraphWindowModel::dataBounds(double* x0, double* x1, double* y0, double* y1) const
{
    bool any = false;
    for (const GraphChannel& c : channels_) {
        // Hidden channels and channels with only breaks do not affect the fitted axes.
        if (!c.visible)
            continue;
        double a, b, lo, hi;
        if (!c.series.Bounds(&a, &b, &lo, &hi))
            continue;
        if (!any) {
            *x0 = a, *x1 = b, *y0 = lo, *y1 = hi;
            any = true;
        } else {
            *x0 = std::min(*x0, a), *x1 = std::max(*x1, b), *y0 = std::min(*y0, lo), *y1 = std::max(*y1, hi);
        }
    }
    return any;
}

void GraphWindowModel::FitX()
{
    double x0, x1, y0, y1;
    if (!dataBounds(&x0, &x1, &y0, &y1))
        return;
    // A growing graph's window then moves with this width: a graph opened on a few
    // seconds of data would otherwise race along showing only those seconds.
    const double least = def_.BovuloGrafikon ? MovingWindowLeastSeconds : 0.0;
    // A single point in time gets a 300-second window. For a growing graph with 10 s of data, the
    // width becomes MovingWindowLeastSeconds.
    x_ = {x0, x1 > x0 ? std::max(x1, x0 + least) : x0 + 300.0};
    // The time axis changed, so a finer reread may be needed.
    scheduleZoomCheck();
    Q_EMIT axesChanged();
}

void GraphWindowModel::FitY()
{
    double x0, x1, y0, y1;
    if (!dataBounds(&x0, &x1, &y0, &y1))
        return;
    // A little room above and below, so the extreme points are not on the frame.
    const double pad = y1 > y0 ? (y1 - y0) * 0.05 : 0.5;
    y_ = {y0 - pad, y1 + pad};
    yPlaceholder_ = false;
    Q_EMIT axesChanged();
}

void GraphWindowModel::SetRanges(GraphRange x, GraphRange y)
{
    // Only a change of the time axis can call for a different zoom read. This method emits no
    // signal.
    if (!(x == x_))
        scheduleZoomCheck();
    x_ = x;
    y_ = y;
    yPlaceholder_ = false;
}

void GraphWindowModel::SetTracking(bool on)
{
    if (tracking_ == on)
        return;
    tracking_ = on;
    Q_EMIT trackingChanged(on);
}

void GraphWindowModel::SetMarkers(bool on)
{
    markers_ = on;
    // Also written into def_, so SaveState stores it.
    def_.MarkersShown = on;
    Q_EMIT markersChanged(on);
}

void GraphWindowModel::SetChannelVisible(int channel, bool visible)
{
    if (channel < 0 || channel >= int(channels_.size()))
        return;
    channels_[size_t(channel)].visible = visible;
    Q_EMIT pointsChanged(channel);
}

void GraphWindowModel::AppendLivePoint(int channel, qint64 pollIntervalMs, bool isNewData, double graphAmp,
                                       int graphShift, double value)
{
    Q_UNUSED(isNewData); // every point of a channel carries the channel's marker
    if (!loaded_ || channel < 0 || channel >= int(channels_.size()) || !env_.time)
        return;
    GraphChannel& c = channels_[size_t(channel)];
    const double now = PlotSecondsOf(env_.time->localNow());
    // Example: a value of 20 with amp 2 and shift 5 is drawn at 45.
    const double y = value * graphAmp + double(graphShift);
    const auto append = [&](GraphSeries& s) {
        // A silence longer than three poll intervals ends the line. Example: with a 1000 ms poll,
        // last point at 100 s and now at 105 s, 5000 > 3000, so a break goes at min(101, 102.5) =
        // 101.
        if (!s.Empty() && !s.LastIsBreak() && (now - s.LastX()) * 1000.0 > 3.0 * double(pollIntervalMs))
            s.AppendBreak(std::min(s.LastX() + 1.0, (s.LastX() + now) / 2.0));
        if (!s.Empty() && now <= s.LastX())
            return false; // time order is kept: a point may not go before the last one
        s.Append(now, y);
        return true;
    };
    if (zoomed_)
        append(c.whole); // zooming out shows it too
    if (!append(c.series))
        return;
    if (tracking_) {
        // Until the user zooms or pans, the curves stay inside the plot: the time axis
        // moves with its width, the value axis grows to take the new point with a margin.
        bool moved = false;
        if (now > x_.hi) {
            const double span = x_.hi - x_.lo;
            // The window slides and keeps its width: a span of 600 s with now at 1000 s gives
            // [400, 1000].
            x_ = {now - span, now};
            moved = true;
        }
        // The first visible live point replaces a placeholder value axis with ±0.5 around itself.
        if (c.visible && yPlaceholder_) {
            y_ = {y - 0.5, y + 0.5};
            yPlaceholder_ = false;
            moved = true;
        } else if (c.visible && (y < y_.lo || y > y_.hi)) {
            const double lo = std::min(y_.lo, y), hi = std::max(y_.hi, y);
            const double pad = hi > lo ? (hi - lo) * 0.05 : 0.5;
            // Only the side that was crossed moves, padded by 5% of the new total span.
            y_ = {y < y_.lo ? y - pad : y_.lo, y > y_.hi ? y + pad : y_.hi};
            moved = true;
        }
        if (moved)
            Q_EMIT axesChanged();
    }
    Q_EMIT pointsChanged(channel);
    Q_EMIT memoryChanged();
}

void GraphWindowModel::SensorNotified(const TProbe& sensor, qint64 pollIntervalMs, bool recorded)
{
    if (!def_.BovuloGrafikon || !loaded_)
        return;
    for (int mt = 1; mt <= MeasureTypeCount; ++mt) {
        // Values are indexed by measure type code, and a NoValue entry is skipped.
        if (!sensorCarries(sensor.SensorType, mt) || sensor.Values[size_t(mt)] == NoValue)
            continue;
        const int ch = FindChannel(sensor.Id, mt);
        if (ch >= 0)
            AppendLivePoint(ch, pollIntervalMs, recorded, sensor.GraphAmp, sensor.GraphShift, sensor.Values[size_t(mt)]);
    }
}

bool GraphWindowModel::SaveState()
{
    // The reverse of finish: seconds become a day number and a span in days.
    const QDateTime minX = DateTimeOfPlotSeconds(x_.lo);
    def_.MinX = DayNumberOf(minX);
    def_.SpanX = (x_.hi - x_.lo) / 86400.0;
    def_.MinY = y_.lo;
    def_.SpanY = y_.hi - y_.lo;
    QList<quint32> colors;
    for (const GraphChannel& c : channels_)
        colors.append(c.color);
    def_.ChannelColors = ColorCommaText(colors);
    def_.MarkersShown = markers_;
    // The view state is stored in def_ even when there is no connection to save it to.
    if (!env_.mainConnection)
        return false;
    QString error;
    if (!StoreGraphDefinition(*env_.mainConnection, def_, &error)) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return false;
    }
    return true;
}

std::size_t GraphWindowModel::MemoryBytes() const
{
    std::size_t n = 0;
    for (const GraphChannel& c : channels_)
        n += c.series.MemoryBytes() + c.whole.MemoryBytes();
    return n;
}

QString GraphWindowModel::MemoryText() const
{
    const double mb = double(MemoryBytes()) / (1024.0 * 1024.0);
    // Mebibytes with one decimal and a comma separator; for example, 1572864 bytes gives "1,5".
    return Fmt("labMemUsed", QString::number(mb, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(',')));
}

// ------------------------------------------------------------------ zooming in

struct GraphWindowModel::ZoomResult {
    // Compared with zoomGeneration_ to tell whether the result still matches the latest request.
    quint64 generation = 0;
    GraphRange span;
    bool ok = true;
    bool stopped = false;
    bool byColumns = false;
    QString error;
    // In channel order. A read that ends early holds fewer vectors than there are channels.
    std::vector<std::vector<GraphPoint>> points; // per channel
};

void GraphWindowModel::scheduleZoomCheck()
{
    // Zoom checks only run once the whole-range load is done.
    if (!loaded_ || loading_ || !env_.time)
        return;
    if (!zoomTimer_)
        zoomTimer_ = env_.time->createTimer(ZoomLoadDelayMs, true, [this] { zoomCheck(); });
    // Every change of the time axis starts the timer again, and zoomCheck runs from its callback.
    zoomTimer_->start();
}

void GraphWindowModel::cancelZoomLoad()
{
    // Raising the generation makes any read in flight stale, even if it completes.
    ++zoomGeneration_;
    zoomPending_ = false;
    if (zoomLoading_)
        zoomStop_.store(true);
}

void GraphWindowModel::zoomCheck()
{
    if (!loaded_ || loading_ || channels_.empty() || env_.plotColumns <= 0)
        return;
    // Seconds per pixel column, scaled by the tolerance; for example, 3600 s over 1200 columns
    // with a tolerance of 1 gives 3 s.
    const double column = (x_.hi - x_.lo) / env_.plotColumns * ZoomCoarseTolerance;
    if (!(column > 0))
        return;
    // fineColumn_ is 0 when the zoomed points were not reduced by column, so any view inside fine_
    // counts as fine enough.
    if (zoomed_ && x_.lo >= fine_.lo && x_.hi <= fine_.hi && fineColumn_ <= column) {
        cancelZoomLoad(); // what is drawn is fine enough
        return;
    }
    if (wholeColumn_ <= column) {
        // The whole range's points are as fine as the plot: no read, back to them.
        cancelZoomLoad();
        if (zoomed_)
            restoreWhole();
        return;
    }
    if (!env_.mainConnection || !env_.dbConnected)
        return;
    if (zoomLoading_) {
        // The read in flight is for another span: it ends early, then this one is read.
        cancelZoomLoad();
        zoomPending_ = true;
        return;
    }
    // A new generation, so the result of this read is the one that onZoomLoaded applies.
    ++zoomGeneration_;
    startZoomLoad();
}

void GraphWindowModel::startZoomLoad()
{
    const double margin = (x_.hi - x_.lo) * ZoomLoadMargin;
    const double end = def_.BovuloGrafikon && env_.time ? PlotSecondsOf(env_.time->localNow()) : loadedSpan_.hi;
    // The view is widened by ZoomLoadMargin times its width on each side, then clipped to the
    // loaded start and to now (for a growing graph) or the loaded end.
    const GraphRange span{std::max(loadedSpan_.lo, x_.lo - margin), std::min(end, x_.hi + margin)};
    if (!(span.hi > span.lo))
        return; // nothing stored there
    std::vector<GraphLoadParams> params;
    for (size_t i = 0; i < channels_.size(); ++i)
        params.push_back(loadParams(int(i), DateTimeOfPlotSeconds(span.lo), DateTimeOfPlotSeconds(span.hi)));
    std::shared_ptr<TpSQLConnection> connection(env_.mainConnection->Clone().release());
    connection->Name = QStringLiteral("conGraph");
    // The whole-range worker or an earlier zoom worker may still need joining before the thread is
    // replaced.
    if (worker_.joinable())
        worker_.join();
    zoomStop_.store(false);
    zoomLoading_ = true;
    auto result = std::make_shared<ZoomResult>();
    result->generation = zoomGeneration_;
    result->span = span;
    zoomRun_ = result;
    worker_ = std::thread([this, connection, params = std::move(params), result]() mutable {
        g_workerConnections.fetch_add(1);
        if (!OpenHistoryReader(*connection, &result->error)) {
            result->ok = false;
        } else {
            for (const GraphLoadParams& p : params) {
                std::vector<GraphPoint> points;
                const GraphLoadResult r =
                    LoadGraphChannel(*connection, p, zoomStop_, [&points](std::vector<GraphPoint>&& block, QStringList&&, int) {
                        points.insert(points.end(), block.begin(), block.end());
                    });
                result->points.push_back(std::move(points));
                result->byColumns = result->byColumns || r.byColumns;
                if (!r.ok) {
                    result->ok = false;
                    result->error = r.error;
                }
                if (r.stopped || zoomStop_.load())
                    result->stopped = true;
                // The first failure or stop ends the loop, so the result covers fewer channels and
                // is not applied.
                if (!result->ok || result->stopped)
                    break;
            }
        }
        connection->Close();
        connection.reset();
        g_workerConnections.fetch_sub(1);
        QMetaObject::invokeMethod(this, [this, result] { onZoomLoaded(result); }, Qt::QueuedConnection);
    });
}

void GraphWindowModel::onZoomLoaded(const std::shared_ptr<ZoomResult>& result)
{
    // A result that is no longer zoomRun_ is ignored.
    if (result != zoomRun_)
        return; // a new loading took over (its worker was joined then)
    if (worker_.joinable())
        worker_.join();
    zoomLoading_ = false;
    zoomRun_.reset();
    if (!result->ok)
        LogLine(Fmt("errGrOpeningDSetIs", result->error), true);
    // Only a complete, successful result from the latest request is spliced in; otherwise only the
    // state is reset.
    const bool current = result->generation == zoomGeneration_ && result->ok && !result->stopped
                         && result->points.size() == channels_.size();
    if (current) {
        const double lo = result->span.lo, hi = result->span.hi;
        for (size_t i = 0; i < channels_.size(); ++i) {
            GraphChannel& c = channels_[i];
            if (!zoomed_)
                c.whole = std::move(c.series);
            std::vector<GraphPoint>& fine = result->points[i];
            size_t after = 0;
            // after is the first coarse point later than the read span.
            while (after < c.whole.Size() && c.whole.X(after) <= hi)
                ++after;
            // The closing break only ends the read, not the data, where more points follow.
            bool more = false;
            for (size_t k = after; k < c.whole.Size() && !more; ++k)
                more = !c.whole.IsBreak(k);
            if (more && !fine.empty() && std::isnan(fine.back().y))
                fine.pop_back();
            // The new series has coarse points before lo, then the fine points, then coarse points
            // from after onward, keeping time order.
            GraphSeries s;
            s.Reserve(c.whole.Size() + fine.size());
            size_t k = 0;
            for (; k < c.whole.Size() && c.whole.X(k) < lo; ++k)
                s.Append(c.whole.X(k), c.whole.Y(k));
            s.Append(fine);
            for (k = after; k < c.whole.Size(); ++k)
                s.Append(c.whole.X(k), c.whole.Y(k));
            c.series = std::move(s);
        }
        zoomed_ = true;
        fine_ = result->span;
        // Seconds per column of the fine read when it was reduced by column, else 0.
        fineColumn_ = result->byColumns ? (fine_.hi - fine_.lo) / env_.plotColumns : 0.0;
        Q_EMIT pointsChanged(-1);
        Q_EMIT memoryChanged();
    }
    if (zoomPending_) {
        zoomPending_ = false;
        // A request that came in during the read is checked now that the worker is free.
        zoomCheck();
    }
}

void GraphWindowModel::restoreWhole()
{
    for (GraphChannel& c : channels_) {
        // Moving whole back also restores any live points that were added to it while zoomed.
        c.series = std::move(c.whole);
        c.whole = GraphSeries();
    }
    zoomed_ = false;
    fine_ = {};
    fineColumn_ = 0;
    Q_EMIT pointsChanged(-1);
    Q_EMIT memoryChanged();
}

int GraphWindowModel::WorkerConnectionsOpen() { return g_workerConnections.load(); }

} // namespace cvx
