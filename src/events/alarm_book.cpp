/*
 * Keeps a database row for each activation of an alarm-type event, and drives escalation, shelving
 * and acknowledgement notices from a periodic Tick. Raised opens a row and an Escalating entry
 * keyed by the row id. Cleared closes both and tells the escalation's recipients the all-clear.
 * Tick reads the shelves, reports late acknowledgements and runs escalation steps that are due.
 * KeepRuntime and TakeUpAfterLoad bracket a reload: runtime state is kept by event id and handed
 * back, and on the first load of a process the open rows bring their events back active and
 * rebuild escalation from the recorded notifications.
 */
#include "alarm_book.h"

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "event_engine.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/data_module.h"

#include <algorithm>

namespace cvx {

// Gives the main connection only when a data module exists, the shell reports a connection and the
// alarm table is present. Every caller takes nullptr as a reason to skip its database work.
TpSQLConnection* AlarmBook::database() const
{
    TfDM* dm = engine_.DataModule();
    if (!dm || !shellState().DbConnected || !HasAlarmTable(dm->conMainConnection))
        return nullptr;
    return &dm->conMainConnection;
}

// SetActive calls Raised after Active is set and Cleared after it is reset. So the start value
// reads the first threshold's measure type and the clear value reads the second's. The result is
// empty with no last sensor, an invalid type or a raw value equal to NoValueMarker.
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

// Only measured, sensor-die and extreme-rate events get a row. Periodic ones return at once.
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
    // Wall time is taken locally and stored in UTC, like every time this class writes.
    a.started = engine_.Time().localNow().toUTC();
    a.startValue = valueOf(e);
    a.needsAck = table.EventNeedsAck(e.Event_id);
    a.activationCount = e.ActivationCount;
    QString error;
    // If the row cannot be opened, no open_, escalation or activation-row state is made. The event
    // stays active but has no alarm.
    if (!table.Open(a, &error)) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return;
    }
    // a.id is read only after Open succeeded, so open_ never holds a row that failed.
    open_[e.Event_id] = a.id;
    Escalating& x = escalating_[a.id];
    x.eventId = e.Event_id;
    x.startTick = engine_.Time().tickMs();
    // An alarm that is shelved at birth is marked quieted. When the shelf lifts, Tick raises it
    // again instead of escalating.
    x.quieted = Shelved(e);
    // The event's own e-mail and SMS activation tasks count as notified, so they later hear the
    // acknowledgement.
    noteMessageTasks(e.Task_list, x.notifiedTasks);
    // One level-0 "activation" row is made for each task that exists, before SetActive runs the
    // tasks. RunTasks then claims each row through TakeActivationRow. A row is 0 when the
    // escalation tables are missing.
    std::map<int, qint64>& rows = activationRows_[e.Event_id];
    rows.clear();
    for (int taskId : e.Task_list.ids())
        if (engine_.FindTask(taskId))
            rows[taskId] = recordNotification(a.id, 0, taskId, QStringLiteral("activation"), QString());
}

// Each row is handed out once, because the entry is erased. An event's inner map is dropped when
// it empties, so activationRows_ never keeps empty maps.
qint64 AlarmBook::TakeActivationRow(int eventId, int taskId)
{
    const auto e = activationRows_.find(eventId);
    if (e == activationRows_.end())
        return 0;
    const auto t = e->second.find(taskId);
    if (t == e->second.end())
        return 0;
    const qint64 row = t->second;
    e->second.erase(t);
    if (e->second.empty())
        activationRows_.erase(e);
    return row;
}

void AlarmBook::Outcome(qint64 row, const QString& outcome)
{
    TpSQLConnection* db = database();
    // A row of 0 or less means no notification row was made, for example when the escalation
    // tables were absent at raise.
    if (!db || row <= 0 || !HasEscalationTables(*db))
        return;
    QString error;
    if (!EscalationTable(*db).SetOutcome(row, outcome, &error))
        LogLine(Fmt("msgSQLErrorOccured", error), true);
}

// The notification row is recorded first and made known to the engine only around send(). Whatever
// the task records is tied to this alarm. Setting 0 afterwards stops later task runs from being
// counted against it.
template <typename Send>
void AlarmBook::notify(qint64 alarmId, int level, int taskId, const QString& kind, Send send)
{
    engine_.SetNotificationRow(recordNotification(alarmId, level, taskId, kind, QString()), alarmId);
    send();
    engine_.SetNotificationRow(0);
}

void AlarmBook::RecordRetrospective(TEvent& e, int sensorId, const QDateTime& started, double startValue,
                                    const QDateTime& cleared, double clearValue)
{
    TpSQLConnection* db = database();
    if (!db)
        return;
    AlarmTable table(*db);
    QString error;
    // The overlap check uses UTC bounds, the same as the rows it compares with.
    const bool known = table.EventAlarmedDuring(e.Event_id, started.toUTC(), cleared.toUTC(), &error);
    if (!error.isEmpty()) {
        // Unsure whether it is known: a second alarm is worse than a late one.
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return;
    }
    if (known)
        return;
    AlarmRecord a;
    a.eventId = e.Event_id;
    a.eventName = e.Event_name;
    a.sensorIds = e.Sensor_list.commaText();
    a.sensorId = sensorId;
    a.started = started.toUTC();
    a.startValue = startValue;
    a.needsAck = table.EventNeedsAck(e.Event_id);
    a.retrospective = true;
    // The row is opened and cleared at once, so a retrospective alarm never enters open_ or
    // escalation.
    if (!table.Open(a, &error) || !table.Clear(a.id, cleared.toUTC(), clearValue, &error)) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return;
    }
    const TProbe* s = engine_.Probes().FindSensor(sensorId);
    const QString from = FormatDateTimeText(started.toLocalTime());
    const QString to = FormatDateTimeText(cleared.toLocalTime());
    if (!table.EventNotifiesRetrospective(e.Event_id)) {
        e.Log(Fmt("msgAlarmRetrospectiveRecordedOnly", from, to));
        return;
    }
    // If the sensor is no longer found, the notice names it by its numeric id.
    const QString text = Fmt("msgAlarmRetrospectiveNotice", e.Event_name, s ? s->Name : QString::number(sensorId), from,
                             ShortestDecimalText(startValue), to, ShortestDecimalText(clearValue));
    e.Log(text);
    // Relays and programs act on the present; for an alarm that is over only people hear.
    const bool shelved = Shelved(e);
    std::set<int> told;
    for (int taskId : e.Task_list.ids()) {
        TTask* task = engine_.FindTask(taskId);
        if (!task || (task->Task_type_code != ttEMail && task->Task_type_code != ttSms))
            continue;
        // Shelved tasks get a row with the shelved outcome but stay out of told. They therefore
        // never hear the acknowledgement either.
        if (shelved) {
            recordNotification(a.id, 0, taskId, QStringLiteral("retrospective"), NotificationShelved);
            continue;
        }
        notify(a.id, 0, taskId, QStringLiteral("retrospective"), [&] {
            const QString result = engine_.SendTaskMessage(*task, e, text);
            if (!result.isEmpty())
                e.Log(QStringLiteral("  ") + result);
        });
        told.insert(taskId);
    }
    // The alarm waits for an acknowledgement only if one is needed and someone was told.
    // tellLateAcknowledgements later finds it acknowledged and passes that on.
    if (a.needsAck && !told.empty())
        awaitingAck_[a.id] = {e.Event_id, told};
}

// The clear time is now. The value may be empty, as when a reload closes orphaned rows.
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
    // The open_ entry and the unused activation rows go first, so the event has no open alarm even
    // if the database calls below fail.
    const qint64 id = it->second;
    open_.erase(it);
    activationRows_.erase(e.Event_id);
    closeRow(id, valueOf(e));
    const auto x = escalating_.find(id);
    if (x == escalating_.end())
        return;
    TpSQLConnection* db = database();
    // The row is read back after closeRow to see whether it was acknowledged between ticks.
    const std::optional<AlarmRecord> a = db ? AlarmTable(*db).Find(id) : std::nullopt;
    // An alarm that Tick already saw acknowledged has told everyone. Otherwise, a fresh
    // acknowledgement is told now, or a cleared but unanswered alarm joins awaitingAck_ for those
    // notified.
    if (a && !x->second.acknowledged) {
        if (!a->ackUser.isEmpty())
            // Acknowledged since the last tick: told before the all-clear.
            tellAcknowledged(*a, x->second.notifiedTasks, e);
        else if (a->state == AlarmState::Cleared && !x->second.notifiedTasks.empty())
            awaitingAck_[id] = {e.Event_id, x->second.notifiedTasks};
    }
    // The all-clear goes out after any acknowledgement notice, and then the escalation entry ends.
    tellAllClear(id, x->second, e);
    escalating_.erase(x);
}

bool AlarmBook::Shelved(const TEvent& e) const
{
    // A shelf with alarmId 0 covers the whole event. Any other shelf must name the event's current
    // open alarm. Shelves are as of the last readShelves.
    const qint64 alarm = OpenAlarmOf(e.Event_id);
    for (const AlarmShelf& s : shelves_)
        if (s.eventId == e.Event_id && (s.alarmId == 0 || s.alarmId == alarm))
            return true;
    return false;
}

void AlarmBook::readShelves()
{
    TpSQLConnection* db = database();
    // Without a connection or tables nothing is shelved. A failed query keeps the previous list.
    if (!db || !HasEscalationTables(*db)) {
        shelves_.clear();
        return;
    }
    QString error;
    QList<AlarmShelf> now = EscalationTable(*db).ShelvesInForce(engine_.Time().localNow().toUTC(), &error);
    if (!error.isEmpty()) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return; // the last known shelves stay in force
    }
    shelves_ = now;
}

int AlarmBook::LevelOf(qint64 alarmId) const
{
    const auto it = escalating_.find(alarmId);
    // This is nextStep, the number of steps reached. For example, after steps 0 and 1 have run it
    // gives 2.
    return it == escalating_.end() ? 0 : it->second.nextStep;
}

void AlarmBook::noteMessageTasks(const IdList& tasks, std::set<int>& into) const
{
    // Only tasks that still exist and send e-mail or SMS are added.
    for (int id : tasks.ids())
        if (const TTask* t = engine_.FindTask(id); t && (t->Task_type_code == ttEMail || t->Task_type_code == ttSms))
            into.insert(id);
}

// Gives the new notification row id. It gives 0 without escalation tables or when Record fails,
// and callers pass that 0 along as "no row".
qint64 AlarmBook::recordNotification(qint64 alarmId, int level, int taskId, const QString& kind, const QString& outcome)
{
    TpSQLConnection* db = database();
    if (!db || !HasEscalationTables(*db))
        return 0;
    QString error;
    qint64 row = 0;
    if (!EscalationTable(*db).Record({alarmId, engine_.Time().localNow().toUTC(), level, taskId, kind, outcome}, &error,
                                     &row))
        LogLine(Fmt("msgSQLErrorOccured", error), true);
    return row;
}

void AlarmBook::runStep(qint64 alarmId, Escalating& x, TEvent& e, int stepIndex)
{
    // steps_ is indexed by event id and then by position. Tick only passes an index below that
    // list's size.
    const EscalationStep& step = steps_[x.eventId][stepIndex];
    const IdList tasks(step.taskList);
    e.Log(Fmt("msgAlarmEscalated", step.stepNo));
    for (int taskId : tasks.ids()) {
        TTask* task = engine_.FindTask(taskId);
        if (!task)
            continue;
        // Each task of the step runs, whatever its type. The notification's level is the step's
        // stepNo.
        notify(alarmId, step.stepNo, taskId, QStringLiteral("escalation"), [&] {
            const QString result = engine_.RunTask(*task, e);
            if (!result.isEmpty())
                e.Log(QStringLiteral("  ") + result);
        });
        // Every task that ran joins escalationTasks. tellAllClear later keeps only the message
        // tasks.
        x.escalationTasks.insert(taskId);
    }
    noteMessageTasks(tasks, x.notifiedTasks);
    // lastRunTick drives the repeat interval of the last step reached.
    x.lastRunTick = engine_.Time().tickMs();
}

// The acknowledger and the comment go into one text that is logged and sent to each task that
// still exists. The send results are not logged.
void AlarmBook::tellAcknowledged(const AlarmRecord& a, const std::set<int>& tasks, TEvent& e)
{
    const QString text = Fmt("msgAlarmAcknowledgedNotice", e.Event_name, a.ackUser, a.ackComment);
    e.Log(text);
    for (int taskId : tasks)
        if (TTask* task = engine_.FindTask(taskId))
            notify(a.id, 0, taskId, QStringLiteral("acknowledged"), [&] { engine_.SendTaskMessage(*task, e, text); });
}

// Acknowledgement and all-clear rows and shelved outcomes are skipped, so only notices that
// reached people about the alarm itself count. Tasks that are gone or are not e-mail or SMS drop
// out.
std::set<int> AlarmBook::toldTasks(qint64 alarmId) const
{
    std::set<int> told;
    TpSQLConnection* db = database();
    if (!db || !HasEscalationTables(*db))
        return told;
    for (const AlarmNotification& n : EscalationTable(*db).Notifications(alarmId)) {
        if (n.kind == QStringLiteral("acknowledged") || n.kind == QStringLiteral("all clear")
            || n.outcome == NotificationShelved)
            continue;
        if (const TTask* t = engine_.FindTask(n.taskId); t && (t->Task_type_code == ttEMail || t->Task_type_code == ttSms))
            told.insert(n.taskId);
    }
    return told;
}

void AlarmBook::tellLateAcknowledgements()
{
    TpSQLConnection* db = database();
    if (!db)
        return;
    QString error;
    // The query returns the alarms that are still unacknowledged. An awaited alarm absent from it
    // counts as answered.
    const QList<AlarmRecord> waiting = AlarmTable(*db).Unacknowledged(&error);
    if (!error.isEmpty()) {
        LogLine(Fmt("msgSQLErrorOccured", error), true);
        return; // asked again at the next tick
    }
    std::set<qint64> still;
    for (const AlarmRecord& a : waiting)
        still.insert(a.id);
    for (auto it = awaitingAck_.begin(); it != awaitingAck_.end();) {
        if (still.count(it->first)) {
            ++it;
            continue;
        }
        // The entry ends even when the row or event is gone or no acknowledger is recorded. In
        // that case nobody is told.
        const std::optional<AlarmRecord> a = AlarmTable(*db).Find(it->first);
        if (TEvent* e = engine_.FindEvent(it->second.eventId); a && e && !a->ackUser.isEmpty())
            tellAcknowledged(*a, it->second.told, *e);
        it = awaitingAck_.erase(it);
    }
}

void AlarmBook::tellAllClear(qint64 alarmId, Escalating& x, TEvent& e)
{
    // The event's own closing tasks tell its own people; those the escalation reached
    // hear it here, once each.
    std::set<int> told;
    // The closing tasks are pre-seeded as told, so a task in both lists does not get a second
    // all-clear.
    for (int taskId : e.Task_list2.ids())
        told.insert(taskId);
    const QString text = Fmt("msgAlarmAllClearNotice", e.Event_name);
    for (int taskId : x.escalationTasks) {
        TTask* task = engine_.FindTask(taskId);
        if (!task || told.count(taskId) || (task->Task_type_code != ttEMail && task->Task_type_code != ttSms))
            continue;
        notify(alarmId, 0, taskId, QStringLiteral("all clear"), [&] { engine_.SendTaskMessage(*task, e, text); });
        told.insert(taskId);
    }
}

void AlarmBook::Tick()
{
    // Shelves are read first, so Shelved answers from this tick's list.
    readShelves();
    if (!awaitingAck_.empty())
        tellLateAcknowledgements();
    if (escalating_.empty())
        return;
    TpSQLConnection* db = database();
    const qint64 now = engine_.Time().tickMs();
    for (auto& [alarmId, x] : escalating_) {
        if (x.acknowledged)
            continue;
        TEvent* e = engine_.FindEvent(x.eventId);
        if (!e)
            continue;
        // Whoever acknowledged, wherever: the row says so.
        if (db) {
            // The row is read each tick for each unacknowledged alarm. Acknowledged or Closed ends
            // the escalation and sends the notice once.
            const std::optional<AlarmRecord> a = AlarmTable(*db).Find(alarmId);
            if (a && (a->state == AlarmState::Acknowledged || a->state == AlarmState::Closed)) {
                x.acknowledged = true;
                tellAcknowledged(*a, x.notifiedTasks, *e);
                continue;
            }
        }
        // On the shelf nobody is called; taken off it still unanswered, it is raised again.
        if (Shelved(*e)) {
            x.quieted = true;
            continue;
        }
        // The first tick after a shelf lifts with the alarm still open sends the activation
        // messages again. The escalation then restarts from step 0 with its clock reset to now.
        if (x.quieted) {
            x.quieted = false;
            e->RaiseAgain();
            x.startTick = now;
            x.nextStep = 0;
            x.repeatsDone = 0;
            continue;
        }
        const QList<EscalationStep>& steps = steps_[x.eventId];
        // Elapsed time is in minutes from the escalation's start tick.
        const double minutes = double(now - x.startTick) / 60000.0;
        bool ran = false;
        // Several steps may run in one tick. With afterMinutes 0, 5 and 10 and nextStep 0, a tick
        // at minute 12 runs all three, as after a restart with a back-dated start.
        while (x.nextStep < steps.size() && minutes >= steps[x.nextStep].afterMinutes) {
            runStep(alarmId, x, *e, x.nextStep);
            ++x.nextStep;
            x.repeatsDone = 0;
            ran = true;
        }
        // Repeats happen only on a tick with no new step and after at least one step has run.
        if (ran || x.nextStep == 0)
            continue;
        const EscalationStep& last = steps[x.nextStep - 1];
        // The last step reached repeats every repeatMinutes after its previous run, up to
        // repeatCount times. With 10 minutes and a count of 2, it repeats at 10 and 20 minutes
        // after the first run, then stops.
        if (last.repeatMinutes > 0 && x.repeatsDone < last.repeatCount
            && now - x.lastRunTick >= qint64(last.repeatMinutes) * 60000) {
            runStep(alarmId, x, *e, x.nextStep - 1);
            ++x.repeatsDone;
        }
    }
}

void AlarmBook::takeUpEscalation(qint64 alarmId, int eventId, const QDateTime& startedUtc)
{
    // An alarm already escalating is left as it is.
    if (escalating_.count(alarmId))
        return;
    Escalating& x = escalating_[alarmId];
    x.eventId = eventId;
    const qint64 now = engine_.Time().tickMs();
    const QDateTime wallNow = engine_.Time().localNow().toUTC();
    // The start is back-dated by the wall time since the row started, at least 0. A row started 7
    // minutes ago gives startTick = now − 420000, so a 5-minute step is due at the next tick.
    x.startTick = now - std::max<qint64>(0, startedUtc.msecsTo(wallNow));
    if (const TEvent* e = engine_.FindEvent(eventId))
        noteMessageTasks(e->Task_list, x.notifiedTasks);
    TpSQLConnection* db = database();
    if (!db)
        return;
    if (const std::optional<AlarmRecord> a = AlarmTable(*db).Find(alarmId))
        x.acknowledged = a->state == AlarmState::Acknowledged;
    if (!HasEscalationTables(*db))
        return;
    // What was sent before the restart: the level reached, its runs, who heard it. The
    // tasks of one run share its time.
    std::map<int, std::set<QDateTime>> runs;
    for (const AlarmNotification& n : EscalationTable(*db).Notifications(alarmId)) {
        if (n.kind != QStringLiteral("escalation"))
            continue;
        runs[n.level].insert(n.sent);
        x.escalationTasks.insert(n.taskId);
        if (const TTask* t = engine_.FindTask(n.taskId); t && (t->Task_type_code == ttEMail || t->Task_type_code == ttSms))
            x.notifiedTasks.insert(n.taskId);
    }
    if (!runs.empty()) {
        // The highest level recorded becomes nextStep. Its count of distinct send times, less the
        // first run, becomes repeatsDone: three times give 2. The latest time back-dates
        // lastRunTick.
        const auto& [level, times] = *runs.rbegin();
        x.nextStep = level;
        x.repeatsDone = int(times.size()) - 1;
        x.lastRunTick = now - std::max<qint64>(0, times.rbegin()->msecsTo(wallNow));
    }
}

void AlarmBook::KeepRuntime()
{
    // The shell's stop already kept them; the reload that follows finds no events.
    if (engine_.Events.empty())
        return;
    kept_.clear();
    keptHolds_.clear();
    // Every event's runtime is kept by id, whether active or not.
    for (const auto& e : engine_.Events)
        kept_[e->Event_id] = e->SaveRuntime();
    // Relay locks are keyed by the locking event's id as text. They are turned into an event id →
    // sensor ids map.
    for (const auto& s : engine_.Probes().Sensors)
        for (auto it = s->RelayLocks.cbegin(); it != s->RelayLocks.cend(); ++it)
            keptHolds_[it.key().toInt()].append(s->Id);
    // haveKept_ tells TakeUpAfterLoad that kept_ belongs to this reload.
    haveKept_ = true;
}

// Uses the same event-id key that ReleaseHolds removes. Only relay-type sensors that still exist
// take a hold.
void AlarmBook::holdRelays(TEvent& e, const QList<int>& sensorIds)
{
    const QString key = QString::number(e.Event_id);
    for (int id : sensorIds) {
        TProbe* s = engine_.Probes().FindSensor(id);
        if (s && isRelaySensorType(s->SensorType))
            s->RelayLocks.insert(key, RelayLockEntry{e.Event_id, e.Event_name});
    }
}

// Reads shelves and escalation steps first. It then restores kept state, takes up open rows once
// per process, closes alarms without an active event, drops stale escalation and locks, and
// finally forgets the kept state.
void AlarmBook::TakeUpAfterLoad()
{
    readShelves();
    steps_.clear();
    if (TpSQLConnection* db = database(); db && HasEscalationTables(*db)) {
        QString error;
        steps_ = EscalationTable(*db).AllSteps(&error);
        if (!error.isEmpty())
            LogLine(Fmt("msgSQLErrorOccured", error), true);
    }
    for (const auto& e : engine_.Events) {
        // Without kept state, nothing is restored here.
        const auto it = haveKept_ ? kept_.find(e->Event_id) : kept_.end();
        if (it == kept_.end())
            continue;
        EventRuntime r = it->second;
        // An unused event comes back inactive, so the loop below closes its alarm.
        if (!e->Event_is_used)
            r.active = false;
        e->RestoreRuntime(r);
        if (e->Active)
            holdRelays(*e, keptHolds_[e->Event_id]);
    }

    // A new process: the alarms open when the last one stopped are still open.
    if (!readOpenRows_ && database()) {
        // The flag is set before the query, so a failed read is not retried on later reloads.
        readOpenRows_ = true;
        QString error;
        const QList<AlarmRecord> rows = AlarmTable(*database()).OpenAlarms(&error);
        if (!error.isEmpty())
            LogLine(Fmt("msgSQLErrorOccured", error), true);
        for (const AlarmRecord& row : rows) {
            TEvent* e = engine_.FindEvent(row.eventId);
            if (!e || !e->Event_is_used || open_.count(row.eventId))
                continue; // closed below, or a second open row of one event
            // An event not already active resumes from the row's start and activation count. Its
            // relay holds and event locks are applied again without running its tasks.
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
            // The escalation entry is rebuilt from recorded notifications, back-dated to the row's
            // start.
            takeUpEscalation(row.id, row.eventId, row.started);
        }
        // Every row not taken above, such as a second row of one event or a row of a missing or
        // unused event, is closed with no value.
        for (const AlarmRecord& row : rows) {
            const auto taken = open_.find(row.eventId);
            if (taken == open_.end() || taken->second != row.id)
                closeRow(row.id, std::nullopt);
        }
        // Alarms that cleared unanswered: whoever heard of them hears the acknowledgement.
        QString ackError;
        for (const AlarmRecord& row : AlarmTable(*database()).Unacknowledged(&ackError)) {
            // Only cleared rows not already awaited are considered. They wait only if the
            // notifications show someone was told.
            if (row.state != AlarmState::Cleared || awaitingAck_.count(row.id))
                continue;
            std::set<int> told = toldTasks(row.id);
            if (!told.empty())
                awaitingAck_[row.id] = {row.eventId, std::move(told)};
        }
        if (!ackError.isEmpty())
            LogLine(Fmt("msgSQLErrorOccured", ackError), true);
    }

    // Open alarms whose event is gone, unused or no longer active end here.
    for (auto it = open_.begin(); it != open_.end();) {
        const TEvent* e = engine_.FindEvent(it->first);
        if (e && e->Active) {
            ++it;
            continue;
        }
        // Closed with no value, because no current measurement applies.
        closeRow(it->second, std::nullopt);
        it = open_.erase(it);
    }

    // An escalation entry survives only if its alarm is still its event's open row. For example,
    // an entry for alarm 17 of event 3 goes if open_ has 20 for event 3, or nothing.
    for (auto it = escalating_.begin(); it != escalating_.end();) {
        const auto o = open_.find(it->second.eventId);
        it = o != open_.end() && o->second == it->first ? std::next(it) : escalating_.erase(it);
    }

    // Locks live while their locking event is active.
    for (const auto& e : engine_.Events)
        for (const QString& by : QStringList(e->LockedBy)) {
            const TEvent* locker = engine_.FindEvent(by.toInt());
            if (!locker || !locker->Active)
                e->LockedBy.removeAll(by);
        }

    // Kept state is used by one load only.
    kept_.clear();
    keptHolds_.clear();
    haveKept_ = false;
}

} // namespace cvx
