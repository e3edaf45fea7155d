#pragma once
// A graph window: the plot of GraphWindowModel's channels with the side list of curves,
// the buttons of the first page, and the distribution chart ("Spektrumdiagram") on the
// second. The plot never receives more than a few points per pixel column: on every
// change of the time axis each curve is sampled again from the stored points, and gaps
// narrower than a pixel are marked on the time axis.

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QCPBars;
class QCPGraph;
class QCustomPlot;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;

namespace cvx {

struct GraphPoint;
class GraphDenseLayer;
class GraphAlarmLayer;
class GraphGapLayer;
class GraphWindowModel;
class ProgressWindow;
class TimeService;

class GraphWindow : public QWidget {
    Q_OBJECT
public:
    // The window takes the model; loading starts with Start().
    GraphWindow(std::unique_ptr<GraphWindowModel> model, TimeService& time, QWidget* parent = nullptr);
    ~GraphWindow() override;

    GraphWindowModel& model() { return *model_; }
    // Shows the progress window (over progressParent) and starts the loading jobs.
    void Start(QWidget* progressParent);
    // Closes without asking: the worker is stopped and waited for (bulk closing).
    void CloseNow();

    QCustomPlot* plot() const { return plot_; }
    QCustomPlot* chart() const { return chart_; }
    QTabWidget* pages() const { return pages_; }
    QListWidget* sideList() const { return side_; }
    QCheckBox* movingBox() const { return moving_; }
    QCheckBox* markersBox() const { return markers_; }
    QPushButton* fitXButton() const { return fitX_; }
    QLabel* memoryLabel() const { return memory_; }
    ProgressWindow* progressWindow() const;
    // Points the plot holds now over all curves (what it was handed, not what is stored).
    int PlottedPointCount() const;
    // What the plot draws of one curve now (as a line or as column bars).
    std::vector<GraphPoint> PlottedPoints(int channel) const;
    // Samples every curve for the current time axis and replots.
    void Resample();
    // The distribution of the selected curve again.
    void RecomputeDistribution();
    void ShowDistributionPage();
    // Captions, curve names and dates in the language chosen since the window opened.
    void Retranslate();

Q_SIGNALS:
    void closing();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildPlotPage();
    QWidget* buildChartPage();
    void applyAxes();
    void scheduleRedraw();
    void resampleChannel(int channel);
    void userMovedAxes();
    void applyMarkers(bool on);
    int chosenCurve();

    std::unique_ptr<GraphWindowModel> model_;
    TimeService& time_;
    QTabWidget* pages_ = nullptr;
    QCustomPlot* plot_ = nullptr;
    std::vector<QCPGraph*> graphs_;
    GraphGapLayer* gapLayer_ = nullptr;
    GraphAlarmLayer* alarmLayer_ = nullptr;
    GraphDenseLayer* denseLayer_ = nullptr;
    QListWidget* side_ = nullptr;
    QCheckBox* moving_ = nullptr;
    QCheckBox* markers_ = nullptr;
    QLabel* memory_ = nullptr;
    QPushButton* fitY_ = nullptr;
    QPushButton* fitX_ = nullptr;
    QPushButton* save_ = nullptr;
    QLabel* sideLabel_ = nullptr;
    QPushButton* recount_ = nullptr;
    QGroupBox* mouseBox_ = nullptr;
    QLabel* minLabel_ = nullptr;
    QLabel* maxLabel_ = nullptr;
    QLabel* barsLabel_ = nullptr;
    bool applying_ = false;
    bool forceClose_ = false;
    bool redrawPending_ = false;
    QPointer<ProgressWindow> progress_;

    QCustomPlot* chart_ = nullptr;
    QCPBars* bars_ = nullptr;
    QCheckBox* autoRange_ = nullptr;
    QDoubleSpinBox* min_ = nullptr;
    QDoubleSpinBox* max_ = nullptr;
    QSpinBox* barCount_ = nullptr;
    QSlider* track_ = nullptr;
    QRadioButton* pan_ = nullptr;
    QRadioButton* zoom_ = nullptr;
    bool distributionBusy_ = false;
};

// The caption of a graph window: name, " (", counter, ")".
QString GraphWindowCaption(const QString& name, int counter);

} // namespace cvx
