/*
 * Backs the settings window for events, thresholds and tasks. Three EditRows sets are read from
 * the Event, Threshold and Task tables, and each is shown through an EvsGridModel whose columns
 * are closures over the rows, so the grids hold no data of their own. Per-event acknowledgement
 * and escalation settings are kept twice: storedAlarms_ holds them as read and alarmEdits_ holds
 * them as changed. The selection lives in the row indexes curEvent_, curThreshold_, curTask_ and
 * curStep_, and refreshEvent reloads the step grid, task selectors and time windows from the
 * current event. FormCreate reads everything before FormShow fills the selectors; edits stay in
 * memory until Save writes them in one audited change, and every setter does nothing unless
 * master_ is set.
 */
#include "event_settings.h"

#include "change_approval.h"
#include "store/audit_trail.h"

#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/dialogs.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/alarm_store.h"
#include "store/event_id_lists.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <QFileInfo>
#include <QSet>

namespace cvx {

namespace {

// Field names used in several places; EditRows matches them ignoring case, so the spelling only
// has to agree with the table's columns up to case.
const QString kEventId = QStringLiteral("Event_id");
const QString kThresholdId = QStringLiteral("Threshold_id");
const QString kThresholdId2 = QStringLiteral("Threshold_id2");
const QString kSensorList = QStringLiteral("Sensor_list");
const QString kSensorList2 = QStringLiteral("Sensor_list2");

// Decides which probes loadProbes also puts in the relay lists that a task's Relay_list check
// boxes index into.
bool isRelayType(int sensorType) { return sensorType == 8 || sensorType == 9 || sensorType == 13; }

// Conditions whose grid row shows its thresholds and sensors.
bool showsThresholds(int code) { return code == 1 || code == 6 || code == 7 || code == 8; }

// Snapshot of the keys before an insert, for insertedRow; keys that appear twice collapse into one
// set entry.
QSet<int> keysOf(const EditRows& rows)
{
    QSet<int> keys;
    for (int r = 0; r < rows.RowCount(); ++r)
        keys.insert(rows.Key(r));
    return keys;
}

// The row a new button has just inserted: the key that was not there before (the
// largest, should another instance have added rows meanwhile); -1 when there is none.
int insertedRow(const EditRows& rows, const QSet<int>& before)
{
    // Example: the keys were {1, 2, 5} and the rows now hold keys 1, 2, 5, 7, 6. Row 3 (key 7) is
    // found first, and row 4 (key 6) does not replace it because 6 < 7, so the result is 3.
    int found = -1;
    for (int r = 0; r < rows.RowCount(); ++r)
        if (!before.contains(rows.Key(r)) && (found < 0 || rows.Key(r) > rows.Key(found)))
            found = r;
    return found;
}

} // namespace

// ---------------------------------------------------------------- grid

EvsGridModel::EvsGridModel(std::vector<Column> columns, std::function<int()> rowCount, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)), rowCount_(std::move(rowCount))
{
}

// Flat table: a valid parent has no children. The count is asked from the closure on every call,
// so the grid follows the EditRows set without copying it.
int EvsGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rowCount_(); }

int EvsGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(columns_.size()); }

// Cell text comes from the column's closure for the row. A row past the current count yields
// nothing, which covers a view asking between a shrink of the set and the next reset.
QVariant EvsGridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount_())
        return {};
    if (role == Qt::DisplayRole)
        return columns_[size_t(index.column())].text(index.row());
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

// Horizontal headers are translated from the column's message key; every other orientation, role
// or out-of-range section falls back to the base class.
QVariant EvsGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < int(columns_.size()))
        return Msg(columns_[size_t(section)].headerKey);
    return QAbstractTableModel::headerData(section, orientation, role);
}

// An empty reset pair makes attached views re-read the count and every cell. It is needed after
// reloads, sorts and row or step changes, because the model caches nothing.
void EvsGridModel::reset()
{
    beginResetModel();
    endResetModel();
}

// ---------------------------------------------------------------- model

const std::vector<int>& EventSettingsModel::ActivationCodes()
{
    // A combo index maps to the code at that position, and ActivationCaptions lists its texts in
    // the same order. Example: index 1 is code 8, the rate-of-change page.
    static const std::vector<int> codes{1, 8, 2, 3, 5, 6};
    return codes;
}

const std::vector<int>& EventSettingsModel::ClosingCodes()
{
    // Same scheme for the closing condition: index 2 is code 5, index 3 is code 7.
    static const std::vector<int> codes{1, 4, 5, 7};
    return codes;
}

QStringList EventSettingsModel::ActivationCaptions()
{
    // Six captions, one per entry of ActivationCodes and in the same order; changing either list
    // means changing both.
    return {Msg("labEvsActMeasured"), Msg("labEvsActRate"),  Msg("labEvsActScheduled"),
            Msg("labEvsActPeriodic"), Msg("labEvsActOther"), Msg("labEvsActSensorLost")};
}

QStringList EventSettingsModel::ClosingCaptions()
{
    return {Msg("labEvsCloseMeasured"), Msg("labEvsCloseDelay"), Msg("labEvsCloseOther"),
            Msg("labEvsCloseSensorBack")};
}

// Each set reads its whole table ordered by key; the key field given here is the one Key, RowOfKey
// and deletions use.
EventSettingsModel::EventSettingsModel(EventSettingsServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)),
      events_(QStringLiteral("Event"), kEventId, QStringLiteral("SELECT * FROM Event ORDER BY Event_id")),
      thresholds_(QStringLiteral("Threshold"), kThresholdId,
                  QStringLiteral("SELECT * FROM Threshold ORDER BY Threshold_id")),
      tasks_(QStringLiteral("Task"), QStringLiteral("Task_id"), QStringLiteral("SELECT * FROM Task ORDER BY Task_id"))
{
    // Event and task rows are named by these fields in the audit trail; threshold rows get no name
    // field.
    events_.NameField = QStringLiteral("Event_name");
    tasks_.NameField = QStringLiteral("Task_name");
    // Builds a column closure that shows one stored event field as text.
    auto evText = [this](const QString& f) { return [this, f](int r) { return events_.Text(r, f); }; };
    // Column closure for a threshold referenced by the event. It is empty unless the activation
    // condition shows thresholds, and a missing condition code reads as 1. A null id also gives
    // empty text, and an id that no threshold row has gives empty text through thresholdText.
    auto evThreshold = [this](const QString& idField, const char* what) {
        return [this, idField, what](int r) -> QString {
            if (!showsThresholds(events_.Int(r, QStringLiteral("Condition_type_code"), 1)))
                return {};
            const QVariant id = events_.Value(r, idField);
            return id.isNull() ? QString() : thresholdText(id.toInt(), what);
        };
    };
    // Sensor-list column closure: it shows the stored comma list only for conditions that show
    // thresholds, and empty text otherwise.
    auto evList = [this](const QString& f) {
        return [this, f](int r) -> QString {
            if (!showsThresholds(events_.Int(r, QStringLiteral("Condition_type_code"), 1)))
                return {};
            return events_.Text(r, f);
        };
    };
    // The computed fields carry the same names the grid columns below use as sort fields, so
    // clicking those columns sorts by the looked-up text the grid shows rather than by the stored
    // threshold id.
    events_.AddComputedField(QStringLiteral("Threshold_type_str1"), evThreshold(kThresholdId, "TTC"));
    events_.AddComputedField(QStringLiteral("Threshold_value1"), evThreshold(kThresholdId, "value"));
    events_.AddComputedField(QStringLiteral("Threshold_type_str2"), evThreshold(kThresholdId2, "TTC"));
    events_.AddComputedField(QStringLiteral("Threshold_value2"), evThreshold(kThresholdId2, "value"));
    // Each column is its header message key, its sort field and its text closure. The sensor-list
    // columns have an empty sort field, so SortGrid ignores clicks on them.
    eventGrid_ = std::make_unique<EvsGridModel>(
        std::vector<EvsGridModel::Column>{
            {"labEvsColId", kEventId, evText(kEventId)},
            {"labEvsColName", QStringLiteral("Event_name"), evText(QStringLiteral("Event_name"))},
            {"labEvsColType", QStringLiteral("Threshold_type_str1"), evThreshold(kThresholdId, "TTC")},
            {"labEvsColValue", QStringLiteral("Threshold_value1"), evThreshold(kThresholdId, "value")},
            {"labEvsColSensors", QString(), evList(kSensorList)},
            {"labEvsColType", QStringLiteral("Threshold_type_str2"), evThreshold(kThresholdId2, "TTC")},
            {"labEvsColValue2", QStringLiteral("Threshold_value2"), evThreshold(kThresholdId2, "value")},
            {"labEvsColSensors2", QString(), evList(kSensorList2)},
        },
        [this] { return events_.RowCount(); }, this);

    // Threshold-grid closure that reads the row's key and formats the measure type, threshold type
    // or value through thresholdText.
    auto thText = [this](const char* what) {
        return [this, what](int r) { return thresholdText(thresholds_.Key(r), what); };
    };
    thresholds_.AddComputedField(QStringLiteral("MTC"), thText("MTC"));
    thresholds_.AddComputedField(QStringLiteral("TTC"), thText("TTC"));
    thresholdGrid_ = std::make_unique<EvsGridModel>(
        std::vector<EvsGridModel::Column>{
            {"labEvsColId", kThresholdId, [this](int r) { return thresholds_.Text(r, kThresholdId); }},
            {"labEvsColMtc", QStringLiteral("MTC"), thText("MTC")},
            {"labEvsColTtc", QStringLiteral("TTC"), thText("TTC")},
            {"labEvsColThresholdValue", QStringLiteral("Threshold_value"), thText("value")},
        },
        [this] { return thresholds_.RowCount(); }, this);

    // Task grid: key and name only; the task's other fields are edited in the sub-pages chosen by
    // SubPage.
    taskGrid_ = std::make_unique<EvsGridModel>(
        std::vector<EvsGridModel::Column>{
            {"labEvsColId", QStringLiteral("Task_id"), [this](int r) { return tasks_.Text(r, QStringLiteral("Task_id")); }},
            {"labEvsColTaskName", QStringLiteral("Task_name"),
             [this](int r) { return tasks_.Text(r, QStringLiteral("Task_name")); }},
        },
        [this] { return tasks_.RowCount(); }, this);

    // Three time-window models, all bound to the current event through eventAccess, so switching
    // the event needs only their LoadFromEvent.
    for (int i = 0; i < 3; ++i)
        timeWindows_.push_back(std::make_unique<TimeWindowModel>(eventAccess()));
    // The activation and closing task selectors edit Task_list and Task_list2 of whichever event
    // is current when they read or write.
    activationTasks_ = std::make_unique<TaskSelectorModel>(eventAccess(), QStringLiteral("Task_list"));
    closingTasks_ = std::make_unique<TaskSelectorModel>(eventAccess(), QStringLiteral("Task_list2"));

    // Steps() copies the current event's step list on every call; a row past its end shows empty
    // text.
    auto stepText = [this](std::function<QString(const EscalationStep&)> text) {
        return [this, text](int r) {
            const QList<EscalationStep> steps = Steps();
            return r < steps.size() ? text(steps[r]) : QString();
        };
    };
    // The step grid has no sort fields; its first column is the position plus one, not the stored
    // stepNo.
    stepGrid_ = std::make_unique<EvsGridModel>(
        std::vector<EvsGridModel::Column>{
            {"labEvsColStep", QString(), [](int r) { return QString::number(r + 1); }},
            {"labEvsColStepAfter", QString(),
             stepText([](const EscalationStep& s) { return QString::number(s.afterMinutes); })},
            {"labEvsColStepTasks", QString(), stepText([this](const EscalationStep& s) { return stepTasksText(s); })},
            {"labEvsColStepRepeat", QString(),
             stepText([](const EscalationStep& s) { return QString::number(s.repeatMinutes); })},
            {"labEvsColStepTimes", QString(),
             stepText([](const EscalationStep& s) { return QString::number(s.repeatCount); })},
        },
        [this] { return int(Steps().size()); }, this);
    // The step selector works on the current step's taskList through stepAccess, which ignores the
    // field name passed to it.
    stepTasks_ = std::make_unique<TaskSelectorModel>(stepAccess(), QStringLiteral("Task_list"));
}

EventSettingsModel::~EventSettingsModel() = default;

// The validity check, the reader and the writer all read curEvent_ when they are called, so the
// sub-models follow the selection. Writes go through SetEventField, so the master check and the
// grid refresh apply to them too.
EventRowAccess EventSettingsModel::eventAccess()
{
    return {[this] { return curEvent_ >= 0 && curEvent_ < events_.RowCount(); },
            [this](const QString& f) { return events_.Value(curEvent_, f); },
            [this](const QString& f, const QVariant& v) { SetEventField(f, v); }};
}

bool EventSettingsModel::Master() const { return master_; }

// ---------------------------------------------------------------- loading

void EventSettingsModel::reloadEvents()
{
    // The key finds the same event again after a re-read that reorders or adds rows. If that event
    // is gone, the old position is kept within range. Example: row 4 of 5 was current and its
    // event was deleted elsewhere, so 4 rows remain and clamp(4, 0, 3) selects row 3.
    const int key = curEvent_ >= 0 ? events_.Key(curEvent_) : -1;
    const int pos = curEvent_;
    QString error;
    // Without a connection nothing is read, but the selection is still recomputed; a failed read
    // is only logged and the old rows remain.
    if (services_.connection && !events_.Reload(*services_.connection, &error))
        LogLine(Fmt("errRequeringDSetIs", error));
    curEvent_ = events_.RowOfKey(key);
    if (curEvent_ < 0)
        curEvent_ = events_.Empty() ? -1 : std::clamp(pos, 0, events_.RowCount() - 1);
    eventGrid_->reset();
}

// Same re-selection as for events. The event grid is reset as well, because its threshold columns
// show values taken from these rows.
void EventSettingsModel::reloadThresholds()
{
    const int key = curThreshold_ >= 0 ? thresholds_.Key(curThreshold_) : -1;
    const int pos = curThreshold_;
    QString error;
    if (services_.connection && !thresholds_.Reload(*services_.connection, &error))
        LogLine(Fmt("errRequeringDSetIs", error));
    curThreshold_ = thresholds_.RowOfKey(key);
    if (curThreshold_ < 0)
        curThreshold_ = thresholds_.Empty() ? -1 : std::clamp(pos, 0, thresholds_.RowCount() - 1);
    thresholdGrid_->reset();
    eventGrid_->reset();
}

// Same re-selection for tasks; fillTaskLists is separate and must follow when the selectors should
// see the new rows.
void EventSettingsModel::reloadTasks()
{
    const int key = curTask_ >= 0 ? tasks_.Key(curTask_) : -1;
    const int pos = curTask_;
    QString error;
    if (services_.connection && !tasks_.Reload(*services_.connection, &error))
        LogLine(Fmt("errRequeringDSetIs", error));
    curTask_ = tasks_.RowOfKey(key);
    if (curTask_ < 0)
        curTask_ = tasks_.Empty() ? -1 : std::clamp(pos, 0, tasks_.RowCount() - 1);
    taskGrid_->reset();
}

// Reads each code-to-text table and returns one entry for every code in a fixed inclusive range,
// in code order.
void EventSettingsModel::loadCodeTables()
{
    // The query names the columns by appending "as_int" and "as_str" to the prefix, for example
    // Measure_type_code_as_int, in the table given.
    auto read = [this](const QString& table, const QString& prefix, const char* key, int first, int last) {
        QList<QPair<int, QString>> out;
        QMap<int, QString> stored;
        if (services_.connection) {
            std::unique_ptr<TpSQLQuery> q = NewPlainQuery(
                *services_.connection, QStringLiteral("SELECT %1as_int, %1as_str FROM %2").arg(prefix, table));
            if (q->Open())
                for (; !q->Eof(); q->Next())
                    stored.insert(q->Value(0).toInt(), q->Value(1).toString().trimmed());
        }
        // A code that is missing from the table, or whose text is blank after trimming, gets the
        // message key plus the number instead. Example: no text for threshold type 2 gives
        // Msg("labThresholdTypeCode2"). Without a connection, or when the query fails, every code
        // takes this path.
        for (int code = first; code <= last; ++code) {
            QString text = stored.value(code);
            if (text.isEmpty())
                text = Msg(QString::fromLatin1(key) + QString::number(code));
            out.append({code, text});
        }
        return out;
    };
    measureTypes_ = read(QStringLiteral("Measure_type_code_to_string"), QStringLiteral("Measure_type_code_"),
                         "labMeasureTypeCode", 1, 20);
    thresholdTypes_ = read(QStringLiteral("Treshold_type_code_to_string"), QStringLiteral("Treshold_type_code_"),
                           "labThresholdTypeCode", 1, 2);
    taskTypes_ = read(QStringLiteral("Task_type_code_to_string"), QStringLiteral("Task_type_code_"),
                      "labTaskTypeCode", 0, 12);
}

// The lists are cleared first, so a missing connection or a failed query leaves them empty.
// sensorIds_ and sensorNames_ run in parallel in Probe_id order, and the relay lists are a subset
// in the same order. The check-box indexes of SensorChecked and RelayChecked are positions in
// these lists.
void EventSettingsModel::loadProbes()
{
    sensorIds_.clear();
    sensorNames_.clear();
    relayIds_.clear();
    relayNames_.clear();
    if (!services_.connection)
        return;
    std::unique_ptr<TpSQLQuery> q = NewPlainQuery(
        *services_.connection, QStringLiteral("SELECT Probe_id, Probe_name, Sensor_type_code FROM Probe ORDER BY Probe_id"));
    if (!q->Open())
        return;
    for (; !q->Eof(); q->Next()) {
        const int id = q->Value(0).toInt();
        const QString name = q->Value(1).toString().trimmed();
        sensorIds_ << id;
        sensorNames_ << name;
        if (isRelayType(q->Value(2).toInt())) {
            relayIds_ << id;
            relayNames_ << name;
        }
    }
}

// Each entry is the task id text, a space and the trimmed name, in the task rows' current order.
// All three selectors get the same list, so this must run again whenever task rows change, as
// NewTask, DeleteTask and Save do.
void EventSettingsModel::fillTaskLists()
{
    QStringList entries;
    for (int r = 0; r < tasks_.RowCount(); ++r)
        entries << TaskIdText(tasks_.Key(r)) + u' ' + tasks_.Text(r, QStringLiteral("Task_name")).trimmed();
    activationTasks_->SetAllTasks(entries);
    closingTasks_->SetAllTasks(entries);
    stepTasks_->SetAllTasks(entries);
}

// Code tables come first because thresholdText looks texts up in them, and loadAlarmSettings walks
// events_, so events must be read before it. Afterwards the selection is set to the first row of
// each set, overriding what the reloads chose.
void EventSettingsModel::FormCreate()
{
    master_ = shellState().MasterMode;
    loadCodeTables();
    loadProbes();
    reloadThresholds();
    reloadTasks();
    reloadEvents();
    loadAlarmSettings();
    curEvent_ = events_.Empty() ? -1 : 0;
    curThreshold_ = thresholds_.Empty() ? -1 : 0;
    curTask_ = tasks_.Empty() ? -1 : 0;
}

// The selectors are filled before refreshEvent, whose LoadFromEvent calls need the task entries,
// and the first panel is opened again every time the window is shown.
void EventSettingsModel::FormShow()
{
    master_ = shellState().MasterMode;
    fillTaskLists();
    openPanel_ = 0;
    refreshEvent();
}

// Only records that the window has been activated and tells listeners to update.
void EventSettingsModel::FormActivate()
{
    activated_ = true;
    Q_EMIT changed();
}

// ---------------------------------------------------------------- areas

bool EventSettingsModel::DeleteEnabled(EvsPage page) const
{
    // Outside master mode nothing can be deleted. In master mode a delete needs at least one row
    // on the page.
    if (!master_)
        return false;
    switch (page) {
    case EvsPage::Events: return !events_.Empty();
    case EvsPage::Thresholds: return !thresholds_.Empty();
    case EvsPage::Tasks: return !tasks_.Empty();
    }
    return false;
}

bool EventSettingsModel::AreaVisible(EvsPage page) const
{
    // The edit area needs master mode and a current row; otherwise Placeholder supplies the text
    // shown instead.
    if (!master_)
        return false;
    switch (page) {
    case EvsPage::Events: return curEvent_ >= 0 && !events_.Empty();
    case EvsPage::Thresholds: return curThreshold_ >= 0 && !thresholds_.Empty();
    case EvsPage::Tasks: return curTask_ >= 0 && !tasks_.Empty();
    }
    return false;
}

QString EventSettingsModel::Placeholder(EvsPage page) const
{
    // The master-mode message takes precedence over the empty-page messages.
    if (!master_)
        return Msg("labAllowedOnRecordingHostOnly");
    switch (page) {
    case EvsPage::Events: return Msg("labEvsNoEvents");
    case EvsPage::Thresholds: return Msg("labEvsNoThresholds");
    case EvsPage::Tasks: return Msg("labEvsNoTasks");
    }
    return {};
}

void EventSettingsModel::SortGrid(EvsPage page, int column)
{
    // The grid, the rows and the selection are picked together for the page; any page other than
    // Events and Thresholds goes to tasks.
    EvsGridModel& grid = page == EvsPage::Events ? *eventGrid_ : page == EvsPage::Thresholds ? *thresholdGrid_ : *taskGrid_;
    EditRows& rows = page == EvsPage::Events ? events_ : page == EvsPage::Thresholds ? thresholds_ : tasks_;
    int& cur = page == EvsPage::Events ? curEvent_ : page == EvsPage::Thresholds ? curThreshold_ : curTask_;
    if (column < 0 || column >= grid.columnCount())
        return;
    const QString field = grid.column(column).sortField;
    if (field.isEmpty())
        return;
    // Clicking the field that is already sorted flips its direction, and any other field starts
    // ascending. Example: with the order "TTC ASC", clicking TTC sorts descending; clicking it
    // again sorts ascending.
    const QString order = rows.SortOrder();
    bool ascending = true;
    if (order.startsWith(field, Qt::CaseInsensitive))
        ascending = !order.contains(QStringLiteral("ASC"));
    // The selection is carried across the sort by key, not by position.
    const int key = cur >= 0 ? rows.Key(cur) : -1;
    rows.Sort(field, ascending);
    cur = rows.RowOfKey(key);
    grid.reset();
    Q_EMIT changed();
}

// ---------------------------------------------------------------- events

void EventSettingsModel::SetCurrentEvent(int row)
{
    // An out-of-range row keeps the current selection, unless the set is empty, in which case the
    // selection becomes -1.
    curEvent_ = row >= 0 && row < events_.RowCount() ? row : (events_.Empty() ? -1 : curEvent_);
    refreshEvent();
}

// Brings every model that depends on the current event into line with curEvent_ and notifies
// listeners; every change of event or of its condition ends here.
void EventSettingsModel::refreshEvent()
{
    // The step chosen stays chosen while its event is the current one.
    const int key = curEvent_ >= 0 && curEvent_ < events_.RowCount() ? events_.Key(curEvent_) : -1;
    // Steps() reads the current event's settings, so this is the count for the event now selected.
    const int steps = int(Steps().size());
    // A different event starts at its first step, or at -1 when it has none. The same event keeps
    // its step, clamped into range: with 2 steps left and curStep_ 2, the step becomes 1.
    if (key != stepEvent_)
        curStep_ = steps > 0 ? 0 : -1;
    else
        curStep_ = steps > 0 ? std::clamp(curStep_, 0, steps - 1) : -1;
    stepEvent_ = key;
    stepGrid_->reset();
    // The step selector loads only after curStep_ is settled, because its reader takes
    // Steps()[curStep_].
    stepTasks_->LoadFromEvent();
    activationTasks_->LoadFromEvent();
    closingTasks_->LoadFromEvent();
    for (auto& w : timeWindows_)
        w->LoadFromEvent();
    Q_EMIT changed();
}

QVariant EventSettingsModel::EventValue(const QString& field) const { return events_.Value(curEvent_, field); }

// A null value is false, and a number is true when not zero. Anything else goes through QVariant's
// own bool conversion, so text such as "true" counts as set.
bool EventSettingsModel::EventFlag(const QString& field) const
{
    const QVariant v = EventValue(field);
    if (v.isNull())
        return false;
    bool ok = false;
    const int n = v.toInt(&ok);
    return ok ? n != 0 : v.toBool();
}

// The single write path for event fields, refused without a current event or outside master mode.
// The whole grid row is signalled because the derived threshold and sensor columns can change with
// any field.
void EventSettingsModel::SetEventField(const QString& field, const QVariant& value)
{
    if (curEvent_ < 0 || !master_)
        return;
    events_.SetValue(curEvent_, field, value);
    Q_EMIT eventGrid_->dataChanged(eventGrid_->index(curEvent_, 0),
                                   eventGrid_->index(curEvent_, eventGrid_->columnCount() - 1));
}

// A missing condition code reads as 1 and therefore as index 0. A stored code that is not in the
// list gives -1, which leaves the combo without a choice.
int EventSettingsModel::ActivationIndex() const
{
    const auto& codes = ActivationCodes();
    const int code = events_.Int(curEvent_, QStringLiteral("Condition_type_code"), 1);
    const auto it = std::find(codes.begin(), codes.end(), code);
    return it == codes.end() ? -1 : int(it - codes.begin());
}

int EventSettingsModel::ClosingIndex() const
{
    const auto& codes = ClosingCodes();
    const int code = events_.Int(curEvent_, QStringLiteral("Condition_type_code2"), 1);
    const auto it = std::find(codes.begin(), codes.end(), code);
    return it == codes.end() ? -1 : int(it - codes.begin());
}

// Codes other than 1 and 8 clear the activation threshold, so an event switched to, for example,
// code 2 (index 2) no longer refers to a threshold. refreshEvent then reloads the sub-models for
// the new page.
void EventSettingsModel::ChooseActivation(int index)
{
    if (curEvent_ < 0 || index < 0 || index >= int(ActivationCodes().size()))
        return;
    const int code = ActivationCodes()[size_t(index)];
    SetEventField(QStringLiteral("Condition_type_code"), code);
    if (code != 1 && code != 8)
        SetEventField(kThresholdId, QVariant());
    refreshEvent();
}

// Only closing code 1 keeps Threshold_id2; any other closing choice clears it.
void EventSettingsModel::ChooseClosing(int index)
{
    if (curEvent_ < 0 || index < 0 || index >= int(ClosingCodes().size()))
        return;
    const int code = ClosingCodes()[size_t(index)];
    SetEventField(QStringLiteral("Condition_type_code2"), code);
    if (code != 1)
        SetEventField(kThresholdId2, QVariant());
    refreshEvent();
}

// A missing condition code reads as 1, which is the threshold page; a code not in the switch gives
// None.
ConditionPage EventSettingsModel::ActivationPage() const
{
    if (curEvent_ < 0)
        return ConditionPage::None;
    switch (events_.Int(curEvent_, QStringLiteral("Condition_type_code"), 1)) {
    case 1: return ConditionPage::Threshold;
    case 8: return ConditionPage::RateOfChange;
    case 2: return ConditionPage::Schedule;
    case 3: return ConditionPage::Period;
    case 5: return ConditionPage::EventDriven;
    case 6: return ConditionPage::ConnectionLost;
    }
    return ConditionPage::None;
}

// A missing closing code also reads as 1, the closing-threshold page.
ConditionPage EventSettingsModel::ClosingPage() const
{
    if (curEvent_ < 0)
        return ConditionPage::None;
    switch (events_.Int(curEvent_, QStringLiteral("Condition_type_code2"), 1)) {
    case 1: return ConditionPage::ClosingThreshold;
    case 4: return ConditionPage::Delay;
    case 5: return ConditionPage::ClosingEventDriven;
    case 7: return ConditionPage::ConnectionRestored;
    }
    return ConditionPage::None;
}

// Rebuilds the comma list in the order of ids rather than the order of the stored text, keeping
// ids that are listed and setting the one at index to on. Ids in the stored text that are not in
// ids are dropped. Example: ids [3, 5, 9], stored "9,3", index 1 switched on gives "3,5,9".
QString EventSettingsModel::idListOfChecks(const QList<int>& ids, const QString& current, int index, bool on) const
{
    const QStringList listed = SplitIdList(current);
    QStringList out;
    for (int i = 0; i < ids.size(); ++i) {
        const bool checked = i == index ? on : listed.contains(QString::number(ids[i]));
        if (checked)
            out << QString::number(ids[i]);
    }
    return out.join(u',');
}

// SensorListId values below 3 read Sensor_list and the rest read Sensor_list2; the index is a
// position in sensorIds_.
bool EventSettingsModel::SensorChecked(SensorListId list, int index) const
{
    if (curEvent_ < 0 || index < 0 || index >= sensorIds_.size())
        return false;
    const QString& field = int(list) < 3 ? kSensorList : kSensorList2;
    return SplitIdList(events_.Text(curEvent_, field)).contains(QString::number(sensorIds_[index]));
}

void EventSettingsModel::SetSensorChecked(SensorListId list, int index, bool on)
{
    if (curEvent_ < 0 || index < 0 || index >= sensorIds_.size())
        return;
    const QString& field = int(list) < 3 ? kSensorList : kSensorList2;
    // changed is emitted on top of the row refresh so that check boxes bound to other sensors
    // redraw as well.
    SetEventField(field, idListOfChecks(sensorIds_, events_.Text(curEvent_, field), index, on));
    Q_EMIT changed();
}

// With "value" the result is the shortest decimal text of Threshold_value, or empty when that
// value is null. With "MTC" it is the measure type's text, and with anything else the threshold
// type's text, a missing code reading as 1. An unknown threshold id, or a code outside the loaded
// table, gives empty text.
QString EventSettingsModel::thresholdText(int thresholdId, const char* what) const
{
    const int r = thresholds_.RowOfKey(thresholdId);
    if (r < 0)
        return {};
    const QString w = QString::fromLatin1(what);
    if (w == QLatin1String("value")) {
        const QVariant v = thresholds_.Value(r, QStringLiteral("Threshold_value"));
        return v.isNull() ? QString() : ShortestDecimalText(v.toDouble());
    }
    const bool measure = w == QLatin1String("MTC");
    const int code = thresholds_.Int(r, measure ? QStringLiteral("Measure_type_code") : QStringLiteral("Threshold_type_code"), 1);
    for (const auto& [c, text] : measure ? measureTypes_ : thresholdTypes_)
        if (c == code)
            return text;
    return {};
}

// One line per threshold, in row order and parallel to ThresholdChoiceIds, so a combo index maps
// to a threshold id through that list. Example line: "4  <measure text>  <type text>  30".
QStringList EventSettingsModel::ThresholdChoices() const
{
    QStringList out;
    for (int r = 0; r < thresholds_.RowCount(); ++r) {
        const int id = thresholds_.Key(r);
        out << QStringLiteral("%1  %2  %3  %4")
                   .arg(id)
                   .arg(thresholdText(id, "MTC"), thresholdText(id, "TTC"), thresholdText(id, "value"));
    }
    return out;
}

QList<int> EventSettingsModel::ThresholdChoiceIds() const
{
    QList<int> out;
    for (int r = 0; r < thresholds_.RowCount(); ++r)
        out << thresholds_.Key(r);
    return out;
}

// visible is set only when the id belongs to a threshold row; otherwise the default info is
// returned.
ThresholdInfo EventSettingsModel::thresholdInfo(int thresholdId) const
{
    ThresholdInfo info;
    if (thresholds_.RowOfKey(thresholdId) < 0)
        return info;
    info.visible = true;
    info.measureType = thresholdText(thresholdId, "MTC");
    info.upperLower = thresholdText(thresholdId, "TTC");
    info.value = thresholdText(thresholdId, "value");
    return info;
}

// Without a current event, or with a null threshold id, the default (invisible) info is returned.
ThresholdInfo EventSettingsModel::ActivationThreshold() const
{
    const QVariant id = EventValue(kThresholdId);
    return curEvent_ < 0 || id.isNull() ? ThresholdInfo{} : thresholdInfo(id.toInt());
}

ThresholdInfo EventSettingsModel::ClosingThreshold() const
{
    const QVariant id = EventValue(kThresholdId2);
    return curEvent_ < 0 || id.isNull() ? ThresholdInfo{} : thresholdInfo(id.toInt());
}

bool EventSettingsModel::LimitFieldsEnabled() const { return EventFlag(QStringLiteral("Limit_enabled")); }

// The count is stored clamped to 2..100 and text that does not parse reads as 1. Examples: "x"
// becomes 2, "1" becomes 2, "3" stays 3, "250" becomes 100. The returned text lets the edit box
// show the stored value.
QString EventSettingsModel::SetRateCountText(const QString& typed)
{
    bool ok = false;
    int n = typed.trimmed().toInt(&ok);
    if (!ok)
        n = 1;
    if (n < 3)
        n = 2;
    else if (n > 100)
        n = 100;
    SetEventField(QStringLiteral("rate_count"), n);
    return QString::number(n);
}

// An empty path, or one that does not exist on disk, is refused with false and nothing is stored;
// otherwise the path is stored as given.
bool EventSettingsModel::ChooseSoundFile(const QString& path)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return false;
    SetEventField(QStringLiteral("SndFile"), path);
    Q_EMIT changed();
    return true;
}

// ---------------------------------------------------------------- acknowledgement and escalation

void EventSettingsModel::loadAlarmSettings()
{
    storedAlarms_.clear();
    // Acknowledgement and escalation need both the alarm table and the escalation tables. Without
    // them storedAlarms_ stays empty and every alarm setter returns early.
    alarmTables_ = services_.connection && HasAlarmTable(*services_.connection)
        && HasEscalationTables(*services_.connection);
    if (!alarmTables_)
        return;
    TpSQLConnection& c = *services_.connection;
    QString error;
    // All steps are read at once, keyed by event id. A read error is logged and the loop below
    // still runs with whatever was returned.
    std::map<int, QList<EscalationStep>> all = EscalationTable(c).AllSteps(&error);
    if (!error.isEmpty())
        LogLine(Fmt("errRequeringDSetIs", error));
    const AlarmTable alarms(c);
    // Every event row gets an entry. all[id] creates an empty step list for events that have no
    // steps, so their stored settings compare equal to an untouched default.
    for (int r = 0; r < events_.RowCount(); ++r) {
        const int id = events_.Key(r);
        storedAlarms_[id] = {alarms.EventNeedsAck(id), all[id], alarms.EventNotifiesRetrospective(id)};
    }
}

// A pending edit takes precedence over the stored settings, and an event with neither gets
// defaults.
EventSettingsModel::AlarmSettings EventSettingsModel::alarmSettings(int eventId) const
{
    if (const auto e = alarmEdits_.find(eventId); e != alarmEdits_.end())
        return e->second;
    if (const auto s = storedAlarms_.find(eventId); s != storedAlarms_.end())
        return s->second;
    return {};
}

// The event's settings are copied into alarmEdits_ on its first edit, so later changes go to the
// copy. The key comes from curEvent_, so every caller checks curEvent_ >= 0 before calling.
EventSettingsModel::AlarmSettings& EventSettingsModel::editAlarmSettings()
{
    const int id = events_.Key(curEvent_);
    if (!alarmEdits_.count(id))
        alarmEdits_[id] = alarmSettings(id);
    return alarmEdits_[id];
}

// An edit that equals the stored settings does not count. Switching a flag on and off again
// therefore leaves nothing to save, and an event absent from storedAlarms_ is compared with the
// defaults.
bool EventSettingsModel::hasAlarmEdits() const
{
    for (const auto& [id, a] : alarmEdits_) {
        const auto s = storedAlarms_.find(id);
        if (!(a == (s == storedAlarms_.end() ? AlarmSettings{} : s->second)))
            return true;
    }
    return false;
}

bool EventSettingsModel::NeedsAck() const
{
    return curEvent_ >= 0 && alarmSettings(events_.Key(curEvent_)).needsAck;
}

// Refused without a current event, outside master mode, or when the alarm tables are missing; the
// change stays pending until Save.
void EventSettingsModel::SetNeedsAck(bool on)
{
    if (curEvent_ < 0 || !master_ || !alarmTables_)
        return;
    editAlarmSettings().needsAck = on;
    Q_EMIT changed();
}

bool EventSettingsModel::RetroNotify() const
{
    return curEvent_ >= 0 && alarmSettings(events_.Key(curEvent_)).retroNotify;
}

void EventSettingsModel::SetRetroNotify(bool on)
{
    if (curEvent_ < 0 || !master_ || !alarmTables_)
        return;
    editAlarmSettings().retroNotify = on;
    Q_EMIT changed();
}

// Returns a copy; changes go through editAlarmSettings, never through this list.
QList<EscalationStep> EventSettingsModel::Steps() const
{
    if (curEvent_ < 0 || curEvent_ >= events_.RowCount())
        return {};
    return alarmSettings(events_.Key(curEvent_)).steps;
}

// Task-selector access for the current step. The reader gives that step's taskList, and the writer
// stores the text into the edited copy of the event's steps, then refreshes the step row.
EventRowAccess EventSettingsModel::stepAccess()
{
    return {[this] { return curStep_ >= 0 && curStep_ < Steps().size(); },
            [this](const QString&) -> QVariant { return Steps().value(curStep_).taskList; },
            [this](const QString&, const QVariant& v) {
                if (curStep_ < 0 || !master_ || !alarmTables_)
                    return;
                QList<EscalationStep>& steps = editAlarmSettings().steps;
                if (curStep_ < steps.size())
                    steps[curStep_].taskList = v.toString();
                stepsChanged();
            }};
}

// Only the current step's row is signalled; a -1 step signals nothing but changed.
void EventSettingsModel::stepsChanged()
{
    if (curStep_ >= 0)
        Q_EMIT stepGrid_->dataChanged(stepGrid_->index(curStep_, 0),
                                      stepGrid_->index(curStep_, stepGrid_->columnCount() - 1));
    Q_EMIT changed();
}

// An out-of-range index keeps the old step, but the selector is still reloaded and listeners are
// notified.
void EventSettingsModel::SetCurrentStep(int index)
{
    if (index >= 0 && index < Steps().size())
        curStep_ = index;
    stepTasks_->LoadFromEvent();
    Q_EMIT changed();
}

// The new step is numbered after the last one and becomes the current step. Example: steps at 15
// and 30 minutes give step 3 at 45.
void EventSettingsModel::AddStep()
{
    if (curEvent_ < 0 || !master_ || !alarmTables_)
        return;
    QList<EscalationStep>& steps = editAlarmSettings().steps;
    EscalationStep step;
    step.eventId = events_.Key(curEvent_);
    step.stepNo = int(steps.size()) + 1;
    // A quarter of an hour after the step ahead of it: the usual rhythm of a call-out.
    step.afterMinutes = steps.isEmpty() ? 15 : steps.last().afterMinutes + 15;
    steps.append(step);
    curStep_ = int(steps.size()) - 1;
    stepGrid_->reset();
    stepTasks_->LoadFromEvent();
    Q_EMIT changed();
}

// The steps are renumbered so stepNo stays 1..n, and the selection stays at the same position or
// moves to the new last step. Example: deleting step 3 of 3 (index 2) selects index 1.
void EventSettingsModel::DeleteStep()
{
    if (curEvent_ < 0 || !master_ || !alarmTables_ || curStep_ < 0 || curStep_ >= Steps().size())
        return;
    QList<EscalationStep>& steps = editAlarmSettings().steps;
    steps.removeAt(curStep_);
    for (int i = 0; i < steps.size(); ++i)
        steps[i].stepNo = i + 1;
    curStep_ = steps.isEmpty() ? -1 : std::min(curStep_, int(steps.size()) - 1);
    stepGrid_->reset();
    stepTasks_->LoadFromEvent();
    Q_EMIT changed();
}

// Gives 0 when there is no current step.
int EventSettingsModel::StepValue(StepField field) const
{
    const QList<EscalationStep> steps = Steps();
    if (curStep_ < 0 || curStep_ >= steps.size())
        return 0;
    const EscalationStep& s = steps[curStep_];
    switch (field) {
    case StepField::AfterMinutes: return s.afterMinutes;
    case StepField::RepeatMinutes: return s.repeatMinutes;
    case StepField::RepeatCount: return s.repeatCount;
    }
    return 0;
}

// Negative values are stored as 0; the change goes to the edited copy and is written only by Save.
void EventSettingsModel::SetStepValue(StepField field, int value)
{
    if (curEvent_ < 0 || !master_ || !alarmTables_ || curStep_ < 0 || curStep_ >= Steps().size())
        return;
    EscalationStep& s = editAlarmSettings().steps[curStep_];
    const int v = std::max(0, value);
    switch (field) {
    case StepField::AfterMinutes: s.afterMinutes = v; break;
    case StepField::RepeatMinutes: s.repeatMinutes = v; break;
    case StepField::RepeatCount: s.repeatCount = v; break;
    }
    stepsChanged();
}

// Task ids are shown as task names. An id that is no task key is shown as the id itself, so "4,9"
// without a task 9 gives "<name of task 4>, 9".
QString EventSettingsModel::stepTasksText(const EscalationStep& step) const
{
    QStringList names;
    for (const QString& id : SplitIdList(step.taskList)) {
        const int r = tasks_.RowOfKey(id.toInt());
        names << (r < 0 ? id : tasks_.Text(r, QStringLiteral("Task_name")).trimmed());
    }
    return names.join(QStringLiteral(", "));
}

// Checks each step against the one before it and reports only the first problem found, with the
// step numbered from 1.
QString EventSettingsModel::stepProblem(const QList<EscalationStep>& steps) const
{
    for (int i = 0; i < steps.size(); ++i) {
        switch (CheckEscalationStep(steps[i], i > 0 ? &steps[i - 1] : nullptr)) {
        case StepProblem::None: break;
        case StepProblem::NoTasks: return Fmt("errEvsStepNoTasks", i + 1);
        case StepProblem::BeforePrevious: return Fmt("errEvsStepBeforePrevious", i + 1);
        case StepProblem::RepeatWithoutInterval: return Fmt("errEvsStepRepeatNoInterval", i + 1);
        }
    }
    return {};
}

QString EventSettingsModel::StepProblemText() const { return stepProblem(Steps()); }

// Only what differs from the stored settings is written, field by field. An event no longer in the
// rows is skipped. Steps are renumbered, given the event id and have their task lists normalised
// before the event's whole step list is replaced. The first failure returns false at once, and
// Save's change then reports failure.
bool EventSettingsModel::writeAlarmEdits(AuditBatch& b, QString* error)
{
    for (const auto& [id, a] : alarmEdits_) {
        const auto s = storedAlarms_.find(id);
        const AlarmSettings was = s == storedAlarms_.end() ? AlarmSettings{} : s->second;
        if (a == was)
            continue;
        const int row = events_.RowOfKey(id);
        if (row < 0)
            continue; // deleted meanwhile: its settings went with it
        const QString name = events_.Text(row, QStringLiteral("Event_name"));
        if (a.needsAck != was.needsAck && !AlarmTable::SetEventNeedsAck(b, id, name, a.needsAck, error))
            return false;
        if (a.retroNotify != was.retroNotify
            && !AlarmTable::SetEventNotifiesRetrospective(b, id, name, a.retroNotify, error))
            return false;
        if (a.steps != was.steps) {
            QList<EscalationStep> steps = a.steps;
            for (int i = 0; i < steps.size(); ++i) {
                steps[i].eventId = id;
                steps[i].stepNo = i + 1;
                steps[i].taskList = NormaliseTaskIdList(steps[i].taskList);
            }
            if (!EscalationTable::ReplaceSteps(b, id, name, steps, error))
                return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- panels

void EventSettingsModel::ShowPanel(int index)
{
    // An index outside 0..PanelCount-1 is ignored.
    if (index < 0 || index >= PanelCount)
        return;
    openPanel_ = index;
    Q_EMIT changed();
}

// Folding the open panel opens the next one, wrapping from the last back to 0; folding any other
// panel does nothing.
void EventSettingsModel::FoldPanel(int index)
{
    if (index == openPanel_)
        ShowPanel((index + 1) % PanelCount);
}

// Clicking the open panel's header folds it, which opens the next panel; clicking any other header
// opens that panel.
void EventSettingsModel::TogglePanel(int index)
{
    if (index == openPanel_)
        FoldPanel(index);
    else
        ShowPanel(index);
}

// ---------------------------------------------------------------- split

bool EventSettingsModel::SplitEnabled() const
{
    // A split needs a visible event area, at least one comma in Sensor_list (so two or more ids)
    // and an activation condition that shows thresholds.
    return AreaVisible(EvsPage::Events) && events_.Text(curEvent_, kSensorList).contains(u',')
        && showsThresholds(events_.Int(curEvent_, QStringLiteral("Condition_type_code"), 1));
}

QString EventSettingsModel::SplitHelpCaption() { return Msg("labEvsSplitHelpCaption"); }

QString EventSettingsModel::SplitHelpText() { return Msg("msgEvsSplitHelp"); }

void EventSettingsModel::Split()
{
    // The in-memory values are copied, so edits not yet saved go into the copies.
    if (!SplitEnabled() || !services_.connection)
        return;
    const int row = curEvent_;
    // Every column of the event but its key and the retired "Limit", as the window holds it.
    QStringList columns;
    for (const QString& f : events_.FieldNames())
        if (f.compare(kEventId, Qt::CaseInsensitive) != 0 && f.compare(QLatin1String("Limit"), Qt::CaseInsensitive) != 0)
            columns << f;
    const QString name = events_.Text(row, QStringLiteral("Event_name"));
    QList<QList<QPair<QString, QVariant>>> copies;
    QStringList copyNames;
    // One copy per sensor in Sensor_list, named after the event and the sensor. Both sensor lists
    // of a copy hold just that sensor. Example: "Temp" with "3,7", where sensor 7 is named "Hall",
    // gives a copy "Temp [Hall]" with Sensor_list and Sensor_list2 set to "7".
    for (const QString& s : SplitIdList(events_.Text(row, kSensorList))) {
        const int at = sensorIds_.indexOf(s.toInt());
        if (at < 0) {
            // No such sensor: nothing to copy for it.
            LogLine(Fmt("msgEvsSplitNoSensor", s));
            continue;
        }
        QList<QPair<QString, QVariant>> values;
        const QString copyName = name + QStringLiteral(" [") + sensorNames_[at] + u']';
        for (const QString& column : columns) {
            QVariant v = events_.Value(row, column);
            if (column.compare(QLatin1String("Event_name"), Qt::CaseInsensitive) == 0)
                v = copyName;
            else if (column.compare(kSensorList, Qt::CaseInsensitive) == 0
                     || column.compare(kSensorList2, Qt::CaseInsensitive) == 0)
                v = s;
            values.append({column, v});
        }
        copies.append(values);
        copyNames << copyName;
    }
    // The copies and the window's other edits are one change.
    QString error;
    // The copies are inserted first, then the pending row edits, all inside one change.
    const bool ok = RunDesktopChange(
        *services_.connection,
        [&](AuditBatch& b, QString* e) {
            for (int i = 0; i < copies.size(); ++i)
                if (!b.InsertRow(QStringLiteral("Event"), kEventId, copyNames[i], copies[i], nullptr, e))
                    return false;
            // The && chain stops at the first failing write, and that failure makes the whole
            // change report false.
            return events_.WriteUpdates(b, e) && tasks_.WriteUpdates(b, e) && thresholds_.WriteUpdates(b, e);
        },
        &error);
    if (ok) {
        events_.UpdatesWritten();
        tasks_.UpdatesWritten();
        thresholds_.UpdatesWritten();
    } else {
        if (!error.isEmpty())
            showError(error);
        return; // nothing was copied; the edits stay held
    }
    // Save writes the pending alarm edits and re-reads every set, so the copies appear in the
    // grid.
    Save();
}

// ---------------------------------------------------------------- new and delete

bool EventSettingsModel::insertRow(const QString& table, const QString& keyField,
                                   const QList<QPair<QString, QVariant>>& fields, const QString& errorText)
{
    // The first field's value names the new row in the audit trail, for example the new event's
    // name or a threshold's "30".
    QString error;
    if (RunDesktopChange(
            *services_.connection,
            [&](AuditBatch& b, QString* e) {
                return b.InsertRow(table, keyField, fields.value(0).second.toString(), fields, nullptr, e);
            },
            &error))
        return true;
    // An empty error means nothing is logged: only a failure with a message reaches the log, with
    // the page's own error text in front when given.
    if (!error.isEmpty())
        LogLine(errorText.isEmpty() ? Fmt("msgSQLErrorOccured", error) : QStringLiteral("%1 %2").arg(errorText, error),
                true);
    return false;
}

// New events are inserted at once rather than held as pending edits; the event is then re-read,
// selected and announced by its key.
void EventSettingsModel::NewEvent()
{
    if (!master_ || !services_.connection)
        return;
    const QSet<int> before = keysOf(events_);
    if (!insertRow(QStringLiteral("Event"), kEventId, {{QStringLiteral("Event_name"), Msg("labNewEvent")}},
                   Msg("errAddingEvent")))
        return;
    reloadEvents();
    // Alarm settings are re-read so the new event gets its stored entry and compares as unchanged.
    loadAlarmSettings();
    // If the new row cannot be told apart, the selection stays where reloadEvents put it, falling
    // back to the first row.
    const int row = insertedRow(events_, before);
    if (row >= 0) {
        curEvent_ = row;
        notice_ = Fmt("msgEvsNewEventStored", events_.Key(row));
    } else if (curEvent_ < 0 && !events_.Empty()) {
        curEvent_ = 0;
    }
    refreshEvent();
}

// Deletion takes effect at once after the question. The acknowledgement switch and the steps are
// removed in the same change when the alarm tables exist, and an empty error (a cancelled reason
// or signature) shows nothing.
void EventSettingsModel::DeleteEvent()
{
    if (!master_ || curEvent_ < 0 || !services_.connection)
        return;
    if (AskQuestion(Msg("msgRUSDeletingEvent"), DialogButton::Yes | DialogButton::No, QStringLiteral("Corvalux")) != mrYes)
        return;
    const int id = events_.Key(curEvent_);
    const QString name = events_.Text(curEvent_, QStringLiteral("Event_name"));
    QString error;
    if (!RunDesktopChange(
            *services_.connection,
            [&](AuditBatch& b, QString* e) {
                // The event's acknowledgement switch and escalation steps go with it.
                return b.DeleteRow(QStringLiteral("Event"), kEventId, id, name, e)
                    && (!alarmTables_
                        || (AlarmTable::DropEventNeedsAck(b, id, name, e)
                            && EscalationTable::ReplaceSteps(b, id, name, {}, e)));
            },
            &error)
        && !error.isEmpty())
        ShowMessageBox(Fmt("errDeletingEvent", error));
    // The event's alarm edits are dropped and everything is re-read, whether or not the deletion
    // was written.
    alarmEdits_.erase(id);
    reloadEvents();
    loadAlarmSettings();
    refreshEvent();
}

// A new threshold is inserted at once with Threshold_value 30 and is then selected and announced
// by its key.
void EventSettingsModel::NewThreshold()
{
    if (!master_ || !services_.connection)
        return;
    const QSet<int> before = keysOf(thresholds_);
    if (!insertRow(QStringLiteral("Threshold"), kThresholdId, {{QStringLiteral("Threshold_value"), 30}}, QString()))
        return;
    reloadThresholds();
    const int row = insertedRow(thresholds_, before);
    if (row >= 0) {
        curThreshold_ = row;
        notice_ = Fmt("msgEvsNewThresholdStored", thresholds_.Key(row));
    } else if (curThreshold_ < 0 && !thresholds_.Empty()) {
        curThreshold_ = 0;
    }
    Q_EMIT changed();
}

// The in-memory event rows, including unsaved edits, are checked first. The database is checked
// next, and a query that fails to open counts as in use, which refuses the deletion.
bool EventSettingsModel::ThresholdInUse(int thresholdId) const
{
    for (int r = 0; r < events_.RowCount(); ++r)
        for (const QString& f : {kThresholdId, kThresholdId2}) {
            const QVariant v = events_.Value(r, f);
            if (!v.isNull() && v.toInt() == thresholdId)
                return true;
        }
    if (!services_.connection)
        return false;
    // Rows written by another instance since the window read them count as well.
    std::unique_ptr<TpSQLQuery> q = NewPlainQuery(
        *services_.connection,
        QStringLiteral("SELECT COUNT(*) FROM Event WHERE Threshold_id = :a OR Threshold_id2 = :b"));
    q->SetParam(QStringLiteral("a"), thresholdId);
    q->SetParam(QStringLiteral("b"), thresholdId);
    return !q->Open() || q->Value(0).toInt() > 0;
}

// The row is marked deleted before the question, so the grid already shows it gone.
void EventSettingsModel::DeleteThreshold()
{
    if (!master_ || curThreshold_ < 0 || !services_.connection)
        return;
    const int id = thresholds_.Key(curThreshold_);
    thresholds_.DeleteRow(curThreshold_);
    thresholdGrid_->reset();
    if (AskQuestion(Msg("msgDeleteThresholdDialog"), DialogButton::Yes | DialogButton::No, QStringLiteral("Corvalux"))
        == mrYes) {
        // The local database file does not enforce the events' references to their
        // thresholds: the refusal must not depend on it.
        QString error;
        // ApplyUpdates writes every pending threshold change, not only this deletion. When the
        // threshold is in use, or the write fails, the deletion is undone and the row comes back
        // on the re-read.
        if (ThresholdInUse(id) || !thresholds_.ApplyUpdates(*services_.connection, &error)) {
            thresholds_.ForgetDeletions();
            ShowMessageBox(Msg("msgThreshCannotBeDeletedDlg"));
        }
    } else {
        // Answering No forgets every pending change of the thresholds set, along with the
        // deletion.
        thresholds_.CancelUpdates();
    }
    reloadThresholds();
    Q_EMIT changed();
}

// A new task is inserted at once; the selectors are refilled so they offer it.
void EventSettingsModel::NewTask()
{
    if (!master_ || !services_.connection)
        return;
    const QSet<int> before = keysOf(tasks_);
    // The message in the language of the interface, not the one the table was created in.
    if (!insertRow(QStringLiteral("Task"), QStringLiteral("Task_id"),
                   {{QStringLiteral("Task_name"), Msg("labNewTask")}, {QStringLiteral("Message_text"), Msg("msgDefaultAlarmText")}},
                   QString()))
        return;
    reloadTasks();
    const int row = insertedRow(tasks_, before);
    if (row >= 0) {
        curTask_ = row;
        notice_ = Fmt("msgEvsNewTaskStored", tasks_.Key(row));
    } else if (curTask_ < 0 && !tasks_.Empty()) {
        curTask_ = 0;
    }
    fillTaskLists();
    refreshEvent();
}

// After the question the task is deleted through the tasks set's own ApplyUpdates, which writes
// any other pending task edits with it.
void EventSettingsModel::DeleteTask()
{
    if (!master_ || curTask_ < 0 || !services_.connection)
        return;
    if (AskQuestion(Msg("msgDeleteTaskDialog"), DialogButton::Yes | DialogButton::No, QStringLiteral("Corvalux")) != mrYes)
        return;
    tasks_.DeleteRow(curTask_);
    tasks_.ApplyUpdates(*services_.connection); // a failure leaves the row to the next save
    reloadTasks();
    fillTaskLists();
    refreshEvent();
}

// ---------------------------------------------------------------- save and exit

void EventSettingsModel::showError(const QString& text)
{
    // The text goes both to the log and to a message box.
    LogLine(Fmt("msgSQLErrorOccured", text), true);
    ShowMessageBox(Fmt("msgSQLErrorOccured", text));
}

// Save first checks every pending step list, then tells listeners the settings changed even
// outside master mode, and only then writes. It always re-reads afterwards. Alarm settings are
// re-read only on success, so after a failure the kept alarmEdits_ are still compared with the
// settings as they were read.
bool EventSettingsModel::Save()
{
    // Steps that cannot run as set stop the whole save: nothing is written, the edits stay.
    if (master_ && alarmTables_) {
        for (const auto& [id, a] : alarmEdits_) {
            const QString problem = stepProblem(a.steps);
            const int row = events_.RowOfKey(id);
            // A problem in the steps of an event that is no longer in the rows does not stop the
            // save.
            if (!problem.isEmpty() && row >= 0) {
                ShowMessageBox(Fmt("msgEvsStepsInvalid", events_.Text(row, QStringLiteral("Event_name")), problem));
                return false;
            }
        }
    }
    notice_.clear();
    if (services_.settingsChanged)
        services_.settingsChanged();
    if (!master_ || !services_.connection)
        return true;
    TpSQLConnection& c = *services_.connection;
    QString error;
    // Events, tasks and thresholds are one save: one reason, one signature, all or nothing.
    bool ok = true;
    // With nothing pending nothing is written and the save counts as done.
    if (HasUnsavedEdits()) {
        ok = RunDesktopChange(
            c,
            [&](AuditBatch& b, QString* e) {
                return events_.WriteUpdates(b, e) && tasks_.WriteUpdates(b, e) && thresholds_.WriteUpdates(b, e)
                    && writeAlarmEdits(b, e);
            },
            &error);
        if (ok) {
            events_.UpdatesWritten();
            tasks_.UpdatesWritten();
            thresholds_.UpdatesWritten();
            alarmEdits_.clear();
        } else if (!error.isEmpty()) {
            showError(error);
        }
    }
    reloadEvents();
    if (ok)
        loadAlarmSettings();
    reloadTasks();
    fillTaskLists();
    reloadThresholds();
    refreshEvent();
    return ok;
}

// True while any set has pending row changes or any alarm edit differs from the stored settings.
bool EventSettingsModel::HasUnsavedEdits() const
{
    return events_.HasPendingChanges() || thresholds_.HasPendingChanges() || tasks_.HasPendingChanges()
        || hasAlarmEdits();
}

// Outside master mode there is nothing to keep, so the window may close at once.
bool EventSettingsModel::Exit()
{
    if (!master_)
        return true;
    // Edits held in the window are not dropped without a word: the user decides. A save
    // that did not happen (a reason or signature cancelled, a failed write) keeps the
    // window open with the edits, rather than losing what the user chose to keep.
    if (HasUnsavedEdits()
        && AskQuestion(Msg("msgSaveChanges"), DialogButton::Yes | DialogButton::No, QStringLiteral("Corvalux"))
               == mrYes) {
        if (!Save())
            return false;
    } else {
        // No pending edits, or the answer No: everything pending is discarded and re-read from the
        // database.
        events_.CancelUpdates();
        thresholds_.CancelUpdates();
        tasks_.CancelUpdates();
        alarmEdits_.clear();
        reloadEvents();
        reloadThresholds();
        reloadTasks();
    }
    // Reminds the user when the SMTP_Server global setting is blank, whichever way the window is
    // left.
    if (services_.readGlobalSetting && services_.readGlobalSetting(QStringLiteral("SMTP_Server")).trimmed().isEmpty())
        ShowMessageBox(Msg("msgDontForgetSettingMailSrvProp"));
    return true;
}

// ---------------------------------------------------------------- thresholds

void EventSettingsModel::SetCurrentThreshold(int row)
{
    // An out-of-range row keeps the current threshold selection.
    if (row >= 0 && row < thresholds_.RowCount())
        curThreshold_ = row;
    Q_EMIT changed();
}

QVariant EventSettingsModel::ThresholdValue(const QString& field) const { return thresholds_.Value(curThreshold_, field); }

// Refused without a current threshold or outside master mode. The event grid is reset too, because
// its columns show these threshold values.
void EventSettingsModel::SetThresholdField(const QString& field, const QVariant& value)
{
    if (curThreshold_ < 0 || !master_)
        return;
    thresholds_.SetValue(curThreshold_, field, value);
    Q_EMIT thresholdGrid_->dataChanged(thresholdGrid_->index(curThreshold_, 0),
                                       thresholdGrid_->index(curThreshold_, thresholdGrid_->columnCount() - 1));
    eventGrid_->reset();
}

// ---------------------------------------------------------------- tasks

void EventSettingsModel::SetCurrentTask(int row)
{
    // An out-of-range row keeps the current task selection.
    if (row >= 0 && row < tasks_.RowCount())
        curTask_ = row;
    Q_EMIT changed();
}

QVariant EventSettingsModel::TaskValue(const QString& field) const { return tasks_.Value(curTask_, field); }

// Refused without a current task or outside master mode; only the task's own grid row is
// signalled.
void EventSettingsModel::SetTaskField(const QString& field, const QVariant& value)
{
    if (curTask_ < 0 || !master_)
        return;
    tasks_.SetValue(curTask_, field, value);
    Q_EMIT taskGrid_->dataChanged(taskGrid_->index(curTask_, 0), taskGrid_->index(curTask_, taskGrid_->columnCount() - 1));
}

// A missing type code reads as 0, which has no sub-page. Examples: 4 gives Relays, 8 gives Events,
// 12 gives Command, and any code above 12 gives None.
TaskSubPage EventSettingsModel::SubPage() const
{
    if (curTask_ < 0)
        return TaskSubPage::None;
    const int code = tasks_.Int(curTask_, QStringLiteral("Task_type_code"), 0);
    if (code == 1)
        return TaskSubPage::EMail;
    if (code == 2)
        return TaskSubPage::Sms;
    if (code >= 3 && code <= 6)
        return TaskSubPage::Relays;
    if (code >= 7 && code <= 10)
        return TaskSubPage::Events;
    if (code == 11)
        return TaskSubPage::Report;
    if (code == 12)
        return TaskSubPage::Command;
    return TaskSubPage::None;
}

// The index is a position in relayIds_; membership is tested on the task's Relay_list text.
bool EventSettingsModel::RelayChecked(int index) const
{
    if (curTask_ < 0 || index < 0 || index >= relayIds_.size())
        return false;
    return SplitIdList(tasks_.Text(curTask_, QStringLiteral("Relay_list"))).contains(QString::number(relayIds_[index]));
}

// The rebuilt Relay_list keeps relayIds_ order and drops stored ids that are not relay probes.
void EventSettingsModel::SetRelayChecked(int index, bool on)
{
    if (curTask_ < 0 || index < 0 || index >= relayIds_.size())
        return;
    SetTaskField(QStringLiteral("Relay_list"),
                 idListOfChecks(relayIds_, tasks_.Text(curTask_, QStringLiteral("Relay_list")), index, on));
    Q_EMIT changed();
}

// Names in the event rows' current order, so a check-box index is a row index, not an event key.
QStringList EventSettingsModel::EventNames() const
{
    QStringList out;
    for (int r = 0; r < events_.RowCount(); ++r)
        out << events_.Text(r, QStringLiteral("Event_name")).trimmed();
    return out;
}

bool EventSettingsModel::EventChecked(int index) const
{
    if (curTask_ < 0 || index < 0 || index >= events_.RowCount())
        return false;
    return SplitIdList(tasks_.Text(curTask_, QStringLiteral("Event_list"))).contains(QString::number(events_.Key(index)));
}

// The ids follow the event rows' current order, so the Event_list that is written follows the
// current sort of the event grid.
void EventSettingsModel::SetEventChecked(int index, bool on)
{
    if (curTask_ < 0 || index < 0 || index >= events_.RowCount())
        return;
    QList<int> ids;
    for (int r = 0; r < events_.RowCount(); ++r)
        ids << events_.Key(r);
    SetTaskField(QStringLiteral("Event_list"),
                 idListOfChecks(ids, tasks_.Text(curTask_, QStringLiteral("Event_list")), index, on));
    Q_EMIT changed();
}

void EventSettingsModel::TestReport()
{
    // No report is sent without a current task or a report service.
    if (curTask_ < 0 || !services_.sendReport)
        return;
    const QString to = TaskValue(QStringLiteral("Message_destination")).toString().trimmed();
    // The period sent is report_data_count, or 24 when it is missing; the callback logs the
    // destination, the body and the outcome.
    const int hours = tasks_.Int(curTask_, QStringLiteral("report_data_count"), 24);
    services_.sendReport(to, hours, [to](bool ok, const QString& body) {
        LogLine(Fmt("msgSendingEMail", to, body) + QStringLiteral(" - ")
                    + Msg(ok ? "msgMessageSent" : "msgSendingEMailFailed"),
                true);
    });
}

} // namespace cvx
