// Retention on both engines: exactly the rows past their sensor's retention go (whole
// month partitions where nothing kept is in them, rows one by one elsewhere), each step
// is in the audit trail, and the trail's check tells retention from tampering.

#include "platform/manual_time_service.h"
#include "store/audit_verify.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/measure_partitions.h"
#include "store/measure_reader.h"
#include "store/measure_retention.h"
#include "store/measure_rollup.h"
#include "store/measure_scan.h"
#include "store/settings.h"
#include "store/sql_query.h"
#include "store_fixture.h"

#include <map>
#include <set>

namespace cvx::test {
namespace {

// Every cutoff is worked out from this fixed moment, so the outcome does not depend on the real
// clock.
const QDateTime Now(QDate(2026, 6, 15), QTime(12, 30));
const QList<int> Sensors = {1, 2, 3};

// Ordered by sensor, then by time, so that the rows read back and the rows expected can be sorted
// and compared as whole vectors.
struct Row {
    int probe;
    QDateTime time;
    bool operator<(const Row& o) const { return probe != o.probe ? probe < o.probe : time < o.time; }
    bool operator==(const Row& o) const { return probe == o.probe && time == o.time; }
};

struct RetentionCase {
    const char* name;
    // A value of 0 means no retention for all sensors; the test writes the setting only when it is
    // above zero.
    int allDays;
    // Pairs of sensor and days. The sensor's own value replaces allDays, and 0 keeps that sensor's
    // rows for ever.
    std::vector<std::pair<int, int>> sensorDays;
    std::vector<const char*> dropped; // PostgreSQL: partitions that go whole
};

// Lets gtest print a case by its name.
void PrintTo(const RetentionCase& c, std::ostream* os) { *os << c.name; }

class Retention : public StoreTest, public ::testing::WithParamInterface<std::tuple<DbEngine, RetentionCase>> {
protected:
    DbEngine engine() const { return std::get<0>(GetParam()); }
    const RetentionCase& which() const { return std::get<1>(GetParam()); }
    void SetUp() override
    {
        StoreTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        c = db->open();
        // On PostgreSQL, month partitions from January on are made, so the rows below land in
        // month partitions that retention can drop whole.
        if (engine() == DbEngine::PostgreSql) {
            QString error;
            ASSERT_TRUE(EnsureMonthPartitions(*c, QDate(2026, 1, 1), QDate(2026, 7, 1), nullptr, &error))
                << error.toStdString();
        }
        // Every six hours since New Year for three sensors, and a row a second before
        // the cutoff of 30 days (2026-05-16 12:00) beside the one at it.
        for (QDateTime t(QDate(2026, 1, 1), QTime(0, 0)); t < Now; t = t.addSecs(6 * 3600))
            for (int p : Sensors)
                rows.push_back({p, t});
        // With a 30-day cutoff at 2026-05-16 12:00, these two rows just before it go, while the
        // 12:00 grid rows stay. Sensor 2 gets no such row.
        rows.push_back({1, QDateTime(QDate(2026, 5, 16), QTime(11, 59, 59))});
        rows.push_back({3, QDateTime(QDate(2026, 5, 16), QTime(11, 59, 59))});
        // All rows are inserted in one transaction with one prepared statement.
        ASSERT_TRUE(c->BeginTransaction());
        TpSQLCommand insert(c.get(), QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                                    "Measure_datetime) VALUES ('20', :p, 1, :t)"));
        for (const Row& r : rows) {
            insert.SetParam(QStringLiteral("p"), r.probe);
            insert.SetParam(QStringLiteral("t"), r.time);
            ASSERT_TRUE(insert.Execute());
        }
        ASSERT_TRUE(c->Commit());
    }
    std::vector<Row> stored()
    {
        std::vector<Row> out;
        TpSQLQuery q(c.get(), QStringLiteral("SELECT Probe_id, Measure_datetime FROM Measure"));
        EXPECT_TRUE(q.Open());
        for (; !q.Eof(); q.Next())
            out.push_back({q.Value(0).toInt(), ParseStoredDateTime(q.Value(1))});
        std::sort(out.begin(), out.end());
        return out;
    }

    // Each sensor's hours that hold rows, as the rollup table keys them.
    static std::set<std::pair<int, qint64>> hoursOf(const std::vector<Row>& of)
    {
        std::set<std::pair<int, qint64>> out;
        for (const Row& r : of) {
            qint64 ms = 0;
            EXPECT_TRUE(StoredTimeMsecs(r.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8(), &ms));
            out.insert({r.probe, ms / RollupHourMs});
        }
        return out;
    }
    // Each sensor's count of daily rollups (before its first kept day, where given, when before).
    std::map<int, int> rollupDaysFrom(const std::map<int, qint64>& firstKept, bool before = false)
    {
        std::map<int, int> out;
        TpSQLQuery q(c.get(), QStringLiteral("SELECT Probe_id, Rollup_day FROM Measure_rollup_day"));
        EXPECT_TRUE(q.Open());
        for (; !q.Eof(); q.Next()) {
            const int p = q.Value(0).toInt();
            const qint64 day = q.Value(1).toLongLong();
            if (before && (!firstKept.count(p) || day >= firstKept.at(p)))
                continue;
            ++out[p];
        }
        return out;
    }
    std::set<std::pair<int, qint64>> rollupHours()
    {
        std::set<std::pair<int, qint64>> out;
        // Only hours that still hold rows are counted.
        TpSQLQuery q(c.get(), QStringLiteral("SELECT Probe_id, Rollup_hour FROM Measure_rollup WHERE Row_count > 0"));
        EXPECT_TRUE(q.Open());
        for (; !q.Eof(); q.Next())
            out.insert({q.Value(0).toInt(), q.Value(1).toLongLong()});
        return out;
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
    std::vector<Row> rows;
};

TEST_P(Retention, DropsExactlyTheRowsPastRetention)
{
    const RetentionCase& k = which();
    for (const auto& [sensor, days] : k.sensorDays)
        WriteGlobalSetting(*c, RetentionSensorKey(sensor), QString::number(days));
    if (k.allDays > 0)
        WriteGlobalSetting(*c, RetentionAllKey, QString::number(k.allDays));
    RetentionRules rules;
    QString error;
    ASSERT_TRUE(ReadRetentionRules(*c, &rules, &error)) << error.toStdString();
    // The settings are read back first, to show that they round-trip.
    EXPECT_EQ(rules.allDays, k.allDays);
    EXPECT_EQ(rules.sensorDays.size(), qsizetype(k.sensorDays.size()));

    // What should stay, worked out here from the rows written.
    std::map<int, QDateTime> cutoff;
    for (int p : Sensors) {
        int days = k.allDays;
        for (const auto& [sensor, own] : k.sensorDays)
            if (sensor == p)
                days = own;
        if (days > 0)
            cutoff[p] = QDateTime(Now.date().addDays(-days), QTime(Now.time().hour(), 0));
    }
    std::vector<Row> expected;
    // A row exactly at its cutoff is kept.
    for (const Row& r : rows)
        if (!cutoff.count(r.probe) || r.time >= cutoff[r.probe])
            expected.push_back(r);
    std::sort(expected.begin(), expected.end());
    const qint64 trailBefore = Scalar(*c, QStringLiteral("SELECT count(*) FROM Audit_trail")).toLongLong();
    // The hourly rollups as the master keeps them, all caught up.
    RollupReport built;
    // Repeated until caught up, at most 20 passes, with now a day past Now.
    for (int step = 0; step < 20 && !built.caughtUp; ++step)
        ASSERT_TRUE(UpdateRollups(*c, Now.toMSecsSinceEpoch() + 86'400'000, RollupOptions{0}, &built, &error))
            << error.toStdString();
    ASSERT_TRUE(built.caughtUp);
    // Before retention, the rollup hours match the rows exactly, so the comparison after it means
    // something.
    ASSERT_EQ(rollupHours(), hoursOf(rows));
    const std::map<int, int> daysBefore = rollupDaysFrom({});
    std::map<int, qint64> firstKeptDay;
    for (const auto& [p, cut] : cutoff) {
        qint64 ms = 0;
        ASSERT_TRUE(StoredTimeMsecs(cut.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8(), &ms));
        // The cutoff rounded up to a whole day. A 12:00 cutoff gives the next day's index, while a
        // cutoff at midnight gives that same day.
        firstKeptDay[p] = (ms + RollupDayMs - 1) / RollupDayMs;
    }
    int daysToGo = 0;
    for (const auto& [p, n] : rollupDaysFrom(firstKeptDay, true))
        daysToGo += n;
    // Whenever some sensor has a cutoff, rollup days before its first kept day must exist;
    // otherwise the check that they are gone would prove nothing.
    EXPECT_EQ(daysToGo > 0, !cutoff.empty()) << "the days before a cutoff were not built";

    RetentionOutcome out;
    // Small batches, so that the deletion takes several.
    ASSERT_TRUE(ApplyRetention(*c, rules, Now, LocalActor(AuditChannel::Master), &out, &error, 97)) << error.toStdString();

    const std::vector<Row> kept = stored();
    EXPECT_EQ(kept.size(), expected.size());
    EXPECT_TRUE(kept == expected);
    // Rows deleted one by one plus rows gone with dropped partitions add up to all rows past their
    // cutoff.
    EXPECT_EQ(out.deletedRows + out.droppedRows, qint64(rows.size() - expected.size()));
    QStringList dropped;
    for (const char* d : k.dropped)
        dropped << QLatin1String(d);
    // Only PostgreSQL drops partitions; the local file loses its rows one by one.
    if (engine() == DbEngine::PostgreSql)
        EXPECT_EQ(out.droppedPartitions, dropped);
    else
        EXPECT_TRUE(out.droppedPartitions.isEmpty());
    // One audit row per step that removed something, in the master's name.
    const qint64 steps = Scalar(*c, QStringLiteral("SELECT count(*) FROM Audit_trail WHERE Action = 'retention' AND "
                                                   "Channel = 'master'"))
                             .toLongLong();
    EXPECT_EQ(steps, out.steps);
    // Retention's own rows are the only ones added to the trail.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Audit_trail")).toLongLong(), trailBefore + out.steps);
    EXPECT_EQ(out.steps == 0, rows.size() == expected.size());
    // One line per step, plus one per dropped partition.
    EXPECT_EQ(out.lines.size(), out.steps + out.droppedPartitions.size());
    // The rollups of what went are gone with it, those of what stays are untouched.
    EXPECT_EQ(rollupHours(), hoursOf(expected));
    // No day's fold holds a removed hour; a sensor kept whole keeps all its days.
    const std::map<int, int> daysBeforeCut = rollupDaysFrom(firstKeptDay, true);
    const std::map<int, int> daysAfter = rollupDaysFrom({});
    for (int p : Sensors) {
        EXPECT_EQ(daysBeforeCut.count(p) ? daysBeforeCut.at(p) : 0, 0) << "sensor " << p;
        if (!cutoff.count(p)) {
            EXPECT_EQ(daysAfter.count(p) ? daysAfter.at(p) : 0, daysBefore.count(p) ? daysBefore.at(p) : 0)
                << "sensor " << p;
        }
    }

    // Applied again at the same moment: nothing more goes, nothing more is recorded.
    RetentionOutcome again;
    ASSERT_TRUE(ApplyRetention(*c, rules, Now, LocalActor(AuditChannel::Master), &again, &error, 97));
    EXPECT_EQ(again.deletedRows + again.droppedRows, 0);
    EXPECT_EQ(again.steps, 0);
}

// Dropped months hold only rows past every sensor's cutoff. At 30 days (2026-05-16) that is
// January to April, and at 60 days (2026-04-16) January to March. Sensor 2's 120 days (2026-02-15)
// leave only January wholly expired. Any sensor kept for ever keeps every month.
const RetentionCase Cases[] = {
    {"AllSensors30Days", 30, {}, {"measure_p202601", "measure_p202602", "measure_p202603", "measure_p202604"}},
    {"OneSensor10Days", 0, {{2, 10}}, {}},
    {"AllButOneKeptForEver", 30, {{3, 0}}, {}},
    {"OneSensorShorterThanAll", 60, {{1, 10}}, {"measure_p202601", "measure_p202602", "measure_p202603"}},
    {"ASensorKeptLongerKeepsOnlyItsMonths", 30, {{2, 120}}, {"measure_p202601"}},
    {"KeepEverything", 0, {}, {}},
};

// Every case runs on both engines, and each test is named after its engine and case.
INSTANTIATE_TEST_SUITE_P(Cases, Retention,
                         ::testing::Combine(::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                                            ::testing::ValuesIn(Cases)),
                         [](const auto& info) {
                             return std::string(EngineName(std::get<0>(info.param))) + "_"
                                 + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------- the trail's check

const QDate Day(2026, 3, 2);
QDateTime at(int h, int m) { return QDateTime(Day, QTime(h, m)); }

// Rows are written through the writer with a manual clock and digested into the trail, which the
// retention tests then verify.
class RetentionAudit : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        dm = std::make_unique<TfDM>(time);
        QString error;
        ASSERT_TRUE(dm->OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
        shellState().DbConnected = true;
        master = LocalActor(AuditChannel::Master);
        // Two sensors over three hours, digested as the hours close.
        digest(at(9, 20));
        for (int h = 10; h <= 12; ++h) {
            for (int m = 0; m < 60; m += 20) {
                // Values are 100*h+m for sensor 1 and 200*h+m for sensor 2, so every row's value
                // is distinct.
                ids[{1, h}] << store(1, 100 * h + m, at(h, m));
                ids[{2, h}] << store(2, 200 * h + m, at(h, m));
            }
            digest(at(h + 1, 20));
        }
        // The trail must verify whole before any test changes it.
        ASSERT_TRUE(verify().whole());
    }
    qint64 store(int probe, int value, const QDateTime& t)
    {
        const qint64 id = dm->StoreMeasure(QString::number(value), probe, 1, t);
        // Advancing by the commit delay makes each row committed before the next one is stored.
        time.advance(dm->Writer().CommitDelayMs());
        return id;
    }
    void digest(const QDateTime& localNow)
    {
        QString error;
        EXPECT_TRUE(AppendDigestRun(dm->conMainConnection, master, localNow, {}, nullptr, &error)) << error.toStdString();
    }
    AuditVerifyReport verify()
    {
        // The check runs on a connection of its own, apart from the writer's.
        auto c = db->open(QStringLiteral("conVerify"));
        AuditVerifyReport r;
        QString error;
        EXPECT_TRUE(VerifyAudit(*c, std::nullopt, r, &error, 1)) << error.toStdString();
        return r;
    }
    void retain(const RetentionRules& rules, const QDateTime& now)
    {
        QString error;
        RetentionOutcome out;
        ASSERT_TRUE(ApplyRetention(dm->conMainConnection, rules, now, master, &out, &error)) << error.toStdString();
        // Each call must remove something, or the test would prove nothing.
        ASSERT_GT(out.deletedRows + out.droppedRows, 0);
    }
    // Removes a row past both retention and the trail, the way tampering would.
    void deleteByHand(qint64 id) { db->exec(QStringLiteral("DELETE FROM Measure WHERE Measure_id = %1").arg(id)); }

    ManualTimeService time{QDateTime(Day, QTime(9, 0))};
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TfDM> dm;
    AuditActor master;
    std::map<std::pair<int, int>, QList<qint64>> ids; // (sensor, hour) -> rows
};

TEST_P(RetentionAudit, HoursRemovedByRetentionAreReportedAsSuchNotAsTampering)
{
    RetentionRules rules;
    rules.allDays = 1;
    retain(rules, QDateTime(Day.addDays(1), QTime(11, 30))); // cutoff 11:00 the day before: hour 10 goes
    AuditVerifyReport r = verify();
    EXPECT_TRUE(r.whole()) << AuditReportLines(r).join(u'\n').toStdString();
    // Hour 10 of each of the two sensors.
    EXPECT_EQ(r.retained.size(), 2) << "hour 10 of both sensors";
    EXPECT_TRUE(AuditReportLines(r).contains(Fmt("msgAuditMeasureRetained", QStringLiteral("2"))));

    // A row deleted by hand in an hour retention kept is still tampering.
    deleteByHand(ids[{1, 11}].at(1));
    r = verify();
    EXPECT_FALSE(r.whole());
    ASSERT_EQ(r.mismatches.size(), 1);
    EXPECT_EQ(r.mismatches[0].probeId, 1);
    EXPECT_EQ(r.mismatches[0].hour, QStringLiteral("2026-03-02 11"));
    // The retained hours are reported as before, alongside the new mismatch.
    EXPECT_EQ(r.retained.size(), 2);
}

TEST_P(RetentionAudit, ASensorsRetentionDoesNotCoverAnotherSensorsMissingRows)
{
    RetentionRules rules;
    rules.sensorDays.insert(1, 1);
    retain(rules, QDateTime(Day.addDays(1), QTime(12, 30))); // sensor 1's hours 10 and 11
    // Sensor 2's hour 10 lost a row by hand; sensor 1's retention of the same hour must not excuse
    // it.
    deleteByHand(ids[{2, 10}].at(0));
    const AuditVerifyReport r = verify();
    EXPECT_EQ(r.retained.size(), 2);
    ASSERT_EQ(r.mismatches.size(), 1);
    EXPECT_EQ(r.mismatches[0].probeId, 2);
    EXPECT_EQ(r.mismatches[0].hour, QStringLiteral("2026-03-02 10"));
}

// Runs the RetentionAudit tests once for each engine.
CVX_BOTH_ENGINES(RetentionAudit);

} // namespace
} // namespace cvx::test
