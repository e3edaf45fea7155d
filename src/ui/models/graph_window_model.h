#pragma once
// One graph window without the window: its definition, one channel per sensor and
// carried measure type with name and colour, the loading jobs run one at a time on a
// worker thread with its own database connection, the finishing of the axes, live
// points of growing graphs, the memory label and the saved state.

#include "graph_definition.h"
#include "graph_loader.h"
#include "graph_series.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace cvx {

class ProbeLists;
class ProgressModel;
class TProbe;
class TimeService;
class Timer;
class TpSQLConnection;

struct GraphChannel {
    int sensorId = 0;
    int measureType = 0;
    QString name;
    quint32 color = 0;       // BGR, as stored in ChannelColors
    bool stepped = false;    // relay state
    bool visible = true;
    GraphSeries series;      // what is drawn
    // While a zoomed-in range is drawn from finer data: the whole range as first loaded,
    // live points included, to go back to when zooming out.
    GraphSeries whole;
    bool hasRange = false;   // min and max of the loaded values
    double min = 0, max = 0;
};

// The narrowest window a growing graph moves with: five minutes, the span a graph
// starts with before it is fitted to its data.
inline constexpr double MovingWindowLeastSeconds = 300.0;

// The user's zoom or pan is read again at the plot's resolution once the time axis has
// rested this long, with this share of the visible span added on either side so that a
// small pan needs no new read.
inline constexpr int ZoomLoadDelayMs = 300;
inline constexpr double ZoomLoadMargin = 0.1;
// Loaded points up to this many times a visible column wide still serve: the plot's own
// columns are fewer than plotColumns, and the whole range zoomed out to roughly its
// width must not be read again.
inline constexpr double ZoomCoarseTolerance = 1.5;

// An interval where an alarm of a plotted sensor was active, in plot seconds, clipped to
// the plotted span.
struct GraphAlarmBand {
    double from = 0, to = 0;
    qint64 alarmId = 0;
    int sensorId = 0;
    bool operator==(const GraphAlarmBand&) const = default;
};

struct GraphRange {
    double lo = 0, hi = 0;
    bool operator==(const GraphRange&) const = default;
};

// The automatic colours of the plot, in channel order (BGR).
quint32 AutomaticGraphColor(int index);
// An automatic colour too close to the background (as 24-bit numbers) is moved away:
// (colour + random) XOR background, masked to 24 bits; random lies in A0A0A0..B0B0B0.
constexpr quint32 GraphColorMinDistance = 8000000;
constexpr quint32 GraphColorRandomLow = 0xA0A0A0;
constexpr quint32 GraphColorRandomHigh = 0xB0B0B0;
quint32 GraphColorAwayFrom(quint32 color, quint32 background, quint32 random);
// BGR to and from 0xAARRGGBB.
quint32 RgbOfBgr(quint32 bgr);
quint32 BgrOfRgb(quint32 rgb);

class GraphWindowModel : public QObject {
    Q_OBJECT
public:
    struct Environment {
        const ProbeLists* probes = nullptr;
        TpSQLConnection* mainConnection = nullptr; // cloned per job; stores the definition
        QString dbPassword;
        TimeService* time = nullptr;
        bool validityCheck = false;
        bool whiteBackground = false;
        bool dbConnected = true;
        // Pixel columns a whole range is drawn in at most (a wide screen's plot): where
        // one spans more than an hour the channel is read by columns (GraphLoadParams).
        int plotColumns = 2560;
        // A value in GraphColorRandomLow..GraphColorRandomHigh.
        std::function<quint32()> random;
    };

    GraphWindowModel(const TGraphProperties& definition, Environment env, QObject* parent = nullptr);
    ~GraphWindowModel() override;

    const TGraphProperties& Definition() const { return def_; }
    quint32 Background() const { return env_.whiteBackground ? 0xFFFFFFu : 0u; }
    std::vector<GraphChannel>& Channels() { return channels_; }
    const std::vector<GraphChannel>& Channels() const { return channels_; }
    int FindChannel(int sensorId, int measureType) const;
    // The curve names again, in the current language (the measure type's name).
    void RenameChannels();

    // The loading: the progress model (may be null) shows what happens; its stop button
    // ends the loading with what was plotted so far.
    void SetProgress(ProgressModel* progress) { progress_ = progress; }
    void Start();
    void Stop();
    bool Loading() const { return loading_; }
    bool Loaded() const { return loaded_; }
    int PendingJobs() const { return int(jobs_.size()); }
    // Closing while filling stops the jobs and is refused; true when the window may close.
    bool RequestClose();
    // Stops and waits for the worker (bulk closing).
    void Abandon();

    // A live value of a growing graph (ignored until loaded).
    void AppendLivePoint(int channel, qint64 pollIntervalMs, bool isNewData, double graphAmp, int graphShift,
                         double value);
    // What NotifyViews gives a graph window: every valid value of the sensor's carried types.
    void SensorNotified(const TProbe& sensor, qint64 pollIntervalMs, bool recorded);

    // Axes as the model wants them; the view reports the user's pans and zooms back.
    GraphRange XRange() const { return x_; }
    GraphRange YRange() const { return y_; }
    void SetRanges(GraphRange x, GraphRange y);
    // Zoomed in where the loaded points are coarser than one plot column of the visible
    // span, the span is read again after ZoomLoadDelayMs and drawn in place of them.
    bool ZoomLoading() const { return zoomLoading_; }
    bool Zoomed() const { return zoomed_; }
    GraphRange ZoomedRange() const { return fine_; }
    bool Tracking() const { return tracking_; }
    void SetTracking(bool on);
    void FitX();
    void FitY();
    bool Markers() const { return markers_; }
    void SetMarkers(bool on);
    void SetChannelVisible(int channel, bool visible);

    // "A grafikon állapotának mentése": axes, colours and markers into the definition, stored.
    bool SaveState();

    // The alarms of the plotted sensors over the plotted span, read when the loading
    // ends; an alarm still active reaches the end of the span.
    const std::vector<GraphAlarmBand>& AlarmBands() const { return alarmBands_; }
    void ReadAlarmBands();

    std::size_t MemoryBytes() const;
    QString MemoryText() const;

    // Worker connections open right now, over all windows.
    static int WorkerConnectionsOpen();

Q_SIGNALS:
    void pointsChanged(int channel);   // -1: all
    void axesChanged();
    void trackingChanged(bool on);
    void markersChanged(bool on);
    void memoryChanged();
    void finished();                   // the loading ended (completed or stopped)
    void alarmBandsChanged();

private:
    struct Job {
        int channel;
        int sensorId;
        int measureType;
    };
    void buildChannels();
    void runNext();
    void onBlock(int channel, std::vector<GraphPoint>&& points, QStringList&& lines, int permille);
    void onJobDone(int channel, const GraphLoadResult& r);
    void finish();
    QString sensorName(int sensorId) const;
    bool dataBounds(double* x0, double* x1, double* y0, double* y1) const;
    GraphLoadParams loadParams(int channel, const QDateTime& from, const QDateTime& to) const;
    void scheduleZoomCheck();
    void zoomCheck();
    void cancelZoomLoad();
    void startZoomLoad();
    struct ZoomResult;
    void onZoomLoaded(const std::shared_ptr<ZoomResult>& result);
    void restoreWhole();

    TGraphProperties def_;
    Environment env_;
    std::vector<GraphChannel> channels_;
    std::deque<Job> jobs_;
    ProgressModel* progress_ = nullptr;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    bool loading_ = false;
    bool loaded_ = false;
    bool modalSaved_ = false;
    bool markers_ = true;
    bool tracking_ = false;
    GraphRange x_, y_;
    bool yPlaceholder_ = false; // the value axis was set without any value to show
    std::vector<GraphAlarmBand> alarmBands_;
    bool anyRange_ = false;
    double min_ = 0, max_ = 0;

    // The whole range as loaded and the width of its columns (0: row by row).
    GraphRange loadedSpan_;
    double wholeColumn_ = 0;
    // The finer span drawn in place of the whole range's points, and its column width.
    bool zoomed_ = false;
    GraphRange fine_;
    double fineColumn_ = 0;
    std::unique_ptr<Timer> zoomTimer_;
    bool zoomLoading_ = false;
    std::shared_ptr<ZoomResult> zoomRun_; // the read in flight: only its end is awaited
    bool zoomPending_ = false;        // looked at again when the read in flight ends
    quint64 zoomGeneration_ = 0;      // a read of an older generation is dropped
    std::atomic<bool> zoomStop_{false};
};

} // namespace cvx
