#include "store/measure_history.h"

#include "shell/measure_types.h"
#include "store/measure_cipher.h"
#include "store/measure_gap_rule.h"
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
    // A gap before the series' last row is no gap (the desktop graph marks none there):
    // it is kept aside until another row follows.
    bool gapPending = false;
    HistoryGap pending;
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
        if (hasPoint && rule.Next(double(row.msecs - lastMs))) {
            pending = {lastMs, row.msecs};
            gapPending = true;
        }
        hasPoint = true;
        lastMs = row.msecs;
        const double v = double(raw) / factor;
        const qint64 at = std::clamp<qint64>(qint64((row.msecs - h.fromMs) / h.bucketMs), 0, n - 1);
        HistoryBucket& b = h.buckets[size_t(at)];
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
