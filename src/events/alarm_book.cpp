#include "alarm_book.h"

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "event_engine.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/alarm_store.h"
#include "store/data_module.h"

#include <algorithm>

namespace cvx {

TpSQLConnection* AlarmBook::database() const
{
    TfDM* dm = engine_.DataModule();
    if (!dm || !shellState().DbConnected || !HasAlarmTable(dm->conMainConnection))
        return nullptr;
    return &dm->conMainConnection;
}

std::optional<double> AlarmBook::valueOf(const TEvent& e) const
{
    const int mt = e.Active ? e.Threshold1MeasureType : e.Threshold2MeasureType;
    const TProbe* s = e.LastSensor();
    if (!s || !isValidMeasureType(mt) || s->RawValues[mt] == NoValueMarker)
        return std::nullopt;
    return s->Values[mt];
}

qint64 AlarmBook::OpenAlarmOf(int eventId) const
{
    const auto it = open_.find(eventId);
    return it == open_.end() ? 0 : it->second;
}

void AlarmBook::Raised(TEvent& e)
{
    if (!IsAlarmCondition(e.Condition_type_code))
        return;
    TpSQLConnection* db = database();
    if (!db)
        return;
    AlarmTable table(*db);
    AlarmRecord a;
    a.eventId = e.Event_id;
    a.eventName = e.Event_name;
    a.sensorIds = e.Sensor_list.commaText();
    a.sensorId = std::max(0, e.LastSensorId());
    a.started = engine_.Time().localNow().toUTC();
    a.startValue = valueOf(e);
    a.needsAck = table.EventNeedsAck(e.Event_id);
    a.activationCount = e.ActivationCount;
    QString error;
    if (!table.Open(a, &error)) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return;
    }
    open_[e.Event_id] = a.id;
}

void AlarmBook::closeRow(qint64 alarmId, std::optional<double> value)
{
    TpSQLConnection* db = database();
    if (!db)
        return;
    QString error;
    if (!AlarmTable(*db).Clear(alarmId, engine_.Time().localNow().toUTC(), value, &error))
        LogLine(Fmt("msgSQLErrorOccured", error), true);
}

void AlarmBook::Cleared(TEvent& e)
{
    const auto it = open_.find(e.Event_id);
    if (it == open_.end())
        return;
    const qint64 id = it->second;
    open_.erase(it);
    closeRow(id, valueOf(e));
}

void AlarmBook::KeepRuntime()
{
    // The shell's stop already kept them; the reload that follows finds no events.
    if (engine_.Events.empty())
        return;
    kept_.clear();
    keptHolds_.clear();
    for (const auto& e : engine_.Events)
        kept_[e->Event_id] = e->SaveRuntime();
    for (const auto& s : engine_.Probes().Sensors)
        for (auto it = s->RelayLocks.cbegin(); it != s->RelayLocks.cend(); ++it)
            keptHolds_[it.key().toInt()].append(s->Id);
    haveKept_ = true;
}

void AlarmBook::holdRelays(TEvent& e, const QList<int>& sensorIds)
{
    const QString key = QString::number(e.Event_id);
    for (int id : sensorIds) {
        TProbe* s = engine_.Probes().FindSensor(id);
        if (s && isRelaySensorType(s->SensorType))
            s->RelayLocks.insert(key, RelayLockEntry{e.Event_id, e.Event_name});
    }
}

void AlarmBook::TakeUpAfterLoad()
{
    for (const auto& e : engine_.Events) {
        const auto it = haveKept_ ? kept_.find(e->Event_id) : kept_.end();
        if (it == kept_.end())
            continue;
        EventRuntime r = it->second;
        if (!e->Event_is_used)
            r.active = false;
        e->RestoreRuntime(r);
        if (e->Active)
            holdRelays(*e, keptHolds_[e->Event_id]);
    }

    // A new process: the alarms open when the last one stopped are still open.
    if (!readOpenRows_ && database()) {
        readOpenRows_ = true;
        QString error;
        const QList<AlarmRecord> rows = AlarmTable(*database()).OpenAlarms(&error);
        if (!error.isEmpty())
            LogLine(Fmt("msgSQLErrorOccured", error), true);
        for (const AlarmRecord& row : rows) {
            TEvent* e = engine_.FindEvent(row.eventId);
            if (!e || !e->Event_is_used || open_.count(row.eventId))
                continue; // closed below, or a second open row of one event
            if (!e->Active) {
                e->ResumeActivation(row.started.toLocalTime(), row.activationCount);
                for (int taskId : e->Task_list.ids()) {
                    TTask* task = engine_.FindTask(taskId);
                    if (!task)
                        continue;
                    if (task->Task_type_code == ttRelayHold) {
                        const std::vector<int> relays = task->Relay_list.ids();
                        holdRelays(*e, QList<int>(relays.begin(), relays.end()));
                    }
                    else if (task->Task_type_code == ttLockEvents)
                        for (const auto& other : engine_.Events)
                            if (task->Event_list.contains(other->Event_id))
                                other->Lock(*e);
                }
            }
            open_[row.eventId] = row.id;
        }
        for (const AlarmRecord& row : rows) {
            const auto taken = open_.find(row.eventId);
            if (taken == open_.end() || taken->second != row.id)
                closeRow(row.id, std::nullopt);
        }
    }

    // Open alarms whose event is gone, unused or no longer active end here.
    for (auto it = open_.begin(); it != open_.end();) {
        const TEvent* e = engine_.FindEvent(it->first);
        if (e && e->Active) {
            ++it;
            continue;
        }
        closeRow(it->second, std::nullopt);
        it = open_.erase(it);
    }

    // Locks live while their locking event is active.
    for (const auto& e : engine_.Events)
        for (const QString& by : QStringList(e->LockedBy)) {
            const TEvent* locker = engine_.FindEvent(by.toInt());
            if (!locker || !locker->Active)
                e->LockedBy.removeAll(by);
        }

    kept_.clear();
    keptHolds_.clear();
    haveKept_ = false;
}

} // namespace cvx
