#include "store/alarm_escalation.h"

#include "store/audit_trail.h"
#include "store/schema_additions.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "store/users.h"

namespace cvx {

bool HasEscalationTables(TpSQLConnection& c)
{
    const QStringList tables = c.Tables();
    return tables.contains(QStringLiteral("Event_escalation"), Qt::CaseInsensitive)
        && tables.contains(QStringLiteral("Alarm_notification"), Qt::CaseInsensitive);
}

bool CreateEscalationTables(TpSQLConnection& c)
{
    const QStringList tables = c.Tables();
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
    return true;
}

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
    TpSQLConnection& c = b.connection();
    QList<EscalationStep> old;
    {
        std::map<int, QList<EscalationStep>> all = EscalationTable(c).AllSteps(error);
        if (error && !error->isEmpty())
            return false;
        old = all[eventId];
    }
    if (!b.Execute(QStringLiteral("DELETE FROM Event_escalation WHERE Event_id = :id"), {{QStringLiteral("id"), eventId}},
                   error))
        return false;
    auto text = [](const EscalationStep& s) {
        return QStringLiteral("%1 min: %2; %3 min x %4").arg(s.afterMinutes).arg(s.taskList).arg(s.repeatMinutes).arg(s.repeatCount);
    };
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
        if (was != now)
            b.RecordField(QStringLiteral("update"), QStringLiteral("Event"), QString::number(eventId), eventName,
                          QStringLiteral("Escalation step %1").arg(i + 1), was, now);
    }
    return true;
}

bool EscalationTable::Record(const AlarmNotification& n, QString* error)
{
    TpSQLCommand cmd(&c_, QStringLiteral("INSERT INTO Alarm_notification (Alarm_id, Sent, Level, Task_id, Kind, Outcome) "
                                         "VALUES (:a, :s, :l, :t, :k, :o)"));
    cmd.SetParam(QStringLiteral("a"), n.alarmId);
    cmd.SetParam(QStringLiteral("s"), StoredUtcText(n.sent));
    cmd.SetParam(QStringLiteral("l"), n.level);
    cmd.SetParam(QStringLiteral("t"), n.taskId);
    cmd.SetParam(QStringLiteral("k"), n.kind);
    cmd.SetParam(QStringLiteral("o"), n.outcome.left(500));
    return cmd.Execute(nullptr, error);
}

QList<AlarmNotification> EscalationTable::Notifications(qint64 alarmId, QString* error) const
{
    QList<AlarmNotification> out;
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
