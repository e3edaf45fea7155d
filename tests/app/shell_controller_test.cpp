// The start, stop and restart sequences on a real local database, headless.
#include "app/activity_supervision.h"
#include "app/shell_controller.h"

#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "store/wal_checkpointer.h"
#include "test_support.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace cvx;

namespace {

// Fixture shared by every test below: a temporary home and lock folder, a virtual clock the
// controller runs on, a captured main log and scripted dialog answers, plus the controller itself
// and a record of which subsystem hooks it called, in order.
class ShellControllerTest : public ::testing::Test {
protected:
    test::TempHome home;
    QTemporaryDir locks;
    test::VirtualProcessTime vt;
    ManualTimeService& time = vt.time();
    test::CapturedMainLog log;
    test::ScriptedDialogScope dialogs;
    std::unique_ptr<ShellController> shell;
    // Names of the subsystem hooks in the order the controller invoked them; tests compare whole
    // sequences, so a reordered or repeated call fails them.
    std::vector<std::string> calls;

    void SetUp() override
    {
        // Shell state and the warning panel are process-wide, so each test starts from a clean
        // copy rather than inheriting the previous test's mode flags.
        resetShellState();
        warningPanel().reset();
        // Points the controller's lock files at this test's own folder.
        qputenv("CORVALUX_LOCK_DIR", locks.path().toUtf8());
    }
    void TearDown() override
    {
        // The controller is destroyed first, while the lock directory variable still points at
        // this test's folder.
        shell.reset();
        qunsetenv("CORVALUX_LOCK_DIR");
        resetShellState();
    }

    QString connection() const { return LocalConnectionString(home.file("corvalux.db")); }
    // Extra lines land inside the [others] section, after one_instance_allowed=0; for example
    // writeIni("CLIENTMODE=1\n") gives CLIENTMODE=1 under [others], followed by a CONNECTION
    // section naming the local database file.
    void writeIni(const QString& otherLines)
    {
        test::writeFile(home.iniPath(), ("[others]\none_instance_allowed=0\n" + otherLines
                                         + "[CONNECTION]\nCONNECTION_STRING=" + connection() + "\n")
                                            .toUtf8());
    }

    // Builds a controller, swaps every subsystem hook for a recorder, and runs entry and form
    // creation; with runFirstTicks false the virtual clock stays untouched, so a test can step
    // through delayed starts itself.
    void start(QStringList args = {"corvalux"}, bool runFirstTicks = true)
    {
        shell = std::make_unique<ShellController>(time, ShellController::Options{args, true});
        ShellSubsystems& sub = shell->subsystems();
        sub.reloadEvents = [this] { calls.push_back("reloadEvents"); };
        // Adds one interface with a 6000 ms poll interval; the Min_poll_time value of "6000"
        // checked later comes from this probe.
        sub.loadAll = [this] {
            calls.push_back("loadAll");
            auto i = std::make_unique<TProbe>();
            i->Id = 1;
            i->PollInterval = 6000;
            shell->Probes().Interfaces.push_back(std::move(i));
        };
        sub.startAll = [this] { calls.push_back("startAll"); };
        sub.setUpWatchdog = [this] { calls.push_back("setUpWatchdog"); };
        sub.setUpSockets = [this] { calls.push_back("setUpSockets"); };
        sub.setUpWebServer = [this] { calls.push_back("setUpWebServer"); };
        sub.sendRestartToClients = [this] { calls.push_back("sendRestartToClients"); };
        sub.closeSockets = [this] { calls.push_back("closeSockets"); };
        sub.destroyEventsAndTasks = [this] { calls.push_back("destroyEventsAndTasks"); };
        // A failing assert here returns only from start(); the calling test then continues with a
        // null or half-started shell.
        ASSERT_TRUE(shell->ProgramEntry());
        shell->FormCreate();
        if (!runFirstTicks)
            return;
        time.advance(10);   // ProgramInit
        time.advance(100);  // user settings and StartAll
    }

    // Reads a global setting through the controller's own data module.
    QString setting(const QString& key) { return shell->DataModule().ReadGlobalSetting(key); }
};

} // namespace

TEST_F(ShellControllerTest, NewLocalDatabaseMakesARegisteredRecordingMaster)
{
    writeIni("");
    start();
    const ShellState& s = shellState();
    EXPECT_TRUE(s.DbConnected);
    EXPECT_TRUE(s.UsingJet);
    EXPECT_TRUE(s.MasterMode);
    EXPECT_TRUE(s.Initialised);
    EXPECT_TRUE(QFile::exists(home.file("corvalux.db")));
    EXPECT_EQ(setting("Master_apps_IP"), s.ConfiguredHost);
    // Written by the master from the single injected probe's 6000 ms poll interval.
    EXPECT_EQ(setting("Min_poll_time"), "6000");
    EXPECT_TRUE(log.contains("No master app registered - starting as master app."));
    EXPECT_TRUE(log.contains("Running on local MDB."));
    // The title keeps a trailing space after the mode caption.
    EXPECT_EQ(shell->Title(), "Corvalux - " + Msg("labRecModeCaption") + " ");
    // The order of the sequence: sockets and web server with the mode decision, then
    // events before interfaces, the watchdog after them, acquisition last.
    EXPECT_EQ(calls, (std::vector<std::string>{"setUpSockets", "setUpWebServer", "reloadEvents", "loadAll",
                                               "setUpWatchdog", "startAll"}));
    EXPECT_TRUE(shell->Activity().Running());
}

TEST_F(ShellControllerTest, NewWorkingFolderKeepsMeasurementWritesOutOfTheSqlLog)
{
    writeIni("");
    start();
    const QString filter = test::readFile(home.file("SQLLog.filter"));
    EXPECT_TRUE(filter.contains("INSERT INTO Measure ("));
    EXPECT_TRUE(filter.contains("UPDATE Measure SET"));
    // Other statements are still logged.
    EXPECT_TRUE(test::readFile(home.file("Log/SQLLog.log")).contains("Global_settings"));
    // A filter the user wrote is left alone.
    test::writeFile(home.file("SQLLog.filter"), "Probe\n");
    // A second start on the same home, so the filter now already exists.
    shell.reset();
    start();
    EXPECT_EQ(test::readFile(home.file("SQLLog.filter")), "Probe\n");
}

TEST_F(ShellControllerTest, RegisteredOtherMasterMakesAClient)
{
    writeIni("");
    start();
    // StopAll also closes the database, so the setting below needs its own connection.
    shell->StopAll(); // a stopping master clears its registration; another one registers
    TfDM& dm = shell->DataModule();
    ASSERT_TRUE(dm.OpenMainConnection(connection()));
    // Registers a master host that differs from this machine's ConfiguredHost.
    dm.WriteGlobalSetting("Master_apps_IP", "192.0.2.77");
    dm.CloseMainConnection();
    shell->RestartAll();
    EXPECT_FALSE(shellState().MasterMode);
    EXPECT_TRUE(log.contains("Master app registered with different IP address - starting as client app."));
    // Still the master's earlier value, even though a client read it rather than writing it.
    EXPECT_EQ(setting("Min_poll_time"), "6000"); // the client reads it, does not write
    EXPECT_EQ(shell->MonitoringInterval(), 6000);
    EXPECT_EQ(shell->Title(), "Corvalux - " + Msg("labMonModeCaption") + " ");
}

TEST_F(ShellControllerTest, StopAllOnMasterTellsClientsThenClearsRegistration)
{
    writeIni("");
    start();
    calls.clear();
    shell->StopAll();
    // Clients are told before sockets close, and events and tasks go last.
    EXPECT_EQ(calls, (std::vector<std::string>{"sendRestartToClients", "closeSockets", "destroyEventsAndTasks"}));
    EXPECT_FALSE(shellState().DbConnected);
    EXPECT_TRUE(shellState().NoProbes);
    EXPECT_TRUE(shell->Probes().Interfaces.empty());
    EXPECT_FALSE(shell->Activity().Running());
    // RestartAll registers again, because no master is registered any more.
    shell->RestartAll();
    EXPECT_TRUE(shellState().MasterMode);
    EXPECT_EQ(setting("Master_apps_IP"), shellState().ConfiguredHost);
    EXPECT_TRUE(log.contains("No master app registered"));
}

TEST_F(ShellControllerTest, ForcedClientModeWinsEvenWithoutMaster)
{
    writeIni("CLIENTMODE=1\n");
    start();
    EXPECT_FALSE(shellState().MasterMode);
    EXPECT_TRUE(log.contains("Forced client mode - starting as client app."));
    ASSERT_FALSE(dialogs.dialogs().shownMessages.isEmpty());
    EXPECT_TRUE(dialogs.dialogs().shownMessages.contains(Msg("msgMonModeWithoutRecSrv")));
    // A forced client never registers itself as master.
    EXPECT_EQ(setting("Master_apps_IP"), "");
}

TEST_F(ShellControllerTest, EmptyConnectionRunsFromTheIniFileAndWritesNoDatabase)
{
    // No CONNECTION section, so there is no connection string at all.
    test::writeFile(home.iniPath(), "[others]\none_instance_allowed=0\n");
    // Declines the offer made by the msgNoDefaultConnection question.
    dialogs.dialogs().answers = {mrNo};
    start();
    EXPECT_FALSE(shellState().DbConnected);
    EXPECT_EQ(dialogs.dialogs().askedQuestions.value(0), Msg("msgNoDefaultConnection"));
    EXPECT_TRUE(log.contains(Msg("msgIniFileModeLoadingIni")));
    EXPECT_EQ(shell->Title(), "Corvalux - " + Msg("labNoDBConnection") + " ");
    EXPECT_FALSE(QFile::exists(home.file("corvalux.db")));
}

TEST_F(ShellControllerTest, TheLocalFilesLogLimitComesFromTheIniFileAndTheInstallationsSettingWins)
{
    constexpr qint64 MB = 1024 * 1024;
    writeIni("");
    start();
    ASSERT_NE(shell->DataModule().Checkpointer(), nullptr);
    // Without WAL_MAX_MB the checkpointer limit is 64 MB.
    EXPECT_EQ(shell->DataModule().Checkpointer()->LimitBytes(), 64 * MB);
    shell.reset();
    writeIni("WAL_MAX_MB=16\n");
    start();
    // The ini value of 16 MB replaces that default on the next start.
    EXPECT_EQ(shell->DataModule().WalLimitBytes(), 16 * MB);
    EXPECT_EQ(shell->DataModule().Checkpointer()->LimitBytes(), 16 * MB);
    // The database setting of 8 MB takes over from the ini's 16 MB once the restart rereads it.
    shell->DataModule().WriteGlobalSetting("WAL_MAX_MB", "8");
    shell->RestartAll();
    EXPECT_EQ(shell->DataModule().WalLimitBytes(), 8 * MB);
    EXPECT_EQ(shell->DataModule().Checkpointer()->LimitBytes(), 8 * MB);
}

TEST_F(ShellControllerTest, CsvLogOpensOnlyOnMasterWhenSwitchedOn)
{
    writeIni("");
    start();
    EXPECT_FALSE(shell->CsvLogOpen());
    EXPECT_TRUE(log.contains(Msg("msgCSVOff")));
    // "-1" switches the CSV log on; the controller only rereads it during the restart.
    shell->DataModule().WriteGlobalSetting("CSV_Log", "-1");
    QIODevice* handed = nullptr;
    // Captures the device the controller hands out, so the test can see it set and then cleared.
    shell->subsystems().csvLogChanged = [&](QIODevice* d) { handed = d; };
    shell->RestartAll();
    EXPECT_TRUE(shell->CsvLogOpen());
    EXPECT_NE(handed, nullptr);
    EXPECT_TRUE(QFile::exists(AppPaths::csvPath()));
    shell->StopAll();
    // StopAll hands out a null device again.
    EXPECT_EQ(handed, nullptr);
}

// Standby masters set by hand on a local file: said at every start, and it records alone.
TEST_F(ShellControllerTest, StandbyMastersOnALocalFileAreRefusedWithAClearLine)
{
    writeIni("");
    start();
    EXPECT_FALSE(log.contains(Msg("errStandbyNeedsServer")));
    shell->DataModule().WriteGlobalSetting("Standby_masters", "-1");
    shell->RestartAll();
    EXPECT_TRUE(log.contains(Msg("errStandbyNeedsServer")));
    // Checks the wording of the message the user sees, not just that it is logged.
    EXPECT_TRUE(Msg("errStandbyNeedsServer").contains("helyi adatbázisfájl egyetlen gépé"));
    EXPECT_TRUE(shellState().MasterMode);
}

TEST_F(ShellControllerTest, WorkspaceIsSavedAndRestoredPerUser)
{
    writeIni("");
    start();
    shell->workspace().mainX = 123;
    warningPanel().setMenuAlertsEnabled(false);
    // Stores position and alert switch as per-user settings.
    shell->SaveWorkspace();
    EXPECT_EQ(shell->DataModule().ReadUserSetting("main_posx"), "123");
    EXPECT_EQ(shell->DataModule().ReadUserSetting("main_Alerts_enabled"), "0");
    warningPanel().setMenuAlertsEnabled(true);
    shell->workspace().mainX = 0;
    // Reloads the per-user settings over the altered values.
    shell->SetUpUserSettings();
    EXPECT_EQ(shell->workspace().mainX, 123);
    EXPECT_FALSE(warningPanel().menuAlertsEnabled());
    // The panel is global; resetting it keeps the disabled alerts from leaking into later tests.
    warningPanel().reset();
}

// One parameter for the service start test: the ServiceStartDelaySecs value written to the ini.
struct ServiceDelayCase {
    int delaySecs;
};

// Makes gtest print a case as, for example, "20 s" instead of raw bytes.
void PrintTo(const ServiceDelayCase& c, std::ostream* os) { *os << c.delaySecs << " s"; }

// Reuses the whole shell fixture with a delay parameter.
class ServiceStartTest : public ShellControllerTest, public ::testing::WithParamInterface<ServiceDelayCase> {};

TEST_P(ServiceStartTest, ServiceHostLoadsNothingUntilItsDelayHasPassed)
{
    const int delay = GetParam().delaySecs;
    writeIni(QStringLiteral("ServiceStartDelaySecs=%1\n").arg(delay));
    // No first ticks, so the clock is still at zero when the delay starts.
    start({"corvalux", "--service"}, false);
    EXPECT_TRUE(shellState().RunningAsService);
    if (delay > 0) {
        // For delay 20 this advances 19999 ms, one millisecond short of the delay.
        time.advance(delay * 1000 - 1);
        EXPECT_TRUE(calls.empty());
        EXPECT_FALSE(shellState().Initialised);
    }
    // The last millisecond: 20000 ms in total for delay 20, and for delay 0 a single millisecond
    // is enough.
    time.advance(1);
    EXPECT_TRUE(shellState().Initialised);
    // A service host always records and registers itself.
    EXPECT_TRUE(shellState().MasterMode);
    EXPECT_TRUE(log.contains("Running as service - starting as master app and updating registered master IP."));
    EXPECT_EQ(shell->Title(), Msg("labCVXSrvWinCaption") + " - " + Msg("labRecModeCaption") + " ");
}

// One case with a 20 s delay, one with no delay at all.
INSTANTIATE_TEST_SUITE_P(Delays, ServiceStartTest, ::testing::Values(ServiceDelayCase{20}, ServiceDelayCase{0}));

TEST_F(ShellControllerTest, ForcedClientModeIsNeverAServiceHost)
{
    writeIni("CLIENTMODE=1\n");
    // Asks to run as a service, but the forced client mode in the ini wins.
    start({"corvalux", "--service"});
    EXPECT_FALSE(shellState().RunningAsService);
    EXPECT_FALSE(shellState().MasterMode);
}

TEST_F(ShellControllerTest, RestartOrderedByMasterWaitsForDialogs)
{
    writeIni("");
    start();
    // Pretends a modal dialog is open.
    shellState().ModalOpen = true;
    shell->RestartOrderedByMaster();
    // The restart waits while a dialog is open, even after 500 ms.
    time.advance(500);
    EXPECT_FALSE(log.contains(Msg("msgRestartAll")));
    shellState().ModalOpen = false;
    // Once no dialog is open, 100 ms is enough for the delayed restart to run.
    time.advance(100);
    EXPECT_TRUE(log.contains(Msg("msgRestartAll")));
    EXPECT_TRUE(dialogs.dialogs().shownMessages.contains(Msg("msgRestartingCmd")));
}
