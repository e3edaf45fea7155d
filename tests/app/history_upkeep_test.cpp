// The master's care of the history on virtual time: next month's partition is there
// before the month begins, and the retention setting is applied once a day.
#include "../store/store_test_support.h"

#include "app/history_upkeep.h"
#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "store/db_check.h"
#include "store/measure_partitions.h"
#include "store/measure_retention.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

class HistoryUpkeepTest : public ::testing::TestWithParam<DbEngine> {};

TEST_P(HistoryUpkeepTest, MakesTheMonthsAheadAndAppliesRetentionOnceADay)
{
    CVX_REQUIRE_ENGINE(GetParam());
    const bool pg = GetParam() == DbEngine::PostgreSql;
    TempHome home;
    CapturedMainLog log;
    Catalogue::instance().select(Catalogue::Hungarian);
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    {
        HeadlessDialogs dialogs;
        setDialogPresenter(&dialogs);
        ASSERT_TRUE(CheckDatabase(db.connectionString()));
        setDialogPresenter(nullptr);
    }
    auto c = db.open();
    auto partitions = [&] {
        QList<MeasurePartition> parts;
        QString error;
        EXPECT_TRUE(ListMeasurePartitions(*c, parts, &error)) << error.toStdString();
        QStringList names;
        for (const MeasurePartition& p : parts)
            names << p.name;
        names.sort();
        return names;
    };
    // A row from last year and one of today; everything older than 30 days is to go.
    db.exec(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
                           "('1', 5, 1, '2025-11-30 08:00:00.000'), ('2', 5, 1, '2026-12-31 00:30:00.000')"));
    WriteGlobalSetting(*c, RetentionAllKey, QStringLiteral("30"));

    ManualTimeService time(QDateTime(QDate(2026, 12, 31), QTime(0, 50)));
    bool master = true;
    HistoryUpkeep upkeep(time, {[&]() -> TpSQLConnection* { return master ? c.get() : nullptr; }});
    auto rows = [&] { return Scalar(*c, QStringLiteral("SELECT count(*) FROM Measure")).toInt(); };

    // A minute after the start: this month's and next month's partitions, and the row
    // of last year moved out of the default partition; retention waits for 02:00.
    time.advance(HistoryUpkeep::FirstTickMs);
    upkeep.Wait();
    EXPECT_EQ(upkeep.Rounds(), 1);
    if (pg) {
        EXPECT_EQ(partitions(), (QStringList{QStringLiteral("measure_default"), QStringLiteral("measure_p202511"),
                                             QStringLiteral("measure_p202612"), QStringLiteral("measure_p202701")}));
    }
    EXPECT_EQ(rows(), 2);

    // 01:50, 02:50: the day's retention at the first tick from 02:00 on, and only once.
    time.advance(HistoryUpkeep::TickMs);
    upkeep.Wait();
    EXPECT_EQ(rows(), 2);
    time.advance(HistoryUpkeep::TickMs);
    upkeep.Wait();
    EXPECT_EQ(rows(), 1) << "the row of last year went";
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Audit_trail WHERE Action = 'retention'")).toInt(), 1);
    // 30 days before 02:51, down to the hour.
    const QString cutoff = QStringLiteral("2026-12-01 02:00:00");
    const QString expected = pg ? Fmt("msgRetentionDropped", QStringLiteral("measure_p202511"), QStringLiteral("1"), cutoff)
                                : Fmt("msgRetentionDeleted", QStringLiteral("1"), QStringLiteral("*"), cutoff);
    EXPECT_TRUE(upkeep.LastLines().contains(expected)) << upkeep.LastLines().join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(expected));
    db.exec(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
                           "('3', 5, 1, '2025-10-01 08:00:00.000')"));
    time.advance(HistoryUpkeep::TickMs);
    upkeep.Wait();
    EXPECT_EQ(rows(), 2) << "retention runs once a day";

    // Into the next day: 02:00 applies it again; and the month after next is made the
    // first hour of the new month.
    time.setLocalNow(QDateTime(QDate(2027, 1, 1), QTime(2, 0)));
    time.advance(HistoryUpkeep::TickMs);
    upkeep.Wait();
    EXPECT_EQ(rows(), 1);
    if (pg) {
        EXPECT_TRUE(partitions().contains(QStringLiteral("measure_p202702")));
    }

    // Not the recording master: nothing is done.
    master = false;
    const int rounds = upkeep.Rounds();
    time.advance(HistoryUpkeep::TickMs);
    upkeep.Wait();
    EXPECT_EQ(upkeep.Rounds(), rounds);
}

INSTANTIATE_TEST_SUITE_P(Engines, HistoryUpkeepTest,
                         ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

} // namespace
} // namespace cvx::test
