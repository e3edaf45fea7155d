#pragma once
// Hourly rollups of the measurements, for graphs and histories whose columns span more
// than an hour: per sensor, measure type and UTC hour the count, lowest, highest, sum,
// first and last of the stored integers, and what keeps gaps where the raw rows have
// them (the gaps of MeasureGapRule that end in the hour, and the rule's state at the
// hour's end, so the next hour goes on where this one stopped). An hour without a row
// (or whose rows all failed to parse) is a gap.
//
// Upkeep folds the rows stored since the last step in Measure_id order: a row later than
// everything its hour already holds extends the hour; any other row (a data-logger
// record, a spooled row, a row that arrived out of order) has its hour rebuilt from the
// raw rows. Ids below the last one read that were not visible yet (another transaction
// held them: PostgreSQL commits ids out of order, the writer takes them in blocks) are
// remembered as holes and looked at again on every step for a day.
//
// Hours before the covered limit are complete (up to rows stored since the last step);
// readers take the raw rows for the rest. With a database password nothing is rolled
// up: the values are enciphered at rest and would be plain here.

#include <QDateTime>
#include <QString>

#include <functional>
#include <vector>

namespace cvx {

class TpSQLConnection;

inline const QString RollupVersionKey = QStringLiteral("Rollup_Version");
inline constexpr int CurrentRollupVersion = 1;

constexpr qint64 RollupHourMs = 3'600'000;

// The tables Measure_rollup, Measure_rollup_state and Measure_rollup_hole.
bool CreateRollupTables(TpSQLConnection& connection);

struct RollupHour {
    int probeId = 0;
    int measureType = 0;
    qint64 hour = 0;          // UTC hours since the epoch
    qint64 count = 0;         // rows with an integer value (duplicates of a moment once)
    qint64 skipped = 0;       // rows whose value was no integer
    qint64 min = 0, max = 0, sum = 0, first = 0, last = 0;  // stored integers
    qint64 firstMs = 0, lastMs = 0;  // of the first and last counted row
    qint64 seenMs = 0;        // the latest row of the hour, counted or not
    qint64 gapCount = 0;      // gaps that end in the hour
    qint64 gapFromMs = 0, gapToMs = 0;  // the widest of them
    qint64 rulePrev = -1, ruleLast = -1; // the gap rule's intervals at the hour's end (ms)
    bool operator==(const RollupHour&) const = default;
};

struct RollupOptions {
    qint64 rowBudget = 200'000;        // rows read per step (0: no limit)
    qint64 graceMs = 120'000;          // an hour counts as closed this long after its end
    qint64 holeLifetimeMs = 86'400'000; // an id not seen for this long is given up
    int maxHoles = 1000;
};

struct RollupReport {
    qint64 rows = 0;          // rows folded in (new and from holes)
    qint64 lateRows = 0;      // of them, rows that came from holes
    qint64 hoursWritten = 0;
    qint64 hoursRebuilt = 0;  // hours read again from the raw rows
    qint64 coveredUntil = 0;  // hours before it are rolled up
    qint64 watermark = 0;     // the last Measure_id read
    bool caughtUp = false;    // every stored row has been read
    bool cleared = false;     // the database is enciphered: rollups removed, none kept
};

// One step of upkeep at nowMs (UTC ms since the epoch). False on a database error (text
// in error; nothing of the step is kept).
bool UpdateRollups(TpSQLConnection& connection, qint64 nowMs, const RollupOptions& options, RollupReport* report,
                   QString* error = nullptr);

// Forgets every rollup and where upkeep stood (the next steps build them again).
bool ClearRollups(TpSQLConnection& connection, QString* error = nullptr);

// Hours before the result are rolled up; 0 when rollups may not be used (none built yet,
// the tables missing, or the database enciphered: dbPassword not empty).
qint64 RollupCoveredUntil(TpSQLConnection& connection, const QString& dbPassword);

// The stored hours of one sensor's measure type in [fromHour, toHour], oldest first.
bool ReadRollupHours(TpSQLConnection& connection, int probeId, int measureType, qint64 fromHour, qint64 toHour,
                     const std::function<void(const RollupHour&)>& sink, QString* error = nullptr);

// An integer with blanks around it, as the readers take a stored value; false for
// anything else.
bool ParseStoredInteger(QByteArrayView text, qint64* value);

} // namespace cvx
