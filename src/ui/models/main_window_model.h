#pragma once
// The main window's behaviour without widgets: which commands are enabled, ticked and
// visible in the shell's current mode, what each command does, the skins, the language
// menu, the five log switches, the workspace command, the hooks around the settings
// windows, the info panel's lines, the tray icon and the window's life-cycle steps. The
// window (src/ui/windows) builds its menus from the tables of main_menu.h, forwards
// every click here and redraws on menusChanged / languageChanged.

#include "main_menu.h"
#include "shell/shell_state.h"
#include "info_panel.h"
#include "skins.h"
#include "tray.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace cvx {

class ShellController;
class TimeService;

struct LanguageItem {
    int id = 0;
    QString name;
};

class MainWindowModel : public QObject {
    Q_OBJECT
public:
    // What the model asks of the window it drives.
    struct View {
        std::function<bool()> visible;
        std::function<void()> show;
        std::function<void()> hide;
        std::function<void()> minimize;
        std::function<void()> close;     // the window's own close (runs FormClose)
    };

    MainWindowModel(ShellController& shell, TimeService& time, int trayFrames = 4, QObject* parent = nullptr);
    ~MainWindowModel() override;

    ShellController& Shell() { return shell_; }
    void SetView(View view) { view_ = std::move(view); }

    // ---- commands
    // A window that exists registers the command that opens it; items without one stay
    // disabled (their window is not part of the program yet).
    void SetHandler(MenuCommand command, std::function<void()> handler);
    bool HasHandler(MenuCommand command) const;
    bool Enabled(MenuCommand command) const;
    // The role of the person signed in; none while the installation has no accounts.
    void SetSignedInRole(std::optional<Role> role);
    std::optional<Role> SignedInRole() const { return role_; }
    bool Visible(MenuCommand command) const;
    bool Checked(MenuCommand command) const;
    void Trigger(MenuCommand command);
    // The multiple-document frame reports its child count; the arrangement commands need one.
    void SetChildWindowCount(int count);
    int ChildWindowCount() const { return childWindows_; }

    // ---- skins
    SkinModel& Skins() { return skins_; }

    // ---- languages
    QList<LanguageItem> Languages() const;
    int CheckedLanguage() const;  // -1 when the current language is not in the menu
    void SelectLanguage(int index);
    // Runs whenever the current language changed (also after the code tables were refilled).
    void LanguageChanged();
    std::function<void()> rebuildMonitorColumns; // the sensor monitor's, while it is open

    // ---- log switches
    bool LogSwitch(MenuCommand command) const;
    void SetLogSwitch(MenuCommand command, bool on);

    // ---- workspace
    void SaveWorkspaceCommand();

    // ---- settings windows: each runs its window modally and then acts on SettingsChanged.
    bool SettingsChanged = false;
    void RunGeneralSettings(const std::function<void()>& showWindow);
    void RunSensorSettings(const std::function<void()>& showWindow);
    void RunEventSettings(const std::function<void()>& showWindow);
    // What the general settings window does when it saves: a changed master address
    // needs a restart.
    void GeneralSettingsSaved(const QString& enteredMasterAddress);

    // ---- log area
    bool LogAreaVisible() const { return logAreaVisible_; }
    void ToggleLogArea();

    // ---- info panel
    InfoPanelLines InfoLines() const;

    // ---- tray icon and the window's life cycle
    TrayModel& Tray() { return tray_; }
    // Without a notification area, hiding would lose the window: it is minimised instead.
    void SetTrayAvailable(bool available) { trayAvailable_ = available; }
    bool TrayAvailable() const { return trayAvailable_; }
    void ShowWindow();
    void HideWindow();
    void ToggleWindow();
    // Steps of the window's life cycle, called by the window.
    void FormCreate();
    void FormShow();
    void FormHide();
    // True when the window may really close; a service host that is not stopping only
    // toggles its window.
    bool FormClose(bool serviceStopping = false);
    void AfterProgramInit();

Q_SIGNALS:
    void menusChanged();
    void languageChanged();
    void logAreaChanged(bool visible);
    void windowCommand(cvx::MenuCommand command); // arrangement commands for the frame
    void aboutRequested();
    void infoPanelRequested();
    void infoPanelHideRequested();
    void childWindowsCloseRequested();
    void trayChanged();

private:
    std::optional<Role> role_;
    bool builtIn(MenuCommand command) const;
    ShellController& shell_;
    View view_;
    std::map<MenuCommand, std::function<void()>> handlers_;
    SkinModel skins_;
    TrayModel tray_;
    int childWindows_ = 0;
    bool logAreaVisible_ = true;
    bool trayAvailable_ = true;
    bool devHubUdl_ = false;
    bool sqlServerUdl_ = false;
    int warningHandle_ = 0;
};

} // namespace cvx
