#include "shell_controller.h"

#include "activity_supervision.h"
#include "command_line.h"
#include "mode_decision.h"

#include "platform/instance_lock.h"
#include "platform/time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/interface_language.h"
#include "shell/config_file.h"
#include "shell/conventions.h"
#include "shell/dialogs.h"
#include "shell/ini_file.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/code_tables.h"
#include "store/connection_string.h"
#include "store/audit_trail.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/history_route.h"
#include "store/master_lease.h"
#include "standby_masters.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "config/installation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvx {

namespace {

QString loginName()
{
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name).left(255);
    return qEnvironmentVariable("USER").left(255);
}

bool hasSwitch(const QStringList& args, const QString& name)
{
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if ((a.startsWith(u'-') || a.startsWith(u'/')) && a.mid(1).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Host name and first IPv4 address; false with the reason when the name does not resolve.
bool localHostAddress(QString* hostName, QString* address, QString* reason)
{
    *hostName = QHostInfo::localHostName();
    const QHostInfo info = QHostInfo::fromName(*hostName);
    for (const QHostAddress& a : info.addresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            *address = a.toString();
            return true;
        }
    }
    *reason = info.error() != QHostInfo::NoError ? info.errorString() : QStringLiteral("no IPv4 address");
    return false;
}

int intSetting(TfDM& dm, const char* key, int def)
{
    return SettingAsInt(dm.ReadGlobalSetting(QString::fromLatin1(key)), def);
}

} // namespace

ShellController::ShellController(TimeService& time, Options options, QObject* parent)
    : QObject(parent), time_(time), options_(std::move(options))
{
    dm_ = std::make_unique<TfDM>(time_);
    dm_->Writer().SetOwnThread(options_.writerThread);
    activity_ = std::make_unique<ActivitySupervision>(
        time_, probes_,
        ActivitySupervision::Hooks{[this](TProbe& p) {
                                       if (subsystems_.notifyViews)
                                           subsystems_.notifyViews(p);
                                   },
                                   [this](TProbe& p) {
                                       if (subsystems_.evaluateEvents)
                                           subsystems_.evaluateEvents(p);
                                   },
                                   [this] { return subsystems_.clientConnected && subsystems_.clientConnected(); }});
    timUserSettingsLoad_ = time_.createTimer(50, false, [this] { timUserSettingsLoadTick(); });
    timRestart_ = time_.createTimer(100, false, [this] { timRestartTick(); });
    timSpoolStatus_ = time_.createTimer(5000, false, [this] { spoolStatusTick(); });
    timDbProbe_ = time_.createTimer(1000, true, [this] { probeConfiguredDatabase(); });
}

ShellController::~ShellController() { Shutdown(); }

// ------------------------------------------------------------------ program entry

bool ShellController::ProgramEntry()
{
    ShellState& s = shellState();
    const StartupValues startup = ReadStartupValues();
    if (startup.oneInstanceAllowed) {
        // Without a runtime folder of the user's own, the lock lives in the working folder.
        NamedInstanceLock::setFallbackFolder(AppPaths::homeDir());
        instanceLock_ = std::make_unique<NamedInstanceLock>(QStringLiteral("Corvalux for Windows"));
        const NamedInstanceLock::Outcome got = instanceLock_->acquire();
        if (got == NamedInstanceLock::Outcome::Failed) {
            // A lock that cannot be made says nothing about another instance: the start
            // goes on, with the reason on standard error (the catalogue is not set up yet).
            std::fprintf(stderr, "corvalux: the single-instance lock cannot be made, starting without it: %s\n",
                         instanceLock_->errorString().toLocal8Bit().constData());
            instanceLock_.reset();
        } else if (got == NamedInstanceLock::Outcome::Held) {
            instanceLock_.reset();
            // Fixed texts: the catalogue is not set up yet.
            refusal_ = startup.languageId == 1038
                ? QStringLiteral("Már fut egy Corvalux a gépen. Az ablakának megjelenítéséhez kattintson a tálcán az "
                                 "óra melletti területen lévő Corvalux ikonra.")
                : QStringLiteral("There is already an instance of Corvalux running on this computer. To show its "
                                 "window click on the Corvalux icon on the system tray.");
            return false;
        }
    }

    // A service host is what the service manager starts: the unit passes --service (or
    // the INSTALL/UNINSTALL switches); never in forced client mode, and never twice for
    // one program file.
    s.RunningAsService = false;
    QString programPath = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                       : AppPaths::programFile();
    NamedInstanceLock pathLock(programPath.replace(u'\\', u'/').toLower());
    if (pathLock.tryAcquire()) {
        if (startup.clientMode)
            s.RunningAsService = false;
        else
            s.RunningAsService = hasSwitch(options_.arguments, QStringLiteral("INSTALL"))
                || hasSwitch(options_.arguments, QStringLiteral("UNINSTALL"))
                || options_.arguments.contains(QStringLiteral("--service"));
        pathLock.release();
    }

    // Language: Hungarian built in, then every "*.lng" beside the program.
    Catalogue& cat = Catalogue::instance();
    cat.clearRegistered();
    cat.registerLanguageFiles(AppPaths::dataDir());
    cat.select(Catalogue::Hungarian);
    cat.select(startup.languageId);
    s.LanguageId = cat.selectedId();
    ApplyInterfaceLanguage();
    s.ForcedClientMode = startup.clientMode;
    return true;
}

void ShellController::FormCreate()
{
    ShellState& s = shellState();
    s.ProgramVersion = QStringLiteral(CVX_VERSION);
    ReadLogSwitches(s);
    const int delayMs = s.RunningAsService ? std::max(0, ReadServiceStartDelaySecs()) * 1000 : 10;
    timStart_ = time_.createTimer(delayMs, false, [this] { ProgramInit(); });
    timStart_->start();
}

// ------------------------------------------------------------------ start sequence

void ShellController::ProgramInit()
{
    if (timStart_)
        timStart_->stop();
    ShellState& s = shellState();
    s.StartTime = time_.localNow();
    s.UserId = loginName();
    QRandomGenerator::global()->generate();

    mainLog().setAttached(true);
    s.LogFolder = AppPaths::logFolder();
    if (!QDir().mkpath(s.LogFolder))
        ShowMessageBox(Fmt("msgCreatingLogFolderFailed", s.LogFolder));

    // Every measurement write would otherwise fill the SQL log (thousands of lines a
    // second on a large installation) and push everything else out of it. A new working
    // folder gets a filter that keeps them out; the user may edit or delete it.
    const QString sqlFilter = AppPaths::inHome(QStringLiteral("SQLLog.filter"));
    if (!QFileInfo::exists(sqlFilter)) {
        QFile f(sqlFilter);
        if (f.open(QIODevice::WriteOnly))
            f.write("INSERT INTO Measure (\nUPDATE Measure SET\nUPDATE Measure AS m SET\n");
    }

    // The program log file; its errors reach the main log 200 ms later, once.
    pendingLogErrors_.clear();
    programLog().open(QDir(s.LogFolder).filePath(AppPaths::programName() + QStringLiteral(".log")),
                      &pendingLogErrors_);
    timErrMsgs_ = time_.createTimer(200, true, [this] {
        for (const QString& e : std::as_const(pendingLogErrors_))
            LogLine(e, true);
        pendingLogErrors_.clear();
    });
    timErrMsgs_->start();

    LogLine(Fmt("labVersionIs", s.ProgramVersion), true);
    LogLine(Fmt("labUserIs", s.UserId), true);
    s.ForcedClientMode = ReadClientMode();
    lookUpConfiguredHost();
    secondInstanceCheck();
    connectionString_ = ReadConnectionAndOthers(s);
    applySessionOverrides();
    attachSpool();
    applyWalLimit();
    timSpoolStatus_->start();

    // Unattended, a program that records nothing helps nobody: the answer is yes, and the
    // local database file is the choice.
    if (connectionString_.isEmpty()
        && AskQuestion(Msg("msgNoDefaultConnection"), DialogButton::Yes | DialogButton::No, QStringLiteral("Corvalux"),
                       mrYes)
            == mrYes) {
        QString chosen;
        if (SetUpConnectionString(&chosen))
            connectionString_ = chosen;
    }
    s.DbConnected = SetUpConnection(connectionString_);
    // A database server that is not up yet (after a power cut the computer is often the
    // faster one): measure on from the configuration last loaded from it.
    if (!s.DbConnected && lastDbCheck_.refusal == DbRefusal::Unreachable)
        s.DbConnected = startFromSnapshot();
    if (!s.DbConnected && abandonUnattendedStart())
        return;
    if (!s.DbConnected)
        LogLine(Msg("msgIniFileModeLoadingIni"), true);

    if (subsystems_.createSnmpPoller)
        subsystems_.createSnmpPoller();
    SetUpRecording();

    if (ReadJustInstalled()) {
        if (s.DbConnected) {
            FillConvTables(dm_->conMainConnection);
            dm_->RelabelCodeTables();
        }
        ClearJustInstalled();
    }
    LogLine(title_, true);
    s.Initialised = true;
    Q_EMIT initialised();
    // No splash window headless: acquisition may start at once. On the desktop the
    // splash window's closing enables the timer.
    if (options_.headless) {
        s.SplashClosed = true;
        startUserSettingsTimer();
    }
}

void ShellController::SplashClosed()
{
    shellState().SplashClosed = true;
    startUserSettingsTimer();
}

void ShellController::startUserSettingsTimer() { timUserSettingsLoad_->setEnabled(true); }

void ShellController::timUserSettingsLoadTick()
{
    const ShellState& s = shellState();
    if (!s.Initialised || s.ModalOpen)
        return;
    timUserSettingsLoad_->stop();
    if (!options_.headless)
        SetUpUserSettings();
    else if (s.DbConnected)
        SetUpUserSettings(); // keeps the stored workspace so that a save writes it back unchanged
    if (subsystems_.startAll)
        subsystems_.startAll();
    Q_EMIT acquisitionStarted();
}

void ShellController::applyWalLimit()
{
    // The local file's write-ahead log: configuration file, section OTHERS, and the
    // installation's own setting, which wins.
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    int maxMb = ini.ReadInteger(QStringLiteral("OTHERS"), QStringLiteral("WAL_MAX_MB"), 64);
    if (shellState().DbConnected) {
        bool ok = false;
        const int mb = dm_->ReadGlobalSetting(QStringLiteral("WAL_MAX_MB")).trimmed().toInt(&ok);
        if (ok && mb > 0)
            maxMb = mb;
    }
    dm_->SetWalLimitBytes(qint64(qMax(1, maxMb)) * 1024 * 1024);
}

void ShellController::attachSpool()
{
    // A client never records; the spool of a master that ran here before waits for it.
    const ShellState& s = shellState();
    if (s.ForcedClientMode)
        return;
    // Its bounds: configuration file, section OTHERS (written back with their defaults).
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    const QString others = QStringLiteral("OTHERS");
    int maxMb = ini.ReadInteger(others, QStringLiteral("SPOOL_MAX_MB"), 2048);
    int maxDays = ini.ReadInteger(others, QStringLiteral("SPOOL_MAX_AGE_DAYS"), 30);
    // The installation's own bounds (its file's settings) win over this computer's.
    if (s.DbConnected) {
        bool ok = false;
        const int mb = dm_->ReadGlobalSetting(QStringLiteral("SPOOL_MAX_MB")).trimmed().toInt(&ok);
        if (ok && mb > 0)
            maxMb = mb;
        const int days = dm_->ReadGlobalSetting(QStringLiteral("SPOOL_MAX_AGE_DAYS")).trimmed().toInt(&ok);
        if (ok && days > 0)
            maxDays = days;
    }
    MeasureSpool::Limits limits;
    limits.maxBytes = qint64(qMax(1, maxMb)) * 1024 * 1024;
    limits.maxAgeMs = qint64(qMax(1, maxDays)) * 24 * 3600 * 1000;
    dm_->AttachSpool(AppPaths::inHome(QStringLiteral("spool")), limits);
}

bool ShellController::abandonUnattendedStart()
{
    if (!options_.headless)
        return false;
    switch (lastDbCheck_.refusal) {
    case DbRefusal::None:
    case DbRefusal::Unreachable: // a server that is down now may be up at the next start
        return false;
    case DbRefusal::UpgradeDeclined:
    case DbRefusal::UpgradeFailed: {
        LogLine(Fmt("msgDBUpgradeCommand", lastDbCheck_.storedVersion, UpgradeCommand()), true);
        break;
    }
    case DbRefusal::UpgradeNotAllowed:
    case DbRefusal::UnknownVersion:
    case DbRefusal::CreationFailed:
    case DbRefusal::MissingTables:
        break; // the check has logged why
    }
    startFailureStatus_ = UnusableDatabaseStatus;
    LogLine(Fmt("msgUnattendedStartStops", startFailureStatus_), true);
    Q_EMIT startAbandoned(startFailureStatus_);
    return true;
}

void ShellController::lookUpConfiguredHost()
{
    ShellState& s = shellState();
    const QString configured = ReadServerHost();
    if (!configured.isEmpty()) {
        s.ConfiguredHost = configured;
        return;
    }
    QString host, address, reason;
    if (localHostAddress(&host, &address, &reason)) {
        s.ConfiguredHost = address;
        return;
    }
    LogLine(Fmt("errGettingLocalIPIs", reason), true);
    s.ConfiguredHost = QStringLiteral("localhost");
}

void ShellController::applySessionOverrides()
{
    ShellState& s = shellState();
    for (const QString& line : std::as_const(overrides_.logLines))
        LogLine(line, true);
    if (overrides_.forceClient)
        s.ForcedClientMode = true;
    if (overrides_.connectionString)
        connectionString_ = *overrides_.connectionString;
    if (overrides_.tcpPort)
        s.TCPIP_PORT = *overrides_.tcpPort;
    if (overrides_.devHubClient)
        s.DevHub_kliens = *overrides_.devHubClient;
}

void ShellController::secondInstanceCheck()
{
    secondInstanceLock_ = std::make_unique<NamedInstanceLock>(Msg("labCorvaluxTaskNameStr"));
    shellState().AnotherInstance = !secondInstanceLock_->tryAcquire();
    if (shellState().AnotherInstance) {
        secondInstanceLock_.reset();
        LogLine(Msg("msgAnotherInstance"), true);
    }
}

// ------------------------------------------------------------------ connection and modes

bool ShellController::SetUpConnectionString(QString* chosen)
{
    if (shellState().Initialised)
        StopAll();
    const QString cs = subsystems_.chooseConnection ? subsystems_.chooseConnection()
        : options_.headless                         ? DefaultLocalConnectionString()
                                                    : QString();
    if (cs.isEmpty())
        return false;
    WriteConnectionString(cs);
    ShowMessageBox(Msg("msgConnStored"));
    if (chosen)
        *chosen = cs;
    return true;
}

bool ShellController::SetUpConnection(const QString& connectionString)
{
    ShellState& s = shellState();
    if (connectionString.isEmpty())
        return false;
    // The password stays out of the logs.
    LogLine(Fmt("msgConnStrIs", QStringLiteral("\r\n") + MaskPassword(connectionString) + QStringLiteral("\r\n")),
            true);
    if (!CheckDatabase(connectionString, &lastDbCheck_)) {
        ShowMessageBox(Msg("errCheckingConnection"));
        return false;
    }
    s.DbConnected = true;
    QString error;
    if (!dm_->OpenMainConnection(connectionString, &error)) {
        LogLine(error, true);
        ShowMessageBox(Msg("errCheckingConnection"));
        s.DbConnected = false;
        return false;
    }
    connectionString_ = connectionString;
    // Graphs, exports and the history API may read from a streaming replica.
    const ReplicaSettings replica = ReadReplicaSettings();
    dm_->HistoryRoute().Configure(connectionString, replica.connectionString, replica.maxLagSeconds);
    dm_->SetUpNameStrs();
    SetUpModes();
    dm_->ReadDbPassword();
    // The code tables speak the language of this start, also when another process (the
    // database check, another instance) filled them in another one.
    dm_->RelabelCodeTables();
    SetCodeTablesRefilled(false);
    return true;
}

bool ShellController::ResetConnection() { return dm_->ResetConnection(); }

void ShellController::SetUpModes()
{
    ShellState& s = shellState();
    QString host, address, reason;
    if (!localHostAddress(&host, &address, &reason)) {
        LogLine(Fmt("errGettingLocalIPIs", reason), true);
        host.clear();
        address.clear();
    }
    if (s.UsingJet)
        LogLine(QStringLiteral("Running on local MDB."), true);
    s.RegisteredMasterHost = dm_->ReadGlobalSetting(QStringLiteral("Master_apps_IP"));
    LogLine(SafeFormat(QStringLiteral("Local hostname:         %s (%s)"), host, address), true);
    LogLine(SafeFormat(QStringLiteral("Configured hostname:    %s"), s.ConfiguredHost), true);
    LogLine(SafeFormat(QStringLiteral("Registered master host: %s"), s.RegisteredMasterHost), true);

    // A local file belongs to one computer: nobody could take over from it.
    if (dm_->conMainConnection.Engine() != DbEngine::PostgreSql
        && SettingAsBool(dm_->ReadGlobalSetting(StandbyMastersSetting), false))
        LogLine(Msg("errStandbyNeedsServer"), true);

    if (!s.ForcedClientMode && dm_->conMainConnection.Engine() == DbEngine::PostgreSql
        && SettingAsBool(dm_->ReadGlobalSetting(StandbyMastersSetting), false)) {
        decideByLease();
    } else {
        if (standby_) { // switched off meanwhile
            standby_->Stop();
            standby_.reset();
        }
        const ModeDecision d = DecideMode(
            {s.ForcedClientMode, s.RunningAsService, s.RegisteredMasterHost, s.ConfiguredHost, s.AnotherInstance});
        s.MasterMode = d.masterMode;
        LogLine(d.logLine, true);
        if (d.registerSelf) {
            dm_->WriteGlobalSetting(QStringLiteral("Master_apps_IP"), s.ConfiguredHost);
            s.RegisteredMasterHost = s.ConfiguredHost;
        }
    }
    if (s.ForcedClientMode && s.RegisteredMasterHost.isEmpty())
        ShowMessageBox(Msg("msgMonModeWithoutRecSrv"));
    SetUpCSV();
    if (subsystems_.setUpSockets)
        subsystems_.setUpSockets();
    if (subsystems_.setUpWebServer)
        subsystems_.setUpWebServer();
}

void ShellController::decideByLease()
{
    ShellState& s = shellState();
    if (!standby_) {
        const qint64 delayMs = qint64(FailoverDelaySeconds(dm_->ReadGlobalSetting(FailoverDelaySetting))) * 1000;
        standby_ = std::make_unique<StandbyMasters>(time_, *dm_, LocalMasterIdentity(), delayMs);
        // A new role takes the whole start sequence: devices, events and tasks on a
        // takeover; a client of the new holder when the lease is lost.
        standby_->restartNeeded = [this] {
            if (!shutDown_)
                RestartAll();
        };
        // Stops polling, tasks and writes at once; the writer keeps what it holds in the
        // spool. A renewal that succeeds later, or the lease lost, restarts.
        standby_->fenced = [this] {
            if (!shutDown_ && shellState().DbConnected)
                StopAll();
        };
    }
    QString error;
    if (!standby_->Decide(&error)) {
        LogLine(Fmt("errLeaseCommandFailed", error), true);
        s.MasterMode = false;
        standby_->GuardWriter();
        return;
    }
    s.MasterMode = standby_->Active();
    if (s.MasterMode) {
        LogLine(Fmt("msgStandbyStartsRecording", standby_->Identity().name, standby_->Epoch()), true);
        dm_->WriteGlobalSetting(QStringLiteral("Master_apps_IP"), s.ConfiguredHost);
        s.RegisteredMasterHost = s.ConfiguredHost;
    } else {
        LogLine(Fmt("msgStandbyStartsAsClient", standby_->Identity().name, standby_->Holder().holder), true);
        if (!standby_->Holder().address.isEmpty())
            s.RegisteredMasterHost = standby_->Holder().address;
    }
    standby_->GuardWriter();
}

void ShellController::SetUpCSV()
{
    ShellState& s = shellState();
    closeCsv();
    if (!s.MasterMode)
        return;
    if (!SettingAsBool(dm_->ReadGlobalSetting(QStringLiteral("CSV_Log")), false)) {
        LogLine(Msg("msgCSVOff"), true);
        return;
    }
    const QString path = AppPaths::csvPath();
    LogLine(Fmt("msgCSVFileNameIs", path), true);
    if (!QFileInfo::exists(path)) {
        QFile create(path);
        if (!create.open(QIODevice::WriteOnly))
            LogLine(Fmt("errCreatingCSVIs", create.errorString()), true);
    }
    auto f = std::make_unique<QFile>(path);
    if (!f->open(QIODevice::WriteOnly | QIODevice::Append)) {
        LogLine(Fmt("errOpeningCSVIS", f->errorString()), true);
        return;
    }
    f->flush();
    csv_ = std::move(f);
    s.CsvLogOpen = true;
    if (subsystems_.csvLogChanged)
        subsystems_.csvLogChanged(csv_.get());
}

bool ShellController::CsvLogOpen() const { return csv_ != nullptr; }

void ShellController::closeCsv()
{
    if (!csv_)
        return;
    if (subsystems_.csvLogChanged)
        subsystems_.csvLogChanged(nullptr);
    if (!csv_->flush())
        LogLine(Fmt("errClosingCSVIs", csv_->errorString()), true);
    csv_->close();
    csv_.reset();
    shellState().CsvLogOpen = false;
}

void ShellController::SetUpVBT()
{
    ShellState& s = shellState();
    if (s.DbConnected) {
        s.VbtCommandAttempts = intSetting(*dm_, "REPEAT_VBT_CMDS", 2) + 1;
        s.VbtPollAttempts = intSetting(*dm_, "REPEAT_VBT_POLLS", 0) + 1;
        s.VbtTimeOut1 = intSetting(*dm_, "VBT_TIME_OUT_1", 110);
        s.VbtTimeOut2 = intSetting(*dm_, "VBT_TIME_OUT_2", 160);
        s.VbtTimeOut3 = intSetting(*dm_, "VBT_TIME_OUT_3", 230);
    } else {
        s.VbtCommandAttempts = 3;
        s.VbtPollAttempts = 1;
        s.VbtTimeOut1 = 110;
        s.VbtTimeOut2 = 160;
        s.VbtTimeOut3 = 230;
    }
}

void ShellController::SetUpProbesAndInterfaces()
{
    ShellState& s = shellState();
    s.RecordingSuspended = true;
    if (subsystems_.loadAll)
        subsystems_.loadAll();
    s.NoProbes = probes_.Interfaces.empty();
    if (s.NoProbes) {
        ShowMessageBox(Msg("msgNoInterfacesDefined"));
    } else if (s.DbConnected) {
        if (s.MasterMode) {
            qint64 minPoll = 30000;
            for (const auto& i : probes_.Interfaces)
                if (i->PollInterval > 0)
                    minPoll = std::min(minPoll, i->PollInterval);
            dm_->WriteGlobalSetting(QStringLiteral("Min_poll_time"), QString::number(minPoll));
        } else {
            monitoringInterval_
                = std::max(5000, SettingAsInt(dm_->ReadGlobalSetting(QStringLiteral("Min_poll_time")), 30000));
        }
    }
    s.RecordingSuspended = false;
    s.Stopping = false;
    activity_->Start();
    s.ProbesSetUpTime = time_.localNow();
}

// Start and restart must bring up the same pieces in the same order.
void ShellController::SetUpRecording()
{
    if (subsystems_.reloadEvents)
        subsystems_.reloadEvents();
    SetUpVBT();
    SetUpProbesAndInterfaces();
    if (subsystems_.setUpWatchdog)
        subsystems_.setUpWatchdog();
    SetUpMenusAndCaptions();
    attachSpool(); // the bounds of the configuration just loaded
    applyWalLimit();
    writeSnapshot();
}

QString ShellController::SnapshotPath() { return AppPaths::inHome(QStringLiteral("installation.snapshot.yaml")); }

void ShellController::writeSnapshot()
{
    const ShellState& s = shellState();
    if (!s.DbConnected || !s.MasterMode || fromSnapshot_)
        return;
    const QString path = SnapshotPath();
    config::Installation installation;
    QString error;
    if (!config::ReadInstallation(dm_->conMainConnection, installation, false, &error)) {
        LogLine(Fmt("errSnapshotWrite", path, error), true);
        return;
    }
    const QByteArray text = config::EmitInstallation(installation, false);
    // Whole or not at all, even across a power cut: a temporary file made durable, then
    // renamed over the old one.
    const QString tmp = path + QStringLiteral(".tmp");
    const QByteArray tmpName = QFile::encodeName(tmp);
    const int fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
    for (qsizetype done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.constData() + done, size_t(text.size() - done));
        ok = n > 0;
        done += ok ? n : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    ok = ok && ::rename(tmpName.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        ::unlink(tmpName.constData());
        LogLine(Fmt("errSnapshotWrite", path, reason), true);
        return;
    }
    const int dir = ::open(QFile::encodeName(AppPaths::homeDir()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool ShellController::startFromSnapshot()
{
    const ShellState& s = shellState();
    const QString file = SnapshotPath();
    if (s.ForcedClientMode || connectionString_.isEmpty() || !QFile::exists(file))
        return false;
    QFile f(file);
    config::Installation installation;
    QList<config::Problem> problems;
    const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    if (!f.isOpen() || !config::ParseInstallation(text, installation, problems)) {
        LogLine(Fmt("errSnapshotUnusable", file,
                    problems.isEmpty() ? f.errorString() : problems.first().text),
                true);
        return false;
    }
    // The snapshot becomes a local database of its own that the usual loaders read;
    // measurements never go into it (the writer is offline: they wait in the spool).
    const QString dbFile = AppPaths::inHome(QStringLiteral("snapshot.db"));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(dbFile + QLatin1String(suffix));
    const QString local = LocalConnectionString(dbFile);
    QString error;
    if (!CreateLocalDatabase(local, &error)) {
        LogLine(Fmt("errSnapshotUnusable", file, error), true);
        return false;
    }
    {
        TpSQLConnection c(QStringLiteral("conSnapshot"));
        c.ConnectionString = local;
        c.SQLLoggingDisabled = true;
        if (!c.Open(&error)) {
            LogLine(Fmt("errSnapshotUnusable", file, error), true);
            return false;
        }
        const config::ImportResult r = config::ImportInstallation(c, installation, false, false,
                                                                    LocalActor(AuditChannel::Master));
        if (!r.error.isEmpty() || !r.problems.isEmpty()) {
            LogLine(Fmt("errSnapshotUnusable", file, r.error.isEmpty() ? r.problems.first().text : r.error), true);
            return false;
        }
    }
    const QString configured = connectionString_;
    dm_->Writer().SetOffline(true);
    dm_->MarkOffline();
    LogLine(Fmt("msgStartingFromSnapshot", file), true);
    const bool ok = SetUpConnection(local);
    // Restarts and the search go to the configured database, never to the copy.
    connectionString_ = configured;
    if (!ok) {
        dm_->Writer().SetOffline(false);
        return false;
    }
    fromSnapshot_ = true;
    configCheckPending_ = false;
    startedFromSnapshot_ = text;
    loggersHeld_ = true;
    if (subsystems_.loggerPointersKnown)
        subsystems_.loggerPointersKnown(false);
    probeDelayMs_ = 1000;
    timDbProbe_->start(probeDelayMs_);
    return true;
}

void ShellController::probeConfiguredDatabase()
{
    timDbProbe_->stop();
    if (!fromSnapshot_)
        return;
    // Only a database that answers is checked (the check of an unreachable server would
    // say so on every try).
    bool answers = false;
    {
        TpSQLConnection probe(QStringLiteral("conProbe"));
        probe.ConnectionString = connectionString_;
        probe.ConnectionTimeout = 5;
        probe.SQLLoggingDisabled = true;
        answers = probe.Open();
        probe.Close();
    }
    if (answers) {
        DbCheckOutcome outcome;
        if (CheckDatabase(connectionString_, &outcome) && spoolBelongsToConfiguredDatabase()) {
            LogLine(Msg("msgDatabaseBack"), true);
            fromSnapshot_ = false;
            dm_->Writer().SetOffline(false);
            // Measuring goes on from the snapshot's configuration while the spool drains
            // into the database; a restart, when the database's configuration differs,
            // waits for the drain's end (configCheckTick).
            QString error;
            if (dm_->OpenMainConnection(connectionString_, &error)) {
                dm_->SetUpNameStrs();
                dm_->ReadDbPassword();
                dm_->RelabelCodeTables();
                configCheckPending_ = true;
                updateTitle();
                return;
            }
            LogLine(error, true);
            RestartAll();
            if (shellState().DbConnected)
                return;
            // Gone again in between: back to the snapshot.
            ShellState& s = shellState();
            s.DbConnected = startFromSnapshot();
            if (s.DbConnected) {
                SetUpRecording();
                if (subsystems_.startAll)
                    subsystems_.startAll();
            }
            return;
        }
        LogLine(Msg("errDatabaseBackRefused"), true);
    }
    probeDelayMs_ = qMin(probeDelayMs_ * 2, 30000);
    timDbProbe_->start(probeDelayMs_);
}

bool ShellController::spoolBelongsToConfiguredDatabase()
{
    TpSQLConnection c(QStringLiteral("conSpoolOwner"));
    c.ConnectionString = connectionString_;
    c.ConnectionTimeout = 5;
    c.SQLLoggingDisabled = true;
    return c.Open() && dm_->SpoolBelongsTo(c);
}

void ShellController::configCheckTick()
{
    if (!configCheckPending_ || fromSnapshot_ || dm_->Writer().Broken() || dm_->Writer().UncommittedWrites() > 0)
        return;
    configCheckPending_ = false;
    // The snapshot's text against the database's, in the same form: any difference
    // (or a database that cannot be read) means the database's configuration is run.
    config::Installation installation;
    QString error;
    const bool read = config::ReadInstallation(dm_->conMainConnection, installation, false, &error);
    const bool sameMaster =
        dm_->ReadGlobalSetting(QStringLiteral("Master_apps_IP")) == shellState().RegisteredMasterHost;
    if (read && sameMaster && config::EmitInstallation(installation, false) == startedFromSnapshot_) {
        LogLine(Msg("msgSnapshotConfigCurrent"), true);
        startedFromSnapshot_.clear();
        writeSnapshot();
        return;
    }
    startedFromSnapshot_.clear();
    LogLine(Msg("msgSnapshotConfigDiffers"), true);
    RestartAll();
}

QString ShellController::MastersLine() const { return standby_ ? standby_->MastersLine() : QString(); }

void ShellController::spoolStatusTick()
{
    // The spool written out, the pointers spooled with the records included: the
    // database now tells where each logger's download ended.
    if (loggersHeld_ && !fromSnapshot_ && !dm_->Writer().Broken() && dm_->Writer().UncommittedWrites() == 0) {
        loggersHeld_ = false;
        if (subsystems_.loggerPointersKnown)
            subsystems_.loggerPointersKnown(true);
    }
    configCheckTick();
    if (MastersLine() != mastersLine_)
        updateTitle();
    const QString line = dm_->SpoolStatusLine();
    if (line == spoolStatus_)
        return;
    // The start of a time without the database goes to the log (its end is the drain's
    // line); the count in between only to the title and with it the service status.
    if (spoolStatus_.isEmpty())
        LogLine(line, true);
    spoolStatus_ = line;
    updateTitle();
}

void ShellController::SetUpMenusAndCaptions()
{
    updateTitle();
    Q_EMIT menusAndCaptionsSet();
}

void ShellController::updateTitle()
{
    const ShellState& s = shellState();
    const QString prefix = s.RunningAsService ? Msg("labCVXSrvWinCaption") : QStringLiteral("Corvalux");
    const QString mode = !s.DbConnected ? Msg("labNoDBConnection")
        : s.MasterMode                  ? Msg("labRecModeCaption")
                                        : Msg("labMonModeCaption");
    const QString probes = s.NoProbes ? Msg("labNoProbesCaption") : QString();
    title_ = prefix + QStringLiteral(" - ") + mode + u' ' + probes;
    spoolStatus_ = dm_->SpoolStatusLine();
    if (!spoolStatus_.isEmpty())
        title_ = title_.trimmed() + QStringLiteral(" - ") + spoolStatus_;
    // The service's status line is the title: it names the masters too.
    mastersLine_ = MastersLine();
    if (!mastersLine_.isEmpty())
        title_ = title_.trimmed() + QStringLiteral(" - ") + mastersLine_;
    Q_EMIT titleChanged(title_);
}

// ------------------------------------------------------------------ workspace

void ShellController::SetUpUserSettings()
{
    if (!shellState().DbConnected)
        return;
    auto num = [this](const char* key, int def) {
        return SettingAsInt(dm_->ReadUserSetting(QString::fromLatin1(key)), def);
    };
    Workspace& w = workspace_;
    const bool mainFound = !dm_->ReadUserSetting(QStringLiteral("main_posx")).isEmpty();
    if (mainFound) {
        w.alertsEnabled = SettingAsBool(dm_->ReadUserSetting(QStringLiteral("main_Alerts_enabled")), true);
        warningPanel().setMenuAlertsEnabled(w.alertsEnabled);
        w.mainX = num("main_posx", w.mainX);
        w.mainY = num("main_posy", w.mainY);
        w.mainHeight = num("main_height", w.mainHeight);
        w.mainWidth = num("main_width", w.mainWidth);
        w.mainState = num("main_wstate", w.mainState);
        w.mainStyle = num("main_style", w.mainStyle);
    }
    if (!dm_->ReadUserSetting(QStringLiteral("prmon_posx")).isEmpty()) {
        w.monitorOpen = true;
        w.monitorX = num("prmon_posx", w.monitorX);
        w.monitorY = num("prmon_posy", w.monitorY);
        w.monitorHeight = num("prmon_height", w.monitorHeight);
        w.monitorWidth = num("prmon_width", w.monitorWidth);
        w.monitorState = num("prmon_wstate", w.monitorState);
        shellState().MonitorWindowOpen = options_.headless ? false : true;
    }
    Q_EMIT userSettingsRestored(mainFound);
}

void ShellController::SaveWorkspace()
{
    if (!shellState().DbConnected)
        return;
    Q_EMIT workspaceSaving();
    const Workspace& w = workspace_;
    ClearUserSettings(dm_->conMainConnection);
    auto put = [this](const char* key, const QString& value) {
        dm_->WriteUserSetting(QString::fromLatin1(key), value, false);
    };
    put("main_style", QString::number(w.mainStyle));
    put("main_posx", QString::number(w.mainX));
    put("main_posy", QString::number(w.mainY));
    put("main_height", QString::number(w.mainHeight));
    put("main_width", QString::number(w.mainWidth));
    put("main_wstate", QString::number(w.mainState));
    put("main_Alerts_enabled", BoolSettingText(warningPanel().menuAlertsEnabled()));
    if (w.monitorOpen) {
        put("prmon_posx", QString::number(w.monitorX));
        put("prmon_posy", QString::number(w.monitorY));
        put("prmon_height", QString::number(w.monitorHeight));
        put("prmon_width", QString::number(w.monitorWidth));
        put("prmon_wstate", QString::number(w.monitorState));
    }
}

// ------------------------------------------------------------------ stop, restart, close

void ShellController::StopAll()
{
    ShellState& s = shellState();
    LogLine(Msg("msgClosingConn"), true);
    activity_->Stop();
    timRestart_->stop();
    timUserSettingsLoad_->stop();
    s.Stopping = true;
    s.RecordingSuspended = true;
    warningPanel().Close();
    if (s.DbConnected && s.MasterMode) {
        LogLine(Msg("msgRestartingClients"), true);
        if (subsystems_.sendRestartToClients)
            subsystems_.sendRestartToClients();
        closeCsv();
        // Among standby masters the next holder registers itself, maybe already now.
        if (!standby_)
            dm_->WriteGlobalSetting(QStringLiteral("Master_apps_IP"), QString());
    }
    if (subsystems_.closeSockets)
        subsystems_.closeSockets();
    SaveWorkspace();
    s.BulkClosing = true;
    s.MonitorWindowOpen = false;
    if (subsystems_.destroyEventsAndTasks)
        subsystems_.destroyEventsAndTasks();
    probes_.Clear();
    s.DbConnected = false;
    s.NoProbes = true;
    dm_->CloseMainConnection();
    SetUpMenusAndCaptions();
}

void ShellController::RestartAll()
{
    LogLine(Msg("msgRestartAll"), true);
    const QString connection = connectionString_;
    StopAll();
    ShellState& s = shellState();
    s.DbConnected = SetUpConnection(connection);
    SetUpRecording();
    SetUpUserSettings();
    if (subsystems_.startAll)
        subsystems_.startAll();
    s.BulkClosing = false;
}

void ShellController::RestartOn(const QString& connectionString)
{
    connectionString_ = connectionString;
    RestartAll();
}

void ShellController::RestartOrderedByMaster() { timRestart_->setEnabled(true); }

void ShellController::timRestartTick()
{
    if (shellState().ModalOpen)
        return;
    timRestart_->stop();
    ShowMessageBox(Msg("msgRestartingCmd"));
    if (shellState().DbConnected)
        ClearUserSettings(dm_->conMainConnection);
    RestartAll();
}

void ShellController::Shutdown()
{
    if (shutDown_)
        return;
    shutDown_ = true;
    ShellState& s = shellState();
    if (s.Initialised) {
        s.Stopping = true;
        if (subsystems_.closeSockets)
            subsystems_.closeSockets();
        StopAll();
        if (subsystems_.destroySnmpPoller)
            subsystems_.destroySnmpPoller();
    }
    // Written out first, then given back: a standby may take it at once.
    if (standby_)
        standby_->Stop();
    programLog().close();
    secondInstanceLock_.reset();
    instanceLock_.reset();
}

} // namespace cvx
