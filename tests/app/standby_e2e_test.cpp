// Two recording masters on one PostgreSQL database with the simulator over TCP, as real
// processes: the first holds the lease and records, the second stands by as its client;
// kill -9 the first and the second records within the failover delay, with no row twice.
#include "../store/store_test_support.h"

#include "shell/catalogue.h"
#include "store/master_lease.h"
#include "store/sql_query.h"
#include "corvalux_process.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace cvx::test {
namespace {

const char* kScenario = R"({
  "name": "standby-e2e",
  "interfaces": [
    {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
      {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}},
      {"name": "door", "address": 6, "type": 1, "values": {"T": 18.25}}]}
  ]})";

constexpr int PollMs = 1000;
constexpr int FailoverDelayS = 10;
// From the delay's end to the first stored measurement (the issue's budget).
constexpr qint64 TakeoverBudgetMs = 2000;

quint16 freePortPair()
{
    for (int i = 0; i < 100; ++i) {
        const quint16 p = quint16(QRandomGenerator::global()->bounded(20000, 60000));
        QTcpServer a, b;
        if (a.listen(QHostAddress::LocalHost, p) && b.listen(QHostAddress::LocalHost, quint16(p + 1)))
            return p;
    }
    return 0;
}

class StandbyEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
        Catalogue::instance().select(Catalogue::Hungarian);
        db = std::make_unique<TestDatabase>(DbEngine::PostgreSql);
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(sim.start(kScenario)) << sim.stderrText().toStdString();
        db->exec(QStringLiteral(
                     "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, "
                     "Port, Baudrate, Polling_interval, Probe_type_address, Is_used, Relekezeles, Last_RecID) VALUES "
                     "(1, 'Room', 1, 1, '127.0.0.1', %1, 115200, %2, 1, 1, 0, 0);"
                     "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
                     "Recording_rate, Sampling_rate, Sensor_type_code, Relay_number) VALUES "
                     "(1, 'Rack', 1, 5, 1, %2, %2, 4, 1);"
                     "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
                     "Recording_rate, Sampling_rate, Sensor_type_code, Relay_number) VALUES "
                     "(2, 'Door', 1, 6, 1, %2, %2, 1, 1);"
                     "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('Standby_masters', '-1');"
                     "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('Failover_delay_s', '%3')")
                     .arg(sim.port("room"))
                     .arg(PollMs)
                     .arg(FailoverDelayS));
        admin = db->open(QStringLiteral("conAdmin"));
        const quint16 port = freePortPair();
        ASSERT_NE(port, 0);
        for (auto* m : {&a, &b}) {
            *m = std::make_unique<CorvaluxProcess>(db->connectionString());
            // Both on this computer: the same client port (only the holder listens on it).
            writeFile((*m)->homeFile(QStringLiteral("corvalux.ini")),
                      QStringLiteral("[others]\none_instance_allowed=0\nLANGUAGE_ID=1038\nTCPIP_PORT=%1\n"
                                     "LISTEN_ADDRESS=127.0.0.1\nSERVER_HOST=127.0.0.1\n[CONNECTION]\n"
                                     "CONNECTION_STRING=%2\n")
                          .arg(port)
                          .arg(db->connectionString())
                          .toUtf8());
        }
    }
    void TearDown() override
    {
        if (b)
            b->stop();
        if (a)
            a->stop();
    }
    int rows(const QString& where = QStringLiteral("1=1"))
    {
        return Scalar(*admin, QStringLiteral("SELECT COUNT(*) FROM Measure WHERE ") + where).toInt();
    }
    // The first stored time of each sensor's temperature after t (invalid: none).
    QDateTime firstAfter(int probe, const QDateTime& t)
    {
        TpSQLQuery q(admin.get(), QStringLiteral("SELECT MIN(Measure_datetime) FROM Measure WHERE Probe_id = :p AND "
                                                 "Measure_type_code = 1 AND Measure_datetime > :t"));
        q.SetParam(QStringLiteral("p"), probe);
        q.SetParam(QStringLiteral("t"), t);
        EXPECT_TRUE(q.Open());
        return q.Value(0).toDateTime();
    }

    VbtsimProcess sim;
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> admin;
    std::unique_ptr<CorvaluxProcess> a, b;
};

TEST_F(StandbyEndToEnd, KillTheRecordingMasterAndTheStandbyRecordsWithinTheFailoverDelay)
{
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->waitFor(QStringLiteral("adatrögzítőként indulok"))) << a->output().toStdString();
    ASSERT_TRUE(waitFor([&] { return rows(QStringLiteral("Probe_id = 1")) >= 3; }, 30000)) << a->output().toStdString();
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(b->waitFor(QStringLiteral("monitorozó kliensként indulok"))) << b->output().toStdString();
    // The standby is the first one's client and polls nothing.
    ASSERT_TRUE(b->waitFor(QStringLiteral("Kapcsolódtam az adatrögzítő Corvaluxhoz"))) << b->output().toStdString();

    const QDateTime killedAt = QDateTime::currentDateTime();
    a->kill9();
    ASSERT_TRUE(b->waitFor(QStringLiteral("átvette az adatrögzítést"), 1, (FailoverDelayS + 10) * 1000))
        << b->output().toStdString();
    ASSERT_TRUE(waitFor([&] { return firstAfter(1, killedAt).isValid() && firstAfter(2, killedAt).isValid(); }, 20000))
        << b->output().toStdString();
    for (int probe : {1, 2}) {
        const qint64 gap = killedAt.msecsTo(firstAfter(probe, killedAt));
        std::printf("sensor %d: first row %lld ms after the kill\n", probe, static_cast<long long>(gap));
        EXPECT_LE(gap, FailoverDelayS * 1000 + TakeoverBudgetMs + PollMs) << "sensor " << probe;
    }
    EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT COUNT(*) FROM (SELECT Probe_id, Measure_type_code, Measure_datetime "
                                            "FROM Measure GROUP BY Probe_id, Measure_type_code, Measure_datetime "
                                            "HAVING COUNT(*) > 1) d"))
                  .toInt(),
              0)
        << "a row stored twice";
    QList<LeaseChange> changes;
    ASSERT_TRUE(ReadLeaseLog(*admin, &changes, nullptr));
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[0].epoch, 1);
    EXPECT_EQ(changes[1].epoch, 2);
    EXPECT_NE(changes[0].process, changes[1].process);
    EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT COUNT(*) FROM Audit_trail WHERE Action = 'takeover'")).toInt(), 1);
}

} // namespace
} // namespace cvx::test
