#pragma once
// The event settings window "Események" without widgets: the events, thresholds and
// tasks of the database held in memory and edited there until a save writes them; the
// condition pages, sensor lists, time windows, task selectors and task sub-pages of the
// current rows; new, delete, split, save and exit. Only the recording master changes
// anything; a client sees the grids. The window (src/ui/windows/event_settings_window)
// shows this and forwards every click.

#include "edit_rows.h"
#include "event_window_parts.h"
#include "store/alarm_escalation.h"

#include <QAbstractTableModel>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace cvx {

class AuditBatch;
class TpSQLConnection;

enum class EvsPage { Events = 0, Thresholds = 1, Tasks = 2 };

// The condition pages of the activation and closing groups.
enum class ConditionPage {
    None,
    Threshold,          // 1
    RateOfChange,       // 8
    Schedule,           // 2
    Period,             // 3
    EventDriven,        // 5, activation
    ConnectionLost,     // 6
    ClosingThreshold,   // 1
    Delay,              // 4
    ClosingEventDriven, // 5, closing
    ConnectionRestored, // 7
};

// The five sensor check lists; the first three show Sensor_list, the others Sensor_list2.
enum class SensorListId { Threshold = 0, Rate = 1, Lost = 2, ClosingThreshold = 3, Restored = 4 };

// The task sub-pages by task type.
enum class TaskSubPage { None, EMail, Sms, Relays, Events, Report, Command };

// The numbers of an escalation step the page edits.
enum class StepField { AfterMinutes, RepeatMinutes, RepeatCount };

// The three time windows: threshold condition, schedule, connection lost.
enum class TimeWindowId { Threshold = 0, Schedule = 1, Lost = 2 };

struct ThresholdInfo {
    bool visible = false;
    QString measureType, upperLower, value;
};

// What the window needs from the running program.
struct EventSettingsServices {
    TpSQLConnection* connection = nullptr;
    std::function<QString(const QString& key)> readGlobalSetting;
    // BuildAndSendReport; done(ok, body) when the mail went or failed.
    std::function<void(const QString& recipients, int hours, std::function<void(bool, const QString&)> done)>
        sendReport;
    // Set by every save (the main window reloads the engine afterwards).
    std::function<void()> settingsChanged;
};

class EventSettingsModel;

// One of the three grids: the rows of a data set in their current order.
class EvsGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Column {
        const char* headerKey;
        QString sortField; // empty: title clicks are ignored
        std::function<QString(int row)> text;
    };
    EvsGridModel(std::vector<Column> columns, std::function<int()> rowCount, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    const Column& column(int c) const { return columns_[size_t(c)]; }
    void reset();

private:
    std::vector<Column> columns_;
    std::function<int()> rowCount_;
};

class EventSettingsModel : public QObject {
    Q_OBJECT
public:
    // Radio items in their order, with their codes.
    static const std::vector<int>& ActivationCodes(); // 1, 8, 2, 3, 5, 6
    static const std::vector<int>& ClosingCodes();    // 1, 4, 5, 7
    static QStringList ActivationCaptions();
    static QStringList ClosingCaptions();

    explicit EventSettingsModel(EventSettingsServices services, QObject* parent = nullptr);
    ~EventSettingsModel() override;

    // ---- life cycle
    void FormCreate();
    void FormShow();
    void FormActivate();
    bool Master() const;

    // ---- buttons and areas
    bool SaveEnabled() const { return master_; }
    bool NewEnabled() const { return master_; }
    bool DeleteEnabled(EvsPage page) const;
    bool AreaVisible(EvsPage page) const;
    // Shown where the settings area would be.
    QString Placeholder(EvsPage page) const;

    // ---- data sets
    EditRows& Events() { return events_; }
    EditRows& Thresholds() { return thresholds_; }
    EditRows& Tasks() { return tasks_; }
    EvsGridModel& EventGrid() { return *eventGrid_; }
    EvsGridModel& ThresholdGrid() { return *thresholdGrid_; }
    EvsGridModel& TaskGrid() { return *taskGrid_; }
    // A title click of a grid: ascending, or the opposite of the current order when it
    // begins with that column. Columns without a sort field ignore it.
    void SortGrid(EvsPage page, int column);

    // ---- events
    int CurrentEvent() const { return curEvent_; }
    void SetCurrentEvent(int row); // the event settings refresh
    QVariant EventValue(const QString& field) const;
    void SetEventField(const QString& field, const QVariant& value);
    bool EventFlag(const QString& field) const;
    int ActivationIndex() const; // -1 for a code without a radio item
    int ClosingIndex() const;
    void ChooseActivation(int index);
    void ChooseClosing(int index);
    ConditionPage ActivationPage() const;
    ConditionPage ClosingPage() const;

    QStringList SensorNames() const { return sensorNames_; }
    const QList<int>& SensorIds() const { return sensorIds_; }
    bool SensorChecked(SensorListId list, int index) const;
    void SetSensorChecked(SensorListId list, int index, bool on);

    // Threshold choosers: "id MTC TTC value" per threshold, with their ids.
    QStringList ThresholdChoices() const;
    QList<int> ThresholdChoiceIds() const;
    // The read-only fields of the activation (closing) threshold.
    ThresholdInfo ActivationThreshold() const;
    ThresholdInfo ClosingThreshold() const;

    bool LimitFieldsEnabled() const;
    // The rate count as typed: stored and shown clamped; the text to show.
    QString SetRateCountText(const QString& typed);
    bool SoundFieldsEnabled() const { return EventFlag(QStringLiteral("Sound_enabled")); }
    // A file chosen in the chooser: put into SndFile when it exists.
    bool ChooseSoundFile(const QString& path);

    TimeWindowModel& TimeWindow(TimeWindowId id) { return *timeWindows_[size_t(id)]; }
    TaskSelectorModel& ActivationTasks() { return *activationTasks_; }
    TaskSelectorModel& ClosingTasks() { return *closingTasks_; }

    // ---- acknowledgement and escalation of the current event (the sixth panel); held
    // like the other edits until the save writes them
    // The database has the tables they live in (a database the start has not upgraded
    // yet lacks them: the panel says so and nothing is edited).
    bool AlarmSettingsAvailable() const { return alarmTables_; }
    bool NeedsAck() const;
    void SetNeedsAck(bool on);
    // Whether an alarm found late in measurements notifies (or is only recorded).
    bool RetroNotify() const;
    void SetRetroNotify(bool on);
    QList<EscalationStep> Steps() const;
    EvsGridModel& StepGrid() { return *stepGrid_; }
    int CurrentStep() const { return curStep_; }
    void SetCurrentStep(int index);
    // A step after the last one, due later than it, and current.
    void AddStep();
    void DeleteStep();
    int StepValue(StepField field) const;
    void SetStepValue(StepField field, int value);
    TaskSelectorModel& StepTasks() { return *stepTasks_; }
    // What is wrong with the current event's steps (empty: nothing); a save refuses
    // steps of any event that are wrong.
    QString StepProblemText() const;

    // ---- panels (0..5): exactly one open
    static constexpr int PanelCount = 6;
    int OpenPanel() const { return openPanel_; }
    void ShowPanel(int index);
    // Folding the open panel opens the next one (after the last, the first).
    void FoldPanel(int index);
    void TogglePanel(int index);

    // ---- split
    bool SplitEnabled() const;
    void Split();
    static QString SplitHelpCaption();
    static QString SplitHelpText();

    // ---- event, threshold and task buttons
    void NewEvent();
    void DeleteEvent();
    void NewThreshold();
    void DeleteThreshold();
    void NewTask();
    void DeleteTask();
    // "Változtatások &mentése" (all three pages); false when a write failed.
    bool Save();
    // "&Kilépés" (all three pages), before the window closes: with edits held, asks
    // whether to save them (Yes saves, No drops them). False: the window stays open.
    bool Exit();
    // Edits of any page that a save would write.
    bool HasUnsavedEdits() const;
    // What the window says about rows the new buttons have written to the database at
    // once (empty: nothing to say); cleared by a save.
    const QString& Notice() const { return notice_; }

    // ---- thresholds
    int CurrentThreshold() const { return curThreshold_; }
    void SetCurrentThreshold(int row);
    QVariant ThresholdValue(const QString& field) const;
    void SetThresholdField(const QString& field, const QVariant& value);
    // Measure types 1..20 and upper/lower (1, 2) with their texts.
    QList<QPair<int, QString>> MeasureTypeChoices() const { return measureTypes_; }
    QList<QPair<int, QString>> ThresholdTypeChoices() const { return thresholdTypes_; }
    // True while an event (stored or edited here) names the threshold.
    bool ThresholdInUse(int thresholdId) const;

    // ---- tasks
    int CurrentTask() const { return curTask_; }
    void SetCurrentTask(int row);
    QVariant TaskValue(const QString& field) const;
    void SetTaskField(const QString& field, const QVariant& value);
    QList<QPair<int, QString>> TaskTypeChoices() const { return taskTypes_; }
    TaskSubPage SubPage() const;
    QStringList RelayNames() const { return relayNames_; }
    bool RelayChecked(int index) const;
    void SetRelayChecked(int index, bool on);
    QStringList EventNames() const;
    bool EventChecked(int index) const;
    void SetEventChecked(int index, bool on);
    // "Teszt": the report with the recipients and hours shown, saved or not.
    void TestReport();

Q_SIGNALS:
    // Anything shown may have changed: the window reads the model again.
    void changed();

private:
    EventRowAccess eventAccess();
    void reloadEvents();
    void reloadThresholds();
    void reloadTasks();
    void loadCodeTables();
    void loadProbes();
    void fillTaskLists();
    void refreshEvent();
    void refreshAll();
    QString thresholdText(int thresholdId, const char* what) const;
    ThresholdInfo thresholdInfo(int thresholdId) const;
    QString idListOfChecks(const QList<int>& ids, const QString& current, int index, bool on) const;
    struct AlarmSettings {
        bool needsAck = false;
        QList<EscalationStep> steps;
        bool retroNotify = true;
        bool operator==(const AlarmSettings&) const = default;
    };
    void loadAlarmSettings();
    AlarmSettings alarmSettings(int eventId) const;
    AlarmSettings& editAlarmSettings();
    EventRowAccess stepAccess();
    void stepsChanged();
    QString stepProblem(const QList<EscalationStep>& steps) const;
    QString stepTasksText(const EscalationStep& step) const;
    bool hasAlarmEdits() const;
    bool writeAlarmEdits(AuditBatch& batch, QString* error);
    // An audited new row; false (logged) when it failed or the person cancelled.
    bool insertRow(const QString& table, const QString& keyField, const QList<QPair<QString, QVariant>>& fields,
                   const QString& errorText);
    void showError(const QString& text);

    EventSettingsServices services_;
    bool master_ = false;
    bool activated_ = false;
    EditRows events_, thresholds_, tasks_;
    std::unique_ptr<EvsGridModel> eventGrid_, thresholdGrid_, taskGrid_;
    int curEvent_ = -1, curThreshold_ = -1, curTask_ = -1;
    int openPanel_ = 0;
    QList<int> sensorIds_, relayIds_, sensorTypes_;
    QStringList sensorNames_, relayNames_;
    QList<QPair<int, QString>> measureTypes_, thresholdTypes_, taskTypes_;
    std::vector<std::unique_ptr<TimeWindowModel>> timeWindows_;
    std::unique_ptr<TaskSelectorModel> activationTasks_, closingTasks_;
    QString notice_;
    bool alarmTables_ = false;
    std::map<int, AlarmSettings> storedAlarms_, alarmEdits_; // by event id
    std::unique_ptr<EvsGridModel> stepGrid_;
    std::unique_ptr<TaskSelectorModel> stepTasks_;
    int curStep_ = -1;
    int stepEvent_ = -1; // the event curStep_ belongs to
};

} // namespace cvx
