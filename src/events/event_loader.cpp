// Loading events and tasks from the database.

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "alarm_book.h"
#include "event_engine.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/data_module.h"
#include "store/sql_query.h"

namespace cvx {

namespace {

// Reads an integer column, giving def when the value is invalid or null, so a NULL column keeps
// the engine's default and is never converted by AsInteger.
qint64 intField(const TpSQLQuery& q, const char* field, qint64 def)
{
    const QVariant v = q.Value(QString::fromLatin1(field));
    if (!v.isValid() || v.isNull())
        return def;
    return q.AsInteger(QString::fromLatin1(field), def);
}

// Same rule for flags: a NULL Event_is_used, for example, loads as true because that is the
// default passed in.
bool boolField(const TpSQLQuery& q, const char* field, bool def)
{
    const QVariant v = q.Value(QString::fromLatin1(field));
    if (!v.isValid() || v.isNull())
        return def;
    return q.AsBoolean(QString::fromLatin1(field));
}

// A null column becomes an empty string; callers trim where they need to.
QString textField(const TpSQLQuery& q, const char* field)
{
    const QVariant v = q.Value(QString::fromLatin1(field));
    return v.isNull() ? QString() : v.toString();
}

// Splits on commas, trims each piece and drops empty ones: " 8, ,12," gives "8" and "12".
QStringList commaList(const QString& text)
{
    QStringList out;
    for (const QString& p : text.split(u','))
        if (!p.trimmed().isEmpty())
            out << p.trimmed();
    return out;
}

} // namespace

// The scheduler stops first so that no tick runs against lists being rebuilt; on a non-master only
// the sensors' relay locks are cleared, its lists stay as they are and the scheduler stays
// stopped.
void EventEngine::ReloadEvents()
{
    scheduler_->stop();
    // Called before any event is freed; its counterpart TakeUpAfterLoad runs only once the new
    // events are indexed.
    alarms_->KeepRuntime();
    for (const auto& s : probes_.Sensors)
        s->RelayLocks.clear();
    if (!shellState().MasterMode)
        return;
    LoadTasks();
    FreeEvents();
    if (dm_ && shellState().DbConnected)
        loadEventsFromDatabase();
    // Runs even when nothing was loaded, so the index always matches the list just built.
    RebuildIndex();
    alarms_->TakeUpAfterLoad();
    scheduler_->start();
}

// Turns each row of qEvent into a TEvent, with defaults for NULL columns, then looks up both
// thresholds in the Threshold table, appends the event and prepares it with the log folder. If the
// query cannot open, the error is logged and Events stays empty, as FreeEvents ran before.
void EventEngine::loadEventsFromDatabase()
{
    TpSQLQuery& q = dm_->qEvent;
    QString error;
    // Closing first makes Open run the query again even if a previous load left it open.
    q.Close();
    if (!q.Open(&error)) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return;
    }
    const QString logFolder = shellState().LogFolder;
    while (!q.Eof()) {
        auto e = std::make_unique<TEvent>(*this);
        e->Event_id = int(intField(q, "Event_id", 0));
        e->Event_name = textField(q, "Event_name").trimmed();
        e->Event_is_used = boolField(q, "Event_is_used", true);
        e->Condition_type_code = int(intField(q, "Condition_type_code", 1));
        e->Condition_type_code2 = int(intField(q, "Condition_type_code2", 1));
        e->Threshold_id = int(intField(q, "Threshold_id", 0));
        e->Threshold_id2 = int(intField(q, "Threshold_id2", 0));
        e->Sustain = int(intField(q, "Sustain", 0));
        e->Sustain2 = int(intField(q, "Sustain2", 0));
        e->Sensor_list.setCommaText(textField(q, "Sensor_list"));
        e->Sensor_list2.setCommaText(textField(q, "Sensor_list2"));
        e->Task_list.setCommaText(textField(q, "Task_list"));
        e->Task_list2.setCommaText(textField(q, "Task_list2"));
        e->rate_count = int(intField(q, "rate_count", 10));
        e->Limit_enabled = boolField(q, "Limit_enabled", false);
        e->EvLimit = qint32(intField(q, "EvLimit", 2));
        e->Limit_interval = qint32(intField(q, "Limit_interval", 60));
        e->Period = int(intField(q, "Period", 1));
        e->Delay = int(intField(q, "Delay", 0));
        e->Limit_time = boolField(q, "Limit_time", false);
        e->week_days = textField(q, "week_days");
        e->hours = commaList(textField(q, "hours"));
        e->minutes = commaList(textField(q, "minutes"));
        e->use_week_days = boolField(q, "use_week_days", false);
        e->use_hours = boolField(q, "use_hours", false);
        e->use_minutes = boolField(q, "use_minutes", false);
        e->Sound_enabled = boolField(q, "Sound_enabled", false);
        e->SndFile = textField(q, "SndFile").trimmed();
        // All of this row's columns are read; the threshold lookups below need only the ids
        // already copied.
        q.Next();

        // One query per column; def is handed to QueryValue as its fallback.
        auto threshold = [this](const char* column, int id, const QVariant& def) {
            return dm_->QueryValue(
                QStringLiteral("select %1 from Threshold where Threshold_id = :tid").arg(QLatin1String(column)), id,
                def);
        };
        // Falls back when the value is null or not a number: a non-numeric Threshold_value gives
        // 100 for the first threshold.
        auto number = [](const QVariant& v, double def) {
            bool ok = false;
            const double d = v.toDouble(&ok);
            return v.isNull() || !ok ? def : d;
        };
        e->Threshold1Value = number(threshold("Threshold_value", e->Threshold_id, 100), 100);
        e->Threshold1Type = int(number(threshold("Threshold_type_code", e->Threshold_id, 1), 1));
        e->Threshold1MeasureType = int(number(threshold("Measure_type_code", e->Threshold_id, 1), 1));
        e->Threshold2Value = number(threshold("Threshold_value", e->Threshold_id2, 99), 99);
        e->Threshold2Type = int(number(threshold("Threshold_type_code", e->Threshold_id2, 2), 2));
        e->Threshold2MeasureType = int(number(threshold("Measure_type_code", e->Threshold_id2, 1), 1));

        // Prepare runs on the event now owned by Events, since the unique_ptr has been moved away.
        TEvent& added = AddEvent(std::move(e));
        added.Prepare(logFolder);
    }
    q.Close();
}

// Frees the tasks first in every case, so a non-master, a missing data module or a closed
// connection leaves no tasks at all. Rows come in Task_id order and are appended in that order; an
// open failure is logged and leaves Tasks empty.
void EventEngine::LoadTasks()
{
    FreeTasks();
    if (!shellState().MasterMode || !shellState().DbConnected || !dm_)
        return;
    TpSQLQuery q(&dm_->conMainConnection, QStringLiteral("SELECT * FROM Task ORDER BY Task_id"));
    QString error;
    if (!q.Open(&error)) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return;
    }
    while (!q.Eof()) {
        auto t = std::make_unique<TTask>();
        t->Task_name = textField(q, "Task_name").trimmed();
        t->Task_id = int(intField(q, "Task_id", 0));
        t->Task_type_code = int(intField(q, "Task_type_code", 0));
        t->Event_list.setCommaText(textField(q, "Event_list"));
        t->Relay_list.setCommaText(textField(q, "Relay_list"));
        t->Message_destination = textField(q, "Message_destination").trimmed();
        t->Message_text = textField(q, "Message_text").trimmed();
        t->exec_cmd = textField(q, "exec_cmd");
        t->exec_params = textField(q, "exec_params");
        // The number of report hours a report task asks for; 24 when the column is NULL.
        t->report_data_count = int(intField(q, "report_data_count", 24));
        AddTask(std::move(t));
        q.Next();
    }
}

} // namespace cvx
