/*
 * Reads stored measurements from the Measure table, for one sensor or many, and parses their
 * stored times. Each range read opens a forward-only query and, row by row, deciphers the value
 * when a decipher function is given, trims it and parses it as an integer; rows that fail are
 * counted as skipped and never reach the sink. Kept rows get their time from ParseStoredDateTime,
 * then go to the sink, which ends the read by returning false. The password overload only wraps
 * DecipherMeasureValue into such a function.
 */
#include "store/measure_reader.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/measure_cipher.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <algorithm>

namespace cvx {

QString MeasureRangeSql()
{
    return QStringLiteral("SELECT Measure_id, Measure_value, Measure_datetime FROM Measure WHERE "
                          "Measure_type_code=:mtc AND Probe_id=:pid AND Measure_datetime>=:dt1 AND "
                          "Measure_datetime<=:dt2 ORDER BY Measure_datetime");
}

namespace {

// Reads n ASCII digits as a decimal number, so "2026" gives 2026; any other character sets ok to
// false and gives 0. Nothing sets ok back to true, so one bad field fails the whole parse.
inline int digits(const QChar* p, int n, bool* ok)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char16_t c = p[i].unicode();
        if (c < u'0' || c > u'9') {
            *ok = false;
            return 0;
        }
        v = v * 10 + (c - u'0');
    }
    return v;
}

} // namespace

QDateTime ParseStoredDateTime(const QVariant& value)
{
    // A value the driver already returns as a date-time is used unchanged.
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime();
    const QString s = value.toString();
    // The fixed form every engine stores: parsed by hand, it is read a million times a graph.
    if (s.size() >= 19 && s[4] == u'-' && s[7] == u'-' && (s[10] == u' ' || s[10] == u'T') && s[13] == u':'
        && s[16] == u':') {
        bool ok = true;
        const QChar* p = s.constData();
        const int y = digits(p, 4, &ok), mo = digits(p + 5, 2, &ok), d = digits(p + 8, 2, &ok);
        const int h = digits(p + 11, 2, &ok), mi = digits(p + 14, 2, &ok), sec = digits(p + 17, 2, &ok);
        int ms = 0;
        // Milliseconds are read only with a dot and three digits; a shorter fraction such as ".5"
        // leaves ms at 0.
        if (s.size() >= 23 && s[19] == u'.')
            ms = digits(p + 20, 3, &ok);
        if (ok) {
            // The local time zone's offset is looked up once per hour of data: each
            // look-up costs the C library a file-system call.
            thread_local QDate cachedDate;
            thread_local int cachedHour = -1;
            thread_local int cachedOffset = 0;
            const QDate date(y, mo, d);
            // The cache is per thread and keyed on date and hour, so rows from 14:00 to 14:59 of
            // one day share one offset and only the next hour looks again.
            if (date != cachedDate || h != cachedHour) {
                const QDateTime probe(date, QTime(h, 0));
                // When the start of the hour is not a valid local time, the result is built in
                // local time directly and the cache is left as it was.
                if (!probe.isValid())
                    return QDateTime(date, QTime(h, mi, sec, ms));
                cachedOffset = probe.offsetFromUtc();
                cachedDate = date;
                cachedHour = h;
            }
            // An offset of 3600 gives a time marked UTC+01:00.
            return QDateTime(date, QTime(h, mi, sec, ms), Qt::OffsetFromUTC, cachedOffset);
        }
    }
    // Any other text is tried as ISO with milliseconds, then without; failing both, the result is
    // invalid.
    QDateTime dt = QDateTime::fromString(s, Qt::ISODateWithMs);
    return dt.isValid() ? dt : QDateTime::fromString(s, Qt::ISODate);
}

bool ReadMeasureRange(TpSQLConnection& connection, int probeId, int measureTypeCode, const QDateTime& from,
                      const QDateTime& to, const MeasureDecipher& decipher,
                      const std::function<bool(const MeasurePoint&)>& sink, QString* error, qint64* skipped)
{
    TpSQLQuery q(&connection, MeasureRangeSql());
    q.ForwardOnly = true;
    q.SetParam(QStringLiteral("mtc"), measureTypeCode);
    q.SetParam(QStringLiteral("pid"), probeId);
    q.SetParam(QStringLiteral("dt1"), from);
    q.SetParam(QStringLiteral("dt2"), to);
    if (!q.Open(error))
        return false;
    qint64 skip = 0;
    for (; !q.Eof(); q.Next()) {
        MeasurePoint p;
        p.id = q.Value(0).toLongLong();
        QString text = q.Value(1).toString();
        bool ok = true;
        // Without a decipher function the stored text is parsed as it is.
        if (decipher)
            text = decipher(p.id, text, &ok);
        if (ok)
            p.raw = text.trimmed().toLongLong(&ok);
        if (!ok) {
            ++skip;
            continue;
        }
        // The time is parsed only for rows that are kept.
        p.time = ParseStoredDateTime(q.Value(2));
        if (!sink(p))
            break;
    }
    // The count is written even when the sink stopped the read early, but not when the query
    // failed to open.
    if (skipped)
        *skipped = skip;
    return true;
}

bool ReadMeasureRange(TpSQLConnection& connection, int probeId, int measureTypeCode, const QDateTime& from,
                      const QDateTime& to, const QString& dbPassword,
                      const std::function<bool(const MeasurePoint&)>& sink, QString* error, qint64* skipped)
{
    MeasureDecipher decipher;
    // An empty password leaves decipher empty, so values are read as plain integers.
    if (!dbPassword.isEmpty())
        decipher = [&dbPassword](qint64 id, const QString& text, bool* ok) {
            return DecipherMeasureValue(dbPassword, id, text, ok);
        };
    return ReadMeasureRange(connection, probeId, measureTypeCode, from, to, decipher, sink, error, skipped);
}

bool ReadMeasureRangeOfProbes(TpSQLConnection& connection, QList<int> probeIds, int measureTypeCode,
                              const QDateTime& from, const QDateTime& to, const MeasureDecipher& decipher,
                              const std::function<bool(int probeId, const MeasurePoint&)>& sink, QString* error,
                              qint64* skipped)
{
    // The sensors named in the statement keep each one's rows an index range of their own
    // (type, sensor, time): without them the engines walk the type's whole history. The
    // numbers go into the text in slices, so no engine's limit on parameters is reached.
    constexpr int Slice = 1000;
    // Sorting and removing duplicates gives the sensor-by-sensor order across slices and keeps a
    // sensor from being read twice.
    std::sort(probeIds.begin(), probeIds.end());
    probeIds.erase(std::unique(probeIds.begin(), probeIds.end()), probeIds.end());
    qint64 skip = 0;
    bool stopped = false;
    // With 2500 sensors, slices start at 0, 1000 and 2000, giving statements for 1000, 1000 and
    // 500 sensors.
    for (qsizetype at = 0; at < probeIds.size() && !stopped; at += Slice) {
        QStringList ids;
        for (qsizetype i = at; i < std::min<qsizetype>(probeIds.size(), at + Slice); ++i)
            ids << QString::number(probeIds[i]);
        // The ids come from QString::number, so only digits enter the statement text.
        TpSQLQuery q(&connection,
                     QStringLiteral("SELECT Measure_id, Measure_value, Measure_datetime, Probe_id FROM Measure WHERE "
                                    "Measure_type_code=:mtc AND Probe_id IN (%1) AND Measure_datetime>=:dt1 AND "
                                    "Measure_datetime<=:dt2 ORDER BY Probe_id, Measure_datetime")
                         .arg(ids.join(u',')));
        q.ForwardOnly = true;
        q.SetParam(QStringLiteral("mtc"), measureTypeCode);
        q.SetParam(QStringLiteral("dt1"), from);
        q.SetParam(QStringLiteral("dt2"), to);
        if (!q.Open(error))
            return false;
        for (; !q.Eof(); q.Next()) {
            MeasurePoint p;
            p.id = q.Value(0).toLongLong();
            QString text = q.Value(1).toString();
            bool ok = true;
            if (decipher)
                text = decipher(p.id, text, &ok);
            if (ok)
                p.raw = text.trimmed().toLongLong(&ok);
            if (!ok) {
                ++skip;
                continue;
            }
            p.time = ParseStoredDateTime(q.Value(2));
            // Stopping also ends the loop over slices, so no later statement is run.
            if (!sink(int(q.Value(3).toLongLong()), p)) {
                stopped = true;
                break;
            }
        }
    }
    if (skipped)
        *skipped = skip;
    return true;
}

QDateTime ReadStoredMeasureTime(TpSQLConnection& connection, bool latest, const char* errorKey, const QDateTime& now)
{
    TpSQLQuery q(&connection, latest ? QStringLiteral("SELECT max(Measure_datetime) FROM Measure")
                                     : QStringLiteral("SELECT min(Measure_datetime) FROM Measure"));
    QString error;
    if (!q.Open(&error)) {
        LogLine(Fmt(errorKey, error), true);
        return now;
    }
    // An empty table gives one row whose aggregate is NULL.
    if (q.Eof() || q.Value(0).isNull())
        return now;
    const QDateTime t = ParseStoredDateTime(q.Value(0));
    return t.isValid() ? t : now;
}

} // namespace cvx
