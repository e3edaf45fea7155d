// Hourly rollups on both engines: upkeep step by step equals a build from scratch and
// the rows themselves; late rows (new ids in closed hours, ids committed out of order)
// and rows changed after they were read update their hours and days; the history of
// long ranges takes rollups where they hold the range and still shows every spike and
// every gap; an enciphered database keeps none.

#include "rollup_fixture.h"

#include "platform/manual_time_service.h"
#include "store/audited_actions.h"
#include "store/audit_trail.h"
#include "store/measure_scan.h"
#include "store/rollup_keeper.h"
#include "store/settings.h"
#include "test_support.h"

#include <cmath>

namespace cvx::test {
namespace {

TEST_P(RollupTest, StepByStepAsRowsArriveEqualsFromScratchAndTheRows)
{
    std::vector<Raw> rows = twoDays();
    // Ids 7900..7909 (day 1, about 20:00) are taken by a transaction that commits only
    // later: its rows arrive after higher ids were read, hours after their hour closed.
    std::vector<Raw> held;
    std::vector<Raw> live;
    for (const Raw& r : rows)
        (r.id >= 7900 && r.id < 7910 ? held : live).push_back(r);
    size_t next = 0;
    qint64 lastNow = 0;
    for (qint64 now = at(0, 0) + 7 * Minute; now <= at(2, 0) + 5 * Minute; now += 7 * Minute) {
        std::vector<Raw> batch;
        while (next < live.size() && live[next].ms < now)
            batch.push_back(live[next++]);
        insert(batch);
        step(now, 500);
        lastNow = now;
    }
    // The held rows commit now, long after their hour closed.
    insert(held);
    // A data logger's records for the hour sensor 2 missed, and a row stored out of
    // order into a closed hour (a spike the hour must show).
    qint64 id = 900'000;
    std::vector<Raw> late;
    for (qint64 ms = at(0, 5); ms < at(0, 6); ms += 5 * Minute)
        late.push_back({id++, 2, ms, QStringLiteral("2500")});
    late.push_back({id++, 1, at(0, 20, 30) + 30'000, QStringLiteral("7777")});
    insert(late);
    const RollupReport lateStep = step(lastNow + Minute, 500);
    EXPECT_EQ(lateStep.lateRows, 10) << "the held ids are found among the holes";
    catchUp(lastNow + Minute, 500);

    rows.insert(rows.end(), late.begin(), late.end());
    const auto incremental = all();
    expectHoursMatch(incremental, expected(rows));
    EXPECT_EQ(incremental.at({1, at(0, 20) / Hour}).max, 7777);
    EXPECT_EQ(incremental.at({2, at(0, 5) / Hour}).count, 12);

    QString error;
    ASSERT_TRUE(ClearRollups(*c, &error)) << error.toStdString();
    EXPECT_TRUE(all().empty());
    const RollupReport scratch = step(lastNow + Minute);
    EXPECT_TRUE(scratch.caughtUp);
    EXPECT_EQ(scratch.rows, qint64(rows.size()));
    const auto fromScratch = all();
    ASSERT_EQ(fromScratch.size(), incremental.size());
    for (const auto& [key, h] : fromScratch)
        EXPECT_EQ(incremental.at(key), h) << "sensor " << std::get<0>(key) << " hour " << std::get<1>(key);
    // The gap inside sensor 3's hour is kept, with its ends.
    const RollupHour& silent = fromScratch.at({3, at(0, 10) / Hour});
    EXPECT_EQ(silent.gapCount, 1);
    EXPECT_EQ(silent.gapFromMs, at(0, 10, 19));
    EXPECT_EQ(silent.gapToMs, at(0, 10, 45));
}

TEST_P(RollupTest, ALateLoggerRowUpdatesItsClosedHour)
{
    insert(twoDays());
    step(at(2, 1));
    const qint64 hour = at(1, 3) / Hour;
    const RollupHour before = all({1}).at({1, hour});
    insert({{800'000, 1, at(1, 3, 17) + 30'000, QStringLiteral("-450")}});
    const RollupReport r = step(at(2, 1, 5));
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(r.hoursRebuilt, 1);
    const RollupHour after = all({1}).at({1, hour});
    EXPECT_EQ(after.count, before.count + 1);
    EXPECT_EQ(after.min, -450);
    EXPECT_EQ(after.sum, before.sum - 450);
    // The readers see it at once: the day in 12 two-hour buckets.
    const MeasureHistory h = history(1, at(1, 0), at(2, 0), 12, true);
    EXPECT_GT(h.rollupHours, 0);
    EXPECT_DOUBLE_EQ(h.buckets[1].min, -4.5);
}

// A stored row changed after its hour was rolled up (the acquisition follows a sensor's
// newest row with every answer until the next recording; a spooled update is replayed
// later): its hour, the hour it moves to and their days are rebuilt, and what is kept
// equals a build from scratch.
TEST_P(RollupTest, AStoredRowChangedAfterItsHourClosedRebuildsItsHoursAndDays)
{
    std::vector<Raw> rows = twoDays();
    insert(rows);
    const qint64 now = at(2, 1);
    step(now);
    ASSERT_GT(RollupDaysUntil(*c, QString()), 0) << "days are folded before the rows change";
    // A UTC midnight inside the rows, whatever the zone.
    const qint64 midnight = at(1, 12) / RollupDayMs * RollupDayMs;
    struct Change {
        const char* what;
        int probe;
        qint64 ms;
        int toProbe;
        qint64 toMs;
        const char* value;
    };
    const Change changes[] = {
        {"a new lowest value", 1, at(1, 3, 17), 1, at(1, 3, 17), "-450"},
        {"the hour's highest replaced by a middle value", 1, at(1, 14, 33), 1, at(1, 14, 33), "2150"},
        {"later in its hour, a new highest", 2, at(1, 6, 10), 2, at(1, 6, 40) + 30'000, "8800"},
        {"into the next hour", 3, at(1, 8, 59), 3, at(1, 9, 0) + 30'000, "2222"},
        {"into the next UTC day", 1, midnight - Minute, 1, midnight + 20'000, "3333"},
        {"no integer any more", 2, at(1, 17, 5), 2, at(1, 17, 5), "n/a"},
        {"to another sensor", 3, at(1, 19, 44), 2, at(1, 19, 44) + 10'000, "2500"},
    };
    qint64 rebuilt = 0;
    for (const Change& ch : changes) {
        SCOPED_TRACE(ch.what);
        auto row = std::find_if(rows.begin(), rows.end(), [&](const Raw& r) { return r.probe == ch.probe && r.ms == ch.ms; });
        ASSERT_NE(row, rows.end());
        db->execOne(QStringLiteral("UPDATE Measure SET Measure_value = '%1', Probe_id = %2, Measure_datetime = '%3' "
                                   "WHERE Measure_id = %4")
                        .arg(QLatin1String(ch.value))
                        .arg(ch.toProbe)
                        .arg(stored(ch.toMs))
                        .arg(row->id));
        row->probe = ch.toProbe;
        row->ms = ch.toMs;
        row->value = QLatin1String(ch.value);
        const RollupReport r = step(now + Minute);
        EXPECT_EQ(r.rows, 0) << "no new row";
        EXPECT_GE(r.hoursRebuilt, ch.ms / Hour == ch.toMs / Hour && ch.probe == ch.toProbe ? 1 : 2);
        EXPECT_GE(r.daysWritten, 1);
        rebuilt += r.hoursRebuilt;
        expectHoursMatch(all(), expected(rows));
    }
    EXPECT_LT(rebuilt, 40) << "only the hours the rows left and entered, and the gap rule's next ones";
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Measure_rollup_touch")).toInt(), 0);
    EXPECT_EQ(all().at({1, at(1, 3) / Hour}).min, -450);
    EXPECT_EQ(all().at({1, at(1, 14) / Hour}).max, expected(rows).at({1, at(1, 14) / Hour}).max);
    const auto hours = all();
    const auto days = allDays();
    const auto want = expectedDays(rows);
    for (const auto& [key, w] : want) {
        SCOPED_TRACE(testing::Message() << "sensor " << std::get<0>(key) << " day " << std::get<1>(key));
        ASSERT_TRUE(days.count(key));
        EXPECT_EQ(days.at(key).count, w.count);
        EXPECT_EQ(days.at(key).min, w.min);
        EXPECT_EQ(days.at(key).max, w.max);
        EXPECT_EQ(days.at(key).sum, w.sum);
        EXPECT_EQ(days.at(key).last, w.last);
    }

    QString error;
    ASSERT_TRUE(ClearRollups(*c, &error)) << error.toStdString();
    step(now + Minute);
    const auto scratch = all();
    ASSERT_EQ(scratch.size(), hours.size());
    for (const auto& [key, h] : scratch)
        EXPECT_EQ(hours.at(key), h) << "sensor " << std::get<0>(key) << " hour " << std::get<1>(key);
    EXPECT_EQ(allDays(), days);
}

// The newest row changes with every answer while its hour is open: nothing is read again
// then; the hour is rebuilt once, when it closes.
TEST_P(RollupTest, ARowChangedWhileItsHourIsOpenIsRebuiltOnceWhenTheHourCloses)
{
    std::vector<Raw> rows = twoDays();
    std::vector<Raw> first, rest;
    for (const Raw& r : rows)
        (r.ms < at(1, 10, 30) ? first : rest).push_back(r);
    insert(first);
    step(at(1, 10, 30));
    auto newest = std::find_if(first.rbegin(), first.rend(), [](const Raw& r) { return r.probe == 1; });
    ASSERT_NE(newest, first.rend());
    for (int answer = 1; answer <= 5; ++answer) {
        // The row follows the sensor's answers, every 2 s, and a step runs between them.
        newest->ms += 2'000;
        newest->value = QString::number(100 * answer);
        db->execOne(QStringLiteral("UPDATE Measure SET Measure_value = '%1', Measure_datetime = '%2' "
                                   "WHERE Measure_id = %3")
                        .arg(newest->value, stored(newest->ms))
                        .arg(newest->id));
        EXPECT_EQ(step(at(1, 10, 30) + answer * 2'000).hoursRebuilt, 0) << "answer " << answer;
    }
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Measure_rollup_touch")).toInt(), 5)
        << "kept until the hour closes";
    insert(rest);
    const RollupReport closed = step(at(2, 1));
    EXPECT_EQ(closed.changedRows, 5);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Measure_rollup_touch")).toInt(), 0);
    catchUp(at(2, 1), 0);
    std::vector<Raw> all1 = first;
    all1.insert(all1.end(), rest.begin(), rest.end());
    expectHoursMatch(all(), expected(all1));
    EXPECT_EQ(all().at({1, at(1, 10) / Hour}).min, 500);
}

// The upkeep's read of stored rows (on PostgreSQL COPY's binary form) gives what their
// text gives: fractions of a second, times before 2000, a value with a tab and a
// backslash, nulls.
TEST_P(RollupTest, StoredRowsReadAsTheirTextGivesThem)
{
    const QString tab = engine() == DbEngine::PostgreSql ? QStringLiteral("chr(9)") : QStringLiteral("char(9)");
    db->execOne(QStringLiteral("INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                               "Measure_datetime) VALUES (5, '2150', 3, 2, '2024-01-10 10:00:00.123'), "
                               "(6, ' -17 ', 3, 1, '1999-12-31 23:59:59.5'), (7, NULL, 4, 1, '2024-07-01 00:00:00'), "
                               "(8, 'a' || %1 || 'b\\', 4, 1, '1970-01-01 00:00:00'), (9, '12', 4, 1, NULL), "
                               "(3000000000, '1', 2, 1, '2038-01-19 03:14:08')")
                    .arg(tab));
    const QString sql = QStringLiteral("SELECT Measure_id, Measure_value, Probe_id, Measure_type_code, Measure_datetime "
                                       "FROM Measure ORDER BY Measure_id");
    struct Got {
        qint64 id;
        QByteArray value;
        bool hasValue;
        int probe, type;
        bool hasTime;
        qint64 ms;
        bool operator==(const Got&) const = default;
    };
    std::vector<Got> fromText, read;
    QString error;
    ASSERT_TRUE(StreamTextRows(*c, sql,
                               [&](const QByteArrayView* f, int n) {
                                   EXPECT_EQ(n, 5);
                                   qint64 ms = 0;
                                   const bool hasTime = !f[4].isNull() && StoredTimeMsecs(f[4], &ms);
                                   fromText.push_back({f[0].toByteArray().toLongLong(), f[1].toByteArray(), !f[1].isNull(),
                                                       f[2].toByteArray().toInt(), f[3].toByteArray().toInt(), hasTime, ms});
                                   return true;
                               },
                               &error))
        << error.toStdString();
    ASSERT_TRUE(StreamMeasureRows(*c, sql,
                                  [&](const StoredMeasureRow& m) {
                                      EXPECT_TRUE(m.complete);
                                      read.push_back({m.id, m.value.toByteArray(), m.hasValue, m.probeId,
                                                      m.measureTypeCode, m.hasTime, m.msecs});
                                      return true;
                                  },
                                  &error))
        << error.toStdString();
    ASSERT_EQ(read.size(), 6u);
    ASSERT_EQ(fromText.size(), 6u);
    for (size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "row " << fromText[i].id);
        EXPECT_EQ(read[i].id, fromText[i].id);
        EXPECT_EQ(read[i].value, fromText[i].value);
        EXPECT_EQ(read[i].hasValue, fromText[i].hasValue);
        EXPECT_EQ(read[i].probe, fromText[i].probe);
        EXPECT_EQ(read[i].type, fromText[i].type);
        EXPECT_EQ(read[i].hasTime, fromText[i].hasTime);
        EXPECT_EQ(read[i].ms, fromText[i].ms);
    }
    EXPECT_EQ(read[0].ms, QDateTime(QDate(2024, 1, 10), QTime(10, 0, 0, 123)).toMSecsSinceEpoch());
    EXPECT_EQ(read[1].ms, QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 500)).toMSecsSinceEpoch());
    EXPECT_FALSE(read[2].hasValue);
    EXPECT_EQ(read[3].value, QByteArray("a\tb\\"));
    EXPECT_FALSE(read[4].hasTime);
    EXPECT_EQ(read[5].id, 3'000'000'000);
    // A stop is a stop.
    int seen = 0;
    ASSERT_TRUE(StreamMeasureRows(*c, sql, [&](const StoredMeasureRow&) { return ++seen < 2; }, &error))
        << error.toStdString();
    EXPECT_EQ(seen, 2);
}

// A sensor's measurements deleted with it take its hours and days: a later sensor with
// its id would draw them.
TEST_P(RollupTest, ASensorsDeletedMeasurementsTakeTheirRollups)
{
    insert(twoDays());
    step(at(2, 1));
    ASSERT_FALSE(all({2}).empty());
    ASSERT_FALSE(allDays({2}).empty());
    const auto others = all({1, 3});
    QString error;
    ASSERT_TRUE(RunAudited(*c, AuditActor{QStringLiteral("tester")}, QDateTime::currentDateTimeUtc(),
                           [](AuditBatch& b, QString* e) { return DeleteSensorMeasurements(b, 2, e); }, &error))
        << error.toStdString();
    EXPECT_TRUE(all({2}).empty());
    EXPECT_TRUE(allDays({2}).empty());
    EXPECT_EQ(all({1, 3}), others);
    step(at(2, 1, 5));
    EXPECT_TRUE(all({2}).empty());
}

TEST_P(RollupTest, AnHourWithoutRowsIsAGapAtCoarseResolution)
{
    insert(twoDays());
    step(at(2, 1));
    // Two days in 24 two-hour buckets: the missing hour lies inside a bucket that has
    // rows, so only the gap list and the drawn break show it.
    const MeasureHistory coarse = history(2, at(0, 0), at(2, 0), 24, true);
    const MeasureHistory raw = history(2, at(0, 0), at(2, 0), 24, false);
    EXPECT_EQ(coarse.rollupHours, 47);
    EXPECT_EQ(raw.rollupHours, 0);
    const auto hasGap = [](const MeasureHistory& h, qint64 from, qint64 to) {
        return std::any_of(h.gaps.begin(), h.gaps.end(),
                           [&](const HistoryGap& g) { return g.fromMs == from && g.toMs == to; });
    };
    EXPECT_TRUE(hasGap(raw, at(0, 4, 59), at(0, 6)));
    EXPECT_TRUE(hasGap(coarse, at(0, 4, 59), at(0, 6)));
}

TEST_P(RollupTest, AOneMinuteSpikeInAYearShowsAtTheYearsFullWidth)
{
    const QDateTime start(QDate(2023, 1, 1), QTime(0, 0));
    const qint64 minutes = 525'600;
    const qint64 spikeMinute = 200'017;
    if (engine() == DbEngine::LocalFile)
        db->execOne(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                                   "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < %1) "
                                   "SELECT CASE WHEN i = %2 THEN '9000' ELSE CAST(2000 + i % 97 AS TEXT) END, 1, 1, "
                                   "strftime('%Y-%m-%d %H:%M:%S', '2023-01-01 00:00:00', '+' || i || ' minutes') FROM n")
                        .arg(minutes - 1)
                        .arg(spikeMinute));
    else
        db->execOne(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                                   "SELECT CASE WHEN i = %2 THEN '9000' ELSE (2000 + i % 97)::text END, 1, 1, "
                                   "timestamp '2023-01-01 00:00:00' + i * interval '1 minute' "
                                   "FROM generate_series(0, %1) AS i")
                        .arg(minutes - 1)
                        .arg(spikeMinute));
    const qint64 end = start.toMSecsSinceEpoch() + minutes * Minute;
    catchUp(end + Hour, 200'000);
    const MeasureHistory h = history(1, start.toMSecsSinceEpoch(), end, 1600, true);
    EXPECT_GE(h.rollupHours, 8759);
    EXPECT_EQ(h.rows, minutes);
    const qint64 spikeMs = start.toMSecsSinceEpoch() + spikeMinute * Minute;
    const auto bucket = std::find_if(h.buckets.begin(), h.buckets.end(), [](const HistoryBucket& b) { return b.max > 80; });
    ASSERT_NE(bucket, h.buckets.end()) << "the spike is lost";
    EXPECT_DOUBLE_EQ(bucket->max, 90.0);
    EXPECT_LE(std::llabs(bucket->startMs - spikeMs), qint64(h.bucketMs) + Hour);
    EXPECT_TRUE(h.gaps.empty());
}

TEST_P(RollupTest, RangesMixingRowsAndRollupsGiveTheBucketsOfTheRows)
{
    insert(twoDays());
    // Rolled up to day 1 15:00 only: the newest hours are read from the rows.
    const RollupReport r = step(at(1, 15, 2));
    EXPECT_EQ(r.coveredUntil, at(1, 15) / Hour) << "an hour closes two minutes after its end";
    struct Case {
        const char* name;
        qint64 from, to;
        int buckets;
    };
    const Case cases[] = {
        {"aligned", at(0, 0), at(2, 0), 24},
        {"aligned, ending in the hours not rolled up", at(0, 4), at(1, 22), 21},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (int probe = 1; probe <= 3; ++probe) {
            const MeasureHistory mixed = history(probe, k.from, k.to, k.buckets, true);
            const MeasureHistory raw = history(probe, k.from, k.to, k.buckets, false);
            EXPECT_GT(mixed.rollupHours, 20);
            EXPECT_EQ(mixed.rows, raw.rows);
            EXPECT_EQ(mixed.skipped, raw.skipped);
            ASSERT_EQ(mixed.buckets.size(), raw.buckets.size());
            for (size_t i = 0; i < raw.buckets.size(); ++i) {
                const HistoryBucket &a = mixed.buckets[i], &b = raw.buckets[i];
                SCOPED_TRACE(testing::Message() << "sensor " << probe << " bucket " << i);
                EXPECT_EQ(a.count, b.count);
                EXPECT_DOUBLE_EQ(a.min, b.min);
                EXPECT_DOUBLE_EQ(a.max, b.max);
                EXPECT_DOUBLE_EQ(a.first, b.first);
                EXPECT_DOUBLE_EQ(a.last, b.last);
                EXPECT_NEAR(a.mean, b.mean, 1e-9);
                EXPECT_EQ(a.firstMs, b.firstMs);
                EXPECT_EQ(a.lastMs, b.lastMs);
                EXPECT_EQ(a.gap, b.gap);
            }
            ASSERT_EQ(mixed.gaps.size(), raw.gaps.size());
            for (size_t i = 0; i < raw.gaps.size(); ++i) {
                EXPECT_EQ(mixed.gaps[i].fromMs, raw.gaps[i].fromMs);
                EXPECT_EQ(mixed.gaps[i].toMs, raw.gaps[i].toMs);
            }
        }
    }
    // A start inside an hour: that hour from the rows; hours fall whole into buckets
    // whose edges are not on hours, so a bucket may be off by an hour's rows, never more,
    // and nothing is lost.
    const MeasureHistory mixed = history(1, at(0, 0, 17), at(1, 23), 17, true);
    const MeasureHistory raw = history(1, at(0, 0, 17), at(1, 23), 17, false);
    EXPECT_EQ(mixed.rows, raw.rows);
    double mixedMax = -1e9, rawMax = -1e9;
    for (size_t i = 0; i < raw.buckets.size(); ++i) {
        EXPECT_LE(std::llabs(mixed.buckets[i].count - raw.buckets[i].count), 60) << i;
        mixedMax = std::max(mixedMax, mixed.buckets[i].max);
        rawMax = std::max(rawMax, raw.buckets[i].max);
    }
    EXPECT_DOUBLE_EQ(mixedMax, rawMax);
    EXPECT_DOUBLE_EQ(mixedMax, 99.99);
}

TEST_P(RollupTest, AnEncipheredDatabaseKeepsNoRollupsAndReadsTheRows)
{
    insert(twoDays());
    step(at(2, 1));
    ASSERT_FALSE(all().empty());
    const QString password = QStringLiteral("Titok-2024");
    WriteGlobalSetting(*c, QStringLiteral("DBPasswd"), TDESCipher(BuiltInPassPhrase()).Encipher(password));
    ASSERT_EQ(ReadMeasurePassword(*c), password);
    // Rows stored from now on are enciphered.
    std::vector<Raw> more;
    for (qint64 ms = at(2, 0); ms < at(2, 3); ms += Minute)
        more.push_back({500'000 + (ms - at(2, 0)) / Minute, 1, ms, QStringLiteral("2100")});
    insert(more, password);
    const RollupReport r = step(at(2, 4));
    EXPECT_TRUE(r.cleared);
    EXPECT_TRUE(all().empty()) << "plain values kept beside enciphered ones";
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Measure_rollup_state")).toInt(), 0);
    EXPECT_EQ(RollupCoveredUntil(*c, password), 0);
    // Further steps keep nothing either.
    step(at(2, 5));
    EXPECT_TRUE(all().empty());
    const MeasureHistory h = history(1, at(2, 0), at(2, 3), 1, true, password);
    EXPECT_EQ(h.rollupHours, 0);
    EXPECT_EQ(h.rows, 180);
    EXPECT_DOUBLE_EQ(h.buckets[0].max, 21.0);
}

TEST_P(RollupTest, TheKeeperStepsOnItsTimerOnlyForTheRecordingMaster)
{
    insert(twoDays());
    ManualTimeService time(QDateTime::fromMSecsSinceEpoch(at(2, 3)));
    bool master = false;
    RollupKeeper keeper(time, [&]() -> TpSQLConnection* { return master ? c.get() : nullptr; }, 60'000);
    time.advance(60'000);
    EXPECT_EQ(keeper.Steps(), 0) << "not the recording master: no step";
    master = true;
    time.advance(60'000);
    ASSERT_TRUE(waitFor([&] { return keeper.Steps() >= 1; }, 20000));
    EXPECT_EQ(keeper.Failures(), 0);
    const RollupReport r = keeper.LastReport();
    EXPECT_TRUE(r.caughtUp);
    EXPECT_EQ(r.coveredUntil, at(2, 3) / Hour) << "two minutes after three, the hour before three is closed";
    EXPECT_EQ(all().size(), expected(twoDays()).size());
}

// The daily level: every covered day equals its hours folded, whether built step by step
// as rows arrive, from scratch, or again after a late row; a day with a gap inside is
// marked so that readers take its hours.
TEST_P(RollupTest, DaysEqualTheirHoursStepByStepFromScratchAndAfterALateRow)
{
    std::vector<Raw> rows = twoDays();
    size_t next = 0;
    const qint64 end = at(3, 2); // every UTC day of the rows is over, in any time zone
    for (qint64 now = at(0, 0) + 17 * Minute; now <= end; now += 17 * Minute) {
        std::vector<Raw> batch;
        while (next < rows.size() && rows[next].ms < now)
            batch.push_back(rows[next++]);
        insert(batch);
        step(now, 500);
    }
    catchUp(end, 500);
    // A late row into a folded day: the day follows its hour.
    const Raw late{800'000, 1, at(1, 3, 17) + 30'000, QStringLiteral("-450")};
    insert({late});
    const RollupReport lateStep = step(end + Minute);
    EXPECT_EQ(lateStep.hoursRebuilt, 1);
    EXPECT_EQ(lateStep.daysWritten, 1);
    rows.push_back(late);

    const auto want = expectedDays(rows);
    const auto incremental = allDays();
    ASSERT_EQ(incremental.size(), want.size());
    for (const auto& [key, w] : want) {
        SCOPED_TRACE(testing::Message() << "sensor " << std::get<0>(key) << " day " << std::get<1>(key));
        const RollupDay& g = incremental.at(key);
        EXPECT_EQ(g.count, w.count);
        EXPECT_EQ(g.skipped, w.skipped);
        EXPECT_EQ(g.hours, w.hours);
        EXPECT_EQ(g.min, w.min);
        EXPECT_EQ(g.max, w.max);
        EXPECT_EQ(g.sum, w.sum);
        EXPECT_EQ(g.first, w.first);
        EXPECT_EQ(g.last, w.last);
        EXPECT_EQ(g.firstMs, w.firstMs);
        EXPECT_EQ(g.lastMs, w.lastMs);
        // The gap rule where the day's last hour left it.
        const RollupHour& lastHour = all({std::get<0>(key)}).at({std::get<0>(key), g.lastMs / Hour});
        EXPECT_EQ(g.rulePrev, lastHour.rulePrev);
        EXPECT_EQ(g.ruleLast, lastHour.ruleLast);
    }
    EXPECT_EQ(incremental.at({1, late.ms / RollupDayMs}).min, -450);
    struct Broken {
        int probe;
        qint64 ms;
        bool broken;
    };
    const Broken marks[] = {
        {1, at(0, 5), false},      // a moment stored twice and a value far off are no gap
        {1, at(1, 14, 33), false},
        {2, at(0, 5), true},       // an hour without rows
        {2, at(1, 5), false},
        {3, at(0, 10, 30), true},  // a gap inside an hour
        {3, at(1, 10, 30), false},
    };
    for (const Broken& m : marks)
        EXPECT_EQ(incremental.at({m.probe, m.ms / RollupDayMs}).broken, m.broken)
            << "sensor " << m.probe << " at " << stored(m.ms).toStdString();

    QString error;
    ASSERT_TRUE(ClearRollups(*c, &error)) << error.toStdString();
    EXPECT_TRUE(allDays().empty());
    RollupOptions o;
    o.rowBudget = 0;
    o.dayBatch = 1; // a day a step: the batches follow one another until every day is folded
    RollupReport r;
    int steps = 0;
    do {
        ASSERT_TRUE(UpdateRollups(*c, end + Minute, o, &r, &error)) << error.toStdString();
        ASSERT_LT(++steps, 20);
    } while (!r.caughtUp);
    EXPECT_GE(steps, 3);
    EXPECT_EQ(allDays(), incremental);
}

// Buckets of a day or more read whole days; what they show equals the rows: every gap
// (an hour without rows inside a day and at a day's start, a silence inside an hour),
// every spike, every row counted; a day moves at most into a neighbouring bucket.
TEST_P(RollupTest, LongBucketsReadDaysAndKeepEveryGapAndSpikeOfTheRows)
{
    const qint64 start = QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    constexpr qint64 Days = 60;
    std::vector<Raw> rows;
    qint64 id = 1;
    for (qint64 ms = start; ms < start + Days * RollupDayMs; ms += Minute) {
        const qint64 minute = (ms - start) / Minute;
        if (ms >= start + 10 * RollupDayMs + 5 * Hour && ms < start + 10 * RollupDayMs + 6 * Hour)
            continue; // an hour without rows
        if (ms >= start + 30 * RollupDayMs && ms < start + 30 * RollupDayMs + Hour)
            continue; // an hour without rows at the start of a day that is whole otherwise
        if (ms >= start + 20 * RollupDayMs + 10 * Hour + 20 * Minute
            && ms < start + 20 * RollupDayMs + 10 * Hour + 45 * Minute)
            continue; // a silence inside an hour
        QString v = QString::number(2000 + (minute * 7) % 300);
        if (ms == start + 33 * RollupDayMs + 14 * Hour + 33 * Minute)
            v = QStringLiteral("9999");
        if (ms == start + 40 * RollupDayMs + 8 * Hour)
            v = QStringLiteral("x12");
        rows.push_back({id++, 1, ms, v});
    }
    insert(rows);
    catchUp(start + Days * RollupDayMs + Hour, 0);

    struct Case {
        const char* name;
        qint64 from, to;
        int buckets;
    };
    const Case cases[] = {
        {"days on their edges", start, start + Days * RollupDayMs, 20},
        {"edges inside days and hours", start + 7 * Hour + 13 * Minute, start + 59 * RollupDayMs + 3 * Minute, 23},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const MeasureHistory coarse = history(1, k.from, k.to, k.buckets, true);
        const MeasureHistory raw = history(1, k.from, k.to, k.buckets, false);
        EXPECT_GE(coarse.rollupDays, 50);
        EXPECT_LE(coarse.rollupDays, 58) << "days with a gap inside are read by their hours";
        EXPECT_EQ(raw.rollupDays, 0);
        EXPECT_EQ(coarse.rows, raw.rows);
        EXPECT_EQ(coarse.skipped, raw.skipped);
        ASSERT_EQ(coarse.gaps.size(), raw.gaps.size());
        ASSERT_EQ(raw.gaps.size(), 3u);
        for (size_t i = 0; i < raw.gaps.size(); ++i) {
            EXPECT_EQ(coarse.gaps[i].fromMs, raw.gaps[i].fromMs);
            EXPECT_EQ(coarse.gaps[i].toMs, raw.gaps[i].toMs);
        }
        double coarseMax = -1e9, rawMax = -1e9, coarseSum = 0, rawSum = 0;
        for (size_t i = 0; i < raw.buckets.size(); ++i) {
            EXPECT_LE(std::llabs(coarse.buckets[i].count - raw.buckets[i].count), 1440) << "bucket " << i;
            coarseMax = std::max(coarseMax, coarse.buckets[i].max);
            rawMax = std::max(rawMax, raw.buckets[i].max);
            coarseSum += coarse.buckets[i].mean * double(coarse.buckets[i].count);
            rawSum += raw.buckets[i].mean * double(raw.buckets[i].count);
        }
        EXPECT_DOUBLE_EQ(coarseMax, 99.99);
        EXPECT_DOUBLE_EQ(rawMax, 99.99);
        EXPECT_NEAR(coarseSum, rawSum, 1e-6 * rawSum);
    }
    // Buckets shorter than a day keep to the hours, as before.
    const MeasureHistory hourly = history(1, start, start + 2 * RollupDayMs, 24, true);
    EXPECT_EQ(hourly.rollupDays, 0);
    EXPECT_EQ(hourly.rollupHours, 48);
}

// A database whose hours were rolled up before the daily level existed gets its days
// from those hours, in batches, equal to a build from scratch.
TEST_P(RollupTest, AnExistingDatabaseGetsItsDaysFromItsHours)
{
    insert(twoDays());
    const qint64 now = at(3, 2);
    step(now);
    const auto fromScratch = allDays();
    ASSERT_GE(fromScratch.size(), 6u);
    const auto hoursBefore = all();
    // The layout before days: the state without their limit, no daily table.
    const qint64 covered = RollupCoveredUntil(*c, QString());
    const qint64 watermark = Scalar(*c, QStringLiteral("SELECT Watermark_id FROM Measure_rollup_state")).toLongLong();
    db->execOne(QStringLiteral("DROP TABLE Measure_rollup_day"));
    db->execOne(QStringLiteral("DROP TABLE Measure_rollup_state"));
    db->execOne(QStringLiteral("CREATE TABLE Measure_rollup_state (State_id integer PRIMARY KEY, "
                               "Watermark_id bigint NOT NULL, Covered_until bigint NOT NULL)"));
    db->execOne(QStringLiteral("INSERT INTO Measure_rollup_state VALUES (1, %1, %2)").arg(watermark).arg(covered));
    const QString keyColumns = QStringLiteral(
        "SELECT i.indnatts FROM pg_constraint con JOIN pg_index i ON i.indexrelid = con.conindid "
        "WHERE con.conrelid = 'measure_rollup'::regclass AND con.contype = 'p'");
    if (engine() == DbEngine::PostgreSql) {
        // Hours whose key carried their columns.
        db->execOne(QStringLiteral("ALTER TABLE Measure_rollup DROP CONSTRAINT measure_rollup_pkey, ADD PRIMARY KEY "
                                   "(Probe_id, Measure_type_code, Rollup_hour) INCLUDE (Row_count, Min_value, Max_value)"));
        ASSERT_EQ(Scalar(*c, keyColumns).toInt(), 6);
        db->execOne(QStringLiteral("DROP INDEX IDX_Measure_rollup_hour"));
        db->execOne(QStringLiteral("CREATE INDEX IDX_Measure_rollup_hour ON Measure_rollup (Rollup_hour)"));
    }
    WriteGlobalSetting(*c, RollupVersionKey, QStringLiteral("1"));
    ASSERT_TRUE(UpgradeAdditions(*c));
    if (engine() == DbEngine::PostgreSql) {
        EXPECT_EQ(Scalar(*c, keyColumns).toInt(), 3) << "the key holds its own columns only";
        EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM pg_indexes WHERE indexname = "
                                            "'idx_measure_rollup_hour' AND indexdef LIKE '%USING brin%'"))
                      .toInt(),
                  1);
    }
    EXPECT_EQ(all(), hoursBefore) << "the hours are kept";
    EXPECT_EQ(StoredAdditionVersion(*c, RollupVersionKey), CurrentRollupVersion);
    EXPECT_EQ(RollupDaysUntil(*c, QString()), 0) << "no day is folded yet";
    EXPECT_EQ(RollupCoveredUntil(*c, QString()), covered) << "the hours are kept";
    RollupOptions o;
    o.rowBudget = 0;
    o.dayBatch = 2;
    RollupReport r;
    QString error;
    ASSERT_TRUE(UpdateRollups(*c, now, o, &r, &error)) << error.toStdString();
    EXPECT_EQ(r.rows, 0) << "no row is read again";
    EXPECT_FALSE(r.caughtUp) << "days remain";
    ASSERT_TRUE(UpdateRollups(*c, now, o, &r, &error)) << error.toStdString();
    EXPECT_TRUE(r.caughtUp);
    EXPECT_EQ(r.daysUntil, covered / 24);
    EXPECT_EQ(allDays(), fromScratch);
}

CVX_BOTH_ENGINES(RollupTest);

} // namespace
} // namespace cvx::test
