#pragma once
// The desktop program: the windows and the tray icon on top of the same ShellController
// that runs headless. main() decides (DesktopWanted), makes the application object
// (CreateApplication) and, on the desktop, creates a DesktopProgram after program entry,
// runs its FormCreate right after the shell's and closes it before the shell shuts down.

#include "export_windows.h"
#include "ui/models/event_settings.h"

#include "ui/models/general_settings.h"
#include "ui/models/monitor_actions.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QCoreApplication;
class QInputDialog;

namespace cvx {

class AlarmWindow;
class CalibrationWindow;
class AuditWindow;
class DesktopAccounts;
class Acquisition;
class EventEngine;
class GraphWindow;
class InfoPanelWindow;
class MainWindow;
class MainWindowModel;
class SensorMonitorWindow;
class TProbe;
class ShellController;
class SplashModel;
class SplashWindow;
class TimeService;
class TrayIcon;
class WarningPanelWindow;
class WindowDialogs;
class WatchdogDevice;
struct TGraphProperties;

// A display is there ($DISPLAY or $WAYLAND_DISPLAY, or a platform named in
// $QT_QPA_PLATFORM) and no switch asks for a run without windows.
bool DesktopWanted(const QStringList& arguments);
bool DesktopWanted(int argc, char** argv);
// A QApplication with the Fusion style for the desktop, else a QCoreApplication.
std::unique_ptr<QCoreApplication> CreateApplication(int& argc, char** argv, bool desktop);
// The single-instance refusal as a message window.
void ShowRefusal(const QString& text);

// "Adatbázis áthelyezése PostgreSQL-kiszolgálóra...": the dialog asking for the target's
// connection string, wide enough for its title and the proposed string.
QInputDialog* NewMoveDialog(QWidget* parent);

class DesktopProgram : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void()> reconnect; // the toolbar's "Újracsatlakozás"
        WatchdogDevice* watchdog; // the general settings' device buttons (null: none)
        // The event engine's report (the "Teszt" button of the event settings window).
        std::function<void(const QString& recipients, int hours, std::function<void(bool, const QString&)> done)>
            sendReport;
        MonitorServices monitor;         // what the sensor monitor asks of acquisition and network
    };

    DesktopProgram(ShellController& shell, TimeService& time, Hooks hooks = {}, QObject* parent = nullptr);
    ~DesktopProgram() override;

    // The window side of FormCreate: splash, main window shown maximised, tray items
    // held while a service host waits. Call right after ShellController::FormCreate,
    // which sets the version the splash shows.
    void FormCreate();
    // Before ShellController::Shutdown: the windows let go of the shell.
    void Close();

    ShellController& Shell() { return shell_; }
    TimeService& Time() { return time_; }
    MainWindowModel& Model() { return *model_; }
    MainWindow& Main() { return *main_; }
    InfoPanelWindow& InfoPanel() { return *info_; }
    WarningPanelWindow& WarningPanel() { return *warnings_; }
    TrayIcon& Tray() { return *tray_; }
    SplashWindow* Splash() const { return splash_; }
    // Login, idle lock, menus by role and the window "Felhasználók".
    DesktopAccounts& AccountsUi() { return *accounts_; }
    // "Napló (audit)...": the window, opened or brought forward.
    AuditWindow* OpenAuditWindow();
    SplashModel& SplashState() { return *splashModel_; }

    // "Adatbázis áthelyezése PostgreSQL-kiszolgálóra...": the whole installation to the
    // target, with the progress window and, once everything compared equal, the question
    // whether to use the new database from now on (then everything restarts on it).
    // True when the move finished and was verified.
    bool MoveInstallation(const QString& targetConnectionString);

    // "Mérésadatok exportálása..." (menu item and toolbar button): the export dialog, the
    // format dialog and the export through the steps of ExportUi.
    WindowExportResult RunExport();
    // The asking steps of the export; the windows unless replaced.
    ExportUi& ExportSteps() { return exportUi_; }
    // "Szenzorfigyelő ablak" and its toolbar button: opens the monitor, or closes it
    // when it is open.
    void ToggleMonitor();
    // The open monitor, or nullptr.
    SensorMonitorWindow* Monitor() const;
    // The acquisition reported a sensor (new measurement, lost): the monitor's row.
    void SensorChanged(TProbe& sensor);
    // The ways of the monitor to the devices and the master (also for an open monitor).
    void SetMonitorServices(MonitorServices services);

    // "Általános beállítások": the window, modally; a changed recording address restarts
    // everything afterwards.
    void RunGeneralSettings();
    // What the general settings window works with in this program.
    GeneralSettingsServices SettingsServices();
    // "Események": the event settings window, modally; the engine reloads after a save.
    void RunEventSettings();
    // What the event settings window reaches the program through.
    EventSettingsServices EventSettingsServicesOf();

    // The runtime objects the settings windows work on (the sensor settings change them,
    // the general settings send their test e-mail through the engine); set by main before
    // FormCreate (without them the windows edit only the database rows).
    void SetRuntime(Acquisition* acquisition, EventEngine* events);
    // "Szondák és csatolók beállítása": the settings window, modal.
    void RunSensorSettings();
    // The settings window as a dialog of the main window, opened but not run; for the
    // screenshots and tests. Frees itself and its model when closed.
    QWidget* OpenSensorSettings(int tab);
    // "Kapcsolódás egy adatbázishoz...": the connection dialog, then everything starts
    // again on the chosen database. Cancelled, the program goes on as it was. True when a
    // database was chosen.
    bool ConnectToDatabase();
    // The connection dialog on the current connection string: the chosen string, empty
    // when cancelled. The start sequence offers it when no database is configured.
    std::function<QString(const QString& current)> chooseConnection;
    // The same with what NotifyViews passes: whether the value was recorded and the
    // period of new points; also appends live points to the growing graphs.
    void SensorChanged(TProbe& sensor, bool recorded, qint64 periodMs);

    // "Grafikon nyitása..." and its toolbar button: the set-up dialog, then the window.
    void OpenGraph();
    // A graph window (child window of the frame) for the definition, filling at once.
    GraphWindow* OpenGraphWindow(const TGraphProperties& definition);
    // The open graph windows (GraphWindows), in opening order.
    const std::vector<GraphWindow*>& Graphs() const { return graphs_; }

    // "Riasztások...": the alarm window (one at a time), not modal.
    AlarmWindow* OpenAlarmWindow();

    // Screenshot run: once acquisition started and delayMs passed, every registered
    // window is opened, written to folder/NAME.png and closed; then the program ends.
    void TakeScreenshots(const QString& folder, int delayMs);

public Q_SLOTS:
    // "Kalibrációs értékek beállítása...": the calibration window for the sensor, modal,
    // over the window that asked for it (the main window when none); nullptr when it did
    // not open.
    CalibrationWindow* Calibrate(int probeId, QWidget* over = nullptr);

Q_SIGNALS:
    void screenshotsDone(int written);
    // The settings window asks for the calibration window of a sensor.
    void calibrationRequested(int probeId);

private:
    std::function<bool()> relaySwitchAllowed();
    // The relay the person at this desk switched, recorded for them.
    std::function<void(TProbe&, bool)> relaySwitchRecorder();
    void closeMonitor();
    void placeMonitor();
    void monitorPlaceToWorkspace();
    // Bulk closing: every graph window, without waiting for a second close.
    void closeGraphs();
    void reopenInNewLanguage();
    void shootNext(const QString& folder, int index, int written);
    ExportUi exportUi_;

    ShellController& shell_;
    TimeService& time_;
    Hooks hooks_;
    std::unique_ptr<WindowDialogs> dialogs_;
    std::unique_ptr<MainWindowModel> model_;
    std::unique_ptr<DesktopAccounts> accounts_;
    QPointer<AuditWindow> audit_;
    std::unique_ptr<MainWindow> main_;
    std::unique_ptr<InfoPanelWindow> info_;
    std::unique_ptr<WarningPanelWindow> warnings_;
    std::unique_ptr<TrayIcon> tray_;
    std::unique_ptr<SplashModel> splashModel_;
    SplashWindow* splash_ = nullptr;
    int logHandle_ = 0;
    SensorMonitorWindow* monitor_ = nullptr;
    int monitorNumber_ = 0; // its number in the window-menu caption
    // Monitor and graph windows created during the run; their window-menu captions count.
    int childWindowsCreated_ = 0;
    std::vector<GraphWindow*> graphs_;
    QPointer<AlarmWindow> alarms_;
    bool closed_ = false;
    Acquisition* acquisition_ = nullptr;
    EventEngine* events_ = nullptr;
};

} // namespace cvx
