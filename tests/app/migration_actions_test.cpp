// The window-free side of the migration menu items and the "--migrate-to" command line,
// the latter as a real process that is killed halfway and started again.

#include "../store/migration_fixture.h"

#include "app/migration_actions.h"
#include "shell/config_file.h"
#include "shell/ini_file.h"
#include "store/audit_trail.h"
#include "store/connection_string.h"
#include "store/schema_additions.h"
#include "store/sql_query.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>

namespace cvx::test {
namespace {

// ---------------------------------------------------------------- menu visibility

struct VisibilityCase {
    // Used only as the test's name suffix by the instantiation's name generator.
    const char* name;
    // File names written into the temporary home before the two availability checks run.
    QStringList files;
    bool sqlServer;
    bool devHub;
};

class MenuVisibility : public ::testing::TestWithParam<VisibilityCase> {};

// Each listed file gets a one-line QPSQL connection text; the checks then compare both menu
// answers with the case's expectations.
TEST_P(MenuVisibility, AnItemIsVisibleExactlyWhenItsConnectionFileExists)
{
    TempHome home;
    for (const QString& f : GetParam().files)
        writeFile(home.file(f), "Provider=QPSQL;Initial Catalog=x;\n");
    EXPECT_EQ(MigrationActions::SqlServerCopyAvailable(), GetParam().sqlServer);
    EXPECT_EQ(MigrationActions::DevHubTransferAvailable(), GetParam().devHub);
}

// "OtherNamesDoNotCount" shows that only the exact names count: a lower-case name with an added
// suffix and the right name with another extension make neither item available.
INSTANTIATE_TEST_SUITE_P(
    Files, MenuVisibility,
    ::testing::Values(VisibilityCase{"None", {}, false, false},
                      VisibilityCase{"SqlServerOnly", {QStringLiteral("SQLServer.udl")}, true, false},
                      VisibilityCase{"DevHubOnly", {QStringLiteral("DevHub.udl")}, false, true},
                      VisibilityCase{"Both", {QStringLiteral("SQLServer.udl"), QStringLiteral("DevHub.udl")}, true, true},
                      VisibilityCase{"OtherNamesDoNotCount", {QStringLiteral("sqlserver.udl.bak"), QStringLiteral("DevHub.txt")}, false, false}),
    [](const ::testing::TestParamInfo<VisibilityCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- progress text

struct ProgressCase {
    const char* name;
    // Brace-initialised in order: rows done, rows in all, rate in rows per second, seconds left
    // (negative when unknown).
    MoveProgress progress;
    const char* text;
};

class ProgressTextTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressTextTest, ShowsRowsRateAndTimeLeft)
{
    // The expected texts are Hungarian, so the Hungarian catalogue is selected on the shared
    // instance before each formatting.
    Catalogue::instance().select(Catalogue::Hungarian);
    EXPECT_EQ(MigrationActions::ProgressText(GetParam().progress), QString::fromUtf8(GetParam().text));
}

// Worked numbers: a rate of 249999.6 is shown rounded as 250000, 2 seconds left as 00:00:02,
// 3*3600+25*60+7 = 12307 seconds as 03:25:07, and -1 seconds as "?".
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTextTest,
    ::testing::Values(ProgressCase{"Unknown", {0, 1000, 0, -1}, "0 / 1000 sor, 0 sor/s, hátralévő idő: ?"},
                      ProgressCase{"Halfway", {500000, 1000000, 249999.6, 2}, "500000 / 1000000 sor, 250000 sor/s, hátralévő idő: 00:00:02"},
                      ProgressCase{"Hours", {1, 100000000, 10.0, 3 * 3600 + 25 * 60 + 7}, "1 / 100000000 sor, 10 sor/s, hátralévő idő: 03:25:07"}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the command line

class MigrateCommand : public ::testing::Test {
protected:
    // Without a configured test server nothing is set up and name stays empty, so TearDown drops
    // nothing and the tests skip through CVX_REQUIRE_ENGINE.
    void SetUp() override
    {
        if (TestPgServer().isEmpty())
            return;
        BuildFresh(source);
        AddConfiguration(source);
        // The program's configuration file points at the local source database and sets
        // one_instance_allowed to 0.
        writeFile(home.file(QStringLiteral("corvalux.ini")),
                  ("[others]\none_instance_allowed=0\n[CONNECTION]\nCONNECTION_STRING=" + source.connectionString() + "\n")
                      .toUtf8());
        // The process id makes the target database name differ between concurrent test processes;
        // dropping it first clears what an earlier aborted run left behind.
        name = QStringLiteral("cvx_cli_%1").arg(QCoreApplication::applicationPid());
        TestDatabase::dropServerDatabase(name);
        target = AppendConnectionValue(TestPgServer(), QStringLiteral("Initial Catalog"), name);
    }
    void TearDown() override
    {
        if (!name.isEmpty())
            TestDatabase::dropServerDatabase(name);
    }
    // EXPECT rather than ASSERT because a function returning a value cannot use ASSERT; stdout and
    // stderr stay apart so progress lines are counted in stdout alone.
    std::unique_ptr<QProcess> start(const QStringList& extra)
    {
        auto p = std::make_unique<QProcess>();
        p->setProgram(binDir() + QStringLiteral("/corvalux"));
        p->setArguments(QStringList{QStringLiteral("--home"), home.path(), QStringLiteral("--migrate-to"), target} + extra);
        p->setProcessChannelMode(QProcess::SeparateChannels);
        p->start();
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }
    // The connection string of the program's configuration file in the working folder.
    QString iniConnection() const
    {
        TCreateMissingValuesIni ini(home.file(QStringLiteral("corvalux.ini")));
        return ini.ReadString(QStringLiteral("CONNECTION"), QStringLiteral("CONNECTION_STRING"), QString());
    }

    TempHome home;
    TestDatabase source{DbEngine::LocalFile};
    QString name;
    QString target;
};

TEST_F(MigrateCommand, KilledHalfwayAndStartedAgainEndsWithEveryRowOnce)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    // A million rows makes the copy last long enough to kill it after six batches but before it
    // finishes.
    constexpr qint64 Rows = 1'000'000;
    AddBulkMeasures(source, 1, Rows);
    ASSERT_TRUE(UpgradeAdditions(*source.open()));

    auto first = start({});
    // Each committed batch prints one progress line; kill the process after a few.
    QByteArray out;
    int batches = 0;
    // Reads stdout until six "progress: " lines have arrived or the process has ended; each wait
    // for output may take up to 60 s.
    while (batches < 6 && first->state() == QProcess::Running) {
        if (first->waitForReadyRead(60000))
            out += first->readAllStandardOutput();
        batches = int(out.count("progress: "));
    }
    ASSERT_GE(batches, 6) << out.constData() << first->readAllStandardError().constData();
    // SIGKILL gives the process no chance to finish or clean up, so the target holds only what was
    // committed before; hence the crash exit.
    ASSERT_TRUE(signalProcess(*first, SIGKILL));
    ASSERT_TRUE(first->waitForFinished(10000));
    EXPECT_EQ(first->exitStatus(), QProcess::CrashExit);

    // Counted over a separate connection to the target, after the killed process is gone.
    const qint64 copiedBefore = [&] {
        TpSQLConnection c(QStringLiteral("conCheck"));
        c.SQLLoggingDisabled = true;
        c.ConnectionString = target;
        EXPECT_TRUE(c.Open());
        return Scalar(c, QStringLiteral("select count(*) from measure")).toLongLong();
    }();
    // The three checks imply batches of 50000 rows: at least six committed, not everything, and
    // never a partial batch (e.g. 300000 or 350000, not 312345).
    EXPECT_GE(copiedBefore, 6 * 50000);
    EXPECT_LT(copiedBefore, Rows);
    EXPECT_EQ(copiedBefore % 50000, 0) << "only whole batches are committed";

    // The second run resumes: if 300000 rows were copied, it reports continuing after measurement
    // id 300000 and copying 700000 rows.
    auto second = start({QStringLiteral("--switch")});
    ASSERT_TRUE(second->waitForFinished(240000));
    const QString stdoutText = QString::fromUtf8(second->readAllStandardOutput());
    EXPECT_EQ(second->exitCode(), 0) << stdoutText.toStdString() << second->readAllStandardError().constData();
    EXPECT_TRUE(stdoutText.contains(QStringLiteral("Folytatás a(z) %1 azonosítójú mérés után.").arg(copiedBefore)))
        << stdoutText.toStdString();
    EXPECT_TRUE(stdoutText.contains(QStringLiteral("Measure: egyezik (1000000 sor"))) << stdoutText.toStdString();
    EXPECT_TRUE(stdoutText.contains(QStringLiteral("Átmásolt mérések: %1 sor").arg(Rows - copiedBefore)))
        << stdoutText.toStdString();

    TpSQLConnection c(QStringLiteral("conCheck"));
    c.SQLLoggingDisabled = true;
    c.ConnectionString = target;
    ASSERT_TRUE(c.Open());
    // Count, distinct count and maximum id all equal to Rows mean every id from the source arrived
    // exactly once, with none missing and none doubled.
    EXPECT_EQ(Scalar(c, QStringLiteral("select count(*) from measure")).toLongLong(), Rows);
    EXPECT_EQ(Scalar(c, QStringLiteral("select count(distinct measure_id) from measure")).toLongLong(), Rows);
    EXPECT_EQ(Scalar(c, QStringLiteral("select max(measure_id) from measure")).toLongLong(), Rows);
    // Switched: the configuration file names the new database; the old file is kept.
    EXPECT_EQ(iniConnection(), target);
    // Switching leaves the source database file in place.
    EXPECT_TRUE(QFile::exists(source.path()));
    EXPECT_TRUE(QFile::exists(home.file(QStringLiteral("Log/MoveToPostgreSQL.log"))));
    // The finished move, once, in the trail of the database it came from; the killed run
    // finished nothing. The target's password stays out.
    QList<AuditRow> moves;
    // Reads the trail from the start; the callback returns true to keep reading, so every
    // "database moved" row is collected.
    ASSERT_TRUE(ReadAuditRows(*source.open(), 0, [&](const AuditRow& r) {
        if (r.action == QLatin1String("database moved"))
            moves.append(r);
        return true;
    }, nullptr));
    ASSERT_EQ(moves.size(), 1);
    EXPECT_EQ(moves[0].channel, QStringLiteral("command line"));
    EXPECT_EQ(moves[0].newValue, MaskPassword(target));
    EXPECT_TRUE(moves[0].oldValue.contains(QFileInfo(source.path()).fileName())) << moves[0].oldValue.toStdString();
    const QString password = PostgreSqlAddress(target).password;
    // A target without a password leaves nothing to look for in the trail.
    if (!password.isEmpty()) {
        EXPECT_FALSE(moves[0].newValue.contains(password));
    }
}

TEST_F(MigrateCommand, RefusalAndBadArgumentsHaveTheirOwnExitCodes)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    // A second PostgreSQL database with the schema and one extra interface row, so the move has a
    // target that already holds data.
    TestDatabase other(DbEngine::PostgreSql);
    ASSERT_TRUE(other.ok());
    BuildFresh(other);
    other.exec(QStringLiteral("INSERT INTO Probe_type (Probe_type_name) VALUES ('másik')"));
    // Replaces the fixture's target; the fixture's own database name is still dropped in TearDown.
    target = other.connectionString();
    auto refused = start({QStringLiteral("--switch")});
    ASSERT_TRUE(refused->waitForFinished(60000));
    // Exit code 3 for a refused move, and the configuration file still names the source.
    EXPECT_EQ(refused->exitCode(), 3) << refused->readAllStandardOutput().constData();
    EXPECT_EQ(iniConnection(), source.connectionString());

    QProcess bad;
    // "--migrate-to" without its value, started directly rather than through start(), must end
    // with exit code 2.
    bad.start(binDir() + QStringLiteral("/corvalux"), {QStringLiteral("--home"), home.path(), QStringLiteral("--migrate-to")});
    ASSERT_TRUE(bad.waitForFinished(20000));
    EXPECT_EQ(bad.exitCode(), 2);
}

TEST_F(MigrateCommand, TheRecordingMasterRecordsIntoTheMovedDatabase)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(R"({"name": "moved", "interfaces": [
      {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
        {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}}]}]})"))
        << sim.stderrText().toStdString();
    // All existing interfaces are turned off and a single one is added on the simulator's port,
    // with a sensor at address 5 sampled every second.
    source.exec(QStringLiteral(
                    "UPDATE Probe_type SET Is_used = 0;"
                    "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, Port, "
                    "Baudrate, Polling_interval, Probe_type_address, Is_used, Relekezeles, Last_RecID) VALUES "
                    "(1, 'Room', 1, 1, '127.0.0.1', %1, 115200, 1000, 1, 1, 0, 0);"
                    "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Recording_rate, "
                    "Sampling_rate, Sensor_type_code, Relay_number) VALUES (1, 'Rack', 1, 5, 1, 60000, 1000, 4, 1)")
                    .arg(sim.port(QStringLiteral("room"))));
    constexpr qint64 Rows = 20000;
    AddBulkMeasures(source, 1, Rows);

    auto moving = start({QStringLiteral("--switch")});
    ASSERT_TRUE(moving->waitForFinished(120000));
    ASSERT_EQ(moving->exitCode(), 0) << moving->readAllStandardOutput().constData();
    ASSERT_EQ(iniConnection(), target);

    // The master gets a fresh temporary lock directory through CORVALUX_LOCK_DIR, and its merged
    // output goes to a file shown on failure.
    QTemporaryDir lockDir;
    QProcess master;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CORVALUX_LOCK_DIR"), lockDir.path());
    master.setProcessEnvironment(env);
    master.setStandardOutputFile(home.file(QStringLiteral("master.out")));
    master.setProcessChannelMode(QProcess::MergedChannels);
    master.start(binDir() + QStringLiteral("/corvalux"), {QStringLiteral("--home"), home.path(), QStringLiteral("--headless")});
    ASSERT_TRUE(master.waitForStarted(10000));

    TpSQLConnection c(QStringLiteral("conCheck"));
    c.SQLLoggingDisabled = true;
    c.ConnectionString = target;
    ASSERT_TRUE(c.Open());
    // Throttles the database look to one query per 200 ms however often waitFor calls the
    // predicate.
    QElapsedTimer sinceLook;
    const bool recorded = waitFor(
        [&] {
            if (sinceLook.isValid() && sinceLook.elapsed() < 200)
                return false;
            sinceLook.start();
            // Two rows are enough to show the master is recording into the moved database.
            return Scalar(c, QStringLiteral("select count(*) from measure where probe_id = 1")).toLongLong() >= 2;
        },
        60000);
    // The master is stopped before the assertion so it does not outlive a failed wait.
    signalProcess(master, SIGTERM);
    master.waitForFinished(20000);
    ASSERT_TRUE(recorded) << readFile(home.file(QStringLiteral("master.out"))).toStdString();
    // New rows after the moved ids, with the simulator's values.
    EXPECT_GT(Scalar(c, QStringLiteral("select min(measure_id) from measure where probe_id = 1")).toLongLong(), Rows);
    EXPECT_EQ(Scalar(c, QStringLiteral("select measure_value from measure where probe_id = 1 and measure_type_code = 1 "
                                       "order by measure_id limit 1")).toString(),
              QStringLiteral("2150"));
    EXPECT_EQ(Scalar(c, QStringLiteral("select count(*) from measure where measure_id <= %1").arg(Rows)).toLongLong(), Rows);
}

} // namespace
} // namespace cvx::test
