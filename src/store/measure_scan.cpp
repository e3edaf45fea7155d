#include "store/measure_scan.h"

#include "store/measure_reader.h"
#include "store/sql_private.h"
#include "store/sql_query.h"

#include <QSqlDriver>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace cvx {

namespace {

const char* const ScanSql = "SELECT Measure_id, Measure_value, Measure_datetime FROM Measure WHERE "
                            "(Measure_datetime BETWEEN ? AND ?) AND (Measure_type_code = ?) AND (Probe_id = ?) "
                            "ORDER BY Measure_datetime";

inline int digits(const char* p, int n, bool* ok)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = p[i];
        if (c < '0' || c > '9') {
            *ok = false;
            return 0;
        }
        v = v * 10 + (c - '0');
    }
    return v;
}

sqlite3* sqliteHandle(TpSQLConnection& c)
{
    if (c.Engine() != DbEngine::LocalFile || !c.d()->db.isValid() || !c.d()->db.driver())
        return nullptr;
    const QVariant h = c.d()->db.driver()->handle();
    if (!h.isValid() || qstrcmp(h.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(h.constData());
}

PGconn* pgHandle(TpSQLConnection& c)
{
    if (c.Engine() != DbEngine::PostgreSql || !c.d()->db.isValid() || !c.d()->db.driver())
        return nullptr;
    const QVariant h = c.d()->db.driver()->handle();
    // The driver names the type after libpq's struct.
    if (!h.isValid() || (qstrcmp(h.typeName(), "PGconn*") != 0 && qstrcmp(h.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(h.constData());
}

const char* const PgScanSql = "SELECT Measure_id, Measure_value, CAST(Measure_datetime AS VARCHAR(32)) FROM Measure "
                              "WHERE (Measure_datetime BETWEEN $1 AND $2) AND (Measure_type_code = $3) AND "
                              "(Probe_id = $4) ORDER BY Measure_datetime";

bool pgCommand(PGconn* conn, const char* sql, QString* error)
{
    PGresult* r = PQexec(conn, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok && error)
        *error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
    PQclear(r);
    return ok;
}

// Rows in blocks of PgBlockRows through a cursor, in text form: no result set of the
// whole range in memory and no per-value conversion by the driver.
constexpr int PgBlockRows = 20000;

bool scanPostgreSql(PGconn* conn, const QByteArray& fromText, const QByteArray& toText, int measureTypeCode,
                    int probeId, const std::function<bool(const MeasureScanRow&)>& sink, QString* error)
{
    const QByteArray mtc = QByteArray::number(measureTypeCode), pid = QByteArray::number(probeId);
    const char* values[4] = {fromText.constData(), toText.constData(), mtc.constData(), pid.constData()};
    if (!pgCommand(conn, "BEGIN", error))
        return false;
    const QByteArray declare = QByteArray("DECLARE cvx_measure_scan NO SCROLL CURSOR FOR ") + PgScanSql;
    PGresult* d = PQexecParams(conn, declare.constData(), 4, nullptr, values, nullptr, nullptr, 0);
    bool ok = PQresultStatus(d) == PGRES_COMMAND_OK;
    if (!ok && error)
        *error = QString::fromUtf8(PQresultErrorMessage(d)).trimmed();
    PQclear(d);
    const QByteArray fetch = "FETCH " + QByteArray::number(PgBlockRows) + " FROM cvx_measure_scan";
    MeasureScanRow row;
    bool more = ok;
    while (more) {
        PGresult* r = PQexec(conn, fetch.constData());
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            ok = false;
            if (error)
                *error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
            PQclear(r);
            break;
        }
        const int n = PQntuples(r);
        for (int i = 0; i < n && more; ++i) {
            row.id = QByteArrayView(PQgetvalue(r, i, 0), PQgetlength(r, i, 0)).toLongLong();
            row.value = QByteArrayView(PQgetvalue(r, i, 1), PQgetlength(r, i, 1));
            const QByteArrayView time(PQgetvalue(r, i, 2), PQgetlength(r, i, 2));
            if (StoredTimeMsecs(time, &row.msecs) && !sink(row))
                more = false;
        }
        if (n < PgBlockRows)
            more = false;
        PQclear(r);
    }
    // Only reads happened: the transaction ends the cursor either way.
    pgCommand(conn, ok ? "COMMIT" : "ROLLBACK", nullptr);
    return ok;
}

} // namespace

bool StoredTimeMsecs(QByteArrayView s, qint64* msecs)
{
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':')
        return false;
    bool ok = true;
    const char* p = s.data();
    const int y = digits(p, 4, &ok), mo = digits(p + 5, 2, &ok), d = digits(p + 8, 2, &ok);
    const int h = digits(p + 11, 2, &ok), mi = digits(p + 14, 2, &ok), sec = digits(p + 17, 2, &ok);
    int ms = 0;
    if (s.size() >= 23 && s[19] == '.')
        ms = digits(p + 20, 3, &ok);
    const QDate date(y, mo, d);
    if (!ok || !date.isValid() || h > 23 || mi > 59 || sec > 59)
        return false;
    // The local zone's offset: looked up once a day, and once an hour on a day whose
    // offset changes (each look-up costs the C library a file-system call).
    thread_local QDate cachedDate;
    thread_local qint64 dayOffset = 0;
    thread_local bool dayEven = false;
    thread_local int cachedHour = -1;
    thread_local qint64 hourOffset = 0;
    if (date != cachedDate) {
        const QDateTime dayStart(date, QTime(0, 0)), dayEnd(date, QTime(23, 0));
        dayEven = dayStart.isValid() && dayEnd.isValid() && dayStart.offsetFromUtc() == dayEnd.offsetFromUtc();
        dayOffset = dayStart.isValid() ? dayStart.offsetFromUtc() : 0;
        cachedDate = date;
        cachedHour = -1;
    }
    qint64 cachedOffset = dayOffset;
    if (!dayEven) {
        if (h != cachedHour) {
            const QDateTime probe(date, QTime(h, 0));
            if (!probe.isValid()) {
                // An hour the clock skipped: as the date-time type places it.
                *msecs = QDateTime(date, QTime(h, mi, sec, ms)).toMSecsSinceEpoch();
                return true;
            }
            hourOffset = probe.offsetFromUtc();
            cachedHour = h;
        }
        cachedOffset = hourOffset;
    }
    const qint64 days = date.toJulianDay() - QDate(1970, 1, 1).toJulianDay();
    *msecs = ((days * 86400 + h * 3600 + mi * 60 + sec) - cachedOffset) * 1000 + ms;
    return true;
}

bool ScanMeasureRange(TpSQLConnection& c, int probeId, int measureTypeCode, const QDateTime& from, const QDateTime& to,
                      const std::function<bool(const MeasureScanRow&)>& sink, QString* error)
{
    const QByteArray fromText = from.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
    const QByteArray toText = to.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1();
    if (sqlite3* db = sqliteHandle(c)) {
        c.WriteLogLine(QStringLiteral("%1 [dt1=\"%2\", dt2=\"%3\", mtc=\"%4\", pid=\"%5\"]")
                           .arg(QString::fromLatin1(ScanSql), QString::fromLatin1(fromText),
                                QString::fromLatin1(toText))
                           .arg(measureTypeCode)
                           .arg(probeId));
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, ScanSql, -1, &st, nullptr) != SQLITE_OK) {
            if (error)
                *error = QString::fromUtf8(sqlite3_errmsg(db));
            return false;
        }
        sqlite3_bind_text(st, 1, fromText.constData(), int(fromText.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, toText.constData(), int(toText.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, measureTypeCode);
        sqlite3_bind_int(st, 4, probeId);
        int rc;
        MeasureScanRow row;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            row.id = sqlite3_column_int64(st, 0);
            const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            row.value = QByteArrayView(v ? v : "", v ? sqlite3_column_bytes(st, 1) : 0);
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
            const QByteArrayView time(t ? t : "", t ? sqlite3_column_bytes(st, 2) : 0);
            if (!StoredTimeMsecs(time, &row.msecs)) {
                const QDateTime dt = ParseStoredDateTime(QString::fromUtf8(time));
                if (!dt.isValid())
                    continue;
                row.msecs = dt.toMSecsSinceEpoch();
            }
            if (!sink(row)) {
                rc = SQLITE_DONE;
                break;
            }
        }
        const bool ok = rc == SQLITE_DONE;
        if (!ok && error)
            *error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(st);
        return ok;
    }
    if (PGconn* pg = pgHandle(c)) {
        c.WriteLogLine(QStringLiteral("%1 [dt1=\"%2\", dt2=\"%3\", mtc=\"%4\", pid=\"%5\"]")
                           .arg(QString::fromLatin1(PgScanSql), QString::fromLatin1(fromText),
                                QString::fromLatin1(toText))
                           .arg(measureTypeCode)
                           .arg(probeId));
        return scanPostgreSql(pg, fromText, toText, measureTypeCode, probeId, sink, error);
    }
    // The time as text: the driver's own date-time values cost a time-zone look-up a row.
    TpSQLQuery q(&c, QStringLiteral("SELECT Measure_id, Measure_value, CAST(Measure_datetime AS VARCHAR(32)) FROM "
                                    "Measure WHERE (Measure_datetime BETWEEN :dt1 AND :dt2) AND "
                                    "(Measure_type_code=:mtc) AND (Probe_id=:pid) ORDER BY Measure_datetime"));
    q.ForwardOnly = true;
    q.SetParam(QStringLiteral("dt1"), QString::fromLatin1(fromText));
    q.SetParam(QStringLiteral("dt2"), to);
    q.SetParam(QStringLiteral("mtc"), measureTypeCode);
    q.SetParam(QStringLiteral("pid"), probeId);
    if (!q.Open(error))
        return false;
    MeasureScanRow row;
    QByteArray value;
    for (; !q.Eof(); q.Next()) {
        row.id = q.Value(0).toLongLong();
        value = q.Value(1).toString().toUtf8();
        row.value = value;
        const QVariant t = q.Value(2);
        const QByteArray time = t.toString().toLatin1();
        if (!StoredTimeMsecs(time, &row.msecs)) {
            const QDateTime dt = ParseStoredDateTime(t);
            if (!dt.isValid())
                continue;
            row.msecs = dt.toMSecsSinceEpoch();
        }
        if (!sink(row))
            break;
    }
    return true;
}

} // namespace cvx
