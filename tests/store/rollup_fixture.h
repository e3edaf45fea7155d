/*
 * Sets up each hourly-rollup test on a freshly built database of the engine under test, with the
 * schema additions applied. It then offers helpers to insert raw Measure rows with chosen ids, run
 * one upkeep step or repeat steps until caught up, and read back hour rows, day rows and bucketed
 * history. twoDays builds the sample rows. expected and expectedDays recompute from those same
 * rows what the stored hours and days must hold. A test therefore inserts, runs upkeep, reads
 * all() or allDays() and compares the maps with expectHoursMatch.
 */
#pragma once
// Hourly rollups' tests on both engines: a database with the additions, rows inserted
// with their ids, upkeep steps at a given time, and two days of minute values of three
// sensors with what real data holds.

#include "store_fixture.h"

#include "store/measure_cipher.h"
#include "store/measure_history.h"
#include "store/measure_rollup.h"
#include "store/schema_additions.h"

#include <QDateTime>

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace cvx::test {


constexpr qint64 Minute = 60'000;
// Hour is the rollup hour length, so ms / Hour gives the hour index that expected uses as its key,
// the same kind of key all() fills from stored hours.
constexpr qint64 Hour = RollupHourMs;

// One Measure row to insert: its explicit id, its probe, its moment in epoch ms, and its value
// text as given, which insert enciphers when a password is passed.
struct Raw {
    qint64 id = 0;
    int probe = 1;
    qint64 ms = 0;
    QString value;
};

// Gives the text stored in Measure_datetime: seconds precision, so milliseconds are dropped, and
// local time, because fromMSecsSinceEpoch yields a local QDateTime.
inline QString stored(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Local moment on a day offset from a fixed start day; at(0, 0) starts the sample, at(2, 0) ends
// it two days later, and at(1, 14, 33) is the second day at 14:33.
inline qint64 at(int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2024, 1, 10 + day), QTime(hour, minute)).toMSecsSinceEpoch();
}

class RollupTest : public EngineTest {
protected:
    // The engine check may skip the test before any database exists; BuildFresh makes the base
    // schema, then UpgradeAdditions runs on c, the connection every helper uses, and an ASSERT
    // failure here ends the test.
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        c = db->open();
        ASSERT_TRUE(c);
        ASSERT_TRUE(UpgradeAdditions(*c));
    }

    // Sends multi-row INSERTs of at most 400 tuples each; 1000 rows make statements of 400, 400
    // and 200. With a password each value is enciphered keyed by its own row id, so ids must be
    // fixed before insertion. Measure_type_code is always 1.
    void insert(const std::vector<Raw>& rows, const QString& password = QString())
    {
        for (size_t at = 0; at < rows.size(); at += 400) {
            QStringList tuples;
            for (size_t i = at; i < std::min(rows.size(), at + 400); ++i) {
                const Raw& r = rows[i];
                const QString v = password.isEmpty() ? r.value : EncipherMeasureValue(password, r.id, r.value);
                tuples << QStringLiteral("(%1, '%2', %3, 1, '%4')").arg(r.id).arg(v).arg(r.probe).arg(stored(r.ms));
            }
            db->execOne(QStringLiteral("INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                       "Measure_datetime) VALUES ")
                        + tuples.join(u','));
        }
    }

    // Runs one UpdateRollups at the given now with the given row budget (0 by default) and returns
    // its report; a failed call fails the test with the error text but still returns the report.
    RollupReport step(qint64 nowMs, qint64 budget = 0)
    {
        RollupOptions o;
        o.rowBudget = budget;
        RollupReport r;
        QString error;
        EXPECT_TRUE(UpdateRollups(*c, nowMs, o, &r, &error)) << error.toStdString();
        return r;
    }

    // Repeats steps at the same now until a report says caughtUp, giving up after 1000 steps so a
    // budget that never finishes fails instead of hanging.
    void catchUp(qint64 nowMs, qint64 budget)
    {
        for (int i = 0; i < 1000; ++i)
            if (step(nowMs, budget).caughtUp)
                return;
        FAIL() << "upkeep never caught up";
    }

    // Collects every hour ReadRollupHours delivers for each probe into a map keyed by probe and
    // hour, the same key as expected, so the two maps compare entry by entry.
    std::map<std::tuple<int, qint64>, RollupHour> all(std::initializer_list<int> probes = {1, 2, 3})
    {
        std::map<std::tuple<int, qint64>, RollupHour> out;
        for (int p : probes) {
            QString error;
            EXPECT_TRUE(ReadRollupHours(*c, p, 1, 0, std::numeric_limits<int>::max(),
                                        [&](const RollupHour& h) { out[{p, h.hour}] = h; }, &error))
                << error.toStdString();
        }
        return out;
    }

    // Same as all, but for day rows keyed by probe and day, matching expectedDays.
    std::map<std::tuple<int, qint64>, RollupDay> allDays(std::initializer_list<int> probes = {1, 2, 3})
    {
        std::map<std::tuple<int, qint64>, RollupDay> out;
        for (int p : probes) {
            QString error;
            EXPECT_TRUE(ReadRollupDays(*c, p, 1, 0, std::numeric_limits<int>::max(),
                                       [&](const RollupDay& d) { out[{p, d.day}] = d; }, &error))
                << error.toStdString();
        }
        return out;
    }

    // Reads the bucketed history of one probe between two moments, with rollups switched on or off
    // so a test can compare both paths; the password is needed when values were inserted
    // enciphered.
    MeasureHistory history(int probe, qint64 fromMs, qint64 toMs, int buckets, bool rollups,
                           const QString& password = QString())
    {
        HistoryRequest q;
        q.sensorId = probe;
        q.from = QDateTime::fromMSecsSinceEpoch(fromMs);
        q.to = QDateTime::fromMSecsSinceEpoch(toMs);
        q.buckets = buckets;
        q.rollups = rollups;
        q.dbPassword = password;
        MeasureHistory h;
        QString error;
        EXPECT_TRUE(ReadMeasureHistory(*c, q, &h, &error)) << error.toStdString();
        return h;
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
};

// Two days of minute values of three sensors with what real data holds: an hour without
// rows, a 25-minute silence inside an hour, a moment stored twice, a value that is no
// number, a spike. Ids in time order.
inline std::vector<Raw> twoDays(qint64 firstId = 1)
{
    std::vector<Raw> rows;
    qint64 id = firstId;
    // Each minute yields rows for sensors 1 to 3 in turn, so ids rise with time and, within a
    // minute, with the probe.
    for (qint64 ms = at(0, 0); ms < at(2, 0); ms += Minute) {
        for (int p = 1; p <= 3; ++p) {
            // Sensor 2 has no rows from 05:00 to 06:00 on the first day: the hour without rows.
            if (p == 2 && ms >= at(0, 5) && ms < at(0, 6))
                continue;
            // Sensor 3 skips 10:20 to 10:44 on the first day: the 25-minute silence inside an
            // hour.
            if (p == 3 && ms >= at(0, 10, 20) && ms < at(0, 10, 45))
                continue;
            const qint64 minute = (ms - at(0, 0)) / Minute;
            // Minute 0 of sensor 1 gives 2000 + 13 % 300 + 100 = 2113; sensor p stays between 2000
            // + p*100 and 2299 + p*100, so 9999 stands far out as the spike.
            QString v = QString::number(2000 + (minute * 7 + p * 13) % 300 + p * 100);
            if (p == 1 && ms == at(1, 14, 33))
                v = QStringLiteral("9999");
            // A value toLongLong cannot read, so expected counts it as skipped.
            if (p == 2 && ms == at(0, 8, 3))
                v = QStringLiteral("x12");
            rows.push_back({id++, p, ms, v});
            // A second row at the same moment with the next id; expected keeps only the earlier
            // id's value.
            if (p == 1 && ms == at(0, 3, 10))
                rows.push_back({id++, p, ms, QStringLiteral("2999")});
        }
    }
    return rows;
}

// What every hour must hold, from the rows themselves: counted rows once a moment, the
// rest skipped.
inline std::map<std::tuple<int, qint64>, RollupHour> expected(std::vector<Raw> rows)
{
    // Works on a copy sorted by probe, moment and id, so of two rows at one moment the lower id
    // comes first and is the one counted.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Raw& a, const Raw& b) { return std::tie(a.probe, a.ms, a.id) < std::tie(b.probe, b.ms, b.id); });
    std::map<std::tuple<int, qint64>, RollupHour> out;
    int probe = -1;
    qint64 lastValid = -1;
    for (const Raw& r : rows) {
        if (r.probe != probe) {
            probe = r.probe;
            lastValid = -1;
        }
        // The hour entry is created before any skip, so an hour whose rows are all skipped still
        // appears, with count 0.
        RollupHour& h = out[{r.probe, r.ms / Hour}];
        // A row at the moment of the probe's last counted row is dropped without adding to
        // skipped; lastValid moves only on valid rows, so a valid row after an unreadable one at
        // the same moment still counts.
        if (r.ms == lastValid)
            continue;
        bool ok = false;
        const qint64 v = r.value.toLongLong(&ok);
        if (!ok) {
            ++h.skipped;
            continue;
        }
        lastValid = r.ms;
        // The first counted row seeds min, max, first and firstMs; values 2113 then 2120 end as
        // count 2, sum 4233, min 2113, max 2120, first 2113, last 2120.
        if (h.count++ == 0) {
            h.min = h.max = h.first = v;
            h.firstMs = r.ms;
        }
        h.min = std::min(h.min, v);
        h.max = std::max(h.max, v);
        h.sum += v;
        h.last = v;
        h.lastMs = r.ms;
    }
    return out;
}

// What every UTC day must hold, from the rows themselves (gaps aside).
inline std::map<std::tuple<int, qint64>, RollupDay> expectedDays(const std::vector<Raw>& rows)
{
    std::map<std::tuple<int, qint64>, RollupDay> out;
    // Folds the expected hours into days: hour index / 24 counts whole UTC days, e.g. hour 473000
    // falls in day 19708 because 24 * 19708 = 472992.
    for (const auto& [key, h] : expected(rows)) {
        const qint64 day = std::get<1>(key) / 24;
        RollupDay& d = out[{std::get<0>(key), day}];
        d.probeId = std::get<0>(key);
        d.day = day;
        // Skipped rows add up even from hours without counted rows, which still create the day
        // entry.
        d.skipped += h.skipped;
        if (h.count == 0)
            continue;
        // The map iterates each probe's hours in time order, so the first non-empty hour seeds
        // first and firstMs and the last one leaves last and lastMs.
        if (d.hours++ == 0) {
            d.min = h.min;
            d.max = h.max;
            d.first = h.first;
            d.firstMs = h.firstMs;
        }
        d.count += h.count;
        d.min = std::min(d.min, h.min);
        d.max = std::max(d.max, h.max);
        d.sum += h.sum;
        d.last = h.last;
        d.lastMs = h.lastMs;
    }
    return out;
}

inline void expectHoursMatch(const std::map<std::tuple<int, qint64>, RollupHour>& got,
                      const std::map<std::tuple<int, qint64>, RollupHour>& want)
{
    // Equal sizes rule out extra stored hours before each wanted hour is looked up; an ASSERT here
    // returns only from this helper.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, w] : want) {
        auto it = got.find(key);
        ASSERT_NE(it, got.end()) << "hour " << std::get<1>(key) << " of sensor " << std::get<0>(key);
        const RollupHour& g = it->second;
        SCOPED_TRACE(testing::Message() << "sensor " << std::get<0>(key) << " hour " << std::get<1>(key));
        EXPECT_EQ(g.count, w.count);
        EXPECT_EQ(g.skipped, w.skipped);
        EXPECT_EQ(g.min, w.min);
        EXPECT_EQ(g.max, w.max);
        EXPECT_EQ(g.sum, w.sum);
        EXPECT_EQ(g.first, w.first);
        EXPECT_EQ(g.last, w.last);
        EXPECT_EQ(g.firstMs, w.firstMs);
        EXPECT_EQ(g.lastMs, w.lastMs);
    }
}

} // namespace cvx::test
