// The recording master on the bad day, as real processes against a real PostgreSQL
// server and the simulator: the server refuses the database (it stops accepting
// connections and drops the open ones) while the master starts or runs, the master is
// killed in the middle, and when the server is back every measurement is there once.
#include "../net/net_fixture.h"
#include "../store/store_test_support.h"

#include "net/client_link.h"
#include "net/net_sockets.h"
#include "platform/qt_time_service.h"
#include "store/schema_additions.h"
#include "store/sql_query.h"
#include "corvalux_process.h"
#include "installation_rows.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

const char* kScenario = R"({
  "name": "spool-e2e",
  "interfaces": [
    {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
      {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}},
      {"name": "door", "address": 6, "type": 1, "values": {"T": 18.25}}]}
  ]})";

constexpr int RecordingMs = 1000;
// A row is due every second; an answer that comes a little early waits for the next
// poll, so two rows may lie up to two poll intervals and a bit apart.
constexpr qint64 MaxGapMs = 2 * RecordingMs + 1500;

class SpoolEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
        db = std::make_unique<TestDatabase>(DbEngine::PostgreSql);
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(sim.start(kScenario)) << sim.stderrText().toStdString();
        db->exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port("room")}),
                       Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4, .recordingMs = RecordingMs}),
                       Sensor({.id = 2, .name = "Door", .address = 6, .sensorType = 1, .recordingMs = RecordingMs}),
                       Setting("CSV_Log", "-1")}));
        admin = db->open(QStringLiteral("conAdmin"));
        dbName = Scalar(*admin, QStringLiteral("SELECT current_database()")).toString();
        master = std::make_unique<CorvaluxProcess>(db->connectionString());
    }
    void TearDown() override
    {
        if (master)
            master->stop();
        if (admin)
            serverAway(false);
    }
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
    // Real time passing while the master runs (its output keeps being read).
    void runFor(int ms) { master->waitFor(QStringLiteral("\x01 never printed"), 1, ms); }
    bool waitRows(int probe, int n)
    {
        for (int i = 0; i < 150; ++i) {
            if (Scalar(*admin, QStringLiteral("SELECT COUNT(*) FROM Measure WHERE Probe_id=%1").arg(probe)).toInt() >= n)
                return true;
            runFor(200);
        }
        return false;
    }

    // The stored times of one sensor's temperature, in order.
    QList<QDateTime> times(int probe)
    {
        TpSQLQuery q(admin.get(), QStringLiteral("SELECT Measure_datetime FROM Measure WHERE Probe_id=%1 AND "
                                                 "Measure_type_code=1 ORDER BY Measure_datetime")
                                      .arg(probe));
        EXPECT_TRUE(q.Open());
        QList<QDateTime> out;
        for (; !q.Eof(); q.Next())
            out << q.AsDateTime("Measure_datetime");
        return out;
    }
    // No time twice, and no gap wider than the recording allows inside [from, to].
    void expectCovered(int probe, const QDateTime& from, const QDateTime& to)
    {
        const QList<QDateTime> all = times(probe);
        QList<QDateTime> span;
        for (const QDateTime& t : all)
            if (t >= from.addMSecs(-MaxGapMs) && t <= to.addMSecs(MaxGapMs))
                span << t;
        ASSERT_GE(span.size(), 2) << "probe " << probe;
        EXPECT_LE(span.first(), from.addMSecs(MaxGapMs)) << "probe " << probe;
        EXPECT_GE(span.last(), to.addMSecs(-MaxGapMs)) << "probe " << probe;
        for (int i = 1; i < span.size(); ++i) {
            const qint64 gap = span[i - 1].msecsTo(span[i]);
            EXPECT_GT(gap, 0) << "probe " << probe << ": stored twice at " << span[i].toString().toStdString();
            EXPECT_LE(gap, MaxGapMs) << "probe " << probe << ": gap before " << span[i].toString().toStdString();
        }
        EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT COUNT(*) - COUNT(DISTINCT Measure_datetime) FROM Measure "
                                                "WHERE Probe_id=%1 AND Measure_type_code=1")
                                     .arg(probe))
                      .toInt(),
                  0)
            << "probe " << probe;
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> admin;
    QString dbName;
    VbtsimProcess sim;
    std::unique_ptr<CorvaluxProcess> master;
};

TEST_F(SpoolEndToEnd, AMasterStartedWhileTheServerIsDownMeasuresFromItsSnapshotAndStoresItAllLater)
{
    // A first run with the database leaves the snapshot of its configuration.
    ASSERT_TRUE(master->start());
    ASSERT_TRUE(waitRows(1, 4)) << master->output().toStdString();
    master->stop();
    const QString snapshot = master->homeFile(QStringLiteral("installation.snapshot.yaml"));
    ASSERT_TRUE(QFile::exists(snapshot));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(QFileInfo(snapshot).permissions() & others, QFileDevice::Permissions());
    EXPECT_TRUE(QFileInfo(snapshot).permissions().testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    EXPECT_TRUE(readFile(snapshot).contains(QStringLiteral("Rack")));

    serverAway(true);
    const qsizetype from = 0; // start() begins a new output
    const QDateTime down = QDateTime::currentDateTime();
    ASSERT_TRUE(master->start());
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("a legutóbb onnan betöltött beállításokkal"), from))
        << master->output().mid(from).toStdString();
    // A database server that comes up a minute after the computer, as after a power cut.
    runFor(60000);
    EXPECT_TRUE(master->output().mid(from).contains(QStringLiteral("Nincs adatbázis-kapcsolat")));
    const QDateTime up = QDateTime::currentDateTime();
    serverAway(false);
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("A helyi tárolóból"), from, 60000))
        << master->output().mid(from).toStdString();
    // The database holds the configuration the snapshot was made from: no restart.
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("nincs szükség újraindulásra"), from))
        << master->output().mid(from).toStdString();
    runFor(3000);
    EXPECT_FALSE(master->output().mid(from).contains(QStringLiteral("újraindulok az adatbázis beállításaival")));
    const QDateTime end = QDateTime::currentDateTime().addSecs(-2);
    master->stop();
    EXPECT_EQ(master->exitCode(), 0);
    SCOPED_TRACE(master->output().mid(from).toStdString());
    // From shortly after the start (the set-up takes a moment) to the end.
    for (int probe : {1, 2})
        expectCovered(probe, down.addSecs(3), end);
    (void)up;
}

TEST_F(SpoolEndToEnd, AKillDuringAnOutageLosesNothingMeasuredBeforeIt)
{
    ASSERT_TRUE(master->start());
    ASSERT_TRUE(waitRows(1, 3)) << master->output().toStdString();
    const QDateTime begin = QDateTime::currentDateTime();
    // A minute's outage: half of it before the kill, half after the new start.
    serverAway(true);
    runFor(30000);
    // The spool is synced once a second: what is older than that survives the kill.
    const QDateTime killed = QDateTime::currentDateTime();
    master->kill9();
    const qsizetype from = 0; // start() begins a new output
    ASSERT_TRUE(master->start());
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("a legutóbb onnan betöltött beállításokkal"), from))
        << master->output().mid(from).toStdString();
    runFor(30000);
    serverAway(false);
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("A helyi tárolóból"), from, 60000))
        << master->output().mid(from).toStdString();
    master->stop();
    SCOPED_TRACE(master->output().toStdString());
    for (int probe : {1, 2})
        expectCovered(probe, begin, killed.addMSecs(-1500));
}

// A sensor renamed in the database while the master measured from its snapshot: once
// the spool is written out, the master restarts on the database's configuration, and
// recording runs on through the restart.
TEST_F(SpoolEndToEnd, AConfigurationChangedDuringTheOutageIsTakenUpAfterTheDrain)
{
    ASSERT_TRUE(master->start());
    ASSERT_TRUE(waitRows(2, 3)) << master->output().toStdString();
    master->stop();

    serverAway(true);
    const QDateTime down = QDateTime::currentDateTime();
    const qsizetype from = 0;
    ASSERT_TRUE(master->start());
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("a legutóbb onnan betöltött beállításokkal"), from))
        << master->output().mid(from).toStdString();
    Scalar(*admin, QStringLiteral("UPDATE Probe SET Probe_name = 'Back door' WHERE Probe_id = 2 RETURNING 1"));
    runFor(5000);
    serverAway(false);
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("újraindulok az adatbázis beállításaival"), from, 90000))
        << master->output().mid(from).toStdString();
    const QDateTime restarted = QDateTime::currentDateTime();
    runFor(5000);
    const QDateTime end = QDateTime::currentDateTime().addSecs(-2);
    master->stop();
    EXPECT_EQ(master->exitCode(), 0);
    const QString out = master->output().mid(from);
    SCOPED_TRACE(out.toStdString());
    EXPECT_FALSE(out.contains(QStringLiteral("nincs szükség újraindulásra")));
    // The snapshot written after the restart holds the new name.
    EXPECT_TRUE(readFile(master->homeFile(QStringLiteral("installation.snapshot.yaml"))).contains(QStringLiteral("Back door")));
    for (int probe : {1, 2})
        expectCovered(probe, down.addSecs(3), end);
    EXPECT_GT(restarted, down);
}

// A client of the master (the link a client instance's windows are fed by) keeps getting
// fresh values while the master has no database.
TEST_F(SpoolEndToEnd, AClientKeepsReceivingLiveValuesThroughTheOutage)
{
    quint16 port = 0;
    for (int i = 0; i < 50 && port == 0; ++i) {
        const quint16 p = FreeLoopbackPort();
        QTcpServer next;
        if (p != 0 && next.listen(QHostAddress::LocalHost, quint16(p + 1)))
            port = p;
    }
    ASSERT_NE(port, 0);
    writeFile(master->homeFile(QStringLiteral("corvalux.ini")),
              QStringLiteral("[others]\none_instance_allowed=0\nTCPIP_PORT=%1\nLISTEN_ADDRESS=127.0.0.1\n"
                             "[CONNECTION]\nCONNECTION_STRING=%2\n")
                  .arg(port)
                  .arg(db->connectionString())
                  .toUtf8());
    ASSERT_TRUE(master->start());
    ASSERT_TRUE(waitRows(1, 2)) << master->output().toStdString();
    const QByteArray key = ReadInstallationKey(*admin);
    ASSERT_EQ(key.size(), 64);

    QtTimeService time;
    ProbeLists probes;
    ProbeBuilder b(probes);
    TProbe& iface = b.addInterface(1);
    b.addSensor(1, stTempHumidity, iface);
    b.addSensor(2, stCabledTemperature, iface);
    QDateTime newest;
    NetAcquisitionHooks acq;
    acq.setRemoteValue = [&](TProbe&, int, const QDateTime& at, double, bool, bool, bool) {
        if (!newest.isValid() || at > newest)
            newest = at;
    };
    TClientLink client(time, probes, qtNetSockets(), acq);
    client.SetCredentials({key, false});
    client.Open(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(waitFor([&] { return newest.isValid(); }, 30000)) << master->output().toStdString();

    serverAway(true);
    const QDateTime down = QDateTime::currentDateTime();
    ASSERT_TRUE(master->waitFor(QStringLiteral("Nincs adatbázis-kapcsolat"), 1, 30000)) << master->output().toStdString();
    // Values measured well after the database went away keep arriving.
    for (int second = 3; second <= 9; second += 3) {
        const QDateTime due = down.addSecs(second);
        ASSERT_TRUE(waitFor([&] { return newest.isValid() && newest >= due; }, 10000))
            << "no value measured after " << second << " s of the outage; newest "
            << newest.toString(Qt::ISODateWithMs).toStdString() << "\n" << master->output().toStdString();
    }
    EXPECT_TRUE(client.MasterProven());
    serverAway(false);
    ASSERT_TRUE(master->waitFor(QStringLiteral("A helyi tárolóból"), 1, 60000)) << master->output().toStdString();
    client.Close();
}

// A data logger beside the live sensors. The snapshot does not know how far its records
// were downloaded (the database does): started from the snapshot, the master leaves
// them in the logger until the database answers, then downloads only the gap.
TEST_F(SpoolEndToEnd, ALoggersRecordsMadeDuringTheOutageComeDownOnceAfterIt)
{
    VbtsimProcess bridge;
    ASSERT_TRUE(bridge.start(R"({"name": "spool-logger", "interfaces": [
      {"name": "bridge", "protocol": "VBTW", "tcp": {"port": 0}, "devices": [
        {"name": "store", "address": 5, "type": 1,
         "values": {"T": {"curve": "ramp", "from": -20.0, "to": -10.0, "period": 600}}},
        {"name": "logger", "kind": "logger", "address": 249, "interval": 2, "sensors": ["store"],
         "capacity": 500, "prefill": 8}]}]})"))
        << bridge.stderrText().toStdString();
    db->exec(Rows({Interface({.id = 2, .name = "Bridge", .port = bridge.port(QStringLiteral("bridge")), .serverType = 3,
                              .protocol = 4, .pollMs = 2000, .address = 249}),
                   Sensor({.id = 3, .name = "Store", .interfaceId = 2, .address = 5, .sensorType = 1, .recordingMs = 0,
                           .samplingMs = 2000})}));
    const auto loggerLastRecord = [&bridge] {
        static const QRegularExpression records(QStringLiteral("records \\d+\\.\\.(\\d+)"));
        for (const QString& line : bridge.control(QStringLiteral("status")))
            if (const auto m = records.match(line); m.hasMatch())
                return m.captured(1).toInt();
        return -1;
    };

    // A first run with the database downloads the stored records and follows live ones.
    ASSERT_TRUE(master->start());
    ASSERT_TRUE(master->waitFor(QStringLiteral("új rekord letöltve."))) << master->output().toStdString();
    ASSERT_TRUE(master->waitFor(QStringLiteral("Store "), int(master->output().count(QStringLiteral("Store "))) + 2))
        << master->output().toStdString();
    master->stop();
    const qint64 pointerAtStop = Scalar(*admin, QStringLiteral("SELECT Last_RecID FROM Probe_type WHERE "
                                                               "Probe_type_id = 2"))
                                     .toLongLong();
    ASSERT_GE(pointerAtStop, 10);

    serverAway(true);
    const qsizetype from = 0;
    ASSERT_TRUE(master->start());
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("a legutóbb onnan betöltött beállításokkal"), from))
        << master->output().mid(from).toStdString();
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("az adatgyűjtő rekordjai az adatbázisra várnak"), from))
        << master->output().mid(from).toStdString();
    ASSERT_TRUE(waitFor([&] { return loggerLastRecord() >= pointerAtStop + 3; }, 30000));
    serverAway(false);
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("A helyi tárolóból"), from, 60000))
        << master->output().mid(from).toStdString();
    ASSERT_TRUE(master->waitForAfter(QStringLiteral("új rekord letöltve."), from, 60000))
        << master->output().mid(from).toStdString();
    const int target = loggerLastRecord();
    ASSERT_TRUE(waitFor([&] {
        return Scalar(*admin, QStringLiteral("SELECT Last_RecID FROM Probe_type WHERE Probe_type_id = 2")).toInt()
            >= target;
    }, 30000)) << master->output().mid(from).toStdString();
    master->stop();
    SCOPED_TRACE(master->output().mid(from).toStdString());

    // One row per record, none twice: the records of the first run were not fetched again.
    TpSQLQuery q(admin.get(), QStringLiteral("SELECT Measure_datetime FROM Measure WHERE Probe_id=3 AND "
                                             "Measure_type_code=1 ORDER BY Measure_datetime"));
    ASSERT_TRUE(q.Open());
    QList<QDateTime> stored;
    for (; !q.Eof(); q.Next())
        stored << q.AsDateTime("Measure_datetime");
    for (int i = 1; i < stored.size(); ++i)
        EXPECT_GE(stored[i - 1].msecsTo(stored[i]), 1500) << "stored twice near " << stored[i].toString().toStdString();
    const qint64 pointer = Scalar(*admin, QStringLiteral("SELECT Last_RecID FROM Probe_type WHERE Probe_type_id = 2"))
                               .toLongLong();
    EXPECT_EQ(qint64(stored.size()), pointer);
}

} // namespace
