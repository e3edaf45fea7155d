// The master's watch over the audit trail on virtual time, on both engines: a digest
// each time an hour closes, a daily check that stays quiet while the trail is whole and
// raises a warning on the panel and in the log the day after a Measure row was changed.
#include "../store/store_test_support.h"

#include "app/audit_watch.h"
#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "shell/warnings.h"
#include "store/audit_verify.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

class AuditWatchTest : public ::testing::TestWithParam<DbEngine> {};

TEST_P(AuditWatchTest, DigestsEachClosedHourAndWarnsTheDayAfterAMeasureWasChanged)
{
    CVX_REQUIRE_ENGINE(GetParam());
    TempHome home;
    CapturedMainLog log;
    Catalogue::instance().select(Catalogue::Hungarian);
    warningPanel().reset();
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
    const QDate day(2026, 3, 2);
    ManualTimeService time(QDateTime(day, QTime(1, 50)));
    bool master = true;
    AuditWatch watch(time, {[&]() -> TpSQLConnection* { return master ? c.get() : nullptr; }, {},
                            home.file(QStringLiteral("audit-anchor"))});
    auto store = [&](const QTime& t) {
        TpSQLCommand cmd(c.get(), QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                                 "Measure_datetime) VALUES ('215', 3, 1, :t)"));
        cmd.SetParam(QStringLiteral("t"), QDateTime(day, t));
        ASSERT_TRUE(cmd.Execute());
    };

    time.advance(AuditWatch::TickMs);
    EXPECT_EQ(watch.DigestsWritten(), 1) << "the first run sets where digests begin";
    store(QTime(2, 10));
    store(QTime(2, 40));
    time.advance(qint64(60) * 60 * 1000); // 02:51: hour 01 closed, hour 02 not yet
    EXPECT_EQ(watch.DigestsWritten(), 2);
    EXPECT_EQ(watch.ChecksRun(), 0);
    time.advance(qint64(30) * 60 * 1000); // 03:21: hour 02 closed, the day's check
    EXPECT_EQ(watch.DigestsWritten(), 3);
    EXPECT_EQ(watch.ChecksRun(), 1);
    EXPECT_TRUE(warningPanel().memo().isEmpty());
    ASSERT_TRUE(ReadAuditAnchor(home.file(QStringLiteral("audit-anchor"))).has_value());

    db.exec(QStringLiteral("UPDATE Measure SET Measure_value = '180' WHERE Measure_datetime = (SELECT "
                           "MIN(Measure_datetime) FROM Measure)"));
    time.advance(qint64(23) * 60 * 60 * 1000); // 02:21 the next day: no second check yet
    EXPECT_EQ(watch.ChecksRun(), 1);
    EXPECT_TRUE(warningPanel().memo().isEmpty());
    time.advance(qint64(60) * 60 * 1000);
    EXPECT_EQ(watch.ChecksRun(), 2);
    ASSERT_FALSE(warningPanel().memo().isEmpty());
    EXPECT_TRUE(warningPanel().memo().join(u'\n').contains(Msg("msgAuditBroken")));
    EXPECT_TRUE(log.lines().join(u'\n').contains(QStringLiteral("2026-03-02 02"))) << "the log names the hour";

    // Not the recording master: nothing is written.
    master = false;
    const int digests = watch.DigestsWritten();
    time.advance(qint64(2) * 60 * 60 * 1000);
    EXPECT_EQ(watch.DigestsWritten(), digests);
    warningPanel().reset();
}

INSTANTIATE_TEST_SUITE_P(Engines, AuditWatchTest, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

} // namespace
} // namespace cvx::test
