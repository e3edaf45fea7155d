#pragma once
// "Szenzorfigyelő ablak": the grid of every sensor with the row filter and its three
// boxes, the column chooser, the saved column layout, the averaging interval and the
// relay column's drop-down. The grid shows SensorMonitorModel through
// SensorMonitorProxy; the filter is applied 600 ms after the last change of the text or
// of a box, and fresh values are asked for 1500 ms after the window opens.

#include "ui/models/monitor_actions.h"
#include "ui/models/monitor_layout.h"

#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QSpinBox;
class QTableView;

namespace cvx {

class ProbeLists;
class RelayCellDelegate;
class SensorMonitorModel;
class SensorMonitorProxy;
class TProbe;
class TimeService;
class Timer;

class SensorMonitorWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int FilterDelayMs = 600;
    static constexpr int RefreshDelayMs = 1500;
    // Row updates reach the screen at most this often.
    static constexpr int RepaintIntervalMs = 250;

    SensorMonitorWindow(ProbeLists& lists, TimeService& time, MonitorServices services = {},
                        QWidget* parent = nullptr);
    ~SensorMonitorWindow() override;

    SensorMonitorModel& model() { return *model_; }
    SensorMonitorProxy& proxy() { return *proxy_; }
    SensorMonitorActions& actions() { return *actions_; }
    QTableView* grid() const { return grid_; }
    QLineEdit* filterEdit() const { return filter_; }
    QCheckBox* activeOnlyBox() const { return activeOnly_; }
    QCheckBox* reachableOnlyBox() const { return reachableOnly_; }
    QCheckBox* inverseBox() const { return inverse_; }
    QCheckBox* chooserBox() const { return chooserBox_; }
    QGroupBox* chooserPanel() const { return chooser_; }
    QListWidget* hiddenColumnList() const { return hiddenList_; }
    QLabel* noHiddenColumnsLabel() const { return noHidden_; }
    QPushButton* saveLayoutButton() const { return saveLayout_; }
    QSpinBox* averageBox() const { return averageBox_; }
    QPushButton* updateComputedButton() const { return updateComputed_; }
    QMenu* gridMenu() const { return gridMenu_; }
    QAction* saveLookAction() const { return saveLook_; }
    QAction* showAllColumnsAction() const { return showAll_; }

    // The acquisition reported the sensor (new value, lost).
    void SensorChanged(const TProbe& sensor);
    // Headers and labels in the current language; the rows again.
    void BuildColumns();
    // The rows again, then the saved layout when there is one.
    void BuildRows();
    // The filter now, without waiting for the delay.
    void ApplyFilter();
    // Ends an edit in the grid, then asks for fresh values.
    void Refresh();
    // The interval box's minutes become the averaging interval; the rows again.
    void UpdateComputedValues();
    // An edit in progress in the grid ends without being applied.
    void EndEdit();

    // The layout as the grid shows it, and applied to the grid.
    MonitorLayout CurrentLayout() const;
    void ApplyLayout(const MonitorLayout& layout);
    // "Kinézet mentése" / "Az oszlopelrendezés mentése": writes monitor.ini and tells the
    // user how it went. True when written.
    bool SaveLayout();
    // monitor.ini when it exists and holds a layout; otherwise nothing changes. True when
    // a layout was applied.
    bool LoadLayout();
    void ShowAllColumns();
    void HideColumn(int logicalColumn);
    // Widths from the header texts and the first rows' contents, never below the table's.
    void FitColumnWidths();
    QString LayoutPath() const { return layoutPath_; }
    void SetLayoutPath(const QString& path) { layoutPath_ = path; }

private:
    void filterEdited();
    void retranslate();
    void syncChooser();
    void showHeaderMenu(const QPoint& pos);

    std::unique_ptr<SensorMonitorModel> model_;
    std::unique_ptr<SensorMonitorProxy> proxy_;
    std::unique_ptr<SensorMonitorActions> actions_;
    std::unique_ptr<Timer> filterTimer_;
    std::unique_ptr<Timer> refreshTimer_;
    QString layoutPath_;
    // Widths of hidden columns: the header reports 0 for them.
    std::vector<int> hiddenWidths_;
    QLabel* filterLabel_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QCheckBox* activeOnly_ = nullptr;
    QCheckBox* reachableOnly_ = nullptr;
    QCheckBox* inverse_ = nullptr;
    QCheckBox* chooserBox_ = nullptr;
    QPushButton* saveLayout_ = nullptr;
    QLabel* averageLabel_ = nullptr;
    QSpinBox* averageBox_ = nullptr;
    QPushButton* updateComputed_ = nullptr;
    QGroupBox* chooser_ = nullptr;
    QListWidget* hiddenList_ = nullptr;
    QLabel* noHidden_ = nullptr;
    QTableView* grid_ = nullptr;
    RelayCellDelegate* relayDelegate_ = nullptr;
    QMenu* gridMenu_ = nullptr;
    QAction* saveLook_ = nullptr;
    QAction* showAll_ = nullptr;
};

} // namespace cvx
