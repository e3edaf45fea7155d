/*
 * Keeps hourly and daily summaries of the raw Measure rows (counts, min, max, sum, first and last
 * values, the widest gap and the gap rule's end) in Measure_rollup and Measure_rollup_day, and
 * reads them back for callers. UpdateRollups is the repeated step: it raises Touch_until, collects
 * rows changed after they were read (logged by the trigger made here), reads id holes again, scans
 * new ids, then appends to, creates or rebuilds each affected hour with Folder, carrying each
 * hour's rule end into the next. All its writes, with days, touches, holes and the state row,
 * commit together. CreateRollupTables must run before any step.
 */
#include "store/measure_rollup.h"

#include "shell/catalogue.h"
#include "store/measure_gap_rule.h"
#include "store/measure_history.h"
#include "store/measure_reader.h"
#include "store/measure_scan.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <QStringList>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

namespace cvx {

namespace {

// This column order is shared by storedFrom, hourValues and the upsert in UpdateRollups: index 0
// is Probe_id through index 18 Rule_at_ms, and the first three form the key. A new column means
// changing ColumnCount, all three of those and the CREATE TABLE below together.
const char* const Columns = "Probe_id, Measure_type_code, Rollup_hour, Row_count, Skipped, Min_value, Max_value, "
                            "Sum_value, First_value, First_ms, Last_value, Last_ms, Seen_ms, Gap_count, Gap_from_ms, "
                            "Gap_to_ms, Rule_prev_ms, Rule_last_ms, Rule_at_ms";
// Must equal the number of names in Columns: readStored refuses a text row with fewer fields, and
// the value arrays are sized by it.
constexpr int ColumnCount = 19;

// Percent of a PostgreSQL page filled by new hours: the rest takes their updates.
constexpr int HourFillFactor = 50;

// The index on the hour alone, for upkeep's reads of every sensor's recent hours. On
// PostgreSQL a block-range index: hours are written in time order, it is tiny, and the
// planner keeps to the key for one sensor's hours (a tree on the hour looked cheaper to it
// and read every sensor's hours of the range).
QString hourIndex(TpSQLConnection& c)
{
    // Used both when the hour table is created and when an upgrade replaces a tree index of the
    // same name, so both paths end with the same index.
    return c.Engine() == DbEngine::PostgreSql
        ? QStringLiteral("CREATE INDEX IDX_Measure_rollup_hour ON Measure_rollup USING brin (Rollup_hour) "
                         "WITH (pages_per_range = 16)")
        : QStringLiteral("CREATE INDEX IDX_Measure_rollup_hour ON Measure_rollup (Rollup_hour)");
}

// Hours older than this before the newest hour of a step are looked up per sensor; the
// rest for all sensors at once.
constexpr qint64 RecentHours = 48;

// Case-insensitive because PostgreSQL folds the unquoted names used in these statements to lower
// case.
bool hasTable(TpSQLConnection& c, const QString& name) { return c.Tables().contains(name, Qt::CaseInsensitive); }

// Division rounding towards minus infinity, so times before the epoch fall into the right hour or
// day: floorDiv(-1, 24) = -((1 + 23) / 24) = -1 and floorDiv(-25, 24) = -((25 + 23) / 24) = -2,
// where plain division gives 0 and -1. b must be positive.
qint64 floorDiv(qint64 a, qint64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// False for a NULL field as well as for text that is no integer, so callers keep their default; v
// is written only on success.
bool field(QByteArrayView f, qint64* v) { return !f.isNull() && ParseStoredInteger(f, v); }

// A row of Measure_rollup in the order of Columns, plus the gap rule's last point.
struct Stored : RollupHour {
    // Kept in the table but not in RollupHour, which readers get: the moment of the last valid
    // point the gap rule saw, from which the next hour's first interval is measured.
    qint64 ruleAtMs = 0; // 0: no point before the end of the hour
};

// A rollup row's columns, in the order of Columns.
void storedFrom(const qint64 (&v)[ColumnCount], Stored* s)
{
    // Index i is column i of Columns; the first two are narrowed to int for sensor and type.
    s->probeId = int(v[0]);
    s->measureType = int(v[1]);
    s->hour = v[2];
    s->count = v[3];
    s->skipped = v[4];
    s->min = v[5];
    s->max = v[6];
    s->sum = v[7];
    s->first = v[8];
    s->firstMs = v[9];
    s->last = v[10];
    s->lastMs = v[11];
    s->seenMs = v[12];
    s->gapCount = v[13];
    s->gapFromMs = v[14];
    s->gapToMs = v[15];
    s->rulePrev = v[16];
    s->ruleLast = v[17];
    s->ruleAtMs = v[18];
}

// Returns false only for a short row. Any NULL or unparsable field becomes 0, except the gap
// rule's two values (indices 16 and 17), which become -1, as ReadRollupHours and ReadRollupDays do
// for missing rule values.
bool readStored(const QByteArrayView* f, int n, Stored* s)
{
    if (n < ColumnCount)
        return false;
    qint64 v[ColumnCount];
    for (int i = 0; i < ColumnCount; ++i)
        if (!field(f[i], &v[i]))
            v[i] = i >= 16 && i <= 17 ? -1 : 0;
    storedFrom(v, s);
    return true;
}

// The same from the local file's own interface: integers as integers, no text between.
void readStoredLocal(const LocalRow& row, Stored* s)
{
    // No NULL test here: each value comes as LocalRow::Int64 gives it, not through the text path's
    // 0 and -1 defaults.
    qint64 v[ColumnCount];
    for (int i = 0; i < ColumnCount; ++i)
        v[i] = row.Int64(i);
    storedFrom(v, s);
}

// Rollup rows of a statement that carries its values, on any engine.
bool selectStored(TpSQLConnection& c, const QString& sql, const std::function<void(const Stored&)>& sink,
                  QString* error)
{
    // One Stored is reused for every row, so a sink must copy what it keeps, as readStoredRange
    // does into its map.
    Stored s;
    // When SelectLocalRows returns a value, that is the result of the read; an empty optional
    // sends the same statement through StreamTextRows instead.
    const std::optional<bool> local = SelectLocalRows(
        c, sql, {},
        [&](const LocalRow& row) {
            readStoredLocal(row, &s);
            sink(s);
            return true;
        },
        error);
    if (local)
        return *local;
    return StreamTextRows(
        c, sql,
        [&](const QByteArrayView* f, int n) {
            // Short rows are passed over without failing the read.
            if (readStored(f, n, &s))
                sink(s);
            return true;
        },
        error);
}

std::vector<qint64> hourValues(const Stored& s)
{
    // Must follow Columns exactly, since upsert pairs values with column names by position.
    return {s.probeId,  s.measureType, s.hour,    s.count,     s.skipped, s.min,      s.max,
            s.sum,      s.first,       s.firstMs, s.last,      s.lastMs,  s.seenMs,   s.gapCount,
            s.gapFromMs, s.gapToMs,    s.rulePrev, s.ruleLast, s.ruleAtMs};
}

// Where the gap rule stands after an hour: what the next hour starts from.
bool sameEnd(const Stored& a, const Stored& b)
{
    // Only these three feed the next hour's Folder seed, so when they match, the following stored
    // hour was built from the same start and needs no rebuild; counts, sums and times play no part
    // in that.
    return a.rulePrev == b.rulePrev && a.ruleLast == b.ruleLast && a.ruleAtMs == b.ruleAtMs;
}

// Names an hour of one sensor and measure type; updateDays reuses it with hour holding a day
// number (the hour floor-divided by 24). The ordering sorts by sensor, type, then time, which the
// grouping loops in UpdateRollups rely on.
struct Key {
    int probe = 0;
    int type = 0;
    qint64 hour = 0;
    bool operator==(const Key&) const = default;
    bool operator<(const Key& o) const { return std::tie(probe, type, hour) < std::tie(o.probe, o.type, o.hour); }
};

struct KeyHash {
    size_t operator()(const Key& k) const
    {
        // Mixes hour, sensor and type into one integer for std::hash; a collision only costs time,
        // since equality still compares all three fields.
        return std::hash<qint64>()(k.hour * 1'000'003 + (qint64(k.probe) << 6) + k.type);
    }
};

// One raw measurement; valid is false when the value is missing or no integer, and such a row
// counts as skipped in the fold.
struct Row {
    qint64 ms = 0;
    qint64 id = 0;
    qint64 value = 0;
    bool valid = false;
};

// The rows of one hour in time order into its rollup.
class Folder {
public:
    // Starts an empty hour. With a seed whose rule has a last point, the gap rule and its last
    // moment go on from the hour before, so a gap across the hour boundary is counted in this
    // hour; without one the first row opens no gap.
    Folder(const Key& k, const Stored* seed)
    {
        s_.probeId = k.probe;
        s_.measureType = k.type;
        s_.hour = k.hour;
        if (seed && seed->ruleAtMs > 0) {
            rule_ = MeasureGapRule(double(seed->rulePrev), double(seed->ruleLast));
            atMs_ = seed->ruleAtMs;
        }
    }
    // Goes on from what the hour already holds.
    explicit Folder(const Stored& existing) : s_(existing)
    {
        // Used only when every new row lies after the hour's seenMs, so appending ends as a
        // rebuild would; the rule and last moment resume where the stored fold stopped.
        rule_ = MeasureGapRule(double(existing.rulePrev), double(existing.ruleLast));
        atMs_ = existing.ruleAtMs;
    }

    // Rows must come in time order: gaps are measured from the previous valid row and first and
    // last follow arrival.
    void Add(qint64 ms, bool valid, qint64 v)
    {
        // seenMs covers every row, invalid and duplicate ones included, so the append test in
        // UpdateRollups sees each row the hour ever took.
        s_.seenMs = std::max(s_.seenMs, ms);
        // atMs_ holds the moment of the last valid row only, so any row at that moment, valid or
        // not, is dropped, while repeated invalid rows at another moment each count as skipped.
        if (atMs_ > 0 && ms == atMs_)
            return; // the same moment twice
        if (!valid) {
            ++s_.skipped;
            return;
        }
        // The rule decides from the interval since the last valid point whether it is a gap, and
        // the widest gap is kept. Example: last point 1000 ms, a row at 61000 ms the rule calls a
        // gap, widest so far 30000 ms: 60000 > 30000, so the gap becomes 1000..61000. The first
        // gap always wins over the initial width 0.
        if (atMs_ > 0 && rule_.Next(double(ms - atMs_))) {
            ++s_.gapCount;
            if (ms - atMs_ > s_.gapToMs - s_.gapFromMs) {
                s_.gapFromMs = atMs_;
                s_.gapToMs = ms;
            }
        }
        atMs_ = ms;
        // The first valid value sets first, min and max and resets sum; the lines after then leave
        // min and max as they are and make sum equal to the value.
        if (s_.count++ == 0) {
            s_.first = s_.min = s_.max = v;
            s_.firstMs = ms;
            s_.sum = 0;
        }
        s_.min = std::min(s_.min, v);
        s_.max = std::max(s_.max, v);
        s_.sum += v;
        s_.last = v;
        s_.lastMs = ms;
    }

    // Stores the rule's state and last moment so Folder(existing) or the next hour's seed can go
    // on from them; sameEnd compares exactly these.
    Stored Done()
    {
        s_.rulePrev = qint64(rule_.Previous());
        s_.ruleLast = qint64(rule_.Last());
        s_.ruleAtMs = atMs_;
        return s_;
    }

private:
    Stored s_;
    MeasureGapRule rule_;
    qint64 atMs_ = 0;
};

// An id range found missing below a higher id that was read, with the time it was found;
// UpdateRollups reads such ranges again until their ids appear or holeLifetimeMs runs out.
struct Hole {
    qint64 from = 0, to = 0, foundMs = 0;
};

// Runs one statement; failure comes back as false with the message in error.
bool exec(TpSQLConnection& c, const QString& sql, QString* error)
{
    TpSQLQuery q(&c, sql);
    return q.ExecSQL(nullptr, error);
}

// Rows of integers written over those with the same key (the first keyColumns). On
// PostgreSQL one array a column: a statement of a thousand rows is otherwise planned
// longer than it runs.
bool upsert(TpSQLConnection& c, const char* table, const QStringList& columns, int keyColumns,
            const std::vector<std::vector<qint64>>& rows, QString* error)
{
    // Empty rows write nothing and succeed; each row holds one value per column. On PostgreSQL
    // each column goes as one bigint array that unnest turns back into rows, and ON CONFLICT over
    // the key columns overwrites the rest: for columns (A, B, C) and key 1 the tail reads ON
    // CONFLICT (A) DO UPDATE SET B = EXCLUDED.B, C = EXCLUDED.C. Other engines use INSERT OR
    // REPLACE with a VALUES list.
    const bool pg = c.Engine() == DbEngine::PostgreSql;
    // Rows a statement: 5000 where one array a column keeps the text compact, 500 where every row
    // is a tuple of its own.
    const size_t chunk = pg ? 5000 : 500;
    QString update;
    if (pg) {
        QStringList sets;
        for (const QString& col : columns.mid(keyColumns))
            sets << QStringLiteral("%1 = EXCLUDED.%1").arg(col);
        update = QStringLiteral(" ON CONFLICT (%1) DO UPDATE SET %2")
                     .arg(columns.mid(0, keyColumns).join(QStringLiteral(", ")), sets.join(QStringLiteral(", ")));
    }
    for (size_t at = 0; at < rows.size(); at += chunk) {
        const size_t end = std::min(rows.size(), at + chunk);
        QString sql;
        if (pg) {
            QStringList arrays;
            for (int col = 0; col < columns.size(); ++col) {
                QString a;
                // About 12 characters a number plus the quotes and cast, so the string seldom
                // grows again.
                a.reserve(int(end - at) * 12 + 16);
                a += QStringLiteral("'{");
                for (size_t i = at; i < end; ++i) {
                    if (i > at)
                        a += u',';
                    a += QString::number(rows[i][size_t(col)]);
                }
                a += QStringLiteral("}'::bigint[]");
                arrays << a;
            }
            // Values are integers written into the text, so none needs quoting; table and column
            // names come only from this file's constants.
            sql = QStringLiteral("INSERT INTO %1 (%2) SELECT * FROM unnest(%3)%4")
                      .arg(QLatin1String(table), columns.join(QStringLiteral(", ")), arrays.join(u','), update);
        } else {
            QStringList tuples;
            for (size_t i = at; i < end; ++i) {
                QString t;
                t.reserve(200);
                t += u'(';
                for (size_t col = 0; col < rows[i].size(); ++col) {
                    if (col)
                        t += u',';
                    t += QString::number(rows[i][col]);
                }
                t += u')';
                tuples << t;
            }
            sql = QStringLiteral("INSERT OR REPLACE INTO %1 (%2) VALUES %3")
                      .arg(QLatin1String(table), columns.join(QStringLiteral(", ")), tuples.join(u','));
        }
        if (!exec(c, sql, error))
            return false;
    }
    return true;
}

// Must follow dayValues' order; the first three are the day table's key.
const char* const DayColumns = "Probe_id, Measure_type_code, Rollup_day, Row_count, Skipped, Hour_count, Min_value, "
                               "Max_value, Sum_value, First_value, First_ms, Last_value, Last_ms, Rule_prev_ms, "
                               "Rule_last_ms, Broken";

std::vector<qint64> dayValues(const RollupDay& d)
{
    // Broken goes into its integer column as 0 or 1.
    return {d.probeId, d.measureType, d.day,   d.count,   d.skipped,  d.hours,    d.min,      d.max,
            d.sum,     d.first,       d.firstMs, d.last,  d.lastMs,   d.rulePrev, d.ruleLast, d.broken ? 1 : 0};
}

// Tries the stored-time parser first and falls back to reading the text as a date and time; a NULL
// field or text that is neither gives false.
bool storedMs(QByteArrayView f, qint64* ms)
{
    if (f.isNull())
        return false;
    if (StoredTimeMsecs(f, ms))
        return true;
    const QDateTime dt = ParseStoredDateTime(QString::fromUtf8(f));
    if (!dt.isValid())
        return false;
    *ms = dt.toMSecsSinceEpoch();
    return true;
}

// The columns of Measure that the scans read, in the order they are selected.
const char* const RowColumns = "Measure_id, Measure_value, Probe_id, Measure_type_code, Measure_datetime";

// Rows lacking fields or a time are dropped. A row without a parsable integer value is still taken
// as invalid, so it counts as skipped. The key's hour is the time floor-divided by RollupHourMs.
bool takeRow(const StoredMeasureRow& m, Row* row, Key* key)
{
    if (!m.complete || !m.hasTime)
        return false;
    row->id = m.id;
    row->ms = m.msecs;
    row->valid = m.hasValue && ParseStoredInteger(m.value, &row->value);
    *key = {m.probeId, m.measureTypeCode, floorDiv(row->ms, RollupHourMs)};
    return true;
}

// Fills into by key; a key read twice keeps its last copy, so overlapping reads leave one entry.
bool readStoredRange(TpSQLConnection& c, const QString& where, std::map<Key, Stored>* into, QString* error)
{
    return selectStored(
        c, QStringLiteral("SELECT %1 FROM Measure_rollup WHERE %2").arg(QLatin1String(Columns), where),
        [&](const Stored& s) { (*into)[{s.probeId, s.measureType, s.hour}] = s; }, error);
}

// The hour's rows again from the raw table.
bool rebuild(TpSQLConnection& c, const Key& k, const Stored* seed, Stored* out, QString* error)
{
    // The scan ends at the hour's last millisecond, and rows outside [start, start + RollupHourMs)
    // are filtered again here, so the hour holds just its own rows, folded from scratch on the
    // given seed.
    const qint64 start = k.hour * RollupHourMs;
    std::vector<Row> rows;
    const bool ok = ScanMeasureRange(
        c, k.probe, k.type, QDateTime::fromMSecsSinceEpoch(start), QDateTime::fromMSecsSinceEpoch(start + RollupHourMs - 1),
        [&](const MeasureScanRow& r) {
            if (r.msecs < start || r.msecs >= start + RollupHourMs)
                return true;
            Row row;
            row.ms = r.msecs;
            row.id = r.id;
            row.valid = ParseStoredInteger(r.value, &row.value);
            rows.push_back(row);
            return true;
        },
        error);
    if (!ok)
        return false;
    // Stable, so rows of the same millisecond keep the scan's order; the fold drops a row at the
    // moment of the last valid one, so that order decides which of the two counts.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ms < b.ms; });
    Folder f(k, seed);
    for (const Row& r : rows)
        f.Add(r.ms, r.valid, r.value);
    *out = f.Done();
    return true;
}

// The days whose hours are all covered and not folded yet (a batch of them), and the
// folded days whose hours this step changed (late rows).
bool updateDays(TpSQLConnection& c, const RollupOptions& o, const std::vector<Stored>& changed, qint64 covered,
                qint64* daysUntil, RollupReport* r, QString* error)
{
    // covered is the first hour still open, so limit is the first day with open hours and every
    // day below it is complete. Example: covered = 490 gives limit = 20, since hours 480..489 of
    // day 20 are not all closed.
    const qint64 limit = floorDiv(covered, 24);
    std::map<Key, RollupDayFolder> days;
    const auto fold = [&](const Stored& h) {
        const Key k{h.probeId, h.measureType, floorDiv(h.hour, 24)};
        auto it = days.find(k);
        if (it == days.end())
            it = days.emplace(k, RollupDayFolder(k.probe, k.type, k.hour)).first;
        it->second.Add(h);
    };
    // Changed hours of days folded before (below daysUntil) get their whole day folded again from
    // the stored hours, which already hold this step's writes.
    std::set<Key> late;
    for (const Stored& h : changed)
        if (floorDiv(h.hour, 24) < *daysUntil)
            late.insert({h.probeId, h.measureType, floorDiv(h.hour, 24)});
    if (*daysUntil < limit) {
        // Days without hours are passed over: the batch starts at the next stored hour.
        qint64 next = limit * 24;
        // MIN over no rows is NULL, field fails and next stays limit * 24: from and to both become
        // limit, nothing is folded and daysUntil moves to limit.
        if (!StreamTextRows(c,
                            QStringLiteral("SELECT MIN(Rollup_hour) FROM Measure_rollup WHERE Rollup_hour >= %1")
                                .arg(*daysUntil * 24),
                            [&](const QByteArrayView* f, int n) {
                                if (n > 0)
                                    field(f[0], &next);
                                // One row is all that is needed; returning false ends the read.
                                return false;
                            },
                            error))
            return false;
        // Example: daysUntil = 10, limit = 20, first stored hour 300 and dayBatch 5: from =
        // clamp(12, 10, 20) = 12 and to = 17, hours 288..407 are folded, daysUntil becomes 17 and
        // caughtUp turns false since 17 < 20.
        const qint64 from = std::clamp(floorDiv(next, 24), *daysUntil, limit);
        const qint64 to = o.dayBatch > 0 ? std::min(limit, from + o.dayBatch) : limit;
        // ORDER BY Rollup_hour hands each sensor's hours to its RollupDayFolder in rising order,
        // which it needs to see missing hours.
        if (from < to
            && !selectStored(c,
                             QStringLiteral("SELECT %1 FROM Measure_rollup WHERE Rollup_hour BETWEEN %2 AND %3 "
                                            "ORDER BY Rollup_hour")
                                 .arg(QLatin1String(Columns))
                                 .arg(from * 24)
                                 .arg(to * 24 - 1),
                             fold, error))
            return false;
        *daysUntil = to;
        if (to < limit)
            r->caughtUp = false;
    }
    // Late days lie below the old daysUntil and the batch starts at or above it, so these
    // per-sensor reads never fold a day the batch folded already.
    for (const Key& k : late)
        if (!selectStored(c,
                          QStringLiteral("SELECT %1 FROM Measure_rollup WHERE Probe_id = %2 AND Measure_type_code = %3 "
                                         "AND Rollup_hour BETWEEN %4 AND %5 ORDER BY Rollup_hour")
                              .arg(QLatin1String(Columns))
                              .arg(k.probe)
                              .arg(k.type)
                              .arg(k.hour * 24)
                              .arg(k.hour * 24 + 23),
                          fold, error))
            return false;
    std::vector<std::vector<qint64>> values;
    values.reserve(days.size());
    for (const auto& [k, f] : days)
        values.push_back(dayValues(f.Day()));
    // Counts days folded and written, not the days deleted below.
    r->daysWritten = qint64(values.size());
    // A day whose rows all moved away has no fold.
    for (const Key& k : late)
        if (!days.count(k)
            && !exec(c,
                     QStringLiteral("DELETE FROM Measure_rollup_day WHERE Probe_id = %1 AND Measure_type_code = %2 AND "
                                    "Rollup_day = %3")
                         .arg(k.probe)
                         .arg(k.type)
                         .arg(k.hour),
                     error))
            return false;
    // Days are written over by their key, so a day folded again replaces its old row.
    return upsert(c, "Measure_rollup_day", QString::fromLatin1(DayColumns).split(QStringLiteral(", ")), 3, values,
                  error);
}

} // namespace

// Trailing spaces, tabs, CR and LF and leading spaces are trimmed, one sign is allowed, and the
// rest must be decimal digits. More than 18 digits is refused, so the value cannot overflow
// qint64. Example: " -42" followed by a newline gives -42; "+", "", "1.5" and "1e3" give false and
// leave out as it was.
bool ParseStoredInteger(QByteArrayView t, qint64* out)
{
    qsizetype i = 0, n = t.size();
    while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\t' || t[n - 1] == '\r' || t[n - 1] == '\n'))
        --n;
    while (i < n && t[i] == ' ')
        ++i;
    bool negative = false;
    if (i < n && (t[i] == '-' || t[i] == '+'))
        negative = t[i++] == '-';
    if (i == n || n - i > 18)
        return false;
    qint64 v = 0;
    for (; i < n; ++i) {
        const char ch = t[i];
        if (ch < '0' || ch > '9')
            return false;
        v = v * 10 + (ch - '0');
    }
    *out = negative ? -v : v;
    return true;
}

// Fields not set here keep RollupDay's defaults until the first hour with rows.
RollupDayFolder::RollupDayFolder(int probeId, int measureType, qint64 day)
{
    d_.probeId = probeId;
    d_.measureType = measureType;
    d_.day = day;
}

void RollupDayFolder::Add(const RollupHour& h)
{
    // Summed before the early return, so a day's count and skipped include hours without any valid
    // value.
    d_.count += h.count;
    d_.skipped += h.skipped;
    if (h.count == 0)
        return; // an hour of values that were no integers: the hours around it make the gap
    // lastHour_ moves only with hours that have rows, so an empty hour between two full ones
    // breaks the day: hours 5, 6 (count 0) and 7 compare 7 with 5 + 1 and set broken. Hours must
    // come in rising order.
    if (d_.hours == 0) {
        d_.first = h.first;
        d_.firstMs = h.firstMs;
        d_.min = h.min;
        d_.max = h.max;
    } else if (h.hour != lastHour_ + 1) {
        d_.broken = true; // an hour without rows between two that have some
    }
    // A gap inside any hour breaks the whole day.
    if (h.gapCount > 0)
        d_.broken = true;
    ++d_.hours;
    d_.min = std::min(d_.min, h.min);
    d_.max = std::max(d_.max, h.max);
    d_.sum += h.sum;
    d_.last = h.last;
    d_.lastMs = h.lastMs;
    // The day ends where its last hour with rows ended, so its rule state is that hour's.
    d_.rulePrev = h.rulePrev;
    d_.ruleLast = h.ruleLast;
    lastHour_ = h.hour;
}

// Can run on every upgrade: the PostgreSQL function is replaced, and on both engines the trigger
// is dropped and created again. An ExecuteSql result of 0 counts as success, and the first failing
// statement ends the chain. PostgreSQL compares old and new rows through transition tables joined
// on Measure_id; the other engine fires once a row with the same tests in its WHEN clause.
bool CreateRollupTouchTrigger(TpSQLConnection& c)
{
    // A change of a row the upkeep may have read is kept with the row's place before and
    // after it: the hours it left and entered are rebuilt. Rows not read yet need
    // nothing (Touch_until is above every id a step reads, set before it reads them). On
    // PostgreSQL the limit is read share-locked, so a step's raising of it waits for the
    // transactions that read it before, and those after it read the new one.
    if (c.Engine() == DbEngine::PostgreSql)
        return ExecuteSql(c,
                          QStringLiteral(
                              "CREATE OR REPLACE FUNCTION measure_rollup_touch() RETURNS trigger LANGUAGE plpgsql AS "
                              "$body$ BEGIN "
                              "INSERT INTO measure_rollup_touch (measure_id, old_probe_id, old_type_code, old_datetime, "
                              "new_probe_id, new_type_code, new_datetime) "
                              "SELECT o.measure_id, o.probe_id, o.measure_type_code, o.measure_datetime, n.probe_id, "
                              "n.measure_type_code, n.measure_datetime FROM rollup_old o JOIN rollup_new n "
                              "ON n.measure_id = o.measure_id "
                              "WHERE o.measure_id <= (SELECT touch_until FROM measure_rollup_state WHERE state_id = 1 "
                              "FOR SHARE) "
                              "AND (o.measure_value IS DISTINCT FROM n.measure_value OR o.measure_datetime IS DISTINCT "
                              "FROM n.measure_datetime OR o.probe_id IS DISTINCT FROM n.probe_id OR "
                              "o.measure_type_code IS DISTINCT FROM n.measure_type_code); "
                              "RETURN NULL; END $body$"),
                          Msg("errUpdatingDB"))
            == 0
            && ExecuteSql(c, QStringLiteral("DROP TRIGGER IF EXISTS trg_measure_rollup_touch ON measure"),
                          Msg("errUpdatingDB"))
            == 0
            // Once a statement, from the rows it changed: the writer updates rows in chunks.
            && ExecuteSql(c,
                          QStringLiteral("CREATE TRIGGER trg_measure_rollup_touch AFTER UPDATE ON measure "
                                         "REFERENCING OLD TABLE AS rollup_old NEW TABLE AS rollup_new "
                                         "FOR EACH STATEMENT EXECUTE FUNCTION measure_rollup_touch()"),
                          Msg("errUpdatingDB"))
            == 0;
    // Only a change of value, time, sensor or type is kept, so an update writing equal values
    // leaves no touch; IS NOT compares NULLs as values, as IS DISTINCT FROM does on PostgreSQL.
    return ExecuteSql(c, QStringLiteral("DROP TRIGGER IF EXISTS TRG_Measure_rollup_touch"), Msg("errUpdatingDB")) == 0
        && ExecuteSql(c,
                      QStringLiteral(
                          "CREATE TRIGGER TRG_Measure_rollup_touch AFTER UPDATE ON Measure "
                          "WHEN OLD.Measure_id <= (SELECT Touch_until FROM Measure_rollup_state WHERE State_id = 1) "
                          "AND (OLD.Measure_value IS NOT NEW.Measure_value OR OLD.Measure_datetime IS NOT "
                          "NEW.Measure_datetime OR OLD.Probe_id IS NOT NEW.Probe_id OR OLD.Measure_type_code IS NOT "
                          "NEW.Measure_type_code) "
                          "BEGIN INSERT INTO Measure_rollup_touch (Measure_id, Old_probe_id, Old_type_code, "
                          "Old_datetime, New_probe_id, New_type_code, New_datetime) VALUES (OLD.Measure_id, "
                          "OLD.Probe_id, OLD.Measure_type_code, OLD.Measure_datetime, NEW.Probe_id, "
                          "NEW.Measure_type_code, NEW.Measure_datetime); END"),
                      Msg("errUpdatingDB"))
        == 0;
}

namespace {

// A bigint column (0 in the rows there are) added to the upkeep's state row, unless a
// step of an earlier upgrade added it already.
bool addStateColumn(TpSQLConnection& c, const QString& column)
{
    // Compares lower-cased names, the form PostgreSQL keeps unquoted names in; if the check itself
    // fails, false comes back without an attempt to add.
    bool has = false;
    const QString lower = column.toLower();
    const QString columns = c.Engine() == DbEngine::LocalFile
        ? QStringLiteral("SELECT 1 FROM pragma_table_info('Measure_rollup_state') WHERE lower(name) = '%1'").arg(lower)
        : QStringLiteral("SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() AND "
                         "table_name = 'measure_rollup_state' AND column_name = '%1'")
              .arg(lower);
    if (!StreamTextRows(c, columns, [&](const QByteArrayView*, int) {
            has = true;
            return false;
        }))
        return false;
    // NOT NULL DEFAULT 0 fills existing rows with 0: with Days_until 0 the day fold starts at the
    // first stored hour not below hour 0, and with Touch_until 0 no touch is kept until the next
    // step raises it.
    return has
        || ExecuteSql(c, QStringLiteral("ALTER TABLE Measure_rollup_state ADD COLUMN %1 bigint NOT NULL DEFAULT 0").arg(column),
                      Msg("errUpdatingDB"))
        == 0;
}

// Rows of Measure changed after the upkeep may have read them, and the state's limit
// of the ids whose changes are kept.
bool upgradeTouch(TpSQLConnection& c)
{
    // Touch_id is an identity on PostgreSQL and an integer primary key elsewhere; the inserts of
    // the trigger and of UpdateRollups leave it out. The state column is added before the trigger
    // is made, since the trigger's condition reads Touch_until.
    const bool pg = c.Engine() == DbEngine::PostgreSql;
    if (!hasTable(c, QStringLiteral("Measure_rollup_touch"))
        && ExecuteSql(c,
                      QStringLiteral("CREATE TABLE Measure_rollup_touch (Touch_id %1 PRIMARY KEY, "
                                     "Measure_id bigint NOT NULL, Old_probe_id integer, Old_type_code integer, "
                                     "Old_datetime %2, New_probe_id integer, New_type_code integer, New_datetime %2)")
                          .arg(pg ? QStringLiteral("bigint GENERATED ALWAYS AS IDENTITY") : QStringLiteral("integer"),
                               pg ? QStringLiteral("timestamp") : QStringLiteral("datetime")),
                      Msg("errUpdatingDB"))
            != 0)
        return false;
    return addStateColumn(c, QStringLiteral("Touch_until")) && CreateRollupTouchTrigger(c);
}

} // namespace

// Brings an existing schema to the current layout and can run again on one that has it, each
// change guarded by a look at what is there. Without a state table it stops after the day table
// and PostgreSQL's hour changes; CreateRollupTables makes that table before it calls here.
bool UpgradeRollupTables(TpSQLConnection& c)
{
    // Days are written once: PostgreSQL reads them from the key alone.
    QString dayKey = QStringLiteral("PRIMARY KEY (Probe_id, Measure_type_code, Rollup_day)");
    if (c.Engine() == DbEngine::PostgreSql)
        dayKey += QStringLiteral(" INCLUDE (Row_count, Skipped, Hour_count, Min_value, Max_value, Sum_value, "
                                 "First_value, First_ms, Last_value, Last_ms, Rule_prev_ms, Rule_last_ms, Broken)");
    if (!hasTable(c, QStringLiteral("Measure_rollup_day"))
        && ExecuteSql(c,
                      QStringLiteral("CREATE TABLE Measure_rollup_day (Probe_id integer NOT NULL, "
                                     "Measure_type_code integer NOT NULL, Rollup_day bigint NOT NULL, "
                                     "Row_count bigint NOT NULL, Skipped bigint NOT NULL, Hour_count bigint NOT NULL, "
                                     "Min_value bigint, Max_value bigint, Sum_value bigint, First_value bigint, "
                                     "First_ms bigint, Last_value bigint, Last_ms bigint, Rule_prev_ms bigint, "
                                     "Rule_last_ms bigint, Broken integer NOT NULL, %1)%2")
                          .arg(dayKey, c.Engine() == DbEngine::LocalFile ? QStringLiteral(" WITHOUT ROWID") : QString()),
                      Msg("errUpdatingDB"))
            != 0)
        return false;
    if (c.Engine() == DbEngine::PostgreSql && hasTable(c, QStringLiteral("Measure_rollup"))) {
        // Hours of the first layout carried every column in the key, which made each
        // update of an open hour a new version in two indexes.
        QString key;
        bool covering = false;
        // indnatts > indnkeyatts holds when the key's index carries columns beyond the key, as in
        // the first layout; the constraint's name is read so it can be dropped by name.
        if (!StreamTextRows(c,
                            QStringLiteral("SELECT con.conname, i.indnatts > i.indnkeyatts FROM pg_constraint con "
                                           "JOIN pg_index i ON i.indexrelid = con.conindid "
                                           "WHERE con.conrelid = 'measure_rollup'::regclass AND con.contype = 'p'"),
                            [&](const QByteArrayView* f, int n) {
                                if (n >= 2) {
                                    key = QString::fromUtf8(f[0]);
                                    covering = f[1] == "t";
                                }
                                return false;
                            }))
            return false;
        if (covering
            && ExecuteSql(c,
                          QStringLiteral("ALTER TABLE Measure_rollup DROP CONSTRAINT \"%1\", "
                                         "ADD PRIMARY KEY (Probe_id, Measure_type_code, Rollup_hour)")
                              .arg(key),
                          Msg("errUpdatingDB"))
                != 0)
            return false;
        // Runs on every upgrade; a new fillfactor applies to the pages PostgreSQL writes from then
        // on.
        if (ExecuteSql(c, QStringLiteral("ALTER TABLE Measure_rollup SET (fillfactor = %1)").arg(HourFillFactor),
                       Msg("errUpdatingDB"))
            != 0)
            return false;
        bool tree = false;
        // An hour index of that name that is not a block-range one is dropped and made again by
        // hourIndex; a block-range index is left as it is.
        if (!StreamTextRows(c,
                            QStringLiteral("SELECT 1 FROM pg_indexes WHERE tablename = 'measure_rollup' AND "
                                           "indexname = 'idx_measure_rollup_hour' AND indexdef NOT LIKE '%USING brin%'"),
                            [&](const QByteArrayView*, int) {
                                tree = true;
                                return false;
                            }))
            return false;
        if (tree
            && (ExecuteSql(c, QStringLiteral("DROP INDEX IDX_Measure_rollup_hour"), Msg("errUpdatingDB")) != 0
                || ExecuteSql(c, hourIndex(c), Msg("errUpdatingDB")) != 0))
            return false;
    }
    if (!hasTable(c, QStringLiteral("Measure_rollup_state")))
        return true;
    if (!addStateColumn(c, QStringLiteral("Days_until")))
        return false;
    return upgradeTouch(c);
}

// Creates only what is missing and then upgrades, so it also serves an existing database. The hour
// index is made right after the hour table; the state table starts with all its columns; the hole
// table has no key, since each step deletes and rewrites its rows whole.
bool CreateRollupTables(TpSQLConnection& c)
{
    if (!hasTable(c, QStringLiteral("Measure_rollup"))) {
        // The local file keeps the rows in key order, so a sensor's hours are read in
        // sequence. PostgreSQL updates the open hours in place (room left on every page,
        // no indexed column changes), or every step would add a version of each.
        const QString key = QStringLiteral("PRIMARY KEY (Probe_id, Measure_type_code, Rollup_hour)");
        QString tail;
        if (c.Engine() == DbEngine::PostgreSql)
            tail = QStringLiteral(" WITH (fillfactor = %1)").arg(HourFillFactor);
        else if (c.Engine() == DbEngine::LocalFile)
            tail = QStringLiteral(" WITHOUT ROWID");
        if (ExecuteSql(c,
                       QStringLiteral("CREATE TABLE Measure_rollup (Probe_id integer NOT NULL, "
                                      "Measure_type_code integer NOT NULL, Rollup_hour bigint NOT NULL, "
                                      "Row_count bigint NOT NULL, Skipped bigint NOT NULL, Min_value bigint, "
                                      "Max_value bigint, Sum_value bigint, First_value bigint, First_ms bigint, "
                                      "Last_value bigint, Last_ms bigint, Seen_ms bigint, Gap_count bigint NOT NULL, "
                                      "Gap_from_ms bigint, Gap_to_ms bigint, Rule_prev_ms bigint, Rule_last_ms bigint, "
                                      "Rule_at_ms bigint, %1)%2")
                           .arg(key, tail),
                       Msg("errUpdatingDB"))
                != 0
            || ExecuteSql(c, hourIndex(c), Msg("errUpdatingDB")) != 0)
            return false;
    }
    if (!hasTable(c, QStringLiteral("Measure_rollup_state"))
        && ExecuteSql(c,
                      QStringLiteral("CREATE TABLE Measure_rollup_state (State_id integer PRIMARY KEY, "
                                     "Watermark_id bigint NOT NULL, Covered_until bigint NOT NULL, "
                                     "Days_until bigint NOT NULL DEFAULT 0, Touch_until bigint NOT NULL DEFAULT 0)"),
                      Msg("errUpdatingDB"))
            != 0)
        return false;
    if (!hasTable(c, QStringLiteral("Measure_rollup_hole"))
        && ExecuteSql(c,
                      QStringLiteral("CREATE TABLE Measure_rollup_hole (From_id bigint NOT NULL, To_id bigint NOT NULL, "
                                     "Found_ms bigint NOT NULL)"),
                      Msg("errUpdatingDB"))
            != 0)
        return false;
    return UpgradeRollupTables(c);
}

// All five tables are emptied in one transaction, and any failing delete rolls back the lot.
// Without a state row the next UpdateRollups starts from id 0 with no holes and folds every row
// again.
bool ClearRollups(TpSQLConnection& c, QString* error)
{
    if (!c.BeginTransaction(error, true))
        return false;
    if (!exec(c, QStringLiteral("DELETE FROM Measure_rollup"), error)
        || !exec(c, QStringLiteral("DELETE FROM Measure_rollup_day"), error)
        || !exec(c, QStringLiteral("DELETE FROM Measure_rollup_state"), error)
        || !exec(c, QStringLiteral("DELETE FROM Measure_rollup_hole"), error)
        || !exec(c, QStringLiteral("DELETE FROM Measure_rollup_touch"), error)) {
        c.Rollback();
        return false;
    }
    return c.Commit(error);
}

// Removes the hours and days of every measure type of the sensor, passing over tables not created
// yet; touch, hole and state rows stay as they are.
bool DeleteSensorRollups(TpSQLConnection& c, int sensorId, QString* error)
{
    const QStringList tables = c.Tables();
    for (const QString& table : {QStringLiteral("Measure_rollup"), QStringLiteral("Measure_rollup_day")}) {
        if (!tables.contains(table, Qt::CaseInsensitive))
            continue;
        TpSQLCommand cmd(&c, QStringLiteral("DELETE FROM %1 WHERE Probe_id = :id").arg(table));
        cmd.SetParam(QStringLiteral("id"), sensorId);
        if (!cmd.Execute(nullptr, error))
            return false;
    }
    return true;
}

namespace {

// One column of the upkeep's state row; 0 while rollups may not be used (none yet, or
// an enciphered database).
qint64 rollupState(TpSQLConnection& c, const QString& dbPassword, const char* column)
{
    // A read error, a missing row and a NULL all give 0, the same as no rollups, so callers cannot
    // tell them apart.
    if (!dbPassword.isEmpty())
        return 0;
    qint64 value = 0;
    StreamTextRows(c, QStringLiteral("SELECT %1 FROM Measure_rollup_state WHERE State_id = 1").arg(QLatin1String(column)),
                   [&](const QByteArrayView* f, int n) {
                       if (n > 0)
                           field(f[0], &value);
                       return false;
                   });
    return value;
}

} // namespace

// Hours below the returned number were closed when the upkeep last caught up with the raw rows; 0
// while rollups may not be used.
qint64 RollupCoveredUntil(TpSQLConnection& c, const QString& dbPassword)
{
    return rollupState(c, dbPassword, "Covered_until");
}

// Days below the returned number have been folded into Measure_rollup_day; 0 while rollups may not
// be used.
qint64 RollupDaysUntil(TpSQLConnection& c, const QString& dbPassword)
{
    return rollupState(c, dbPassword, "Days_until");
}

// Gives one sensor and type's days in [fromDay, toDay] in day order. The same RollupDay is filled
// for every row, so sink must copy what it keeps. On the text path NULL rule values come as -1 and
// other NULLs as 0, and a row with fewer than 14 fields is passed over.
bool ReadRollupDays(TpSQLConnection& c, int probeId, int measureType, qint64 fromDay, qint64 toDay,
                    const std::function<void(const RollupDay&)>& sink, QString* error)
{
    constexpr int N = 13;
    const QString sql =
        QStringLiteral("SELECT Rollup_day, Row_count, Skipped, Hour_count, Min_value, Max_value, Sum_value, First_value, "
                       "First_ms, Last_value, Last_ms, Rule_prev_ms, Rule_last_ms, Broken FROM Measure_rollup_day "
                       "WHERE Probe_id = %1 AND Measure_type_code = %2 AND Rollup_day BETWEEN %3 AND %4 "
                       "ORDER BY Rollup_day")
            .arg(probeId)
            .arg(measureType)
            .arg(fromDay)
            .arg(toDay);
    RollupDay d;
    d.probeId = probeId;
    d.measureType = measureType;
    // N + 1 slots: here N is the last index, not the count, since 14 columns are read.
    qint64 v[N + 1];
    const auto fill = [&]() {
        d.day = v[0];
        d.count = v[1];
        d.skipped = v[2];
        d.hours = v[3];
        d.min = v[4];
        d.max = v[5];
        d.sum = v[6];
        d.first = v[7];
        d.firstMs = v[8];
        d.last = v[9];
        d.lastMs = v[10];
        d.rulePrev = v[11];
        d.ruleLast = v[12];
        d.broken = v[13] != 0;
        sink(d);
    };
    const std::optional<bool> local = SelectLocalRows(
        c, sql, {},
        [&](const LocalRow& row) {
            for (int i = 0; i <= N; ++i)
                v[i] = row.Int64(i);
            fill();
            return true;
        },
        error);
    if (local)
        return *local;
    return StreamTextRows(
        c, sql,
        [&](const QByteArrayView* f, int n) {
            if (n <= N)
                return true;
            for (int i = 0; i <= N; ++i)
                if (!field(f[i], &v[i]))
                    v[i] = i == 11 || i == 12 ? -1 : 0;
            fill();
            return true;
        },
        error);
}

// Like ReadRollupDays for hours, but N is the count of columns here. Seen_ms and Rule_at_ms are
// not selected, so h's seenMs keeps its default for every row, and the same h is reused, so sink
// must copy.
bool ReadRollupHours(TpSQLConnection& c, int probeId, int measureType, qint64 fromHour, qint64 toHour,
                     const std::function<void(const RollupHour&)>& sink, QString* error)
{
    // What a reader uses, and no more: a long graph reads hundreds of thousands of hours.
    constexpr int N = 15;
    const QString sql =
        QStringLiteral("SELECT Rollup_hour, Row_count, Skipped, Min_value, Max_value, Sum_value, First_value, First_ms, "
                       "Last_value, Last_ms, Gap_count, Gap_from_ms, Gap_to_ms, Rule_prev_ms, Rule_last_ms "
                       "FROM Measure_rollup WHERE Probe_id = %1 AND Measure_type_code = %2 AND Rollup_hour BETWEEN %3 "
                       "AND %4 ORDER BY Rollup_hour")
            .arg(probeId)
            .arg(measureType)
            .arg(fromHour)
            .arg(toHour);
    RollupHour h;
    h.probeId = probeId;
    h.measureType = measureType;
    const auto fill = [&](const qint64* v) {
        h.hour = v[0];
        h.count = v[1];
        h.skipped = v[2];
        h.min = v[3];
        h.max = v[4];
        h.sum = v[5];
        h.first = v[6];
        h.firstMs = v[7];
        h.last = v[8];
        h.lastMs = v[9];
        h.gapCount = v[10];
        h.gapFromMs = v[11];
        h.gapToMs = v[12];
        h.rulePrev = v[13];
        h.ruleLast = v[14];
        sink(h);
    };
    qint64 v[N];
    const std::optional<bool> local = SelectLocalRows(
        c, sql, {},
        [&](const LocalRow& row) {
            for (int i = 0; i < N; ++i)
                v[i] = row.Int64(i);
            fill(v);
            return true;
        },
        error);
    if (local)
        return *local;
    return StreamTextRows(
        c, sql,
        [&](const QByteArrayView* f, int n) {
            // Short rows are passed over; NULL rule values (indices 13 and 14) come as -1, other
            // NULLs as 0.
            if (n < N)
                return true;
            for (int i = 0; i < N; ++i)
                if (!field(f[i], &v[i]))
                    v[i] = i >= 13 ? -1 : 0;
            fill(v);
            return true;
        },
        error);
}

// One step of the upkeep at nowMs; the report is reset first. Reads run outside a transaction,
// except the short one that raises Touch_until, and every write of the step goes into one final
// transaction, so a failure before its Commit leaves state, holes and touches as they were and the
// next step does the work again.
bool UpdateRollups(TpSQLConnection& c, qint64 nowMs, const RollupOptions& o, RollupReport* report, QString* error)
{
    RollupReport& r = *report;
    r = RollupReport();
    // State: the last id read and the covered limit.
    qint64 watermark = 0, covered = 0, daysUntil = 0, touchUntil = 0;
    bool hasState = false;
    if (!StreamTextRows(c,
                        QStringLiteral("SELECT Watermark_id, Covered_until, Days_until, Touch_until FROM "
                                       "Measure_rollup_state WHERE State_id = 1"),
                        [&](const QByteArrayView* f, int n) {
                            // The state counts only when all four values parse; otherwise the step
                            // acts as the first one.
                            hasState = n >= 4 && field(f[0], &watermark) && field(f[1], &covered)
                                && field(f[2], &daysUntil) && field(f[3], &touchUntil);
                            return false;
                        },
                        error))
        return false;
    if (!ReadMeasurePassword(c).isEmpty()) {
        // Enciphered at rest: nothing plain is kept beside the values.
        r.cleared = true;
        // Rollups are cleared once: with no state row and no hour left, later steps return here
        // without writing.
        bool any = hasState;
        if (!any && !StreamTextRows(c, QStringLiteral("SELECT 1 FROM Measure_rollup"),
                                    [&](const QByteArrayView*, int) {
                                        any = true;
                                        return false;
                                    },
                                    error))
            return false;
        return !any || ClearRollups(c, error);
    }

    // Changes of the rows this step reads are kept from now on: the limit is raised and
    // committed before they are read, and the read stops at it. A transaction that
    // changed such a row while the old limit held has committed by then (on PostgreSQL
    // it holds the state row share-locked, which the update waits for; on the local file
    // the write lock), so this step reads what it changed. Not waited for on disk: a
    // crash before the step's own commit leaves nothing read under the new limit.
    const bool pg = c.Engine() == DbEngine::PostgreSql;
    qint64 top = 0;
    // An empty Measure gives NULL and leaves top at 0.
    if (!StreamTextRows(c, QStringLiteral("SELECT MAX(Measure_id) FROM Measure"),
                        [&](const QByteArrayView* f, int n) {
                            if (n > 0)
                                field(f[0], &top);
                            return false;
                        },
                        error))
        return false;
    bool stateRow = hasState;
    // Without a state row one is made here with watermark, covered hour and days at 0, so the
    // trigger has a limit to read from the first step on.
    if (top > touchUntil || !hasState) {
        if (!c.BeginTransaction(error, true))
            return false;
        bool ok = hasState
            ? exec(c, QStringLiteral("UPDATE Measure_rollup_state SET Touch_until = %1 WHERE State_id = 1").arg(top),
                   error)
            : exec(c, QStringLiteral("DELETE FROM Measure_rollup_state"), error)
                && exec(c,
                        QStringLiteral("INSERT INTO Measure_rollup_state (State_id, Watermark_id, Covered_until, "
                                       "Days_until, Touch_until) VALUES (1, 0, 0, 0, %1)")
                            .arg(top),
                        error);
        if (ok && pg)
            ok = exec(c, QStringLiteral("SET LOCAL synchronous_commit = off"), error);
        if (!ok) {
            c.Rollback();
            return false;
        }
        if (!c.Commit(error))
            return false;
        stateRow = true;
    }

    // Rows changed since the step that read them: what they were and what they are.
    struct Touch {
        // from and to are the hours the row left and entered, empty where that side's sensor, type
        // or time does not parse; toTime keeps the new time as stored text so an open side can be
        // written back unchanged.
        qint64 id = 0, measureId = 0;
        std::optional<Key> from, to;
        QByteArray toTime;
    };
    std::vector<Touch> touches;
    if (!StreamTextRows(c,
                        QStringLiteral("SELECT Touch_id, Measure_id, Old_probe_id, Old_type_code, Old_datetime, "
                                       "New_probe_id, New_type_code, New_datetime FROM Measure_rollup_touch"),
                        [&](const QByteArrayView* f, int n) {
                            Touch t;
                            // A touch without a parsable id or Measure_id is passed over and stays
                            // in the table.
                            if (n < 8 || !field(f[0], &t.id) || !field(f[1], &t.measureId))
                                return true;
                            for (int side = 0; side < 2; ++side) {
                                qint64 probe = 0, type = 0, ms = 0;
                                if (field(f[2 + 3 * side], &probe) && field(f[3 + 3 * side], &type)
                                    && storedMs(f[4 + 3 * side], &ms))
                                    (side ? t.to : t.from) = Key{int(probe), int(type), floorDiv(ms, RollupHourMs)};
                            }
                            t.toTime = f[7].toByteArray();
                            touches.push_back(std::move(t));
                            return true;
                        },
                        error))
        return false;

    std::vector<Hole> holes;
    bool storedHoles = false; // rows in the table, given up or not
    // Holes older than holeLifetimeMs are left out here, and since the table is emptied and
    // rewritten from this list at the end, they are gone once the step commits.
    if (!StreamTextRows(c, QStringLiteral("SELECT From_id, To_id, Found_ms FROM Measure_rollup_hole ORDER BY From_id"),
                        [&](const QByteArrayView* f, int n) {
                            storedHoles = true;
                            Hole h;
                            if (n >= 3 && field(f[0], &h.from) && field(f[1], &h.to) && field(f[2], &h.foundMs)
                                && h.foundMs + o.holeLifetimeMs > nowMs)
                                holes.push_back(h);
                            return true;
                        },
                        error))
        return false;

    // A changed row that was read before this step has left an hour built with it, and
    // entered another: both are rebuilt once closed (an open hour is read by no one, and
    // the newest row of a sensor changes with every answer until the next recording). A
    // row not read yet is read as it is now.
    const qint64 closing = floorDiv(nowMs - o.graceMs, RollupHourMs);
    // closing is the first hour still open at nowMs minus graceMs; hours below it are closed.
    std::set<Key> forced;
    std::vector<qint64> touchesDone;
    std::vector<Touch> touchesLeft; // the open hour of a touch whose other hour is rebuilt now
    for (const Touch& t : touches) {
        // A row counts as read when it lies at or below the watermark and in no hole still waited
        // for; a row not read yet is folded as it is now by the scan or the hole read, so its
        // touch is only removed.
        const bool read = t.measureId <= watermark
            && std::none_of(holes.begin(), holes.end(),
                            [&](const Hole& h) { return t.measureId >= h.from && t.measureId <= h.to; });
        if (!read) {
            touchesDone.push_back(t.id);
            continue;
        }
        const bool fromOpen = t.from && t.from->hour >= closing;
        const bool toOpen = t.to && t.to->hour >= closing;
        if (t.from && !fromOpen)
            forced.insert(*t.from);
        if (t.to && !toOpen)
            forced.insert(*t.to);
        // Example with closing = 104: a row moved from hour 100 to 105 forces 100 now and goes to
        // touchesLeft; a move from 105 to 106 stays in the table until those hours close.
        if (fromOpen && (toOpen || !t.to))
            continue; // kept as it is until its hours close
        touchesDone.push_back(t.id);
        ++r.changedRows;
        // The entered open hour already holds the row as it was read; written back as a touch of
        // that hour, it forces a rebuild once the hour closes.
        if (toOpen)
            touchesLeft.push_back(t);
        if (fromOpen)
            forced.insert(*t.from); // rare: a row moved back out of an open hour
    }

    // New rows by hour. take keeps a pointer to the last key's list, saving a hash lookup when
    // rows in a row share a key; pointers to unordered_map elements stay valid when it rehashes.
    std::unordered_map<Key, std::vector<Row>, KeyHash> rows;
    Key lastKey{-1, -1, 0};
    std::vector<Row>* lastRows = nullptr;
    const auto take = [&](const Row& row, const Key& k) {
        if (!lastRows || !(k == lastKey)) {
            lastKey = k;
            lastRows = &rows[k];
        }
        lastRows->push_back(row);
        ++r.rows;
    };

    // Ids that were not visible when their neighbours were read.
    if (!holes.empty()) {
        std::set<qint64> found;
        // Hole ranges are read 100 at a time as ORed BETWEEN tests, so each statement's text stays
        // bounded.
        for (size_t at = 0; at < holes.size(); at += 100) {
            QStringList ranges;
            for (size_t i = at; i < std::min(holes.size(), at + 100); ++i)
                ranges << QStringLiteral("(Measure_id BETWEEN %1 AND %2)").arg(holes[i].from).arg(holes[i].to);
            if (!StreamMeasureRows(c,
                                   QStringLiteral("SELECT %1 FROM Measure WHERE %2")
                                       .arg(QLatin1String(RowColumns), ranges.join(QStringLiteral(" OR "))),
                                   [&](const StoredMeasureRow& m) {
                                       Row row;
                                       Key k;
                                       if (takeRow(m, &row, &k)) {
                                           take(row, k);
                                           ++r.lateRows;
                                       }
                                       // Every id found closes its place in a hole, even a row
                                       // takeRow refused, so it is not looked for again.
                                       if (m.id > 0)
                                           found.insert(m.id);
                                       return true;
                                   },
                                   error))
                return false;
        }
        std::vector<Hole> left;
        // Each hole is split around the ids found in it. Example: hole 10..20 with 12 and 13 found
        // leaves 10..11 and 14..20; a hole whose ids were all found leaves nothing.
        for (const Hole& h : holes) {
            qint64 from = h.from;
            for (auto it = found.lower_bound(h.from); it != found.end() && *it <= h.to; ++it) {
                if (*it > from)
                    left.push_back({from, *it - 1, h.foundMs});
                from = *it + 1;
            }
            if (from <= h.to)
                left.push_back({from, h.to, h.foundMs});
        }
        holes = std::move(left);
    }

    // The rows stored since the last step, in id order.
    qint64 scanned = 0;
    // Becomes the new watermark: the highest id at or below top that the scan reached.
    qint64 lastId = watermark;
    // Rows above the limit are passed over here, not in the statement: with both bounds
    // PostgreSQL's planner expects few rows and sorts a bitmap scan's (three times slower
    // than reading the key in order).
    QString scan = QStringLiteral("SELECT %1 FROM Measure WHERE Measure_id > %2 ORDER BY Measure_id")
                       .arg(QLatin1String(RowColumns))
                       .arg(watermark);
    // rowBudget caps the rows read in one step; a step that fills it is not caught up, and the
    // next goes on from lastId.
    if (o.rowBudget > 0)
        scan += QStringLiteral(" LIMIT %1").arg(o.rowBudget);
    if (!StreamMeasureRows(c, scan,
                           [&](const StoredMeasureRow& m) {
                               ++scanned;
                               const qint64 id = m.id;
                               // Ids above top still count in scanned but do not move lastId, so
                               // the next step reads them under its own higher limit.
                               if (id <= 0 || id > top)
                                   return true; // stored after the limit was raised: the next step's
                               // Ids come in rising order, so a jump leaves ids not visible now:
                               // watermark 100 followed by id 104 records the hole 101..103.
                               if (id > lastId + 1)
                                   holes.push_back({lastId + 1, id - 1, nowMs});
                               lastId = std::max(lastId, id);
                               Row row;
                               Key k;
                               if (takeRow(m, &row, &k))
                                   take(row, k);
                               return true;
                           },
                           error))
        return false;
    // The first step has no earlier ids to wait for.
    if (!hasState)
        holes.clear();
    // Rows above top count towards filling the budget too.
    r.caughtUp = o.rowBudget <= 0 || scanned < o.rowBudget;
    // Only the newest maxHoles are kept: new holes follow those read in From_id order, so the
    // front holds the oldest ids.
    if (holes.size() > size_t(o.maxHoles))
        holes.erase(holes.begin(), holes.end() - o.maxHoles);

    // Hours in (sensor, type, hour) order.
    std::vector<Key> keys;
    keys.reserve(rows.size());
    qint64 newest = std::numeric_limits<qint64>::min();
    // Each hour's rows go in time order, ties by id, before folding.
    for (auto& [k, list] : rows) {
        keys.push_back(k);
        newest = std::max(newest, k.hour);
        std::stable_sort(list.begin(), list.end(),
                         [](const Row& a, const Row& b) { return a.ms != b.ms ? a.ms < b.ms : a.id < b.id; });
    }
    // Forced hours without new rows are added too; they are rebuilt from the raw table.
    for (const Key& k : forced)
        if (!rows.count(k)) {
            keys.push_back(k);
            newest = std::max(newest, k.hour);
        }
    // Sorting puts each sensor and type together in rising hour order, which the loops below walk
    // group by group.
    std::sort(keys.begin(), keys.end());

    // The stored hours around them: recent ones for all sensors in one read, older ones
    // per sensor.
    std::map<Key, Stored> stored;
    std::set<std::pair<int, int>> loadedSensors;
    qint64 recentFrom = std::numeric_limits<qint64>::max();
    // recentFrom is the lowest key hour within RecentHours of the newest. One read for all sensors
    // covers recentFrom - 1 to newest + 1, so each key's hour before (its seed) and the hour after
    // the last are there. Example: newest 1000, keys 960 and 1000 of one sensor and 500 of
    // another: hours 959..1001 are read for all, then 499..501 for the second sensor alone.
    for (const Key& k : keys)
        if (k.hour >= newest - RecentHours)
            recentFrom = std::min(recentFrom, k.hour);
    if (recentFrom != std::numeric_limits<qint64>::max()
        && !readStoredRange(c, QStringLiteral("Rollup_hour BETWEEN %1 AND %2").arg(recentFrom - 1).arg(newest + 1),
                            &stored, error))
        return false;
    for (size_t i = 0; i < keys.size();) {
        size_t j = i;
        while (j < keys.size() && keys[j].probe == keys[i].probe && keys[j].type == keys[i].type)
            ++j;
        if (keys[i].hour < recentFrom
            && !readStoredRange(c,
                                QStringLiteral("Probe_id = %1 AND Measure_type_code = %2 AND Rollup_hour BETWEEN %3 AND %4")
                                    .arg(keys[i].probe)
                                    .arg(keys[i].type)
                                    .arg(keys[i].hour - 1)
                                    .arg(keys[j - 1].hour + 1),
                                &stored, error))
            return false;
        i = j;
    }
    // An hour a rebuild left without rows is gone: it is no seed and no hour.
    const auto empty = [](const Stored& s) { return s.count == 0 && s.skipped == 0 && s.seenMs == 0; };
    // Gives the stored hour, or nullptr when there is none or it became empty in this step; a key
    // outside the range read for all sensors is fetched alone and cached in stored. A failed read
    // sets failed, which each caller checks before going on.
    const auto storedAt = [&](const Key& k, bool* failed) -> const Stored* {
        auto it = stored.find(k);
        if (it != stored.end())
            return empty(it->second) ? nullptr : &it->second;
        // Beyond what was read: only a rebuild that goes on past the step's hours asks.
        if (!(k.hour >= recentFrom - 1 && k.hour <= newest + 1)) {
            std::map<Key, Stored> one;
            if (!readStoredRange(c,
                                 QStringLiteral("Probe_id = %1 AND Measure_type_code = %2 AND Rollup_hour = %3")
                                     .arg(k.probe)
                                     .arg(k.type)
                                     .arg(k.hour),
                                 &one, error)) {
                *failed = true;
                return nullptr;
            }
            if (!one.empty())
                return &(stored[k] = one.begin()->second);
        }
        return nullptr;
    };

    std::vector<Stored> out;
    std::vector<Stored> gone; // hours whose rows all moved away
    // An empty result for an hour that existed goes to gone and is deleted; an empty result for an
    // hour never stored writes nothing.
    const auto keep = [&](const Stored* e, const Stored& n) {
        if (!empty(n))
            out.push_back(n);
        else if (e)
            gone.push_back(n);
    };
    bool failed = false;
    // Each pass handles one sensor and type; carry never passes from one group to the next.
    for (size_t i = 0; i < keys.size() && !failed;) {
        size_t j = i;
        while (j < keys.size() && keys[j].probe == keys[i].probe && keys[j].type == keys[i].type)
            ++j;
        const int probe = keys[i].probe, type = keys[i].type;
        // An hour whose end changed is the start of the next: that one is read again.
        bool carry = false;
        qint64 carryHour = 0;
        Stored carrySeed;
        // Rebuilds the stored hours after a changed one below limit, each seeded with the hour
        // just rebuilt, until an end comes out as before or an hour has no stored row; the hour
        // after such a missing one was folded without a seed, so it does not depend on the hours
        // before. Example: hour 10 changed its end and 11 and 12 are stored but 13 is not: 11 is
        // rebuilt, 12 only if 11's end changed too.
        const auto settle = [&](qint64 limit) {
            while (carry && carryHour + 1 < limit && !failed) {
                const Key next{probe, type, carryHour + 1};
                const Stored* e = storedAt(next, &failed);
                if (!e || failed) {
                    carry = false;
                    break;
                }
                Stored n;
                if (!rebuild(c, next, &carrySeed, &n, error)) {
                    failed = true;
                    break;
                }
                ++r.hoursRebuilt;
                carry = !sameEnd(n, *e);
                carryHour = next.hour;
                carrySeed = n;
                keep(e, n);
                stored[next] = n;
            }
        };
        for (size_t at = i; at < j && !failed; ++at) {
            const Key& k = keys[at];
            settle(k.hour);
            if (failed)
                break;
            const auto listAt = rows.find(k);
            // An hour is rebuilt from the raw table when forced, when its seed changed in this
            // step, or when a new row is not later than all it has seen; otherwise new rows are
            // appended to it, or, for an hour not stored yet, folded on its seed.
            const bool force = listAt == rows.end() || forced.count(k);
            const bool seedChanged = carry && carryHour == k.hour - 1;
            // The seed is this step's result for the hour before when that hour has just changed,
            // else the stored one.
            const Stored* seed = seedChanged ? &carrySeed : storedAt({probe, type, k.hour - 1}, &failed);
            const Stored* e = storedAt(k, &failed);
            if (failed)
                break;
            Stored n;
            // front() is the earliest new row after sorting; a key without new rows never gets
            // here, since force is then true.
            if (!force && !seedChanged && e && listAt->second.front().ms > e->seenMs) {
                Folder f(*e);
                for (const Row& row : listAt->second)
                    f.Add(row.ms, row.valid, row.value);
                n = f.Done();
            } else if (!force && !seedChanged && !e) {
                Folder f(k, seed);
                for (const Row& row : listAt->second)
                    f.Add(row.ms, row.valid, row.value);
                n = f.Done();
            } else {
                if (!rebuild(c, k, seed, &n, error)) {
                    failed = true;
                    break;
                }
                ++r.hoursRebuilt;
            }
            // A new hour always carries: a stored hour after it was folded without a seed and now
            // has to start from this one.
            carry = !e || !sameEnd(n, *e);
            carryHour = k.hour;
            carrySeed = n;
            keep(e, n);
            // The cache now holds the result, so the next hour's seed and settle read this
            // version, not the table's.
            stored[k] = n;
        }
        if (!failed)
            settle(std::numeric_limits<qint64>::max());
        i = j;
    }
    if (failed)
        return false;

    // covered only grows, and only after a step that read every row up to top, to the first hour
    // still open.
    if (r.caughtUp)
        covered = std::max(covered, floorDiv(nowMs - o.graceMs, RollupHourMs));
    r.coveredUntil = covered;
    r.watermark = lastId;
    r.hoursWritten = qint64(out.size());

    // Every write from here on is one transaction; each statement runs only while ok holds, and a
    // failure rolls back all of them.
    if (!c.BeginTransaction(error, true))
        return false;
    std::vector<std::vector<qint64>> values;
    values.reserve(out.size());
    for (const Stored& s : out)
        values.push_back(hourValues(s));
    bool ok = upsert(c, "Measure_rollup", QString::fromLatin1(Columns).split(QStringLiteral(", ")), 3, values, error);
    for (size_t i = 0; ok && i < gone.size(); ++i)
        ok = exec(c,
                  QStringLiteral("DELETE FROM Measure_rollup WHERE Probe_id = %1 AND Measure_type_code = %2 AND "
                                 "Rollup_hour = %3")
                      .arg(gone[i].probeId)
                      .arg(gone[i].measureType)
                      .arg(gone[i].hour),
                  error);
    // Days read their hours as written above, in the same transaction.
    if (ok) {
        std::vector<Stored> changed = out;
        changed.insert(changed.end(), gone.begin(), gone.end());
        // gone hours are passed as well, so a folded day whose hours all went is deleted.
        ok = updateDays(c, o, changed, covered, &daysUntil, &r, error);
    }
    // Touches are deleted 500 ids a statement, keeping the IN list bounded.
    for (size_t at = 0; ok && at < touchesDone.size(); at += 500) {
        QStringList ids;
        for (size_t i = at; i < std::min(touchesDone.size(), at + 500); ++i)
            ids << QString::number(touchesDone[i]);
        ok = exec(c, QStringLiteral("DELETE FROM Measure_rollup_touch WHERE Touch_id IN (%1)").arg(ids.join(u',')),
                  error);
    }
    for (size_t i = 0; ok && i < touchesLeft.size(); ++i) {
        const Touch& t = touchesLeft[i];
        // Written with both sides on the hour the row entered, so the step after that hour closes
        // forces it; the time goes back as the text it was stored as.
        ok = exec(c,
                  QStringLiteral("INSERT INTO Measure_rollup_touch (Measure_id, Old_probe_id, Old_type_code, "
                                 "Old_datetime, New_probe_id, New_type_code, New_datetime) VALUES (%1, %2, %3, '%4', "
                                 "%2, %3, '%4')")
                      .arg(t.measureId)
                      .arg(t.to->probe)
                      .arg(t.to->type)
                      .arg(QString::fromLatin1(t.toTime)),
                  error);
    }
    r.daysUntil = daysUntil;
    // Every statement of a step counts on a server under load: the state row is updated
    // where it is, and an empty hole table is left alone.
    ok = ok
        && (stateRow ? exec(c,
                            QStringLiteral("UPDATE Measure_rollup_state SET Watermark_id = %1, Covered_until = %2, "
                                           "Days_until = %3 WHERE State_id = 1")
                                .arg(lastId)
                                .arg(covered)
                                .arg(daysUntil),
                            error)
                     : exec(c, QStringLiteral("DELETE FROM Measure_rollup_state"), error)
                && exec(c,
                        QStringLiteral("INSERT INTO Measure_rollup_state (State_id, Watermark_id, Covered_until, "
                                       "Days_until) VALUES (1, %1, %2, %3)")
                            .arg(lastId)
                            .arg(covered)
                            .arg(daysUntil),
                        error))
        && (!storedHoles || exec(c, QStringLiteral("DELETE FROM Measure_rollup_hole"), error));
    // The hole table was emptied above when it had rows, and the current list is written back 500
    // rows a statement, so filled and given-up holes are gone.
    for (size_t at = 0; ok && at < holes.size(); at += 500) {
        QStringList tuples;
        for (size_t i = at; i < std::min(holes.size(), at + 500); ++i)
            tuples << QStringLiteral("(%1,%2,%3)").arg(holes[i].from).arg(holes[i].to).arg(holes[i].foundMs);
        ok = exec(c,
                  QStringLiteral("INSERT INTO Measure_rollup_hole (From_id, To_id, Found_ms) VALUES %1")
                      .arg(tuples.join(u',')),
                  error);
    }
    if (!ok) {
        c.Rollback();
        return false;
    }
    return c.Commit(error);
}

} // namespace cvx
