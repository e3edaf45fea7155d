// corvalux: the recording master, a client instance, or the headless service. The entry
// sits above every layer, windows included, because it chooses between them.

#include "app/account_command.h"
#include "app/app_wiring.h"
#include "app/audit_command.h"
#include "app/history_upkeep.h"
#include "app/partition_command.h"
#include "app/lease_command.h"
#include "app/rollup_command.h"
#include "app/audit_watch.h"
#include "acquisition/acquisition.h"
#include "app/command_line.h"
#include "config/config_command.h"
#include "export/export_command.h"
#include "app/config_reload.h"
#include "app/console_log.h"
#include "app/console_tee.h"
#include "app/migration_actions.h"
#include "app/net_wiring.h"
#include "app/service_session.h"
#include "app/service_unit.h"
#include "app/shell_controller.h"

#include "platform/qt_time_service.h"
#include "platform/time_service.h"
#include "platform/unix_signals.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/dialogs.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/connection_string.h"
#include "store/audit_verify.h"
#include "store/data_module.h"
#include "store/rollup_keeper.h"
#include "store/db_check.h"
#include "events/event_engine.h"
#include "ui/windows/desktop_program.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

// On the command line the question of the upgrade is answered by the option given:
// --upgrade-database agrees, --check-database only reports.
class CommandLineDialogs final : public cvx::DialogPresenter {
public:
    explicit CommandLineDialogs(bool agree) : agree_(agree) {}
    void messageBox(const QString&, const QString& text) override { cvx::LogLine(text); }
    // Returns the first button whose mrYes-ness equals agree_. With buttons Yes, No and agree_
    // false, Yes is skipped and No is returned. If no button matches, the last one is used.
    int question(const QString&, const QString& text, const QList<Button>& buttons, int) override
    {
        cvx::LogLine(text);
        for (const Button& b : buttons)
            if ((b.result == cvx::mrYes) == agree_)
                return b.result;
        return buttons.back().result;
    }

private:
    bool agree_;
};

// Runs the database check without windows. The catalogue language is selected first so that the
// logged texts are in the configured language. An empty connection string is replaced by the
// default local one and written back.
int checkDatabase(bool upgrade)
{
    cvx::mainLog().setAttached(true);
    cvx::Catalogue& cat = cvx::Catalogue::instance();
    cat.registerLanguageFiles(cvx::AppPaths::dataDir());
    cat.select(cvx::ReadStartupValues().languageId);
    cvx::shellState().LogFolder = cvx::AppPaths::logFolder();
    QDir().mkpath(cvx::shellState().LogFolder);
    QString cs = cvx::ReadConnectionAndOthers(cvx::shellState());
    if (cs.isEmpty()) {
        cs = cvx::DefaultLocalConnectionString();
        cvx::WriteConnectionString(cs);
    }
    CommandLineDialogs dialogs(upgrade);
    // The presenter points to a stack object, so it is removed again before dialogs goes out of
    // scope.
    cvx::setDialogPresenter(&dialogs);
    cvx::DbCheckOutcome outcome;
    const bool ok = cvx::CheckDatabase(cs, &outcome);
    cvx::setDialogPresenter(nullptr);
    if (outcome.refusal == cvx::DbRefusal::UpgradeDeclined)
        cvx::LogLine(cvx::Fmt("msgDBUpgradeCommand", outcome.storedVersion, cvx::UpgradeCommand()));
    // The connection string is printed with its password masked. The exit status is 0 when the
    // database is usable, 1 otherwise.
    std::fprintf(ok ? stdout : stderr, "%s: %s\n", qPrintable(cvx::MaskPassword(cs)),
                 ok ? "ready" : "not usable");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Without TZ every local-time conversion looks at /etc/localtime again.
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", ":/etc/localtime");
    // With a display and without a switch against it, the desktop program's windows.
    const bool desktop = cvx::DesktopWanted(argc, argv);
    // Created before parsing, because the arguments are read through the application object.
    const std::unique_ptr<QCoreApplication> application = cvx::CreateApplication(argc, argv, desktop);
    QCoreApplication& app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("Corvalux"));
    const QStringList args = app.arguments();
    cvx::CommandLine commandLine;
    // A parse error prints the reason and the usage text to stderr and exits with UsageExitStatus
    // before any folder is made.
    if (!commandLine.parse(args)) {
        std::fprintf(stderr, "corvalux: %s\n%s", qPrintable(commandLine.error()), qPrintable(cvx::UsageText()));
        return cvx::UsageExitStatus;
    }
    if (commandLine.has(QStringLiteral("--help"))) {
        std::fputs(qPrintable(cvx::UsageText()), stdout);
        return 0;
    }
    if (commandLine.has(QStringLiteral("--version"))) {
        std::printf("corvalux %s\n", CVX_VERSION);
        return 0;
    }

    const QString home = commandLine.has(QStringLiteral("--home")) ? commandLine.value(QStringLiteral("--home"))
                                                                   : cvx::AppPaths::homeFromArguments({});
    // An empty home leaves setHome uncalled, so the earlier home stays in force.
    if (!home.isEmpty())
        cvx::AppPaths::setHome(home);
    // INSTALL / UNINSTALL: the systemd unit, then exit.
    if (const std::optional<int> rc = cvx::RunServiceSwitch(args))
        return *rc;
    QDir().mkpath(cvx::AppPaths::homeDir());

    // Installed as the process-wide clock; it lives on main's stack, so it is uninstalled at the
    // end before it is destroyed.
    cvx::QtTimeService time;
    cvx::setProcessTime(&time);

    // Headless, the main log is the console (the journal under systemd).
    cvx::InstallConsoleLog();

    // Each Run*Command returns a negative value when the arguments are not its command. The first
    // non-negative value ends the program with that status, so their order decides which command
    // claims shared options.
    if (commandLine.has(QStringLiteral("--check-database")) || commandLine.has(QStringLiteral("--upgrade-database")))
        return checkDatabase(commandLine.has(QStringLiteral("--upgrade-database")));
    if (const int rc = cvx::config::RunConfigCommand(args); rc >= 0)
        return rc;
    if (const int rc = cvx::RunMigrateCommand(args, time); rc >= 0)
        return rc;
    // Before the export, which claims --sensors for itself when it is not asked for.
    if (const int rc = cvx::RunPartitionCommand(args, time); rc >= 0)
        return rc;
    if (const int rc = cvx::RunExportCommand(args); rc >= 0)
        return rc;
    if (const int rc = cvx::RunAccountCommand(args); rc >= 0)
        return rc;
    if (const int rc = cvx::RunAuditCommand(args); rc >= 0)
        return rc;
    if (const int rc = cvx::RunLeaseCommand(args); rc >= 0)
        return rc;
    if (const int rc = cvx::RunRollupCommand(args); rc >= 0)
        return rc;

    cvx::ShellController shell(time, {args, !desktop, true});
    cvx::AppWiring wiring(time, shell);
    QObject::connect(&shell, &cvx::ShellController::startAbandoned, &app,
                     [](int status) { QCoreApplication::exit(status); });
    cvx::ShellNetwork network(shell, time);
    network.ConnectAcquisition(wiring.Acq());
    network.ConnectMetrics(wiring.Acq(), wiring.Events());
    cvx::ConfigReload configReload(time, shell);
    // Only the recording master digests its measurements and checks the trail.
    cvx::AuditWatch auditWatch(
        time, {[&shell]() -> cvx::TpSQLConnection* {
                   // Checked on every call, so a change of mode or connection takes effect without
                   // rebuilding the watcher.
                   const cvx::ShellState& s = cvx::shellState();
                   return s.MasterMode && s.DbConnected && !shell.RunningFromSnapshot()
                       ? &shell.DataModule().conMainConnection
                       : nullptr;
               },
               [&shell] {
                   // Nonzero last row ids of every sensor; the set merges sensors that share an
                   // id.
                   QSet<qint64> open;
                   for (const auto& sensor : shell.Probes().Sensors)
                       for (qint64 id : sensor->LastRowIds)
                           if (id != 0)
                               open.insert(id);
                   return open;
               },
               cvx::AuditAnchorPath()});
    // Only the recording master keeps the hourly rollups.
    cvx::RollupKeeper rollupKeeper(time, [&shell]() -> cvx::TpSQLConnection* {
        // Same condition as the audit watcher's getter, repeated for the rollups.
        const cvx::ShellState& s = cvx::shellState();
        return s.MasterMode && s.DbConnected && !shell.RunningFromSnapshot() ? &shell.DataModule().conMainConnection
                                                                             : nullptr;
    });

    // Only the recording master keeps the history's partitions and retention.
    cvx::HistoryUpkeep historyUpkeep(time, {[&shell]() -> cvx::TpSQLConnection* {
                                          // Same condition again, for partitions and retention.
                                          const cvx::ShellState& s = cvx::shellState();
                                          return s.MasterMode && s.DbConnected && !shell.RunningFromSnapshot()
                                              ? &shell.DataModule().conMainConnection
                                              : nullptr;
                                      }});

    // Headless, every line of the measurement text log is shown as it is written.
    std::unique_ptr<cvx::ConsoleTee> csvTee;
    // Any receiver set before this one is kept and called with the tee in place of the raw device.
    auto handOver = shell.subsystems().csvLogChanged;
    shell.subsystems().csvLogChanged = [&csvTee, handOver](QIODevice* device) {
        std::unique_ptr<cvx::ConsoleTee> next;
        if (device)
            next = std::make_unique<cvx::ConsoleTee>(device, [](const QString& line) { cvx::mainLog().add(line); });
        // The new tee is handed over before the move below destroys the old one, so the receiver
        // never holds a deleted tee. A null device hands over null and drops the tee.
        if (handOver)
            handOver(next.get());
        csvTee = std::move(next);
    };
    // Entry runs after the text-log hook is installed, so a log opened during entry is already
    // teed. On refusal the text goes to stderr, and to a window too on the desktop, with exit
    // status 1.
    if (!shell.ProgramEntry()) {
        std::fprintf(stderr, "%s\n", shell.refusalText().toLocal8Bit().constData());
        if (desktop)
            cvx::ShowRefusal(shell.refusalText());
        return 1;
    }
    // The service reports to systemd; anyone else joins a running service as its client.
    cvx::ServiceSession serviceSession(time, shell);
    std::unique_ptr<cvx::DesktopProgram> windows;
    if (desktop) {
        cvx::MonitorServices monitor;
        // These hooks capture network and wiring by reference; both outlive windows, which is
        // reset before main returns.
        monitor.sendRelayRequest = [&network](int id, bool on) { return network.network().Client().SendRelaySwitch(id, on); };
        monitor.sendCurrentValuesRequest = [&network] { return network.network().Client().SendPollAllNow(); };
        monitor.handleAnswer = [&wiring](cvx::TProbe& s, const QByteArray& answer, quint16 code) {
            wiring.Acq().HandleAnswer(s, answer, code);
        };
        monitor.refillAllTempWindows = [&wiring] { wiring.Acq().RefillAllTempWindows(); };
        windows = std::make_unique<cvx::DesktopProgram>(
            shell, time,
            cvx::DesktopProgram::Hooks{[&network] { network.network().Client().ReconnectClicked(); },
                                       &wiring.Watchdog(),
                                       [&wiring](const QString& to, int hours,
                                                 std::function<void(bool, const QString&)> done) {
                                           wiring.Events().BuildAndSendReport(to, hours, std::move(done));
                                       },
                                       monitor});
        windows->SetRuntime(&wiring.Acq(), &wiring.Events());
    }
    // SIGHUP: settings changed behind the program's back (database, devices): the full
    // restart a settings window would run, clients included.
    cvx::UnixSignalWatcher signals([&](int sig) {
        // SIGHUP restarts only once the shell is initialised and is ignored before that. Any other
        // watched signal quits the event loop, leading to the orderly shutdown below.
        if (sig == SIGHUP) {
            if (cvx::shellState().Initialised)
                shell.RestartAll();
            return;
        }
        QCoreApplication::quit();
    });
    shell.FormCreate();
    // The observer id is kept so that the observer can be removed before the windows close.
    int monitorObserver = 0;
    if (windows) {
        // Every sensor the acquisition reports reaches the monitor's row.
        monitorObserver = wiring.Acq().AddViewObserver(
            [&windows](cvx::TProbe& sensor, bool recorded, qint64 period) { windows->SensorChanged(sensor, recorded, period); });
        windows->FormCreate();
        // A nonempty CORVALUX_SCREENSHOTS starts screenshots, with a delay in milliseconds from
        // CORVALUX_SCREENSHOT_DELAY_MS.
        if (const QString shots = qEnvironmentVariable("CORVALUX_SCREENSHOTS"); !shots.isEmpty())
            windows->TakeScreenshots(shots, qEnvironmentVariableIntValue("CORVALUX_SCREENSHOT_DELAY_MS"));
    }
    const int rc = app.exec();
    if (windows) {
        // Removed first, so no sensor update reaches windows that are closing.
        wiring.Acq().RemoveViewObserver(monitorObserver);
        windows->Close();
    }
    // The service session is told of the stop before the shell shuts down. The windows are
    // destroyed after the shell, and the clock is uninstalled last.
    serviceSession.stopping();
    shell.Shutdown();
    windows.reset();
    cvx::setProcessTime(nullptr);
    return rc;
}
