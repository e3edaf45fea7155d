// The lease's statements on a real database: its tables come with the additions on both
// engines; renewing, taking, giving back and the epoch guard on PostgreSQL, with several
// connections at once.

#include "platform/manual_time_service.h"
#include "store/audit_trail.h"
#include "store/data_module.h"
#include "store/measure_cipher.h"
#include "store/measure_spool.h"
#include "store/measure_writer.h"
#include "store/db_check.h"
#include "store/lease_keeper.h"
#include "store/master_lease.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "store/spool_handover.h"
#include "store/sql_query.h"
#include "store_fixture.h"

#include <QThread>

#include <atomic>
#include <barrier>
#include <thread>

namespace cvx::test {
namespace {

// Identity for the lease tests: the name, a computer name built from it, a process id (4242 unless
// given), a fixed address and port. Two identities with the same name but different processes are
// different holders.
MasterIdentity master(const QString& name, qint64 process = 4242)
{
    return {name, QStringLiteral("pc-") + name, process, QStringLiteral("192.0.2.1"), 11110};
}

class LeaseTables : public EngineTest {
protected:
    // Skips when the parameter's engine is unavailable, and otherwise builds a fresh schema on it.
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
    }
    std::unique_ptr<TestDatabase> db;
};

TEST_P(LeaseTables, ComeWithTheAdditionsUnderTheirOwnVersionWithAFreeLease)
{
    // CheckDatabase brings in the additions. Afterwards the lease table holds a single free row at
    // epoch 0 with no holder.
    ASSERT_TRUE(CheckDatabase(db->connectionString()));
    auto c = db->open();
    EXPECT_EQ(StoredAdditionVersion(*c, LeaseVersionKey), CurrentLeaseVersion);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Master_lease")).toInt(), 1);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Epoch FROM Master_lease")).toInt(), 0);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Holder FROM Master_lease")).toString(), QString());
    // Run again: nothing doubles.
    ASSERT_TRUE(UpgradeAdditions(*c));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Master_lease")).toInt(), 1);
    // Table and column names are compared in lower case, as the keys here are written.
    const auto columns = SchemaColumns(*c);
    EXPECT_TRUE(columns.count(QStringLiteral("master_standby")));
    EXPECT_TRUE(columns.count(QStringLiteral("master_lease_log")));
    EXPECT_EQ(columns.at(QStringLiteral("master_lease")),
              (std::set<QString>{QStringLiteral("lease_id"), QStringLiteral("holder"), QStringLiteral("computer"),
                                 QStringLiteral("process"), QStringLiteral("address"), QStringLiteral("port"),
                                 QStringLiteral("epoch"), QStringLiteral("renewed_ms"), QStringLiteral("hand_over")}));
}

// Runs the suite once for each engine.
CVX_BOTH_ENGINES(LeaseTables);

TEST(FailoverDelay, StaysWithinItsBounds)
{
    const struct {
        const char* stored;
        int seconds;
    } cases[] = {{"", 20}, {"abc", 20}, {"20", 20}, {"9", 10}, {"10", 10}, {"900", 900}, {"901", 900}, {" 45 ", 45}};
    for (const auto& k : cases)
        EXPECT_EQ(FailoverDelaySeconds(QString::fromLatin1(k.stored)), k.seconds) << k.stored;
}

class LeaseOnServer : public StoreTest {
protected:
    // PostgreSQL only: a fresh, checked database and the connection conLeaseA, which most
    // statements run on.
    void SetUp() override
    {
        StoreTest::SetUp();
        CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
        db = std::make_unique<TestDatabase>(DbEngine::PostgreSql);
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        c = db->open(QStringLiteral("conLeaseA"));
    }
    qint64 epochNow() { return Scalar(*c, QStringLiteral("SELECT Epoch FROM Master_lease")).toLongLong(); }
    // Makes the lease look last renewed ageMs ago by the server's clock.
    void ageLease(qint64 ageMs)
    {
        // The age is set against the server's now(), not the test machine's clock, and that is the
        // clock renewals stamp the row with.
        db->execOne(QStringLiteral("UPDATE Master_lease SET Renewed_ms = CAST(EXTRACT(EPOCH FROM now()) * 1000 AS "
                                   "bigint) - %1")
                        .arg(ageMs));
    }
    static int resetsIn(const QStringList& lines)
    {
        // Counts the log lines that name ResetConnection.
        return int(lines.filter(QStringLiteral("ResetConnection")).size());
    }
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
};

TEST_F(LeaseOnServer, TheHolderRenewsByTheServersClockAndOnlyUnderItsOwnEpoch)
{
    const MasterIdentity a = master(QStringLiteral("a"));
    qint64 epoch = 0;
    QString error;
    // A free lease at epoch 0 is taken at epoch 1, since a take raises the epoch by one.
    ASSERT_EQ(TakeLease(*c, a, 20'000, &epoch, &error), LeaseOutcome::Done) << error.toStdString();
    EXPECT_EQ(epoch, 1);

    // Three seconds old is still within the 20-second term, so the holder may renew.
    ageLease(3'000);
    LeaseSnapshot seen;
    ASSERT_EQ(RenewLease(*c, a, epoch, &seen, &error), LeaseOutcome::Done) << error.toStdString();
    EXPECT_EQ(seen.row.holder, QStringLiteral("a"));
    EXPECT_EQ(seen.row.address, QStringLiteral("192.0.2.1"));
    EXPECT_EQ(seen.row.port, 11110);
    // The renewal stamps the row with the server's time, which the snapshot also reports.
    EXPECT_EQ(seen.row.renewedMs, seen.serverNowMs) << "renewed at the server's now()";
    const qint64 serverNow = Scalar(*c, QStringLiteral("SELECT CAST(EXTRACT(EPOCH FROM now()) * 1000 AS bigint)"))
                                 .toLongLong();
    // Allows 5 s between the renewal and this later reading of the server's clock.
    EXPECT_LE(qAbs(serverNow - seen.serverNowMs), 5'000);

    // A renewal needs both the current epoch and the same process: epoch 2 fails, and so does
    // process 999 under the name a.
    EXPECT_EQ(RenewLease(*c, a, epoch + 1, &seen, &error), LeaseOutcome::Refused) << "not under another epoch";
    EXPECT_EQ(RenewLease(*c, master(QStringLiteral("a"), 999), epoch, &seen, &error), LeaseOutcome::Refused)
        << "not by another process of the same name";
    // The snapshot is filled even when the renewal is refused.
    EXPECT_EQ(seen.row.holder, QStringLiteral("a")) << "a refusal still tells who holds it";
}

TEST_F(LeaseOnServer, AStandbyTakesOnlyAnExpiredOrGivenBackLease)
{
    const MasterIdentity a = master(QStringLiteral("a"));
    const MasterIdentity b = master(QStringLiteral("b"));
    qint64 epoch = 0;
    QString error;
    ASSERT_EQ(TakeLease(*c, a, 20'000, &epoch, &error), LeaseOutcome::Done);

    LeaseSnapshot seen;
    // Watching lists b as a standby beside the lease without changing the holder.
    ASSERT_EQ(WatchLease(*c, b, &seen, &error), LeaseOutcome::Done) << error.toStdString();
    EXPECT_EQ(seen.row.holder, QStringLiteral("a"));
    // Just renewed, so the lease is not free under a 20 s term.
    EXPECT_FALSE(LeaseFree(seen, 20'000));
    LeaseSnapshot lease;
    QList<StandbyRow> standbys;
    ASSERT_TRUE(ReadLease(*c, &lease, &standbys, &error));
    ASSERT_EQ(standbys.size(), 1);
    EXPECT_EQ(standbys[0].name, QStringLiteral("b"));
    EXPECT_EQ(standbys[0].computer, QStringLiteral("pc-b"));

    const struct {
        qint64 ageMs;
        LeaseOutcome outcome;
    } ages[] = {{0, LeaseOutcome::Refused}, {19'000, LeaseOutcome::Refused}, {20'500, LeaseOutcome::Done}};
    qint64 taken = 0;
    for (const auto& k : ages) {
        ageLease(k.ageMs);
        EXPECT_EQ(TakeLease(*c, b, 20'000, &taken, &error), k.outcome) << k.ageMs;
    }
    // b's take moves the epoch from 1 to 2.
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(epochNow(), 2);
    ASSERT_TRUE(ReadLease(*c, &lease, &standbys, &error));
    EXPECT_EQ(lease.row.holder, QStringLiteral("b"));
    EXPECT_TRUE(standbys.isEmpty()) << "the new holder is no standby any more";
    // a still presents epoch 1 and is refused.
    EXPECT_EQ(RenewLease(*c, a, epoch, &seen, &error), LeaseOutcome::Refused) << "the old holder lost it";

    // Given back: taken at once, however fresh.
    ASSERT_EQ(ReleaseLease(*c, b, taken, &error), LeaseOutcome::Done);
    // A second release under the same epoch is refused, because nothing is held.
    EXPECT_EQ(ReleaseLease(*c, b, taken, &error), LeaseOutcome::Refused);
    // A given-back lease is taken at once, although it was freshly renewed.
    ASSERT_EQ(TakeLease(*c, a, 20'000, &epoch, &error), LeaseOutcome::Done);
    // A release does not reset the epoch, so the next take goes from 2 to 3.
    EXPECT_EQ(epoch, 3);

    QList<LeaseChange> changes;
    ASSERT_TRUE(ReadLeaseLog(*c, &changes, &error));
    // Every take and release is logged: a's take, b's take, b's release and a's take again.
    ASSERT_EQ(changes.size(), 4);
    const QStringList kinds{changes[0].kind, changes[1].kind, changes[2].kind, changes[3].kind};
    EXPECT_EQ(kinds, (QStringList{QStringLiteral("take"), QStringLiteral("take"), QStringLiteral("release"),
                                  QStringLiteral("take")}));
    EXPECT_EQ(changes[1].holder, QStringLiteral("b"));
    EXPECT_EQ(changes[3].epoch, 3);
}

// Several standbys find the same expired lease at the same moment.
TEST_F(LeaseOnServer, TwoConnectionsRacingForTheTakeExactlyOneWins)
{
    const MasterIdentity a = master(QStringLiteral("a"));
    qint64 epoch = 0;
    ASSERT_EQ(TakeLease(*c, a, 20'000, &epoch, nullptr), LeaseOutcome::Done);

    // Each round is kept in step by a barrier of three: the two racers and this thread.
    constexpr int Rounds = 12;
    const QString cs = db->connectionString();
    std::atomic<int> wins[2] = {0, 0};
    std::atomic<int> failures{0};
    std::barrier sync(3);
    auto racer = [&](int k) {
        TpSQLConnection conn(QStringLiteral("conRacer%1").arg(k));
        conn.ConnectionString = cs;
        conn.SQLLoggingDisabled = true;
        // A racer that cannot connect still arrives twice per round, so the others never wait on
        // it forever.
        if (!conn.Open()) {
            ++failures;
            for (int r = 0; r < Rounds; ++r) {
                sync.arrive_and_wait();
                sync.arrive_and_wait();
            }
            return;
        }
        // The racers hold the names b and c.
        const MasterIdentity me = master(k == 0 ? QStringLiteral("b") : QStringLiteral("c"));
        for (int r = 0; r < Rounds; ++r) {
            sync.arrive_and_wait(); // the lease has just been made to look expired
            qint64 got = 0;
            QString error;
            const LeaseOutcome o = TakeLease(conn, me, 20'000, &got, &error);
            // Refused is the loser's expected result. Only Failed counts as a failure.
            if (o == LeaseOutcome::Done)
                ++wins[k];
            else if (o == LeaseOutcome::Failed)
                ++failures;
            // The second arrival marks that this round's take attempt has finished.
            sync.arrive_and_wait();
        }
        conn.Close();
    };
    std::thread t0(racer, 0), t1(racer, 1);
    for (int r = 0; r < Rounds; ++r) {
        // The lease is made to look 60 s old, past the term, before the racers are released.
        ageLease(60'000);
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        // a's take made epoch 1, so after round r exactly r + 1 more takes give epoch 2 + r.
        EXPECT_EQ(epochNow(), 2 + r) << "round " << r << ": exactly one take, one epoch more";
    }
    t0.join();
    t1.join();
    EXPECT_EQ(failures.load(), 0);
    // One win per round across both racers.
    EXPECT_EQ(wins[0].load() + wins[1].load(), Rounds);
    QList<LeaseChange> changes;
    ASSERT_TRUE(ReadLeaseLog(*c, &changes, nullptr));
    // a's first take plus one per round, which makes 13 entries.
    EXPECT_EQ(changes.size(), 1 + Rounds) << "one logged change per take";
}

// A measurement commit checks its epoch with the row share-locked: a take that comes
// meanwhile waits for that commit, and the commit after the take is refused.
TEST_F(LeaseOnServer, TheEpochGuardHoldsOffATakeUntilItsCommitAndRefusesAStaleEpoch)
{
    const MasterIdentity a = master(QStringLiteral("a"));
    qint64 epoch = 0;
    ASSERT_EQ(TakeLease(*c, a, 20'000, &epoch, nullptr), LeaseOutcome::Done);
    // Once the lease is past its term, only the row lock keeps the taker below from succeeding.
    ageLease(60'000);

    QString error;
    ASSERT_TRUE(c->BeginTransaction(&error));
    // Inside the transaction, the epoch check share-locks the lease row until commit or rollback.
    ASSERT_EQ(CheckLeaseEpoch(*c, epoch, &error), LeaseOutcome::Done) << error.toStdString();
    db->execOne(QStringLiteral("CREATE TABLE IF NOT EXISTS guard_probe (v integer)"));
    // This write must stand, because it commits under the epoch that was current at the check.
    ASSERT_EQ(ExecuteSql(*c, QStringLiteral("INSERT INTO guard_probe VALUES (1)"), QString()), 0);

    std::atomic<int> outcome{-1};
    std::atomic<qint64> taken{0};
    const QString cs = db->connectionString();
    // The taker uses its own connection and blocks on the row lock. If it cannot connect, outcome
    // stays -1 and the checks after the join fail.
    std::thread taker([&] {
        TpSQLConnection conn(QStringLiteral("conTaker"));
        conn.ConnectionString = cs;
        conn.SQLLoggingDisabled = true;
        if (!conn.Open())
            return;
        qint64 got = 0;
        outcome = int(TakeLease(conn, master(QStringLiteral("b")), 20'000, &got, nullptr));
        taken = got;
        conn.Close();
    });
    // The taker waits on the row lock (seen from the server's side).
    auto watcher = db->open(QStringLiteral("conWatch"));
    // Polls for up to 10 s until the server reports a session of this database waiting on a lock.
    const bool waiting = waitFor(
        [&] {
            return Scalar(*watcher, QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = "
                                                   "'Lock' AND datname = current_database()"))
                       .toInt()
                > 0;
        },
        10'000);
    EXPECT_TRUE(waiting) << "the take did not wait for the guarded commit";
    // The take has not returned while the lock is held.
    EXPECT_EQ(outcome.load(), -1);
    // Committing releases the share lock and lets the take through at epoch 2.
    ASSERT_TRUE(c->Commit(&error)) << error.toStdString();
    taker.join();
    EXPECT_EQ(outcome.load(), int(LeaseOutcome::Done));
    EXPECT_EQ(taken.load(), 2);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM guard_probe")).toInt(), 1)
        << "the commit under the current epoch stands";

    // From now on the old epoch's commits are refused.
    ASSERT_TRUE(c->BeginTransaction(&error));
    // The lease is now at epoch 2, so the check under epoch 1 is refused and the error names the
    // epoch presented.
    EXPECT_EQ(CheckLeaseEpoch(*c, epoch, &error), LeaseOutcome::Refused);
    EXPECT_TRUE(error.contains(QStringLiteral("epoch 1"))) << error.toStdString();
    // Ends the transaction opened for the refused check.
    c->Rollback();
}

// A holder that stops (or loses its network) between its epoch check and its commit keeps
// the lease row share-locked. With the idle-in-transaction limit its masters set, the
// server ends that session and the next take succeeds; without it, every take times out.
TEST_F(LeaseOnServer, AHolderStoppedInsideItsGuardedCommitDoesNotKeepTheLeaseFromATake)
{
    const MasterIdentity a = master(QStringLiteral("a"));
    qint64 epoch = 0;
    ASSERT_EQ(TakeLease(*c, a, 20'000, &epoch, nullptr), LeaseOutcome::Done);
    // The limit is 500 ms, which the server reports back as 500ms.
    ASSERT_TRUE(c->SetIdleInTransactionTimeout(500));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SHOW idle_in_transaction_session_timeout")).toString(), QStringLiteral("500ms"));
    ageLease(60'000);

    QString error;
    ASSERT_TRUE(c->BeginTransaction(&error));
    // After the check, the transaction sits idle while holding the share lock. The server ends
    // that session after 500 ms.
    ASSERT_EQ(CheckLeaseEpoch(*c, epoch, &error), LeaseOutcome::Done) << error.toStdString();
    // ... and the holder is frozen here: it never commits.
    auto other = db->open(QStringLiteral("conLeaseB"));
    qint64 taken = 0;
    // The take on another connection succeeds once the idle session has ended, and it takes epoch
    // 2.
    EXPECT_EQ(TakeLease(*other, master(QStringLiteral("b")), 20'000, &taken, &error), LeaseOutcome::Done)
        << error.toStdString();
    EXPECT_EQ(taken, epoch + 1);
    // The stopped holder's late commit cannot land: its session is gone.
    EXPECT_FALSE(c->Commit(&error));
    c->Close();
    // Reopening the same connection object starts a new session, which has to carry the limit
    // again.
    ASSERT_TRUE(c->Open(&error)) << error.toStdString();
    EXPECT_EQ(Scalar(*c, QStringLiteral("SHOW idle_in_transaction_session_timeout")).toString(), QStringLiteral("500ms"))
        << "a new session keeps the limit";
    ASSERT_TRUE(c->BeginTransaction(&error));
    // The reopened holder is still under epoch 1 and is refused.
    EXPECT_EQ(CheckLeaseEpoch(*c, epoch, &error), LeaseOutcome::Refused);
    c->Rollback();
}

TEST_F(LeaseOnServer, AHandOverIsAuditedAndReachesTheHolderAtItsRenewal)
{
    const MasterIdentity a = master(QStringLiteral("a"));
    qint64 epoch = 0;
    ASSERT_EQ(TakeLease(*c, a, 20'000, &epoch, nullptr), LeaseOutcome::Done);
    QString error;
    const AuditActor actor = LocalActor(AuditChannel::CommandLine);
    // The request marks the current holder's row and writes one audit entry that names the holder,
    // with the command-line channel.
    ASSERT_EQ(RequestHandOver(*c, actor, &error), LeaseOutcome::Done) << error.toStdString();
    LeaseSnapshot seen;
    // The holder learns of the request through its renewal snapshot.
    ASSERT_EQ(RenewLease(*c, a, epoch, &seen, &error), LeaseOutcome::Done);
    EXPECT_TRUE(seen.row.handOver);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Audit_trail WHERE Action = 'hand over' AND "
                                        "Object_name = 'a' AND Channel = 'command line'"))
                  .toInt(),
              1);
    // Nobody holds it: nothing to ask, nothing recorded.
    ASSERT_EQ(ReleaseLease(*c, a, epoch, &error), LeaseOutcome::Done);
    // With no holder the request is refused, and the count of hand-over entries stays at one.
    EXPECT_EQ(RequestHandOver(*c, actor, &error), LeaseOutcome::Refused);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Audit_trail WHERE Action = 'hand over'")).toInt(), 1);
}

// A master that lost its lease while it was stopped (SIGSTOP, a long pause) writes on
// when it wakes: its batches are refused by the database, logged, kept in its spool, and
// stored once when it records again under a new epoch.
TEST_F(LeaseOnServer, AStaleMastersBatchesAreRefusedKeptInItsSpoolAndStoredOnceUnderItsNextEpoch)
{
    const QDateTime t0(QDate(2024, 1, 1), QTime(10, 0, 0));
    ManualTimeService time;
    TfDM dm(time);
    dm.conMainConnection.SQLLoggingDisabled = true;
    // The spool is attached before the connection opens, so refused batches have somewhere to
    // wait.
    ASSERT_TRUE(dm.AttachSpool(home.file(QStringLiteral("spool")), {}));
    QString error;
    ASSERT_TRUE(dm.OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
    // Marks the shell state as connected for the rest of the test, and it is reset at the end.
    shellState().DbConnected = true;

    const MasterIdentity a = master(QStringLiteral("a"));
    qint64 epoch = 0;
    ASSERT_EQ(TakeLease(dm.conMainConnection, a, 20'000, &epoch, nullptr), LeaseOutcome::Done);
    int guardRuns = 0;
    // The guard reads epoch by reference, so retaking the lease later changes the epoch it checks.
    // A refusal is reported as stale, and only Done lets the commit go ahead.
    dm.Writer().SetCommitGuard([&](QString* e, bool* stale) {
        ++guardRuns;
        const LeaseOutcome o = CheckLeaseEpoch(dm.conMainConnection, epoch, e);
        *stale = o == LeaseOutcome::Refused;
        return o == LeaseOutcome::Done;
    });
    QStringList staleTold;
    // Collects each stale report. Exactly one is expected for the refused batch.
    dm.Writer().SetStaleHandler([&](const QString& e) { staleTold << e; });
    const auto count = [&] { return Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(); };

    for (int i = 0; i < 5; ++i)
        dm.StoreMeasure(QString::number(100 + i), 1, 1, t0.addSecs(i));
    // Advancing the manual clock lets the writer flush the five pending rows.
    time.advance(100);
    ASSERT_EQ(count(), 5);
    EXPECT_GE(guardRuns, 1);

    // Meanwhile a standby found the lease expired and took it.
    ageLease(60'000);
    qint64 other = 0;
    // b takes on the fixture's connection and raises the epoch to 2, while the data module's guard
    // still checks epoch 1.
    ASSERT_EQ(TakeLease(*c, master(QStringLiteral("b")), 20'000, &other, nullptr), LeaseOutcome::Done);
    log.lines(); // from here on
    // Takes the lines logged so far out of the way, so the next newLogLines returns only what the
    // refused batch writes.
    newLogLines();
    for (int i = 0; i < 7; ++i)
        dm.StoreMeasure(QString::number(200 + i), 2, 1, t0.addSecs(i));
    // The guard's check under epoch 1 is refused, so nothing is stored and the writer is fenced.
    time.advance(100);
    EXPECT_EQ(count(), 5) << "a stale master's batch was stored";
    EXPECT_TRUE(dm.Writer().Fenced());
    ASSERT_EQ(staleTold.size(), 1);
    EXPECT_TRUE(staleTold[0].contains(QStringLiteral("epoch 1"))) << staleTold[0].toStdString();
    const QStringList lines = newLogLines();
    EXPECT_EQ(lines.filter(QStringLiteral("másik adatrögzítő vette át")).size(), 1) << lines.join('\n').toStdString();
    // A refusal must not be handled as a broken connection, so there must be no ResetConnection
    // lines.
    EXPECT_EQ(resetsIn(lines), 0) << "a refusal is no broken connection";
    time.advance(2'000);
    // All seven refused rows are kept.
    EXPECT_EQ(dm.Spool()->PendingRecords(), 7) << "the refused rows wait in the spool";
    // Writes go on into the spool while fenced, and nothing is tried.
    const int runsFenced = guardRuns;
    dm.StoreMeasure(QStringLiteral("300"), 3, 1, t0);
    time.advance(2'000);
    // While fenced, the guard does not run at all and the new row only joins the spool, making 8
    // pending.
    EXPECT_EQ(guardRuns, runsFenced);
    EXPECT_EQ(dm.Spool()->PendingRecords(), 8);

    // It records again under a new epoch: the spool is stored once.
    ASSERT_EQ(ReleaseLease(*c, master(QStringLiteral("b")), other, nullptr), LeaseOutcome::Done);
    // a retakes after b's release, so the epochs run 1, 2 and now 3.
    ASSERT_EQ(TakeLease(dm.conMainConnection, a, 20'000, &epoch, nullptr), LeaseOutcome::Done);
    EXPECT_EQ(epoch, 3);
    // Unfencing lets the next flush store the spool under epoch 3.
    dm.Writer().SetFenced(false);
    time.advance(2'000);
    // The 5 earlier rows plus the 7 refused and 1 fenced rows make 13, and no probe and time pair
    // may be stored twice.
    EXPECT_EQ(count(), 13);
    EXPECT_EQ(dm.Spool()->PendingRecords(), 0);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM (SELECT Probe_id, Measure_datetime FROM Measure GROUP BY "
                                        "Probe_id, Measure_datetime HAVING COUNT(*) > 1) d"))
                  .toInt(),
              0);
    // Resets the shared shell state set at the start.
    shellState().DbConnected = false;
}


TEST_F(LeaseOnServer, ATaskRunIsRecordedOnlyUnderTheCurrentEpoch)
{
    const MasterIdentity a = master(QStringLiteral("a"));
    // b gets a process id of its own.
    const MasterIdentity b = master(QStringLiteral("b"), 5151);
    qint64 first = 0, second = 0;
    QString error;
    ASSERT_EQ(TakeLease(*c, a, 20'000, &first, &error), LeaseOutcome::Done);
    // The arguments after the connection are identity, epoch, task id and event id, as the
    // read-back below shows.
    ASSERT_EQ(RecordTaskRun(*c, a, first, 5, 9, &error), LeaseOutcome::Done) << error.toStdString();

    ageLease(60'000);
    auto other = db->open(QStringLiteral("conLeaseB"));
    ASSERT_EQ(TakeLease(*other, b, 20'000, &second, &error), LeaseOutcome::Done);
    error.clear();
    // After b's take at epoch 2, a's run under epoch 1 is refused, and the error names both
    // epochs.
    EXPECT_EQ(RecordTaskRun(*c, a, first, 5, 9, &error), LeaseOutcome::Refused);
    EXPECT_TRUE(error.contains(QStringLiteral("epoch 1 is not the current 2"))) << error.toStdString();
    // b's run is recorded under epoch 2 on its own connection.
    ASSERT_EQ(RecordTaskRun(*other, b, second, 6, 9, &error), LeaseOutcome::Done) << error.toStdString();
    // The refusal left no transaction open behind it.
    ASSERT_EQ(RecordTaskRun(*c, b, second, 7, 10, &error), LeaseOutcome::Done) << error.toStdString();

    QList<TaskRun> runs;
    // The runs are read back in the order they were recorded.
    ASSERT_TRUE(ReadTaskRuns(*c, &runs, &error)) << error.toStdString();
    ASSERT_EQ(runs.size(), 3);
    EXPECT_EQ(runs[0].epoch, 1);
    EXPECT_EQ(runs[0].holder, QStringLiteral("a"));
    EXPECT_EQ(runs[0].taskId, 5);
    EXPECT_EQ(runs[0].eventId, 9);
    EXPECT_EQ(runs[1].epoch, 2);
    EXPECT_EQ(runs[1].holder, QStringLiteral("b"));
    EXPECT_EQ(runs[2].taskId, 7);
    const qint64 serverNow = Scalar(*c, QStringLiteral("SELECT CAST(EXTRACT(EPOCH FROM now()) * 1000 AS bigint)"))
                                 .toLongLong();
    // The run's time comes from the server's clock, within a minute of now().
    EXPECT_LE(qAbs(serverNow - runs[2].atMs), 60'000) << "stamped by the server's clock";
}

// The server ends the lease's session (a restart): the statement fails once, and the
// next one runs on a new session.
TEST_F(LeaseOnServer, TheLeasesStatementsGoOnOnANewSessionAfterTheServerEndedTheirs)
{
    const MasterIdentity a = master(QStringLiteral("a"));
    auto own = db->open(QStringLiteral("conLeaseOwn"));
    // The store works on its own connection, whose server session is ended below.
    SqlLeaseStore store(*own);
    qint64 epoch = 0;
    QString error;
    ASSERT_EQ(store.Take(a, 20'000, &epoch, &error), LeaseOutcome::Done) << error.toStdString();
    const qint64 pid = Scalar(*own, QStringLiteral("SELECT pg_backend_pid()")).toLongLong();
    // Ends own's server session from the fixture's connection.
    Scalar(*c, QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid));
    LeaseSnapshot seen;
    // The first statement after the session ends fails.
    EXPECT_EQ(store.Renew(a, epoch, &seen, &error), LeaseOutcome::Failed);
    // The next statement runs on a new session, as the changed backend pid shows.
    EXPECT_EQ(store.Renew(a, epoch, &seen, &error), LeaseOutcome::Done) << error.toStdString();
    EXPECT_NE(Scalar(*own, QStringLiteral("SELECT pg_backend_pid()")).toLongLong(), pid);
    EXPECT_EQ(store.Watch(master(QStringLiteral("b")), &seen, &error), LeaseOutcome::Done);
    EXPECT_EQ(seen.row.holder, QStringLiteral("a"));
}

// A stale master's spool, handed over while it stands by: one of its moments was stored
// by the new holder meanwhile (a logger refilled it), one of its rows was updated while
// spooled, and it held a logger's record pointer.
struct HandOverCase {
    // Case name, used as the test's suffix.
    const char* name;
    // Password the spooled values are enciphered with, or empty for plain values.
    const char* password;
};

class SpoolHandOver : public LeaseOnServer, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(SpoolHandOver, RowsTheHolderLacksAreStoredOnceAndNoMomentTwice)
{
    const QString password = QString::fromLatin1(GetParam().password);
    const MasterIdentity a = master(QStringLiteral("a"));
    const MasterIdentity b = master(QStringLiteral("b"), 5151);
    const QDateTime t0(QDate(2024, 3, 1), QTime(8, 0, 0));
    qint64 epochA = 0, epochB = 0;
    ASSERT_EQ(TakeLease(*c, a, 20'000, &epochA, nullptr), LeaseOutcome::Done);
    ageLease(60'000);
    auto holder = db->open(QStringLiteral("conHolder"));
    // a took the lease at epoch 1. After the aging, b takes it at epoch 2 on its own connection
    // and is the holder the spool is handed to.
    ASSERT_EQ(TakeLease(*holder, b, 20'000, &epochB, nullptr), LeaseOutcome::Done);

    // The holder stored t0 + 1 s of sensor 1 itself.
    {
        // The holder's own reading at t0 + 1 s of sensor 1, stored in clear with an id from the
        // Measure sequence.
        TpSQLCommand own(holder.get(), QStringLiteral("INSERT INTO Measure (Measure_id, Measure_value, Probe_id, "
                                                      "Measure_type_code, Measure_datetime) VALUES (:id, '19.0', 1, 1, :t)"));
        own.SetParam(QStringLiteral("id"), Scalar(*holder, QStringLiteral("SELECT nextval(pg_get_serial_sequence('measure', "
                                                                          "'measure_id'))"))
                                               .toLongLong());
        own.SetParam(QStringLiteral("t"), t0.addSecs(1));
        ASSERT_TRUE(own.Execute());
    }

    ManualTimeService time;
    MeasureSpool spool(home.file(QStringLiteral("spool")), time);
    ASSERT_TRUE(spool.Open());
    // Appends one insert record. needsCipher follows the password, so in the plain case the value
    // is kept as given.
    const auto row = [&](int probe, int secs, const char* value, qint64 id = 0) {
        SpoolRecord r;
        r.kind = SpoolRecord::Insert;
        r.id = id;
        r.probeId = probe;
        r.measureTypeCode = 1;
        r.time = t0.addSecs(secs);
        r.value = QString::fromLatin1(value);
        r.needsCipher = !password.isEmpty();
        return spool.Append(r);
    };
    // Its first row got an id before the database went away; an update followed it.
    const qint64 given = Scalar(*c, QStringLiteral("SELECT nextval(pg_get_serial_sequence('measure', 'measure_id'))"))
                             .toLongLong();
    row(1, 0, "20.5", given);
    row(1, 1, "20.6"); // the holder has this moment
    // Sensor 2 at t0, a moment the holder lacks.
    row(2, 0, "18.0");
    row(2, 10, "18.5"); // measured after it lost the lease (at t0 + 5 s by its clock)
    // An update that changes the first row's value to 20.7, addressed by its id.
    SpoolRecord update;
    update.kind = SpoolRecord::Update;
    update.id = given;
    update.probeId = 1;
    update.measureTypeCode = 1;
    update.value = QStringLiteral("20.7");
    update.needsCipher = !password.isEmpty();
    spool.Append(update);
    // A logger's record pointer for sensor 1.
    SpoolRecord pointer;
    pointer.kind = SpoolRecord::Pointer;
    pointer.probeId = 1;
    pointer.id = 77;
    spool.Append(pointer);
    // Synced before the hand-over so every record is in the spool file.
    ASSERT_TRUE(spool.Sync());

    SpoolHandOverResult result;
    QString error;
    // Hands the spool to epoch 2's holder, with t0 + 5 s as the moment the lease was lost. The row
    // at t0 + 10 s is later than that.
    ASSERT_TRUE(HandOverSpool(spool, *c, a, epochB, password, &result, &error, t0.addSecs(5), 2))
        << error.toStdString();
    // Three inserts go into Master_handover, the late row is counted apart, the update is applied
    // and the pointer is dropped.
    EXPECT_EQ(result.rows, 3);
    EXPECT_EQ(result.late, 1);
    EXPECT_EQ(result.updates, 1);
    EXPECT_EQ(result.dropped, 1) << "the holder's own reading owns the logger's pointer";
    EXPECT_FALSE(spool.HasPending());
    // The handed rows are tagged with a and with the holder's epoch 2.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Master_handover WHERE From_master = 'a' AND From_epoch = 2"))
                  .toInt(),
              3);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), 1) << "a standby writes no Measure row";
    // Handed over again (nothing left): nothing doubles.
    ASSERT_TRUE(HandOverSpool(spool, *c, a, epochB, password, &result, &error));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Master_handover")).toInt(), 3);

    // The holder's renewal sees them waiting.
    LeaseSnapshot seen;
    ASSERT_EQ(RenewLease(*holder, b, epochB, &seen, &error), LeaseOutcome::Done) << error.toStdString();
    // The holder's renewal reports the three rows waiting for it.
    EXPECT_EQ(seen.handedOverRows, 3);

    // A master under an old epoch stores nothing of them.
    qint64 stored = -1, skipped = -1;
    // Storing under a's old epoch 1 is refused and writes nothing.
    EXPECT_EQ(StoreHandedOverRows(*c, epochA, &stored, &skipped, &error), LeaseOutcome::Refused);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), 1);

    // Of the three rows, sensor 1 at t0 + 1 s is skipped because the holder has that moment. The
    // other two are stored, so Measure reaches 3 rows and the handover table is emptied.
    ASSERT_EQ(StoreHandedOverRows(*holder, epochB, &stored, &skipped, &error), LeaseOutcome::Done) << error.toStdString();
    EXPECT_EQ(stored, 2);
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Master_handover")).toInt(), 0);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), 3);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM (SELECT Probe_id, Measure_type_code, Measure_datetime "
                                        "FROM Measure GROUP BY Probe_id, Measure_type_code, Measure_datetime "
                                        "HAVING COUNT(*) > 1) d"))
                  .toInt(),
              0);
    // The moment both had keeps the holder's value; the others read back as measured.
    TpSQLQuery q(c.get(), QStringLiteral("SELECT Measure_id, Measure_value, Probe_id FROM Measure ORDER BY Probe_id, "
                                         "Measure_datetime"));
    ASSERT_TRUE(q.Open());
    QStringList values;
    for (; !q.Eof(); q.Next()) {
        const QString stored = q.Value(1).toString();
        // The holder's own 19.0 was stored in clear. When a password is set, the handed rows are
        // deciphered with their ids.
        values << (password.isEmpty() || stored == QStringLiteral("19.0")
                       ? stored
                       : DecipherMeasureValue(password, q.Value(0).toLongLong(), stored));
    }
    // Rows are ordered by sensor and time. The first carries the update's 20.7, the shared moment
    // keeps the holder's 19.0, and the late row at t0 + 10 s is absent.
    EXPECT_EQ(values, (QStringList{QStringLiteral("20.7"), QStringLiteral("19.0"), QStringLiteral("18.0")}));
    // Stored again: nothing doubles.
    ASSERT_EQ(StoreHandedOverRows(*holder, epochB, &stored, &skipped, &error), LeaseOutcome::Done);
    // A repeat stores nothing more.
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), 3);
}

// Runs the hand-over once with plain values and once with enciphered ones.
INSTANTIATE_TEST_SUITE_P(Lease, SpoolHandOver,
                         ::testing::Values(HandOverCase{"plain", ""}, HandOverCase{"enciphered", "Titok-42"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace cvx::test
