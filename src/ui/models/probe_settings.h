#pragma once
// "Szenzorok, csatolók és relék beállítása" without widgets: the interface and sensor
// rows with their edits held until saved, what each page shows, the type defaults, the
// change tracking, new / delete / save with the loaded interfaces and sensors following
// at once, and the requests to the devices (version, clock, the logger's parameter
// block, erase, the sensor and event synchronisation). Everything runs on the event-loop
// thread; the device requests never block it.

#include "held_table.h"
#include "store/audit_trail.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace cvx {

class Acquisition;
class EventEngine;
class ProbeLists;
class TDataStoreConfigurator;
class TfDM;
class TimeService;
class Timer;
class TProbe;
class TVBTComms;

// What the model works with; set by whoever opens the window.
struct ProbeSettingsContext {
    TfDM* dm = nullptr;
    ProbeLists* lists = nullptr;
    Acquisition* acquisition = nullptr;   // nullptr: no runtime objects to follow
    EventEngine* events = nullptr;
    TimeService* time = nullptr;
    std::function<void()> rebuildMonitor; // the sensor monitor's rows, while it is open
};

// What the model asks of its window. Every hook may be empty.
struct ProbeSettingsUi {
    std::function<void(const QString& caption, const QString& text, int max)> showProgress;
    std::function<void(int position)> progressPosition;
    std::function<void()> progressStep;
    std::function<void()> closeProgress;
    std::function<void(bool busy, bool disableWindow)> setBusy; // wait cursor (and the window disabled)
    std::function<void(const QByteArray& block)> showDetails;   // the report, modal
    std::function<void(const QByteArray& block)> copyToDetails; // the report's block, not shown
    std::function<bool(const QString& text)> confirmText;       // true: the first button
};

class ProbeSettingsModel : public QObject {
    Q_OBJECT
public:
    static constexpr int StepIntervalMs = 1000;
    static constexpr int ClockSetPauseMs = 200;
    static constexpr int EraseWaitMs = 40000;
    static constexpr int EraseProgressMax = 182;

    explicit ProbeSettingsModel(ProbeSettingsContext context, QObject* parent = nullptr);
    ~ProbeSettingsModel() override;

    ProbeSettingsUi Ui;

    // Creation and showing: the data sets opened, the first rows shown.
    bool Open(QString* error = nullptr);
    // Closing: the requests still waiting are withdrawn; nothing reports here afterwards.
    void Close();
    bool Master() const;
    bool SettingsChanged = false;

    HeldTable& Interfaces() { return interfaces_; }
    HeldTable& Sensors() { return sensors_; }
    HeldTable& InterfaceSensors() { return ifaceSensors_; }
    HeldTableModel& InterfaceList() { return *interfaceList_; }
    HeldTableModel& SensorList() { return *sensorList_; }
    HeldTableModel& InterfaceSensorList() { return *ifaceSensorList_; }
    // Rebuilds the list titles in the current language.
    void Retranslate();

    // ---- what the pages show
    enum class DevicePage { Vbt, Snmp };
    struct InterfaceView {
        bool serialPage = false;          // else the network page
        DevicePage devicePage = DevicePage::Vbt;
        bool vbtAddressVisible = false;
        bool intervalVisible = true;
        bool intervalEnabled = true;
        bool deviceGroupVisible = false;
        bool paramPanelEnabled = false;   // after a successful block read
        bool relayLinesEnabled = false;
        QString version, pollSeconds, clock, snmpOid;
    };
    struct SensorView {
        bool relayNumberVisible = false;
        bool dacVisible = false;
        bool deviceGroupVisible = false;
        bool relayDefaultOn = false;
        QString version;
    };
    const InterfaceView& IView() const { return iv_; }
    const SensorView& SView() const { return sv_; }
    void SetPollSecondsText(const QString& text) { iv_.pollSeconds = text; }
    void SetSnmpOidText(const QString& text) { iv_.snmpOid = text; }
    // The DAC sensor choices: every other sensor (id, name).
    QList<QPair<int, QString>> OtherSensors() const { return otherSensors_; }
    // The code lists of the choices (code, text), in code order.
    enum class CodeKind { Server, Protocol, Sensor };
    QList<QPair<int, QString>> CodeList(CodeKind kind) const;
    // The interfaces to choose from (id, name).
    QList<QPair<int, QString>> InterfaceChoices() const;

    // ---- rows and fields
    void SelectInterface(int row);
    void SelectSensor(int row);
    // A user edit of a field of the current row: held, and the change tracking of its
    // side runs for the tracked fields.
    void EditInterface(const QString& field, const QVariant& value);
    void EditSensor(const QString& field, const QVariant& value);
    void ChooseInterfaceType(int serverTypeCode);
    void ChooseProtocol(int protocolTypeCode);
    void ChooseSensorType(int sensorTypeCode);
    bool SaveEnabled() const { return saveEnabled_; }
    void SortInterfaces(int column);
    void SortSensors(int column);

    void NewInterface();
    void NewSensor();
    void DeleteInterface();
    void DeleteSensor();
    void Save();
    // "Kilépés": the save question when something is pending; then the window may close.
    bool Leave(); // false: the window stays (a save asked for did not happen)

    // ---- devices
    void CheckSensorVersion();
    void ReadLoggerParameters();
    void SetLoggerClock();
    void EraseLogger();
    void SyncSensors();
    void SyncEvents();
    void SaveSnmpOid();
    // The sensor the calibration window is for (-1: none).
    int CalibrationSensor() const;

    TDataStoreConfigurator& Configurator() { return *configurator_; }
    // The interface object of the current row, or nullptr.
    TProbe* CurrentInterfaceObject() const;
    bool Busy() const { return busy_; }
    // The block write that both synchronisations end with.
    void StartBlockWrite(const QString& caption, const QString& text);

Q_SIGNALS:
    void interfaceShown();
    void sensorShown();
    void saveEnabledChanged(bool enabled);
    void viewChanged(); // a text of the device pages changed

public:
    void ShowInterface();
    void ShowSensor();

private:
    void trackChange(bool interfaceSide);
    void setSaveEnabled(bool on);
    void requeryDetail();
    void addObject(bool isInterface, int id);
    void freeObject(TProbe* object);
    void commonEnding();
    void noAnswer(quint16 code);
    void onLoggerResult(TVBTComms* sender, const QByteArray& s, quint16 code, int tag, void*, const QString&);
    void onSensorVersion(const QByteArray& s, quint16 code, int tag);
    void sendToLogger(const QByteArray& data, const QByteArray& expected, int tag, int waitTime, quint32 options);
    void startProgress(const QString& caption, const QString& text, int max, bool stepTimer);
    void withdraw();
    void busy(bool on, bool disable);

    ProbeSettingsContext ctx_;
    HeldTable interfaces_;
    HeldTable sensors_;
    HeldTable ifaceSensors_;
    std::unique_ptr<HeldTableModel> interfaceList_, sensorList_, ifaceSensorList_;
    std::unique_ptr<TDataStoreConfigurator> configurator_;
    std::unique_ptr<Timer> stepTimer_;
    std::unique_ptr<Timer> clockPause_;
    InterfaceView iv_;
    SensorView sv_;
    QList<QPair<int, QString>> otherSensors_;
    bool saveEnabled_ = false;
    bool busy_ = false;
    // The interface fields the user typed into since the window opened, by row key
    // (lower-case names): a type chosen later leaves them as typed.
    QHash<int, QSet<QString>> typedInterfaceFields_;
    bool closed_ = false;
    // The clock set or erase waiting for the logger's answer, recorded when it succeeds.
    std::optional<AuditEntry> loggerAudit_;
    // Every link this window sent on, for the withdrawal when it closes.
    QList<std::pair<TVBTComms*, std::weak_ptr<const bool>>> usedLinks_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Tags of the logger requests.
namespace probe_settings_tag {
constexpr int Version = 1, Clock = 2, ClockSet = 3, Erase = 4;
}

} // namespace cvx
