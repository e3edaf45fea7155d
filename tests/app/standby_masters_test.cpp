// One master's part among several, in this process on a real PostgreSQL database and on
// virtual time: tasks run only under the epoch it holds (recorded in the same
// transaction), a master that lost its lease hands its spool to the holder, and the
// masters' line names the holder and the standbys.
#include "../store/store_fixture.h"

#include "app/standby_masters.h"
#include "platform/manual_time_service.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/master_lease.h"
#include "store/measure_spool.h"
#include "store/sql_query.h"

namespace cvx::test {
namespace {

MasterIdentity master(const QString& name, qint64 process)
{
    return {name, QStringLiteral("pc-") + name, process, QStringLiteral("127.0.0.1"), 11110};
}

// Virtual time whose clock can jump without firing the timers on the way: a process
// that was stopped sees its clock far ahead before any timer of its had a turn.
class JumpingTime final : public TimeService {
public:
    explicit JumpingTime(ManualTimeService& base) : base_(base) {}
    std::unique_ptr<Timer> createTimer(Timer::Callback onTimeout = {}) override
    {
        return base_.createTimer(std::move(onTimeout));
    }
    using TimeService::createTimer;
    qint64 tickMs() const override { return base_.tickMs() + jumpedMs; }
    QDateTime localNow() const override { return base_.localNow().addMSecs(jumpedMs); }
    qint64 jumpedMs = 0;

private:
    ManualTimeService& base_;
};

class StandbyMastersTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
        db = std::make_unique<TestDatabase>(DbEngine::PostgreSql);
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        admin = db->open(QStringLiteral("conAdmin"));
        dm = std::make_unique<TfDM>(clock);
        dm->conMainConnection.SQLLoggingDisabled = true;
        ASSERT_TRUE(dm->AttachSpool(home.file(QStringLiteral("spool")), {}));
        QString error;
        ASSERT_TRUE(dm->OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
        shellState().DbConnected = true;
    }
    void TearDown() override
    {
        masters.reset();
        dm.reset();
        StoreTest::TearDown();
    }
    // Makes the lease look last renewed ageMs ago by the server's clock.
    void ageLease(qint64 ageMs)
    {
        db->execOne(QStringLiteral("UPDATE Master_lease SET Renewed_ms = CAST(EXTRACT(EPOCH FROM now()) * 1000 AS "
                                   "bigint) - %1")
                        .arg(ageMs));
    }
    int count(const QString& sql) { return Scalar(*admin, sql).toInt(); }
    void startAs(const MasterIdentity& me)
    {
        masters = std::make_unique<StandbyMasters>(clock, *dm, me, 10'000);
        QString error;
        ASSERT_TRUE(masters->Decide(&error)) << error.toStdString();
        masters->GuardWriter();
    }

    ManualTimeService time{QDateTime(QDate(2024, 3, 1), QTime(8, 0, 0))};
    JumpingTime clock{time};
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> admin;
    std::unique_ptr<TfDM> dm;
    std::unique_ptr<StandbyMasters> masters;
};

TEST_F(StandbyMastersTest, TasksRunOnlyUnderTheEpochTheMasterHoldsAndNoneOnceItIsStale)
{
    startAs(master(QStringLiteral("a"), 101));
    ASSERT_TRUE(masters->Active());
    QString why;
    EXPECT_TRUE(dm->TaskRunAllowed(4, 9, &why)) << why.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Task_run WHERE Epoch = 1 AND Holder = 'a' AND Task_id = 4 "
                                   "AND Event_id = 9")),
              1);

    // Another master took the lease (this one looked away too long).
    ageLease(60'000);
    auto other = db->open(QStringLiteral("conOther"));
    qint64 epochB = 0;
    ASSERT_EQ(TakeLease(*other, master(QStringLiteral("b"), 202), 10'000, &epochB, nullptr), LeaseOutcome::Done);
    why.clear();
    EXPECT_FALSE(dm->TaskRunAllowed(4, 9, &why));
    EXPECT_TRUE(why.contains(QStringLiteral("epoch 1 is not the current 2"))) << why.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Task_run")), 1);
    // It looks at the lease at once and stands by: no task at all from now on, not even
    // a question to the database.
    time.advance(0);
    EXPECT_FALSE(masters->Active());
    EXPECT_TRUE(dm->Writer().Fenced());
    why.clear();
    EXPECT_FALSE(dm->TaskRunAllowed(4, 9, &why));
    EXPECT_EQ(why, Msg("labTaskNotLeaseHolder"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Task_run")), 1);
}

// A process stopped past its fence goes on before its lease timer ran: by its own clock
// the lease may be another's already, so no task runs and nothing is recorded.
TEST_F(StandbyMastersTest, PastItsFenceAMasterRunsNoTaskBeforeItLookedAtTheLease)
{
    startAs(master(QStringLiteral("a"), 101));
    ASSERT_TRUE(masters->Active());
    // Renewals go on while the time passes in steps...
    for (int i = 0; i < 6; ++i)
        time.advance(LeaseRenewalMs);
    QString why;
    EXPECT_TRUE(dm->TaskRunAllowed(1, 1, &why)) << why.toStdString();
    // ...but not when the clock jumps past the fence in one go (SIGSTOP, SIGCONT).
    clock.jumpedMs = 10'000;
    why.clear();
    EXPECT_FALSE(dm->TaskRunAllowed(1, 2, &why));
    EXPECT_EQ(why, Msg("labTaskLeaseOverdue"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Task_run WHERE Event_id = 2")), 0);
}

// A master that lost its lease kept rows in its spool; standing by, it hands them over
// and the holder stores those it lacks, once, and none for a moment it already has.
TEST_F(StandbyMastersTest, AStaleMastersSpoolReachesTheHolderThroughTheDatabaseOnce)
{
    const QDateTime t0(QDate(2024, 3, 1), QTime(7, 0, 0));
    auto holderConn = db->open(QStringLiteral("conHolder"));
    qint64 epochB = 0;
    ASSERT_EQ(TakeLease(*holderConn, master(QStringLiteral("b"), 202), 10'000, &epochB, nullptr), LeaseOutcome::Done);
    // Rows of a time this master recorded, refused later as stale: in its spool.
    for (int i = 0; i < 4; ++i) {
        SpoolRecord r;
        r.probeId = 1;
        r.measureTypeCode = 1;
        r.time = t0.addSecs(i);
        r.value = QString::number(20 + i);
        dm->Spool()->Append(r);
    }
    ASSERT_TRUE(dm->Spool()->Sync());
    // The holder has the moment t0 + 2 s already.
    {
        TpSQLCommand own(holderConn.get(), QStringLiteral("INSERT INTO Measure (Measure_id, Measure_value, Probe_id, "
                                                          "Measure_type_code, Measure_datetime) VALUES (nextval("
                                                          "pg_get_serial_sequence('measure', 'measure_id')), '99', 1, 1, :t)"));
        own.SetParam(QStringLiteral("t"), t0.addSecs(2));
        ASSERT_TRUE(own.Execute());
    }

    startAs(master(QStringLiteral("a"), 101));
    ASSERT_FALSE(masters->Active());
    time.advance(0);
    EXPECT_EQ(dm->Spool()->PendingRecords(), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Master_handover WHERE From_master = 'a'")), 4);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Measure")), 1) << "a standby writes no Measure row";
    const QStringList lines = newLogLines();
    EXPECT_EQ(lines.filter(QStringLiteral("4 mérést átadtam")).size(), 1) << lines.join('\n').toStdString();

    // The holder's renewal sees them; it stores them in its own session.
    LeaseSnapshot seen;
    ASSERT_EQ(RenewLease(*holderConn, master(QStringLiteral("b"), 202), epochB, &seen, nullptr), LeaseOutcome::Done);
    EXPECT_EQ(seen.handedOverRows, 4);
    ASSERT_EQ(seen.standbys.size(), 1);
    EXPECT_EQ(seen.standbys[0].name, QStringLiteral("a"));
    qint64 stored = 0, skipped = 0;
    ASSERT_EQ(StoreHandedOverRows(*holderConn, epochB, &stored, &skipped, nullptr), LeaseOutcome::Done);
    EXPECT_EQ(stored, 3);
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Measure")), 4);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Measure WHERE Measure_value = '99'")), 1);

    // The standby's line names the holder and itself.
    for (int i = 0; i < 2; ++i)
        time.advance(LeaseRenewalMs);
    const QString line = masters->MastersLine();
    EXPECT_TRUE(line.startsWith(QStringLiteral("rögzítő adatrögzítő: b (utolsó jelzés "))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("; tartalék: a (utolsó jelzés "))) << line.toStdString();
}

// A standby's restart (the holder orders one when it steps down) looks at the lease at
// once: a lease given back is taken in that restart, which goes on as the holder's start
// (no second restart asked), with its takeover line and audit row; a lease still held is
// left alone.
struct RestartCase {
    const char* name;
    bool holderGaveItBack;
    bool expectTaken;
};

class StandbyRestart : public StandbyMastersTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(StandbyRestart, LooksAtTheLeaseAtOnce)
{
    const RestartCase& c = GetParam();
    auto holderConn = db->open(QStringLiteral("conHolder"));
    const MasterIdentity holder = master(QStringLiteral("a"), 101);
    qint64 epochA = 0;
    ASSERT_EQ(TakeLease(*holderConn, holder, 10'000, &epochA, nullptr), LeaseOutcome::Done);
    startAs(master(QStringLiteral("b"), 202));
    ASSERT_FALSE(masters->Active());
    int restarts = 0;
    masters->restartNeeded = [&] { ++restarts; };
    if (c.holderGaveItBack) {
        ASSERT_EQ(ReleaseLease(*holderConn, holder, epochA, nullptr), LeaseOutcome::Done);
    }
    newLogLines();

    // No timer has run: only the restart's own look can have taken it.
    QString error;
    ASSERT_TRUE(masters->Decide(&error)) << error.toStdString();
    EXPECT_EQ(masters->Active(), c.expectTaken);
    EXPECT_EQ(masters->Epoch(), c.expectTaken ? epochA + 1 : 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM Audit_trail WHERE Action = 'takeover'")), c.expectTaken ? 1 : 0);
    // (The line goes to the log and, as a warning, to the warning panel's log too.)
    EXPECT_EQ(!newLogLines().filter(QStringLiteral("átvette az adatrögzítést")).isEmpty(), c.expectTaken);
    time.advance(0);
    EXPECT_EQ(restarts, 0) << "the restart that took it goes on as the holder's start";
}

INSTANTIATE_TEST_SUITE_P(Lease, StandbyRestart,
                         ::testing::Values(RestartCase{"GivenBack", true, true}, RestartCase{"StillHeld", false, false}),
                         [](const ::testing::TestParamInfo<RestartCase>& i) { return std::string(i.param.name); });

// The master that gave the lease back restarts as a standby and does not take it back at
// once: the others get the first chance.
TEST_F(StandbyMastersTest, TheMasterThatGaveTheLeaseBackDoesNotTakeItAgainInItsRestart)
{
    startAs(master(QStringLiteral("a"), 101));
    ASSERT_TRUE(masters->Active());
    masters->restartNeeded = [] {};
    db->exec(QStringLiteral("UPDATE Master_lease SET Hand_over = 1"));
    time.advance(LeaseRenewalMs);
    ASSERT_FALSE(masters->Active()) << "it steps down at its renewal";
    QString error;
    ASSERT_TRUE(masters->Decide(&error)) << error.toStdString();
    EXPECT_FALSE(masters->Active());
    LeaseSnapshot lease;
    ASSERT_TRUE(ReadLease(*admin, &lease, nullptr, nullptr));
    EXPECT_TRUE(lease.row.holder.isEmpty());
}

TEST(MastersLine, NamesTheHolderAndEachStandbyWithTheirLastContact)
{
    Catalogue::instance().select(Catalogue::Hungarian);
    LeaseSnapshot seen;
    seen.serverNowMs = 100'000;
    EXPECT_EQ(MastersLine(seen), Msg("labMastersNone") + QStringLiteral("; ") + Msg("labMastersNoStandby"));
    seen.row.holder = QStringLiteral("hall-a");
    seen.row.renewedMs = 98'400;
    seen.standbys = {StandbyRow{QStringLiteral("hall-b"), QStringLiteral("pc-b"), QString(), 0, 0, 96'000},
                     StandbyRow{QStringLiteral("hall-c"), QStringLiteral("pc-c"), QString(), 0, 0, 40'000}};
    EXPECT_EQ(MastersLine(seen), QString::fromUtf8("rögzítő adatrögzítő: hall-a (utolsó jelzés 1 mp-e); tartalék: hall-b "
                                                   "(utolsó jelzés 4 mp-e); tartalék: hall-c (utolsó jelzés 60 mp-e)"));
}

} // namespace
} // namespace cvx::test
