// Two recording masters on one PostgreSQL database with the simulator over TCP, as real
// processes: the first holds the lease and records, the second stands by as its client.
// Kill -9 the first, stop it (SIGSTOP) past the delay and let it go on, take the database
// away from both, or ask for a hand-over: at most one records at a time, every takeover
// follows within its budget, and no row is stored twice.
#include "../store/store_test_support.h"

#include "shell/catalogue.h"
#include "store/master_lease.h"
#include "store/sql_query.h"
#include "corvalux_process.h"
#include "pg_server.h"
#include "smtp_capture.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QThread>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <csignal>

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
// The hand-over test polls slower, so that one poll interval is a gap worth measuring
// against the restart a takeover takes.
constexpr int HandOverPollMs = 5000;
// ... and records a little more often than it polls, so that every answer is stored. With
// the two equal, an answer that comes a millisecond earlier after its round than the last
// stored one did updates that row instead (the recording rate has not quite passed),
// moving it one poll later: rows 5 or 10 s apart with one master and no hand-over at all.
// Every start shows it too: the poll timer runs from the link's start, the first round
// goes out when the connection is up, so the first timed round comes a little less than
// one poll after it.
constexpr int HandOverRecordingMs = HandOverPollMs - 1000;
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
    virtual int pollMs() const { return PollMs; }
    virtual int recordingMs() const { return pollMs(); }
    virtual QString pgServer() const { return TestPgServer(); }
    void SetUp() override
    {
        CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
        Catalogue::instance().select(Catalogue::Hungarian);
        db = std::make_unique<TestDatabase>(pgServer());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(sim.start(kScenario)) << sim.stderrText().toStdString();
        db->exec(QStringLiteral(
                     "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, "
                     "Port, Baudrate, Polling_interval, Probe_type_address, Is_used, Relekezeles, Last_RecID) VALUES "
                     "(1, 'Room', 1, 1, '127.0.0.1', %1, 115200, %2, 1, 1, 0, 0);"
                     "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
                     "Recording_rate, Sampling_rate, Sensor_type_code, Relay_number) VALUES "
                     "(1, 'Rack', 1, 5, 1, %4, %2, 4, 1);"
                     "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, "
                     "Recording_rate, Sampling_rate, Sensor_type_code, Relay_number) VALUES "
                     "(2, 'Door', 1, 6, 1, %4, %2, 1, 1);"
                     "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('Standby_masters', '-1');"
                     "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('Failover_delay_s', '%3')")
                     .arg(sim.port("room"))
                     .arg(pollMs())
                     .arg(FailoverDelayS)
                     .arg(recordingMs()));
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
        if (a) {
            a->resume(); // a failed test may leave it stopped
            a->stop();
        }
        if (!admin && !dbName.isEmpty())
            databaseAway(false);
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

    // No row twice for a sensor, type and moment.
    int duplicates()
    {
        return Scalar(*admin, QStringLiteral("SELECT COUNT(*) FROM (SELECT Probe_id, Measure_type_code, Measure_datetime "
                                             "FROM Measure GROUP BY Probe_id, Measure_type_code, Measure_datetime "
                                             "HAVING COUNT(*) > 1) d"))
            .toInt();
    }
    // The stored times of one sensor's temperature from t on, in order.
    QList<QDateTime> times(int probe, const QDateTime& from)
    {
        TpSQLQuery q(admin.get(), QStringLiteral("SELECT Measure_datetime FROM Measure WHERE Probe_id = :p AND "
                                                 "Measure_type_code = 1 AND Measure_datetime >= :t ORDER BY "
                                                 "Measure_datetime"));
        q.SetParam(QStringLiteral("p"), probe);
        q.SetParam(QStringLiteral("t"), from);
        EXPECT_TRUE(q.Open());
        QList<QDateTime> out;
        for (; !q.Eof(); q.Next())
            out << q.Value(0).toDateTime();
        return out;
    }
    // The longest time between two stored rows of the sensor from t on (ms).
    qint64 longestSpacing(int probe, const QDateTime& from)
    {
        const QList<QDateTime> t = times(probe, from);
        qint64 longest = 0;
        for (qsizetype i = 1; i < t.size(); ++i)
            longest = qMax(longest, t[i - 1].msecsTo(t[i]));
        return longest;
    }
    // The lease's changes of holder never let two masters hold it under one epoch, and
    // every epoch is one more than the one before.
    QList<LeaseChange> leaseLog()
    {
        QList<LeaseChange> changes;
        EXPECT_TRUE(ReadLeaseLog(*admin, &changes, nullptr));
        qint64 epoch = 0;
        for (const LeaseChange& c : std::as_const(changes))
            if (c.kind == QLatin1String("take")) {
                EXPECT_EQ(c.epoch, epoch + 1) << "a take skipped or repeated an epoch";
                epoch = c.epoch;
            }
        return changes;
    }
    // Both started: a records, b stands by as its client.
    void startBoth(int rowsFirst = 3)
    {
        ASSERT_TRUE(a->start());
        ASSERT_TRUE(a->waitFor(QStringLiteral("adatrögzítőként indulok"))) << a->output().toStdString();
        ASSERT_TRUE(waitFor([&] { return rows(QStringLiteral("Probe_id = 1")) >= rowsFirst; }, 60000))
            << a->output().toStdString();
        ASSERT_TRUE(b->start());
        ASSERT_TRUE(b->waitFor(QStringLiteral("monitorozó kliensként indulok"))) << b->output().toStdString();
        ASSERT_TRUE(b->waitFor(QStringLiteral("Kapcsolódtam az adatrögzítő Corvaluxhoz"))) << b->output().toStdString();
    }
    // The database as a restart leaves it for a while: every session dropped, new ones
    // refused (on this test's own database only: the server is shared with other tests).
    void databaseAway(bool away)
    {
        TpSQLConnection server(QStringLiteral("conServer"));
        server.ConnectionString = TestPgServer();
        ASSERT_TRUE(server.Open());
        if (dbName.isEmpty())
            dbName = Scalar(*admin, QStringLiteral("SELECT current_database()")).toString();
        const QString& name = dbName;
        TpSQLQuery q(&server, QStringLiteral("ALTER DATABASE \"%1\" WITH ALLOW_CONNECTIONS %2")
                                  .arg(name, away ? QStringLiteral("false") : QStringLiteral("true")));
        ASSERT_TRUE(q.ExecSQL());
        if (away) {
            TpSQLQuery kill(&server, QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                                    "WHERE datname = '%1'")
                                         .arg(name));
            ASSERT_TRUE(kill.Open());
            admin.reset();
        } else {
            admin = db->open(QStringLiteral("conAdmin"));
        }
    }

    // What the masters and the server were doing when a takeover did not come: both
    // masters' logs, every session of the database with its wait and transaction, the
    // lease row, and (where gdb is installed) the standby's threads.
    std::string whyNoTakeover()
    {
        std::string out = b->output().toStdString() + "\n--- first master:\n" + a->output().toStdString();
        TpSQLQuery q(admin.get(), QStringLiteral("SELECT pid, application_name, state, wait_event_type, wait_event, "
                                                 "xact_start, left(query, 160) FROM pg_stat_activity WHERE datname = "
                                                 "current_database() AND pid <> pg_backend_pid()"));
        out += "\n--- sessions:\n";
        if (q.Open())
            for (; !q.Eof(); q.Next()) {
                QStringList cols;
                for (int i = 0; i < 7; ++i)
                    cols << q.Value(i).toString();
                out += cols.join(QStringLiteral(" | ")).toStdString() + "\n";
            }
        LeaseSnapshot lease;
        if (ReadLease(*admin, &lease, nullptr, nullptr))
            out += "--- lease: " + lease.row.holder.toStdString() + " epoch " + std::to_string(lease.row.epoch)
                + ", renewed " + std::to_string(lease.ageMs()) + " ms ago\n";
        const QString stacks = QDir::temp().filePath(QStringLiteral("standby-%1.txt").arg(b->pid()));
        if (std::system(qPrintable(QStringLiteral("command -v gdb >/dev/null && gdb -p %1 -batch -ex 'thread apply all bt "
                                                  "8' > %2 2>&1")
                                       .arg(b->pid())
                                       .arg(stacks)))
            == 0) {
            QFile f(stacks);
            if (f.open(QIODevice::ReadOnly))
                out += "--- standby's threads:\n" + f.readAll().toStdString();
            QFile::remove(stacks);
        }
        return out;
    }

    VbtsimProcess sim;
    QString dbName;
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> admin;
    std::unique_ptr<CorvaluxProcess> a, b;
};

// Kill -9 of the recording master: the standby records within the delay plus a poll, and
// the alarm the installation raises after the takeover still goes out by e-mail, from the
// new holder under its epoch.
TEST_F(StandbyEndToEnd, KillTheRecordingMasterAndTheStandbyRecordsWithinTheFailoverDelay)
{
    SmtpCapture mail;
    const int smtpPort = mail.start();
    ASSERT_GT(smtpPort, 0) << "python3-aiosmtpd is needed";
    // The rack above 30 °C raises the alarm (it measures 21.5 °C until the test warms it),
    // below 25 °C clears it; the task mails the duty officer.
    db->exec(QStringLiteral(
                 "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('SMTP_Server', '127.0.0.1');"
                 "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('SMTP_Port', '%1');"
                 "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('SMTP_Sender', 'corvalux@corvalux.test');"
                 "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) "
                 "VALUES (1, 1, 30, 1);"
                 "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) "
                 "VALUES (2, 1, 25, 2);"
                 "INSERT INTO Task (Task_id, Task_name, Task_type_code, Relay_list, Event_list, Message_destination, "
                 "Message_text) VALUES (1, 'Ügyelet', 1, '', '', 'ops@corvalux.test', 'Meleg van: %f');"
                 "INSERT INTO Event (Event_id, Event_name, Event_is_used, Condition_type_code, Condition_type_code2, "
                 "Threshold_id, Threshold_id2, Sustain, Sustain2, Sensor_list, Sensor_list2, Task_list, Task_list2, "
                 "Limit_enabled, EvLimit, Limit_interval, Sound_enabled, Limit_time) VALUES "
                 "(1, 'Szerverterem', 1, 1, 1, 1, 2, 0, 0, '1', '1', '1', '', 0, 1, 60, 0, 0)")
                 .arg(smtpPort));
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

    // Nothing was mailed while the rack was cool; now it warms up.
    ASSERT_TRUE(mail.messages().empty());
    const QStringList set = sim.control(QStringLiteral("set rack T 31.5"));
    ASSERT_TRUE(!set.isEmpty() && set.last() == QStringLiteral("ok")) << set.join('\n').toStdString();
    ASSERT_TRUE(waitFor([&] { return mail.messages().size() == 1; }, 20000)) << b->output().toStdString();
    const QJsonObject sent = mail.messages().front();
    EXPECT_EQ(sent[QStringLiteral("rcpt_tos")].toArray().first().toString(), QStringLiteral("ops@corvalux.test"));
    EXPECT_TRUE(sent[QStringLiteral("body")].toString().contains(QStringLiteral("Meleg van: 31")))
        << sent[QStringLiteral("body")].toString().toStdString();
    // The run is recorded under the new holder's epoch, and none under the old one.
    LeaseSnapshot lease;
    ASSERT_TRUE(ReadLease(*admin, &lease, nullptr, nullptr));
    EXPECT_EQ(lease.row.process, b->pid());
    TpSQLQuery runs(admin.get(), QStringLiteral("SELECT Epoch, Holder FROM Task_run WHERE Task_id = 1 AND Event_id = 1"));
    ASSERT_TRUE(runs.Open());
    ASSERT_FALSE(runs.Eof()) << "the task run is not recorded";
    EXPECT_EQ(runs.Value(0).toLongLong(), 2);
    EXPECT_EQ(runs.Value(1).toString(), lease.row.holder);
    runs.Next();
    EXPECT_TRUE(runs.Eof()) << "one run for one alarm";
}

// Stopped for a minute (far past the failover delay) and let go on, the first master
// finds its lease lost: it stores nothing under its old epoch, hands over only what it
// measured while it held the lease, and stands by as a client of the new holder, which
// recorded all the while.
TEST_F(StandbyEndToEnd, AStoppedMasterFindsItsLeaseLostWritesNothingStaleAndStandsBy)
{
    constexpr int StoppedMs = 60000;
    startBoth();
    const QDateTime stoppedAt = QDateTime::currentDateTime();
    ASSERT_TRUE(a->pause());
    ASSERT_TRUE(b->waitFor(QStringLiteral("átvette az adatrögzítést"), 1, (FailoverDelayS + 10) * 1000))
        << whyNoTakeover();
    ASSERT_TRUE(waitFor([&] { return firstAfter(1, stoppedAt).isValid() && firstAfter(2, stoppedAt).isValid(); }, 20000))
        << b->output().toStdString();
    // The rest of the minute (the output is read meanwhile; nothing is waited for).
    b->waitFor(QStringLiteral("\x01 never printed"), 1, qMax<qint64>(0, StoppedMs - stoppedAt.msecsTo(QDateTime::currentDateTime())));
    for (int probe : {1, 2}) {
        // One poll apart, or two where an answer a millisecond early moved the newest row
        // (the recording rate equals the poll interval here).
        const qint64 longest = longestSpacing(probe, firstAfter(probe, stoppedAt));
        std::printf("sensor %d: longest spacing while the first master was stopped %lld ms\n", probe,
                    static_cast<long long>(longest));
        EXPECT_LE(longest, 2 * PollMs + 500) << "sensor " << probe << ": the new holder did not record all the while";
    }
    const qsizetype aBefore = a->output().size();
    const QDateTime continuedAt = QDateTime::currentDateTime();
    ASSERT_TRUE(a->resume());

    ASSERT_TRUE(a->waitForAfter(QStringLiteral("elvesztette az adatrögzítés jogát"), aBefore, 20000))
        << a->output().toStdString();
    ASSERT_TRUE(a->waitForAfter(QStringLiteral("monitorozó kliensként indulok"), aBefore, 20000))
        << a->output().toStdString();
    const QString after = a->output().mid(aBefore);
    std::printf("after SIGCONT: %s\n", qPrintable(after.left(4000)));
    // Whatever it tried to store under its old epoch was refused, never stored.
    EXPECT_FALSE(after.contains(QStringLiteral("átvette az adatrögzítést"))) << "it took the lease back";
    // Polls answered after it went on were measured without the lease: not handed over.
    if (after.contains(QStringLiteral("mérést átadtam"))) {
        EXPECT_TRUE(b->waitFor(QStringLiteral("korábbi adatrögzítőtől átvett"), 1, 15000)) << b->output().toStdString();
    }

    // b goes on recording alone: one row per poll at most, from one master.
    ASSERT_TRUE(waitFor([&] { return times(1, continuedAt).size() >= 5; }, 20000));
    const QDateTime now = QDateTime::currentDateTime();
    for (int probe : {1, 2}) {
        const qsizetype n = times(probe, continuedAt).size();
        const qint64 polls = continuedAt.msecsTo(now) / PollMs + 2;
        EXPECT_LE(n, polls) << "sensor " << probe << ": more rows than one master polls";
    }
    EXPECT_EQ(duplicates(), 0) << "a row stored twice";
    const QList<LeaseChange> changes = leaseLog();
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[0].process, a->pid());
    EXPECT_EQ(changes[1].process, b->pid());
    EXPECT_TRUE(waitFor(
        [&] {
            return Scalar(*admin, QStringLiteral("SELECT COUNT(*) FROM Master_standby WHERE Process = %1").arg(a->pid()))
                       .toInt()
                == 1;
        },
        2 * LeaseRenewalMs))
        << "it reports itself as a standby";
}

// The database restarted under both masters, away longer than the delay: the holder
// fences itself, nobody can take the lease while the server is away, and when it is back
// exactly one master records again.
TEST_F(StandbyEndToEnd, TheDatabaseRestartedUnderBothLeavesOneRecordingMaster)
{
    startBoth();
    const qsizetype aBefore = a->output().size();
    databaseAway(true);
    ASSERT_TRUE(a->waitForAfter(QStringLiteral("nem tudtam időben megújítani"), aBefore, 20000))
        << a->output().toStdString();
    // Away past the whole delay: the lease looks expired to everyone once it is back.
    b->waitFor(QStringLiteral("\x01 never printed"), 1, (FailoverDelayS + 2) * 1000);
    const QDateTime backAt = QDateTime::currentDateTime();
    databaseAway(false);

    ASSERT_TRUE(waitFor([&] { return firstAfter(1, backAt).isValid() && firstAfter(2, backAt).isValid(); }, 40000))
        << a->output().toStdString() << b->output().toStdString();
    ASSERT_TRUE(waitFor([&] { return times(1, backAt).size() >= 6; }, 30000));
    const QList<LeaseChange> changes = leaseLog();
    ASSERT_GE(changes.size(), 1);
    // Exactly one holder now, and it is the last one the log names.
    LeaseSnapshot lease;
    ASSERT_TRUE(ReadLease(*admin, &lease, nullptr, nullptr));
    EXPECT_FALSE(lease.row.holder.isEmpty());
    if (changes.size() > 1) {
        EXPECT_EQ(changes.last().process, lease.row.process);
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime settled = firstAfter(1, backAt).addSecs(2);
    for (int probe : {1, 2}) {
        const qsizetype n = times(probe, settled).size();
        EXPECT_LE(n, settled.msecsTo(now) / PollMs + 2) << "sensor " << probe << ": two masters recording";
    }
    EXPECT_EQ(duplicates(), 0) << "a row stored twice";
}

// Both masters on a PostgreSQL server of the test's own, which it may stop and start.
class StandbyOnItsOwnServer : public StandbyEndToEnd {
protected:
    QString pgServer() const override { return server.ConnectionString(); }
    void SetUp() override
    {
        ASSERT_TRUE(server.Start()) << server.error().toStdString();
        StandbyEndToEnd::SetUp();
    }
    void TearDown() override
    {
        StandbyEndToEnd::TearDown();
        admin.reset();
        db.reset(); // its database dropped while the server still runs
    }
    // The moment (this computer's clock) of the first line of a master's output from
    // position `from` on that holds the fragment; invalid when there is none.
    static QTime lineTime(const QString& output, const QString& fragment, qsizetype from = 0)
    {
        const qsizetype at = output.indexOf(fragment, from);
        if (at < 0)
            return QTime();
        const qsizetype start = output.lastIndexOf(u'\n', at) + 1;
        return QTime::fromString(output.mid(start, 12), QStringLiteral("HH:mm:ss.zzz"));
    }

    PgServer server;
};

// PostgreSQL itself restarted under both masters: stopped (every session ends), away past
// the failover delay, started again. The holder fences itself while it cannot renew; if
// the other one takes the lease after the restart, it does so only after that fence, and
// from then on one master records.
TEST_F(StandbyOnItsOwnServer, APostgreSqlRestartUnderBothLeavesOneRecordingMaster)
{
    startBoth();
    const qsizetype aBefore = a->output().size();
    const qsizetype bBefore = b->output().size();
    admin.reset();
    const QDateTime stoppedAt = QDateTime::currentDateTime();
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(a->waitForAfter(QStringLiteral("nem tudtam időben megújítani"), aBefore, 20000))
        << a->output().toStdString();
    // Away past the whole delay: the lease looks expired to everyone once it is back.
    b->waitFor(QStringLiteral("\x01 never printed"), 1,
               qMax<qint64>(0, (FailoverDelayS + 2) * 1000 - stoppedAt.msecsTo(QDateTime::currentDateTime())));
    const QDateTime backAt = QDateTime::currentDateTime();
    ASSERT_TRUE(server.StartAgain()) << server.error().toStdString();
    admin = db->open(QStringLiteral("conAdmin"));
    ASSERT_TRUE(admin->Connected());

    // Recording resumes, by one master.
    ASSERT_TRUE(waitFor([&] { return firstAfter(1, backAt).isValid() && firstAfter(2, backAt).isValid(); }, 40000))
        << a->output().toStdString() << b->output().toStdString();
    ASSERT_TRUE(waitFor([&] { return times(1, backAt).size() >= 6; }, 30000));
    const QList<LeaseChange> changes = leaseLog();
    ASSERT_GE(changes.size(), 1);
    LeaseSnapshot lease;
    ASSERT_TRUE(ReadLease(*admin, &lease, nullptr, nullptr));
    ASSERT_FALSE(lease.row.holder.isEmpty());
    EXPECT_EQ(changes.last().process, lease.row.process) << "the holder is the last one the log names";
    EXPECT_EQ(changes.last().kind, QStringLiteral("take"));
    if (lease.row.process == b->pid()) {
        // The standby took over: not before the holder had stopped recording (both
        // processes run on this computer, so their lines' times compare).
        // (Their output is read while a test waits for it.)
        ASSERT_TRUE(b->waitForAfter(QStringLiteral("átvette az adatrögzítést"), bBefore, 10000))
            << b->output().toStdString();
        const QTime fenced = lineTime(a->output(), QStringLiteral("nem tudtam időben megújítani"), aBefore);
        const QTime took = lineTime(b->output(), QStringLiteral("átvette az adatrögzítést"), bBefore);
        ASSERT_TRUE(fenced.isValid() && took.isValid()) << b->output().toStdString();
        EXPECT_LT(fenced, took) << "the standby took the lease while the holder still recorded";
        EXPECT_TRUE(a->waitForAfter(QStringLiteral("monitorozó kliensként indulok"), aBefore, 20000))
            << a->output().toStdString();
    } else {
        EXPECT_EQ(lease.row.process, a->pid());
        for (const LeaseChange& c : changes)
            EXPECT_EQ(c.process, a->pid()) << "the second master held the lease for a while";
    }
    std::printf("after the restart the lease is held by %s (epoch %lld)\n",
                lease.row.process == a->pid() ? "the first master" : "the second master",
                static_cast<long long>(lease.row.epoch));
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime settled = firstAfter(1, backAt).addSecs(2);
    for (int probe : {1, 2}) {
        const qsizetype n = times(probe, settled).size();
        EXPECT_LE(n, settled.msecsTo(now) / PollMs + 2) << "sensor " << probe << ": two masters recording";
    }
    EXPECT_EQ(duplicates(), 0) << "a row stored twice";
    EXPECT_TRUE(server.LogText().contains(QStringLiteral("database system is shut down")))
        << "the server really stopped";
}

class StandbyHandOver : public StandbyEndToEnd {
protected:
    int pollMs() const override { return HandOverPollMs; }
    int recordingMs() const override { return HandOverRecordingMs; }
};

// A hand-over asked from the command line: the holder records until it gives the lease
// back at its next renewal, so its last row is less than one poll before that; the
// standby takes it at once and stores its first row within the takeover's budget. No
// sensor's rows are further apart than one poll plus that budget.
TEST_F(StandbyHandOver, AHandOverLeavesNoSensorMissingMoreThanOnePoll)
{
    startBoth(2);
    const QDateTime from = QDateTime::currentDateTime().addMSecs(-2 * HandOverPollMs);
    CorvaluxProcess tool(db->connectionString());
    ASSERT_EQ(tool.run({QStringLiteral("--hand-over")}), 0) << tool.output().toStdString();
    ASSERT_TRUE(a->waitFor(QStringLiteral("elvesztette az adatrögzítés jogát"), 1, 15000)) << a->output().toStdString();
    ASSERT_TRUE(b->waitFor(QStringLiteral("átvette az adatrögzítést"), 1, 15000)) << b->output().toStdString();
    const QDateTime takenAt = QDateTime::currentDateTime();
    ASSERT_TRUE(waitFor([&] { return times(1, takenAt).size() >= 2 && times(2, takenAt).size() >= 2; }, 30000))
        << b->output().toStdString();
    // The hand-over's moments, for the report.
    for (const auto* m : {&a, &b})
        for (const QString& line : (*m)->output().split(u'\n'))
            if (line.contains(QStringLiteral("elvesztette")) || line.contains(QStringLiteral("átvette"))
                || line.contains(QStringLiteral("indulok")))
                std::printf("%s\n", qPrintable(line));
    for (const QDateTime& t : times(1, from))
        std::printf("sensor 1 row at %s\n", qPrintable(t.toString(QStringLiteral("HH:mm:ss.zzz"))));
    for (int probe : {1, 2}) {
        const qint64 longest = longestSpacing(probe, from);
        std::printf("sensor %d: longest spacing across the hand-over %lld ms (poll %d ms)\n", probe,
                    static_cast<long long>(longest), HandOverPollMs);
        EXPECT_LE(longest, HandOverPollMs + TakeoverBudgetMs) << "sensor " << probe;
        // The rows measured span the hand-over: the old holder's before it, the new one's after.
        EXPECT_LT(times(probe, from).value(0), takenAt) << "sensor " << probe;
    }
    const QList<LeaseChange> changes = leaseLog();
    ASSERT_EQ(changes.size(), 3);
    EXPECT_EQ(changes[1].kind, QStringLiteral("release"));
    EXPECT_EQ(changes[2].process, b->pid());
    EXPECT_EQ(duplicates(), 0);
}

} // namespace
} // namespace cvx::test
