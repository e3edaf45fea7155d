#pragma once
// Publishes the recording master's values to an MQTT broker, with Home Assistant's
// discovery so that every sensor appears there as a device of its own. The broker's
// state never holds measuring up: publishing is a non-blocking hand-over to the
// library's thread, with a bounded number of messages in flight; what cannot be sent
// is counted and said once the broker is back.

#include "platform/mqtt_client.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace cvx {

class ProbeLists;
class TimeService;
class Timer;
class TProbe;

struct MqttSettings {
    QString host;              // empty: publishing off
    int port = 1883;
    QString caFile, user, password, clientId;
    QString prefix = QStringLiteral("corvalux");
    bool retain = false;
    bool currentValues = false; // every answer, not only the recorded ones
    bool discovery = true;
    // Relays switched by "<prefix>/<sensor>/relay/set": off unless asked, and then only
    // the sensors listed.
    bool relayControl = false;
    QSet<int> relays;
    // From Global_settings: MQTT_Host, MQTT_Port, MQTT_CAFile, MQTT_User, MQTT_Password,
    // MQTT_ClientId, MQTT_Prefix, MQTT_Retain, MQTT_CurrentValues, MQTT_Discovery,
    // MQTT_RelayControl, MQTT_Relays (comma list of sensor ids).
    static MqttSettings Read(const std::function<QString(const QString&)>& setting);
};

class TMqttPublisher {
public:
    static constexpr int MaxInFlight = 20000;
    static constexpr int WarningAfterMs = 60000;
    static constexpr int CheckIntervalMs = 5000;

    using SettingReader = std::function<QString(const QString& key)>;
    using ClientFactory = std::function<std::unique_ptr<MqttClient>()>;

    // How a relay command reaches the device and the audit trail. Both default to the
    // program's own: the sensor monitor's way to the device, and no audit (the shell
    // sets it).
    struct RelayHooks {
        // Sends the switch; done(code) once the device answered (0: switched). False:
        // nothing was sent.
        std::function<bool(TProbe& sensor, bool on, std::function<void(quint16 code)> done)> switchRelay;
        // Records the switch for user before it is sent; false with the reason, and
        // then the relay is not switched.
        std::function<bool(const TProbe& sensor, bool on, const QString& user, QString* error)> audit;
    };

    TMqttPublisher(TimeService& time, const ProbeLists& probes, SettingReader readGlobalSetting,
                   ClientFactory clients = {});
    ~TMqttPublisher();
    TMqttPublisher(const TMqttPublisher&) = delete;
    TMqttPublisher& operator=(const TMqttPublisher&) = delete;

    // Stops; then, on a master with a broker set, connects (in the background).
    void SetUp();
    // Says "offline" and disconnects.
    void Stop();
    bool Running() const { return client_ != nullptr; }
    bool Connected() const { return connected_; }
    quint64 Dropped() const { return dropped_; }

    void SetRelayHooks(RelayHooks hooks);

    // A sensor's new measurement (recorded or not) or its loss, on the event loop.
    void SensorNotified(const TProbe& sensor, bool recorded);

    // Topics and payloads, for the broker and for tests.
    static QString TopicName(const QString& text);
    QString SensorTopic(const TProbe& sensor) const;
    static QString MeasureKey(int measureType);
    QByteArray ValuePayload(const TProbe& sensor, int measureType, bool recorded) const;
    QList<QPair<QString, QByteArray>> DiscoveryMessages() const;
    QString StatusTopic() const { return settings_.prefix + QStringLiteral("/status"); }
    // "<sensor topic>/relay": ON or OFF, retained; "/set" under it switches.
    QString RelayTopic(const TProbe& sensor) const { return SensorTopic(sensor) + QStringLiteral("/relay"); }
    // A command as it arrived from the broker, on the event loop.
    void RelayCommand(const QString& topic, const QByteArray& payload);
    // Who the broker knows this connection as: the login, else the client id.
    QString MqttUser() const { return settings_.user.isEmpty() ? settings_.clientId : settings_.user; }
    const MqttSettings& Settings() const { return settings_; }

private:
    void onConnected(int rc, const QString& reason);
    void onDisconnected(const QString& reason);
    void publishDiscovery();
    bool publish(const QString& topic, const QByteArray& payload, bool retain, int qos = 0);
    void check();
    bool relayCommandsOn() const { return settings_.relayControl && !settings_.relays.isEmpty(); }
    bool controlsRelay(const TProbe& sensor) const;
    void publishRelayState(const TProbe& sensor, bool on);

    TimeService& time_;
    const ProbeLists& probes_;
    SettingReader readSetting_;
    ClientFactory clients_;
    MqttSettings settings_;
    std::unique_ptr<MqttClient> client_;
    std::unique_ptr<Timer> checkTimer_;
    std::unique_ptr<QObject> context_; // the event loop's, for the library's callbacks
    bool connected_ = false;
    bool everConnected_ = false;
    qint64 awaySinceMs_ = 0;
    bool awayWarned_ = false;
    QString lastReason_;
    bool refusalLogged_ = false;
    quint64 dropped_ = 0;
    quint64 droppedReported_ = 0;
    std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
    QMap<int, bool> lostState_; // sensor id → lost, as last published
    QMap<int, bool> relayState_; // sensor id → on, as last published
    RelayHooks relayHooks_;
};

} // namespace cvx
