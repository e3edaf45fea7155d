// A recording master that is already running takes an imported configuration: the
// import runs as its own process with its own working folder (as on another computer
// sharing the database), and the new sensor is polled and recorded without a restart of
// the master's process. Real processes and real time: the test waits for real output.
#include "config_fixture.h"

#include "corvalux_process.h"
#include "vbtsim_process.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>


using namespace cvx;
using namespace cvx::test;

namespace {

const char* kScenario = R"({
  "name": "reload",
  "interfaces": [
    {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
      {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}},
      {"name": "door", "address": 6, "type": 1, "values": {"T": 17.25}}]}
  ]})";

QString Installation(int port, bool withDoor)
{
    QString s = QStringLiteral(R"(format: 1
interfaces:
  - id: 1
    name: Room
    server_type: 1
    protocol: 1
    host: 127.0.0.1
    port: %1
    baud_rate: 115200
    poll_interval: 1000
    address: 1
    used: true
sensors:
  - id: 1
    name: Rack
    interface: 1
    type: 4
    address: 5
    used: true
    recording_rate: 1000
    sampling_rate: 1000
)").arg(port);
    if (withDoor)
        s += QStringLiteral(R"(  - id: 2
    name: Door
    interface: 1
    type: 1
    address: 6
    used: true
    recording_rate: 1000
    sampling_rate: 1000
)");
    s += QStringLiteral("thresholds: []\ntasks: []\nevents: []\ngraphs: []\nsettings:\n  CSV_Log: true\n");
    return s;
}

class MasterReload : public ConfigEngineTest {};

TEST_P(MasterReload, ASensorAddedByAnImportIsPolledAndRecordedByTheRunningMaster)
{
    CVX_REQUIRE_ENGINE(engine());
    TestDatabase db(engine());
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(kScenario)) << sim.stderrText().toStdString();
    const int port = sim.port("room");

    CorvaluxProcess admin(db.connectionString());
    writeFile(admin.homeFile("one.yaml"), Installation(port, false).toUtf8());
    writeFile(admin.homeFile("two.yaml"), Installation(port, true).toUtf8());
    ASSERT_EQ(admin.run({"--import-config", admin.homeFile("one.yaml")}), 0) << admin.output().toStdString();

    CorvaluxProcess master(db.connectionString());
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(master.waitFor("T21,5")) << master.output().toStdString();
    const qint64 pid = master.pid();

    ASSERT_EQ(admin.run({"--import-config", admin.homeFile("two.yaml")}), 0) << admin.output().toStdString();
    EXPECT_TRUE(admin.output().contains("+ szenzor 2 \"Door\"")) << admin.output().toStdString();
    const qsizetype mark = master.output().size();
    ASSERT_TRUE(master.waitForAfter("Az adatbázisba új beállításokat töltöttek be", mark)) << master.output().toStdString();
    // The door sensor's measurement line (the console shows the CSV log).
    ASSERT_TRUE(master.waitForAfter("T17,25", mark)) << master.output().mid(mark).toStdString();
    EXPECT_EQ(master.pid(), pid);

    auto c = db.open();
    // The line is shown as the row is handed to the writer, which commits a moment later.
    const auto stored = [&] {
        return Scalar(*c, "SELECT COUNT(*) FROM Measure WHERE Probe_id = 2 AND Measure_type_code = 1").toInt() > 0;
    };
    ASSERT_TRUE(waitFor(stored, 10000));
    EXPECT_EQ(Scalar(*c, "SELECT Measure_value FROM Measure WHERE Probe_id = 2 AND Measure_type_code = 1").toString(),
              "1725");
    // The first sensor kept recording under its id.
    EXPECT_GT(Scalar(*c, "SELECT COUNT(*) FROM Measure WHERE Probe_id = 1").toInt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, MasterReload, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         EngineParamName);

} // namespace

namespace {

struct CommandLineCase {
    const char* name;
    QStringList args; // "FILE" stands for a valid installation file
    int exitCode;
    const char* fragment; // of the program's output
};

void PrintTo(const CommandLineCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLine : public ConfigTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLine, ExitStatusAndOutput)
{
    const CommandLineCase& c = GetParam();
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    CorvaluxProcess program(db.connectionString());
    QStringList args = c.args;
    args.replaceInStrings(QStringLiteral("FILE"), DemoFile());
    EXPECT_EQ(program.run(args), c.exitCode) << program.output().toStdString();
    EXPECT_TRUE(program.output().contains(QString::fromUtf8(c.fragment))) << program.output().toStdString();
    // Nothing but the export itself goes to standard output.
    if (args.contains(QStringLiteral("-"))) {
        EXPECT_TRUE(program.output().startsWith(QStringLiteral("# Corvalux"))) << program.output().toStdString();
    }
}

const CommandLineCase kCommandLines[] = {
    {"ExportWithoutFile", {"--export-config"}, 2, "--export-config needs a FILE"},
    {"ImportWithoutFile", {"--import-config", "--dry-run"}, 2, "--import-config needs a FILE"},
    {"BothCommands", {"--export-config", "a.yaml", "--import-config", "FILE"}, 2, "cannot be given together"},
    {"DryRunAlone", {"--dry-run"}, 2, "--dry-run belongs to --import-config"},
    {"SecretsWithImport", {"--import-config", "FILE", "--with-secrets"}, 2, "--with-secrets goes with --export-config"},
    {"MissingFile", {"--import-config", "/nonexistent/site.yaml"}, 1, "Nem tudom olvasni a(z) /nonexistent/site.yaml"},
    {"DryRunOfTheDemo", {"--import-config", "FILE", "--dry-run"}, 0, "Próbafuttatás: semmit sem írtam"},
    {"ExportOfAnEmptyInstallation", {"--export-config", "-"}, 0, "format: 1\ninterfaces: []\nsensors: []"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(kCommandLines),
                         [](const ::testing::TestParamInfo<CommandLineCase>& i) { return std::string(i.param.name); });

} // namespace
