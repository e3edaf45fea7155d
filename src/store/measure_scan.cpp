/*
 * Reads stored measurements in a streaming way, by the fastest path each engine offers. When a
 * local SQLite handle can be reached, statements are stepped on it directly. On PostgreSQL, rows
 * come through COPY, in text or binary form. Any other connection goes through the generic query
 * wrapper. Every path hands rows to a sink callback, and a sink that returns false stops the read
 * without that counting as an error. Time texts are turned into UTC milliseconds by
 * StoredTimeMsecs and localMsecs, which share per-thread caches of the last date and its zone
 * offset, so rows in time order cost one date parse and one zone look-up per day.
 */
#include "store/measure_scan.h"

#include "store/measure_reader.h"
#include "store/sql_private.h"
#include "store/sql_query.h"

#include <QSqlDriver>
#include <QStringList>

#include <cctype>
#include <cstring>
#include <limits>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace cvx {

namespace {

// Placeholders are bound in this order: start text, end text, type code, sensor id.
const char* const ScanSql = "SELECT Measure_id, Measure_value, Measure_datetime FROM Measure WHERE "
                            "(Measure_datetime BETWEEN ? AND ?) AND (Measure_type_code = ?) AND (Probe_id = ?) "
                            "ORDER BY Measure_datetime";

// Reads n ASCII digits as a decimal number, e.g. "07" gives 7. ok is only ever cleared, never set,
// so several calls can share one flag that the caller checks once at the end.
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

// The raw SQLite handle under the Qt driver, or null when the connection is not a local file or
// the driver's handle is of another type. A null result sends every caller to a slower path.
sqlite3* sqliteHandle(TpSQLConnection& c)
{
    if (c.Engine() != DbEngine::LocalFile || !c.d()->db.isValid() || !c.d()->db.driver())
        return nullptr;
    const QVariant h = c.d()->db.driver()->handle();
    if (!h.isValid() || qstrcmp(h.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(h.constData());
}

// The same for libpq, which is reached only on a PostgreSQL connection.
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

// The time comes in COPY's text form, which is the text of the session's ISO date style
// (what a cast to text would give) without a cast per row.
const char* const PgScanSql = "SELECT Measure_id, Measure_value, Measure_datetime FROM Measure "
                              "WHERE (Measure_datetime BETWEEN '%1' AND '%2') AND (Measure_type_code = %3) AND "
                              "(Probe_id = %4) ORDER BY Measure_datetime";

// COPY takes no parameters, so the statement carries its values. That is safe here:
// the ids are integers and the times are formatted by this program (digits, '-', ':',
// '.' and a blank), which is checked before they go in.
bool isTimeLiteral(const QByteArray& t)
{
    // An empty text is refused, so an invalid QDateTime, which formats as empty, never reaches the
    // statement.
    if (t.isEmpty())
        return false;
    for (const char c : t)
        if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == ' '))
            return false;
    return true;
}

// One field of COPY's text format, unescaped into buf where it holds a backslash;
// null for \N.
bool copyField(const char* p, qsizetype n, QByteArray& buf, QByteArrayView* out)
{
    // Only a field that is exactly \N is null; a longer field starting with \N is text.
    if (n == 2 && p[0] == '\\' && p[1] == 'N')
        return false;
    // With no backslash, the view points into the line itself, so it is valid only while that line
    // is.
    if (!memchr(p, '\\', size_t(n))) {
        *out = QByteArrayView(p, n);
        return true;
    }
    // Otherwise the result lives in buf, so it is valid until the next call with the same buf.
    buf.resize(0);
    for (qsizetype i = 0; i < n; ++i) {
        char c = p[i];
        if (c == '\\' && i + 1 < n) {
            const char e = p[++i];
            // Up to three octal digits, e.g. \101 gives 'A' (1*64 + 0*8 + 1 = 65).
            if (e >= '0' && e <= '7') {
                int v = e - '0';
                for (int k = 0; k < 2 && i + 1 < n && p[i + 1] >= '0' && p[i + 1] <= '7'; ++k)
                    v = v * 8 + (p[++i] - '0');
                c = char(v);
            } else if (e == 'x' && i + 1 < n && isxdigit(uchar(p[i + 1]))) {
                int v = 0;
                for (int k = 0; k < 2 && i + 1 < n && isxdigit(uchar(p[i + 1])); ++k) {
                    const char h = p[++i];
                    v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                c = char(v);
            } else {
                // \n, \t, \r, \b, \f and \v become control characters; any other escaped
                // character, such as a backslash or a tab, stands for itself.
                c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f'
                    : e == 'v' ? '\v' : e;
            }
        }
        buf.append(c);
    }
    *out = QByteArrayView(buf);
    return true;
}

// A COPY out started; false (text in error) when the statement did not start. A statement
// that did not start leaves nothing to drain; anything else is drained.
bool startCopy(PGconn* conn, const QByteArray& sql, QString* error)
{
    // A COPY that starts returns PGRES_COPY_OUT, and its rows are then read with PQgetCopyData.
    PGresult* r = PQexec(conn, sql.constData());
    if (PQresultStatus(r) != PGRES_COPY_OUT) {
        if (error)
            *error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
        PQclear(r);
        // Results still queued after a failure are cleared so the connection can take the next
        // statement.
        while (PGresult* rest = PQgetResult(conn))
            PQclear(rest);
        return false;
    }
    PQclear(r);
    return true;
}

// The rest is not wanted: the server is told to stop, what is on its way is read and
// thrown away.
void cancelCopy(PGconn* conn)
{
    // The cancel goes to the server out of band; the caller keeps reading until PQgetCopyData
    // stops, so the connection ends up idle. Any cancel error text in buf is ignored.
    if (PGcancel* cancel = PQgetCancel(conn)) {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
    }
}

// After the last PQgetCopyData (its result in last): the statement's outcome. A copy the
// reader stopped on purpose counts as done, whatever the cancelled statement reports.
bool finishCopy(PGconn* conn, int last, bool stopped, QString* error)
{
    // PQgetCopyData returns -1 when the copy ended normally and -2 on an error.
    bool ok = last == -1;
    if (!ok && error)
        *error = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    while (PGresult* rest = PQgetResult(conn)) {
        // After a cancel the server reports an error for the statement, which is ignored when the
        // reader asked for the stop.
        if (PQresultStatus(rest) != PGRES_COMMAND_OK && !stopped) {
            ok = false;
            if (error)
                *error = QString::fromUtf8(PQresultErrorMessage(rest)).trimmed();
        }
        PQclear(rest);
    }
    return ok || stopped;
}

// The rows streamed by COPY in text form: no result set in memory, no round trip per
// block and no per-value conversion by the driver.
bool scanPostgreSql(PGconn* conn, const QByteArray& sql, const std::function<bool(const MeasureScanRow&)>& sink,
                    QString* error)
{
    // Only a statement that is now in COPY state has to be drained.
    if (!startCopy(conn, sql, error))
        return false;
    MeasureScanRow row;
    QByteArray valueBuf;
    bool stopped = false;
    char* line = nullptr;
    int n;
    // Passing 0 as the last argument makes PQgetCopyData block until a row arrives. Each positive
    // result is one whole row, which must be freed even when it is skipped.
    while ((n = PQgetCopyData(conn, &line, 0)) > 0) {
        if (!stopped) {
            qsizetype len = n;
            // Each text row ends in a newline, which is not part of the last field.
            if (len > 0 && line[len - 1] == '\n')
                --len;
            const char* tab1 = static_cast<const char*>(memchr(line, '\t', size_t(len)));
            const char* tab2 = tab1 ? static_cast<const char*>(memchr(tab1 + 1, '\t', size_t(line + len - tab1 - 1)))
                                    : nullptr;
            // A line with fewer than two tabs is passed over.
            if (tab2) {
                QByteArrayView field;
                // The id is turned into a number before the value is unescaped, because both may
                // use valueBuf and the value would overwrite the id's text.
                row.id = copyField(line, tab1 - line, valueBuf, &field) ? field.toLongLong() : 0;
                // A null value reads as an empty one, as the driver gives it.
                if (!copyField(tab1 + 1, tab2 - tab1 - 1, valueBuf, &row.value))
                    row.value = QByteArrayView();
                const QByteArrayView time(tab2 + 1, line + len - tab2 - 1);
                // A row whose time text does not parse is dropped without reaching the sink.
                if (StoredTimeMsecs(time, &row.msecs) && !sink(row)) {
                    stopped = true;
                    cancelCopy(conn);
                }
            }
        }
        PQfreemem(line);
    }
    return finishCopy(conn, n, stopped, error);
}

// Any COPY in text form, split into fields.
bool copyRows(PGconn* conn, const QByteArray& sql,
              const std::function<bool(const QByteArrayView*, int)>& sink, QString* error)
{
    if (!startCopy(conn, sql, error))
        return false;
    // One buffer per column, so every unescaped field of a row stays valid while the sink looks at
    // all of them.
    std::vector<QByteArray> bufs;
    std::vector<QByteArrayView> fields;
    bool stopped = false;
    char* line = nullptr;
    int n;
    while ((n = PQgetCopyData(conn, &line, 0)) > 0) {
        if (!stopped) {
            qsizetype len = n;
            if (len > 0 && line[len - 1] == '\n')
                --len;
            fields.clear();
            const char* p = line;
            const char* end = line + len;
            for (size_t i = 0;; ++i) {
                const char* tab = static_cast<const char*>(memchr(p, '\t', size_t(end - p)));
                const char* stop = tab ? tab : end;
                // bufs only grows: a row with more fields than any before adds buffers, and later
                // rows reuse them.
                if (bufs.size() <= i)
                    bufs.emplace_back();
                QByteArrayView f;
                if (!copyField(p, stop - p, bufs[i], &f))
                    f = QByteArrayView();
                else if (f.data() == nullptr)
                    f = QByteArrayView("", 0);
                fields.push_back(f);
                if (!tab)
                    break;
                p = tab + 1;
            }
            if (!sink(fields.data(), int(fields.size()))) {
                stopped = true;
                cancelCopy(conn);
            }
        }
        PQfreemem(line);
    }
    return finishCopy(conn, n, stopped, error);
}

} // namespace

// The same statement runs on any engine, and every value reaches the sink as text, with a null
// view for SQL NULL. On SQLite the views are valid only until the next row is stepped.
bool StreamTextRows(TpSQLConnection& c, const QString& sql,
                    const std::function<bool(const QByteArrayView*, int)>& sink, QString* error)
{
    if (sqlite3* db = sqliteHandle(c)) {
        c.WriteLogLine(sql);
        const QByteArray text = sql.toUtf8();
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &st, nullptr) != SQLITE_OK) {
            if (error)
                *error = QString::fromUtf8(sqlite3_errmsg(db));
            return false;
        }
        const int n = sqlite3_column_count(st);
        std::vector<QByteArrayView> fields(static_cast<size_t>(n));
        int rc;
        // A false from the sink ends the loop as if every row had been read, so stopping is not
        // reported as an error.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            for (int i = 0; i < n; ++i) {
                if (sqlite3_column_type(st, i) == SQLITE_NULL) {
                    fields[size_t(i)] = QByteArrayView();
                    continue;
                }
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                // A null text pointer on a column that is not NULL becomes an empty view.
                fields[size_t(i)] = QByteArrayView(t ? t : "", t ? sqlite3_column_bytes(st, i) : 0);
            }
            if (!sink(fields.data(), n)) {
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
        c.WriteLogLine(sql);
        // The statement is wrapped in COPY so PostgreSQL streams it in text form, which copyRows
        // splits and unescapes.
        return copyRows(pg, "COPY (" + sql.toUtf8() + ") TO STDOUT", sink, error);
    }
    TpSQLQuery q(&c, sql);
    q.ForwardOnly = true;
    if (!q.Open(error))
        return false;
    // The views are made only after every text of the row exists, and they point into these
    // QByteArrays.
    std::vector<QByteArray> texts;
    std::vector<QByteArrayView> fields;
    for (; !q.Eof(); q.Next()) {
        texts.clear();
        fields.clear();
        for (int i = 0, n = q.FieldCount(); i < n; ++i) {
            const QVariant v = q.Value(i);
            texts.push_back(v.isNull() ? QByteArray() : v.toString().toUtf8());
        }
        for (const QByteArray& t : texts)
            fields.push_back(t.isNull() ? QByteArrayView() : QByteArrayView(t.constData(), t.size()));
        if (!sink(fields.data(), int(fields.size())))
            break;
    }
    return true;
}

namespace {
// Milliseconds since the epoch of a local date and time of day.
bool localMsecs(const QDate& date, int h, int mi, int sec, int ms, qint64* msecs);
} // namespace

// Parses "YYYY-MM-DD HH:MM:SS" with a blank or 'T' between date and time and an optional fraction,
// read as local wall-clock time, into ms since the epoch. For example "…:09.5" gives sec 9 and ms
// 500.
bool StoredTimeMsecs(QByteArrayView s, qint64* msecs)
{
    // The fixed separators are checked before any digit is read, so a short or foreign text fails
    // here.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':')
        return false;
    bool ok = true;
    const char* p = s.data();
    const int h = digits(p + 11, 2, &ok), mi = digits(p + 14, 2, &ok), sec = digits(p + 17, 2, &ok);
    // Fractions as the engines write them: PostgreSQL drops trailing zeros (".5").
    int ms = 0;
    // A lone '.' with no digits after it is ignored.
    if (s.size() > 20 && s[19] == '.') {
        int n = 0;
        // At most three fraction digits are used, so ".123456" gives 123. Shorter fractions are
        // scaled up, e.g. ".5" becomes 500.
        for (qsizetype i = 20; i < s.size() && n < 3 && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
            ms = ms * 10 + (s[i] - '0');
        for (; n < 3; ++n)
            ms *= 10;
    }
    // The time is checked before the date, so a bad time never replaces the cached date.
    if (!ok || h > 23 || mi > 59 || sec > 59)
        return false;
    // Rows come in time order: the date text repeats for a day's rows and is turned
    // into a date once.
    thread_local char cachedText[10] = {};
    thread_local QDate textDate;
    // The first ten bytes are compared with the cached text; only a different text parses and
    // checks the date again. A date that fails leaves the cache as it was.
    if (memcmp(cachedText, p, 10) != 0) {
        const int y = digits(p, 4, &ok), mo = digits(p + 5, 2, &ok), d = digits(p + 8, 2, &ok);
        const QDate parsed(y, mo, d);
        if (!ok || !parsed.isValid())
            return false;
        textDate = parsed;
        memcpy(cachedText, p, 10);
    }
    return localMsecs(textDate, h, mi, sec, ms, msecs);
}

namespace {

// Adds days since 1970, hour, minute and second, then subtracts the local zone's offset, e.g.
// 01:00:00 on day 0 at UTC+1 gives (3600 - 3600) * 1000 = 0.
bool localMsecs(const QDate& date, int h, int mi, int sec, int ms, qint64* msecs)
{
    // The local zone's offset: looked up once a day, and once an hour on a day whose
    // offset changes (each look-up costs the C library a file-system call).
    thread_local QDate cachedDate;
    thread_local qint64 dayOffset = 0;
    thread_local bool dayEven = false;
    thread_local int cachedHour = -1;
    thread_local qint64 hourOffset = 0;
    thread_local qint64 cachedDays = 0;
    // A new date resets the hour cache, since offsets are cached per hour only within one date.
    if (date != cachedDate) {
        const QDateTime dayStart(date, QTime(0, 0)), dayEnd(date, QTime(23, 0));
        // A day counts as even when 00:00 and 23:00 share an offset; every hour of such a day then
        // uses the day's offset with no further look-up.
        dayEven = dayStart.isValid() && dayEnd.isValid() && dayStart.offsetFromUtc() == dayEnd.offsetFromUtc();
        dayOffset = dayStart.isValid() ? dayStart.offsetFromUtc() : 0;
        cachedDate = date;
        cachedDays = date.toJulianDay() - QDate(1970, 1, 1).toJulianDay();
        cachedHour = -1;
    }
    qint64 cachedOffset = dayOffset;
    if (!dayEven) {
        // On an uneven day the offset of h:00 is looked up once per hour and used for each minute
        // of that hour.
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
    *msecs = ((cachedDays * 86400 + h * 3600 + mi * 60 + sec) - cachedOffset) * 1000 + ms;
    return true;
}

// COPY's binary form: network byte order.
qint64 bigEndian(const uchar* p, int n)
{
    // The first byte's top bit sign-extends the value, so FF FF gives -1, the value binary COPY
    // uses for the trailer and for a null field's length. Bytes 00 05 give 5.
    qint64 v = (p[0] & 0x80) ? -1 : 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// A timestamp without zone of the binary form (microseconds since 2000-01-01 on the
// wall clock) as the local time it names.
bool binaryTimeMsecs(qint64 us, qint64* msecs)
{
    constexpr qint64 DayUs = 86'400'000'000;
    // The two extreme values are the timestamp's infinities, which name no date.
    if (us == std::numeric_limits<qint64>::max() || us == std::numeric_limits<qint64>::min())
        return false; // infinity
    // Division that rounds toward minus infinity keeps rest within one day for times before 2000.
    // For example us = -1 gives days = -1 and rest = DayUs - 1, i.e. 23:59:59.999 on the day
    // before.
    const qint64 days = us >= 0 ? us / DayUs : -((-us + DayUs - 1) / DayUs);
    const qint64 rest = us - days * DayUs;
    // One date per thread is cached by its day number, since rows in time order repeat it.
    thread_local qint64 cachedDays = std::numeric_limits<qint64>::min();
    thread_local QDate cachedDate;
    if (days != cachedDays) {
        cachedDate = QDate::fromJulianDay(QDate(2000, 1, 1).toJulianDay() + days);
        cachedDays = days;
    }
    if (!cachedDate.isValid())
        return false;
    const qint64 secs = rest / 1'000'000;
    return localMsecs(cachedDate, int(secs / 3600), int(secs / 60 % 60), int(secs % 60), int(rest % 1'000'000 / 1000),
                      msecs);
}

} // namespace

// Expects five columns in this order: id, value, sensor id, measure type, time. complete is set
// only when the id and both keys were read.
bool StreamMeasureRows(TpSQLConnection& c, const QString& sql, const std::function<bool(const StoredMeasureRow&)>& sink,
                       QString* error)
{
    StoredMeasureRow row;
    PGconn* pg = pgHandle(c);
    if (!pg) {
        return StreamTextRows(
            c, sql,
            [&](const QByteArrayView* f, int n) {
                // A row with fewer than five columns is passed over.
                if (n < 5)
                    return true;
                bool ok = false;
                row.id = f[0].isNull() ? 0 : QByteArray::fromRawData(f[0].data(), f[0].size()).toLongLong(&ok);
                row.value = f[1];
                row.hasValue = !f[1].isNull();
                row.probeId = f[2].isNull() ? 0 : QByteArray::fromRawData(f[2].data(), f[2].size()).toInt();
                row.measureTypeCode = f[3].isNull() ? 0 : QByteArray::fromRawData(f[3].data(), f[3].size()).toInt();
                // A time that is not in the fixed form is tried once more with
                // ParseStoredDateTime.
                row.hasTime = !f[4].isNull() && StoredTimeMsecs(f[4], &row.msecs);
                if (!row.hasTime && !f[4].isNull()) {
                    const QDateTime dt = ParseStoredDateTime(QString::fromUtf8(f[4]));
                    row.hasTime = dt.isValid();
                    row.msecs = row.hasTime ? dt.toMSecsSinceEpoch() : 0;
                }
                row.complete = ok && !f[2].isNull() && !f[3].isNull();
                return sink(row);
            },
            error);
    }
    c.WriteLogLine(sql);
    // The binary form carries integers and the timestamp as numbers, so no text has to be parsed
    // per row.
    if (!startCopy(pg, "COPY (" + sql.toUtf8() + ") TO STDOUT (FORMAT binary)", error))
        return false;
    // The header comes with the first row, the trailer alone; a row is never split, but
    // what is left of a message is kept should one ever be.
    static const char Signature[] = "PGCOPY\n\377\r\n";
    // Holds the bytes not yet consumed across messages. Row views point into it, so it changes
    // only after the sink has seen every row of the batch.
    QByteArray pending;
    bool header = false, stopped = false, broken = false;
    char* message = nullptr;
    int n;
    while ((n = PQgetCopyData(pg, &message, 0)) > 0) {
        if (!stopped && !broken) {
            pending.append(message, n);
            const auto* p = reinterpret_cast<const uchar*>(pending.constData());
            const auto* end = p + pending.size();
            const uchar* at = p;
            if (!header) {
                // The header is 19 bytes: the 11-byte signature, 4 bytes of flags and 4 bytes
                // giving the length of a header extension, all of which is skipped. With fewer
                // bytes than that, the header waits for the next message.
                if (end - at < 19)
                    goto next;
                if (memcmp(at, Signature, 11) != 0) {
                    broken = true;
                    goto next;
                }
                at += 19 + bigEndian(at + 15, 4);
                header = true;
            }
            while (end - at >= 2 && !stopped) {
                const qint64 fields = bigEndian(at, 2);
                // A field count of -1 is the trailer that ends the data.
                if (fields == -1) {
                    at += 2;
                    break;
                }
                // Every field's length, then its bytes: the row is whole or waits.
                const uchar* q = at + 2;
                const uchar* starts[5] = {};
                qint64 lengths[5] = {};
                bool whole = true;
                for (qint64 i = 0; i < fields; ++i) {
                    if (end - q < 4) {
                        whole = false;
                        break;
                    }
                    const qint64 len = bigEndian(q, 4);
                    q += 4;
                    // A length of -1 is a null field with no bytes after it, so only positive
                    // lengths are checked against what has arrived.
                    if (len > 0 && end - q < len) {
                        whole = false;
                        break;
                    }
                    // Fields after the fifth are stepped over but not kept.
                    if (i < 5) {
                        starts[i] = q;
                        lengths[i] = len;
                    }
                    if (len > 0)
                        q += len;
                }
                if (!whole)
                    break;
                at = q;
                // A tuple with fewer than five fields cannot fill a row, so the stream is taken as
                // broken and the rest is read and ignored.
                if (fields < 5) {
                    broken = true;
                    break;
                }
                const auto integer = [&](int i, qint64* v) {
                    // Only 2-, 4- and 8-byte integer columns are accepted; any other width leaves
                    // the row incomplete.
                    if (lengths[i] != 2 && lengths[i] != 4 && lengths[i] != 8)
                        return false;
                    *v = bigEndian(starts[i], int(lengths[i]));
                    return true;
                };
                qint64 probe = 0, type = 0;
                // The bitwise & makes all three reads run, so probe and type are filled even when
                // the id fails.
                row.complete = integer(0, &row.id) & integer(2, &probe) & integer(3, &type);
                row.probeId = int(probe);
                row.measureTypeCode = int(type);
                row.hasValue = lengths[1] >= 0;
                row.value = row.hasValue ? QByteArrayView(reinterpret_cast<const char*>(starts[1]), lengths[1])
                                         : QByteArrayView();
                // Only an 8-byte field is taken as a timestamp; anything else, or an infinity,
                // gives a row without a time.
                row.hasTime = lengths[4] == 8 && binaryTimeMsecs(bigEndian(starts[4], 8), &row.msecs);
                if (!sink(row)) {
                    stopped = true;
                    cancelCopy(pg);
                }
            }
            // Consumed bytes are dropped; a tuple that is not yet whole stays for the next
            // message.
            pending.remove(0, at - p);
        }
    next:
        PQfreemem(message);
    }
    if (broken && error)
        *error = QStringLiteral("COPY's binary form was not as expected");
    // On a broken stream the error text set above is kept: finishCopy gets no error pointer, so it
    // cannot overwrite it.
    return finishCopy(pg, n, stopped, broken ? nullptr : error) && !broken;
}

bool ScanMeasureRange(TpSQLConnection& c, int probeId, int measureTypeCode, const QDateTime& from, const QDateTime& to,
                      const std::function<bool(const MeasureScanRow&)>& sink, QString* error)
{
    // The start drops its milliseconds, so every row of its first second is taken; the end keeps
    // them.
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
            // A row whose time cannot be read in either form is skipped, not reported.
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
        // An invalid end formats as empty text: no rows, as on the local file.
        if (!isTimeLiteral(fromText) || !isTimeLiteral(toText))
            return true;
        const QString select = QString::fromLatin1(PgScanSql)
                                   .arg(QString::fromLatin1(fromText), QString::fromLatin1(toText))
                                   .arg(measureTypeCode)
                                   .arg(probeId);
        c.WriteLogLine(select);
        return scanPostgreSql(pg, "COPY (" + select.toLatin1() + ") TO STDOUT", sink, error);
    }
    // The time as text: the driver's own date-time values cost a time-zone look-up a row.
    TpSQLQuery q(&c, QStringLiteral("SELECT Measure_id, Measure_value, CAST(Measure_datetime AS VARCHAR(32)) FROM "
                                    "Measure WHERE (Measure_datetime BETWEEN :dt1 AND :dt2) AND "
                                    "(Measure_type_code=:mtc) AND (Probe_id=:pid) ORDER BY Measure_datetime"));
    q.ForwardOnly = true;
    q.SetParam(QStringLiteral("dt1"), QString::fromLatin1(fromText));
    // The start is bound as text, while the end goes in as the date-time itself.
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

namespace {

// Rows reach the callback from inside SQLite's own step, through an aggregate function that runs
// once per row. With no ORDER BY, SQLite returns them in whatever order it reads them.
const char* const FoldSql = "SELECT cvx_fold_rows(Measure_id, Measure_value, Measure_datetime) FROM Measure WHERE "
                            "(Measure_datetime BETWEEN ? AND ?) AND (Measure_type_code = ?) AND (Probe_id = ?)";

// The state one FoldMeasureRange call shares with foldStep through the function's user data.
struct Fold {
    const std::function<void(const MeasureScanRow&)>* sink;
    MeasureScanRow row;
    bool any = false;
    bool inOrder = true;
};

void foldStep(sqlite3_context* context, int, sqlite3_value** args)
{
    auto* f = static_cast<Fold*>(sqlite3_user_data(context));
    // Once a row has come out of order, every later row is ignored.
    if (!f->inOrder)
        return;
    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(args[2]));
    const QByteArrayView time(t ? t : "", t ? sqlite3_value_bytes(args[2]) : 0);
    qint64 ms = 0;
    // A row whose time parses in neither form is dropped and does not affect the order check.
    if (!StoredTimeMsecs(time, &ms)) {
        const QDateTime dt = ParseStoredDateTime(QString::fromUtf8(time));
        if (!dt.isValid())
            return;
        ms = dt.toMSecsSinceEpoch();
    }
    // Equal times pass; only a time earlier than the last one handed over ends the fold. Rows
    // already given to the sink stay given.
    if (f->any && ms < f->row.msecs) {
        f->inOrder = false;
        return;
    }
    f->any = true;
    f->row.msecs = ms;
    f->row.id = sqlite3_value_int64(args[0]);
    const auto* v = reinterpret_cast<const char*>(sqlite3_value_text(args[1]));
    f->row.value = QByteArrayView(v ? v : "", v ? sqlite3_value_bytes(args[1]) : 0);
    (*f->sink)(f->row);
}

// The aggregate's one result is NULL; everything it does happens in foldStep.
void foldFinal(sqlite3_context* context) { sqlite3_result_null(context); }

} // namespace

// *inOrder reports whether every row arrived in time order. Off SQLite, ScanMeasureRange sorts by
// time, so it stays true there.
bool FoldMeasureRange(TpSQLConnection& c, int probeId, int measureTypeCode, const QDateTime& from, const QDateTime& to,
                      const std::function<void(const MeasureScanRow&)>& sink, bool* inOrder, QString* error)
{
    *inOrder = true;
    sqlite3* db = sqliteHandle(c);
    if (!db)
        return ScanMeasureRange(
            c, probeId, measureTypeCode, from, to,
            [&](const MeasureScanRow& row) {
                sink(row);
                return true;
            },
            error);
    const QByteArray fromText = from.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
    const QByteArray toText = to.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1();
    c.WriteLogLine(QStringLiteral("%1 [dt1=\"%2\", dt2=\"%3\", mtc=\"%4\", pid=\"%5\"]")
                       .arg(QString::fromLatin1(FoldSql), QString::fromLatin1(fromText), QString::fromLatin1(toText))
                       .arg(measureTypeCode)
                       .arg(probeId));
    Fold fold;
    fold.sink = &sink;
    // &fold points at this call's stack, so the registration is valid only until the end of the
    // call.
    if (sqlite3_create_function(db, "cvx_fold_rows", 3, SQLITE_UTF8, &fold, nullptr, foldStep, foldFinal) != SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(sqlite3_errmsg(db));
        return false;
    }
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, FoldSql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, fromText.constData(), int(fromText.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, toText.constData(), int(toText.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, measureTypeCode);
        sqlite3_bind_int(st, 4, probeId);
        // The single aggregate row carries nothing; stepping only drives foldStep.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
    }
    const bool ok = rc == SQLITE_DONE;
    if (!ok && error)
        *error = QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    // The function points at this call's state: it goes with it.
    sqlite3_create_function(db, "cvx_fold_rows", 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
    *inOrder = fold.inOrder;
    return ok;
}

// True only when a raw SQLite handle is reachable, which is when LocalRow and SelectLocalRows can
// be used.
bool LocalRowsAvailable(TpSQLConnection& c) { return sqliteHandle(c) != nullptr; }

// Linear search, case-insensitive as SQLite treats names; -1 when the statement has no such
// column.
int LocalRow::Column(const char* name) const
{
    auto* st = static_cast<sqlite3_stmt*>(st_);
    for (int i = 0, n = sqlite3_column_count(st); i < n; ++i)
        if (sqlite3_stricmp(sqlite3_column_name(st, i), name) == 0)
            return i;
    return -1;
}

qint64 LocalRow::Int64(int column) const { return sqlite3_column_int64(static_cast<sqlite3_stmt*>(st_), column); }

// A null view for SQL NULL. The view is valid only until the statement is stepped again.
QByteArrayView LocalRow::Text(int column) const
{
    auto* st = static_cast<sqlite3_stmt*>(st_);
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    return t ? QByteArrayView(t, sqlite3_column_bytes(st, column)) : QByteArrayView();
}

// nullopt when there is no local SQLite handle, so the caller can take another path. false on a
// prepare or step error, with its text in error.
std::optional<bool> SelectLocalRows(TpSQLConnection& c, const QString& sql,
                                    const std::vector<std::pair<QString, QVariant>>& params,
                                    const std::function<bool(const LocalRow&)>& sink, QString* error, bool logged)
{
    sqlite3* db = sqliteHandle(c);
    if (!db)
        return std::nullopt;
    if (logged) {
        QStringList shown;
        for (const auto& [name, value] : params)
            shown << QStringLiteral("%1=\"%2\"").arg(name, BindableValue(value).toString());
        c.WriteLogLine(QStringLiteral("%1 [%2]").arg(sql, shown.join(QStringLiteral(", "))));
    }
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &st, nullptr) != SQLITE_OK) {
        if (error)
            *error = QString::fromUtf8(sqlite3_errmsg(db));
        return false;
    }
    for (const auto& [name, value] : params) {
        // Parameters are named ":name" in the statement. A name the statement does not use gets
        // index 0 and is skipped.
        const int i = sqlite3_bind_parameter_index(st, (QLatin1Char(':') + name).toUtf8().constData());
        if (i == 0)
            continue;
        const QVariant v = BindableValue(value);
        // Integer types are bound as 64-bit integers and doubles as reals; anything else is bound
        // as NULL if null, otherwise as UTF-8 text.
        switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
            sqlite3_bind_int64(st, i, v.toLongLong());
            break;
        case QMetaType::Double:
            sqlite3_bind_double(st, i, v.toDouble());
            break;
        default:
            if (v.isNull()) {
                sqlite3_bind_null(st, i);
            } else {
                const QByteArray b = v.toString().toUtf8();
                sqlite3_bind_text(st, i, b.constData(), int(b.size()), SQLITE_TRANSIENT);
            }
        }
    }
    // The same row object is passed for every step; it reads the current row of st.
    const LocalRow row(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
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

} // namespace cvx
