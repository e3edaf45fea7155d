// The measurement writer with its spool against a real PostgreSQL server that goes
// away (it stops accepting connections and drops the open ones) and comes back:
// writes wait on disk, the reconnect backs off, the spool is written once, oldest
// first, with live writes going on between its batches; a drain killed at random
// moments still stores every row exactly once.

#include "platform/manual_time_service.h"
#include "shell/warnings.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/pg_session.h"
#include "store/schema_additions.h"
#include "store/connection_string.h"
#include "store/sql_query.h"
#include "store_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

namespace cvx::test {
namespace {

// Virtual time starts on 2024.01.01; the rows are younger than the spool's age limit.
const QDateTime T0(QDate(2024, 1, 1), QTime(10, 0, 0));

class SpoolWriter : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
        db = std::make_unique<TestDatabase>(DbEngine::PostgreSql);
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        admin = db->open(QStringLiteral("conAdmin"));
        dbName = Scalar(*admin, QStringLiteral("SELECT current_database()")).toString();
    }
    void TearDown() override
    {
        if (admin)
            serverAway(false);
        dm.reset();
        admin.reset();
        db.reset();
        StoreTest::TearDown();
    }
    // The server refuses new connections to the database and drops the open ones.
    void serverAway(bool away)
    {
        // From the server's own database: none may disallow connections to the one it is in.
        TpSQLConnection server(QStringLiteral("conServer"));
        server.ConnectionString = TestPgServer();
        ASSERT_TRUE(server.Open());
        TpSQLQuery q(&server, QStringLiteral("ALTER DATABASE \"%1\" WITH ALLOW_CONNECTIONS %2")
                                      .arg(dbName, away ? QStringLiteral("false") : QStringLiteral("true")));
        ASSERT_TRUE(q.ExecSQL());
        if (away)
            Scalar(*admin, QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                                          "datname = current_database() AND pid <> pg_backend_pid()"));
    }
    void openModule()
    {
        dm = std::make_unique<TfDM>(time);
        dm->conMainConnection.SQLLoggingDisabled = true;
        ASSERT_TRUE(dm->AttachSpool(home.file(QStringLiteral("spool")), {}));
        QString error;
        ASSERT_TRUE(dm->OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
        shellState().DbConnected = true;
    }
    int count(const QString& where = QString())
    {
        return Scalar(*admin, QStringLiteral("SELECT COUNT(*) FROM Measure ") + where).toInt();
    }
    int resetsLogged() const
    {
        int n = 0;
        for (const QString& l : log.lines())
            n += l.startsWith(QStringLiteral("ResetConnection exception: ")) ? 1 : 0;
        return n;
    }

    ManualTimeService time;
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> admin;
    std::unique_ptr<TfDM> dm;
    QString dbName;
};

// Another statement on the main connection finds the session gone before the writer
// does: the writer's next measurement must still start the reconnection, not wait
// silently for one nobody asked for.
TEST_F(SpoolWriter, ASessionLostUnderAnotherStatementStillStartsTheReconnection)
{
    openModule();
    const qint64 a = dm->StoreMeasure(QStringLiteral("100"), 1, 1, T0);
    time.advance(100);
    ASSERT_EQ(count(), 1);

    serverAway(true);
    TpSQLQuery other(&dm->conMainConnection, QStringLiteral("SELECT COUNT(*) FROM Probe"));
    EXPECT_FALSE(other.Open());
    ASSERT_FALSE(dm->conMainConnection.Connected());
    EXPECT_EQ(dm->StoreMeasure(QStringLiteral("200"), 2, 1, T0.addSecs(1)), 0);
    EXPECT_TRUE(dm->Writer().Broken());
    EXPECT_TRUE(log.contains(QStringLiteral("Hiba történt az új mérési rekord hozzáadásakor: ")));
    EXPECT_GE(resetsLogged(), 1) << "no reconnection was tried";

    serverAway(false);
    for (int i = 0; i < 40 && dm->Writer().UncommittedWrites() > 0; ++i)
        time.advance(1000);
    EXPECT_FALSE(dm->Writer().Broken());
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(count(QStringLiteral("WHERE Measure_id = %1").arg(a)), 1);
    EXPECT_EQ(count(QStringLiteral("WHERE Probe_id = 2 AND Measure_value = '200'")), 1);
}

TEST_F(SpoolWriter, AnOutageIsSpooledAndStoredOnceWhenTheServerIsBack)
{
    openModule();
    const qint64 a = dm->StoreMeasure(QStringLiteral("100"), 1, 1, T0);
    time.advance(100);
    ASSERT_EQ(count(), 1);
    const qint64 b = dm->StoreMeasure(QStringLiteral("200"), 2, 1, T0);
    ASSERT_GT(b, a);

    serverAway(true);
    const qint64 failedAt = time.tickMs() + 20; // the batch's commit
    time.advance(100); // the commit of b fails: b goes to the spool with its id
    EXPECT_TRUE(dm->Writer().Broken());
    EXPECT_TRUE(dm->OfflineSince().isValid());
    EXPECT_TRUE(dm->Spool()->HoldsId(b));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(dm->StoreMeasure(QString::number(1000 + i), 3, 1, T0.addSecs(i)), 0);
    dm->UpdateMeasureRow(b, QStringLiteral("201"), 1, 2);
    // Within a second everything is on disk.
    EXPECT_GT(dm->Spool()->Queued(), 0);
    time.advance(1000);
    EXPECT_EQ(dm->Spool()->Queued(), 0);
    EXPECT_EQ(dm->Writer().UncommittedWrites(), 102);
    EXPECT_TRUE(dm->SpoolStatusLine().contains(QStringLiteral("102 mérési adat"))) << dm->SpoolStatusLine().toStdString();

    // Retries back off: 1, 2, 4, 8, 16 s, then every 30 s.
    std::vector<qint64> at;
    int seen = resetsLogged();
    for (int step = 0; step < 1200; ++step) {
        time.advance(100);
        if (resetsLogged() > seen) {
            seen = resetsLogged();
            at.push_back(time.tickMs());
        }
    }
    ASSERT_GE(at.size(), 6u);
    // The first try at once, then after 1 s and 2 s (before the watch began) ...
    EXPECT_NEAR(double(at[0] - failedAt), 1000.0 + 2000.0, 100.0);
    const qint64 expected[] = {4000, 8000, 16000, 30000, 30000};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_NEAR(double(at[i + 1] - at[i]), double(expected[i]), 100.0) << "retry " << i;
    EXPECT_EQ(count(), 1);

    serverAway(false);
    time.advance(30000);
    for (int i = 0; i < 100 && dm->Writer().UncommittedWrites() > 0; ++i)
        time.advance(10);
    EXPECT_FALSE(dm->Writer().Broken());
    EXPECT_EQ(dm->Writer().UncommittedWrites(), 0);
    EXPECT_FALSE(dm->OfflineSince().isValid());
    EXPECT_EQ(count(), 102);
    EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id=%1").arg(b)).toString(),
              QStringLiteral("201"));
    EXPECT_EQ(count(QStringLiteral("WHERE Probe_id=3")), 100);
    EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT COUNT(DISTINCT Measure_value) FROM Measure WHERE Probe_id=3")).toInt(),
              100);
    EXPECT_TRUE(log.contains(QStringLiteral("a helyi tárolóból")) || log.contains(QStringLiteral("A helyi tárolóból")));
    EXPECT_TRUE(QDir(home.file(QStringLiteral("spool"))).entryList({QStringLiteral("*.seg")}).isEmpty());
}

TEST_F(SpoolWriter, LiveRowsAreStoredBetweenTheDrainsBatchesAndUpdatesFollowTheirSpooledRow)
{
    {
        MeasureSpool spool(home.file(QStringLiteral("spool")), time);
        ASSERT_TRUE(spool.Open());
        for (int i = 0; i < 5000; ++i) {
            SpoolRecord r;
            r.id = i == 4999 ? 900000 : 0;
            r.probeId = 1;
            r.measureTypeCode = 1;
            r.time = T0.addSecs(i);
            r.value = QString::number(i);
            spool.Append(r);
        }
        ASSERT_TRUE(spool.Sync());
    }
    dm = std::make_unique<TfDM>(time);
    dm->Writer().SetDrainBatch(500);
    dm->Writer().SetDrainPauseMs(5);
    ASSERT_TRUE(dm->AttachSpool(home.file(QStringLiteral("spool")), {}));
    ASSERT_TRUE(dm->OpenMainConnection(db->connectionString()));
    shellState().DbConnected = true;
    EXPECT_TRUE(dm->Writer().Draining());
    time.advance(5); // one batch
    // A live row and an update of the spooled row that still waits.
    const qint64 live = dm->StoreMeasure(QStringLiteral("77"), 2, 1, T0);
    ASSERT_GT(live, 0);
    dm->UpdateMeasureRow(900000, QStringLiteral("updated"), 1, 1);
    time.advance(25);
    EXPECT_EQ(count(QStringLiteral("WHERE Probe_id=2")), 1) << "the live row is not held back by the drain";
    EXPECT_LT(count(QStringLiteral("WHERE Probe_id=1")), 5000);
    for (int i = 0; i < 200 && dm->Writer().UncommittedWrites() > 0; ++i)
        time.advance(5);
    EXPECT_EQ(dm->Writer().UncommittedWrites(), 0);
    EXPECT_EQ(count(QStringLiteral("WHERE Probe_id=1")), 5000);
    EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id=900000")).toString(),
              QStringLiteral("updated"));
}

// A replayed batch (a crash between its commit and the spool's acknowledgement) finds
// some of its ids in the table: those are skipped, the others stored, each once; the
// batch goes through the session's bulk path, not row by row.
TEST_F(SpoolWriter, ABatchWhoseIdsArePartlyStoredAlreadyStoresTheRestOnce)
{
    {
        MeasureSpool spool(home.file(QStringLiteral("spool")), time);
        ASSERT_TRUE(spool.Open());
        for (int i = 0; i < 3000; ++i) {
            SpoolRecord r;
            r.id = 500000 + i;
            r.probeId = 5;
            r.measureTypeCode = 1;
            r.time = T0.addSecs(i);
            r.value = QString::number(i);
            spool.Append(r);
        }
        ASSERT_TRUE(spool.Sync());
    }
    // Every tenth row reached the database before the crash.
    Scalar(*admin, QStringLiteral("INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                  "Measure_datetime) SELECT 500000 + g, 'stored', 5, 1, now() FROM "
                                  "generate_series(0, 2999, 10) g RETURNING 1"));
    ASSERT_EQ(count(), 300);
    openModule();
    EXPECT_TRUE(PgSessionAvailable(dm->conMainConnection)) << "the drain must use COPY, not one statement a row";
    for (int i = 0; i < 200 && dm->Writer().UncommittedWrites() > 0; ++i)
        time.advance(5);
    EXPECT_EQ(dm->Writer().UncommittedWrites(), 0);
    EXPECT_EQ(count(), 3000);
    EXPECT_EQ(count(QStringLiteral("WHERE Measure_value = 'stored'")), 300);
    EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT COUNT(DISTINCT Measure_id) FROM Measure")).toInt(), 3000);
    EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id = 500001")).toString(),
              QStringLiteral("1"));
}

// Rows spooled for one installation wait while the server answers with another
// installation's database (another installation key): nothing goes into it, one log
// line says why; back to its own database, they are all stored once.
TEST_F(SpoolWriter, AnotherInstallationsDatabaseIsRefusedAndNothingIsDrainedIntoIt)
{
    ASSERT_TRUE(UpgradeAdditions(*admin)); // as the start's check does: the installation key
    openModule();
    ASSERT_FALSE(dm->Spool()->Owner().isEmpty());
    const QString key = Scalar(*admin, QStringLiteral("SELECT cfg_value FROM Global_settings WHERE "
                                                      "Cfg_key = 'Installation_key'"))
                            .toString();
    ASSERT_FALSE(key.isEmpty());
    serverAway(true);
    for (int i = 0; i < 50; ++i)
        dm->StoreMeasure(QString::number(i), 4, 1, T0.addSecs(i));
    time.advance(1100);
    ASSERT_EQ(dm->Writer().UncommittedWrites(), 50);
    auto setKey = [&](const QString& k) {
        TpSQLQuery q(admin.get(), QStringLiteral("UPDATE Global_settings SET cfg_value = :k WHERE Cfg_key = "
                                                 "'Installation_key'"));
        q.SetParam(QStringLiteral("k"), k);
        ASSERT_TRUE(q.ExecSQL());
    };
    setKey(QStringLiteral("00112233445566778899aabbccddeeff"));
    serverAway(false);
    time.advance(35000);
    for (int i = 0; i < 40; ++i)
        time.advance(1000);
    EXPECT_EQ(count(QStringLiteral("WHERE Probe_id=4")), 0) << "nothing may go into another installation's database";
    EXPECT_EQ(dm->Writer().UncommittedWrites(), 50);
    int refusals = 0;
    for (const QString& l : log.lines())
        refusals += l.contains(QStringLiteral("másik telepítéshez tartozik")) ? 1 : 0;
    EXPECT_EQ(refusals, 1) << log.lines().join(u'\n').toStdString();

    setKey(key);
    time.advance(31000);
    for (int i = 0; i < 200 && dm->Writer().UncommittedWrites() > 0; ++i)
        time.advance(10);
    EXPECT_EQ(dm->Writer().UncommittedWrites(), 0);
    EXPECT_EQ(count(QStringLiteral("WHERE Probe_id=4")), 50);
    EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT COUNT(DISTINCT Measure_value) FROM Measure WHERE Probe_id=4")).toInt(),
              50);
}

// The drain of a large spool, killed with SIGKILL at random moments (a table of seeds):
// every row ends up in the database exactly once.
class DrainKill : public SpoolWriter, public ::testing::WithParamInterface<quint32> {};

TEST_P(DrainKill, EveryRowIsStoredExactlyOnce)
{
    const int rows = 1000000;
    const QString helper = QDir(binDir()).filePath(QStringLiteral("store_spool_drainer"));
    ASSERT_TRUE(QFile::exists(helper)) << helper.toStdString();
    QRandomGenerator rng(GetParam());
    int kills = 0;
    bool drained = false;
    for (int run = 0; run < 12 && !drained; ++run) {
        QProcess child;
        QStringList args{db->connectionString(), home.path()};
        if (run == 0)
            args << QString::number(rows);
        child.start(helper, args);
        ASSERT_TRUE(child.waitForStarted(10000));
        QByteArray out;
        // Wait until the drain has begun, then kill at a random moment of it. Filling a
        // million rows takes a while on a busy machine: a kill before "draining" would cut
        // the spool short and count as a loss that never happened.
        QElapsedTimer waited;
        waited.start();
        while (!out.contains("draining") && !out.contains("drained") && waited.elapsed() < 300000
               && child.state() == QProcess::Running) {
            child.waitForReadyRead(200);
            out += child.readAllStandardOutput();
        }
        ASSERT_TRUE(out.contains("draining") || out.contains("drained"))
            << "run " << run << ": " << out.toStdString() << child.readAllStandardError().toStdString();
        if (run == 0) {
            ASSERT_TRUE(out.contains(QByteArray("draining ") + QByteArray::number(rows) + '\n')) << out.toStdString();
        }
        if (kills < 4 && !out.contains("drained")) {
            // Anywhere in the drain of a million rows, its first batch included.
            child.waitForFinished(int(rng.bounded(20, 6000)));
            if (child.state() == QProcess::Running) {
                child.kill();
                ++kills;
            }
        }
        child.waitForFinished(300000);
        out += child.readAllStandardOutput();
        drained = out.contains("drained");
        ASSERT_TRUE(drained || child.exitStatus() == QProcess::CrashExit)
            << out.toStdString() << child.readAllStandardError().toStdString();
    }
    ASSERT_TRUE(drained);
    EXPECT_GE(kills, 1);
    EXPECT_EQ(count(), rows);
    EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT COUNT(DISTINCT Measure_value) FROM Measure")).toInt(), rows);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DrainKill, ::testing::Values(1u, 7u, 42u));

} // namespace
} // namespace cvx::test

namespace cvx::test {
namespace {

// The local file on a full disk (a small file system the test mounts): commits fail
// with SQLITE_FULL and the spool cannot grow either; the rows wait in memory, the
// warning says the disk is full, and all of them are stored once space is freed.
class FullDisk : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        QProcess mount;
        mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                              QStringLiteral("size=2m,mode=0700"), QStringLiteral("tmpfs"), dir.path()});
        ASSERT_TRUE(mount.waitForFinished(10000));
        ASSERT_EQ(mount.exitCode(), 0) << "a small file system is needed (run as root): "
                                       << mount.readAllStandardError().toStdString();
        mounted = true;
    }
    void TearDown() override
    {
        dm.reset();
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), dir.path()});
        StoreTest::TearDown();
    }
    // Takes every free block of the file system.
    void fill()
    {
        QFile f(dir.filePath(QStringLiteral("filler")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
        const QByteArray block(4096, 'x');
        while (f.write(block) == block.size() && f.flush()) {
        }
        f.close();
    }

    QTemporaryDir dir;
    bool mounted = false;
    ManualTimeService time;
    std::unique_ptr<TfDM> dm;
};

TEST_F(FullDisk, RowsWaitWhileTheDiskIsFullAndAreStoredOnceSpaceIsFreed)
{
    const QString cs = LocalConnectionString(dir.filePath(QStringLiteral("corvalux.db")));
    QString error;
    ASSERT_TRUE(CreateLocalDatabase(cs, &error)) << error.toStdString();
    dm = std::make_unique<TfDM>(time);
    dm->conMainConnection.SQLLoggingDisabled = true;
    ASSERT_TRUE(dm->AttachSpool(dir.filePath(QStringLiteral("spool")), {}));
    ASSERT_TRUE(dm->OpenMainConnection(cs, &error)) << error.toStdString();
    shellState().DbConnected = true;
    dm->StoreMeasure(QStringLiteral("1"), 1, 1, T0);
    time.advance(100);
    ASSERT_FALSE(dm->Writer().Broken());

    fill();
    int stored = 1;
    const QString wide(200, u'7');
    for (int round = 0; round < 50 && !dm->Spool()->DiskFull(); ++round) {
        for (int i = 0; i < 50; ++i, ++stored)
            dm->StoreMeasure(wide + QString::number(stored), 1, 1, T0.addSecs(stored));
        time.advance(1100);
    }
    ASSERT_TRUE(dm->Spool()->DiskFull()) << "the disk never filled: " << log.lines().join(u'\n').toStdString();
    for (int i = 0; i < 50; ++i, ++stored)
        dm->StoreMeasure(wide + QString::number(stored), 1, 1, T0.addSecs(stored));
    time.advance(3000);
    EXPECT_TRUE(dm->Spool()->DiskFull());
    EXPECT_TRUE(log.contains(QStringLiteral("Megtelt a lemez"))) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(warningPanel().memo().join(u'\n').contains(QStringLiteral("Megtelt a lemez")));
    EXPECT_GT(dm->Writer().UncommittedWrites(), 50);

    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("filler"))));
    time.advance(31000);
    for (int i = 0; i < 100 && dm->Writer().UncommittedWrites() > 0; ++i)
        time.advance(10);
    EXPECT_FALSE(dm->Writer().Broken());
    EXPECT_EQ(dm->Writer().UncommittedWrites(), 0);
    EXPECT_FALSE(dm->Spool()->DiskFull());
    dm.reset();
    TpSQLConnection c(QStringLiteral("conCheck"));
    c.ConnectionString = cs;
    ASSERT_TRUE(c.Open());
    EXPECT_EQ(Scalar(c, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), stored);
    EXPECT_EQ(Scalar(c, QStringLiteral("SELECT COUNT(DISTINCT Measure_value) FROM Measure")).toInt(), stored);
}

} // namespace
} // namespace cvx::test
