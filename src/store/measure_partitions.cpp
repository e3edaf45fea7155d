/*
 * Converts the PostgreSQL Measure table into a table range-partitioned by month on
 * measure_datetime, and afterwards keeps its monthly partitions in place. The conversion builds
 * the partitioned table beside the old one and adds a trigger that mirrors every later change to
 * rows already copied. It then copies rows in Measure_id batches, committing each batch's end in a
 * one-row state table, compares both tables through COPY checksums, and finally copies the rest
 * and swaps the names in one transaction under a lock that still admits readers. Because the new
 * table and the state table outlive an interrupted run, a later Run resumes after the recorded id.
 * KeepMeasurePartitions creates the coming months and moves rows out of the default partition into
 * their own month.
 */
#include "store/measure_partitions.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "store/audit_trail.h"
#include "store/connection_string.h"
#include "store/measure_rollup.h"
#include "store/pg_session.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <memory>

namespace cvx {

namespace {

// Partition bounds are written in this form, and bounds read back are parsed with it after being
// cut to its first 19 characters.
const QString StampFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
// One fixed column order, shared by the copies and the checksums, so that a row's COPY line hashes
// the same on either table.
const char* const Columns = "measure_id, measure_value, probe_id, measure_type_code, measure_datetime";

// The conversion's own objects; they exist only while a conversion is under way.
const QString NewTable = QStringLiteral("measure_partitioned");
// Holds one row, last_id: the highest Measure_id whose batch has committed, 0 before the first
// batch.
const QString StateTable = QStringLiteral("measure_partitioning");
// Name of both the trigger on measure and its function, which carries a change to a row at or
// below last_id into the new table.
const QString Mirror = QStringLiteral("measure_partitioning_mirror");

bool exec(TpSQLConnection& c, const QString& sql, QString* error)
{
    // The session state text that PgSessionExec reports is dropped; only success and the error
    // text are passed on.
    QString state;
    return PgSessionExec(c, sql.toUtf8(), error, &state);
}

// First field of the first row (invalid when there is none); false on an error.
bool scalar(TpSQLConnection& c, const QString& sql, const SqlParams& params, QVariant* out, QString* error)
{
    auto q = NewPlainQuery(c, sql);
    for (const auto& p : params)
        q->SetParam(p.first, p.second);
    if (!q->Open(error))
        return false;
    *out = q->Eof() ? QVariant() : q->Value(0);
    return true;
}

bool tableExists(TpSQLConnection& c, const QString& name, bool* exists, QString* error)
{
    QVariant v;
    // to_regclass yields NULL for a name that resolves to no relation, so the query answers false
    // for an absent table instead of failing.
    if (!scalar(c, QStringLiteral("SELECT to_regclass(:n) IS NOT NULL"), {{QStringLiteral("n"), name}}, &v, error))
        return false;
    *exists = v.toBool();
    return true;
}

// Count and checksum (the move's, row by row) of a table's ids in (lo, hi], hi < 0: no
// end. Read through COPY on the connection's own session, inside its transaction.
bool checksumIds(TpSQLConnection& c, const QString& table, qint64 lo, qint64 hi, TableChecksum* out, QString* error)
{
    // Example: lo 1000 and hi 2000 select ids 1001 through 2000; hi -1 leaves the upper bound off,
    // which the final check uses to take everything after the verified id.
    QString sql = QStringLiteral("COPY (SELECT %1 FROM %2 WHERE measure_id > %3").arg(QLatin1String(Columns), table).arg(lo);
    if (hi >= 0)
        sql += QStringLiteral(" AND measure_id <= %1").arg(hi);
    sql += QStringLiteral(") TO STDOUT");
    // One hash per COPY line is added into the sum, so both tables must be read with the same
    // column list for their sums to be comparable.
    TableChecksum sum;
    if (!PgSessionCopyOut(c, sql.toUtf8(), [&sum](QByteArrayView line) { sum.add(CopyLineHash(line)); }, error))
        return false;
    *out = sum;
    return true;
}

QDate monthStart(const QDate& d) { return QDate(d.year(), d.month(), 1); }

// The start of the month's first day in local time, as the text used for partition bounds.
QString stamp(const QDate& month) { return month.startOfDay().toString(StampFormat); }

// Rolls back a transaction left open by a failed step and passes the failure on.
bool rollbackFalse(TpSQLConnection& c)
{
    // The connection is left outside the failed transaction; the error text was already set by the
    // step that failed.
    c.Rollback();
    return false;
}

// Makes one month's partition of parent: [month, month + 1).
bool makeMonthPartition(TpSQLConnection& c, const QString& parent, const QString& defaultName, const QDate& month,
                        QString* error)
{
    // Example: for the month after a given one, from is that month's first midnight and to is the
    // next month's first midnight, so the range is half-open.
    const QString name = MonthPartitionName(month);
    const QString from = stamp(month), to = stamp(month.addMonths(1));
    if (!c.BeginTransaction(error))
        return false;
    // The parent's lock lets writers go on; the default partition's keeps them from
    // adding a row of this month while its rows move. Parent first, as writers take them.
    if (!exec(c, QStringLiteral("LOCK TABLE %1 IN SHARE UPDATE EXCLUSIVE MODE").arg(parent), error)
        || (!defaultName.isEmpty()
            && !exec(c, QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(defaultName), error))
        || !exec(c, QStringLiteral("CREATE TABLE %1 (LIKE %2 INCLUDING DEFAULTS)").arg(name, parent), error))
        return rollbackFalse(c);
    // PostgreSQL refuses to attach a partition while the default partition holds rows of its
    // range, so those rows are copied into the new table and deleted from the default first,
    // inside the same transaction and under the default's lock.
    if (!defaultName.isEmpty()) {
        const QString range = QStringLiteral("measure_datetime >= '%1' AND measure_datetime < '%2'").arg(from, to);
        if (!exec(c, QStringLiteral("INSERT INTO %1 (%2) SELECT %2 FROM %3 WHERE %4").arg(name, QLatin1String(Columns),
                                                                                       defaultName, range),
                  error)
            || !exec(c, QStringLiteral("DELETE FROM %1 WHERE %2").arg(defaultName, range), error))
            return rollbackFalse(c);
    }
    // ATTACH rather than CREATE ... PARTITION OF: it needs no lock that would wait for
    // the writers' transactions.
    if (!exec(c, QStringLiteral("ALTER TABLE %1 ATTACH PARTITION %2 FOR VALUES FROM ('%3') TO ('%4')")
                     .arg(parent, name, from, to),
              error))
        return rollbackFalse(c);
    // Creation, move and attach become visible together; a failed commit returns false with its
    // error.
    return c.Commit(error);
}

} // namespace

bool IsMeasurePartitioned(TpSQLConnection& c)
{
    // relkind 'p' marks a partitioned table in pg_class; another engine, a plain table, a missing
    // table or a query error all yield false.
    if (c.Engine() != DbEngine::PostgreSql)
        return false;
    QVariant v;
    QString error;
    return scalar(c, QStringLiteral("SELECT relkind FROM pg_class WHERE oid = to_regclass('measure')"), {}, &v, &error)
        && v.toString() == QLatin1String("p");
}

QString MonthPartitionName(const QDate& month)
{
    // The year is zero-padded to four digits and the month to two, so the names sort in month
    // order.
    return QStringLiteral("measure_p%1%2").arg(month.year(), 4, 10, QLatin1Char('0')).arg(month.month(), 2, 10, QLatin1Char('0'));
}

bool ListMeasurePartitions(TpSQLConnection& c, QList<MeasurePartition>& out, QString* error, const QString& parent)
{
    out.clear();
    // pg_inherits lists the direct children of parent, and pg_get_expr renders each child's bound
    // as text: either DEFAULT or FOR VALUES FROM ('...') TO ('...').
    auto q = NewPlainQuery(c, QStringLiteral("SELECT c.relname, pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i "
                                             "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = to_regclass(:p)"));
    q->SetParam(QStringLiteral("p"), parent);
    if (!q->Open(error))
        return false;
    static const QRegularExpression bounds(QStringLiteral("FROM \\('([^']*)'\\) TO \\('([^']*)'\\)"));
    for (; !q->Eof(); q->Next()) {
        MeasurePartition p;
        p.name = q->Value(0).toString();
        const QString bound = q->Value(1).toString();
        p.isDefault = bound == QLatin1String("DEFAULT");
        // A bound that does not match the pattern, the default one included, leaves from and to
        // invalid; captured values lose anything past 19 characters, such as fractions.
        const QRegularExpressionMatch m = bounds.match(bound);
        if (m.hasMatch()) {
            p.from = QDateTime::fromString(m.captured(1).left(19), StampFormat);
            p.to = QDateTime::fromString(m.captured(2).left(19), StampFormat);
        }
        out << p;
    }
    return true;
}

bool EnsureMonthPartitions(TpSQLConnection& c, const QDate& firstMonth, const QDate& lastMonth, QStringList* created,
                           QString* error, const QString& parent)
{
    QList<MeasurePartition> have;
    if (!ListMeasurePartitions(c, have, error, parent))
        return false;
    QString defaultName;
    // If several default partitions are listed, the last one wins; with none, new partitions are
    // made without moving any rows.
    for (const MeasurePartition& p : std::as_const(have))
        if (p.isDefault)
            defaultName = p.name;
    // Each month from firstMonth's month through lastMonth's is visited once; an inverted range
    // creates nothing.
    for (QDate m = monthStart(firstMonth); m <= monthStart(lastMonth); m = m.addMonths(1)) {
        const QDateTime from = m.startOfDay(), to = m.addMonths(1).startOfDay();
        // A month counts as covered when any ranged partition overlaps [from, to), not only an
        // exact month partition, so a wider partition is neither split nor overlapped. The list is
        // not refreshed after a creation, which is harmless because each month is visited once.
        const bool covered = std::any_of(have.begin(), have.end(), [&](const MeasurePartition& p) {
            return !p.isDefault && p.from.isValid() && p.from < to && from < p.to;
        });
        if (covered)
            continue;
        if (!makeMonthPartition(c, parent, defaultName, m, error))
            return false;
        if (created)
            *created << MonthPartitionName(m);
    }
    return true;
}

bool SplitDefaultPartition(TpSQLConnection& c, QStringList* created, QString* error)
{
    QList<MeasurePartition> have;
    if (!ListMeasurePartitions(c, have, error))
        return false;
    for (const MeasurePartition& p : std::as_const(have)) {
        if (!p.isDefault)
            continue;
        // Each month that has a row in a default partition gets its own partition, and
        // makeMonthPartition moves those rows out of the default. Rows without measure_datetime
        // stay in the default.
        auto q = NewPlainQuery(c, QStringLiteral("SELECT DISTINCT CAST(date_trunc('month', measure_datetime) AS DATE) "
                                                 "FROM %1 WHERE measure_datetime IS NOT NULL")
                                      .arg(p.name));
        if (!q->Open(error))
            return false;
        QList<QDate> months;
        for (; !q->Eof(); q->Next())
            months << q->Value(0).toDate();
        // All months are gathered and the query is closed before any partition is made, because
        // each creation runs its own transaction on this connection.
        q->Close();
        for (const QDate& m : std::as_const(months))
            if (!EnsureMonthPartitions(c, m, m, created, error))
                return false;
    }
    return true;
}

bool KeepMeasurePartitions(TpSQLConnection& c, const QDate& today, QStringList* created, QString* error)
{
    // Unpartitioned or non-PostgreSQL databases are left alone and the call succeeds; otherwise
    // the current month through MonthsAhead months ahead are ensured, and then the default
    // partition is split.
    if (!IsMeasurePartitioned(c))
        return true;
    return EnsureMonthPartitions(c, today, today.addMonths(MonthsAhead), created, error)
        && SplitDefaultPartition(c, created, error);
}

// ---------------------------------------------------------------- the conversion

MeasurePartitioning::MeasurePartitioning(TimeService& time, MigrationLogSink log) : time_(time), sink_(std::move(log)) {}

PartitionOutcome MeasurePartitioning::Run(const QString& cs, const PartitionOptions& options)
{
    PartitionOutcome out;
    MigrationLog log(QString::fromLatin1(PartitionLogName), sink_);
    auto fail = [&](const QString& text) {
        out.error = text;
        log.Write(Fmt("errPartitionFailedIs", text));
        return out;
    };
    log.Write(Fmt("msgPartitionStart", MaskPassword(cs)));
    // Only a PostgreSQL server can be converted; for any other engine refused is set, which
    // callers can tell apart from a failure.
    if (EngineOf(cs) != DbEngine::PostgreSql) {
        out.refused = true;
        out.error = Msg("errPartitionNeedsServer");
        log.Write(out.error);
        return out;
    }
    TpSQLConnection c(QStringLiteral("conPartition"), &time_);
    c.ConnectionString = cs;
    c.CommandTimeout = 0;
    c.LoginPrompt = false;
    // A statement per batch would only bury the SQL log; the conversion keeps its own.
    c.SQLLoggingDisabled = true;
    QString error;
    if (!c.Open(&error))
        return fail(error);

    // pending means an earlier conversion left the new table behind. Preparation is then skipped,
    // and copying resumes from the state table's last_id.
    bool pending = false;
    if (!tableExists(c, NewTable, &pending, &error))
        return fail(error);
    // Already partitioned with no leftover conversion: success, and nothing is done.
    if (IsMeasurePartitioned(c) && !pending) {
        out.ok = out.alreadyPartitioned = true;
        log.Write(Msg("msgPartitionAlready"));
        return out;
    }
    const QString columns = QLatin1String(Columns);

    // --- the new table beside the old one, and the mirror of every later change
    if (!pending) {
        // The mirror handles rows at or below last_id: an UPDATE or DELETE removes the old copy,
        // matched by id and datetime, and an INSERT or UPDATE adds the new version. Rows above
        // last_id are left to the batches. An AFTER row trigger's NULL result is ignored.
        const QString mirrorBody = QStringLiteral(
            "CREATE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql AS $body$ "
            "DECLARE copied BIGINT; "
            "BEGIN "
            // Shared: waits for a batch under way, so a change is either in the batch's
            // snapshot or mirrored here after it, never lost between the two.
            "SELECT last_id INTO copied FROM %2 FOR SHARE; "
            "IF TG_OP <> 'INSERT' AND OLD.measure_id <= copied THEN "
            "DELETE FROM %3 WHERE measure_id = OLD.measure_id AND measure_datetime IS NOT DISTINCT FROM OLD.measure_datetime; "
            "END IF; "
            "IF TG_OP <> 'DELETE' AND NEW.measure_id <= copied THEN "
            "INSERT INTO %3 (%4) VALUES (NEW.measure_id, NEW.measure_value, NEW.probe_id, NEW.measure_type_code, NEW.measure_datetime); "
            "END IF; "
            "RETURN NULL; "
            "END $body$")
                                         .arg(Mirror, StateTable, NewTable, columns);
        log.Write(Msg("msgPartitionPreparing"));
        if (!c.BeginTransaction(&error))
            return fail(error);
        // All preparation is one transaction. The unique index includes measure_datetime because a
        // unique index on a partitioned table must contain the partition key. The default
        // partition takes rows of a month without a partition, and rows with a NULL datetime.
        const bool made =
            exec(c, QStringLiteral("CREATE TABLE %1 (LIKE measure INCLUDING DEFAULTS) PARTITION BY RANGE (measure_datetime)")
                        .arg(NewTable), &error)
            && exec(c, QStringLiteral("CREATE UNIQUE INDEX uq_%1_id ON %1 (measure_id, measure_datetime)").arg(NewTable),
                    &error)
            && exec(c, QStringLiteral("CREATE INDEX idx_%1_mtc ON %1 (measure_type_code, probe_id, measure_datetime)")
                           .arg(NewTable), &error)
            && exec(c, QStringLiteral("CREATE TABLE measure_default PARTITION OF %1 DEFAULT").arg(NewTable), &error)
            && exec(c, QStringLiteral("CREATE TABLE %1 (last_id BIGINT NOT NULL)").arg(StateTable), &error)
            && exec(c, QStringLiteral("INSERT INTO %1 VALUES (0)").arg(StateTable), &error)
            && exec(c, mirrorBody, &error)
            && exec(c, QStringLiteral("CREATE TRIGGER %1 AFTER INSERT OR UPDATE OR DELETE ON measure FOR EACH ROW "
                                      "EXECUTE FUNCTION %1()").arg(Mirror), &error);
        if (!made) {
            // The rollback undoes every object created above, so the next Run finds no new table
            // and prepares again from scratch.
            c.Rollback();
            return fail(error);
        }
        if (!c.Commit(&error))
            return fail(error);
    }

    // --- a partition for every month that has rows, and for the months ahead
    {
        auto q = NewPlainQuery(c, QStringLiteral("SELECT DISTINCT CAST(date_trunc('month', measure_datetime) AS DATE) "
                                                 "FROM measure WHERE measure_datetime IS NOT NULL"));
        if (!q->Open(&error))
            return fail(error);
        QList<QDate> months;
        for (; !q->Eof(); q->Next())
            months << q->Value(0).toDate();
        q->Close();
        const QDate today = time_.localNow().date();
        QStringList made;
        // Covers the current month through MonthsAhead months ahead, plus every month that has
        // rows in the old table. Months already covered are skipped, so a resumed run creates only
        // what is missing.
        bool ok = EnsureMonthPartitions(c, today, today.addMonths(MonthsAhead), &made, &error, NewTable);
        for (const QDate& m : std::as_const(months))
            ok = ok && EnsureMonthPartitions(c, m, m, &made, &error, NewTable);
        if (!ok)
            return fail(error);
        if (!made.isEmpty())
            log.Write(Fmt("msgPartitionMonthsMade", made.size()));
    }

    // --- batches in Measure_id order, each committed with how far it got
    QVariant v;
    if (!scalar(c, QStringLiteral("SELECT last_id FROM %1").arg(StateTable), {}, &v, &error))
        return fail(error);
    // On resume, copying continues after the last committed batch; 0 means from the start.
    qint64 last = v.toLongLong();
    out.resumedAfterId = last;
    if (last > 0)
        log.Write(Fmt("msgPartitionResuming", QString::number(last)));
    // A batch size below 1 is raised to 1 so that each batch advances.
    const int batchRows = std::max(1, options.batchRows);
    auto setLast = NewPlainQuery(c, QStringLiteral("UPDATE %1 SET last_id = :hi").arg(StateTable));
    auto copy = NewPlainQuery(c, QStringLiteral("INSERT INTO %1 (%2) SELECT %2 FROM measure WHERE measure_id > :lo "
                                                "AND measure_id <= :hi")
                                     .arg(NewTable, columns));
    // Copies batches up to the highest id there is now (a master writing as fast as the
    // copy goes must not keep it going for ever): the rows copied, -1 on an error.
    auto copyBatches = [&]() -> qint64 {
        qint64 copied = 0;
        if (!scalar(c, QStringLiteral("SELECT coalesce(max(measure_id), 0) FROM measure"), {}, &v, &error))
            return -1;
        // The target is fixed once per call, so rows written while the copy runs are left to a
        // later call.
        const qint64 target = v.toLongLong();
        while (last < target) {
            // hi is the highest id among the next batchRows ids above last and at most target.
            // Example: last 1000, batchRows 500 and ids 1001 to 1800 give hi 1500, then 1800 on
            // the next pass. NULL means no id is left in the range, for instance after deletions.
            if (!scalar(c,
                        QStringLiteral("SELECT max(measure_id) FROM (SELECT measure_id FROM measure WHERE measure_id > :lo "
                                       "AND measure_id <= :t ORDER BY measure_id LIMIT :n) b"),
                        {{QStringLiteral("lo"), last}, {QStringLiteral("t"), target}, {QStringLiteral("n"), batchRows}},
                        &v, &error))
                return -1;
            if (v.isNull())
                break;
            const qint64 hi = v.toLongLong();
            qint64 rows = 0;
            setLast->SetParam(QStringLiteral("hi"), hi);
            copy->SetParam(QStringLiteral("lo"), last);
            copy->SetParam(QStringLiteral("hi"), hi);
            // The state row first: its lock holds back the mirror until the batch commits.
            if (!c.BeginTransaction(&error) || !setLast->ExecSQL(nullptr, &error) || !copy->ExecSQL(&rows, &error)
                || !c.Commit(&error)) {
                // last is unchanged after a failure, so a later Run copies this batch again from
                // the committed state.
                c.Rollback();
                return -1;
            }
            last = hi;
            copied += rows;
            out.copiedRows += rows;
            // The callback receives the running total of copied rows and the id reached.
            if (options.afterBatch)
                options.afterBatch(out.copiedRows, last);
        }
        return copied;
    };
    if (copyBatches() < 0)
        return fail(error);
    log.Write(Fmt("msgPartitionCopied", QString::number(out.copiedRows), QString::number(last)));

    // --- both tables compared up to there, each range in one snapshot; what the master
    // wrote meanwhile is copied and compared in turn, so that little is left for the lock
    auto report = [&](const TableComparison& t) {
        // Counts are shown alongside each checksum as 16 zero-padded hex digits.
        log.Write(Fmt(t.equal() ? "msgMoveTableEqual" : "errMoveTableDiffers", t.table, t.source.rows,
                      QStringLiteral("%1").arg(t.source.sum, 16, 16, QLatin1Char('0')), t.target.rows,
                      QStringLiteral("%1").arg(t.target.sum, 16, 16, QLatin1Char('0'))));
    };
    log.Write(Msg("msgMoveVerifying"));
    out.compared.table = QStringLiteral("Measure");
    qint64 verified = 0;
    // Runs at most five rounds. Each compares ids in (verified, last] on both tables within one
    // REPEATABLE READ snapshot, then copies what arrived meanwhile. It stops as soon as a round
    // copies fewer than batchRows rows, leaving only a small tail for the locked step.
    for (int round = 0; round < 5; ++round) {
        TableComparison part;
        if (!c.BeginTransaction(&error)
            || !exec(c, QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"), &error)
            || !checksumIds(c, QStringLiteral("measure"), verified, last, &part.source, &error)
            || !checksumIds(c, NewTable, verified, last, &part.target, &error) || !c.Commit(&error)) {
            c.Rollback();
            return fail(error);
        }
        // verified advances before the next copy, so rows copied now are checked in the next round
        // or in the tail check.
        verified = last;
        out.compared.source.rows += part.source.rows;
        out.compared.source.sum += part.source.sum;
        out.compared.target.rows += part.target.rows;
        out.compared.target.sum += part.target.sum;
        // The log shows the running totals, while a mismatch is judged on this round's range
        // alone.
        if (!part.equal()) {
            report(out.compared);
            return fail(Msg("errPartitionDiffers"));
        }
        const qint64 caughtUp = copyBatches();
        if (caughtUp < 0)
            return fail(error);
        if (caughtUp < batchRows)
            break;
    }
    report(out.compared);

    // --- the rest under a lock that lets readers on, then the names swapped
    log.Write(Msg("msgPartitionFinal"));
    // Marks the start of the locked step; the final log line reports its length in milliseconds.
    const qint64 lockedAt = time_.tickMs();
    QVariant sequence, oldCount, newCount;
    out.tail.table = QStringLiteral("Measure");
    auto tailCopy = NewPlainQuery(c, QStringLiteral("INSERT INTO %1 (%2) SELECT %2 FROM measure WHERE measure_id > :lo")
                                         .arg(NewTable, columns));
    tailCopy->SetParam(QStringLiteral("lo"), last);
    // EXCLUSIVE mode blocks writers but not plain reads. With no writer left, the tail copy takes
    // every id above last. The checksums cover everything after verified, and the whole-table
    // counts also cover ranges compared in earlier rounds.
    bool ok = c.BeginTransaction(&error) && exec(c, QStringLiteral("LOCK TABLE measure IN EXCLUSIVE MODE"), &error)
        && tailCopy->ExecSQL(&out.finalRows, &error)
        && checksumIds(c, QStringLiteral("measure"), verified, -1, &out.tail.source, &error)
        && checksumIds(c, NewTable, verified, -1, &out.tail.target, &error)
        && scalar(c, QStringLiteral("SELECT count(*) FROM measure"), {}, &oldCount, &error)
        && scalar(c, QStringLiteral("SELECT count(*) FROM %1").arg(NewTable), {}, &newCount, &error)
        && scalar(c, QStringLiteral("SELECT pg_get_serial_sequence('measure', 'measure_id')"), {}, &sequence, &error);
    if (!ok) {
        c.Rollback();
        return fail(error);
    }
    report(out.tail);
    // On any difference nothing is swapped; the new table and the state row survive the rollback,
    // so a later Run resumes.
    if (!out.tail.equal() || oldCount.toLongLong() != newCount.toLongLong()) {
        c.Rollback();
        if (oldCount.toLongLong() != newCount.toLongLong())
            log.Write(Fmt("errPartitionCountsDiffer", oldCount.toString(), newCount.toString()));
        return fail(Msg("errPartitionDiffers"));
    }
    const qint64 rows = oldCount.toLongLong();
    // The trigger goes first, since its function cannot be dropped while the trigger depends on
    // it. Every statement runs in the open transaction, so any failure also rolls back the
    // renames.
    QStringList swap = {
        QStringLiteral("DROP TRIGGER %1 ON measure").arg(Mirror),
        QStringLiteral("ALTER TABLE measure RENAME TO measure_unpartitioned"),
        QStringLiteral("ALTER TABLE %1 RENAME TO measure").arg(NewTable),
    };
    // The sequence would go with the old table's column: the new one owns it now.
    if (!sequence.toString().isEmpty())
        swap << QStringLiteral("ALTER SEQUENCE %1 OWNED BY measure.measure_id").arg(sequence.toString());
    // The sequence was reassigned before the old table is dropped, so the drop does not take the
    // sequence with it.
    swap << QStringLiteral("DROP TABLE measure_unpartitioned") << QStringLiteral("DROP FUNCTION %1()").arg(Mirror)
         << QStringLiteral("DROP TABLE %1").arg(StateTable)
         << QStringLiteral("ALTER INDEX idx_%1_mtc RENAME TO idx_measure_mtc_prid_mdt").arg(NewTable)
         << QStringLiteral("ALTER INDEX uq_%1_id RENAME TO uq_measure_id_datetime").arg(NewTable);
    for (const QString& sql : std::as_const(swap))
        ok = ok && exec(c, sql, &error);
    // The rollups' trigger went with the old table.
    if (ok && c.Tables().contains(QStringLiteral("measure_rollup_touch"), Qt::CaseInsensitive))
        ok = CreateRollupTouchTrigger(c);
    // Counted after the rename, so these are the new measure table's partitions.
    QList<MeasurePartition> parts;
    ok = ok && ListMeasurePartitions(c, parts, &error);
    out.partitions = int(parts.size());
    // The audit row is written only when an audit table exists. It joins the same transaction, so
    // it is recorded exactly when the swap commits.
    if (ok && HasAuditTable(c)) {
        AuditEntry e;
        e.action = QStringLiteral("partitioned");
        e.objectKind = QStringLiteral("Database");
        e.objectName = c.DefaultDatabase();
        e.field = QStringLiteral("Measure");
        e.oldValue = QStringLiteral("1 table, %1 rows").arg(rows);
        e.newValue = QStringLiteral("%1 partitions, %2 rows").arg(out.partitions).arg(rows);
        ok = AppendAuditRows(c, options.actor, time_.localNow().toUTC(), {e}, &error);
    }
    // A failed step or commit rolls back the whole swap and leaves the old table in place.
    if (!ok || !c.Commit(&error)) {
        c.Rollback();
        return fail(error);
    }
    out.ok = true;
    // Reports the partition count, the total rows, the rows copied under the lock and the time the
    // lock was held.
    log.Write(Fmt("msgPartitionDone", out.partitions, QString::number(rows), QString::number(out.finalRows),
                  QString::number(time_.tickMs() - lockedAt)));
    return out;
}

} // namespace cvx
