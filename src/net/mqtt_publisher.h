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
    // From Global_settings: MQTT_Host, MQTT_Port, MQTT_CAFile, MQTT_User, MQTT_Password,
    // MQTT_ClientId, MQTT_Prefix, MQTT_Retain, MQTT_CurrentValues, MQTT_Discovery.
    static MqttSettings Read(const std::function<QString(const QString&)>& setting);
};

class TMqttPublisher {
public:
    static constexpr int MaxInFlight = 20000;
    static constexpr int WarningAfterMs = 60000;
    static constexpr int CheckIntervalMs = 5000;

    using SettingReader = std::function<QString(const QString& key)>;
    using ClientFactory = std::function<std::unique_ptr<MqttClient>()>;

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

    // A sensor's new measurement (recorded or not) or its loss, on the event loop.
    void SensorNotified(const TProbe& sensor, bool recorded);

    // Topics and payloads, for the broker and for tests.
    static QString TopicName(const QString& text);
    QString SensorTopic(const TProbe& sensor) const;
    static QString MeasureKey(int measureType);
    QByteArray ValuePayload(const TProbe& sensor, int measureType, bool recorded) const;
    QList<QPair<QString, QByteArray>> DiscoveryMessages() const;
    QString StatusTopic() const { return settings_.prefix + QStringLiteral("/status"); }

private:
    void onConnected(int rc, const QString& reason);
    void onDisconnected(const QString& reason);
    void publishDiscovery();
    bool publish(const QString& topic, const QByteArray& payload, bool retain, int qos = 0);
    void check();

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
};

} // namespace cvx
