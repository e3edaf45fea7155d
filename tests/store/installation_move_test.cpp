// Moving an installation from the local file to a PostgreSQL database: bulk copy,
// verification, refusal, resumption, enciphered values and the switch.

#include "migration_fixture.h"

#include "platform/manual_time_service.h"
#include "shell/config_file.h"
#include "store/accounts.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "store/data_module.h"
#include "store/installation_move.h"
#include "store/schema_additions.h"
#include "store/measure_cipher.h"
#include "store/settings.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <QCoreApplication>
#include <QTimeZone>

namespace cvx::test {
namespace {

// ---------------------------------------------------------------- rate and time left

struct RateCase {
    // Case name, which also becomes the test's suffix through the name generator of the
    // instantiation below.
    const char* name;
    // The ticks are milliseconds, as the cases show: from tick 1000 to tick 3000 with 500 rows
    // done is 2 s at 250 rows per second.
    qint64 startTick, total, tick, done;
    // Expected rows per second, which is rows done divided by the seconds since the start tick, or
    // zero when no time has passed yet.
    double rate;
    // Expected whole seconds until the total is reached at the current rate, or -1 when there is
    // no rate yet to estimate with.
    qint64 secondsLeft;
};

class MoveRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(MoveRateTest, RowsPerSecondAndTimeLeft)
{
    const RateCase& c = GetParam();
    MoveRate r;
    // start fixes the reference tick and the expected row count, and at measures against both, so
    // start has to come first.
    r.start(c.startTick, c.total);
    const MoveProgress p = r.at(c.tick, c.done);
    EXPECT_DOUBLE_EQ(p.rowsPerSecond, c.rate);
    EXPECT_EQ(p.secondsLeft, c.secondsLeft);
    EXPECT_EQ(p.done, c.done);
    // The reported total never falls below the rows done: with 150 done of 100 counted at start,
    // the total reads 150 and no time is left.
    EXPECT_EQ(p.total, std::max(c.total, c.done));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveRateTest,
    ::testing::Values(RateCase{"HalfwayAfterTwoSeconds", 1000, 1000, 3000, 500, 250.0, 2},
                      RateCase{"NothingYet", 0, 1000, 0, 0, 0.0, -1},
                      RateCase{"Done", 0, 400, 4000, 400, 100.0, 0},
                      RateCase{"MoreThanCountedAtStart", 0, 100, 1000, 150, 150.0, 0},
                      RateCase{"RoundsTheTimeLeft", 0, 1000, 3000, 400, 400.0 / 3.0, 5}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the move

class MoveTest : public StoreTest {
protected:
    // Builds the local source with its configuration rows. Without a PostgreSQL server it stops
    // early, and the tests that need one skip through CVX_REQUIRE_ENGINE.
    void SetUp() override
    {
        StoreTest::SetUp();
        if (TestPgServer().isEmpty())
            return;
        BuildFresh(source);
        AddConfiguration(source);
    }
    // A PostgreSQL database name nobody uses; dropped at the end.
    QString newTargetString()
    {
        // The process id keeps names apart between parallel test processes, and the counter keeps
        // apart several targets made in one test.
        const QString name = QStringLiteral("cvx_move_%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter_);
        // Dropped first so each target starts absent, even if a database of that name was left
        // behind before.
        TestDatabase::dropServerDatabase(name);
        // Remembered so TearDown drops it whatever the test's outcome.
        dropAtEnd_ << name;
        // The server's connection string with Initial Catalog given as the new database name.
        return AppendConnectionValue(TestPgServer(), QStringLiteral("Initial Catalog"), name);
    }
    void TearDown() override
    {
        // Every target made through newTargetString is dropped before the base fixture tears down.
        for (const QString& n : dropAtEnd_)
            TestDatabase::dropServerDatabase(n);
        StoreTest::TearDown();
    }
    // Runs one move on the fixture's clock. By default it does not switch the stored connection
    // string, uses 50000-row batches, has no progress callback and copies from the local source
    // unless from names another.
    MoveOutcome move(const QString& target, bool switchIt = false, int batchRows = 50000,
                     std::function<void(const MoveProgress&)> progress = {}, QString from = QString())
    {
        MoveOptions o;
        o.target = target;
        o.switchConnection = switchIt;
        o.batchRows = batchRows;
        // The progress callback goes to the mover. Tests use it to count batches and to write into
        // the source between batches.
        InstallationMove m(time, {}, std::move(progress));
        return m.Run(from.isEmpty() ? source.connectionString() : from, o);
    }
    // Opens a separate check connection without SQL logging. It uses EXPECT rather than ASSERT
    // because gtest's fatal assertions can only be used in functions returning void.
    static std::unique_ptr<TpSQLConnection> open(const QString& cs)
    {
        auto c = std::make_unique<TpSQLConnection>(QStringLiteral("conCheck"));
        c->SQLLoggingDisabled = true;
        c->ConnectionString = cs;
        EXPECT_TRUE(c->Open());
        return c;
    }
    static void expectAllEqual(const MoveOutcome& out)
    {
        // Each move compares seventeen tables. Asserting the count first keeps the loop from
        // passing on a short list.
        ASSERT_EQ(out.comparisons.size(), 17u);
        for (const TableComparison& c : out.comparisons) {
            EXPECT_TRUE(c.equal()) << c.table.toStdString();
            EXPECT_EQ(c.source.rows, c.target.rows) << c.table.toStdString();
        }
    }

    // Manual clock shared by every mover and data module the tests create.
    ManualTimeService time;
    // Local-file source, built and configured in SetUp.
    TestDatabase source{DbEngine::LocalFile};
    QStringList dropAtEnd_;
    // Raised by newTargetString so that each target name is new.
    int counter_ = 0;
};

TEST_F(MoveTest, AMillionMeasurementsMoveVerifiedAndTheNewDatabaseRecords)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    constexpr qint64 Rows = 1'000'000;
    // Ids 1 to 1,000,000 go into the source. With 100,000-row batches the progress callback must
    // run exactly ten times.
    AddBulkMeasures(source, 1, Rows);
    // Stores the source as the current connection string, so the switch can be seen replacing it
    // with the target.
    WriteConnectionString(source.connectionString());
    const QString target = newTargetString();

    int progressCalls = 0;
    qint64 lastDone = 0;
    // Each call must report more rows done than the one before, and the full million as total.
    const MoveOutcome out = move(target, true, 100'000, [&](const MoveProgress& p) {
        ++progressCalls;
        EXPECT_GT(p.done, lastDone);
        EXPECT_EQ(p.total, Rows);
        lastDone = p.done;
    });
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_TRUE(out.error.isEmpty()) << out.error.toStdString();
    EXPECT_TRUE(out.switched);
    EXPECT_EQ(out.copiedRows, Rows);
    EXPECT_EQ(out.resumedAfterId, 0);
    EXPECT_EQ(progressCalls, 10);
    expectAllEqual(out);
    // Measure is the last table compared.
    EXPECT_EQ(out.comparisons.back().table, QStringLiteral("Measure"));
    EXPECT_EQ(out.comparisons.back().target.rows, Rows);
    EXPECT_EQ(ReadConnectionAndOthers(shellState()), target);
    // The source file stays on disk after the switch.
    EXPECT_TRUE(QFile::exists(source.path()));
    EXPECT_TRUE(log.contains(QStringLiteral("Measure: egyezik (1000000 sor")));

    auto t = open(target);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select count(*) from measure")).toLongLong(), Rows);
    // Spot checks that a value, a timestamp to the millisecond and a configuration text with an
    // apostrophe arrive unchanged.
    EXPECT_EQ(Scalar(*t, QStringLiteral("select measure_value from measure where measure_id = 777777")).toString(),
              BulkMeasureValue(777777));
    EXPECT_EQ(CanonicalValue(Scalar(*t, QStringLiteral("select measure_datetime from measure where measure_id = 4321"))),
              BulkMeasureTime(4321).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
    EXPECT_EQ(Scalar(*t, QStringLiteral("select cfg_value from global_settings where cfg_key = 'SMTP_Sender'")).toString(),
              QStringLiteral("it's me"));

    // The data module on the switched connection string writes its measurements there,
    // after the moved ids.
    TfDM dm(time);
    // Opened on the switched string as read back from the shell's configuration.
    ASSERT_TRUE(dm.OpenMainConnection(ReadConnectionAndOthers(shellState())));
    const qint64 id = dm.StoreMeasure(QStringLiteral("2150"), 11, 1, QDateTime(QDate(2025, 1, 2), QTime(3, 4, 5)));
    ASSERT_TRUE(dm.FlushMeasurements());
    // A new measurement gets an id above every moved one, so the target's id sequence continues
    // past the copied rows.
    EXPECT_GT(id, Rows);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select count(*) from measure")).toLongLong(), Rows + 1);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select measure_value from measure where measure_id = %1").arg(id)).toString(),
              QStringLiteral("2150"));
    dm.CloseMainConnection();
}

TEST_F(MoveTest, RowsRecordedDuringTheCopyAreCaughtUp)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    // 3000 rows are copied in 1000-row batches. After the first and second batch 500 rows are
    // added (ids 3001-3500, then 3501-4000), so the copy has to catch up to 4000 rows.
    AddBulkMeasures(source, 1, 3000);
    const QString target = newTargetString();
    int calls = 0;
    // The master writes 500 rows after each of the first two batches.
    const MoveOutcome out = move(target, false, 1000, [&](const MoveProgress&) {
        // Call 1 starts its rows at 3001 and call 2 at 3501.
        if (++calls <= 2)
            AddBulkMeasures(source, 3001 + (calls - 1) * 500, 500);
    });
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    // Without switchIt the move leaves the stored connection string alone.
    EXPECT_FALSE(out.switched);
    EXPECT_EQ(out.copiedRows, 4000);
    expectAllEqual(out);
    auto t = open(target);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select max(measure_id) from measure")).toLongLong(), 4000);
}

// The accounts, the alarms and the audit trail go along: the users sign in on the new
// database, the trail's chain holds there, and a second run adds only the trail's rows
// the target does not hold.
TEST_F(MoveTest, AccountsAlarmsAndTheAuditTrailMoveWithTheInstallation)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    AddBulkMeasures(source, 1, 1000);
    auto src = open(source.connectionString());
    // Brings the source's additions up to date before accounts, alarms and trail rows are written
    // into them.
    ASSERT_TRUE(UpgradeAdditions(*src));
    // A fixed UTC clock, so every account and trail row gets a known time.
    const auto now = [] { return QDateTime(QDate(2025, 3, 1), QTime(8, 0), QTimeZone::utc()); };
    {
        Accounts accounts(*src, now, password::MinimumCost());
        QString error;
        ASSERT_TRUE(accounts.AddUser(QStringLiteral("kovacs.anna"), QStringLiteral("Kovács Anna"), Role::Administrator,
                                     QStringLiteral("hosszú jelszó 1"), false, &error))
            << error.toStdString();
    }
    AlarmRecord alarm;
    alarm.eventId = 3;
    alarm.eventName = QStringLiteral("Szerverterem meleg");
    alarm.sensorId = 11;
    alarm.started = now();
    alarm.needsAck = true;
    // Open assigns alarm.id, which is read back on the target below.
    ASSERT_TRUE(AlarmTable(*src).Open(alarm));
    const AuditActor actor = LocalActor(AuditChannel::Desktop);
    ASSERT_TRUE(RecordAudit(*src, actor, now(),
                            {{QStringLiteral("update"), QStringLiteral("Probe"), QStringLiteral("11"),
                              QStringLiteral("Rack"), QStringLiteral("Recording_rate"), QStringLiteral("60"),
                              QStringLiteral("30")}},
                            nullptr));
    // Counted after the account and the recorded change were written. At least two rows must be
    // there for the comparison to mean anything.
    const qint64 trailRows = Scalar(*src, QStringLiteral("select count(*) from Audit_trail")).toLongLong();
    ASSERT_GE(trailRows, 2);

    const QString target = newTargetString();
    // A plain move with no switch and the default batch size.
    MoveOutcome out = move(target);
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    QStringList compared;
    for (const TableComparison& c : out.comparisons) {
        compared << c.table;
        EXPECT_TRUE(c.equal()) << c.table.toStdString();
    }
    // Each of the five tables must appear among the comparisons, not merely be equal when present.
    for (const char* table : {"Users", "Alarm", "Event_alarm", "Alarm_shelf", "Audit_trail"})
        EXPECT_TRUE(compared.contains(QLatin1String(table))) << table;

    auto t = open(target);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select Event_name from Alarm where Alarm_id = %1").arg(alarm.id)).toString(),
              QStringLiteral("Szerverterem meleg"));
    AuditChainResult chain;
    // The trail's chain is checked on the target, where its rows now live.
    ASSERT_TRUE(VerifyAuditChain(*t, chain, nullptr));
    EXPECT_FALSE(chain.firstBreak.has_value());
    EXPECT_GE(chain.rows, trailRows);

    // More history on the source, moved again: the target's trail grows by exactly that.
    const qint64 before = Scalar(*t, QStringLiteral("select count(*) from Audit_trail")).toLongLong();
    ASSERT_TRUE(RecordAudit(*src, actor, now().addSecs(60),
                            {{QStringLiteral("update"), QStringLiteral("Probe"), QStringLiteral("11"),
                              QStringLiteral("Rack"), QStringLiteral("Recording_rate"), QStringLiteral("30"),
                              QStringLiteral("10")}},
                            nullptr));
    // A second move into the same target, which already holds the first run's rows. Afterwards the
    // trail counts must match the source exactly.
    out = move(target);
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(Scalar(*t, QStringLiteral("select count(*) from Audit_trail")).toLongLong(),
              Scalar(*src, QStringLiteral("select count(*) from Audit_trail")).toLongLong());
    EXPECT_GT(Scalar(*t, QStringLiteral("select count(*) from Audit_trail")).toLongLong(), before);
    ASSERT_TRUE(VerifyAuditChain(*t, chain, nullptr));
    EXPECT_FALSE(chain.firstBreak.has_value());

    // The account signs in there (and the sign-in joins the moved trail).
    Accounts accounts(*t, now, password::MinimumCost());
    // The account's password check works on the target with the same password.
    EXPECT_EQ(accounts.Login(QStringLiteral("kovacs.anna"), QStringLiteral("hosszú jelszó 1")).result, LoginResult::Ok);
    ASSERT_TRUE(VerifyAuditChain(*t, chain, nullptr));
    EXPECT_FALSE(chain.firstBreak.has_value());
    // The sign-in wrote a trail row on the target only, so the target now holds more trail rows
    // than the source.
    EXPECT_GT(Scalar(*t, QStringLiteral("select count(*) from Audit_trail")).toLongLong(),
              Scalar(*src, QStringLiteral("select count(*) from Audit_trail")).toLongLong());
}

TEST_F(MoveTest, AnInterruptedMoveResumesAfterTheLastCopiedId)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    AddBulkMeasures(source, 1, 5000);
    const QString target = newTargetString();
    // A first run that copied two batches (as a killed one leaves it): its rows are
    // committed, the configuration is in place.
    {
        // A full first run in 1000-row batches copies all 5000 rows and the configuration.
        const MoveOutcome first = move(target, false, 1000);
        ASSERT_TRUE(first.ok);
    }
    auto t = open(target);
    // Deleting ids above 2000 leaves the target as a run stopped after two batches would.
    ASSERT_EQ(ExecuteSql(*t, QStringLiteral("delete from measure where measure_id > 2000"), QString()), 0);
    const MoveOutcome out = move(target, false, 1000);
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    // The rerun finds 2000 as the highest copied id and copies only ids 2001-5000.
    EXPECT_EQ(out.resumedAfterId, 2000);
    EXPECT_EQ(out.copiedRows, 3000);
    expectAllEqual(out);
    // The distinct ids reach 5000, and the equal row counts compared above rule out any id stored
    // twice.
    EXPECT_EQ(Scalar(*t, QStringLiteral("select count(distinct measure_id) from measure")).toLongLong(), 5000);
    EXPECT_TRUE(log.contains(QStringLiteral("Folytatás a(z) 2000 azonosítójú mérés után.")));
}

TEST_F(MoveTest, ADifferenceFoundByTheVerificationKeepsTheOldConnection)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    AddBulkMeasures(source, 1, 2000);
    // The source is the stored connection string, which has to survive the refused switch.
    WriteConnectionString(source.connectionString());
    const QString target = newTargetString();
    // A first copy, which matches the source.
    ASSERT_TRUE(move(target, false, 1000).ok);
    auto t = open(target);
    // One value is changed on the target, so row counts stay equal while the compared sum differs.
    ASSERT_EQ(ExecuteSql(*t, QStringLiteral("update measure set measure_value = '1' where measure_id = 1500"), QString()), 0);
    // The rerun with switch copies nothing, since every id is already present, and its
    // verification stops the switch.
    const MoveOutcome out = move(target, true, 1000);
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.switched);
    EXPECT_EQ(out.copiedRows, 0);
    ASSERT_FALSE(out.comparisons.empty());
    const TableComparison& m = out.comparisons.back();
    EXPECT_EQ(m.table, QStringLiteral("Measure"));
    EXPECT_EQ(m.source.rows, m.target.rows);
    EXPECT_NE(m.source.sum, m.target.sum);
    EXPECT_TRUE(log.contains(QStringLiteral("Measure: ELTÉR")));
    EXPECT_EQ(ReadConnectionAndOthers(shellState()), source.connectionString());
}

TEST_F(MoveTest, ATargetWithAnotherInstallationsDataIsRefusedUntouched)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    AddBulkMeasures(source, 1, 100);
    TestDatabase other(DbEngine::PostgreSql);
    ASSERT_TRUE(other.ok()) << other.error().toStdString();
    // other gets the full schema plus a probe type and a measurement of its own, which are data of
    // another installation.
    BuildFresh(other);
    other.exec(QStringLiteral("INSERT INTO Probe_type (Probe_type_name) VALUES ('másik');"
                              "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                              "VALUES ('1', 1, 1, '2020-01-01 00:00:00')"));
    // Refused even with switch requested, and nothing in other may change.
    const MoveOutcome out = move(other.connectionString(), true);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.refused);
    EXPECT_FALSE(out.switched);
    EXPECT_TRUE(log.contains(QStringLiteral("másik telepítés adatait")));
    auto t = open(other.connectionString());
    EXPECT_EQ(Scalar(*t, QStringLiteral("select count(*) from measure")).toInt(), 1);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select probe_type_name from probe_type")).toString(), QStringLiteral("másik"));

    // A database of some other program is refused as well.
    TestDatabase foreign(DbEngine::PostgreSql);
    ASSERT_TRUE(foreign.ok());
    // A database with only a table of its own and none of this schema.
    foreign.exec(QStringLiteral("CREATE TABLE invoices (id integer)"));
    const MoveOutcome out2 = move(foreign.connectionString());
    EXPECT_TRUE(out2.refused);
    EXPECT_FALSE(out2.ok);
}

TEST_F(MoveTest, EncipheredValuesStayDecipherable)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    const QString password = QStringLiteral("Titkos jelszó");
    // The values are written enciphered with this password.
    AddBulkMeasures(source, 1, 300, password);
    const QString target = newTargetString();
    const MoveOutcome out = move(target);
    ASSERT_TRUE(out.ok) << out.error.toStdString();

    TfDM dm(time);
    ASSERT_TRUE(dm.OpenMainConnection(target));
    // The password is found again on the target.
    ASSERT_EQ(dm.DbPassword(), password);
    auto q = NewPlainQuery(dm.conMainConnection, QStringLiteral("select measure_id, measure_value from measure order by measure_id"));
    ASSERT_TRUE(q->Open());
    int rows = 0;
    for (; !q->Eof(); q->Next(), ++rows) {
        const qint64 id = q->Value(0).toLongLong();
        bool ok = false;
        // Each value deciphers with its own id, so the ids must survive the move, and the stored
        // text must differ from the plain value.
        EXPECT_EQ(dm.PlainMeasureValue(id, q->Value(1).toString(), &ok), BulkMeasureValue(id));
        EXPECT_TRUE(ok);
        EXPECT_NE(q->Value(1).toString(), BulkMeasureValue(id));
    }
    EXPECT_EQ(rows, 300);
    q->Close();
    dm.CloseMainConnection();
}

TEST_F(MoveTest, AServerDatabaseMovesToAnotherServerDatabase)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    TestDatabase pgSource(DbEngine::PostgreSql);
    ASSERT_TRUE(pgSource.ok()) << pgSource.error().toStdString();
    BuildFresh(pgSource);
    AddConfiguration(pgSource);
    // Ids 1-5000 are set explicitly, each at g minutes plus g mod 1000 milliseconds after
    // midnight. Id 999 is 999 minutes, which is 16:39, plus 999 ms.
    pgSource.execOne(QStringLiteral(
        "INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
        "SELECT g, (2000 + g % 1500)::text, 11, 1, timestamp '2024-03-01' + g * interval '1 minute' "
        "+ (g % 1000) * interval '1 millisecond' FROM generate_series(1, 5000) g"));
    const QString target = newTargetString();
    // With 1200-row batches the copy is four full batches and 200 rows in a fifth.
    const MoveOutcome out = move(target, false, 1200, {}, pgSource.connectionString());
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(out.copiedRows, 5000);
    expectAllEqual(out);
    auto t = open(target);
    // Milliseconds survive a move between servers: id 999 reads 16:39:00.999.
    EXPECT_EQ(CanonicalValue(Scalar(*t, QStringLiteral("select measure_datetime from measure where measure_id = 999"))),
              QStringLiteral("2024-03-01 16:39:00.999"));
}

TEST_F(MoveTest, OnlyAPostgreSqlTargetIsAccepted)
{
    // There is no CVX_REQUIRE_ENGINE here, because refusing a local-file target needs no server.
    TestDatabase local(DbEngine::LocalFile);
    const MoveOutcome out = move(local.connectionString());
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(log.contains(QStringLiteral("csak PostgreSQL-kiszolgálóra")));
}

} // namespace
} // namespace cvx::test
