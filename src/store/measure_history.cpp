#include "store/measure_history.h"

#include "shell/measure_types.h"
#include "store/measure_cipher.h"
#include "store/measure_gap_rule.h"
#include "store/measure_rollup.h"
#include "store/measure_scan.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

namespace cvx {

QString ReadMeasurePassword(TpSQLConnection& c)
{
    const QString stored = ReadGlobalSetting(c, QStringLiteral("DBPasswd")).trimmed();
    if (stored.isEmpty())
        return QString();
    QString plain = TDESCipher(BuiltInPassPhrase()).Decipher(stored);
    while (!plain.isEmpty() && plain.back().isSpace())
        plain.chop(1);
    return plain;
}

bool ReadMeasureHistory(TpSQLConnection& c, const HistoryRequest& r, MeasureHistory* out, QString* error)
{
    MeasureHistory& h = *out;
    h = MeasureHistory();
    h.fromMs = r.from.toMSecsSinceEpoch();
    h.toMs = r.to.toMSecsSinceEpoch();
    const int n = std::max(1, r.buckets);
    // Equal buckets from the start; a row at the very end counts in the last one.
    h.bucketMs = double(std::max<qint64>(1, h.toMs - h.fromMs)) / n;
    h.buckets.resize(size_t(n));
    for (int i = 0; i < n; ++i)
        h.buckets[size_t(i)].startMs = h.fromMs + qint64(std::floor(i * h.bucketMs));
    const double factor = std::max(1, measureType(r.measureType).factor);
    MeasureGapRule rule;
    bool hasPoint = false;
    qint64 lastMs = 0;
    // The last point came from a rollup: a row more than an hour after it follows an
    // hour without rows, which is a gap.
    bool afterRollup = false;
    // A gap before the series' last row is no gap (the desktop graph marks none there):
    // it is kept aside until another row follows.
    bool gapPending = false;
    HistoryGap pending;
    const auto bucketAt = [&](qint64 ms) -> HistoryBucket& {
        return h.buckets[size_t(std::clamp<qint64>(qint64((ms - h.fromMs) / h.bucketMs), 0, n - 1))];
    };
    const auto take = [&](const MeasureScanRow& row) {
        if (hasPoint && row.msecs == lastMs)
            return; // the same moment twice
        qint64 raw = 0;
        bool valid = false;
        if (r.dbPassword.isEmpty()) {
            raw = row.value.trimmed().toLongLong(&valid);
        } else {
            const QString plain =
                DecipherMeasureValue(r.dbPassword, row.id, QString::fromUtf8(row.value), &valid);
            if (valid)
                raw = plain.trimmed().toLongLong(&valid);
        }
        if (!valid) {
            ++h.skipped;
            return;
        }
        if (gapPending) {
            h.gaps.push_back(pending);
            gapPending = false;
        }
        const bool ruleGap = hasPoint && rule.Next(double(row.msecs - lastMs));
        const bool hourMissing = afterRollup
            && std::floor(double(row.msecs) / RollupHourMs) > std::floor(double(lastMs) / RollupHourMs) + 1;
        if (ruleGap || hourMissing) {
            pending = {lastMs, row.msecs};
            gapPending = true;
        }
        hasPoint = true;
        afterRollup = false;
        lastMs = row.msecs;
        const double v = double(raw) / factor;
        HistoryBucket& b = bucketAt(row.msecs);
        if (b.count++ == 0) {
            b.first = b.min = b.max = v;
            b.mean = 0;
            b.firstMs = row.msecs;
        }
        b.lastMs = row.msecs;
        b.min = std::min(b.min, v);
        b.max = std::max(b.max, v);
        b.last = v;
        b.mean += v; // the sum until the end
        ++h.rows;
    };
    const auto takeHour = [&](const RollupHour& hour) {
        h.skipped += hour.skipped;
        if (hour.count == 0)
            return; // no row: the hours around it make the gap
        ++h.rollupHours;
        HistoryGap found[2];
        int gaps = 0;
        if (hasPoint && std::floor(double(lastMs) / RollupHourMs) < double(hour.hour - 1))
            found[gaps++] = {lastMs, hour.firstMs};
        // A gap from a row before the range is none here, as with the rows alone.
        if (hasPoint && hour.gapCount > 0 && hour.gapFromMs >= h.fromMs
            && (gaps == 0 || hour.gapToMs != found[0].toMs))
            found[gaps++] = {hour.gapFromMs, hour.gapToMs};
        for (int g = 0; g < gaps; ++g) {
            if (gapPending)
                h.gaps.push_back(pending);
            pending = found[g];
            gapPending = true;
        }
        if (gapPending && pending.toMs < hour.lastMs) {
            h.gaps.push_back(pending);
            gapPending = false;
        }
        rule = MeasureGapRule(double(hour.rulePrev), double(hour.ruleLast));
        hasPoint = true;
        afterRollup = true;
        lastMs = hour.lastMs;
        HistoryBucket& b = bucketAt(hour.hour * RollupHourMs + RollupHourMs / 2);
        const double first = double(hour.first) / factor, last = double(hour.last) / factor;
        if (b.count == 0) {
            b.first = first;
            b.min = double(hour.min) / factor;
            b.max = double(hour.max) / factor;
            b.mean = 0;
            b.firstMs = hour.firstMs;
        }
        b.count += hour.count;
        b.lastMs = hour.lastMs;
        b.min = std::min(b.min, double(hour.min) / factor);
        b.max = std::max(b.max, double(hour.max) / factor);
        b.last = last;
        b.mean += double(hour.sum) / factor;
        h.rows += hour.count;
    };
    const auto scan = [&](qint64 fromMs, qint64 toMs) {
        return ScanMeasureRange(
            c, r.sensorId, r.measureType, QDateTime::fromMSecsSinceEpoch(fromMs),
            QDateTime::fromMSecsSinceEpoch(toMs),
            [&](const MeasureScanRow& row) {
                if (row.msecs >= fromMs && row.msecs <= toMs)
                    take(row);
                return true;
            },
            error);
    };

    // The whole hours inside the range that the rollups hold.
    qint64 firstHour = 0, lastHour = -1;
    if (r.rollups && r.dbPassword.isEmpty() && h.bucketMs > RollupHourMs) {
        const qint64 covered = RollupCoveredUntil(c, r.dbPassword);
        firstHour = (h.fromMs + RollupHourMs - 1) / RollupHourMs;
        lastHour = std::min((h.toMs + 1) / RollupHourMs - 1, covered - 1);
    }
    // Buckets of a day or more take whole days from the daily level where it holds them
    // and they have no gap inside; the hours around them as above.
    const auto takeDay = [&](const RollupDay& d) {
        h.skipped += d.skipped;
        if (d.count == 0)
            return;
        h.rollupHours += d.hours;
        ++h.rollupDays;
        // The hours inside the day follow each other: only one before it can be missing.
        if (hasPoint && std::floor(double(lastMs) / RollupHourMs) < std::floor(double(d.firstMs) / RollupHourMs) - 1) {
            if (gapPending)
                h.gaps.push_back(pending);
            pending = {lastMs, d.firstMs};
            gapPending = true;
        }
        if (gapPending && pending.toMs < d.lastMs) {
            h.gaps.push_back(pending);
            gapPending = false;
        }
        rule = MeasureGapRule(double(d.rulePrev), double(d.ruleLast));
        hasPoint = true;
        afterRollup = true;
        lastMs = d.lastMs;
        HistoryBucket& b = bucketAt(d.day * RollupDayMs + RollupDayMs / 2);
        if (b.count == 0) {
            b.first = double(d.first) / factor;
            b.min = double(d.min) / factor;
            b.max = double(d.max) / factor;
            b.mean = 0;
            b.firstMs = d.firstMs;
        }
        b.count += d.count;
        b.lastMs = d.lastMs;
        b.min = std::min(b.min, double(d.min) / factor);
        b.max = std::max(b.max, double(d.max) / factor);
        b.last = double(d.last) / factor;
        b.mean += double(d.sum) / factor;
        h.rows += d.count;
    };
    // Past this many stretches of hours between whole days (days with gaps) the hours
    // are read whole instead.
    constexpr size_t MaxHourReads = 64;
    const auto readHours = [&]() {
        if (h.bucketMs >= RollupDayMs) {
            const qint64 daysUntil = RollupDaysUntil(c, r.dbPassword);
            const qint64 firstDay = (firstHour + 23) / 24;
            const qint64 lastDay = std::min((lastHour + 1) / 24 - 1, daysUntil - 1);
            std::vector<RollupDay> days;
            if (firstDay <= lastDay
                && !ReadRollupDays(c, r.sensorId, r.measureType, firstDay, lastDay,
                                   [&](const RollupDay& d) {
                                       if (!d.broken)
                                           days.push_back(d);
                                   },
                                   error))
                return false;
            size_t stretches = 0;
            qint64 at = firstHour;
            for (const RollupDay& d : days) {
                stretches += d.day * 24 > at ? 1 : 0;
                at = d.day * 24 + 24;
            }
            if (!days.empty() && stretches < MaxHourReads) {
                at = firstHour;
                for (const RollupDay& d : days) {
                    if (d.day * 24 > at && !ReadRollupHours(c, r.sensorId, r.measureType, at, d.day * 24 - 1, takeHour, error))
                        return false;
                    takeDay(d);
                    at = d.day * 24 + 24;
                }
                return at > lastHour || ReadRollupHours(c, r.sensorId, r.measureType, at, lastHour, takeHour, error);
            }
        }
        return ReadRollupHours(c, r.sensorId, r.measureType, firstHour, lastHour, takeHour, error);
    };
    if (firstHour <= lastHour) {
        if (firstHour * RollupHourMs > h.fromMs && !scan(h.fromMs, firstHour * RollupHourMs - 1))
            return false;
        if (!readHours())
            return false;
        // The hours after the last one held are not there: a gap up to the next row.
        if (hasPoint && std::floor(double(lastMs) / RollupHourMs) < double(lastHour))
            afterRollup = true;
        if ((lastHour + 1) * RollupHourMs <= h.toMs && !scan((lastHour + 1) * RollupHourMs, h.toMs))
            return false;
    } else {
        bool inOrder = true;
        if (!FoldMeasureRange(c, r.sensorId, r.measureType, r.from.toLocalTime(), r.to.toLocalTime(), take, &inOrder,
                              error))
            return false;
        if (!inOrder) {
            // Read again in time order.
            for (HistoryBucket& b : h.buckets)
                b = HistoryBucket{b.startMs};
            h.gaps.clear();
            h.rows = h.skipped = 0;
            rule = MeasureGapRule();
            hasPoint = gapPending = false;
            if (!ScanMeasureRange(
                    c, r.sensorId, r.measureType, r.from.toLocalTime(), r.to.toLocalTime(),
                    [&](const MeasureScanRow& row) {
                        take(row);
                        return true;
                    },
                    error))
                return false;
        }
    }
    for (HistoryBucket& b : h.buckets)
        if (b.count > 0)
            b.mean /= double(b.count);
    // Each run of empty buckets lies between two neighbouring rows (or outside the rows):
    // a gap exactly when those two rows are one.
    std::set<qint64> gapStarts;
    for (const HistoryGap& g : h.gaps)
        gapStarts.insert(g.fromMs);
    std::optional<qint64> before;
    for (HistoryBucket& b : h.buckets) {
        if (b.count > 0) {
            before = b.lastMs;
            continue;
        }
        b.gap = !before || gapStarts.count(*before) > 0;
    }
    // After the last row.
    for (auto b = h.buckets.rbegin(); b != h.buckets.rend() && b->count == 0; ++b)
        b->gap = true;
    return true;
}

} // namespace cvx
