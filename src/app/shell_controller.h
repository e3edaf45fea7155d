#pragma once
// The shell's sequences without windows: program entry, the start sequence run from
// the first tick of the start timer, connection set-up and the mode decision, and the
// stop, restart and close sequences. The desktop program observes it; the headless
// service and the tests run it alone. The layers above the data store plug in through
// ShellSubsystems, so the sequences stay in one place and testable with fakes.

#include "acquisition/probe_lists.h"
#include "store/db_check.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QFile;
class QIODevice;

namespace cvx {

class ActivitySupervision;
class StandbyMasters;
class NamedInstanceLock;
class TfDM;
class TimeService;
class Timer;

// What the sequences call in the layers above the data store. Every hook may be empty.
struct ShellSubsystems {
    std::function<void()> createSnmpPoller;
    std::function<void()> destroySnmpPoller;
    std::function<void()> reloadEvents;           // does nothing on a client
    std::function<void()> destroyEventsAndTasks;  // last first
    std::function<void()> loadAll;                // fills Probes from the database or the ini file
    std::function<void()> startAll;
    // False while measuring from the installation snapshot: the loggers' download
    // pointers are the database's to tell.
    std::function<void(bool)> loggerPointersKnown;
    std::function<void()> setUpWatchdog;
    std::function<void()> setUpSockets;
    std::function<void()> sendRestartToClients;
    std::function<void()> closeSockets;           // server, keep-alive server, client; reconnect timer
    std::function<void()> setUpWebServer;
    // The web console's address and its certificate's SHA-256 fingerprint while it runs
    // (both empty when it does not).
    std::function<QPair<QString, QString>()> webConsole;
    std::function<void(QIODevice*)> csvLogChanged; // nullptr when closed
    std::function<void(TProbe&)> notifyViews;
    std::function<void(TProbe&)> evaluateEvents;
    std::function<bool()> clientConnected;
    // The connection dialog; empty on the desktop until the windows exist.
    std::function<QString()> chooseConnection;
};

// Window places and switches saved per user. Headless, what was read is written back.
struct Workspace {
    int mainStyle = 3; // the skin the desktop starts with
    int mainX = 0, mainY = 0, mainHeight = 600, mainWidth = 800, mainState = 0;
    bool alertsEnabled = true;
    bool monitorOpen = false;
    int monitorX = 0, monitorY = 0, monitorHeight = 400, monitorWidth = 700, monitorState = 0;
};

// Settings for this run only, never written to the configuration file: a program
// started while the service records on this computer becomes its client and takes
// its database and port (service_presence.h).
struct SessionOverrides {
    bool forceClient = false;
    std::optional<QString> connectionString;
    std::optional<int> tcpPort;
    std::optional<bool> devHubClient;
    QStringList logLines; // written when the start sequence reads the configuration
};

class ShellController : public QObject {
    Q_OBJECT
public:
    struct Options {
        QStringList arguments;
        // Headless, acquisition starts as soon as the start sequence is done; on the
        // desktop it waits for the splash window to close (SplashClosed).
        bool headless = true;
        // The measurement writer commits on a thread of its own (the program's choice;
        // tests that step virtual time keep it on the event loop).
        bool writerThread = false;
    };

    ShellController(TimeService& time, Options options, QObject* parent = nullptr);
    ~ShellController() override;

    ShellSubsystems& subsystems() { return subsystems_; }
    ProbeLists& Probes() { return probes_; }
    TfDM& DataModule() { return *dm_; }
    ActivitySupervision& Activity() { return *activity_; }
    Workspace& workspace() { return workspace_; }
    // Before FormCreate; applied when the start sequence reads the configuration.
    void SetSessionOverrides(SessionOverrides overrides) { overrides_ = std::move(overrides); }

    // Single-instance rule, language set-up. False: another instance runs and this one
    // must exit (refusalText says why).
    bool ProgramEntry();
    const QString& refusalText() const { return refusal_; }
    // Arms the start timer; ProgramInit runs from its first tick.
    void FormCreate();
    void ProgramInit();

    // Stops everything and lets the user choose a database; headless, the local
    // database file beside the working folder is chosen. True when one was chosen.
    bool SetUpConnectionString(QString* chosen);
    bool SetUpConnection(const QString& connectionString);
    bool ResetConnection();
    void SetUpModes();
    void SetUpCSV();
    void SetUpVBT();
    void SetUpProbesAndInterfaces();
    void SetUpMenusAndCaptions();
    // Events, links, probes and interfaces, the watchdog, the captions.
    void SetUpRecording();
    void SetUpUserSettings();
    void SaveWorkspace();
    void StopAll();
    void RestartAll();
    // Everything starts again on another database (one the configuration file now names).
    void RestartOn(const QString& connectionString);
    // The restart ordered by the master (client side): every 100 ms until no dialog is open.
    void RestartOrderedByMaster();
    // The splash window closed: acquisition may start once the start sequence is done.
    void SplashClosed();
    // Close: stop everything, write the stop banner, release the locks.
    void Shutdown();

    // The outcome of the last database check of SetUpConnection.
    const DbCheckOutcome& LastDbCheck() const { return lastDbCheck_; }
    // Non-zero when an unattended start gave up (the process should exit with it).
    int StartFailureStatus() const { return startFailureStatus_; }
    static constexpr int UnusableDatabaseStatus = 3;

    // The installation file of the configuration this master last loaded from its
    // database (secrets left out), in the working folder.
    static QString SnapshotPath();
    // Measuring from the snapshot while the configured database does not answer.
    bool RunningFromSnapshot() const { return fromSnapshot_; }

    QString Title() const { return title_; }
    // Among several masters on one database: who records and who stands by, with their
    // last contact; empty otherwise.
    QString MastersLine() const;
    QString ConnectionString() const { return connectionString_; }
    qint64 MonitoringInterval() const { return monitoringInterval_; }
    bool CsvLogOpen() const;

Q_SIGNALS:
    void initialised();
    void acquisitionStarted();
    // An unattended start found a database it must not use: nobody is there to answer a
    // question, and a recorder that records nothing must not look as if it ran.
    void startAbandoned(int exitStatus);
    void titleChanged(const QString& title);
    // SetUpMenusAndCaptions ran: the menus follow the mode, the database and the sensors.
    void menusAndCaptionsSet();
    // Before the workspace is written: the windows put their places into workspace().
    void workspaceSaving();
    // After the stored workspace was read into workspace(); mainFound: it had the main
    // window's place.
    void userSettingsRestored(bool mainFound);

private:
    void lookUpConfiguredHost();
    // Several masters on the database: the recording lease decides the mode.
    void decideByLease();
    bool abandonUnattendedStart();
    void attachSpool();
    void applyWalLimit();
    void updateTitle();
    void spoolStatusTick();
    void configCheckTick();
    bool spoolBelongsToConfiguredDatabase();
    void writeSnapshot();
    bool startFromSnapshot();
    void probeConfiguredDatabase();
    void secondInstanceCheck();
    void applySessionOverrides();
    void startUserSettingsTimer();
    void closeCsv();
    void timUserSettingsLoadTick();
    void timRestartTick();

    TimeService& time_;
    Options options_;
    ShellSubsystems subsystems_;
    ProbeLists probes_;
    std::unique_ptr<TfDM> dm_;
    std::unique_ptr<ActivitySupervision> activity_;
    Workspace workspace_;
    SessionOverrides overrides_;
    QString refusal_;
    DbCheckOutcome lastDbCheck_;
    int startFailureStatus_ = 0;
    QString title_;
    QString connectionString_;
    qint64 monitoringInterval_ = 30000;
    std::unique_ptr<NamedInstanceLock> instanceLock_;
    std::unique_ptr<NamedInstanceLock> secondInstanceLock_;
    std::unique_ptr<Timer> timStart_;
    std::unique_ptr<Timer> timErrMsgs_;
    std::unique_ptr<Timer> timUserSettingsLoad_;
    std::unique_ptr<Timer> timRestart_;
    // Refreshes the title while measurements wait for the database.
    std::unique_ptr<Timer> timSpoolStatus_;
    QString spoolStatus_;
    QString mastersLine_;
    // Looks for the configured database while running from the snapshot.
    std::unique_ptr<Timer> timDbProbe_;
    int probeDelayMs_ = 1000;
    bool fromSnapshot_ = false;
    bool loggersHeld_ = false; // logger downloads wait for the database's pointers
    // Back on the database after a start from the snapshot: its configuration is compared
    // with the snapshot's text once the spool is drained.
    bool configCheckPending_ = false;
    QByteArray startedFromSnapshot_;
    std::unique_ptr<QFile> csv_;
    QStringList pendingLogErrors_;
    bool shutDown_ = false;
    std::unique_ptr<StandbyMasters> standby_;
};

} // namespace cvx
