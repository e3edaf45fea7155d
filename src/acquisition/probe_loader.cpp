// Loading interfaces and sensors from the database or the configuration file, wiring
// their links and timers, activation.

#include "acquisition.h"

#include "long_timer.h"
#include "snmp_poller.h"
#include "weather_station.h"

#include "devproto/commands.h"
#include "link/vbt_comms.h"
#include "platform/snmp_client.h"
#include "platform/time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/measure_store.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QDir>

#include <algorithm>
#include <limits>

namespace cvx {

namespace {

// This limit is assigned to each interface's CommLog.
constexpr qint64 CommLogLimit = 50'000'000;
// 300 000 ms: the logger clock is broadcast every five minutes.
constexpr int ClockPeriodMs = 300'000;
// 20 000 ms, the answer timeout given to an interface's link once it has a weather station sensor.
constexpr int WeatherPollAnswerTimeoutMs = 20'000;
// Longest restart period taken from the configuration (about 19 000 years); beyond it
// the minutes would overflow the millisecond arithmetic.
constexpr qint64 MaxRestartMinutes = 10'000'000'000LL;

// Timers take an int, so the value is clamped to between 1 and INT_MAX ms. For example, 0 becomes
// 1, and 5 000 000 000 becomes 2 147 483 647.
int timerInterval(qint64 ms) { return int(std::clamp<qint64>(ms, 1, std::numeric_limits<int>::max())); }

QString commLogPath(int id, const QString& name)
{
    QString folder = shellState().LogFolder;
    if (folder.isEmpty())
        folder = AppPaths::logFolder();
    // The identifier is padded to at least three digits and the name passes through SafeFileName.
    // For example, id 7 named "North" gives "007 North.commlog" in the log folder.
    return QDir(folder).filePath(QString::asprintf("%.3d ", id) + SafeFileName(name) + QStringLiteral(".commlog"));
}

// Panels and serial relay controllers are asked by the interface's panel timer, not
// polled through the interface's link in rotation: their links only carry the address.
bool polledByPanelTimer(int sensorType) { return isRelaySensorType(sensorType); }


} // namespace

// By default the hook closes the all-sensors-down warning if that warning is outdated.
AcquisitionHooks::AcquisitionHooks() : CloseOutdatedWarning([] { CloseAllSensorsDownWarningIfOutdated(); }) {}

// These defaults apply to ini entries for the fields an entry does not set. interfaceFromQuery
// uses the same values as column fallbacks.
struct Acquisition::InterfaceRow {
    int id = 0;
    QString name;
    int serverType = 2;
    int protocol = 1;
    QString ip;
    int port = 1001;
    int baud = 115200;
    qint64 pollInterval = 6000;
    quint32 address = 1;
    qint64 lastRecId = 0;
    bool used = true;
    bool relayLines = false;
};

// Sensors from the ini file keep the 60000 ms recording rate and take their sampling rate from the
// interface. Rows read from the database fall back to 0 for both rates.
struct Acquisition::SensorRow {
    int id = 0;
    QString name;
    int interfaceId = 0;
    quint32 address = 1;
    bool used = true;
    int sensorType = 4;
    int relayNumber = 1;
    int graphShift = 0;
    double graphAmp = 1.0;
    bool invertRelay = false;
    qint64 samplingRate = 0;
    qint64 recordingRate = 60000;
    QDateTime historyTime;
};

namespace {

Acquisition::InterfaceRow interfaceFromQuery(const TpSQLQuery& q);
Acquisition::SensorRow sensorFromQuery(const TpSQLQuery& q);

} // namespace

Acquisition::Acquisition(TimeService& time, ProbeLists& lists, TransportFactory* transports)
    : time_(time), lists_(lists), transports_(transports)
{
}

Acquisition::~Acquisition()
{
    // The objects' timers and link handlers call into this model.
    lists_.Clear();
    // The poller is destroyed only after the lists are cleared.
    snmp_.reset();
}

bool Acquisition::master() const { return shellState().MasterMode; }

void Acquisition::SetDatabase(TpSQLConnection* connection, MeasureStore* store)
{
    db_ = connection;
    store_ = store;
}

int Acquisition::AddViewObserver(ViewObserver observer)
{
    // Handles increase from nextObserver_ and are never reused, so a stale handle cannot remove a
    // newer observer.
    const int handle = nextObserver_++;
    observers_.emplace(handle, std::move(observer));
    return handle;
}

void Acquisition::RemoveViewObserver(int handle)
{
    auto it = observers_.find(handle);
    if (it == observers_.end())
        return;
    // Erasing during a notification would break the loop over observers_. The entry is nulled
    // instead and removedWhileNotifying_ records that it must be swept afterwards.
    if (notifying_ > 0) {
        it->second = nullptr; // erased when the notification is over
        removedWhileNotifying_ = true;
    } else {
        observers_.erase(it);
    }
}

// ------------------------------------------------------------------------- SNMP poller

TSNMPPoller* Acquisition::CreateSnmpPoller(std::unique_ptr<SnmpClient> client)
{
    QString prefix;
    if (db_) {
        auto q = db_->NewQuery(QStringLiteral("SELECT Cfg_value FROM Global_settings WHERE Cfg_key=:key"));
        q->SetParam(QStringLiteral("key"), QStringLiteral("SNMP_OID"));
        QString error;
        // The prefix stays empty when there is no database, the setting is missing or the query
        // fails. A failure is logged only when it gave an error text.
        if (q->Open(&error) && !q->Eof())
            prefix = q->Value(0).toString().trimmed();
        else if (!error.isEmpty())
            LogLine(Fmt("errReadingGlobalSettingsIs", error));
    }
    // Without a client supplied, the poller gets a NetSnmpClient.
    if (!client)
        client = std::make_unique<NetSnmpClient>();
    // Assigning a new poller destroys any previous one.
    snmp_ = std::make_unique<TSNMPPoller>(time_, lists_, std::move(client), prefix);
    snmp_->SetHandler([this](TProbe& sensor, const QByteArray& answer, quint16 code) {
        HandleAnswer(sensor, answer, code);
    });
    return snmp_.get();
}

void Acquisition::DestroySnmpPoller() { snmp_.reset(); }

// ---------------------------------------------------------------------------- loading

void Acquisition::LoadAll()
{
    loading_ = true;
    // started_ is cleared so that Reload does not activate anything until StartAll has run again.
    started_ = false;
    lists_.Clear();
    if (db_)
        loadFromDatabase();
    else
        loadFromIni();
    LogLine(Fmt("msgInterfacesRead", int(lists_.Interfaces.size())));
    LogLine(Fmt("labProbesRead", int(lists_.Sensors.size())));
    if (Hooks.PurgeTaskRelayLists)
        Hooks.PurgeTaskRelayLists();
    loading_ = false;
}

void Acquisition::loadFromDatabase()
{
    QString error;
    // Interfaces are loaded before sensors because configureSensor looks up each sensor's
    // interface in lists_. A row that fails validation is logged and left out of the list.
    auto q = db_->NewQuery(QStringLiteral("SELECT * FROM Probe_type ORDER BY Probe_type_id"));
    if (!q->Open(&error)) {
        LogLine(Fmt("errLoadingInterfacesIs", error), true);
        return;
    }
    for (; !q->Eof(); q->Next()) {
        auto iface = std::make_unique<TProbe>();
        if (configureInterface(*iface, interfaceFromQuery(*q)))
            lists_.Interfaces.push_back(std::move(iface));
    }
    q->Close();
    // Without interfaces, every sensor would fail its interface lookup, so sensors are not read at
    // all.
    if (lists_.Interfaces.empty())
        return;

    auto s = db_->NewQuery(QStringLiteral("SELECT * FROM Probe ORDER BY Probe_id"));
    if (!s->Open(&error)) {
        LogLine(Fmt("errLoadingSensorsIs", error), true);
        return;
    }
    // A statement per sensor for its average window would keep a start (a takeover above
    // all) from its first poll for seconds with thousands of sensors.
    windowsLater_ = true;
    for (; !s->Eof(); s->Next()) {
        auto sensor = std::make_unique<TProbe>();
        if (configureSensor(*sensor, sensorFromQuery(*s)))
            lists_.Sensors.push_back(std::move(sensor));
    }
    windowsLater_ = false;
    s->Close();
    // All average windows are filled in one pass once every sensor is loaded.
    RefillAllTempWindows();
}

void Acquisition::loadFromIni()
{
    IniInterfaceEntry ie;
    // Ini entries are read from number 1 upward and stop at the first number that cannot be read,
    // so a gap in the numbering ends the list.
    for (int n = 1; ReadIniInterface(n, &ie); ++n) {
        auto iface = std::make_unique<TProbe>();
        if (LoadInterfaceFromIni(*iface, ie))
            lists_.Interfaces.push_back(std::move(iface));
    }
    if (lists_.Interfaces.empty())
        return;
    IniSensorEntry se;
    for (int n = 1; ReadIniSensor(n, &se); ++n) {
        auto sensor = std::make_unique<TProbe>();
        if (LoadSensorFromIni(*sensor, se))
            lists_.Sensors.push_back(std::move(sensor));
    }
}

// The existing object is reconfigured in place. Returns false when there is no database, the query
// fails or the row is missing.
bool Acquisition::LoadInterface(TProbe& iface, int probeTypeId)
{
    if (!db_)
        return false;
    auto q = db_->NewQuery(QStringLiteral("SELECT * FROM Probe_type WHERE Probe_type_id=:id"));
    q->SetParam(QStringLiteral("id"), probeTypeId);
    QString error;
    if (!q->Open(&error)) {
        LogLine(Fmt("errLoadingInterfacesIs", error), true);
        return false;
    }
    if (q->Eof())
        return false;
    return configureInterface(iface, interfaceFromQuery(*q));
}

bool Acquisition::LoadSensor(TProbe& sensor, int probeId)
{
    if (!db_)
        return false;
    auto q = db_->NewQuery(QStringLiteral("SELECT * FROM Probe WHERE Probe_id=:id"));
    q->SetParam(QStringLiteral("id"), probeId);
    QString error;
    if (!q->Open(&error)) {
        LogLine(Fmt("errLoadingSensorsIs", error), true);
        return false;
    }
    if (q->Eof())
        return false;
    // The row is copied out before the query is closed and the sensor is configured.
    const SensorRow row = sensorFromQuery(*q);
    q->Close();
    return configureSensor(sensor, row);
}

bool Acquisition::LoadInterfaceFromIni(TProbe& iface, const IniInterfaceEntry& e)
{
    InterfaceRow row;
    row.id = e.number;
    row.name = e.name;
    row.serverType = e.serverType;
    row.protocol = e.protocol;
    row.ip = e.ip;
    row.port = e.port;
    row.baud = e.baud;
    row.pollInterval = e.interval;
    row.address = quint32(e.address);
    row.used = true;
    return configureInterface(iface, row);
}

bool Acquisition::LoadSensorFromIni(TProbe& sensor, const IniSensorEntry& e)
{
    SensorRow row;
    row.id = e.number;
    row.name = e.name;
    row.interfaceId = e.interfaceNumber;
    row.sensorType = e.type;
    row.address = quint32(e.address);
    row.used = true;
    // The interface must already be loaded for its poll interval to become the sensor's sampling
    // rate. Otherwise the rate stays 0.
    if (const TProbe* iface = lists_.FindInterface(e.interfaceNumber))
        row.samplingRate = iface->PollInterval;
    return configureSensor(sensor, row);
}

namespace {

Acquisition::InterfaceRow interfaceFromQuery(const TpSQLQuery& q)
{
    Acquisition::InterfaceRow r;
    r.id = int(q.AsInteger(QStringLiteral("Probe_type_id")));
    r.name = q.AsString(QStringLiteral("Probe_type_name")).trimmed();
    // These fallbacks match the InterfaceRow defaults: server type 2, protocol 1, port 1001,
    // 115200 baud, 6000 ms interval and address 1.
    r.serverType = int(q.AsInteger(QStringLiteral("Server_type_code"), 2));
    r.protocol = int(q.AsInteger(QStringLiteral("Protocol_type_code"), 1));
    r.ip = q.AsString(QStringLiteral("IP")).trimmed();
    r.port = int(q.AsInteger(QStringLiteral("Port"), 1001));
    r.baud = int(q.AsInteger(QStringLiteral("Baudrate"), 115200));
    r.pollInterval = q.AsInteger(QStringLiteral("Polling_interval"), 6000);
    r.address = quint32(q.AsInteger(QStringLiteral("Probe_type_address"), 1));
    r.lastRecId = q.AsInteger(QStringLiteral("Last_RecID"), 0);
    r.used = q.AsBoolean(QStringLiteral("Is_used"));
    r.relayLines = q.AsBoolean(QStringLiteral("Relekezeles"));
    return r;
}

Acquisition::SensorRow sensorFromQuery(const TpSQLQuery& q)
{
    Acquisition::SensorRow r;
    r.id = int(q.AsInteger(QStringLiteral("Probe_id")));
    r.name = q.AsString(QStringLiteral("Probe_name")).trimmed();
    r.interfaceId = int(q.AsInteger(QStringLiteral("Probe_type_id")));
    r.address = quint32(q.AsInteger(QStringLiteral("Probe_address"), 1));
    r.used = q.AsBoolean(QStringLiteral("Probe_is_used"));
    r.sensorType = int(q.AsInteger(QStringLiteral("Sensor_type_code"), 4));
    r.relayNumber = int(q.AsInteger(QStringLiteral("Relay_number"), 1));
    r.graphShift = int(q.AsInteger(QStringLiteral("Graph_shift"), 0));
    r.graphAmp = q.AsFloat(QStringLiteral("Graph_amp"), 1.0);
    r.invertRelay = q.AsBoolean(QStringLiteral("Invert_relay"));
    r.samplingRate = q.AsInteger(QStringLiteral("Sampling_rate"), 0);
    r.recordingRate = q.AsInteger(QStringLiteral("Recording_rate"), 0);
    r.historyTime = q.AsDateTime(QStringLiteral("ws_hist_ts"));
    return r;
}

} // namespace

// -------------------------------------------------------------------------- configuring

bool Acquisition::configureInterface(TProbe& iface, const InterfaceRow& row)
{
    // The generation is raised even when validation fails, so panelsOf rebuilds its cache after
    // any reconfiguration attempt.
    ++configGeneration_;
    // Both codes are checked before any field is written, so a rejected row leaves the object's
    // previous settings untouched.
    if (!isValidServerType(row.serverType)) {
        LogLine(Fmt("errUnknownServerType", row.id, row.name, row.serverType), true);
        return false;
    }
    if (!isValidProtocolType(row.protocol)) {
        LogLine(Fmt("errUnknownProtocolType", row.id, row.name, row.protocol), true);
        return false;
    }
    iface.Id = row.id;
    iface.Name = row.name;
    iface.ParentInterface = nullptr;
    iface.ServerType = row.serverType;
    iface.ProtocolType = row.protocol;
    iface.SensorType = InterfaceSensorType;
    iface.Address = int(row.address);
    iface.IsUsed = row.used;

    // The log object is reused. Its file is closed first so that the next write goes to the path
    // built from the current id and name.
    if (!iface.CommLog)
        iface.CommLog = std::make_unique<TNaplo>(&time_);
    iface.CommLog->CloseFile();
    iface.CommLog->LogLimit = CommLogLimit;
    iface.CommLog->LogFile = commLogPath(row.id, row.name);
    iface.CommLog->Logging = true;

    if (!iface.Link)
        iface.Link = std::make_unique<TVBTComms>(time_, transports_);
    TVBTComms& link = *iface.Link;
    link.Port = row.port;
    link.Baud = row.baud;
    // The link's poll timer runs on the interface's poll interval, clamped the same way as other
    // timer intervals.
    link.PollTimerInterval = timerInterval(row.pollInterval);
    // Serial-port server types (4 and 6) get an empty Host.
    link.Host = serverUsesSerialPort(row.serverType) ? QString() : row.ip;
    link.PollCmd = cmd::Poll;
    // Pollingolo is set only for servers without a data logger that use the VBT or VBTW protocol.
    link.Pollingolo = !serverHasDataLogger(row.serverType) && (row.protocol == ptVBT || row.protocol == ptVBTW);
    link.MindenNaplozasa = serverHasDataLogger(row.serverType);
    link.DOV_to_VBT = row.protocol == ptDOV;
    link.Log_Raw_Data = row.protocol == ptDOV;
    link.SetVBTMode(row.protocol == ptVBTW ? PMDecodeBothEncodeVBTW : PMDecodeBothEncodeVBT);
    // Clients are found by VBTW address only for the VBTW protocol, and only when the shell
    // setting asks for it.
    link.FindClientsByVBTWAddr = row.protocol == ptVBTW && shellState().UseVBTWAddresses;
    link.ReleVezerlesSorosPorton = row.relayLines;
    // SNMP agents are asked by the SNMP poller; the link only names the host.
    link.NoPortOpen = row.protocol == ptSNMP;
    // Weather stations answer slowly; their sensors raise this when they load.
    link.Timeout_Poll = hasWeatherSensor(iface) ? WeatherPollAnswerTimeoutMs : 100;
    link.LogWriter = iface.CommLog.get();
    TProbe* self = &iface;
    // A lost connection clears InSync, so the next logger record is checked against the pointer
    // again.
    link.OnDisConnect = [self] { self->InSync = false; };

    if (!iface.LoggerLink)
        iface.LoggerLink = std::make_unique<TVBTComms>(time_, transports_);
    TVBTComms& logger = *iface.LoggerLink;
    // The logger link uses the interface's device address and takes the interface's link as its
    // port owner.
    logger.VBTAddress = row.address;
    logger.PortOwner = &link;
    logger.OnRead = TOnIncoming_tagged::keyed(self, "logger", [this, self](const QByteArray& s, quint16 code, int) {
        HandleLoggerEvent(*self, s, code);
    });
    // The flash manager is wired only after the logger link exists, because wireFlashManager
    // attaches the manager to that link.
    wireFlashManager(iface, row.lastRecId);

    iface.PollInterval = row.pollInterval;
    iface.MeasureGap = row.pollInterval;
    iface.LastMeasureTime = QDateTime();
    iface.LastRecordTime = QDateTime();
    iface.InvalidateValues();
    createInterfaceTimers(iface);

    // Destroying an interface saves its logger record pointer first.
    iface.OnDestroy = [this](TProbe& p) { SaveLastRecID(p); };
    return true;
}

// The sensor list is scanned linearly. While interfaces are loaded from the database the list is
// still empty, so the result is false then.
bool Acquisition::hasWeatherSensor(const TProbe& iface) const
{
    for (const auto& s : lists_.Sensors)
        if (s->ParentInterface == &iface && s->SensorType == stWeatherStation)
            return true;
    return false;
}

// Each timer is created only on the first call and only its interval is refreshed after that. The
// SNMP and panel timers' running state is captured before their intervals are set, and a timer
// that was stopped is stopped again afterwards, so reconfiguring never leaves it running.
void Acquisition::createInterfaceTimers(TProbe& iface)
{
    TProbe* self = &iface;
    if (!iface.SnmpTimer)
        iface.SnmpTimer = time_.createTimer([this, self] { SnmpTick(*self); });
    if (!iface.PanelTimer)
        iface.PanelTimer = time_.createTimer([this, self] { PanelTick(*self); });
    if (!iface.RestartTimer)
        iface.RestartTimer = std::make_unique<LongTimer>(time_, [this, self] { RestartTick(*self); });
    if (!iface.ClockTimer)
        iface.ClockTimer = time_.createTimer([this, self] { ClockTick(*self); });
    const bool snmpRunning = iface.SnmpTimer->isActive();
    const bool panelRunning = iface.PanelTimer->isActive();
    iface.SnmpTimer->setInterval(timerInterval(iface.PollInterval));
    iface.PanelTimer->setInterval(timerInterval(iface.PollInterval));
    iface.ClockTimer->setInterval(ClockPeriodMs);
    // The minutes are capped before the multiplication by 60 000, and at least one minute is used.
    // For example, a setting of 0 gives 60 000 ms, but startInterfaceTimers then leaves the
    // restart timer off because the setting is not above 0.
    const qint64 minutes = std::min(shellState().Restart_everything_interval_minutes, MaxRestartMinutes);
    // The cast is sound because RestartTimer is only ever created above as a LongTimer.
    static_cast<LongTimer&>(*iface.RestartTimer).setLongInterval(std::max<qint64>(1, minutes) * 60'000);
    if (!snmpRunning)
        iface.SnmpTimer->stop();
    if (!panelRunning)
        iface.PanelTimer->stop();
}

void Acquisition::startInterfaceTimers(TProbe& iface, bool on)
{
    // The four timers are created together by createInterfaceTimers, so checking PanelTimer is
    // enough to know that the interface was configured.
    if (!iface.PanelTimer)
        return;
    // The SNMP timer runs only for the SNMP protocol. Each timer is switched only when its state
    // has to change.
    const bool snmp = on && iface.ProtocolType == ptSNMP;
    if (snmp != iface.SnmpTimer->isActive())
        iface.SnmpTimer->setEnabled(snmp);
    if (on != iface.PanelTimer->isActive())
        iface.PanelTimer->setEnabled(on);
    const bool restart = on && shellState().Restart_everything_interval_minutes > 0;
    if (restart != iface.RestartTimer->isActive())
        iface.RestartTimer->setEnabled(restart);
    // The clock timer depends on the logger link being active, so Activate sets the logger link's
    // state before calling this function.
    const bool clock = on && iface.LoggerLink && iface.LoggerLink->Active();
    if (clock != iface.ClockTimer->isActive())
        iface.ClockTimer->setEnabled(clock);
}

bool Acquisition::configureSensor(TProbe& sensor, const SensorRow& row)
{
    ++configGeneration_;
    if (!isValidSensorType(row.sensorType)) {
        LogLine(Fmt("errUnknownSensorType", row.id, row.name, row.sensorType), true);
        return false;
    }
    // The interface must already be in lists_. A sensor whose interface is missing is logged and
    // rejected before any of its fields change.
    TProbe* iface = lists_.FindInterface(row.interfaceId);
    if (!iface) {
        LogLine(Fmt("errSensorInterfaceMissing", row.id, row.name, row.interfaceId), true);
        return false;
    }
    sensor.Id = row.id;
    sensor.Name = row.name;
    sensor.ParentInterface = iface;
    sensor.ServerType = iface->ServerType;
    sensor.ProtocolType = iface->ProtocolType;
    sensor.SensorType = row.sensorType;
    // A relay number of 0 or below gives index 0.
    sensor.RelayIndex = std::max(0, row.relayNumber - 1);
    sensor.GraphShift = row.graphShift;
    sensor.GraphAmp = row.graphAmp;
    sensor.InvertRelay = row.invertRelay;
    sensor.PollInterval = row.samplingRate;
    sensor.RecordingRate = row.recordingRate;
    sensor.IsUsed = row.used;
    sensor.Address = int(row.address);

    if (!sensor.Link)
        sensor.Link = std::make_unique<TVBTComms>(time_, transports_);
    TVBTComms& link = *sensor.Link;
    TProbe* self = &sensor;
    link.VBTAddress = row.address;
    link.OnRead = TOnIncoming_tagged::keyed(self, "answer", [this, self](const QByteArray& s, quint16 code, int) {
        HandleAnswer(*self, s, code);
    });
    link.Nyugtat_is_jelezze = true;
    link.Pollingolo = false;
    link.NoPortOpen = false;
    // Relay-type sensors get their own poll command but no port owner and no open port, and
    // Activate never switches their link on: PanelTick asks for them instead.
    if (polledByPanelTimer(row.sensorType)) {
        link.PollCmd = CmdRelay(cmd::CRLGS, sensor.RelayIndex);
        link.PollAns = cmd::ARLGS;
        link.PortOwner = nullptr;
        link.NoPortOpen = true;
    } else if (row.sensorType == stWeatherStation) {
        if (!sensor.Weather)
            sensor.Weather = std::make_shared<WeatherStationState>();
        *sensor.Weather = WeatherStationState();
        // The last imported history time survives restarts in the sensor's row, so the
        // station's history is not imported again at every start.
        sensor.Weather->LastHistoryTime = row.historyTime;
        link.PollCmd = weather::ReadCommand(0, 0);
        link.PollAns = cmd::AWSRM;
        link.PortOwner = iface->Link.get();
        // Configuring a weather sensor raises its interface's answer timeout to the weather value.
        iface->Link->Timeout_Poll = WeatherPollAnswerTimeoutMs;
    } else {
        link.PollCmd = cmd::Poll;
        link.PollAns = cmd::AITGD;
        link.PortOwner = iface->Link.get();
    }
    // Any sensor that is not a weather station drops the station state it may have had before.
    if (row.sensorType != stWeatherStation)
        sensor.Weather.reset();

    sensor.LastMeasureTime = QDateTime();
    sensor.LastRecordTime = QDateTime();
    sensor.LastLoggerRecordTime = QDateTime();
    sensor.MeasureGap = sensor.PollInterval;
    sensor.LastRowIds.fill(0);
    sensor.EmptyRecordCount = 0;
    sensor.InvalidateValues();
    // During a bulk database load, filling the window is put off and AveragesReady stays false
    // until RefillAllTempWindows runs.
    if (windowsLater_)
        sensor.AveragesReady = false;
    else
        FillTempWindow(sensor);

    // The handler built here carries the same object and "panel" tag that PanelTick uses for its
    // requests, and its body does nothing.
    sensor.OnDestroy = [](TProbe& p) {
        // Panel polls waiting on the interface's link call back into this object.
        if (p.ParentInterface && p.ParentInterface->Link)
            p.ParentInterface->Link->ClearQueueByHandler(
                TOnIncoming_tagged::keyed(&p, "panel", [](const QByteArray&, quint16, int) {}));
    };
    return true;
}

// ------------------------------------------------------------------------- activation

void Acquisition::Activate(TProbe& object, bool on)
{
    if (object.isInterface()) {
        if (object.Link)
            object.Link->SetActive(on);
        // The logger link is activated only for server types that have a data logger (3 and 6).
        if (object.LoggerLink)
            object.LoggerLink->SetActive(on && serverHasDataLogger(object.ServerType));
        // The timers are switched after the links, so the clock check sees the logger link's new
        // state.
        startInterfaceTimers(object, on);
        return;
    }
    // The links of panel-polled sensors are never activated.
    if (object.Link && !polledByPanelTimer(object.SensorType))
        object.Link->SetActive(on);
}

void Acquisition::StartAll()
{
    // Only the master activates objects. On a client, started_ stays false.
    if (!master())
        return;
    // Interfaces are activated before their sensors.
    for (const auto& iface : lists_.Interfaces)
        Activate(*iface, iface->IsUsed);
    for (const auto& sensor : lists_.Sensors)
        Activate(*sensor, sensor->IsUsed);
    started_ = true;
}

// The object is deactivated and reloaded in place, with its Id serving as the ini entry number
// when there is no database. It is reactivated only if loading succeeds after StartAll on the
// master; after a failed load it stays inactive.
bool Acquisition::Reload(TProbe& object)
{
    Activate(object, false);
    bool ok = false;
    if (db_) {
        ok = object.isInterface() ? LoadInterface(object, object.Id) : LoadSensor(object, object.Id);
    } else if (object.isInterface()) {
        IniInterfaceEntry e;
        ok = ReadIniInterface(object.Id, &e) && LoadInterfaceFromIni(object, e);
    } else {
        IniSensorEntry e;
        ok = ReadIniSensor(object.Id, &e) && LoadSensorFromIni(object, e);
    }
    if (ok && started_ && master())
        Activate(object, object.IsUsed);
    return ok;
}

} // namespace cvx
