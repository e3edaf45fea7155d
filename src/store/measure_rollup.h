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
// remembered as holes and looked at again on every step for a day. A row changed after a
// step read it (its value, time or sensor: the acquisition follows a sensor's newest row
// until the next recording, a spooled update is replayed later) is kept by a trigger on
// Measure with its place before and after; both hours are rebuilt once they are closed.
//
// Hours before the covered limit are complete (up to rows stored since the last step);
// readers take the raw rows for the rest. With a database password nothing is rolled
// up: the values are enciphered at rest and would be plain here.
//
// A daily level is kept beside the hours for ranges of years: each UTC day folded from
// its hours once the day is covered (and again when a late row changes one of its
// hours). A day with a gap inside (an hour without rows between two that have some, or a
// gap inside an hour) is marked broken: readers take its hours, which keep the gaps.

#include <QDateTime>
#include <QString>

#include <functional>
#include <vector>

namespace cvx {

class TpSQLConnection;

inline const QString RollupVersionKey = QStringLiteral("Rollup_Version");
inline constexpr int CurrentRollupVersion = 3;

constexpr qint64 RollupHourMs = 3'600'000;
constexpr qint64 RollupDayMs = 86'400'000;

// The tables Measure_rollup, Measure_rollup_day, Measure_rollup_state,
// Measure_rollup_hole and Measure_rollup_touch, and Measure's trigger that fills the last.
bool CreateRollupTables(TpSQLConnection& connection);
// The trigger on Measure that keeps what an update changed in a row the upkeep may have
// read (made again when Measure itself is made anew, as by partitioning).
bool CreateRollupTouchTrigger(TpSQLConnection& connection);
// What a database of the first layout lacks (nothing when it is there): the daily level
// and its limit; on PostgreSQL hours kept so that an update of an open hour stays on its
// page and touches no index.
bool UpgradeRollupTables(TpSQLConnection& connection);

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

// One UTC day folded from its hours.
struct RollupDay {
    int probeId = 0;
    int measureType = 0;
    qint64 day = 0;           // UTC days since the epoch
    qint64 count = 0, skipped = 0;
    qint64 hours = 0;         // hours with a counted row
    qint64 min = 0, max = 0, sum = 0, first = 0, last = 0;
    qint64 firstMs = 0, lastMs = 0;
    qint64 rulePrev = -1, ruleLast = -1; // the gap rule after the day's last counted hour
    bool broken = false;      // a gap inside the day: read its hours instead
    bool operator==(const RollupDay&) const = default;
};

// The day folded from its hours, given oldest first (hours of other days are not passed).
class RollupDayFolder {
public:
    RollupDayFolder(int probeId, int measureType, qint64 day);
    void Add(const RollupHour& hour);
    const RollupDay& Day() const { return d_; }

private:
    RollupDay d_;
    qint64 lastHour_ = 0;
};

struct RollupOptions {
    qint64 rowBudget = 200'000;        // rows read per step (0: no limit)
    qint64 graceMs = 120'000;          // an hour counts as closed this long after its end
    qint64 holeLifetimeMs = 86'400'000; // an id not seen for this long is given up
    int maxHoles = 1000;
    qint64 dayBatch = 31;              // days built per step from their hours
};

struct RollupReport {
    qint64 rows = 0;          // rows folded in (new and from holes)
    qint64 lateRows = 0;      // of them, rows that came from holes
    qint64 hoursWritten = 0;
    qint64 hoursRebuilt = 0;  // hours read again from the raw rows
    qint64 changedRows = 0;   // rows changed after a step had read them, whose hours were rebuilt
    qint64 daysWritten = 0;
    qint64 daysUntil = 0;     // days before it are folded
    qint64 coveredUntil = 0;  // hours before it are rolled up
    qint64 watermark = 0;     // the last Measure_id read
    bool caughtUp = false;    // every stored row has been read, every covered day folded
    bool cleared = false;     // the database is enciphered: rollups removed, none kept
};

// One step of upkeep at nowMs (UTC ms since the epoch). False on a database error (text
// in error; nothing of the step is kept).
bool UpdateRollups(TpSQLConnection& connection, qint64 nowMs, const RollupOptions& options, RollupReport* report,
                   QString* error = nullptr);

// Forgets every rollup and where upkeep stood (the next steps build them again).
bool ClearRollups(TpSQLConnection& connection, QString* error = nullptr);

// Removes one sensor's hourly and daily rollups, with its measurements: a later sensor
// given the same id would draw them otherwise. Part of the caller's transaction; true
// where there are no rollup tables.
bool DeleteSensorRollups(TpSQLConnection& connection, int sensorId, QString* error = nullptr);

// Hours before the result are rolled up; 0 when rollups may not be used (none built yet,
// the tables missing, or the database enciphered: dbPassword not empty).
qint64 RollupCoveredUntil(TpSQLConnection& connection, const QString& dbPassword);

// Days before the result are folded (0: none, or rollups may not be used).
qint64 RollupDaysUntil(TpSQLConnection& connection, const QString& dbPassword);

// The stored days of one sensor's measure type in [fromDay, toDay], oldest first.
bool ReadRollupDays(TpSQLConnection& connection, int probeId, int measureType, qint64 fromDay, qint64 toDay,
                    const std::function<void(const RollupDay&)>& sink, QString* error = nullptr);

// The stored hours of one sensor's measure type in [fromHour, toHour], oldest first.
bool ReadRollupHours(TpSQLConnection& connection, int probeId, int measureType, qint64 fromHour, qint64 toHour,
                     const std::function<void(const RollupHour&)>& sink, QString* error = nullptr);

// An integer with blanks around it, as the readers take a stored value; false for
// anything else.
bool ParseStoredInteger(QByteArrayView text, qint64* value);

} // namespace cvx
