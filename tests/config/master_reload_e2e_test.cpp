// A recording master that is already running takes an imported configuration: the
// import runs as its own process with its own working folder (as on another computer
// sharing the database), and the new sensor is polled and recorded without a restart of
// the master's process. Real processes and real time: the test waits for real output.
#include "config_fixture.h"

#include "vbtsim_process.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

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

class Program {
public:
    explicit Program(const QString& connectionString)
    {
        writeFile(home_.filePath("corvalux.ini"),
                  ("[others]\none_instance_allowed=0\n[CONNECTION]\nCONNECTION_STRING=" + connectionString + "\n")
                      .toUtf8());
    }
    ~Program()
    {
        if (p_ && p_->state() != QProcess::NotRunning) {
            ::kill(pid_t(p_->processId()), SIGTERM);
            if (!p_->waitForFinished(20000))
                p_->kill();
        }
    }
    // Runs to the end; the exit status, output in out().
    int run(const QStringList& args)
    {
        QProcess p;
        p.setProgram(binDir() + "/corvalux");
        p.setArguments(QStringList{"--home", home_.path()} + args);
        p.start();
        if (!p.waitForFinished(60000))
            return -1;
        out_ = QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    }
    void startMaster()
    {
        p_ = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CORVALUX_LOCK_DIR", lockDir_.path());
        p_->setProcessEnvironment(env);
        p_->setProgram(binDir() + "/corvalux");
        p_->setArguments({"--home", home_.path(), "--headless"});
        p_->setProcessChannelMode(QProcess::MergedChannels);
        p_->start();
        ASSERT_TRUE(p_->waitForStarted(10000));
    }
    // Real output of the running master: true once the fragment has appeared after the
    // position given.
    bool waitFor(const QString& fragment, qsizetype from = 0, int ms = 30000)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            out_ += QString::fromUtf8(p_->readAll());
            if (out_.indexOf(fragment, from) >= 0)
                return true;
            if (!p_->waitForReadyRead(200) && p_->state() != QProcess::Running)
                break;
        }
        out_ += QString::fromUtf8(p_->readAll());
        return out_.indexOf(fragment, from) >= 0;
    }
    qint64 pid() const { return p_ ? p_->processId() : 0; }
    const QString& out() const { return out_; }
    QString file(const QString& name) const { return home_.filePath(name); }

private:
    QTemporaryDir home_, lockDir_;
    std::unique_ptr<QProcess> p_;
    QString out_;
};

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

    Program admin(db.connectionString());
    writeFile(admin.file("one.yaml"), Installation(port, false).toUtf8());
    writeFile(admin.file("two.yaml"), Installation(port, true).toUtf8());
    ASSERT_EQ(admin.run({"--import-config", admin.file("one.yaml")}), 0) << admin.out().toStdString();

    Program master(db.connectionString());
    master.startMaster();
    ASSERT_TRUE(master.waitFor("T21,5")) << master.out().toStdString();
    const qint64 pid = master.pid();

    ASSERT_EQ(admin.run({"--import-config", admin.file("two.yaml")}), 0) << admin.out().toStdString();
    EXPECT_TRUE(admin.out().contains("+ szenzor 2 \"Door\"")) << admin.out().toStdString();
    const qsizetype mark = master.out().size();
    ASSERT_TRUE(master.waitFor("Az adatbázisba új beállításokat töltöttek be", mark)) << master.out().toStdString();
    // The door sensor's measurement line (the console shows the CSV log).
    ASSERT_TRUE(master.waitFor("T17,25", mark)) << master.out().mid(mark).toStdString();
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
    Program program(db.connectionString());
    QStringList args = c.args;
    args.replaceInStrings(QStringLiteral("FILE"), DemoFile());
    EXPECT_EQ(program.run(args), c.exitCode) << program.out().toStdString();
    EXPECT_TRUE(program.out().contains(QString::fromUtf8(c.fragment))) << program.out().toStdString();
    // Nothing but the export itself goes to standard output.
    if (args.contains(QStringLiteral("-"))) {
        EXPECT_TRUE(program.out().startsWith(QStringLiteral("# Corvalux"))) << program.out().toStdString();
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
