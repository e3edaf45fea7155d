#include "store/measure_retention.h"

#include "shell/catalogue.h"
#include "store/audit_trail.h"
#include "store/measure_digest.h"
#include "store/measure_partitions.h"
#include "store/measure_rollup.h"
#include "store/measure_scan.h"
#include "store/pg_session.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <algorithm>

namespace cvx {

namespace {

const QString StampFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// One step: the rows of a sensor, or of every sensor without a setting of its own.
struct Step {
    std::optional<int> sensorId;
    QList<int> except;
    QDateTime cutoff;
    // Sensors with their own, longer setting: a partition holding their rows stays.
    QMap<int, QDateTime> keepers; // sensor -> its cutoff (invalid: keeps everything)
};

QString scopeSql(const Step& s)
{
    if (s.sensorId)
        return QStringLiteral("Probe_id = %1").arg(*s.sensorId);
    if (s.except.isEmpty())
        return QStringLiteral("1 = 1");
    QStringList ids;
    for (int id : s.except)
        ids << QString::number(id);
    return QStringLiteral("(Probe_id IS NULL OR Probe_id NOT IN (%1))").arg(ids.join(QLatin1Char(',')));
}

bool execPg(TpSQLConnection& c, const QString& sql, QString* error)
{
    QString state;
    return PgSessionExec(c, sql.toUtf8(), error, &state);
}

// Month partitions wholly before the step's cutoff that no kept row holds, dropped.
bool dropPartitions(TpSQLConnection& c, const Step& s, RetentionOutcome* out, QString* error)
{
    QList<MeasurePartition> parts;
    if (!ListMeasurePartitions(c, parts, error))
        return false;
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.from < b.from; });
    for (const MeasurePartition& p : std::as_const(parts)) {
        if (p.isDefault || !p.to.isValid() || p.to > s.cutoff)
            continue;
        QStringList blockers;
        for (auto it = s.keepers.cbegin(); it != s.keepers.cend(); ++it)
            if (!it.value().isValid() || it.value() < p.to)
                blockers << QString::number(it.key());
        if (!blockers.isEmpty()) {
            auto q = NewPlainQuery(c, QStringLiteral("SELECT 1 FROM %1 WHERE Probe_id IN (%2) LIMIT 1")
                                          .arg(p.name, blockers.join(QLatin1Char(','))));
            if (!q->Open(error))
                return false;
            if (!q->Eof())
                continue; // its other rows go one by one
        }
        auto count = NewPlainQuery(c, QStringLiteral("SELECT count(*) FROM %1").arg(p.name));
        if (!count->Open(error))
            return false;
        const qint64 rows = count->Value(0).toLongLong();
        count->Close();
        if (!c.BeginTransaction(error))
            return false;
        if (!execPg(c, QStringLiteral("ALTER TABLE measure DETACH PARTITION %1").arg(p.name), error)
            || !execPg(c, QStringLiteral("DROP TABLE %1").arg(p.name), error) || !c.Commit(error)) {
            c.Rollback();
            return false;
        }
        out->droppedRows += rows;
        out->droppedPartitions << p.name;
        out->lines << Fmt("msgRetentionDropped", p.name, QString::number(rows), s.cutoff.toString(StampFormat));
    }
    return true;
}

// The hourly summaries of what retention removes go with it: a long graph must not show
// what zooming in can no longer. The cutoff is on a whole hour, so every hour before it
// lies wholly past retention. After the rows (a failure between leaves summaries, never
// rows without them), and also when no row was left to delete, so that a summary that
// outlived its rows goes as well.
bool forgetRollups(TpSQLConnection& c, const Step& s, QString* error)
{
    if (!c.Tables().contains(QStringLiteral("Measure_rollup"), Qt::CaseInsensitive))
        return true;
    qint64 ms = 0;
    if (!StoredTimeMsecs(s.cutoff.toString(StampFormat).toUtf8(), &ms))
        return true;
    TpSQLQuery del(&c, QStringLiteral("DELETE FROM Measure_rollup WHERE Rollup_hour < %1 AND %2")
                           .arg(ms / RollupHourMs)
                           .arg(scopeSql(s)));
    if (!del.ExecSQL(nullptr, error))
        return false;
    if (!c.Tables().contains(QStringLiteral("Measure_rollup_day"), Qt::CaseInsensitive))
        return true;
    // A day the cutoff falls inside goes too: its fold holds removed hours, and readers
    // take a day without its row from the hours that are left.
    TpSQLQuery days(&c, QStringLiteral("DELETE FROM Measure_rollup_day WHERE Rollup_day < %1 AND %2")
                            .arg((ms + RollupDayMs - 1) / RollupDayMs)
                            .arg(scopeSql(s)));
    return days.ExecSQL(nullptr, error);
}

bool applyStep(TpSQLConnection& c, const Step& s, const QDateTime& nowUtc, const AuditActor& actor,
               RetentionOutcome* out, QString* error, int batchRows)
{
    const QString scope = scopeSql(s);
    const SqlParams cut = {{QStringLiteral("c"), s.cutoff}};
    {
        auto any = NewPlainQuery(c, QStringLiteral("SELECT 1 FROM Measure WHERE Measure_datetime < :c AND %1 LIMIT 1")
                                        .arg(scope));
        any->SetParam(QStringLiteral("c"), s.cutoff);
        if (!any->Open(error))
            return false;
        if (any->Eof())
            return forgetRollups(c, s, error); // nothing past retention: no step to record
    }
    // Recorded before anything goes: a check of the trail finds the step before the
    // gaps it leaves, even when the work is cut short.
    AuditEntry e;
    e.action = RetentionAction;
    e.objectKind = MeasureDigestKind;
    e.objectId = s.sensorId ? QString::number(*s.sensorId) : RetentionAllSensors;
    if (!s.sensorId) {
        QStringList ids;
        for (int id : s.except)
            ids << QString::number(id);
        e.objectName = ids.join(QLatin1Char(','));
    }
    e.field = QStringLiteral("Measure_datetime");
    e.newValue = s.cutoff.toString(StampFormat);
    if (HasAuditTable(c)) {
        if (!RecordAudit(c, actor, nowUtc, {e}, error))
            return false;
        ++out->steps;
    }
    if (!s.sensorId && IsMeasurePartitioned(c) && !dropPartitions(c, s, out, error))
        return false;
    // Batches by id: a short transaction each, so recording waits for none of them.
    auto del = NewPlainQuery(c, QStringLiteral("DELETE FROM Measure WHERE Measure_id IN (SELECT Measure_id FROM Measure "
                                               "WHERE Measure_datetime < :c AND %1 LIMIT %2) AND Measure_datetime < :c "
                                               "AND %1")
                                    .arg(scope)
                                    .arg(batchRows));
    del->SetParam(QStringLiteral("c"), s.cutoff);
    qint64 deleted = 0;
    for (;;) {
        qint64 rows = 0;
        if (!del->ExecSQL(&rows, error))
            return false;
        deleted += rows;
        if (rows < batchRows)
            break;
    }
    out->deletedRows += deleted;
    out->lines << Fmt("msgRetentionDeleted", QString::number(deleted), e.objectId, e.newValue);
    return forgetRollups(c, s, error);
}

} // namespace

QString RetentionSensorKey(int sensorId) { return RetentionSensorKeyPrefix + QString::number(sensorId); }

bool RetentionRules::keepsEverything() const
{
    return allDays <= 0 && std::all_of(sensorDays.cbegin(), sensorDays.cend(), [](int d) { return d <= 0; });
}

bool ReadRetentionRules(TpSQLConnection& c, RetentionRules* rules, QString* error)
{
    *rules = {};
    auto q = NewPlainQuery(c, QStringLiteral("SELECT Cfg_key, Cfg_value FROM Global_settings WHERE Cfg_key LIKE :k"));
    q->SetParam(QStringLiteral("k"), RetentionAllKey + QLatin1Char('%'));
    if (!q->Open(error))
        return false;
    for (; !q->Eof(); q->Next()) {
        const QString key = q->Value(0).toString().trimmed();
        bool ok = false;
        const int days = q->Value(1).toString().trimmed().toInt(&ok);
        const int value = ok ? std::max(0, days) : 0;
        if (key.compare(RetentionAllKey, Qt::CaseInsensitive) == 0) {
            rules->allDays = value;
        } else if (key.startsWith(RetentionSensorKeyPrefix, Qt::CaseInsensitive)) {
            const int id = key.mid(RetentionSensorKeyPrefix.size()).toInt(&ok);
            if (ok)
                rules->sensorDays.insert(id, value);
        }
    }
    return true;
}

QDateTime RetentionCutoff(const QDateTime& localNow, int days)
{
    const QDateTime t = localNow.addDays(-days);
    return QDateTime(t.date(), QTime(t.time().hour(), 0));
}

bool ApplyRetention(TpSQLConnection& c, const RetentionRules& rules, const QDateTime& localNow,
                    const AuditActor& actor, RetentionOutcome* outcome, QString* error, int batchRows)
{
    RetentionOutcome local;
    RetentionOutcome* out = outcome ? outcome : &local;
    *out = {};
    const QDateTime nowUtc = localNow.toUTC();
    batchRows = std::max(1, batchRows);
    // Sensors with their own setting first, so that the step for all finds their rows
    // already gone wherever their retention is shorter.
    for (auto it = rules.sensorDays.cbegin(); it != rules.sensorDays.cend(); ++it) {
        if (it.value() <= 0)
            continue;
        Step s;
        s.sensorId = it.key();
        s.cutoff = RetentionCutoff(localNow, it.value());
        if (!applyStep(c, s, nowUtc, actor, out, error, batchRows))
            return false;
    }
    if (rules.allDays > 0) {
        Step s;
        s.cutoff = RetentionCutoff(localNow, rules.allDays);
        for (auto it = rules.sensorDays.cbegin(); it != rules.sensorDays.cend(); ++it) {
            s.except << it.key();
            const QDateTime own = it.value() > 0 ? RetentionCutoff(localNow, it.value()) : QDateTime();
            if (!own.isValid() || own < s.cutoff)
                s.keepers.insert(it.key(), own);
        }
        if (!applyStep(c, s, nowUtc, actor, out, error, batchRows))
            return false;
    }
    return true;
}

std::optional<RetentionStep> ParseRetentionStep(const AuditRow& row)
{
    if (row.action != RetentionAction || row.objectKind != MeasureDigestKind)
        return std::nullopt;
    RetentionStep s;
    s.auditId = row.id;
    s.cutoff = QDateTime::fromString(row.newValue, StampFormat);
    if (!s.cutoff.isValid())
        return std::nullopt;
    if (row.objectId != RetentionAllSensors) {
        bool ok = false;
        s.sensorId = row.objectId.toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    for (const QString& id : row.objectName.split(QLatin1Char(','), Qt::SkipEmptyParts))
        s.except.insert(id.trimmed().toInt());
    return s;
}

bool RetentionExplains(const QList<RetentionStep>& steps, qint64 runId, const DigestMismatch& m)
{
    if (m.actualCount >= m.recordedCount)
        return false; // retention only ever removes rows
    const QDateTime hour = QDateTime::fromString(m.hour, QStringLiteral("yyyy-MM-dd HH"));
    if (!hour.isValid())
        return false;
    return std::any_of(steps.begin(), steps.end(), [&](const RetentionStep& s) {
        const bool covers = s.sensorId ? *s.sensorId == m.probeId : !s.except.contains(m.probeId);
        // The cutoff is a whole hour: an hour that starts before it ends at or before it.
        return s.auditId > runId && covers && hour < s.cutoff;
    });
}

} // namespace cvx
