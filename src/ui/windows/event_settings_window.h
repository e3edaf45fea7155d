#pragma once
// The event settings window "Események": three pages (events, thresholds, tasks), each
// a grid with the settings of its current row beside it. A thin view over
// EventSettingsModel: every change of a control goes to the model, and the controls are
// filled again from the model whenever it reports a change.

#include "ui/models/event_settings.h"

#include <QDialog>

#include <functional>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTableView;
class QToolButton;

namespace cvx {

class EventSettingsWindow : public QDialog {
    Q_OBJECT
public:
    explicit EventSettingsWindow(EventSettingsModel& model, QWidget* parent = nullptr);

    EventSettingsModel& model() { return model_; }
    QTabWidget* pages() const { return tabs_; }
    QTableView* grid(EvsPage page) const { return grids_[int(page)]; }
    QPushButton* saveButton(EvsPage page) const { return save_[int(page)]; }
    QPushButton* newButton(EvsPage page) const { return new_[int(page)]; }
    QPushButton* deleteButton(EvsPage page) const { return delete_[int(page)]; }
    QPushButton* exitButton(EvsPage page) const { return exit_[int(page)]; }
    QLabel* placeholder(EvsPage page) const { return placeholders_[int(page)]; }
    QStackedWidget* area(EvsPage page) const { return areas_[int(page)]; }
    QPushButton* splitButton() const { return split_; }
    QToolButton* panelTitle(int index) const { return panelTitles_[size_t(index)]; }
    QWidget* panelBody(int index) const { return panelBodies_[size_t(index)]; }
    QAbstractButton* activationRadio(int index) const;
    QAbstractButton* closingRadio(int index) const;
    QStackedWidget* activationPages() const { return activationPages_; }
    QStackedWidget* closingPages() const { return closingPages_; }
    QComboBox* rateCountField() const { return rateCount_; }
    QTabWidget* thresholdConditionTabs() const { return thresholdTabs_; }
    QStackedWidget* taskSubPages() const { return taskPages_; }
    // The line that names rows written at once by the new buttons.
    QLabel* notice() const { return notice_; }
    // The sixth panel: acknowledgement and escalation of the current event.
    QCheckBox* needsAckBox() const { return needsAck_; }
    QCheckBox* retroNotifyBox() const { return retroNotify_; }
    QTableView* stepGrid() const { return stepGrid_; }
    QPushButton* newStepButton() const { return newStep_; }
    QPushButton* deleteStepButton() const { return deleteStep_; }
    QSpinBox* stepField(StepField field) const { return stepFields_[int(field)]; }
    QLabel* stepProblem() const { return stepProblem_; }
    QStackedWidget* alarmPanel() const { return alarmPanel_; }

    // Makes the window show one of its pages as a user would open it (screenshots).
    void showPage(EvsPage page);

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void fitEventColumns();
    QWidget* buildEventsPage();
    QWidget* buildThresholdsPage();
    QWidget* buildTasksPage();
    QWidget* buildPageShell(EvsPage page, QWidget* settings);
    QWidget* buildActivationPages();
    QWidget* buildClosingPages();
    QWidget* limitGroup();
    QWidget* buildAlarmPanel();
    QWidget* timeWindowFrame(TimeWindowId id);
    QWidget* taskSelector(TaskSelectorModel& selector, const char* explanationKey);
    QListWidget* sensorList(SensorListId list);
    QComboBox* thresholdChooser(const QString& field);
    QWidget* thresholdFields(bool closing);
    QComboBox* numberField(const QString& field, const QStringList& suggestions);
    QLineEdit* eventText(const QString& field);
    QCheckBox* eventCheck(const char* captionKey, const QString& field);
    QLineEdit* taskText(const QString& field);
    QLabel* note(const char* key);
    void refresh();
    void after(std::function<void()> fn) { refreshers_.push_back(std::move(fn)); }

    EventSettingsModel& model_;
    bool refreshing_ = false;
    bool shown_ = false;
    std::vector<std::function<void()>> refreshers_;
    QTabWidget* tabs_ = nullptr;
    QTableView* grids_[3] = {};
    QPushButton *save_[3] = {}, *new_[3] = {}, *delete_[3] = {}, *exit_[3] = {};
    QLabel* placeholders_[3] = {};
    QStackedWidget* areas_[3] = {};
    QPushButton* split_ = nullptr;
    std::vector<QToolButton*> panelTitles_;
    std::vector<QWidget*> panelBodies_;
    QButtonGroup *activation_ = nullptr, *closing_ = nullptr;
    QStackedWidget *activationPages_ = nullptr, *closingPages_ = nullptr;
    QComboBox* rateCount_ = nullptr;
    QTabWidget* thresholdTabs_ = nullptr;
    QStackedWidget* taskPages_ = nullptr;
    QLabel* notice_ = nullptr;
    QCheckBox* needsAck_ = nullptr;
    QCheckBox* retroNotify_ = nullptr;
    QTableView* stepGrid_ = nullptr;
    QPushButton *newStep_ = nullptr, *deleteStep_ = nullptr;
    QSpinBox* stepFields_[3] = {};
    QLabel* stepProblem_ = nullptr;
    QStackedWidget* alarmPanel_ = nullptr;
};

// Shows the window modally over the model (the main window's menu item).
void RunEventSettingsWindow(EventSettingsServices services, QWidget* parent);

} // namespace cvx
