/*
 * Builds the desktop side of the program: the main window and its model, the info and warning
 * panels, the tray icon, the dialog presenter and the account windows. It ties each menu command
 * to a handler and keeps the sensor monitor and graph windows inside the main window's MDI area,
 * alongside the alarm, audit and settings windows. The shell state flags (ModalOpen,
 * MonitorWindowOpen, BulkClosing, DbConnected) and the saved workspace geometry are shared with
 * the shell and decide which windows open, close or get saved. The expected order is construction,
 * then FormCreate, then SetRuntime before the sensor settings are used. Close ends it all and is
 * safe to call twice; the destructor calls it too.
 */
#include "desktop_program.h"

#include "account_windows.h"
#include "alarm_window.h"
#include "audit_window.h"

#include "probe_settings_window.h"
#include "ui/models/probe_settings.h"

#include "app/command_line.h"
#include "app/migration_actions.h"
#include "store/audited_actions.h"
#include "store/data_module.h"
#include "ui/models/change_approval.h"

#include "about_window.h"
#include "calibration_window.h"
#include "skinning.h"
#include "connection_windows.h"
#include "export_windows.h"
#include "general_settings_window.h"
#include "info_panel_window.h"
#include "main_window.h"
#include "splash_window.h"
#include "tray_icon.h"
#include "warning_panel_window.h"
#include "window_dialogs.h"
#include "window_registry.h"
#include "progress_window.h"
#include "sensor_monitor_window.h"
#include "event_settings_window.h"
#include "graph_setup_dialog.h"
#include "graph_window.h"
#include "ui/models/graph_setup.h"
#include "ui/models/graph_window_model.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/dialogs.h"

#include "app/shell_controller.h"
#include "ui/models/main_window_model.h"
#include "ui/models/sensor_monitor.h"
#include "ui/models/splash.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QProgressBar>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTimer>

namespace cvx {

// If QT_QPA_PLATFORM names a platform other than xcb or wayland, only offscreen or vnc count as a
// desktop; for example "minimal" gives false. If it is unset or names xcb or wayland, a desktop
// needs DISPLAY or WAYLAND_DISPLAY to be set.
bool DesktopWanted(const QStringList& args)
{
    if (WantsNoWindows(args))
        return false;
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && platform != QLatin1String("xcb") && platform != QLatin1String("wayland"))
        return platform == QLatin1String("offscreen") || platform == QLatin1String("vnc");
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool DesktopWanted(int argc, char** argv)
{
    // argv[0] is converted with the rest using the local 8-bit encoding, so both overloads give
    // the same answer for the same command line.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return DesktopWanted(args);
}

std::unique_ptr<QCoreApplication> CreateApplication(int& argc, char** argv, bool desktop)
{
    // Without a desktop only a QCoreApplication is made, so no widget may be created in that mode.
    if (!desktop)
        return std::make_unique<QCoreApplication>(argc, argv);
    // The style is set before the QApplication is constructed, so every widget is created with
    // Fusion.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    auto app = std::make_unique<QApplication>(argc, argv);
    // Hidden in the tray is not closed: the main window's close ends the program.
    app->setQuitOnLastWindowClosed(false);
    return app;
}

void ShowRefusal(const QString& text)
{
    // Modal and blocking: it returns only after the user dismisses the box.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Corvalux"), text);
    box.exec();
}

QInputDialog* NewMoveDialog(QWidget* parent)
{
    // The caller owns the returned dialog; the MoveToPostgreSql handler holds it in a unique_ptr.
    auto* d = new QInputDialog(parent);
    d->setWindowTitle(Msg("labMoveMenuCaption"));
    d->setLabelText(Msg("labMoveTargetPrompt"));
    d->setTextValue(QStringLiteral("Provider=QPSQL;Host=127.0.0.1;Port=5432;User ID=;Password=;Database="));
    // The proposed string is edited in place, so all of it shows; the title bar holds the
    // caption beside the window buttons.
    if (auto* edit = d->findChild<QLineEdit*>())
        edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(d->textValue() + QStringLiteral("WWWW")));
    QFont bold = d->font();
    bold.setBold(true);
    d->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(d->windowTitle()) + 140);
    return d;
}

DesktopProgram::DesktopProgram(ShellController& shell, TimeService& time, Hooks hooks, QObject* parent)
    : QObject(parent), shell_(shell), time_(time), hooks_(std::move(hooks))
{
    // What this program does for a person, it does through the desktop.
    SetProgramChannel(AuditChannel::Desktop);
    // The presenter is created and installed before any window exists. It is parented to the main
    // window only at the next step after that window is made, and Close uninstalls it again.
    dialogs_ = std::make_unique<WindowDialogs>();
    setDialogPresenter(dialogs_.get());
    model_ = std::make_unique<MainWindowModel>(shell_, time_, int(4));
    model_->SetTrayAvailable(TrayIcon::Available());
    // The panels and the account windows take the main window as their parent widget but are owned
    // by this object's unique_ptrs; the destructor frees them before main_.
    main_ = std::make_unique<MainWindow>(*model_);
    dialogs_->setParent(main_.get());
    info_ = std::make_unique<InfoPanelWindow>(*model_, main_.get());
    warnings_ = std::make_unique<WarningPanelWindow>(warningPanel(), *model_, main_.get());
    // An alarm's warning can be answered where it is read.
    warnings_->setAlarmAcknowledgement([this] {
        // OpenAlarmWindow returns null when no database is connected, and then nothing is
        // acknowledged.
        if (AlarmWindow* w = OpenAlarmWindow())
            w->AcknowledgeAllWaiting();
    });
    tray_ = std::make_unique<TrayIcon>(*model_);
    MainWindow* w = main_.get();
    // Five view callbacks in order: visible-and-not-minimized test, bring to front, hide,
    // minimize, close.
    model_->SetView({[w] { return w->isVisible() && !w->isMinimized(); },
                     [w] {
                         // showNormal only when minimized, so a maximized window comes back still
                         // maximized.
                         if (w->isMinimized())
                             w->showNormal();
                         w->show();
                         w->raise();
                         w->activateWindow();
                     },
                     [w] { w->hide(); }, [w] { w->showMinimized(); }, [w] { w->close(); }});
    // The reconnect hook is optional; without it ToolReconnect gets no handler here.
    if (hooks_.reconnect)
        model_->SetHandler(MenuCommand::ToolReconnect, hooks_.reconnect);
    model_->SetHandler(MenuCommand::SensorMonitor, [this] { ToggleMonitor(); });
    model_->SetHandler(MenuCommand::SensorSettings, [this] { RunSensorSettings(); });
    // Windows the shell closes in bulk (hidden to the tray; the sensors freed for a
    // restart): the monitor must not outlive the sensors its rows point to.
    connect(model_.get(), &MainWindowModel::childWindowsCloseRequested, this, [this] {
        closeMonitor();
        closeGraphs();
    });
    connect(&shell_, &ShellController::menusAndCaptionsSet, this, [this] {
        // The shell may clear MonitorWindowOpen while it rebuilds menus; the window then follows
        // the flag.
        if (monitor_ && !shellState().MonitorWindowOpen)
            closeMonitor();
        // StopAll closes the graphs with the rest (their sensors are gone).
        if (shellState().BulkClosing)
            closeGraphs();
    });
    model_->SetHandler(MenuCommand::Graph, [this] { OpenGraph(); });
    // Open graphs follow the language like every other open window.
    connect(model_.get(), &MainWindowModel::languageChanged, this, [this] {
        for (GraphWindow* g : graphs_)
            g->Retranslate();
        reopenInNewLanguage();
    });
    model_->rebuildMonitorColumns = [this] {
        // Nothing to rebuild when no monitor is open.
        if (!monitor_)
            return;
        monitor_->BuildColumns();
        // The window-menu item follows the caption in the new language.
        if (QWidget* sub = monitor_->parentWidget())
            sub->setWindowTitle(Fmt("labMonitorWinCaption", monitorNumber_));
        main_->refreshMenus();
    };
    // The migration tools write their logs to the Log folder and to the log area.
    const MigrationLogSink toLogArea = [](const QString& line) { LogLine(line); };
    // Both migration handlers capture the same sink by value.
    model_->SetHandler(MenuCommand::MigrateSql, [this, toLogArea] {
        MigrationActions::RunSqlServerCopy(shell_.DataModule().conMainConnection, toLogArea);
    });
    model_->SetHandler(MenuCommand::MigrateDevHub,
                       [this, toLogArea] { MigrationActions::RunDevHubTransfer(shell_.Probes(), toLogArea); });
    model_->SetHandler(MenuCommand::MoveToPostgreSql, [this] {
        ShellState& s = shellState();
        // The earlier ModalOpen value is saved and put back rather than cleared, so an outer modal
        // state survives.
        const bool wasOpen = s.ModalOpen;
        s.ModalOpen = true;
        std::unique_ptr<QInputDialog> d(NewMoveDialog(main_.get()));
        const bool ok = d->exec() == QDialog::Accepted;
        const QString target = d->textValue().trimmed();
        // Restored before the move starts, so the move's progress window and questions run with
        // the earlier value. A cancel, or a target that is empty after trimming, moves nothing.
        s.ModalOpen = wasOpen;
        if (ok && !target.isEmpty())
            MoveInstallation(target);
    });
    // The connection dialog: from the menu item, and at start when no database is set.
    chooseConnection = [this](const QString& current) { return ShowConnectionDialog(current, main_.get()); };
    // The shell's hook reads chooseConnection at each call, so a replacement made later takes
    // effect; when it is empty the hook returns an empty string. Close clears this hook.
    shell_.subsystems().chooseConnection = [this] {
        return chooseConnection ? chooseConnection(shell_.ConnectionString()) : QString();
    };
    model_->SetHandler(MenuCommand::Connect, [this] { ConnectToDatabase(); });
    // The menu item and its toolbar twin.
    exportUi_ = WindowExportUi(main_.get());
    model_->SetHandler(MenuCommand::Export, [this] { RunExport(); });
    model_->SetHandler(MenuCommand::GeneralSettings, [this] { RunGeneralSettings(); });
    model_->SetHandler(MenuCommand::EventSettings, [this] { RunEventSettings(); });
    connect(model_.get(), &MainWindowModel::aboutRequested, this,
            [this] { ShowAboutWindow(model_->Skins(), main_.get()); });
    connect(model_.get(), &MainWindowModel::infoPanelRequested, this, [this] {
        info_->show();
        info_->raise();
    });
    connect(model_.get(), &MainWindowModel::infoPanelHideRequested, this, [this] { info_->hide(); });
    // The application does not quit on its last window, so closing the main window is what ends
    // the event loop.
    connect(main_.get(), &MainWindow::closed, this, [] { QCoreApplication::quit(); });
    connect(&shell_, &ShellController::titleChanged, main_.get(), &QWidget::setWindowTitle);
    accounts_ = std::make_unique<DesktopAccounts>(shell_, time_, *model_, main_.get());
    // Relay hooks go into the monitor services before any monitor is built; SetMonitorServices
    // puts them back each time it replaces the services.
    hooks_.monitor.relaySwitchAllowed = relaySwitchAllowed();
    hooks_.monitor.relaySwitched = relaySwitchRecorder();
    model_->SetHandler(MenuCommand::Users, [this] { accounts_->OpenUsersWindow(); });
    model_->SetHandler(MenuCommand::Alarms, [this] { OpenAlarmWindow(); });
    model_->SetHandler(MenuCommand::AuditTrail, [this] { OpenAuditWindow(); });
    connect(&shell_, &ShellController::initialised, this, [this] {
        // The main window model runs its post-init work before the accounts do.
        model_->AfterProgramInit();
        accounts_->AfterProgramInit();
    });
    connect(&shell_, &ShellController::userSettingsRestored, this, [this](bool mainFound) {
        const Workspace& ws = shell_.workspace();
        if (mainFound) {
            // mainState 2 is maximized, 1 minimized and 0 normal, the same codes workspaceSaving
            // writes. A minimized window gets its saved geometry first, so restoring it brings
            // back the saved size.
            if (ws.mainState == 2) {
                main_->showMaximized();
            } else {
                main_->showNormal();
                main_->setGeometry(ws.mainX, ws.mainY, ws.mainWidth, ws.mainHeight);
                if (ws.mainState == 1)
                    main_->showMinimized();
            }
        }
        // The monitor was open when the workspace was saved: it opens where it was.
        if (ws.monitorOpen && shellState().MonitorWindowOpen) {
            // Opened only if it is not already open, then moved to the saved place.
            if (!monitor_)
                ToggleMonitor();
            placeMonitor();
        }
    });
    connect(&shell_, &ShellController::workspaceSaving, this, [this] {
        Workspace& ws = shell_.workspace();
        // A maximized or minimized window saves its restore rectangle: a maximized window with
        // normal geometry 100,100 800x600 saves those four numbers and state 2.
        const QRect g = main_->normalGeometry().isValid() ? main_->normalGeometry() : main_->geometry();
        ws.mainX = g.x();
        ws.mainY = g.y();
        ws.mainWidth = g.width();
        ws.mainHeight = g.height();
        ws.mainState = main_->isMaximized() ? 2 : main_->isMinimized() ? 1 : 0;
        monitorPlaceToWorkspace();
    });
    // The log area shows the main log.
    QPointer<MainWindow> guard(main_.get());
    logHandle_ = mainLog().addObserver([guard](const QString& line) {
        if (guard)
            guard->appendLogLine(line);
    });
    // When the splash model closes, the shell is told the splash is gone.
    splashModel_ = std::make_unique<SplashModel>(time_, [this] { shell_.SplashClosed(); });
}

DesktopProgram::~DesktopProgram()
{
    // Close first, while the model and the main window still exist for the monitor, graphs and
    // splash to close against. Then the windows go in reverse order of creation, with the model
    // last because the windows hold references to it.
    Close();
    accounts_.reset();
    tray_.reset();
    warnings_.reset();
    info_.reset();
    main_.reset();
    model_.reset();
}

void DesktopProgram::FormCreate()
{
    model_->FormCreate();
    // The splash has no parent; its destroyed handler clears splash_ so Close does not delete it
    // twice.
    splash_ = new SplashWindow(*splashModel_);
    connect(splash_, &QObject::destroyed, this, [this] {
        splash_ = nullptr;
        splashModel_->Close();
    });
    // Running as a service, the main window takes no input until the shell reports initialised.
    if (shellState().RunningAsService)
        main_->setEnabled(false);
    connect(&shell_, &ShellController::initialised, main_.get(), [this] { main_->setEnabled(true); });
    // Maximised, also where no window manager maximises it (a bare X server).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        main_->setGeometry(screen->availableGeometry());
    main_->showMaximized();
    splash_->show();
    splash_->raise();
    main_->refreshMenus();
}

SensorMonitorWindow* DesktopProgram::Monitor() const { return monitor_; }

void DesktopProgram::SensorChanged(TProbe& sensor)
{
    // Both checks are needed: the pointer can still be set while the shell already counts the
    // monitor as closed.
    if (monitor_ && shellState().MonitorWindowOpen)
        monitor_->SensorChanged(sensor);
}

std::function<bool()> DesktopProgram::relaySwitchAllowed()
{
    // Operators and above switch relays once the installation has accounts.
    return [this] {
        // With no accounts object, or no effective role, switching is allowed. Otherwise the
        // role's enum value must be at least Operator's, so this depends on the order of Role.
        const std::optional<Role> role = accounts_ ? accounts_->Session().EffectiveRole() : std::nullopt;
        return !role || int(*role) >= int(Role::Operator);
    };
}

std::function<void(TProbe&, bool)> DesktopProgram::relaySwitchRecorder()
{
    return [this](TProbe& sensor, bool on) {
        // Without a database connection the switch is not recorded at all.
        if (!shellState().DbConnected)
            return;
        QString error;
        if (!RecordAudit(shell_.DataModule().conMainConnection, SessionActor(AuditChannel::Desktop), AuditNow(),
                         {RelaySwitchEntry(sensor.Id, sensor.Name, on)}, &error))
            LogLine(Fmt("msgAuditRecordFailed", error), true);
    };
}

void DesktopProgram::SetMonitorServices(MonitorServices services)
{
    // Whatever the caller passes, the two relay hooks are overwritten with this object's own.
    hooks_.monitor = std::move(services);
    hooks_.monitor.relaySwitchAllowed = relaySwitchAllowed();
    hooks_.monitor.relaySwitched = relaySwitchRecorder();
    // A monitor already open takes the new services at once.
    if (monitor_)
        monitor_->actions().SetServices(hooks_.monitor);
}

void DesktopProgram::placeMonitor()
{
    auto* sub = monitor_ ? qobject_cast<QMdiSubWindow*>(monitor_->parentWidget()) : nullptr;
    if (!sub)
        return;
    const Workspace& ws = shell_.workspace();
    // showNormal before setGeometry, so the saved rectangle becomes the normal geometry;
    // maximizing or minimizing follows from it.
    sub->showNormal();
    sub->setGeometry(ws.monitorX, ws.monitorY, ws.monitorWidth, ws.monitorHeight);
    if (ws.monitorState == 2)
        sub->showMaximized();
    else if (ws.monitorState == 1)
        sub->showMinimized();
}

void DesktopProgram::monitorPlaceToWorkspace()
{
    // Once the windows are closed for good, the workspace keeps what they were at the end.
    if (closed_)
        return;
    Workspace& ws = shell_.workspace();
    auto* sub = monitor_ ? qobject_cast<QMdiSubWindow*>(monitor_->parentWidget()) : nullptr;
    // monitorOpen is false when there is no monitor or its parent is not an MDI sub-window.
    ws.monitorOpen = sub != nullptr;
    if (!sub)
        return;
    const QRect g = sub->isMaximized() || sub->isMinimized() ? sub->normalGeometry() : sub->geometry();
    // An invalid rectangle leaves the saved coordinates as they were, but the open flag and the
    // state are still written.
    if (g.isValid()) {
        ws.monitorX = g.x();
        ws.monitorY = g.y();
        ws.monitorWidth = g.width();
        ws.monitorHeight = g.height();
    }
    ws.monitorState = sub->isMaximized() ? 2 : sub->isMinimized() ? 1 : 0;
}

void DesktopProgram::SensorChanged(TProbe& sensor, bool recorded, qint64 periodMs)
{
    SensorChanged(sensor);
    // A window may close while it is told (its model is then gone from the list).
    const std::vector<GraphWindow*> graphs = graphs_;
    for (GraphWindow* g : graphs)
        if (std::find(graphs_.begin(), graphs_.end(), g) != graphs_.end())
            g->model().SensorNotified(sensor, periodMs, recorded);
}

void DesktopProgram::OpenGraph()
{
    std::vector<GraphSetupModel::SensorEntry> sensors;
    for (const auto& s : shell_.Probes().Sensors)
        sensors.push_back({s->Id, s->Name});
    // The number of graphs already open goes into the setup; a cancelled dialog gives nullopt and
    // opens nothing.
    GraphSetupModel setup(shell_.DataModule().conMainConnection, std::move(sensors), int(graphs_.size()),
                          [this] { return time_.localNow(); });
    if (const std::optional<TGraphProperties> def = RunGraphSetupDialog(setup, main_.get()))
        OpenGraphWindow(*def);
}

GraphWindow* DesktopProgram::OpenGraphWindow(const TGraphProperties& definition)
{
    const ShellState& s = shellState();
    GraphWindowModel::Environment env;
    env.probes = &shell_.Probes();
    env.mainConnection = &shell_.DataModule().conMainConnection;
    env.dbPassword = shell_.DataModule().DbPassword();
    env.time = &time_;
    // These shell flags are read once, when the window opens.
    env.validityCheck = s.VALIDITY_CHECK;
    env.whiteBackground = s.White_background_on_graphs;
    env.dbConnected = s.DbConnected;
    auto* w = new GraphWindow(std::make_unique<GraphWindowModel>(definition, std::move(env)), time_);
    QMdiSubWindow* sub = main_->mdiArea()->addSubWindow(w);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    // The counter is shared with the monitor, so captions number both kinds of window in one
    // sequence.
    sub->setWindowTitle(GraphWindowCaption(definition.Nev, ++childWindowsCreated_));
    graphs_.push_back(w);
    // Closing by the user saves the workspace; a bulk close does not. Both handlers erase, and
    // erasing a pointer already gone changes nothing, so a window deleted without closing still
    // leaves the list.
    connect(w, &GraphWindow::closing, this, [this, w] {
        std::erase(graphs_, w);
        if (!shellState().BulkClosing)
            shell_.SaveWorkspace();
    });
    connect(w, &QObject::destroyed, this, [this, w] { std::erase(graphs_, w); });
    sub->resize(w->size());
    sub->show();
    w->Start(main_.get());
    main_->refreshMenus();
    return w;
}

void DesktopProgram::closeGraphs()
{
    const std::vector<GraphWindow*> graphs = graphs_;
    // A copy, because deleting a frame destroys its graph, whose destroyed handler erases it from
    // graphs_.
    for (GraphWindow* g : graphs) {
        QWidget* frame = g->parentWidget();
        g->CloseNow();
        // Deleting the sub-window deletes the graph inside it.
        delete frame;
    }
    graphs_.clear();
}

void DesktopProgram::closeMonitor()
{
    // Deleting the sub-window destroys the monitor; its destroyed handler clears monitor_ and
    // MonitorWindowOpen.
    if (monitor_)
        delete monitor_->parentWidget();
}

void DesktopProgram::ToggleMonitor()
{
    if (monitor_) {
        // Closing the sub-window deletes it, and the destroyed handler does the rest. If the
        // parent is not an MDI sub-window nothing happens.
        if (auto* sub = qobject_cast<QMdiSubWindow*>(monitor_->parentWidget()))
            sub->close();
        return;
    }
    auto* w = new SensorMonitorWindow(shell_.Probes(), time_, hooks_.monitor);
    QMdiSubWindow* sub = main_->mdiArea()->addSubWindow(w);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    monitorNumber_ = ++childWindowsCreated_;
    sub->setWindowTitle(Fmt("labMonitorWinCaption", monitorNumber_));
    monitor_ = w;
    shellState().MonitorWindowOpen = true;
    connect(w, &QObject::destroyed, this, [this] {
        monitor_ = nullptr;
        shellState().MonitorWindowOpen = false;
        if (main_)
            main_->refreshMenus();
        // Closed by the user: the workspace forgets it. Closed with everything else (a
        // restart, the tray, the program's end): the saved workspace still has it.
        if (!closed_ && !shellState().BulkClosing)
            shell_.SaveWorkspace();
    });
    sub->resize(w->size());
    sub->show();
    main_->refreshMenus();
}

void DesktopProgram::Close()
{
    // Repeat calls do nothing.
    if (closed_)
        return;
    // The shell saves the workspace when it shuts down, after the windows are gone.
    monitorPlaceToWorkspace();
    // Set only after the placement is saved: monitorPlaceToWorkspace returns early once closed_ is
    // true, and the monitor's destroyed handler then skips SaveWorkspace.
    closed_ = true;
    closeMonitor();
    closeGraphs();
    mainLog().removeObserver(logHandle_);
    if (splash_) {
        // Now, not later: its model goes with this object.
        SplashWindow* s = splash_;
        s->close();
        delete s;
    }
    setDialogPresenter(nullptr);
    shell_.subsystems().chooseConnection = nullptr;
    if (main_)
        main_->closeForGood();
}

bool DesktopProgram::ConnectToDatabase()
{
    // The sensors running before (ini-file mode) run again after a cancel; after "Kapcsolat
    // lezárása" nothing was running, and nothing starts.
    const bool wasRunning = !shellState().NoProbes;
    const QString previous = shell_.ConnectionString();
    QString chosen;
    // True when a connection was chosen, and then the shell restarts on it.
    if (shell_.SetUpConnectionString(&chosen)) {
        shell_.RestartOn(chosen);
        // Recorded in the database now in use: the one the installation works with from here.
        if (chosen != previous && shellState().DbConnected) {
            QString error;
            if (!RecordAudit(shell_.DataModule().conMainConnection, ProgramActor(), AuditNow(),
                             {ConnectionChangeEntry(previous, chosen)}, &error))
                LogLine(Fmt("msgAuditRecordFailed", error), true);
        }
        return true;
    }
    // On cancel the sensors restart on the old string only if they were running before.
    if (wasRunning)
        shell_.RestartOn(previous);
    return false;
}

AuditWindow* DesktopProgram::OpenAuditWindow()
{
    // One audit window at a time. Deleting on close clears the guarded pointer, so the next call
    // builds a new one.
    if (!audit_) {
        audit_ = new AuditWindow(shell_.DataModule().conMainConnection, time_, exportUi_, main_.get());
        audit_->setAttribute(Qt::WA_DeleteOnClose);
    }
    audit_->show();
    audit_->raise();
    return audit_;
}

WindowExportResult DesktopProgram::RunExport()
{
    TfDM& dm = shell_.DataModule();
    return RunWindowExport(dm.conMainConnection, dm.DbPassword(), time_, exportUi_, main_.get());
}

bool DesktopProgram::MoveInstallation(const QString& target)
{
    // The move runs on this thread; the progress window and the recording keep going
    // between its batches.
    QPointer<ProgressWindow> progress =
        ShowProgress(time_, Msg("labMoveMenuCaption"), Msg("labMoveMenuCaption"), 1000, 0, false, main_.get());
    const MoveOutcome outcome = MigrationActions::MoveToPostgreSql(
        shell_.ConnectionString(), target, time_, [](const QString& line) { LogLine(line); },
        [&progress](const MoveProgress& p) {
            // The progress window can be closed while events run; the guarded pointer then skips
            // the update.
            if (progress) {
                progress->label()->setText(MigrationActions::ProgressText(p));
                // Tenths of a percent, with no division when total is zero: done 3 of total 7
                // gives 3000/7 = 428, and a done past total is capped at 1000.
                progress->bar()->setValue(p.total > 0 ? int(std::min<qint64>(1000, p.done * 1000 / p.total)) : 0);
            }
            // User input is left queued, so the move cannot be started again or the window used
            // while it runs.
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        },
        [](const QString& question) {
            return AskQuestion(question, DialogButton::Yes | DialogButton::No, QStringLiteral("Corvalux")) == mrYes;
        });
    if (progress)
        progress->close();
    if (!outcome.ok) {
        // An empty error from the move falls back to the generic message.
        ShowMessageBox(outcome.error.isEmpty() ? Msg("errMoveFailed") : outcome.error);
        return false;
    }
    // The configuration file names the new database: everything starts again on it.
    if (outcome.switched)
        shell_.RestartOn(target);
    return true;
}

EventSettingsServices DesktopProgram::EventSettingsServicesOf()
{
    TfDM& dm = shell_.DataModule();
    EventSettingsServices services;
    services.connection = &dm.conMainConnection;
    // Captures the data module by reference, so these services work only while the data module
    // lives.
    services.readGlobalSetting = [&dm](const QString& key) { return dm.ReadGlobalSetting(key); };
    services.sendReport = hooks_.sendReport;
    services.settingsChanged = [this] { model_->SettingsChanged = true; };
    return services;
}

void DesktopProgram::RunEventSettings()
{
    model_->RunEventSettings([this] { RunEventSettingsWindow(EventSettingsServicesOf(), main_.get()); });
}

void DesktopProgram::TakeScreenshots(const QString& folder, int delayMs)
{
    QDir().mkpath(folder);
    // Screenshots start delayMs after acquisition starts.
    connect(&shell_, &ShellController::acquisitionStarted, this, [this, folder, delayMs] {
        QTimer::singleShot(delayMs, this, [this, folder] { shootNext(folder, 0, 0); });
    });
}

void DesktopProgram::shootNext(const QString& folder, int index, int written)
{
    // The run goes one registry entry per timer turn: open, wait 700 ms, grab and save as
    // name.png, close, wait 200 ms, then the next index. Once past the end it logs the count,
    // emits screenshotsDone and quits.
    const auto& windows = RegisteredWindows();
    if (index >= int(windows.size())) {
        LogLine(QStringLiteral("screenshots: %1 written to %2").arg(written).arg(folder));
        Q_EMIT screenshotsDone(written);
        QCoreApplication::quit();
        return;
    }
    const RegisteredWindow& entry = windows[size_t(index)];
    QWidget* w = entry.open(*this);
    // Let the window lay itself out and paint before it is photographed.
    QTimer::singleShot(700, this, [this, folder, index, written, w, &entry] {
        int n = written;
        if (w && w->grab().save(QDir(folder).filePath(entry.name + QStringLiteral(".png"))))
            ++n;
        else
            LogLine(QStringLiteral("screenshots: %1 could not be written").arg(entry.name));
        entry.close(*this, w);
        QTimer::singleShot(200, this, [this, folder, index, n] { shootNext(folder, index + 1, n); });
    });
}

// The alarm and audit windows stay open beside the main window while its menu changes the
// language. Built anew where they were, on the page they showed, every text of theirs
// (captions, filters, columns, state names) is in the new language; a filter not yet
// applied is all that is lost.
void DesktopProgram::reopenInNewLanguage()
{
    if (alarms_ && alarms_->isVisible()) {
        const QRect where = alarms_->geometry();
        // The page index is read before the window is deleted.
        const int page = alarms_->Pages()->currentIndex();
        delete alarms_.data();
        if (AlarmWindow* w = OpenAlarmWindow()) {
            w->setGeometry(where);
            w->Pages()->setCurrentIndex(page);
        }
    }
    if (audit_ && audit_->isVisible()) {
        const QRect where = audit_->geometry();
        delete audit_.data();
        OpenAuditWindow()->setGeometry(where);
    }
}

AlarmWindow* DesktopProgram::OpenAlarmWindow()
{
    // Without a database no alarm window is made, and callers get null.
    if (!shellState().DbConnected)
        return nullptr;
    if (!alarms_) {
        AlarmWindowModel::Services s;
        s.connection = &shell_.DataModule().conMainConnection;
        s.time = &time_;
        // The role is read at each call, so a change of login takes effect without rebuilding the
        // window.
        s.role = [this] { return accounts_->Session().EffectiveRole(); };
        s.actor = [] { return SessionActor(AuditChannel::Desktop); };
        for (const auto& sensor : shell_.Probes().Sensors)
            s.sensors.append({sensor->Id, sensor->Name});
        // The master's engine sounds its events itself; a client's window does it here.
        s.eventsSoundHere = shellState().MasterMode;
        alarms_ = new AlarmWindow(std::move(s), main_.get());
        alarms_->setAttribute(Qt::WA_DeleteOnClose);
    }
    alarms_->show();
    alarms_->raise();
    return alarms_;
}

CalibrationWindow* DesktopProgram::Calibrate(int probeId, QWidget* over)
{
    // Opened over the settings window rather than hiding it: that window runs its own
    // modal loop, which hiding would end (and free it while the calibration still shows).
    CalibrationWindow* w =
        cvx::Calibrate(time_, shell_.Probes(), probeId, over ? over : main_.get(), nullptr);
    // Only a window actually created joins the skin manager.
    if (w)
        RegisterSkinManager(w, model_->Skins());
    return w;
}

// ------------------------------------------------------------------ general settings

GeneralSettingsServices DesktopProgram::SettingsServices()
{
    return GeneralSettingsServicesOf(shell_, hooks_.watchdog, events_);
}

void DesktopProgram::RunGeneralSettings()
{
    // The dialog is modal; a change it reports sets the flag, which is never cleared here.
    model_->RunGeneralSettings([this] {
        GeneralSettingsWindow w(SettingsServices(), time_, model_->Skins(), main_.get());
        w.exec();
        if (w.model().SettingsChanged())
            model_->SettingsChanged = true;
    });
}

} // namespace cvx

namespace cvx {

void DesktopProgram::SetRuntime(Acquisition* acquisition, EventEngine* events)
{
    // Either pointer may be null; the settings context passes them through unchanged.
    acquisition_ = acquisition;
    events_ = events;
}

namespace {

ProbeSettingsContext settingsContext(ShellController& shell, TimeService& time, Acquisition* acquisition,
                                     EventEngine* events, const std::function<SensorMonitorWindow*()>& monitor)
{
    ProbeSettingsContext c;
    c.dm = &shell.DataModule();
    c.lists = &shell.Probes();
    c.acquisition = acquisition;
    c.events = events;
    c.time = &time;
    // The monitor getter is asked at each call, so a monitor opened or closed while settings show
    // is handled.
    c.rebuildMonitor = [monitor] {
        if (SensorMonitorWindow* m = monitor())
            m->model().BuildRows();
    };
    return c;
}

} // namespace

void DesktopProgram::RunSensorSettings()
{
    model_->RunSensorSettings([this] {
        ProbeSettingsModel m(settingsContext(shell_, time_, acquisition_, events_, [this] { return monitor_; }));
        if (!m.Open())
            return;
        ProbeSettingsWindow w(m, time_, main_.get());
        // The request is passed on as this object's own signal, and a calibration also opens over
        // the settings window.
        connect(&w, &ProbeSettingsWindow::calibrationRequested, this, &DesktopProgram::calibrationRequested);
        connect(&w, &ProbeSettingsWindow::calibrationRequested, this, [this, &w](int id) { Calibrate(id, &w); });
        w.exec();
        // The model's flag is copied as it stands, true or false.
        model_->SettingsChanged = m.SettingsChanged;
    });
}

QWidget* DesktopProgram::OpenSensorSettings(int tab)
{
    // The model lives on the heap here because the window is not modal; it is deleted when the
    // window is destroyed. A failed Open gives null and opens nothing.
    auto* m = new ProbeSettingsModel(settingsContext(shell_, time_, acquisition_, events_, [this] { return monitor_; }));
    if (!m->Open()) {
        delete m;
        return nullptr;
    }
    auto* w = new ProbeSettingsWindow(*m, time_, main_.get());
    w->setAttribute(Qt::WA_DeleteOnClose);
    connect(w, &QObject::destroyed, [m] { delete m; });
    connect(w, &ProbeSettingsWindow::calibrationRequested, this, &DesktopProgram::calibrationRequested);
    connect(w, &ProbeSettingsWindow::calibrationRequested, this, [this, w](int id) { Calibrate(id, w); });
    // tab selects the page the window opens on.
    w->tabs()->setCurrentIndex(tab);
    w->show();
    return w;
}

} // namespace cvx
