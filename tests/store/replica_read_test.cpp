// History reads from a PostgreSQL streaming replica: a primary and its replica started
// here (pg_basebackup -R), the data module recording on the primary, history reads opened
// the way graphs, exports and the history API open them. The replica is proved to be the
// one read by pausing its replay: what it has not replayed yet is not in the answer.

#include "pg_replica_pair.h"
#include "platform/manual_time_service.h"
#include "store/data_module.h"
#include "store/history_route.h"
#include "store/measure_history.h"
#include "store_fixture.h"

#include <QRegularExpression>

#include <algorithm>

namespace cvx::test {
namespace {

const QDateTime T0(QDate(2024, 3, 1), QTime(10, 0, 0));
const QString Database = QStringLiteral("cvx_replica_reads");
constexpr int Sensor = 7;

class ReplicaReads : public StoreTest {
protected:
    static void SetUpTestSuite()
    {
        pair_ = new PgReplicaPair;
        if (!pair_->Start())
            return;
        TpSQLConnection admin(QStringLiteral("conAdmin"));
        admin.SQLLoggingDisabled = true;
        admin.ConnectionString = pair_->PrimaryConnectionString();
        QString error;
        if (!admin.Open(&error)) {
            setUpError_ = error;
            return;
        }
        TpSQLCommand create(&admin, QStringLiteral("CREATE DATABASE %1 ENCODING 'UTF8'").arg(Database));
        if (!create.Execute(nullptr, &error))
            setUpError_ = error;
    }
    static void TearDownTestSuite()
    {
        delete pair_;
        pair_ = nullptr;
    }

    void SetUp() override
    {
        StoreTest::SetUp();
        ASSERT_TRUE(pair_->error().isEmpty()) << pair_->error().toStdString();
        ASSERT_TRUE(setUpError_.isEmpty()) << setUpError_.toStdString();
        ASSERT_TRUE(pair_->StartReplica()) << pair_->error().toStdString();
        if (!schemaBuilt_) {
            BuildFreshServer(primary());
            ASSERT_FALSE(HasFatalFailure());
            schemaBuilt_ = true;
        }
        dm = std::make_unique<TfDM>(time);
        QString error;
        ASSERT_TRUE(dm->OpenMainConnection(primary(), &error)) << error.toStdString();
        shellState().DbConnected = true;
        // Replay left paused by a failed test would spoil the next.
        resumeReplay();
        ASSERT_TRUE(waitFor([&] { return replicaRows() == primaryRows(); }, 20000))
            << "the replica does not follow the primary";
    }
    void TearDown() override
    {
        if (dm) {
            dm->HistoryRoute().Clear();
            dm->CloseMainConnection();
            dm.reset();
        }
        StoreTest::TearDown();
    }

    static QString primary() { return pair_->PrimaryConnectionString(Database); }
    static QString replica() { return pair_->ReplicaConnectionString(Database); }
    HistoryReadRoute& route() { return dm->HistoryRoute(); }

    static QVariant scalarOn(const QString& connectionString, const QString& sql)
    {
        TpSQLConnection c(QStringLiteral("conProbe"));
        c.SQLLoggingDisabled = true;
        c.ConnectionTimeout = 2;
        c.ConnectionString = connectionString;
        if (!c.Open())
            return QVariant();
        return Scalar(c, sql);
    }
    static qint64 primaryRows()
    {
        return scalarOn(primary(), QStringLiteral("SELECT COUNT(*) FROM Measure")).toLongLong();
    }
    static qint64 replicaRows()
    {
        const QVariant v = scalarOn(replica(), QStringLiteral("SELECT COUNT(*) FROM Measure"));
        return v.isValid() ? v.toLongLong() : -1;
    }
    static void pauseReplay() { scalarOn(replica(), QStringLiteral("SELECT pg_wal_replay_pause()")); }
    static void resumeReplay() { scalarOn(replica(), QStringLiteral("SELECT pg_wal_replay_resume()")); }

    // Recording: rows through the data module's writer, committed on the primary.
    void record(int rows)
    {
        for (int i = 0; i < rows; ++i) {
            dm->StoreMeasure(QString::number(200 + next_), Sensor, 1, T0.addSecs(60 * next_));
            ++next_;
        }
        time.advance(dm->Writer().CommitDelayMs());
        ASSERT_EQ(dm->Writer().UncommittedWrites(), 0);
        ASSERT_FALSE(dm->Writer().Broken());
    }

    // A history read opened as the graph and the history API open theirs: the rows it saw
    // and the server it read from.
    struct Read {
        qint64 rows = -1;
        QString from;
    };
    Read readHistory()
    {
        std::unique_ptr<TpSQLConnection> reader = dm->conMainConnection.Clone();
        reader->Name = QStringLiteral("conGraph");
        Read out;
        QString error;
        if (!OpenHistoryReader(*reader, &error)) {
            ADD_FAILURE() << "no reader: " << error.toStdString();
            return out;
        }
        out.from = reader->ConnectionString;
        HistoryRequest r;
        r.sensorId = Sensor;
        r.measureType = 1;
        r.from = T0.addSecs(-3600);
        r.to = T0.addDays(30);
        r.buckets = 10;
        r.dbPassword = ReadMeasurePassword(*reader);
        MeasureHistory h;
        EXPECT_TRUE(ReadMeasureHistory(*reader, r, &h, &error)) << error.toStdString();
        out.rows = h.rows;
        return out;
    }

    // One scheduled check on virtual time, its outcome applied.
    void check()
    {
        const quint64 before = route().ChecksApplied();
        time.advance(HistoryReadRoute::CheckIntervalMs);
        ASSERT_TRUE(waitFor([&] { return route().ChecksApplied() > before; }, 15000)) << "no check ran";
    }
    void checkUntil(HistoryReadRoute::State wanted, int maxChecks = 40)
    {
        for (int i = 0; i < maxChecks && route().CurrentState() != wanted; ++i) {
            check();
            if (route().CurrentState() != wanted)
                waitForEvents(100);  // the database's clock, not ours, must move on
        }
        ASSERT_EQ(int(route().CurrentState()), int(wanted));
    }
    void configure(int maxLagSeconds)
    {
        route().Configure(primary(), replica(), maxLagSeconds);
        ASSERT_TRUE(waitFor([&] { return route().ChecksApplied() > 0; }, 15000));
        checkUntil(HistoryReadRoute::State::InUse);
    }
    static int count(const QStringList& lines, const QString& line) { return int(lines.count(line)); }
    // Lines of the catalogue message key, whatever its arguments.
    static int countOf(const QStringList& lines, const char* key)
    {
        QString pattern = QRegularExpression::escape(Msg(key));
        pattern.replace(QStringLiteral("\\%s"), QStringLiteral(".*")).replace(QStringLiteral("\\%d"), QStringLiteral(".*"));
        const QRegularExpression re(QStringLiteral("^") + pattern + QStringLiteral("$"));
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return re.match(l).hasMatch(); }));
    }

    static PgReplicaPair* pair_;
    static QString setUpError_;
    static bool schemaBuilt_;
    static int next_;
    ManualTimeService time;
    std::unique_ptr<TfDM> dm;
};

PgReplicaPair* ReplicaReads::pair_ = nullptr;
QString ReplicaReads::setUpError_;
bool ReplicaReads::schemaBuilt_ = false;
int ReplicaReads::next_ = 0;

TEST_F(ReplicaReads, HistoryReadsGoToTheReplicaWhileRecordingStaysOnThePrimary)
{
    newLogLines();
    configure(HistoryReadRoute::DefaultMaxLagSeconds);
    EXPECT_EQ(count(newLogLines(), Fmt("msgReplicaInUse", MaskPassword(replica()))), 1);
    record(20);
    ASSERT_TRUE(waitFor([&] { return replicaRows() == primaryRows(); }, 20000));
    const qint64 replicated = primaryRows();

    // Replay held: what the primary records now reaches the replica's WAL but not its tables.
    pauseReplay();
    record(15);
    EXPECT_EQ(primaryRows(), replicated + 15) << "recording goes on on the primary";
    const Read held = readHistory();
    EXPECT_EQ(held.from, replica());
    EXPECT_EQ(held.rows, replicated) << "the read saw the replica's tables, not the primary's";
    // Within the limit (60 s) a paused replica stays in use: one check more changes nothing.
    check();
    EXPECT_EQ(int(route().CurrentState()), int(HistoryReadRoute::State::InUse));

    resumeReplay();
    ASSERT_TRUE(waitFor([&] { return readHistory().rows == replicated + 15; }, 20000));
    EXPECT_EQ(readHistory().from, replica());
    // The writer never touched the replica: every row is the primary's.
    EXPECT_EQ(dm->conMainConnection.ConnectionString, primary());
}

TEST_F(ReplicaReads, AReplicaLaggingPastTheLimitIsSkippedAndUsedAgainWhenItCatchesUp)
{
    configure(1);
    newLogLines();
    pauseReplay();
    record(3);
    checkUntil(HistoryReadRoute::State::Lagging);
    // Further checks while it lags: no more lines.
    check();
    check();
    EXPECT_EQ(int(route().CurrentState()), int(HistoryReadRoute::State::Lagging));
    const QStringList lines = newLogLines();
    EXPECT_EQ(countOf(lines, "msgReplicaLagging"), 1) << lines.join('\n').toStdString();
    const Read skipped = readHistory();
    EXPECT_EQ(skipped.from, primary());
    EXPECT_EQ(skipped.rows, primaryRows()) << "the primary has every row";

    resumeReplay();
    checkUntil(HistoryReadRoute::State::InUse);
    EXPECT_EQ(count(newLogLines(), Fmt("msgReplicaInUse", MaskPassword(replica()))), 1);
    const Read back = readHistory();
    EXPECT_EQ(back.from, replica());
    EXPECT_EQ(back.rows, primaryRows());
}

TEST_F(ReplicaReads, AnIdlePrimaryDoesNotMakeACaughtUpReplicaLag)
{
    configure(1);
    record(2);
    ASSERT_TRUE(waitFor([&] { return replicaRows() == primaryRows(); }, 20000));
    newLogLines();
    // Nothing recorded for longer than the limit: the last replayed transaction grows old.
    waitForEvents(1500);
    const double age = scalarOn(replica(), QStringLiteral("SELECT EXTRACT(EPOCH FROM (now() - "
                                                          "pg_last_xact_replay_timestamp()))"))
                           .toDouble();
    ASSERT_GT(age, 1.0) << "the transaction age alone would call it lagging";
    check();
    check();
    EXPECT_EQ(int(route().CurrentState()), int(HistoryReadRoute::State::InUse));
    EXPECT_EQ(countOf(newLogLines(), "msgReplicaLagging"), 0);
    EXPECT_EQ(readHistory().from, replica());

    TpSQLConnection p(QStringLiteral("conPrimary")), r(QStringLiteral("conReplica"));
    p.ConnectionString = primary();
    r.ConnectionString = replica();
    ASSERT_TRUE(p.Open() && r.Open());
    const ReplicaHealth h = MeasureReplica(r, PrimaryWalPosition(p));
    EXPECT_TRUE(h.reachable);
    EXPECT_TRUE(h.standby);
    EXPECT_TRUE(h.caughtUp);
    EXPECT_EQ(h.lagSeconds, 0.0);
}

TEST_F(ReplicaReads, AStoppedReplicaFallsBackToThePrimaryWithOneLogLine)
{
    configure(HistoryReadRoute::DefaultMaxLagSeconds);
    newLogLines();
    ASSERT_TRUE(pair_->StopReplica());
    // The next read finds it down before any check does, and reads the primary.
    record(5);
    const Read fallback = readHistory();
    EXPECT_EQ(fallback.from, primary());
    EXPECT_EQ(fallback.rows, primaryRows());
    EXPECT_EQ(int(route().CurrentState()), int(HistoryReadRoute::State::Down));
    // Checks and reads while it stays down: recording goes on, no more lines.
    for (int i = 0; i < 3; ++i) {
        check();
        record(2);
        EXPECT_EQ(readHistory().from, primary());
    }
    const QStringList lines = newLogLines();
    EXPECT_EQ(countOf(lines, "msgReplicaDown"), 1) << lines.join('\n').toStdString();
    EXPECT_EQ(countOf(lines, "msgReplicaInUse"), 0);

    ASSERT_TRUE(pair_->StartReplica()) << pair_->error().toStdString();
    checkUntil(HistoryReadRoute::State::InUse);
    EXPECT_EQ(count(newLogLines(), Fmt("msgReplicaInUse", MaskPassword(replica()))), 1);
    ASSERT_TRUE(waitFor([&] { return readHistory().rows == primaryRows(); }, 20000));
    EXPECT_EQ(readHistory().from, replica());
}

TEST_F(ReplicaReads, APrimaryNamedAsItsOwnReplicaIsNoStandbyAndIsNotUsed)
{
    newLogLines();
    route().Configure(primary(), primary() + QStringLiteral("Application Name=self;"), 60);
    ASSERT_TRUE(waitFor([&] { return route().ChecksApplied() > 0; }, 15000));
    EXPECT_EQ(int(route().CurrentState()), int(HistoryReadRoute::State::NotStandby));
    EXPECT_EQ(readHistory().from, primary());
    EXPECT_EQ(count(newLogLines(), Fmt("msgReplicaNotStandby", MaskPassword(route().Replica()))), 1);
}

} // namespace
} // namespace cvx::test
