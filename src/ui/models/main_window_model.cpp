/*
 * Turns menu and toolbar commands into the main window's behaviour without touching widgets.
 * Enabled, Visible and Checked answer from the shell's mode, the signed-in role, the child-window
 * count and the handlers that windows register. Trigger routes a command to the skins, a log
 * switch, an arrangement signal, a built-in action or a registered handler. Toolbar commands are
 * mapped to their menu command first, so both share one handler and one enabled state. Shared
 * state lives in shellState(), the warning panel and the shell controller, and menu-visible
 * changes are announced through menusChanged. The window calls the Form* steps at the matching
 * moments and is reached back through the View hooks it sets.
 */
#include "main_window_model.h"

#include "app/migration_actions.h"

#include "app/activity_supervision.h"
#include "app/shell_controller.h"
#include "acquisition/probe_lists.h"
#include "link/vbt_comms.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/interface_language.h"
#include "shell/config_file.h"
#include "shell/dialogs.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/data_module.h"

#include <QFileInfo>

namespace cvx {


namespace {

// Maps each log-switch command to its flag in the shared shell state, so reading, toggling and
// ticking all touch the same bool; nullptr for any other command doubles as the test for whether a
// command is a log switch.
bool* logSwitchField(MenuCommand c)
{
    ShellState& s = shellState();
    switch (c) {
    case MenuCommand::LogSensorSettings: return &s.LOG_SENSOR_SETTINGS;
    case MenuCommand::LogComm: return &s.LOG_COMM;
    case MenuCommand::LogPoll: return &s.LOG_POLL;
    case MenuCommand::LogSql: return &s.LOG_SQL;
    case MenuCommand::LogEvents: return &s.LOG_EVENTS;
    default: return nullptr;
    }
}

// Skin commands give items 1 to 5 and anything else gives 0, so callers can test and fetch in one
// if: Skin3 gives 3, Cascade gives 0.
int skinItemOf(MenuCommand c)
{
    switch (c) {
    case MenuCommand::Skin1: return 1;
    case MenuCommand::Skin2: return 2;
    case MenuCommand::Skin3: return 3;
    case MenuCommand::Skin4: return 4;
    case MenuCommand::Skin5: return 5;
    default: return 0;
    }
}

// Only the frame can carry these out, so Trigger forwards them through windowCommand, and Enabled
// greys them while no child window is open.
bool isArrangement(MenuCommand c)
{
    return c == MenuCommand::Cascade || c == MenuCommand::TileHorizontal || c == MenuCommand::TileVertical
        || c == MenuCommand::MinimizeAll || c == MenuCommand::ArrangeIcons;
}

// Toolbar buttons do what their menu item does.
MenuCommand menuOf(MenuCommand c)
{
    // Every lookup in handlers_ goes through this mapping, so a handler set for ToolGraph is
    // stored under Graph and the button and the menu item share it.
    switch (c) {
    case MenuCommand::ToolMonitor: return MenuCommand::SensorMonitor;
    case MenuCommand::ToolGraph: return MenuCommand::Graph;
    case MenuCommand::ToolExport: return MenuCommand::Export;
    default: return c;
    }
}

} // namespace

MainWindowModel::MainWindowModel(ShellController& shell, TimeService& time, int trayFrames, QObject* parent)
    : QObject(parent), shell_(shell), tray_(time, trayFrames)
{
    // The tray reaches the window only through these hooks; the visible and close hooks check for
    // a missing View function, and ShowWindow and HideWindow do that check themselves.
    tray_.SetHooks({[this] { return view_.visible && view_.visible(); }, [this] { ShowWindow(); },
                    [this] { HideWindow(); }, [this] { if (view_.close) view_.close(); },
                    [this] { Q_EMIT trayChanged(); }});
    connect(&shell_, &ShellController::menusAndCaptionsSet, this, &MainWindowModel::menusChanged);
    // Just before the shell writes its workspace, the current skin style is copied into it so that
    // it is saved with the rest.
    connect(&shell_, &ShellController::workspaceSaving, this,
            [this] { shell_.workspace().mainStyle = skins_.SkinStyle(); });
    // The saved skin is applied only when the main window's entry was found, but the menus redraw
    // either way because ticks may have changed.
    connect(&shell_, &ShellController::userSettingsRestored, this, [this](bool mainFound) {
        if (mainFound)
            skins_.RestoreStyle(shell_.workspace().mainStyle);
        Q_EMIT menusChanged();
    });
    // The warning panel's boxes and the two menu items are one state.
    warningHandle_ = warningPanel().addObserver([this] { Q_EMIT menusChanged(); });
}

// Removes the observer added in the constructor; left registered, its lambda would hold a dangling
// this.
MainWindowModel::~MainWindowModel() { warningPanel().removeObserver(warningHandle_); }

// ------------------------------------------------------------------ commands

void MainWindowModel::SetHandler(MenuCommand command, std::function<void()> handler)
{
    // An empty handler takes the window away: the item is disabled again.
    if (handler)
        handlers_[menuOf(command)] = std::move(handler);
    else
        handlers_.erase(menuOf(command));
    // The item's enabled state, and its toolbar twin's, depends on handlers_, so the menus redraw.
    Q_EMIT menusChanged();
}

bool MainWindowModel::HasHandler(MenuCommand command) const { return handlers_.count(menuOf(command)) > 0; }

// Commands this model carries out itself count as built in and are enabled without a handler. The
// listed ones need a window's handler; toolbar twins are mapped first, so ToolMonitor follows
// SensorMonitor.
bool MainWindowModel::builtIn(MenuCommand c) const
{
    using C = MenuCommand;
    switch (menuOf(c)) {
    case C::Connect:
    case C::Export:
    case C::SensorMonitor:
    case C::Graph:
    case C::GeneralSettings:
    case C::SensorSettings:
    case C::EventSettings:
    case C::Users:
    case C::Alarms:
    case C::AuditTrail:
    case C::MigrateDevHub:
    case C::MigrateSql:
    case C::MoveToPostgreSql:
    case C::ToolReconnect:
        return false; // their windows (or links) register handlers
    default:
        return true;
    }
}

// Checks run from widest to narrowest: mode and role may forbid an item outright, and arrangement
// needs a child window. What remains is enabled when built in or backed by a handler, so Graph
// with no registered handler stays disabled even in an allowed mode.
bool MainWindowModel::Enabled(MenuCommand c) const
{
    if (!MenuAllowedByMode(c, shellState()) || !MenuAllowedByRole(c, role_))
        return false;
    if (isArrangement(c) && childWindows_ == 0)
        return false;
    return builtIn(c) || HasHandler(c);
}

void MainWindowModel::SetSignedInRole(std::optional<Role> role)
{
    role_ = role;
    Q_EMIT menusChanged();
}

// Only three items can hide: the reconnect button by shell state, and the two migration items by
// the flags FormShow refreshes.
bool MainWindowModel::Visible(MenuCommand c) const
{
    switch (c) {
    case MenuCommand::ToolReconnect: return ReconnectButtonVisible(shellState());
    case MenuCommand::MigrateDevHub: return devHubUdl_;
    case MenuCommand::MigrateSql: return sqlServerUdl_;
    default: return true;
    }
}

// Skin and log-switch items are answered by their helpers before the switch, so they need no case
// of their own; commands without a tick state answer false.
bool MainWindowModel::Checked(MenuCommand c) const
{
    if (const int item = skinItemOf(c))
        return skins_.CheckedItem() == item;
    if (logSwitchField(c))
        return LogSwitch(c);
    switch (c) {
    case MenuCommand::SensorMonitor: return shellState().MonitorWindowOpen;
    case MenuCommand::LogArea: return logAreaVisible_;
    case MenuCommand::AlertsEnabled: return warningPanel().menuAlertsEnabled();
    case MenuCommand::AlertsDisappear: return warningPanel().menuAlertsDisappear();
    case MenuCommand::ActivityCheck: return shell_.Activity().menuActCheck();
    default: return false;
    }
}

// Disabled commands are ignored here as well as greyed in the menu, so a toolbar click or shortcut
// obeys the same rules.
void MainWindowModel::Trigger(MenuCommand command)
{
    if (!Enabled(command))
        return;
    // From here on, one dispatch serves both the menu form and the toolbar form of a command.
    const MenuCommand c = menuOf(command);
    if (const int item = skinItemOf(c)) {
        skins_.ChangeSkin(item);
        Q_EMIT menusChanged();
        return;
    }
    // SetLogSwitch emits menusChanged itself.
    if (logSwitchField(c)) {
        SetLogSwitch(c, !LogSwitch(c));
        return;
    }
    if (isArrangement(c)) {
        Q_EMIT windowCommand(c);
        return;
    }
    switch (c) {
    case MenuCommand::CloseConnection: shell_.StopAll(); break;
    case MenuCommand::LogArea: ToggleLogArea(); break;
    case MenuCommand::SaveWorkspace: SaveWorkspaceCommand(); break;
    case MenuCommand::Hide: HideWindow(); break;
    // Closing goes through the window's own close, which runs FormClose, so a service host only
    // toggles its window instead of exiting.
    case MenuCommand::Exit:
        if (view_.close)
            view_.close();
        break;
    // Flips the panel's own setting, so the menu tick and the panel's box read the same value.
    case MenuCommand::AlertsEnabled:
        warningPanel().setMenuAlertsEnabled(!warningPanel().menuAlertsEnabled());
        break;
    case MenuCommand::AlertsDisappear:
        warningPanel().setMenuAlertsDisappear(!warningPanel().menuAlertsDisappear());
        break;
    case MenuCommand::ActivityCheck:
        shell_.Activity().setMenuActCheck(!shell_.Activity().menuActCheck());
        Q_EMIT menusChanged();
        break;
    case MenuCommand::InfoPanel: Q_EMIT infoPanelRequested(); break;
    case MenuCommand::About: Q_EMIT aboutRequested(); break;
    default:
        // Any command not handled above runs its registered handler, if one exists.
        if (auto it = handlers_.find(c); it != handlers_.end()) {
            auto handler = it->second; // the handler may replace itself
            handler();
        }
        break;
    }
}

// Only a real change redraws, so the frame may report its count as often as it likes.
void MainWindowModel::SetChildWindowCount(int count)
{
    if (count == childWindows_)
        return;
    childWindows_ = count;
    Q_EMIT menusChanged();
}

// ------------------------------------------------------------------ languages

QList<LanguageItem> MainWindowModel::Languages() const
{
    // Built fresh from the catalogue on each call, so a menu index is the language's position in
    // the catalogue's list at that moment.
    QList<LanguageItem> out;
    for (const LanguageFile* l : Catalogue::instance().languages())
        out.append({l->id, l->name});
    return out;
}

// With languages of ids 7 and 9 and id 9 selected, the answer is 1.
int MainWindowModel::CheckedLanguage() const
{
    const QList<LanguageItem> langs = Languages();
    const int id = Catalogue::instance().selectedId();
    for (int i = 0; i < langs.size(); ++i)
        if (langs[i].id == id)
            return i;
    return -1;
}

// Out-of-range indexes, including -1, change nothing.
void MainWindowModel::SelectLanguage(int index)
{
    const QList<LanguageItem> langs = Languages();
    if (index < 0 || index >= langs.size())
        return;
    Catalogue::instance().select(langs[index].id);
    LanguageChanged();
}

// Order matters: the interface text is applied first, then the code tables and monitor columns are
// relabelled. The chosen id is written only when it differs from the stored one, and the captions
// are rebuilt last so that they use the new catalogue.
void MainWindowModel::LanguageChanged()
{
    ApplyInterfaceLanguage();
    ShellState& s = shellState();
    // Code tables exist only while a database is connected.
    if (s.DbConnected)
        shell_.DataModule().RelabelCodeTables();
    if (s.MonitorWindowOpen && rebuildMonitorColumns)
        rebuildMonitorColumns();
    s.LanguageId = Catalogue::instance().selectedId();
    if (ReadLanguageId(0) != s.LanguageId)
        WriteLanguageId(s.LanguageId);
    // The title names the mode in words of the catalogue.
    shell_.SetUpMenusAndCaptions();
    Q_EMIT languageChanged();
    Q_EMIT menusChanged();
}

// ------------------------------------------------------------------ log switches

bool MainWindowModel::LogSwitch(MenuCommand command) const
{
    // Commands that are not log switches read as off.
    const bool* f = logSwitchField(command);
    return f && *f;
}

// Each change writes all five switches out at once, not only on the workspace command.
void MainWindowModel::SetLogSwitch(MenuCommand command, bool on)
{
    bool* f = logSwitchField(command);
    // Unknown commands leave the state untouched.
    if (!f)
        return;
    *f = on;
    WriteLogSwitches(shellState());
    // The poll log takes effect at once on every running link, not only on links made later.
    if (command == MenuCommand::LogPoll)
        for (const auto& iface : shell_.Probes().Interfaces)
            if (iface->Link)
                iface->Link->Poll_Log = on;
    Q_EMIT menusChanged();
}

// ------------------------------------------------------------------ workspace

void MainWindowModel::SaveWorkspaceCommand()
{
    // Saves the workspace, then the log switches, and then the language id only when it differs
    // from the stored one; the message box appears only in that last case.
    shell_.SaveWorkspace();
    ShellState& s = shellState();
    WriteLogSwitches(s);
    if (ReadLanguageId(0) != s.LanguageId) {
        WriteLanguageId(s.LanguageId);
        ShowMessageBox(Msg("msgLanguageSettingSaved"));
    }
}

// ------------------------------------------------------------------ settings windows

void MainWindowModel::RunGeneralSettings(const std::function<void()>& showWindow)
{
    // The window reports its outcome through SettingsChanged, which GeneralSettingsSaved sets.
    // Clearing it first keeps a cancelled window, or an earlier run, from triggering a restart.
    SettingsChanged = false;
    {
        // Scoped so that the guard ends as soon as the window returns, before any restart work.
        ModalGuard modal;
        showWindow();
    }
    if (SettingsChanged) {
        shell_.SaveWorkspace();
        // Marked as a bulk close before RestartAll; FormShow clears the flag again.
        shellState().BulkClosing = true;
        shell_.RestartAll();
    }
}

// Compares the entry against the master address stored in the database. Without a connection the
// stored value is empty, so any non-empty entry counts as a change, while entering the same text
// as stored leaves SettingsChanged false.
void MainWindowModel::GeneralSettingsSaved(const QString& enteredMasterAddress)
{
    const QString stored = shellState().DbConnected
        ? shell_.DataModule().ReadGlobalSetting(QStringLiteral("Master_apps_IP"))
        : QString();
    SettingsChanged = enteredMasterAddress != stored;
}

void MainWindowModel::RunSensorSettings(const std::function<void()>& showWindow)
{
    SettingsChanged = false;
    {
        ModalGuard modal;
        showWindow();
    }
    const ShellState& s = shellState();
    const ShellSubsystems& sub = shell_.subsystems();
    // Clients are told to restart only by a master with a database while clientConnected reports
    // true; each optional callback is checked before use.
    if (SettingsChanged && s.DbConnected && s.MasterMode && sub.clientConnected && sub.clientConnected()) {
        LogLine(Msg("msgRestartingClients"), true);
        if (sub.sendRestartToClients)
            sub.sendRestartToClients();
    }
}

void MainWindowModel::RunEventSettings(const std::function<void()>& showWindow)
{
    SettingsChanged = false;
    {
        ModalGuard modal;
        showWindow();
    }
    // Event settings only reload the events, and only when the window reported a change.
    if (SettingsChanged && shell_.subsystems().reloadEvents)
        shell_.subsystems().reloadEvents();
}

// ------------------------------------------------------------------ log area, info panel

void MainWindowModel::ToggleLogArea()
{
    logAreaVisible_ = !logAreaVisible_;
    // The signal carries the new state, so the window need not ask back.
    Q_EMIT logAreaChanged(logAreaVisible_);
    Q_EMIT menusChanged();
}

InfoPanelLines MainWindowModel::InfoLines() const
{
    const ShellState& s = shellState();
    // The master address is read only with a database and probes; otherwise the panel gets an
    // empty string.
    const QString master = s.DbConnected && !s.NoProbes
        ? shell_.DataModule().ReadGlobalSetting(QStringLiteral("Master_apps_IP"))
        : QString();
    InfoPanelLines lines = ComputeInfoPanel(s, master, int(shell_.Probes().Interfaces.size()),
                                            int(shell_.Probes().Sensors.size()), shell_.DataModule().SpoolStatusLine());
    lines.masters = shell_.MastersLine();
    // The web console lines are filled only when that subsystem is present; its callback yields
    // the address and the fingerprint together.
    if (const auto& console = shell_.subsystems().webConsole) {
        const auto [address, fingerprint] = console();
        lines.webConsole = address;
        lines.webFingerprint = fingerprint;
    }
    return lines;
}

// ------------------------------------------------------------------ window life cycle

void MainWindowModel::ShowWindow()
{
    if (view_.show)
        view_.show();
}

void MainWindowModel::HideWindow()
{
    if (trayAvailable_) {
        if (view_.hide)
            view_.hide();
    } else if (view_.minimize) {
        view_.minimize();
    }
}

void MainWindowModel::ToggleWindow()
{
    if (view_.visible && view_.visible())
        HideWindow();
    else
        ShowWindow();
}

// A service host tells the tray it is still starting before the animation begins.
void MainWindowModel::FormCreate()
{
    if (shellState().RunningAsService)
        tray_.ServiceStartPending();
    tray_.StartAnimation();
}

// A service host starts hidden, but only if the window is visible, a tray icon exists to bring it
// back and a hide hook is set.
void MainWindowModel::AfterProgramInit()
{
    if (shellState().RunningAsService && view_.visible && view_.visible() && trayAvailable_ && view_.hide)
        view_.hide();
    tray_.Started();
    Q_EMIT menusChanged();
}

// User settings are restored only once the splash is gone and initialisation is done. The
// bulk-close mark set by FormHide or a settings restart is cleared here.
void MainWindowModel::FormShow()
{
    ShellState& s = shellState();
    if (s.SplashClosed && s.Initialised)
        shell_.SetUpUserSettings();
    s.BulkClosing = false;
    tray_.WindowShown();
    // The connection files lie beside the configuration file, as the tools read them.
    devHubUdl_ = MigrationActions::DevHubTransferAvailable();
    sqlServerUdl_ = MigrationActions::SqlServerCopyAvailable();
    Q_EMIT menusChanged();
}

// Saves the workspace while the child windows still exist, then marks a bulk close before asking
// them to close.
void MainWindowModel::FormHide()
{
    shell_.SaveWorkspace();
    shellState().BulkClosing = true;
    Q_EMIT childWindowsCloseRequested();
    tray_.WindowHidden();
    Q_EMIT infoPanelHideRequested();
}

// On a real close the tray is told first, then Stopping is set and the animation stopped; the
// caller lets the close go on only when this returns true.
bool MainWindowModel::FormClose(bool serviceStopping)
{
    if (shellState().RunningAsService && !serviceStopping) {
        ToggleWindow();
        return false;
    }
    tray_.Closing();
    shellState().Stopping = true;
    tray_.StopAnimation();
    return true;
}

} // namespace cvx
