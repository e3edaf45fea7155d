/*
 * Stores alarm escalation in three tables. Event_escalation holds the numbered steps of each
 * event, Alarm_notification logs the notifications sent for an alarm, and Alarm_shelf holds
 * periods when an alarm or a whole event is shelved. CreateEscalationTables must have run before
 * the other functions find their tables. Step and shelf changes are audited, either inside the
 * caller's batch (ReplaceSteps) or in a RunAudited call of their own, while notification rows are
 * written directly, with no audit rows. Times are stored as text made by StoredUtcText and read
 * back with FromStoredUtcText.
 */
#include "store/alarm_escalation.h"

#include "store/audit_trail.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "store/users.h"

namespace cvx {

StepProblem CheckEscalationStep(const EscalationStep& step, const EscalationStep* previous)
{
    bool anyTask = false;
    for (const QString& piece : step.taskList.split(QLatin1Char(',')))
        anyTask = anyTask || !piece.trimmed().isEmpty();
    if (!anyTask)
        return StepProblem::NoTasks;
    // A step may start at the same minute as the one before it, but not earlier. The first step
    // has no previous step and skips this check.
    if (previous && step.afterMinutes < previous->afterMinutes)
        return StepProblem::BeforePrevious;
    // An interval is needed only when the step repeats; with repeatCount 0, any repeatMinutes is
    // accepted.
    if (step.repeatCount > 0 && step.repeatMinutes <= 0)
        return StepProblem::RepeatWithoutInterval;
    return StepProblem::None;
}

bool HasEscalationTables(TpSQLConnection& c)
{
    // Only the two escalation tables are checked; Alarm_shelf plays no part in this answer.
    const QStringList tables = c.Tables();
    return tables.contains(QStringLiteral("Event_escalation"), Qt::CaseInsensitive)
        && tables.contains(QStringLiteral("Alarm_notification"), Qt::CaseInsensitive);
}

bool CreateEscalationTables(TpSQLConnection& c)
{
    // The table list is read once, and each missing table is created. Tables made before a failure
    // stay, and a later run skips them.
    const QStringList tables = c.Tables();
    // AdditionDdl receives the connection and replaces %ID% in the statement.
    if (!tables.contains(QStringLiteral("Event_escalation"), Qt::CaseInsensitive)
        && ExecuteSql(c,
                      AdditionDdl(c, QStringLiteral("CREATE TABLE Event_escalation (Escalation_id %ID%, "
                                                    "Event_id integer NOT NULL, Step_no integer NOT NULL, "
                                                    "After_minutes integer NOT NULL, Task_list varchar(1000), "
                                                    "Repeat_minutes integer NOT NULL DEFAULT 0, "
                                                    "Repeat_count integer NOT NULL DEFAULT 0)")),
                      QString())
            != 0)
        return false;
    // The index is created only together with a new Alarm_notification table, and not when
    // creating the table fails.
    if (!tables.contains(QStringLiteral("Alarm_notification"), Qt::CaseInsensitive)
        && (ExecuteSql(c,
                       AdditionDdl(c, QStringLiteral("CREATE TABLE Alarm_notification (Notification_id %ID%, "
                                                     "Alarm_id bigint NOT NULL, Sent varchar(32) NOT NULL, "
                                                     "Level integer NOT NULL, Task_id integer, Kind varchar(20), "
                                                     "Outcome varchar(500))")),
                       QString())
                != 0
            || ExecuteSql(c, QStringLiteral("CREATE INDEX Alarm_notification_alarm ON Alarm_notification (Alarm_id)"),
                          QString())
                != 0))
        return false;
    // Alarm_id defaults to 0, the value that ShelvesOf treats as a shelf of the whole event.
    if (!tables.contains(QStringLiteral("Alarm_shelf"), Qt::CaseInsensitive)
        && ExecuteSql(c,
                      AdditionDdl(c, QStringLiteral("CREATE TABLE Alarm_shelf (Shelf_id %ID%, Event_id integer NOT NULL, "
                                                    "Alarm_id bigint NOT NULL DEFAULT 0, From_time varchar(32) NOT NULL, "
                                                    "Until_time varchar(32) NOT NULL, Reason varchar(1000) NOT NULL, "
                                                    "User_name varchar(128), Ended varchar(32))")),
                      QString())
            != 0)
        return false;
    return true;
}

bool EscalationTable::Shelve(int eventId, qint64 alarmId, const QString& objectName, const QDateTime& untilUtc,
                             const QString& reason, const AuditActor& actor, const QDateTime& nowUtc, qint64* shelfId,
                             QString* error)
{
    bool ok = false;
    // A missing, non-numeric or non-positive setting gives DefaultShelveMaxHours.
    int maxHours = ReadGlobalSetting(c_, ShelveMaxHoursSetting).trimmed().toInt(&ok);
    if (!ok || maxHours <= 0)
        maxHours = DefaultShelveMaxHours;
    auto refuse = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (reason.trimmed().isEmpty())
        return refuse(QStringLiteral("shelving needs a reason"));
    if (!untilUtc.isValid() || untilUtc <= nowUtc)
        return refuse(QStringLiteral("shelving needs an end after now"));
    // With a limit of 8 hours and the time now 10:00, an end at 18:00 is accepted and one at 18:01
    // is refused.
    if (untilUtc > nowUtc.addSecs(qint64(maxHours) * 3600))
        return refuse(QStringLiteral("shelving may last at most %1 hours").arg(maxHours));
    // The trimmed reason goes both into the shelf row and into the actor, so the audit rows carry
    // it too.
    AuditActor who = actor;
    who.reason = reason.trimmed();
    QVariant key;
    const bool done = RunAudited(
        c_, who, nowUtc,
        [&](AuditBatch& b, QString* e) {
            return b.InsertRow(QStringLiteral("Alarm_shelf"), QStringLiteral("Shelf_id"), objectName,
                               {{QStringLiteral("Event_id"), eventId},
                                {QStringLiteral("Alarm_id"), alarmId},
                                {QStringLiteral("From_time"), StoredUtcText(nowUtc)},
                                {QStringLiteral("Until_time"), StoredUtcText(untilUtc)},
                                {QStringLiteral("Reason"), reason.trimmed()},
                                {QStringLiteral("User_name"), actor.user}},
                               &key, e);
        },
        error);
    // The new key is handed out only when the whole audited insert succeeded.
    if (done && shelfId)
        *shelfId = key.toLongLong();
    return done;
}

bool EscalationTable::Unshelve(qint64 shelfId, const AuditActor& actor, const QDateTime& nowUtc, QString* error)
{
    return RunAudited(
        c_, actor, nowUtc,
        [&](AuditBatch& b, QString* e) {
            // Ending a shelf fills Ended, recorded as a change from null. The row itself stays,
            // and from then on ShelvesInForce leaves it out.
            return b.UpdateRow(QStringLiteral("Alarm_shelf"), QStringLiteral("Shelf_id"), shelfId, QString(),
                               {{QStringLiteral("Ended"), QVariant(), StoredUtcText(nowUtc)}}, e);
        },
        error);
}

// A shelf counts from its From_time up to, but not including, its Until_time. The comparison is
// made in SQL on the stored text.
QList<AlarmShelf> EscalationTable::ShelvesInForce(const QDateTime& nowUtc, QString* error) const
{
    QList<AlarmShelf> out;
    TpSQLQuery q(&c_, QStringLiteral("SELECT Shelf_id, Event_id, Alarm_id, From_time, Until_time, Reason, User_name, Ended "
                                     "FROM Alarm_shelf WHERE Until_time > :now AND From_time <= :now AND Ended IS NULL "
                                     "ORDER BY Shelf_id"));
    q.Logged = false;
    q.SetParam(QStringLiteral("now"), StoredUtcText(nowUtc));
    // On a failed query the error is set and an empty list is returned, the same as when nothing
    // is shelved.
    if (!q.Open(error))
        return out;
    for (; !q.Eof(); q.Next())
        out.append({q.Value(0).toLongLong(), q.Value(1).toInt(), q.Value(2).toLongLong(),
                    FromStoredUtcText(q.Value(3).toString()), FromStoredUtcText(q.Value(4).toString()),
                    q.Value(5).toString(), q.Value(6).toString(), FromStoredUtcText(q.Value(7).toString())});
    return out;
}

// Returns the alarm's own shelves and those with Alarm_id 0 for the whole event, including ended
// and expired ones, in Shelf_id order.
QList<AlarmShelf> EscalationTable::ShelvesOf(int eventId, qint64 alarmId, QString* error) const
{
    QList<AlarmShelf> out;
    TpSQLQuery q(&c_, QStringLiteral("SELECT Shelf_id, Event_id, Alarm_id, From_time, Until_time, Reason, User_name, Ended "
                                     "FROM Alarm_shelf WHERE Event_id = :e AND (Alarm_id = :a OR Alarm_id = 0) "
                                     "ORDER BY Shelf_id"));
    q.Logged = false;
    q.SetParam(QStringLiteral("e"), eventId);
    q.SetParam(QStringLiteral("a"), alarmId);
    if (!q.Open(error))
        return out;
    for (; !q.Eof(); q.Next())
        out.append({q.Value(0).toLongLong(), q.Value(1).toInt(), q.Value(2).toLongLong(),
                    FromStoredUtcText(q.Value(3).toString()), FromStoredUtcText(q.Value(4).toString()),
                    q.Value(5).toString(), q.Value(6).toString(), FromStoredUtcText(q.Value(7).toString())});
    return out;
}

// Steps come grouped by event, each list in Step_no order; events without steps have no entry.
std::map<int, QList<EscalationStep>> EscalationTable::AllSteps(QString* error) const
{
    std::map<int, QList<EscalationStep>> out;
    TpSQLQuery q(&c_, QStringLiteral("SELECT Event_id, Step_no, After_minutes, Task_list, Repeat_minutes, Repeat_count "
                                     "FROM Event_escalation ORDER BY Event_id, Step_no"));
    q.Logged = false;
    if (!q.Open(error))
        return out;
    for (; !q.Eof(); q.Next()) {
        EscalationStep s;
        s.eventId = q.Value(0).toInt();
        s.stepNo = q.Value(1).toInt();
        s.afterMinutes = q.Value(2).toInt();
        s.taskList = q.Value(3).toString();
        s.repeatMinutes = q.Value(4).toInt();
        s.repeatCount = q.Value(5).toInt();
        out[s.eventId].append(s);
    }
    return out;
}

bool EscalationTable::ReplaceSteps(AuditBatch& b, int eventId, const QString& eventName,
                                   const QList<EscalationStep>& steps, QString* error)
{
    // Runs on the batch's own connection, so the delete and the inserts belong to the caller's
    // change.
    TpSQLConnection& c = b.connection();
    QList<EscalationStep> old;
    {
        // The old steps are read first for the audit comparison. A non-empty error after the read
        // stops the method before anything is deleted.
        std::map<int, QList<EscalationStep>> all = EscalationTable(c).AllSteps(error);
        if (error && !error->isEmpty())
            return false;
        old = all[eventId];
    }
    // All steps of the event are deleted and the new list is inserted, renumbered 1..n from its
    // order; the stepNo of the incoming steps is not used.
    if (!b.Execute(QStringLiteral("DELETE FROM Event_escalation WHERE Event_id = :id"), {{QStringLiteral("id"), eventId}},
                   error))
        return false;
    // Each step is compared as one text. A step after 5 minutes with tasks 3,4, repeated every 10
    // minutes twice, reads 5 min: 3,4; 10 min x 2.
    auto text = [](const EscalationStep& s) {
        return QStringLiteral("%1 min: %2; %3 min x %4").arg(s.afterMinutes).arg(s.taskList).arg(s.repeatMinutes).arg(s.repeatCount);
    };
    // The loop runs to the length of the longer list. Replacing three steps with two inserts two
    // and records step 3 as changed to empty.
    for (int i = 0; i < std::max(old.size(), steps.size()); ++i) {
        if (i < steps.size()) {
            const EscalationStep& s = steps[i];
            if (!b.Execute(QStringLiteral("INSERT INTO Event_escalation (Event_id, Step_no, After_minutes, Task_list, "
                                          "Repeat_minutes, Repeat_count) VALUES (:e, :n, :a, :t, :rm, :rc)"),
                           {{QStringLiteral("e"), eventId},
                            {QStringLiteral("n"), i + 1},
                            {QStringLiteral("a"), s.afterMinutes},
                            {QStringLiteral("t"), s.taskList},
                            {QStringLiteral("rm"), s.repeatMinutes},
                            {QStringLiteral("rc"), s.repeatCount}},
                           error))
                return false;
        }
        const QString was = i < old.size() ? text(old[i]) : QString();
        const QString now = i < steps.size() ? text(steps[i]) : QString();
        // Unchanged steps produce no audit row.
        if (was != now)
            b.RecordField(QStringLiteral("update"), QStringLiteral("Event"), QString::number(eventId), eventName,
                          QStringLiteral("Escalation step %1").arg(i + 1), was, now);
    }
    return true;
}

bool EscalationTable::Record(const AlarmNotification& n, QString* error, qint64* id)
{
    QString sql = QStringLiteral("INSERT INTO Alarm_notification (Alarm_id, Sent, Level, Task_id, Kind, Outcome) "
                                 "VALUES (:a, :s, :l, :t, :k, :o)");
    // On PostgreSQL the key comes back through RETURNING, and other engines use LastInsertId. When
    // id is null, no key is asked for.
    const bool returning = id && c_.Engine() == DbEngine::PostgreSql;
    if (returning)
        sql += QStringLiteral(" RETURNING Notification_id");
    TpSQLCommand cmd(&c_, sql);
    cmd.SetParam(QStringLiteral("a"), n.alarmId);
    cmd.SetParam(QStringLiteral("s"), StoredUtcText(n.sent));
    cmd.SetParam(QStringLiteral("l"), n.level);
    cmd.SetParam(QStringLiteral("t"), n.taskId);
    cmd.SetParam(QStringLiteral("k"), n.kind);
    // The outcome is cut to 500 characters, the width of the Outcome column.
    cmd.SetParam(QStringLiteral("o"), n.outcome.left(500));
    if (!cmd.Execute(nullptr, error))
        return false;
    if (id)
        *id = (returning ? cmd.ReturnedValue() : cmd.LastInsertId()).toLongLong();
    return true;
}

bool EscalationTable::SetOutcome(qint64 notificationId, const QString& outcome, QString* error)
{
    // Replaces any earlier outcome, truncated to 500 characters as in Record.
    TpSQLCommand cmd(&c_, QStringLiteral("UPDATE Alarm_notification SET Outcome = :o WHERE Notification_id = :id"));
    cmd.SetParam(QStringLiteral("o"), outcome.left(500));
    cmd.SetParam(QStringLiteral("id"), notificationId);
    return cmd.Execute(nullptr, error);
}

QList<AlarmNotification> EscalationTable::Notifications(qint64 alarmId, QString* error) const
{
    QList<AlarmNotification> out;
    // Rows come in Notification_id order; a failed query gives an empty list with the error set.
    TpSQLQuery q(&c_, QStringLiteral("SELECT Alarm_id, Sent, Level, Task_id, Kind, Outcome FROM Alarm_notification "
                                     "WHERE Alarm_id = :a ORDER BY Notification_id"));
    q.Logged = false;
    q.SetParam(QStringLiteral("a"), alarmId);
    if (!q.Open(error))
        return out;
    for (; !q.Eof(); q.Next())
        out.append({q.Value(0).toLongLong(), FromStoredUtcText(q.Value(1).toString()), q.Value(2).toInt(),
                    q.Value(3).toInt(), q.Value(4).toString(), q.Value(5).toString()});
    return out;
}

} // namespace cvx
