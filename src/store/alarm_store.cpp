/*
 * Keeps the alarm list in table Alarm and two per-event switches in table Event_alarm: whether an
 * event's alarms need acknowledgement (Needs_ack) and whether it notifies retrospective alarms
 * (Retro_notify). Every alarm read goes through select and fromRow, which depend on the column
 * order in Columns. Filters are built as WHERE text with named parameters, and all time
 * comparisons rely on times stored as fixed-width UTC text. Open inserts an alarm, and Clear and
 * Acknowledge move it through its states. Purge, acknowledgement, the comment list and switch
 * changes run inside RunAudited batches that record what changed. CreateAlarmTables has to run
 * first; the Retro_notify column arrives later through AddRetrospectiveSwitch, and the code reads
 * and writes Event_alarm whether or not that column exists yet.
 */
#include "store/alarm_store.h"

#include "store/alarm_escalation.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "store/users.h"

namespace cvx {

namespace {

// Entry i must name AlarmState(i), because AlarmStateName indexes this array by the enum value and
// AlarmStateFromName turns the index back into the enum; the same words also appear as literals in
// the Unacknowledged and OutstandingWhere SQL.
const char* const StateNames[] = {"active", "acknowledged", "cleared", "closed"};

// The order here is the order fromRow reads by index 0 to 16; adding or moving a column means
// changing both.
const QString Columns = QStringLiteral("Alarm_id, Event_id, Event_name, Sensor_ids, Sensor_id, Started, Start_value, "
                                       "Cleared, Clear_value, State, Needs_ack, Ack_user, Ack_time, Ack_comment, "
                                       "Ack_channel, Activation_count, Retrospective");

// A NULL Start_value or Clear_value becomes an empty optional rather than 0.0, so "no value
// measured" stays distinct from a reading of zero.
std::optional<double> optionalValue(const QVariant& v)
{
    if (v.isNull() || !v.isValid())
        return std::nullopt;
    return v.toDouble();
}

// An empty optional binds a null that still carries the double type, so the float column receives
// NULL and not an untyped value.
QVariant boundValue(std::optional<double> v) { return v ? QVariant(*v) : QVariant(QMetaType(QMetaType::Double)); }

// Text in the State column that matches no known name reads as Active, and any non-zero Needs_ack
// or Retrospective reads as true.
AlarmRecord fromRow(const TpSQLQuery& q)
{
    AlarmRecord a;
    a.id = q.Value(0).toLongLong();
    a.eventId = q.Value(1).toInt();
    a.eventName = q.Value(2).toString();
    a.sensorIds = q.Value(3).toString();
    a.sensorId = q.Value(4).toInt();
    a.started = FromStoredUtcText(q.Value(5).toString());
    a.startValue = optionalValue(q.Value(6));
    a.cleared = FromStoredUtcText(q.Value(7).toString());
    a.clearValue = optionalValue(q.Value(8));
    a.state = AlarmStateFromName(q.Value(9).toString()).value_or(AlarmState::Active);
    a.needsAck = q.Value(10).toInt() != 0;
    a.ackUser = q.Value(11).toString();
    a.ackTime = FromStoredUtcText(q.Value(12).toString());
    a.ackComment = q.Value(13).toString();
    a.ackChannel = q.Value(14).toString();
    a.activationCount = q.Value(15).toInt();
    a.retrospective = q.Value(16).toInt() != 0;
    return a;
}

// The where text may be empty, and the order text may carry a paging clause appended after it (see
// Outstanding and History). If Open fails the list is simply empty, so only *error tells a failure
// apart from no rows.
QList<AlarmRecord> select(TpSQLConnection& c, const QString& where, const QString& order, const SqlParams& params,
                          QString* error)
{
    QList<AlarmRecord> out;
    TpSQLQuery q(&c, QStringLiteral("SELECT %1 FROM Alarm %2 ORDER BY %3").arg(Columns, where, order));
    q.Logged = false;
    for (const auto& [name, value] : params)
        q.SetParam(name, value);
    if (!q.Open(error))
        return out;
    for (; !q.Eof(); q.Next())
        out.append(fromRow(q));
    return out;
}

// The filter as a WHERE clause with its parameters.
QString filterWhere(const AlarmFilter& f, SqlParams& params)
{
    // Each set field adds one condition, joined with AND; parameters are appended to the caller's
    // list, which must later be bound to the same query.
    QStringList where;
    // Stored times are fixed-width ISO text in UTC, so text order is time order.
    if (f.fromUtc.isValid()) {
        where << QStringLiteral("Started >= :from");
        params.append({QStringLiteral("from"), StoredUtcText(f.fromUtc)});
    }
    if (f.toUtc.isValid()) {
        where << QStringLiteral("Started < :to");
        params.append({QStringLiteral("to"), StoredUtcText(f.toUtc)});
    }
    // An eventId or sensorId of 0 or below means "any", not a filter on id 0.
    if (f.eventId > 0) {
        where << QStringLiteral("Event_id = :event");
        params.append({QStringLiteral("event"), f.eventId});
    }
    if (f.sensorId > 0) {
        // Sensor_ids is a comma list without spaces; LIKE is what every engine shares.
        const QString id = QString::number(f.sensorId);
        where << QStringLiteral("(Sensor_id = :sensor OR Sensor_ids = :sid OR Sensor_ids LIKE :sfirst "
                                "OR Sensor_ids LIKE :slast OR Sensor_ids LIKE :smid)");
        // With sensorId 7 this matches Sensor_id 7, or a Sensor_ids of "7", "7,12", "3,7" or
        // "3,7,12", but not "17" or "27,70", because each LIKE pattern is anchored on a comma or
        // on the end of the list.
        params.append({QStringLiteral("sensor"), f.sensorId});
        params.append({QStringLiteral("sid"), id});
        params.append({QStringLiteral("sfirst"), id + QStringLiteral(",%")});
        params.append({QStringLiteral("slast"), QStringLiteral("%,") + id});
        params.append({QStringLiteral("smid"), QStringLiteral("%,") + id + QStringLiteral(",%")});
    }
    // State is optional, and an unset state matches every state.
    if (f.state) {
        where << QStringLiteral("State = :state");
        params.append({QStringLiteral("state"), AlarmStateName(*f.state)});
    }
    if (!f.ackUser.isEmpty()) {
        where << QStringLiteral("Ack_user = :user");
        params.append({QStringLiteral("user"), f.ackUser});
    }
    // With no conditions the result is empty text, so select puts no WHERE clause in the query at
    // all.
    return where.isEmpty() ? QString() : QStringLiteral("WHERE ") + where.join(QStringLiteral(" AND "));
}

// SQL Server has no CREATE INDEX IF NOT EXISTS, so on that engine the index name is looked up in
// sys.indexes first; on either path the call can be repeated without failing. A result of 0 from
// ExecuteSql counts as success.
bool createIndex(TpSQLConnection& c, const QString& name, const QString& columns)
{
    const QString sql = c.Engine() == DbEngine::SqlServer
        ? QStringLiteral("IF NOT EXISTS (SELECT * FROM sys.indexes WHERE name = '%1') CREATE INDEX %1 ON Alarm (%2)")
        : QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON Alarm (%2)");
    return ExecuteSql(c, sql.arg(name, columns), QString()) == 0;
}

} // namespace

QString AlarmStateName(AlarmState state) { return QString::fromLatin1(StateNames[int(state)]); }

// The name is trimmed and compared ignoring case, so " Cleared " gives AlarmState::Cleared; the 4
// is the number of entries in StateNames.
std::optional<AlarmState> AlarmStateFromName(const QString& name)
{
    for (int i = 0; i < 4; ++i)
        if (name.trimmed().compare(QLatin1String(StateNames[i]), Qt::CaseInsensitive) == 0)
            return AlarmState(i);
    return std::nullopt;
}

bool HasAlarmTable(TpSQLConnection& c) { return c.Tables().contains(QStringLiteral("Alarm"), Qt::CaseInsensitive); }

// Each table is created only when it is absent, so the function can run at every start.
// Ack_comment gets the engine's long text type.
bool CreateAlarmTables(TpSQLConnection& c)
{
    const QString text = c.Engine() == DbEngine::SqlServer ? QStringLiteral("nvarchar(max)") : QStringLiteral("text");
    // The two indexes are built only right after Alarm is created; if creation fails, the || chain
    // stops there and the call returns false.
    if (!HasAlarmTable(c)
        && (ExecuteSql(c,
                       AdditionDdl(c, QStringLiteral("CREATE TABLE Alarm (Alarm_id %ID%, Event_id integer NOT NULL, "
                                                     "Event_name varchar(100), Sensor_ids varchar(2000), Sensor_id integer, "
                                                     "Started varchar(32) NOT NULL, Start_value float, Cleared varchar(32), "
                                                     "Clear_value float, State varchar(20) NOT NULL, "
                                                     "Needs_ack smallint NOT NULL DEFAULT 0, Ack_user varchar(128), "
                                                     "Ack_time varchar(32), Ack_comment %1, Ack_channel varchar(32), "
                                                     "Activation_count integer NOT NULL DEFAULT 1, "
                                                     "Retrospective smallint NOT NULL DEFAULT 0)")
                                          .arg(text)),
                       QString())
                != 0
            || ExecuteSql(c, QStringLiteral("CREATE INDEX Alarm_started ON Alarm (Started)"), QString()) != 0
            || ExecuteSql(c, QStringLiteral("CREATE INDEX Alarm_state ON Alarm (State)"), QString()) != 0))
        return false;
    if (!c.Tables().contains(QStringLiteral("Event_alarm"), Qt::CaseInsensitive)
        && ExecuteSql(c,
                      QStringLiteral("CREATE TABLE Event_alarm (Event_id integer NOT NULL PRIMARY KEY, "
                                     "Needs_ack smallint NOT NULL DEFAULT 0)"),
                      QString())
            != 0)
        return false;
    // Events made from now on ask for acknowledgement; those that exist already keep
    // behaving as they did.
    if (ReadGlobalSetting(c, AckByDefaultAfterSetting).trimmed().isEmpty()) {
        // Runs once, while the setting is still empty, and stores the highest existing Event_id.
        // EventNeedsAck then treats any event above it that has no Event_alarm row as needing
        // acknowledgement. With a highest id of 40, a new event 41 needs acknowledgement and event
        // 12 does not. On an empty Event table MAX gives NULL, which is stored as "0", so every
        // event without a row needs acknowledgement.
        TpSQLQuery q(&c, QStringLiteral("SELECT MAX(Event_id) FROM Event"));
        q.Logged = false;
        if (!q.Open())
            return false;
        WriteGlobalSetting(c, AckByDefaultAfterSetting, QString::number(q.Eof() ? 0 : q.Value(0).toLongLong()));
    }
    return true;
}

// Extra indexes for the filters that History offers; each one can be created again safely, and the
// chain stops at the first failure.
bool CreateAlarmFilterIndexes(TpSQLConnection& c)
{
    return createIndex(c, QStringLiteral("Alarm_event_started"), QStringLiteral("Event_id, Started"))
        && createIndex(c, QStringLiteral("Alarm_sensor_started"), QStringLiteral("Sensor_id, Started"))
        && createIndex(c, QStringLiteral("Alarm_ack_user"), QStringLiteral("Ack_user"))
        && createIndex(c, QStringLiteral("Alarm_cleared"), QStringLiteral("Cleared"));
}

// Inserts a new alarm; Cleared and the Ack fields are left NULL. On PostgreSQL the new id comes
// back through RETURNING, and on other engines from LastInsertId. The id is written into a.id, and
// the call returns false if that id is not positive, even when the insert itself ran.
bool AlarmTable::Open(AlarmRecord& a, QString* error)
{
    QString sql = QStringLiteral("INSERT INTO Alarm (Event_id, Event_name, Sensor_ids, Sensor_id, Started, Start_value, "
                                 "State, Needs_ack, Activation_count, Retrospective) VALUES (:event, :name, :sensors, "
                                 ":sensor, :started, :value, :state, :ack, :count, :retro)");
    const bool returning = c_.Engine() == DbEngine::PostgreSql;
    if (returning)
        sql += QStringLiteral(" RETURNING Alarm_id");
    TpSQLCommand cmd(&c_, sql);
    cmd.SetParam(QStringLiteral("event"), a.eventId);
    cmd.SetParam(QStringLiteral("name"), a.eventName);
    cmd.SetParam(QStringLiteral("sensors"), a.sensorIds);
    cmd.SetParam(QStringLiteral("sensor"), a.sensorId);
    cmd.SetParam(QStringLiteral("started"), StoredUtcText(a.started));
    cmd.SetParam(QStringLiteral("value"), boundValue(a.startValue));
    cmd.SetParam(QStringLiteral("state"), AlarmStateName(a.state));
    cmd.SetParam(QStringLiteral("ack"), a.needsAck ? 1 : 0);
    cmd.SetParam(QStringLiteral("count"), a.activationCount);
    cmd.SetParam(QStringLiteral("retro"), a.retrospective ? 1 : 0);
    if (!cmd.Execute(nullptr, error))
        return false;
    a.id = (returning ? cmd.ReturnedValue() : cmd.LastInsertId()).toLongLong();
    return a.id > 0;
}

// Repeated calls are harmless: an alarm that is already cleared returns true untouched, so its
// first clear time and value stay. An active alarm that needs acknowledgement goes to Cleared,
// meaning it still waits for acknowledgement. Every other alarm goes to Closed, including one
// already acknowledged and one that never needed acknowledgement. An unknown id returns false with
// "no alarm N".
bool AlarmTable::Clear(qint64 id, const QDateTime& clearedUtc, std::optional<double> value, QString* error)
{
    const std::optional<AlarmRecord> a = Find(id, error);
    if (!a)
        return false;
    if (a->cleared.isValid())
        return true;
    const AlarmState next =
        a->state == AlarmState::Active && a->needsAck ? AlarmState::Cleared : AlarmState::Closed;
    TpSQLCommand cmd(&c_, QStringLiteral("UPDATE Alarm SET Cleared = :t, Clear_value = :v, State = :s WHERE Alarm_id = :id"));
    cmd.SetParam(QStringLiteral("t"), StoredUtcText(clearedUtc));
    cmd.SetParam(QStringLiteral("v"), boundValue(value));
    cmd.SetParam(QStringLiteral("s"), AlarmStateName(next));
    cmd.SetParam(QStringLiteral("id"), id);
    return cmd.Execute(nullptr, error);
}

// Alarms not yet cleared, whatever their acknowledgement state.
QList<AlarmRecord> AlarmTable::OpenAlarms(QString* error) const
{
    return select(c_, QStringLiteral("WHERE Cleared IS NULL"), QStringLiteral("Alarm_id"), {}, error);
}

// The "no alarm" text is written only when *error is still empty, so an error reported by the
// query itself is not overwritten.
std::optional<AlarmRecord> AlarmTable::Find(qint64 id, QString* error) const
{
    const QList<AlarmRecord> r =
        select(c_, QStringLiteral("WHERE Alarm_id = :id"), QStringLiteral("Alarm_id"), {{QStringLiteral("id"), id}}, error);
    if (r.isEmpty()) {
        if (error && error->isEmpty())
            *error = QStringLiteral("no alarm %1").arg(id);
        return std::nullopt;
    }
    return r.first();
}

// An invalid bound drops that side of the range, and with both invalid every alarm is returned;
// the newest come first, with the id breaking ties between equal start times.
QList<AlarmRecord> AlarmTable::Between(const QDateTime& fromUtc, const QDateTime& toUtc, QString* error) const
{
    QStringList where;
    SqlParams params;
    // Stored times are fixed-width ISO text in UTC, so text order is time order.
    if (fromUtc.isValid()) {
        where << QStringLiteral("Started >= :from");
        params.append({QStringLiteral("from"), StoredUtcText(fromUtc)});
    }
    if (toUtc.isValid()) {
        where << QStringLiteral("Started < :to");
        params.append({QStringLiteral("to"), StoredUtcText(toUtc)});
    }
    return select(c_, where.isEmpty() ? QString() : QStringLiteral("WHERE ") + where.join(QStringLiteral(" AND ")),
                  QStringLiteral("Started DESC, Alarm_id DESC"), params, error);
}

// Alarms that need acknowledgement and have not had it, whether they are still running (active) or
// already over (cleared).
QList<AlarmRecord> AlarmTable::Unacknowledged(QString* error) const
{
    return select(c_, QStringLiteral("WHERE Needs_ack <> 0 AND State IN ('active', 'cleared')"),
                  QStringLiteral("Alarm_id"), {}, error);
}

namespace {

// A cleared alarm is in the state "cleared" only while the acknowledgement its event
// asks for is missing.
const QString OutstandingWhere = QStringLiteral("WHERE Cleared IS NULL OR State = 'cleared'");

// Negative values are clamped to 0, and a limit of 0 returns no rows. With limit 50 and offset 100
// the result is " LIMIT 50 OFFSET 100", or on SQL Server " OFFSET 100 ROWS FETCH NEXT 50 ROWS
// ONLY". The SQL Server form is only valid after an ORDER BY, which every caller supplies.
QString pageClause(DbEngine engine, int limit, int offset)
{
    return engine == DbEngine::SqlServer
        ? QStringLiteral(" OFFSET %1 ROWS FETCH NEXT %2 ROWS ONLY").arg(qMax(0, offset)).arg(qMax(0, limit))
        : QStringLiteral(" LIMIT %1 OFFSET %2").arg(qMax(0, limit)).arg(qMax(0, offset));
}

// Returns 0 when the query fails, gives no row, or gives NULL (MAX on an empty table), so 0 is
// ambiguous without *error.
qint64 scalarOf(TpSQLConnection& c, const QString& sql, const SqlParams& params, QString* error)
{
    TpSQLQuery q(&c, sql);
    q.Logged = false;
    for (const auto& [name, value] : params)
        q.SetParam(name, value);
    if (!q.Open(error) || q.Eof())
        return 0;
    return q.Value(0).toLongLong();
}

} // namespace

// The rows needing attention, newest first: alarms not yet cleared plus cleared ones still waiting
// for acknowledgement; the paging clause rides on the order text.
QList<AlarmRecord> AlarmTable::Outstanding(int limit, int offset, QString* error) const
{
    return select(c_, OutstandingWhere,
                  QStringLiteral("Started DESC, Alarm_id DESC") + pageClause(c_.Engine(), limit, offset), {}, error);
}

// Uses the same OutstandingWhere as Outstanding, so the total matches the pages.
qint64 AlarmTable::CountOutstanding(QString* error) const
{
    return scalarOf(c_, QStringLiteral("SELECT COUNT(*) FROM Alarm ") + OutstandingWhere, {}, error);
}

qint64 AlarmTable::LastAlarmId(QString* error) const
{
    return scalarOf(c_, QStringLiteral("SELECT MAX(Alarm_id) FROM Alarm"), {}, error);
}

// Takes ids in the half-open range (afterId, upToId] that are not yet cleared; with afterId 10 and
// upToId 15 it returns the uncleared alarms among ids 11 to 15.
QList<AlarmRecord> AlarmTable::ActiveBetweenIds(qint64 afterId, qint64 upToId, QString* error) const
{
    return select(c_, QStringLiteral("WHERE Alarm_id > :after AND Alarm_id <= :upto AND Cleared IS NULL"),
                  QStringLiteral("Alarm_id"), {{QStringLiteral("after"), afterId}, {QStringLiteral("upto"), upToId}},
                  error);
}

// The paging here is the same as pageClause, and filterWhere is shared with CountHistory, so a
// page and its total always come from the same filter.
QList<AlarmRecord> AlarmTable::History(const AlarmFilter& filter, int limit, int offset, QString* error) const
{
    SqlParams params;
    const QString where = filterWhere(filter, params);
    QString order = QStringLiteral("Started DESC, Alarm_id DESC");
    if (c_.Engine() == DbEngine::SqlServer)
        order += QStringLiteral(" OFFSET %1 ROWS FETCH NEXT %2 ROWS ONLY").arg(qMax(0, offset)).arg(qMax(0, limit));
    else
        order += QStringLiteral(" LIMIT %1 OFFSET %2").arg(qMax(0, limit)).arg(qMax(0, offset));
    return select(c_, where, order, params, error);
}

// A fresh parameter list is built with the same filter, so the count agrees with History for that
// filter.
qint64 AlarmTable::CountHistory(const AlarmFilter& filter, QString* error) const
{
    SqlParams params;
    TpSQLQuery q(&c_, QStringLiteral("SELECT COUNT(*) FROM Alarm ") + filterWhere(filter, params));
    q.Logged = false;
    for (const auto& [name, value] : params)
        q.SetParam(name, value);
    if (!q.Open(error) || q.Eof())
        return 0;
    return q.Value(0).toLongLong();
}

// Alarms whose span meets the period from fromUtc up to toUtc: started before toUtc, and either
// still running or cleared after fromUtc, oldest first. For 10:00–11:00, an alarm from 09:30 to
// 10:15 is included, while one from 09:00 to exactly 10:00 is not, because of the strict >.
QList<AlarmRecord> AlarmTable::Overlapping(const QDateTime& fromUtc, const QDateTime& toUtc, QString* error) const
{
    return select(c_, QStringLiteral("WHERE Started < :to AND (Cleared IS NULL OR Cleared > :from)"),
                  QStringLiteral("Started, Alarm_id"),
                  {{QStringLiteral("from"), StoredUtcText(fromUtc)}, {QStringLiteral("to"), StoredUtcText(toUtc)}},
                  error);
}

// NULL users are excluded in SQL, and empty strings are skipped in the loop.
QStringList AlarmTable::AckUsers(QString* error) const
{
    QStringList out;
    TpSQLQuery q(&c_, QStringLiteral("SELECT DISTINCT Ack_user FROM Alarm WHERE Ack_user IS NOT NULL ORDER BY Ack_user"));
    q.Logged = false;
    if (!q.Open(error))
        return out;
    for (; !q.Eof(); q.Next())
        if (!q.Value(0).toString().isEmpty())
            out << q.Value(0).toString();
    return out;
}

// The list is one setting with one comment per line; lines are trimmed and blank ones dropped.
QStringList AlarmTable::AckComments() const
{
    QStringList out;
    for (const QString& line : ReadGlobalSetting(c_, AckCommentsSetting).split(QLatin1Char('\n')))
        if (!line.trimmed().isEmpty())
            out << line.trimmed();
    return out;
}

// The new list is cleaned the same way AckComments cleans the stored one, so the comparison is
// like with like; an unchanged list returns true and leaves no audit entry. The setting is deleted
// and inserted through the batch, not written directly, so the write belongs to the audited change
// and is recorded with its old and new text.
bool AlarmTable::SetAckComments(const QStringList& comments, const AuditActor& actor, const QDateTime& nowUtc,
                                QString* error)
{
    QStringList lines;
    for (const QString& c : comments)
        if (!c.trimmed().isEmpty())
            lines << c.trimmed();
    const QString was = AckComments().join(QLatin1Char('\n'));
    const QString now = lines.join(QLatin1Char('\n'));
    if (was == now)
        return true;
    return RunAudited(
        c_, actor, nowUtc,
        [&](AuditBatch& b, QString* e) {
            if (!b.Execute(QStringLiteral("DELETE FROM Global_settings WHERE Cfg_key = :k"),
                           {{QStringLiteral("k"), AckCommentsSetting}}, e)
                || !b.Execute(QStringLiteral("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES (:k, :v)"),
                              {{QStringLiteral("k"), AckCommentsSetting}, {QStringLiteral("v"), now}}, e))
                return false;
            b.RecordField(QStringLiteral("update"), QStringLiteral("Global_settings"), AckCommentsSetting,
                          AckCommentsSetting, QStringLiteral("Cfg_value"), was, now);
            return true;
        },
        error);
}

// Removes only Closed alarms whose start lies in the period from fromUtc up to toUtc. The count is
// taken inside the batch, and when it is zero nothing is deleted and nothing recorded. *count is
// set only when the whole call succeeds.
bool AlarmTable::Purge(const QDateTime& fromUtc, const QDateTime& toUtc, const AuditActor& actor,
                       const QDateTime& nowUtc, int* count, QString* error)
{
    if (count)
        *count = 0;
    // An invalid bound, or a start that is not before the end, is refused before anything runs.
    if (!fromUtc.isValid() || !toUtc.isValid() || !(fromUtc < toUtc)) {
        if (error)
            *error = QStringLiteral("a purge needs a period with a start before its end");
        return false;
    }
    const QString where = QStringLiteral("WHERE State = :s AND Started >= :from AND Started < :to");
    const QList<QPair<QString, QVariant>> params = {{QStringLiteral("s"), AlarmStateName(AlarmState::Closed)},
                                                    {QStringLiteral("from"), StoredUtcText(fromUtc)},
                                                    {QStringLiteral("to"), StoredUtcText(toUtc)}};
    int done = 0;
    const bool ok = RunAudited(
        c_, actor, nowUtc,
        [&](AuditBatch& b, QString* e) {
            TpSQLQuery q(&c_, QStringLiteral("SELECT COUNT(*) FROM Alarm ") + where);
            q.Logged = false;
            for (const auto& [k, v] : params)
                q.SetParam(k, v);
            if (!q.Open(e))
                return false;
            done = q.Eof() ? 0 : q.Value(0).toInt();
            if (done == 0)
                return true;
            // The notifications go first, while their alarms still match the WHERE clause; this
            // only happens when the escalation tables exist.
            if (HasEscalationTables(c_)
                && !b.Execute(QStringLiteral("DELETE FROM Alarm_notification WHERE Alarm_id IN (SELECT Alarm_id FROM Alarm ")
                                  + where + u')',
                              params, e))
                return false;
            if (!b.Execute(QStringLiteral("DELETE FROM Alarm ") + where, params, e))
                return false;
            // The audit entry holds the number of purged alarms as the old value and 0 as the new
            // one.
            b.Record({QStringLiteral("alarms purged"), QStringLiteral("Alarm"), QString(),
                      StoredUtcText(fromUtc) + QStringLiteral(" – ") + StoredUtcText(toUtc), QStringLiteral("Closed alarms"),
                      QString::number(done), QStringLiteral("0")});
            return true;
        },
        error);
    if (ok && count)
        *count = done;
    return ok;
}

// A comment is required, and its trimmed text also becomes the reason in the audit trail. An id
// that cannot be found ends the batch with false. Alarms already acknowledged or closed are
// skipped and not counted, so ids {5, 6, 7} with 6 already closed give *count 2. An active alarm
// becomes Acknowledged, and a cleared one becomes Closed.
bool AlarmTable::Acknowledge(const QList<qint64>& ids, const QString& comment, const AuditActor& actor,
                             const QDateTime& nowUtc, int* count, QString* error)
{
    if (count)
        *count = 0;
    if (comment.trimmed().isEmpty()) {
        if (error)
            *error = QStringLiteral("an acknowledgement needs a comment");
        return false;
    }
    AuditActor who = actor;
    who.reason = comment.trimmed();
    int done = 0;
    const bool ok = RunAudited(
        c_, who, nowUtc,
        [&](AuditBatch& b, QString* e) {
            for (qint64 id : ids) {
                const std::optional<AlarmRecord> a = Find(id, e);
                if (!a)
                    return false;
                if (a->state != AlarmState::Active && a->state != AlarmState::Cleared)
                    continue;
                const AlarmState next = a->state == AlarmState::Active ? AlarmState::Acknowledged : AlarmState::Closed;
                if (!b.Execute(QStringLiteral("UPDATE Alarm SET State = :s, Ack_user = :u, Ack_time = :t, "
                                              "Ack_comment = :c, Ack_channel = :ch WHERE Alarm_id = :id"),
                               {{QStringLiteral("s"), AlarmStateName(next)},
                                {QStringLiteral("u"), actor.user},
                                {QStringLiteral("t"), StoredUtcText(nowUtc)},
                                {QStringLiteral("c"), comment.trimmed()},
                                {QStringLiteral("ch"), AuditChannelName(actor.channel)},
                                {QStringLiteral("id"), id}},
                               e))
                    return false;
                b.Record({QStringLiteral("alarm acknowledged"), QStringLiteral("Alarm"), QString::number(id),
                          a->eventName, QStringLiteral("State"), AlarmStateName(a->state), AlarmStateName(next)});
                ++done;
            }
            return true;
        },
        error);
    if (ok && count)
        *count = done;
    return ok;
}

// A row in Event_alarm decides, and a failed query counts as "no". Without a row, an event needs
// acknowledgement only if its id is above the stored AckByDefaultAfter number; if that setting is
// unset or not a number, it does not. With the setting at "40", event 41 needs it and event 40
// does not.
bool AlarmTable::EventNeedsAck(int eventId) const
{
    TpSQLQuery q(&c_, QStringLiteral("SELECT Needs_ack FROM Event_alarm WHERE Event_id = :id"));
    q.Logged = false;
    q.SetParam(QStringLiteral("id"), eventId);
    if (!q.Open())
        return false;
    if (!q.Eof())
        return q.Value(0).toInt() != 0;
    bool known = false;
    const qint64 last = ReadGlobalSetting(c_, AckByDefaultAfterSetting).trimmed().toLongLong(&known);
    return known && eventId > last;
}

// An unchanged value returns true without opening an audited change, so no empty entry is
// recorded.
bool AlarmTable::SetEventNeedsAck(int eventId, const QString& eventName, bool on, const AuditActor& actor,
                                  const QDateTime& nowUtc, QString* error)
{
    if (EventNeedsAck(eventId) == on)
        return true;
    return RunAudited(
        c_, actor, nowUtc, [&](AuditBatch& b, QString* e) { return SetEventNeedsAck(b, eventId, eventName, on, e); },
        error);
}

// The batch form lets this switch join a larger audited change, such as saving the event window.
bool AlarmTable::SetEventNeedsAck(AuditBatch& b, int eventId, const QString& eventName, bool on, QString* error)
{
    return setEventSwitch(b, eventId, eventName, QStringLiteral("Needs_ack"), on, error);
}

// Both switches are read before the row is deleted, so the audit can say what was lost. Needs_ack
// is recorded only if it was on, and Retro_notify only if it was off; for Retro_notify, off is the
// only value that differs from what a missing row reads as.
bool AlarmTable::DropEventNeedsAck(AuditBatch& b, int eventId, const QString& eventName, QString* error)
{
    const AlarmTable table(b.connection());
    const bool was = table.EventNeedsAck(eventId);
    const bool retro = table.EventNotifiesRetrospective(eventId);
    if (!b.Execute(QStringLiteral("DELETE FROM Event_alarm WHERE Event_id = :id"), {{QStringLiteral("id"), eventId}},
                   error))
        return false;
    if (was)
        b.RecordField(QStringLiteral("delete"), QStringLiteral("Event"), QString::number(eventId), eventName,
                      QStringLiteral("Needs_ack"), was, QVariant());
    if (!retro)
        b.RecordField(QStringLiteral("delete"), QStringLiteral("Event"), QString::number(eventId), eventName,
                      QStringLiteral("Retro_notify"), retro, QVariant());
    return true;
}

namespace {

// Probes for the column with a query that returns no rows; any failure to open, for whatever
// reason, counts as "column absent".
bool hasRetroColumn(TpSQLConnection& c)
{
    TpSQLQuery q(&c, QStringLiteral("SELECT Retro_notify FROM Event_alarm WHERE 1 = 0"));
    q.Logged = false;
    return q.Open();
}

} // namespace

// Can be run again safely. The default of 1 keeps existing events notifying retrospective alarms,
// which matches EventNotifiesRetrospective reading true for a missing row.
bool AddRetrospectiveSwitch(TpSQLConnection& c)
{
    if (hasRetroColumn(c))
        return true;
    return ExecuteSql(c, QStringLiteral("ALTER TABLE Event_alarm ADD Retro_notify smallint NOT NULL DEFAULT 1"), QString())
        == 0;
}

// A missing row, or a failing query (as before the column exists), reads as true.
bool AlarmTable::EventNotifiesRetrospective(int eventId) const
{
    TpSQLQuery q(&c_, QStringLiteral("SELECT Retro_notify FROM Event_alarm WHERE Event_id = :id"));
    q.Logged = false;
    q.SetParam(QStringLiteral("id"), eventId);
    if (!q.Open() || q.Eof())
        return true;
    return q.Value(0).toInt() != 0;
}

bool AlarmTable::SetEventNotifiesRetrospective(int eventId, const QString& eventName, bool on,
                                               const AuditActor& actor, const QDateTime& nowUtc, QString* error)
{
    if (EventNotifiesRetrospective(eventId) == on)
        return true;
    return RunAudited(
        c_, actor, nowUtc,
        [&](AuditBatch& b, QString* e) { return SetEventNotifiesRetrospective(b, eventId, eventName, on, e); }, error);
}

bool AlarmTable::SetEventNotifiesRetrospective(AuditBatch& b, int eventId, const QString& eventName, bool on,
                                               QString* error)
{
    return setEventSwitch(b, eventId, eventName, QStringLiteral("Retro_notify"), on, error);
}

// Any column name other than "Needs_ack" is treated as Retro_notify. The current values of both
// switches are read, the one asked for is flipped, and the row is deleted and inserted again
// whole. With Needs_ack on and Retro_notify off, turning Needs_ack off writes the row (id, 0, 0).
bool AlarmTable::setEventSwitch(AuditBatch& b, int eventId, const QString& eventName, const QString& column, bool on,
                                QString* error)
{
    TpSQLConnection& c = b.connection();
    const AlarmTable table(c);
    // The row is written whole: the other switch keeps what it says now.
    bool needsAck = table.EventNeedsAck(eventId);
    bool retro = table.EventNotifiesRetrospective(eventId);
    bool& changed = column == QLatin1String("Needs_ack") ? needsAck : retro;
    const bool was = changed;
    if (was == on)
        return true;
    changed = on;
    if (!b.Execute(QStringLiteral("DELETE FROM Event_alarm WHERE Event_id = :id"), {{QStringLiteral("id"), eventId}},
                   error))
        return false;
    // Retro_notify is written only if the column exists, so the switch also works on a schema
    // where AddRetrospectiveSwitch has not run yet.
    const bool inserted = hasRetroColumn(c)
        ? b.Execute(QStringLiteral("INSERT INTO Event_alarm (Event_id, Needs_ack, Retro_notify) VALUES (:id, :ack, :retro)"),
                    {{QStringLiteral("id"), eventId}, {QStringLiteral("ack"), needsAck ? 1 : 0},
                     {QStringLiteral("retro"), retro ? 1 : 0}},
                    error)
        : b.Execute(QStringLiteral("INSERT INTO Event_alarm (Event_id, Needs_ack) VALUES (:id, :ack)"),
                    {{QStringLiteral("id"), eventId}, {QStringLiteral("ack"), needsAck ? 1 : 0}}, error);
    if (!inserted)
        return false;
    b.RecordField(QStringLiteral("update"), QStringLiteral("Event"), QString::number(eventId), eventName, column, was, on);
    return true;
}

// Unlike Overlapping, both ends count here: an alarm cleared exactly at fromUtc, or started
// exactly at toUtc, counts as having alarmed during the period. A failed query returns false.
bool AlarmTable::EventAlarmedDuring(int eventId, const QDateTime& fromUtc, const QDateTime& toUtc, QString* error) const
{
    TpSQLQuery q(&c_, QStringLiteral("SELECT COUNT(*) FROM Alarm WHERE Event_id = :event AND Started <= :to "
                                     "AND (Cleared IS NULL OR Cleared >= :from)"));
    q.Logged = false;
    q.SetParam(QStringLiteral("event"), eventId);
    q.SetParam(QStringLiteral("from"), StoredUtcText(fromUtc));
    q.SetParam(QStringLiteral("to"), StoredUtcText(toUtc));
    if (!q.Open(error))
        return false;
    return !q.Eof() && q.Value(0).toLongLong() > 0;
}

} // namespace cvx
