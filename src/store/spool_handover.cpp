/*
 * Hands a master's spooled measurement records to the lease holder through Master_handover.
 * HandOverSpool reads the spool in batches and gives each one its own transaction. In it, ids for
 * new inserts are reserved from Measure's sequence and recorded in the spool, then each record
 * becomes an insert or an update of the hand-over table. A batch is acknowledged to the spool only
 * after its commit. On a failure the spool is rewound, and the totals reached so far are still
 * reported.
 */
#include "store/spool_handover.h"

#include "store/master_lease.h"
#include "store/measure_cipher.h"
#include "store/measure_spool.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <unordered_set>

namespace cvx {

namespace {

// Draws n values from Measure's id sequence in one statement, one row per value. If fewer rows
// come back than were asked for, that is an error. When n is zero, nothing is queried.
bool reserveIds(TpSQLConnection& c, qint64 n, std::vector<qint64>* ids, QString* error)
{
    if (n == 0)
        return true;
    TpSQLQuery q(&c, QStringLiteral("SELECT nextval(pg_get_serial_sequence('measure', 'measure_id')) "
                                    "FROM generate_series(1, :n::integer)"));
    q.BypassBarrier = true;
    q.ForwardOnly = true;
    q.Logged = false;
    q.SetParam(QStringLiteral("n"), n);
    if (!q.Open(error))
        return false;
    for (; !q.Eof(); q.Next())
        ids->push_back(q.Value(0).toLongLong());
    if (qint64(ids->size()) != n) {
        if (error)
            *error = QStringLiteral("Measure has no id sequence");
        return false;
    }
    return true;
}

bool handOverBatch(MeasureSpool& spool, TpSQLConnection& c, const MasterIdentity& me, qint64 epochSeen,
                   const QString& password, const QDateTime& until, std::vector<SpoolRecord>& batch,
                   SpoolHandOverResult& result, QString* error)
{
    if (!c.BeginTransaction(error))
        return false;
    // Every failure after the transaction has begun goes through here, so the batch is rolled back
    // and the caller sees false.
    const auto failed = [&] {
        c.Rollback();
        return false;
    };
    // Only inserts can be late, and only when both the limit and the record's time are valid. For
    // example, with until at 10:00, an insert measured at 10:00:01 is late and one at exactly
    // 10:00 is not.
    const auto late = [&](const SpoolRecord& r) {
        return r.kind == SpoolRecord::Insert && until.isValid() && r.time.isValid() && r.time > until;
    };
    // Counts inserts that have no id yet and are not late. The assignment loop below uses the same
    // test, and ids[next++] depends on the two counts matching.
    qint64 wanted = 0;
    for (const SpoolRecord& r : batch)
        if (r.kind == SpoolRecord::Insert && r.id <= 0 && !late(r))
            ++wanted;
    std::vector<qint64> ids;
    if (!reserveIds(c, wanted, &ids, error))
        return failed();
    std::vector<std::pair<quint64, qint64>> given;
    size_t next = 0;
    for (SpoolRecord& r : batch)
        if (r.kind == SpoolRecord::Insert && r.id <= 0 && !late(r)) {
            r.id = ids[next++];
            given.emplace_back(r.seq, r.id);
        }
    // The ids are on disk before rows are committed under them: a retry after a crash
    // hands over the same ids, and the table keeps the first.
    if (!spool.AssignIds(given)) {
        if (error)
            *error = QStringLiteral("the spool could not record the ids given to its rows");
        return failed();
    }
    // The cipher takes the record's id, so ids must be assigned before this runs. With no
    // password, or a record that needs no cipher, the value goes as stored.
    const auto valueOf = [&](const SpoolRecord& r) {
        return r.needsCipher && !password.isEmpty() ? EncipherMeasureValue(password, r.id, r.value) : r.value;
    };
    TpSQLCommand insert(&c, QStringLiteral("INSERT INTO Master_handover (Measure_id, Measure_value, Probe_id, "
                                           "Measure_type_code, Measure_datetime, From_master, From_epoch) "
                                           "VALUES (:id, :v, :p, :t, :d, :h, :e) ON CONFLICT (Measure_id) DO NOTHING"));
    insert.BypassBarrier = true;
    insert.Logged = false;
    // %1 is empty for updates that carry no time, so the stored moment is kept; updateTime also
    // sets Measure_datetime.
    const QString set = QStringLiteral("UPDATE Master_handover SET Measure_value = :v, Measure_type_code = :t, "
                                       "Probe_id = :p%1 WHERE Measure_id = :id");
    TpSQLCommand update(&c, set.arg(QString()));
    TpSQLCommand updateTime(&c, set.arg(QStringLiteral(", Measure_datetime = :d")));
    for (TpSQLCommand* u : {&update, &updateTime}) {
        u->BypassBarrier = true;
        u->Logged = false;
    }
    // Counted locally and added to result only after the commit, so a rolled-back batch adds
    // nothing to the totals.
    SpoolHandOverResult counted;
    for (const SpoolRecord& r : batch) {
        if (late(r)) {
            ++counted.late;
        } else if (r.kind == SpoolRecord::Insert) {
            insert.SetParam(QStringLiteral("id"), r.id);
            insert.SetParam(QStringLiteral("v"), valueOf(r));
            insert.SetParam(QStringLiteral("p"), r.probeId);
            insert.SetParam(QStringLiteral("t"), r.measureTypeCode);
            insert.SetParam(QStringLiteral("d"), r.time);
            insert.SetParam(QStringLiteral("h"), me.name);
            insert.SetParam(QStringLiteral("e"), epochSeen);
            if (!insert.Execute(nullptr, error))
                return failed();
            ++counted.rows;
        } else if (r.kind == SpoolRecord::Update) {
            qint64 rows = 0;
            TpSQLCommand& u = r.time.isValid() ? updateTime : update;
            u.SetParam(QStringLiteral("v"), valueOf(r));
            u.SetParam(QStringLiteral("t"), r.measureTypeCode);
            u.SetParam(QStringLiteral("p"), r.probeId);
            if (r.time.isValid())
                u.SetParam(QStringLiteral("d"), r.time);
            u.SetParam(QStringLiteral("id"), r.id);
            if (!u.Execute(&rows, error))
                return failed();
            // An update that matched no Master_handover row counts as dropped.
            ++(rows > 0 ? counted.updates : counted.dropped);
        } else {
            ++counted.dropped;
        }
    }
    if (!c.Commit(error))
        return failed();
    result.rows += counted.rows;
    result.updates += counted.updates;
    result.dropped += counted.dropped;
    result.late += counted.late;
    return true;
}

} // namespace

bool HandOverSpool(MeasureSpool& spool, TpSQLConnection& c, const MasterIdentity& me, qint64 epochSeen,
                   const QString& dbPassword, SpoolHandOverResult* result, QString* error,
                   const QDateTime& measuredUntil, int batchRecords)
{
    SpoolHandOverResult total;
    // Runs the connection's barrier once, so that any batch its owner has open is committed before
    // the hand-over transactions begin.
    c.RunStatementBarrier();
    spool.Sync();
    for (;;) {
        // With qMax, a zero or negative batch size becomes 1, which puts each record in its own
        // transaction.
        std::vector<SpoolRecord> batch = spool.ReadBatch(qMax(1, batchRecords));
        if (batch.empty())
            break;
        if (!handOverBatch(spool, c, me, epochSeen, dbPassword, measuredUntil, batch, total, error)) {
            // The failed batch was never acknowledged, so it is read again on the next call.
            spool.Rewind();
            if (result)
                *result = total;
            return false;
        }
        // Acknowledges up to the batch's last sequence number, and only once its commit has
        // succeeded.
        spool.Acknowledge(batch.back().seq);
    }
    if (result)
        *result = total;
    return true;
}

} // namespace cvx
