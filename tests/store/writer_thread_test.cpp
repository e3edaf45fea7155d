// The measurement writer with a thread of its own: batches are written and committed
// on the thread's own connection, one at a time and in order; the observers are told
// on the event loop in the batches' order; a statement on the main connection waits for
// the batch in flight; the commit guard runs inside the thread's transaction, on its
// connection; the local file's ids from the writer's counter are checked against the
// table before they are written.

#include "platform/manual_time_service.h"
#include "store/data_module.h"
#include "store/sql_query.h"
#include "store/wal_checkpointer.h"
#include "store_fixture.h"

#include <QFileInfo>

#include <atomic>
#include <mutex>
#include <thread>

namespace cvx::test {
namespace {

const QDateTime T0(QDate(2024, 1, 1), QTime(10, 0, 0));

class WriterThread : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        dm = std::make_unique<TfDM>(time);
        dm->conMainConnection.SQLLoggingDisabled = true;
        dm->Writer().SetOwnThread(true);
        dm->Writer().SetMaxBatchWrites(50);
        QString error;
        ASSERT_TRUE(dm->OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
        shellState().DbConnected = true;
        other = db->open(QStringLiteral("conOther"));
        dm->Writer().AddCommitObserver([this](const QList<CommittedWrite>& w) { told.append(w); });
    }
    void TearDown() override
    {
        dm.reset();
        other.reset();
        db.reset();
        EngineTest::TearDown();
    }
    int rows(const QString& where = QString())
    {
        return Scalar(*other, QStringLiteral("SELECT COUNT(*) FROM Measure ") + where).toInt();
    }

    ManualTimeService time;
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TfDM> dm;
    std::unique_ptr<TpSQLConnection> other;
    QList<CommittedWrite> told;
};

TEST_P(WriterThread, BatchesCommitOnTheThreadsConnectionAndObserversHearThemInOrder)
{
    std::mutex m;
    QSet<TpSQLConnection*> guardConnections;
    std::atomic<int> guardOnTestThread{0};
    const std::thread::id testThread = std::this_thread::get_id();
    dm->Writer().SetCommitGuard([&](TpSQLConnection& c, QString*, bool*) {
        std::lock_guard lock(m);
        guardConnections.insert(&c);
        if (std::this_thread::get_id() == testThread)
            ++guardOnTestThread;
        return true;
    });
    // 230 rows in full batches of 50 (and a rest), each row's newest value updated
    // once while its batch may be in flight.
    QList<qint64> ids;
    for (int i = 0; i < 230; ++i) {
        const qint64 id = dm->StoreMeasure(QString::number(i), 1 + i % 7, 1, T0.addSecs(i));
        ASSERT_GT(id, 0);
        ids << id;
        if (i % 10 == 9)
            dm->UpdateMeasureRow(ids[i - 5], QString::number(1000 + i), 1, 1 + (i - 5) % 7);
    }
    time.advance(100);
    ASSERT_TRUE(waitFor([&] { return dm->Writer().UncommittedWrites() == 0; }, 20000));
    EXPECT_TRUE(dm->FlushMeasurements());
    EXPECT_FALSE(dm->Writer().Broken());

    // Every id, in the order the rows were given (updates come after their rows).
    QList<qint64> inserted;
    for (const CommittedWrite& w : std::as_const(told))
        if (w.insert)
            inserted << w.id;
    EXPECT_EQ(inserted, ids);
    EXPECT_EQ(rows(), 230);
    // The newest value of an updated row is the one stored.
    EXPECT_EQ(Scalar(*other, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id = %1").arg(ids[4]))
                  .toString(),
              QStringLiteral("1009"));
    EXPECT_EQ(Scalar(*other, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id = %1").arg(ids[5]))
                  .toString(),
              QStringLiteral("5"));
    ASSERT_EQ(guardConnections.size(), 1);
    EXPECT_NE(*guardConnections.begin(), &dm->conMainConnection) << "the guard checks on the thread's connection";
    EXPECT_EQ(guardOnTestThread.load(), 0) << "the guard runs on the writer's thread";
    // While one batch is in flight the next one gathers what comes meanwhile.
    EXPECT_GE(dm->Writer().Commits(), 2);
}

TEST_P(WriterThread, AStatementOnTheMainConnectionWaitsForTheBatchInFlight)
{
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 40; ++i)
            ASSERT_GT(dm->StoreMeasure(QString::number(i), 1 + i % 5, 2, T0.addSecs(round * 100 + i)), 0);
        // The commit timer hands the batch to the thread; the next statement on the
        // main connection must see its rows, and the observers have heard of them.
        time.advance(dm->Writer().CommitDelayMs());
        TpSQLQuery count(&dm->conMainConnection, QStringLiteral("SELECT COUNT(*) FROM Measure"));
        ASSERT_TRUE(count.Open());
        EXPECT_EQ(count.Value(0).toInt(), 40 * (round + 1)) << "round " << round;
        EXPECT_EQ(told.size(), 40 * (round + 1)) << "round " << round;
    }
}

TEST_P(WriterThread, ARefusalOfTheGuardOnTheThreadSpoolsTheRowsAndFencesTheWriter)
{
    ASSERT_TRUE(dm->AttachSpool(home.file(QStringLiteral("spool")), {}));
    std::atomic<int> runs{0};
    dm->Writer().SetCommitGuard([&](TpSQLConnection& c, QString* e, bool* stale) {
        // A real check on the connection it is given: the transaction is open there.
        TpSQLQuery q(&c, QStringLiteral("SELECT COUNT(*) FROM Measure"));
        q.BypassBarrier = true;
        if (!q.Open(e))
            return false;
        if (++runs <= 2)
            return true;
        *e = QStringLiteral("epoch 3 is not the current 4");
        *stale = true;
        return false;
    });
    QStringList staleTold;
    dm->Writer().SetStaleHandler([&](const QString& e) { staleTold << e; });
    // Three batches of 50, each committed before the next is written.
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 50; ++i)
            ASSERT_GT(dm->StoreMeasure(QString::number(i), 1, 1, T0.addSecs(batch * 50 + i)), 0);
        time.advance(100);
        ASSERT_TRUE(waitFor([&] { return dm->Writer().UncommittedWrites() == 0 || dm->Writer().Fenced(); }, 20000));
    }
    ASSERT_TRUE(dm->Writer().Fenced());
    dm->Writer().WaitForThread();
    EXPECT_EQ(staleTold, QStringList{QStringLiteral("epoch 3 is not the current 4")});
    EXPECT_EQ(rows(), 100) << "the two batches the guard let through";
    EXPECT_EQ(told.size(), 100);
    ASSERT_NE(dm->Spool(), nullptr);
    EXPECT_EQ(dm->Spool()->PendingRecords(), 50) << "the refused batch waits in the spool";
    EXPECT_EQ(dm->Writer().DroppedWrites(), 0);
    // Writes go on into the spool while fenced.
    ASSERT_EQ(dm->StoreMeasure(QStringLiteral("x"), 1, 1, T0.addSecs(500)), 0);
    EXPECT_EQ(dm->Spool()->PendingRecords(), 51);
    EXPECT_EQ(rows(), 100);
}

CVX_BOTH_ENGINES(WriterThread);

// The local file's ids come from the writer's counter; a row another program put into
// the table under an id the counter gave is found when the batch starts, reported, and
// the other rows are stored.
TEST_F(StoreTest, TheThreadFindsAnIdTakenBehindTheCountersBackAndStoresTheOtherRows)
{
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    ManualTimeService time;
    TfDM dm(time);
    dm.Writer().SetOwnThread(true);
    ASSERT_TRUE(dm.OpenMainConnection(db.connectionString()));
    shellState().DbConnected = true;
    const qint64 first = dm.StoreMeasure(QStringLiteral("1"), 1, 1, T0);
    ASSERT_GT(first, 0);
    // Committed by the thread; nothing else ran on the main connection since.
    time.advance(100);
    ASSERT_TRUE(waitFor([&] { return dm.Writer().CommittedWrites() == 1; }, 20000));
    auto other = db.open(QStringLiteral("conOther"));
    // Not through the main connection: the counter does not know.
    db.exec(QStringLiteral("INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                           "Measure_datetime) VALUES (%1, 'foreign', 9, 1, '2024-01-01 10:00:00')")
                .arg(first + 1));
    const qint64 second = dm.StoreMeasure(QStringLiteral("2"), 1, 1, T0.addSecs(1));
    EXPECT_EQ(second, first + 1) << "the counter went on from its own last id";
    newLogLines();
    ASSERT_TRUE(dm.FlushMeasurements());
    const QStringList lines = newLogLines();
    EXPECT_TRUE(lines.join(u'\n').contains(
        QStringLiteral("Measure_id %1 was given, but the table's largest id is %1 already").arg(first + 1)))
        << lines.join(u'\n').toStdString();
    // The row whose id was taken cannot be stored under it: it is reported, not silently lost.
    EXPECT_TRUE(lines.join(u'\n').contains(Fmt("errMeasurementRefused", second, 1, 1, QString())))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(Scalar(*other, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id = %1").arg(second))
                  .toString(),
              QStringLiteral("foreign"));
    // Later rows get ids above the foreign one and are stored.
    const qint64 third = dm.StoreMeasure(QStringLiteral("3"), 1, 1, T0.addSecs(2));
    EXPECT_GT(third, first + 1);
    ASSERT_TRUE(dm.FlushMeasurements());
    EXPECT_EQ(Scalar(*other, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id = %1").arg(third))
                  .toString(),
              QStringLiteral("3"));
    EXPECT_EQ(Scalar(*other, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), 3);
}

// On the local file the checkpointer watches the thread's connection: the log is rewound
// there, between two of its batches, and stays within its limit and one commit.
TEST_F(StoreTest, TheLogIsRewoundBetweenTheThreadsBatches)
{
    constexpr qint64 Limit = 1024 * 1024;
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    ManualTimeService time;
    TfDM dm(time);
    dm.SetWalLimitBytes(Limit);
    dm.Writer().SetOwnThread(true);
    ASSERT_TRUE(dm.OpenMainConnection(db.connectionString()));
    shellState().DbConnected = true;
    const QString walPath = db.path() + QStringLiteral("-wal");
    qint64 written = 0;
    qint64 logged = 0;
    qint64 largestFile = 0;
    qint64 largestCommit = 0;
    for (int round = 0; logged < 20 * Limit; ++round) {
        ASSERT_LT(round, 2000) << "the thread's commits never reached the checkpointer";
        const qint64 before = dm.Checkpointer()->LogBytes();
        for (int i = 0; i < 200; ++i, ++written)
            ASSERT_GT(dm.StoreMeasure(QString::number(written), 1 + written % 50, 1, T0.addSecs(written)), 0);
        // Through the thread, and back.
        ASSERT_TRUE(dm.FlushMeasurements());
        const qint64 after = dm.Checkpointer()->LogBytes();
        const qint64 commit = after >= before ? after - before : after;
        logged += commit;
        largestCommit = qMax(largestCommit, commit);
        largestFile = qMax(largestFile, QFileInfo(walPath).size());
    }
    const WalCheckpointer& w = *dm.Checkpointer();
    EXPECT_GE(w.Rewinds(), 10);
    ASSERT_GT(largestCommit, 0);
    const qint64 bound = Limit + (1 + w.LongestPartialRun()) * largestCommit;
    EXPECT_LE(largestFile, bound) << "largest commit " << largestCommit << ", rewinds " << w.Rewinds();
    auto check = db.open(QStringLiteral("conCheck"));
    EXPECT_EQ(Scalar(*check, QStringLiteral("SELECT COUNT(*) FROM Measure")).toLongLong(), written);
}

} // namespace
} // namespace cvx::test
