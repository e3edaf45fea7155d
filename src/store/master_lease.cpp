/*
 * Runs the SQL statements behind the recording lease. One row, Lease_id 1 in Master_lease, names
 * the holder and its epoch; standbys register themselves in Master_standby, and each take or
 * release is written to Master_lease_log. Renew, watch and take read the server's clock inside the
 * same statement, so expiry is judged only on server time. Take and release run in their own
 * transactions. Task runs and handed-over measurements are written only after CheckLeaseEpoch has
 * confirmed the caller's epoch under a share lock in that transaction. CreateLeaseTables must have
 * run first, because every statement expects the lease row.
 */
#include "store/master_lease.h"

#include "shell/catalogue.h"
#include "store/audit_trail.h"
#include "store/schema_additions.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <QDateTime>

namespace cvx {

// Text that does not parse as an integer after trimming gives DefaultFailoverDelayS. Anything else
// is clamped into [MinFailoverDelayS, MaxFailoverDelayS], so a stored value below the minimum
// becomes the minimum.
int FailoverDelaySeconds(const QString& stored)
{
    bool ok = false;
    const int s = stored.trimmed().toInt(&ok);
    if (!ok)
        return DefaultFailoverDelayS;
    return qBound(MinFailoverDelayS, s, MaxFailoverDelayS);
}

// The comparison is >=, so with a delay of 30000 ms a lease whose age is exactly 30000 ms is
// already free. A row with an empty holder (after a release) is free at any age.
bool LeaseFree(const LeaseSnapshot& seen, qint64 failoverDelayMs)
{
    return seen.row.holder.isEmpty() || seen.ageMs() >= failoverDelayMs;
}

namespace {

// The server's clock in ms since 1970, evaluated by the statement that uses it.
QString serverNow(const TpSQLConnection& c)
{
    // Only the SQL text is returned. The server evaluates it within the statement, so the client's
    // clock never enters Renewed_ms, Seen_ms or At_ms.
    if (c.Engine() == DbEngine::PostgreSql)
        return QStringLiteral("CAST(EXTRACT(EPOCH FROM now()) * 1000 AS bigint)");
    return QStringLiteral("CAST(ROUND((julianday('now') - 2440587.5) * 86400000) AS INTEGER)");
}

// The name is matched without regard to case, because PostgreSQL reports unquoted names in lower
// case.
bool hasTable(TpSQLConnection& c, const QString& name) { return c.Tables().contains(name, Qt::CaseInsensitive); }

// The order must match readRow's offsets. Statements put serverNow at column 0, so these eight run
// from 1 to 8 and Extras starts at column 9.
const QString RowColumns = QStringLiteral("Holder, Computer, Process, Address, Port, Epoch, Renewed_ms, Hand_over");

void readRow(const TpSQLQuery& q, int at, LeaseRow& r)
{
    r.holder = q.Value(at).toString();
    r.computer = q.Value(at + 1).toString();
    r.process = q.Value(at + 2).toLongLong();
    r.address = q.Value(at + 3).toString();
    r.port = q.Value(at + 4).toInt();
    r.epoch = q.Value(at + 5).toLongLong();
    r.renewedMs = q.Value(at + 6).toLongLong();
    // Any non-zero value counts as a hand-over request. Only RequestHandOver writes 1, and a take
    // or release writes 0.
    r.handOver = q.Value(at + 7).toInt() != 0;
}

// The lease statements are few and short: they must fail fast rather than hold the
// event loop while the server is away.
void shortQuery(TpSQLQuery& q)
{
    // The five-second limit bounds how long a lost server can block the caller. These statements
    // also stay out of the query log, since they run at every renewal and watch.
    q.BypassBarrier = true;
    q.Logged = false;
    q.CommandTimeout = 5;
}

// What a renewal and a watch also bring back, in the same statement: the rows waiting
// in the hand-over table and the standbys (fields split by 0x1F, rows by 0x1E).
const QString Extras = QStringLiteral(
    "(SELECT COUNT(*) FROM Master_handover), (SELECT string_agg(Holder || chr(31) || Computer || chr(31) || "
    "CAST(Seen_ms AS varchar), chr(30) ORDER BY Holder) FROM Master_standby)");

// A null snapshot is skipped. An empty aggregate (no standbys) leaves the list empty rather than
// holding one blank entry.
void readExtras(const TpSQLQuery& q, int at, LeaseSnapshot* seen)
{
    if (!seen)
        return;
    seen->handedOverRows = q.Value(at).toLongLong();
    seen->standbys.clear();
    const QString all = q.Value(at + 1).toString();
    if (all.isEmpty())
        return;
    for (const QString& one : all.split(QChar(0x1E))) {
        const QStringList f = one.split(QChar(0x1F));
        // A row that does not split into exactly three fields is dropped, for example a name that
        // itself contains the separator.
        if (f.size() != 3)
            continue;
        StandbyRow r;
        r.name = f[0];
        r.computer = f[1];
        r.seenMs = f[2].toLongLong();
        seen->standbys.append(r);
    }
}

// Only the first row is read, and only when one exists. Callers test Eof afterwards to tell "no
// row" apart from success, because seen is left untouched in that case.
bool runInto(TpSQLQuery& q, LeaseSnapshot* seen, QString* error)
{
    if (!q.Open(error))
        return false;
    if (!q.Eof() && seen) {
        seen->serverNowMs = q.Value(0).toLongLong();
        readRow(q, 1, seen->row);
    }
    return true;
}

LeaseOutcome readNow(TpSQLConnection& c, LeaseSnapshot* seen, QString* error)
{
    // The plain read used when no write is wanted: server time and lease row, without the extras.
    TpSQLQuery q(&c, QStringLiteral("SELECT %1, %2 FROM Master_lease WHERE Lease_id = 1").arg(serverNow(c), RowColumns));
    shortQuery(q);
    if (!runInto(q, seen, error))
        return LeaseOutcome::Failed;
    // A missing lease row is reported as Failed, not Refused, because the tables are then not set
    // up as CreateLeaseTables leaves them.
    if (q.Eof()) {
        if (error)
            *error = QStringLiteral("Master_lease has no lease row");
        return LeaseOutcome::Failed;
    }
    return LeaseOutcome::Done;
}

// Runs a command inside the caller's transaction with the same five-second limit. The number of
// affected rows is not asked for, so success means only that the statement ran.
bool exec(TpSQLConnection& c, const QString& sql, const SqlParams& params, QString* error)
{
    TpSQLCommand cmd(&c, sql);
    cmd.BypassBarrier = true;
    cmd.CommandTimeout = 5;
    for (const auto& [name, value] : params)
        cmd.SetParam(name, value);
    return cmd.Execute(nullptr, error);
}

// The names h, c, p, a and o are the placeholders that the watch and take statements use for this
// master's identity.
SqlParams identityParams(const MasterIdentity& me)
{
    return {{QStringLiteral("h"), me.name},          {QStringLiteral("c"), me.computer},
            {QStringLiteral("p"), me.process},       {QStringLiteral("a"), me.address},
            {QStringLiteral("o"), me.port}};
}

} // namespace

// The tables are created in order: lease, its single row, standbys, then the log. A failure
// returns false at once, and a later call resumes where it stopped.
bool CreateLeaseTables(TpSQLConnection& c)
{
    // Each part only when missing, so a step run again after a failure finishes the job.
    if (!hasTable(c, QStringLiteral("Master_lease"))
        && (ExecuteSql(c,
                       QStringLiteral("CREATE TABLE Master_lease (Lease_id integer PRIMARY KEY, "
                                      "Holder varchar(200) NOT NULL DEFAULT '', Computer varchar(255) NOT NULL DEFAULT '', "
                                      "Process bigint NOT NULL DEFAULT 0, Address varchar(255) NOT NULL DEFAULT '', "
                                      "Port integer NOT NULL DEFAULT 0, Epoch bigint NOT NULL DEFAULT 0, "
                                      "Renewed_ms bigint NOT NULL DEFAULT 0, Hand_over smallint NOT NULL DEFAULT 0)"),
                       Msg("errUpdatingDB"))
            != 0))
        return false;
    TpSQLQuery any(&c, QStringLiteral("SELECT COUNT(*) FROM Master_lease"));
    if (!any.Open())
        return false;
    // The row is inserted only into an empty table, so Lease_id 1 is created once and later runs
    // leave the holder in place.
    if (any.Value(0).toLongLong() == 0
        && ExecuteSql(c, QStringLiteral("INSERT INTO Master_lease (Lease_id) VALUES (1)"), Msg("errUpdatingDB")) != 0)
        return false;
    if (!hasTable(c, QStringLiteral("Master_standby"))
        && (ExecuteSql(c,
                       QStringLiteral("CREATE TABLE Master_standby (Holder varchar(200) PRIMARY KEY, "
                                      "Computer varchar(255) NOT NULL DEFAULT '', Process bigint NOT NULL DEFAULT 0, "
                                      "Address varchar(255) NOT NULL DEFAULT '', Port integer NOT NULL DEFAULT 0, "
                                      "Seen_ms bigint NOT NULL DEFAULT 0)"),
                       Msg("errUpdatingDB"))
            != 0))
        return false;
    // %ID% is left for AdditionDdl to fill in, as for Task_run below.
    if (!hasTable(c, QStringLiteral("Master_lease_log"))
        && (ExecuteSql(c,
                       AdditionDdl(c, QStringLiteral("CREATE TABLE Master_lease_log (Change_id %ID%, Epoch bigint NOT NULL, "
                                                     "Holder varchar(200) NOT NULL, Computer varchar(255) NOT NULL, "
                                                     "Process bigint NOT NULL, At_ms bigint NOT NULL, "
                                                     "Kind varchar(20) NOT NULL)")),
                       Msg("errUpdatingDB"))
            != 0))
        return false;
    return true;
}

bool CreateLeaseRunTables(TpSQLConnection& c)
{
    if (!hasTable(c, QStringLiteral("Task_run"))
        && (ExecuteSql(c,
                       AdditionDdl(c, QStringLiteral("CREATE TABLE Task_run (Run_id %ID%, Epoch bigint NOT NULL, "
                                                     "Holder varchar(200) NOT NULL, Task_id integer NOT NULL, "
                                                     "Event_id integer NOT NULL, At_ms bigint NOT NULL)")),
                       Msg("errUpdatingDB"))
                != 0
            || ExecuteSql(c, QStringLiteral("CREATE INDEX Task_run_epoch ON Task_run (Epoch)"), Msg("errUpdatingDB"))
                != 0))
        return false;
    // Values as Measure stores them (enciphered under the row's id when the database has
    // a password), so the holder copies them unchanged.
    if (!hasTable(c, QStringLiteral("Master_handover"))
        && ExecuteSql(c,
                      QStringLiteral("CREATE TABLE Master_handover (Measure_id bigint PRIMARY KEY, "
                                     "Measure_value varchar(50), Probe_id integer NOT NULL, "
                                     "Measure_type_code integer NOT NULL, Measure_datetime timestamp, "
                                     "From_master varchar(200) NOT NULL, From_epoch bigint NOT NULL)"),
                      Msg("errUpdatingDB"))
            != 0)
        return false;
    return true;
}

// The UPDATE matches only while epoch, holder, computer and process are all still this master's.
// After a take has raised the epoch, the old holder's renewal touches nothing and comes back
// Refused. RETURNING brings the server time, the row and the extras back in one round trip.
LeaseOutcome RenewLease(TpSQLConnection& c, const MasterIdentity& me, qint64 epoch, LeaseSnapshot* seen,
                        QString* error)
{
    TpSQLQuery q(&c, QStringLiteral("UPDATE Master_lease SET Renewed_ms = %1 WHERE Lease_id = 1 AND Epoch = :e "
                                    "AND Holder = :h AND Computer = :c AND Process = :p RETURNING %1, %2, %3")
                         .arg(serverNow(c), RowColumns, Extras));
    shortQuery(q);
    q.SetParam(QStringLiteral("e"), epoch);
    q.SetParam(QStringLiteral("h"), me.name);
    q.SetParam(QStringLiteral("c"), me.computer);
    q.SetParam(QStringLiteral("p"), me.process);
    if (!runInto(q, seen, error))
        return LeaseOutcome::Failed;
    if (!q.Eof()) {
        // Column 9 is the first column after serverNow (0) and the eight RowColumns (1 to 8).
        readExtras(q, 9, seen);
        return LeaseOutcome::Done;
    }
    // Not ours any more: what the row says now, for the log (a second statement only here).
    if (seen)
        readNow(c, seen, nullptr);
    return LeaseOutcome::Refused;
}

LeaseOutcome WatchLease(TpSQLConnection& c, const MasterIdentity& me, LeaseSnapshot* seen, QString* error)
{
    // The upsert and the read run as one statement, so a standby announces itself (Seen_ms from
    // the server clock) in every watch. ON CONFLICT on Holder means a master coming back under the
    // same name replaces its old row instead of adding one.
    TpSQLQuery q(&c, QStringLiteral("WITH seen AS (INSERT INTO Master_standby (Holder, Computer, Process, Address, "
                                    "Port, Seen_ms) VALUES (:h, :c, :p, :a, :o, %1) ON CONFLICT (Holder) DO UPDATE SET "
                                    "Computer = EXCLUDED.Computer, Process = EXCLUDED.Process, Address = EXCLUDED.Address, "
                                    "Port = EXCLUDED.Port, Seen_ms = EXCLUDED.Seen_ms) "
                                    "SELECT %1, %2, %3 FROM Master_lease WHERE Lease_id = 1")
                         .arg(serverNow(c), RowColumns, Extras));
    shortQuery(q);
    for (const auto& [name, value] : identityParams(me))
        q.SetParam(name, value);
    if (!runInto(q, seen, error))
        return LeaseOutcome::Failed;
    if (q.Eof()) {
        if (error)
            *error = QStringLiteral("Master_lease has no lease row");
        return LeaseOutcome::Failed;
    }
    readExtras(q, 9, seen);
    return LeaseOutcome::Done;
}

LeaseOutcome TakeLease(TpSQLConnection& c, const MasterIdentity& me, qint64 failoverDelayMs, qint64* newEpoch,
                       QString* error)
{
    c.RunStatementBarrier();
    if (!c.BeginTransaction(error))
        return LeaseOutcome::Failed;
    const auto failed = [&] {
        c.Rollback();
        return LeaseOutcome::Failed;
    };
    // A holder stuck inside a measurement commit keeps the row share-locked: give up
    // soon and look again at the next watch instead of waiting for it.
    {
        // With true as the third argument, the lock_timeout setting lasts only until this
        // transaction ends, so later statements on the connection keep their usual waits.
        TpSQLQuery limit(&c, QStringLiteral("SELECT set_config('lock_timeout', '2s', true)"));
        shortQuery(limit);
        if (!limit.Open(error))
            return failed();
    }
    // FOR UPDATE makes two standbys that try at once run one after the other. The second then sees
    // the first one's fresh Renewed_ms and holder, finds the lease not free, and is refused.
    TpSQLQuery q(&c, QStringLiteral("SELECT %1, %2 FROM Master_lease WHERE Lease_id = 1 FOR UPDATE")
                         .arg(serverNow(c), RowColumns));
    shortQuery(q);
    LeaseSnapshot locked;
    if (!runInto(q, &locked, error))
        return failed();
    if (q.Eof()) {
        if (error)
            *error = QStringLiteral("Master_lease has no lease row");
        return failed();
    }
    // Judged on the locked row and the server time read in that same statement, never on the
    // earlier watch.
    if (!LeaseFree(locked, failoverDelayMs)) {
        c.Rollback();
        return LeaseOutcome::Refused;
    }
    // Each take raises the epoch by one, for example from 7 to 8. This is what makes every later
    // renew, release or epoch check by the previous holder match nothing.
    const qint64 epoch = locked.row.epoch + 1;
    SqlParams params = identityParams(me);
    params.push_back({QStringLiteral("e"), epoch});
    // The holder change, the log entry and the removal of this master's own standby row commit
    // together or not at all. Any failure rolls back all three.
    if (!exec(c,
              QStringLiteral("UPDATE Master_lease SET Holder = :h, Computer = :c, Process = :p, Address = :a, "
                             "Port = :o, Epoch = :e, Renewed_ms = %1, Hand_over = 0 WHERE Lease_id = 1")
                  .arg(serverNow(c)),
              params, error)
        || !exec(c,
                 QStringLiteral("INSERT INTO Master_lease_log (Epoch, Holder, Computer, Process, At_ms, Kind) "
                                "VALUES (:e, :h, :c, :p, %1, 'take')")
                     .arg(serverNow(c)),
                 {{QStringLiteral("e"), epoch},
                  {QStringLiteral("h"), me.name},
                  {QStringLiteral("c"), me.computer},
                  {QStringLiteral("p"), me.process}},
                 error)
        || !exec(c, QStringLiteral("DELETE FROM Master_standby WHERE Holder = :h"), {{QStringLiteral("h"), me.name}},
                 error))
        return failed();
    if (!c.Commit(error))
        return failed();
    // The new epoch is handed out only after a commit that succeeded, so a caller never records
    // under an epoch the server did not keep.
    if (newEpoch)
        *newEpoch = epoch;
    return LeaseOutcome::Done;
}

LeaseOutcome ReleaseLease(TpSQLConnection& c, const MasterIdentity& me, qint64 epoch, QString* error)
{
    c.RunStatementBarrier();
    if (!c.BeginTransaction(error))
        return LeaseOutcome::Failed;
    // The holder fields are cleared but Epoch stays as it was, so the next take still moves to
    // epoch + 1. Renewed_ms is set to now, but LeaseFree already counts the empty holder as free.
    TpSQLCommand cmd(&c, QStringLiteral("UPDATE Master_lease SET Holder = '', Computer = '', Process = 0, Address = '', "
                                        "Port = 0, Renewed_ms = %1, Hand_over = 0 WHERE Lease_id = 1 AND Epoch = :e "
                                        "AND Holder = :h AND Computer = :c AND Process = :p")
                             .arg(serverNow(c)));
    cmd.BypassBarrier = true;
    cmd.CommandTimeout = 5;
    cmd.SetParam(QStringLiteral("e"), epoch);
    cmd.SetParam(QStringLiteral("h"), me.name);
    cmd.SetParam(QStringLiteral("c"), me.computer);
    cmd.SetParam(QStringLiteral("p"), me.process);
    qint64 rows = 0;
    if (!cmd.Execute(&rows, error)) {
        c.Rollback();
        return LeaseOutcome::Failed;
    }
    // No row changed means the lease is no longer this master's (another took it or the epoch
    // moved on). Nothing is logged in that case.
    if (rows == 0) {
        c.Rollback();
        return LeaseOutcome::Refused;
    }
    // The log entry commits with the release, so the log shows a release only if the lease really
    // was given back.
    if (!exec(c,
              QStringLiteral("INSERT INTO Master_lease_log (Epoch, Holder, Computer, Process, At_ms, Kind) "
                             "VALUES (:e, :h, :c, :p, %1, 'release')")
                  .arg(serverNow(c)),
              {{QStringLiteral("e"), epoch},
               {QStringLiteral("h"), me.name},
               {QStringLiteral("c"), me.computer},
               {QStringLiteral("p"), me.process}},
              error)
        || !c.Commit(error)) {
        c.Rollback();
        return LeaseOutcome::Failed;
    }
    return LeaseOutcome::Done;
}

// Must run inside the caller's transaction. The share lock is held until that transaction commits
// or rolls back, which is what keeps a take out while the guarded writes go in.
LeaseOutcome CheckLeaseEpoch(TpSQLConnection& c, qint64 epoch, QString* error)
{
    // FOR SHARE: a take locks the row FOR UPDATE, so it waits for this transaction to
    // end, and a take that committed first is seen here.
    TpSQLQuery q(&c, QStringLiteral("SELECT Epoch FROM Master_lease WHERE Lease_id = 1 FOR SHARE"));
    shortQuery(q);
    if (!q.Open(error))
        return LeaseOutcome::Failed;
    if (q.Eof()) {
        if (error)
            *error = QStringLiteral("Master_lease has no lease row");
        return LeaseOutcome::Failed;
    }
    const qint64 current = q.Value(0).toLongLong();
    if (current == epoch)
        return LeaseOutcome::Done;
    // A mismatch is Refused and carries both epochs in the error text, for example "epoch 7 is not
    // the current 8".
    if (error)
        *error = QStringLiteral("epoch %1 is not the current %2").arg(epoch).arg(current);
    return LeaseOutcome::Refused;
}

LeaseOutcome RecordTaskRun(TpSQLConnection& c, const MasterIdentity& me, qint64 epoch, int taskId, int eventId,
                           QString* error)
{
    c.RunStatementBarrier();
    if (!c.BeginTransaction(error))
        return LeaseOutcome::Failed;
    // A Refused or Failed result from the check is passed on unchanged after the rollback, so
    // callers can tell a lost lease from a broken connection.
    const LeaseOutcome checked = CheckLeaseEpoch(c, epoch, error);
    if (checked != LeaseOutcome::Done) {
        c.Rollback();
        return checked;
    }
    if (!exec(c,
              QStringLiteral("INSERT INTO Task_run (Epoch, Holder, Task_id, Event_id, At_ms) VALUES (:e, :h, :t, :v, %1)")
                  .arg(serverNow(c)),
              {{QStringLiteral("e"), epoch},
               {QStringLiteral("h"), me.name},
               {QStringLiteral("t"), taskId},
               {QStringLiteral("v"), eventId}},
              error)
        || !c.Commit(error)) {
        c.Rollback();
        return LeaseOutcome::Failed;
    }
    return LeaseOutcome::Done;
}

LeaseOutcome StoreHandedOverRows(TpSQLConnection& c, qint64 epoch, qint64* stored, qint64* skipped, QString* error)
{
    c.RunStatementBarrier();
    if (!c.BeginTransaction(error))
        return LeaseOutcome::Failed;
    // Guarded first: the share lock keeps a takeover out until the commit.
    const LeaseOutcome checked = CheckLeaseEpoch(c, epoch, error);
    if (checked != LeaseOutcome::Done) {
        c.Rollback();
        return checked;
    }
    // Counted inside the same transaction as the copy, so skipped is exact. For example, 10
    // waiting rows with 7 inserted gives skipped = 3.
    TpSQLQuery all(&c, QStringLiteral("SELECT COUNT(*) FROM Master_handover"));
    shortQuery(all);
    if (!all.Open(error)) {
        c.Rollback();
        return LeaseOutcome::Failed;
    }
    const qint64 waiting = all.Value(0).toLongLong();
    // One row per sensor, type and moment: what this master (or an earlier hand-over)
    // already stored wins; among the handed-over rows the oldest id.
    TpSQLCommand insert(&c, QStringLiteral(
                                "INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                "Measure_datetime) SELECT h.Measure_id, h.Measure_value, h.Probe_id, "
                                "h.Measure_type_code, h.Measure_datetime FROM Master_handover h "
                                "WHERE NOT EXISTS (SELECT 1 FROM Measure m WHERE m.Probe_id = h.Probe_id "
                                "AND m.Measure_type_code = h.Measure_type_code AND m.Measure_datetime = h.Measure_datetime) "
                                "AND NOT EXISTS (SELECT 1 FROM Measure m WHERE m.Measure_id = h.Measure_id) "
                                "AND NOT EXISTS (SELECT 1 FROM Master_handover o WHERE o.Probe_id = h.Probe_id "
                                "AND o.Measure_type_code = h.Measure_type_code AND o.Measure_datetime = h.Measure_datetime "
                                "AND o.Measure_id < h.Measure_id)"));
    insert.BypassBarrier = true;
    // Unlike the short lease statements, the copy may move many rows, so it gets a longer limit.
    insert.CommandTimeout = 60;
    qint64 inserted = 0;
    // Every handed-over row is deleted, including those skipped as duplicates. The copy and the
    // delete commit together, so a row is never both copied and left waiting.
    if (!insert.Execute(&inserted, error)
        || !exec(c, QStringLiteral("DELETE FROM Master_handover"), {}, error) || !c.Commit(error)) {
        c.Rollback();
        return LeaseOutcome::Failed;
    }
    if (stored)
        *stored = inserted;
    if (skipped)
        *skipped = waiting - inserted;
    return LeaseOutcome::Done;
}

bool ReadTaskRuns(TpSQLConnection& c, QList<TaskRun>* runs, QString* error)
{
    // Rows come back in Run_id order, which is the order they were inserted.
    TpSQLQuery q(&c, QStringLiteral("SELECT Epoch, Holder, Task_id, Event_id, At_ms FROM Task_run ORDER BY Run_id"));
    shortQuery(q);
    if (!q.Open(error))
        return false;
    // The list is cleared only after the query has opened, so a failure leaves what the caller
    // had.
    runs->clear();
    for (; !q.Eof(); q.Next())
        runs->append({q.Value(0).toLongLong(), q.Value(1).toString(), q.Value(2).toInt(), q.Value(3).toInt(),
                      q.Value(4).toLongLong()});
    return true;
}

bool ReadLease(TpSQLConnection& c, LeaseSnapshot* lease, QList<StandbyRow>* standbys, QString* error)
{
    // When the lease row cannot be read, the standbys are not read either.
    if (readNow(c, lease, error) != LeaseOutcome::Done)
        return false;
    // A null standbys pointer asks for the lease alone and costs no second statement.
    if (!standbys)
        return true;
    standbys->clear();
    TpSQLQuery q(&c, QStringLiteral("SELECT Holder, Computer, Process, Address, Port, Seen_ms FROM Master_standby "
                                    "ORDER BY Holder"));
    shortQuery(q);
    if (!q.Open(error))
        return false;
    for (; !q.Eof(); q.Next()) {
        StandbyRow s;
        s.name = q.Value(0).toString();
        s.computer = q.Value(1).toString();
        s.process = q.Value(2).toLongLong();
        s.address = q.Value(3).toString();
        s.port = q.Value(4).toInt();
        s.seenMs = q.Value(5).toLongLong();
        standbys->append(s);
    }
    return true;
}

LeaseOutcome RequestHandOver(TpSQLConnection& c, const AuditActor& actor, QString* error)
{
    bool held = false;
    const bool ok = RunAudited(
        c, actor, QDateTime::currentDateTimeUtc(),
        [&](AuditBatch& batch, QString* failure) {
            // The row is locked for update, so the flag cannot be set in the middle of a take. The
            // epoch read here becomes the audit record's key.
            TpSQLQuery q(&c, QStringLiteral("SELECT Holder, Epoch FROM Master_lease WHERE Lease_id = 1 FOR UPDATE"));
            shortQuery(q);
            if (!q.Open(failure))
                return false;
            const QString holder = q.Eof() ? QString() : q.Value(0).toString();
            // Returning true commits an empty batch. held stays false, so the caller receives
            // Refused and not Failed.
            if (holder.isEmpty())
                return true; // nothing to hand over: no row, no change
            held = true;
            if (!batch.Execute(QStringLiteral("UPDATE Master_lease SET Hand_over = 1 WHERE Lease_id = 1"), {}, failure))
                return false;
            // The audit record has the old value 0 and the new value 1 for Hand_over, under the
            // epoch and the holder's name.
            batch.Record({QStringLiteral("hand over"), QStringLiteral("Master_lease"), q.Value(1).toString(), holder,
                          QStringLiteral("Hand_over"), QStringLiteral("0"), QStringLiteral("1")});
            return true;
        },
        error);
    if (!ok)
        return LeaseOutcome::Failed;
    // Done means a holder existed and the flag was set in a committed audited change. Refused
    // means there was no holder to ask.
    return held ? LeaseOutcome::Done : LeaseOutcome::Refused;
}

bool ReadLeaseLog(TpSQLConnection& c, QList<LeaseChange>* changes, QString* error)
{
    // Rows come back in Change_id order, so takes and releases are listed in the order they were
    // logged.
    TpSQLQuery q(&c, QStringLiteral("SELECT Epoch, Holder, Computer, Process, At_ms, Kind FROM Master_lease_log "
                                    "ORDER BY Change_id"));
    shortQuery(q);
    if (!q.Open(error))
        return false;
    changes->clear();
    for (; !q.Eof(); q.Next())
        changes->append({q.Value(0).toLongLong(), q.Value(1).toString(), q.Value(2).toString(), q.Value(3).toLongLong(),
                         q.Value(4).toLongLong(), q.Value(5).toString()});
    return true;
}

} // namespace cvx
