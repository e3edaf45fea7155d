#pragma once
// "Szenzorfigyelő ablak": the grid of every sensor with the row filter and its three
// boxes. The grid shows SensorMonitorModel through SensorMonitorProxy; the filter is
// applied 600 ms after the last change of the text or of a box.

#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QTableView;

namespace cvx {

class ProbeLists;
class SensorMonitorModel;
class SensorMonitorProxy;
class TProbe;
class TimeService;
class Timer;

class SensorMonitorWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int FilterDelayMs = 600;

    SensorMonitorWindow(ProbeLists& lists, TimeService& time, QWidget* parent = nullptr);
    ~SensorMonitorWindow() override;

    SensorMonitorModel& model() { return *model_; }
    SensorMonitorProxy& proxy() { return *proxy_; }
    QTableView* grid() const { return grid_; }
    QLineEdit* filterEdit() const { return filter_; }
    QCheckBox* activeOnlyBox() const { return activeOnly_; }
    QCheckBox* reachableOnlyBox() const { return reachableOnly_; }
    QCheckBox* inverseBox() const { return inverse_; }

    // The acquisition reported the sensor (new value, lost).
    void SensorChanged(const TProbe& sensor);
    // Headers and labels in the current language; the rows again.
    void BuildColumns();
    // The filter now, without waiting for the delay.
    void ApplyFilter();

private:
    void filterEdited();
    void retranslate();

    std::unique_ptr<SensorMonitorModel> model_;
    std::unique_ptr<SensorMonitorProxy> proxy_;
    std::unique_ptr<Timer> filterTimer_;
    QLabel* filterLabel_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QCheckBox* activeOnly_ = nullptr;
    QCheckBox* reachableOnly_ = nullptr;
    QCheckBox* inverse_ = nullptr;
    QTableView* grid_ = nullptr;
};

} // namespace cvx
