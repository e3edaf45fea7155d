#pragma once
// One sensor's measure type over a time range in a fixed number of equal buckets: per
// bucket the first, lowest, highest and last value, the mean and the count, and every
// gap of the series as the desktop graph breaks its curve (MeasureGapRule). A year of
// minute values is one pass over the rows (FoldMeasureRange: on the local file inside
// the engine); the buckets stay small (a few thousand), whatever the rows.
//
// Buckets longer than an hour read the hourly rollups for every whole hour of the range
// they cover and the rows for the rest (the partial hours at the ends, the newest hours
// not rolled up yet). An hour goes whole into the bucket that holds its middle, so a
// bucket's edges are exact only where they fall on hours; lowest and highest are never
// lost. An hour without rows is a gap; a gap inside an hour is kept as its widest one.
// Buckets of a day or more take whole UTC days from the daily level likewise (a day into
// the bucket that holds its middle), except days with a gap inside: their hours.

#include <QDateTime>
#include <QString>

#include <vector>

namespace cvx {

class TpSQLConnection;

struct HistoryBucket {
    qint64 startMs = 0;  // UTC milliseconds since the epoch
    qint64 count = 0;    // 0: an empty bucket, the values below mean nothing
    double first = 0, min = 0, max = 0, last = 0, mean = 0;
    // An empty bucket where the curve has no line: inside a gap, or before the first or
    // after the last row. An empty bucket between two rows that are no gap (buckets
    // finer than the sensor's interval) is none: the line passes over it.
    bool gap = false;
    qint64 firstMs = 0, lastMs = 0;  // the bucket's first and last row
};

struct HistoryGap {
    qint64 fromMs = 0;   // the last point before the gap
    qint64 toMs = 0;     // the first point after it
};

struct MeasureHistory {
    qint64 fromMs = 0, toMs = 0;
    double bucketMs = 0;
    std::vector<HistoryBucket> buckets;
    std::vector<HistoryGap> gaps;
    qint64 rows = 0;     // rows that counted
    qint64 skipped = 0;  // rows whose value was not an integer (or not decipherable)
    qint64 rollupHours = 0; // hours taken from the hourly rollups instead of their rows
    qint64 rollupDays = 0;  // of them, whole days taken from the daily level
};

struct HistoryRequest {
    int sensorId = 0;
    int measureType = 1;
    QDateTime from, to;  // both ends included
    int buckets = 1;
    QString dbPassword;  // empty: values are stored plain
    // Buckets longer than an hour take whole hours from the rollups where they are built
    // (store/measure_rollup.h); false: always the rows.
    bool rollups = true;
};

// The stored "DBPasswd" deciphered; empty when the measurements are stored plain.
QString ReadMeasurePassword(TpSQLConnection& connection);

// False on a database error (text in error). Values are physical (raw / factor).
bool ReadMeasureHistory(TpSQLConnection& connection, const HistoryRequest& request, MeasureHistory* out,
                        QString* error = nullptr);

} // namespace cvx
