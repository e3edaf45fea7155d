// MQTT publishing against an in-memory broker connection on virtual time: topics,
// payloads and Home Assistant's discovery, what happens when the broker is away or
// refuses the login, the bound on messages in flight, and relays switched by commands.
#include "net_fixture.h"

#include "net/mqtt_publisher.h"
#include "shell/warnings.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

namespace cvx::test {
namespace {

class FakeMqttClient final : public MqttClient {
public:
    struct Sent {
        QString topic;
        QByteArray payload;
        int qos;
        bool retain;
    };
    // Start always succeeds and never writes the error out. Connection happens only when a test
    // calls connect().
    bool start(const Options& o, Callbacks c, QString*) override
    {
        options = o;
        callbacks = std::move(c);
        started = true;
        return true;
    }
    void stop() override { started = false; }
    // Returning false while disconnected is how a broker that is away looks to the publisher,
    // which counts those messages as dropped.
    bool publish(const QString& topic, const QByteArray& payload, int qos, bool retain) override
    {
        if (!connected)
            return false;
        sent.append({topic, payload, qos, retain});
        return true;
    }
    bool subscribe(const QString& topic) override
    {
        subscriptions << topic;
        return true;
    }
    // What the library's thread would report; the publisher takes it on its event loop.
    void connect(int rc = 0)
    {
        // Return code 0 means accepted; any other code leaves the client disconnected and passes
        // the broker's refusal text along.
        connected = rc == 0;
        callbacks.connected(rc, rc == 0 ? QStringLiteral("Connection Accepted.") : QStringLiteral("Connection Refused: not authorised."));
        // The callbacks are delivered to the publisher's event loop, so events are processed here
        // before the test looks at what was sent.
        QCoreApplication::processEvents();
    }
    void drop()
    {
        connected = false;
        callbacks.disconnected(QStringLiteral("The connection was lost."));
        QCoreApplication::processEvents();
    }
    // Messages on one topic, in the order they were sent.
    QList<Sent> on(const QString& topic) const
    {
        QList<Sent> r;
        for (const Sent& s : sent)
            if (s.topic == topic)
                r << s;
        return r;
    }

    Options options;
    Callbacks callbacks;
    bool started = false, connected = false;
    QList<Sent> sent;
    QStringList subscriptions;
};

class MqttTest : public NetTest {
protected:
    // A master with a broker host and login. One interface holds sensor 7, a temperature and
    // humidity sensor whose accented name must become the topic rack_homero.
    MqttTest()
    {
        shellState().MasterMode = true;
        settings[QStringLiteral("MQTT_Host")] = QStringLiteral("broker.test");
        settings[QStringLiteral("MQTT_User")] = QStringLiteral("corvalux");
        settings[QStringLiteral("MQTT_Password")] = QStringLiteral("titok");
        TProbe& iface = build.addInterface(1, 1, 2000);
        iface.Name = QStringLiteral("Szerverterem");
        rack = &build.addSensor(7, stTempHumidity, iface, QString::fromUtf8("Rack hőmérő"));
        // A 10000 ms recording rate; the discovery config's expire_after of 30 is derived from it.
        rack->RecordingRate = 10000;
        ProbeBuilder::setValue(*rack, mtT, 22.45);
        ProbeBuilder::setValue(*rack, mtH, 41.5);
        // An offset of 3600 s, which the payload's time must keep as +01:00.
        rack->LastMeasureTime = QDateTime(QDate(2026, 12, 13), QTime(12, 5, 24), Qt::OffsetFromUTC, 3600);
    }
    FakeMqttClient& client()
    {
        // fake is set only when the publisher asks the factory for a client during SetUp. A second
        // SetUp replaces it, so earlier sent lists are no longer seen.
        EXPECT_NE(fake, nullptr);
        return *fake;
    }

    std::map<QString, QString> settings;
    FakeMqttClient* fake = nullptr;
    TProbe* rack = nullptr;
    // The publisher reads settings through the lookup lambda and gets a new FakeMqttClient from
    // the factory each time it needs a client.
    TMqttPublisher mqtt{time, probes,
                        [this](const QString& key) {
                            auto it = settings.find(key);
                            return it == settings.end() ? QString() : it->second;
                        },
                        [this] {
                            auto c = std::make_unique<FakeMqttClient>();
                            fake = c.get();
                            return c;
                        }};
};

struct TopicCase {
    const char* name;
    const char* topic;
};
class MqttTopicName : public ::testing::TestWithParam<TopicCase> {};

TEST_P(MqttTopicName, IsPlainLowerCaseWithoutWildcards)
{
    EXPECT_EQ(TMqttPublisher::TopicName(QString::fromUtf8(GetParam().name)), QString::fromUtf8(GetParam().topic));
}

// Names are lowercased and stripped of accents. Each run of other characters, including the
// wildcards / + #, becomes one underscore, and leading or trailing ones vanish: "Hűtő #2" →
// "huto_2", "  Árnyék  " → "arnyek", "Szerverterem (A)" → "szerverterem_a", "" → "".
INSTANTIATE_TEST_SUITE_P(Names, MqttTopicName,
                         ::testing::Values(TopicCase{"Rack hőmérő", "rack_homero"}, TopicCase{"Hűtő #2", "huto_2"},
                                           TopicCase{"a/b+c", "a_b_c"}, TopicCase{"  Árnyék  ", "arnyek"},
                                           TopicCase{"Szerverterem (A)", "szerverterem_a"}, TopicCase{"", ""}));

TEST_F(MqttTest, ConnectingSaysOnlineAndAnnouncesEverySensorToHomeAssistant)
{
    mqtt.SetUp();
    ASSERT_TRUE(client().started);
    EXPECT_EQ(client().options.host, "broker.test");
    // No port is configured, so the standard MQTT port 1883 is used.
    EXPECT_EQ(client().options.port, 1883);
    EXPECT_EQ(client().options.user, "corvalux");
    // The last will marks the status topic offline should the connection die without a goodbye;
    // the retained "online" checked below overwrites it on each connect.
    EXPECT_EQ(client().options.willTopic, "corvalux/status");
    EXPECT_EQ(client().options.willPayload, "offline");
    client().connect();
    ASSERT_EQ(client().on("corvalux/status").size(), 1);
    EXPECT_EQ(client().on("corvalux/status")[0].payload, "online");
    EXPECT_TRUE(client().on("corvalux/status")[0].retain);
    // Subscribing to Home Assistant's status lets a restarted Home Assistant trigger the discovery
    // again.
    EXPECT_TRUE(client().subscriptions.contains("homeassistant/status"));

    // Discovery topics follow homeassistant/sensor/corvalux_<sensor id>/<quantity>/config: one
    // retained config for each quantity a sensor measures.
    const auto configs = client().on("homeassistant/sensor/corvalux_7/temperature/config");
    ASSERT_EQ(configs.size(), 1);
    EXPECT_TRUE(configs[0].retain);
    const QJsonObject c = QJsonDocument::fromJson(configs[0].payload).object();
    EXPECT_EQ(c["device_class"].toString(), "temperature");
    EXPECT_EQ(c["state_class"].toString(), "measurement");
    EXPECT_EQ(c["unit_of_measurement"].toString(), QString::fromUtf8("°C"));
    // The state topic uses TopicName of the sensor's name, not its id, while unique_id and the
    // device identifier use the id.
    EXPECT_EQ(c["state_topic"].toString(), "corvalux/rack_homero/temperature");
    EXPECT_EQ(c["value_template"].toString(), "{{ value_json.value }}");
    EXPECT_EQ(c["unique_id"].toString(), "corvalux_7_temperature");
    EXPECT_EQ(c["availability_topic"].toString(), "corvalux/status");
    // Recorded values only, every 10 s: three of them missed make the entity unavailable.
    EXPECT_EQ(c["expire_after"].toInt(), 30);
    EXPECT_EQ(c["device"]["identifiers"].toArray().at(0).toString(), "corvalux_7");
    EXPECT_EQ(c["device"]["name"].toString(), QString::fromUtf8("Rack hőmérő"));
    EXPECT_EQ(QJsonDocument::fromJson(client().on("homeassistant/sensor/corvalux_7/humidity/config")[0].payload)
                  .object()["device_class"]
                  .toString(),
              "humidity");
    // Home Assistant restarted: everything again.
    client().callbacks.message("homeassistant/status", "online", false);
    QCoreApplication::processEvents();
    EXPECT_EQ(client().on("homeassistant/sensor/corvalux_7/temperature/config").size(), 2);
}

TEST_F(MqttTest, RecordedValuesArePublishedAsStoredAndCurrentOnesOnlyWhenAsked)
{
    mqtt.SetUp();
    client().connect();
    // False marks a current, not recorded, value. By default only the sensor's state is published
    // for it, once, since it was never said before.
    mqtt.SensorNotified(*rack, false);
    EXPECT_TRUE(client().on("corvalux/rack_homero/temperature").isEmpty());
    EXPECT_EQ(client().on("corvalux/rack_homero/state").size(), 1);
    mqtt.SensorNotified(*rack, true);
    const auto t = client().on("corvalux/rack_homero/temperature");
    ASSERT_EQ(t.size(), 1);
    // The payload keeps the stored value, the unit, the measurement time with its offset, and
    // whether it was recorded.
    EXPECT_EQ(t[0].payload, QByteArray("{\"value\":22.45,\"unit\":\"°C\",\"time\":\"2026-12-13T12:05:24+01:00\","
                                       "\"recorded\":true}"));
    EXPECT_FALSE(t[0].retain);
    EXPECT_EQ(client().on("corvalux/rack_homero/humidity")[0].payload.left(13), "{\"value\":41.5");
    // The state is said when it changes, not with every value.
    EXPECT_EQ(client().on("corvalux/rack_homero/state").size(), 1);
    // An inactive sensor changes the state to "lost", which is published as a second state
    // message.
    rack->Inactive = true;
    mqtt.SensorNotified(*rack, false);
    ASSERT_EQ(client().on("corvalux/rack_homero/state").size(), 2);
    EXPECT_EQ(client().on("corvalux/rack_homero/state")[1].payload, "lost");

    // With both settings on, current values are also published, marked recorded:false and
    // retained.
    settings[QStringLiteral("MQTT_CurrentValues")] = QStringLiteral("-1");
    settings[QStringLiteral("MQTT_Retain")] = QStringLiteral("-1");
    // SetUp again builds a new client, so the counts below start from zero.
    mqtt.SetUp();
    client().connect();
    rack->Inactive = false;
    mqtt.SensorNotified(*rack, false);
    ASSERT_EQ(client().on("corvalux/rack_homero/temperature").size(), 1);
    EXPECT_TRUE(client().on("corvalux/rack_homero/temperature")[0].payload.endsWith("\"recorded\":false}"));
    EXPECT_TRUE(client().on("corvalux/rack_homero/temperature")[0].retain);
}

TEST_F(MqttTest, ABrokerAwayDropsCountsWarnsAfterAMinuteAndSaysTheCountWhenBack)
{
    // SetUp without connect(): the fake refuses every publish.
    mqtt.SetUp();
    // Never reached at all: values are dropped and counted, measuring is not held up.
    for (int i = 0; i < 5; ++i)
        mqtt.SensorNotified(*rack, true);
    EXPECT_EQ(mqtt.Dropped(), 5u * 3); // the state (never said yet) and two values, each time
    // Virtual time: after 55 s with the broker away there is no warning; once the full 60 s have
    // passed there is one.
    run(55000, 5000);
    EXPECT_FALSE(warningPanel().visible());
    run(5000, 5000);
    ASSERT_TRUE(warningPanel().visible());
    EXPECT_TRUE(warningPanel().memo().join("").contains("broker.test:1883"));
    run(60000, 5000);
    // Another minute away adds no second warning.
    EXPECT_EQ(warningPanel().memo().join("").count("broker.test:1883"), 1) << "said once";

    client().connect();
    // The dropped count, 5 × 3 = 15, is logged when the broker is reached again.
    EXPECT_TRUE(log.contains(QString::fromUtf8("MQTT: 15 üzenet elveszett")));
    mqtt.SensorNotified(*rack, true);
    // After reconnecting, a recorded value goes straight out. The state is not counted here, since
    // only the temperature topic is checked.
    EXPECT_EQ(client().on("corvalux/rack_homero/temperature").size(), 1);
    // Lost again later: a new minute before the next warning.
    client().drop();
    // After a drop the minute starts again: no warning at 30 s, one at 60 s.
    warningPanel().reset();
    run(30000, 5000);
    EXPECT_FALSE(warningPanel().visible());
    run(30000, 5000);
    EXPECT_TRUE(warningPanel().visible());
}

TEST_F(MqttTest, ARefusedLoginIsLoggedOnceAndMeasuringGoesOn)
{
    mqtt.SetUp();
    // Two refusals in a row are logged only once.
    client().connect(5);
    client().connect(5);
    EXPECT_EQ(log.lines().filter(QStringLiteral("elutasította")).size(), 1);
    mqtt.SensorNotified(*rack, true);
    // A refused login leaves the fake disconnected, so nothing is accepted.
    EXPECT_TRUE(client().sent.isEmpty());
    run(60000, 5000);
    EXPECT_TRUE(warningPanel().visible());
    // The warning carries the broker's own refusal text.
    EXPECT_TRUE(warningPanel().memo().join("").contains("not authorised"));
}

TEST_F(MqttTest, MessagesInFlightAreBounded)
{
    mqtt.SetUp();
    client().connect();
    // The messages published at connect (status and discovery) are already counted before the
    // flood.
    const int before = int(client().sent.size());
    // The broker takes nothing (no message is reported sent): the queue stops growing.
    for (int i = 0; i < TMqttPublisher::MaxInFlight; ++i)
        mqtt.SensorNotified(*rack, true);
    EXPECT_LE(int(client().sent.size()) - before, TMqttPublisher::MaxInFlight);
    EXPECT_GE(mqtt.Dropped(), quint64(TMqttPublisher::MaxInFlight - before));
    // Sent after all: room again.
    for (int i = 0; i < 100; ++i)
        client().callbacks.published();
    const int sentBefore = int(client().sent.size());
    mqtt.SensorNotified(*rack, true);
    // Exactly two more: temperature and humidity. The state is unchanged, so it is not said again.
    EXPECT_EQ(int(client().sent.size()), sentBefore + 2);
}

TEST_F(MqttTest, OnlyTheRecordingMasterWithABrokerPublishes)
{
    // A non-master never starts publishing, and neither does a master without MQTT_Host.
    shellState().MasterMode = false;
    mqtt.SetUp();
    EXPECT_FALSE(mqtt.Running());
    shellState().MasterMode = true;
    settings.erase(QStringLiteral("MQTT_Host"));
    mqtt.SetUp();
    EXPECT_FALSE(mqtt.Running());
}

// ------------------------------------------------------------------ relay commands

class MqttRelayTest : public MqttTest {
protected:
    MqttRelayTest()
    {
        // Relay control is on and the list names 9 and 7, with a space after the comma. Sensor 7
        // is not a relay panel, so listing it must not make it switchable.
        settings[QStringLiteral("MQTT_RelayControl")] = QStringLiteral("-1");
        settings[QStringLiteral("MQTT_Relays")] = QStringLiteral("9, 7");
        TProbe& iface = *probes.Interfaces.front();
        // The name "Hűtés" gives the topic part "hutes", used by every command below.
        cooling = &build.addSensor(9, stRelayPanel, iface, QString::fromUtf8("Hűtés"));
        ProbeBuilder::setValue(*cooling, mtRState, 0);
        spare = &build.addSensor(10, stRelayPanel, iface, QStringLiteral("Spare"));
        ProbeBuilder::setValue(*spare, mtRState, 0);
        TMqttPublisher::RelayHooks hooks;
        // The audit hook records id, on/off and user. When auditWorks is false it fails with an
        // error text, which must stop the switch.
        hooks.audit = [this](const TProbe& s, bool on, const QString& user, QString* error) {
            audited << QStringLiteral("%1 %2 %3").arg(s.Id).arg(on ? "on" : "off", user);
            if (!auditWorks)
                *error = QStringLiteral("database is locked");
            return auditWorks;
        };
        // The switch hook records the request and keeps the completion callback, so the test
        // decides when and with which code the device answers (0 = success).
        hooks.switchRelay = [this](TProbe& s, bool on, std::function<void(quint16)> done) {
            switched << QStringLiteral("%1 %2").arg(s.Id).arg(on ? "on" : "off");
            pending = std::move(done);
            return true;
        };
        mqtt.SetRelayHooks(std::move(hooks));
    }
    void command(const QString& topic, const QByteArray& payload, bool retained = false)
    {
        // Delivers an incoming message as the library thread would, then runs the event loop so
        // the publisher handles it.
        client().callbacks.message(topic, payload, retained);
        QCoreApplication::processEvents();
    }

    TProbe* cooling = nullptr;
    TProbe* spare = nullptr;
    QStringList audited, switched;
    bool auditWorks = true;
    // The completion callback of the last switch request; it is valid only after a switch.
    std::function<void(quint16)> pending;
};

TEST_F(MqttRelayTest, ACommandIsAuditedForTheLoginSwitchedAndItsResultPublished)
{
    mqtt.SetUp();
    client().connect();
    // One wildcard subscription covers the set topic of every relay.
    EXPECT_TRUE(client().subscriptions.contains("corvalux/+/relay/set"));
    // Home Assistant gets a switch for the listed relay only.
    const auto sw = client().on("homeassistant/switch/corvalux_9/relay/config");
    ASSERT_EQ(sw.size(), 1);
    const QJsonObject c = QJsonDocument::fromJson(sw[0].payload).object();
    EXPECT_EQ(c["command_topic"].toString(), "corvalux/hutes/relay/set");
    EXPECT_EQ(c["state_topic"].toString(), "corvalux/hutes/relay");
    EXPECT_EQ(c["payload_on"].toString(), "ON");
    EXPECT_TRUE(client().on("homeassistant/switch/corvalux_10/relay/config").isEmpty());
    // Sensor 7 is listed but is not a relay panel, so it gets no switch config.
    EXPECT_TRUE(client().on("homeassistant/switch/corvalux_7/relay/config").isEmpty()) << "not a relay";

    command("corvalux/hutes/relay/set", "ON");
    // The audit row names the broker login as the user.
    EXPECT_EQ(audited, QStringList{"9 on corvalux"});
    EXPECT_EQ(switched, QStringList{"9 on"});
    EXPECT_EQ(logCount(QString::fromUtf8("Relékapcsolás MQTT-n át: felhasználó corvalux, szenzor \"Hűtés\", bekapcsolás")), 1);
    // The relay state is published only from the device's answer, not from the command.
    EXPECT_TRUE(client().on("corvalux/hutes/relay").isEmpty()) << "nothing before the device answered";
    pending(0);
    ASSERT_EQ(client().on("corvalux/hutes/relay").size(), 1);
    EXPECT_EQ(client().on("corvalux/hutes/relay")[0].payload, "ON");
    // The confirmed state is retained, so a new subscriber sees it.
    EXPECT_TRUE(client().on("corvalux/hutes/relay")[0].retain);

    // The device refuses: said in the log, and the state as last measured goes back.
    command("corvalux/hutes/relay/set", " off\n");
    EXPECT_EQ(switched.last(), "9 off");
    // Code 3 is a failure: it is logged with the code, and the published state falls back to the
    // measured one, which is still 0, so "OFF".
    pending(3);
    EXPECT_EQ(logCount(QString::fromUtf8("\"Hűtés\" relét nem sikerült átkapcsolni. Hibakód: 3")), 1);
    ASSERT_EQ(client().on("corvalux/hutes/relay").size(), 2);
    EXPECT_EQ(client().on("corvalux/hutes/relay")[1].payload, "OFF");

    // Without a client id of its own the broker's login names the person; without a
    // login, the client id.
    settings.erase(QStringLiteral("MQTT_User"));
    settings[QStringLiteral("MQTT_ClientId")] = QStringLiteral("ha-bridge");
    mqtt.SetUp();
    client().connect();
    command("corvalux/hutes/relay/set", "ON");
    EXPECT_EQ(audited.last(), "9 on ha-bridge");
}

TEST_F(MqttRelayTest, TheMeasuredRelayStateIsPublishedWhenItChanges)
{
    mqtt.SetUp();
    client().connect();
    mqtt.SensorNotified(*cooling, false);
    // The same measured state twice gives one message; only a change publishes again.
    mqtt.SensorNotified(*cooling, false);
    ASSERT_EQ(client().on("corvalux/hutes/relay").size(), 1);
    EXPECT_EQ(client().on("corvalux/hutes/relay")[0].payload, "OFF");
    ProbeBuilder::setValue(*cooling, mtRState, 1);
    mqtt.SensorNotified(*cooling, false);
    ASSERT_EQ(client().on("corvalux/hutes/relay").size(), 2);
    EXPECT_EQ(client().on("corvalux/hutes/relay")[1].payload, "ON");
    // Sensor 10 is a relay panel but not listed, so its state is never published.
    mqtt.SensorNotified(*spare, false);
    EXPECT_TRUE(client().on("corvalux/spare/relay").isEmpty()) << "not listed";
}

TEST_F(MqttRelayTest, WithoutAnAuditRowNothingIsSwitched)
{
    auditWorks = false;
    mqtt.SetUp();
    client().connect();
    command("corvalux/hutes/relay/set", "ON");
    EXPECT_EQ(audited.size(), 1);
    // A failed audit means the relay is not switched, and the audit's error text is logged.
    EXPECT_TRUE(switched.isEmpty());
    EXPECT_EQ(logCount(QStringLiteral("database is locked")), 1);
}

// The name becomes the test's suffix through the generator lambda at the end of the instantiation.
struct RefusedCommand {
    const char* name;
    const char* topic;
    const char* payload;
    bool retained;
    const char* logFragment;
};
class MqttRefusedCommand : public MqttRelayTest, public ::testing::WithParamInterface<RefusedCommand> {};

TEST_P(MqttRefusedCommand, IsLoggedAndChangesNothing)
{
    const RefusedCommand& c = GetParam();
    mqtt.SetUp();
    client().connect();
    const int sentBefore = int(client().sent.size());
    command(QString::fromUtf8(c.topic), QByteArray(c.payload), c.retained);
    // A refused command reaches neither hook and publishes nothing; only one log line explains
    // why.
    EXPECT_TRUE(audited.isEmpty());
    EXPECT_TRUE(switched.isEmpty());
    EXPECT_EQ(int(client().sent.size()), sentBefore) << "nothing published";
    EXPECT_EQ(logCount(QString::fromUtf8(c.logFragment)), 1) << log.lines().join('\n').toStdString();
}

// The refused cases: a topic matching no sensor, a relay not listed, a listed sensor that is no
// relay, a payload other than ON/OFF (empty too), and a retained command, which the broker would
// deliver again on every new subscription.
INSTANTIATE_TEST_SUITE_P(
    Cases, MqttRefusedCommand,
    ::testing::Values(
        RefusedCommand{"unknownSensor", "corvalux/nincs_ilyen/relay/set", "ON", false,
                       "a(z) corvalux/nincs_ilyen/relay/set témához egyetlen szenzor sem tartozik"},
        RefusedCommand{"notListed", "corvalux/spare/relay/set", "ON", false,
                       "a(z) \"Spare\" szenzor reléje MQTT-n át nem kapcsolható"},
        RefusedCommand{"notARelay", "corvalux/rack_homero/relay/set", "ON", false,
                       "a(z) \"Rack hőmérő\" szenzor reléje MQTT-n át nem kapcsolható"},
        RefusedCommand{"badPayload", "corvalux/hutes/relay/set", "TOGGLE", false, "ON vagy OFF lehet, de ez érkezett: TOGGLE"},
        RefusedCommand{"emptyPayload", "corvalux/hutes/relay/set", "", false, "ON vagy OFF lehet"},
        RefusedCommand{"retained", "corvalux/hutes/relay/set", "ON", true, "megőrzött (retained) parancs"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MqttRelayTest, RelayControlIsOffUnlessAsked)
{
    // Without MQTT_RelayControl nothing relay-related happens.
    settings.erase(QStringLiteral("MQTT_RelayControl"));
    mqtt.SetUp();
    client().connect();
    EXPECT_FALSE(client().subscriptions.contains("corvalux/+/relay/set"));
    EXPECT_TRUE(client().on("homeassistant/switch/corvalux_9/relay/config").isEmpty());
    // Calling RelayCommand directly, bypassing the subscription, is refused too.
    mqtt.RelayCommand("corvalux/hutes/relay/set", "ON");
    EXPECT_TRUE(audited.isEmpty());
    EXPECT_TRUE(switched.isEmpty());
    mqtt.SensorNotified(*cooling, false);
    // Even the measured state of a listed relay is not published.
    EXPECT_TRUE(client().on("corvalux/hutes/relay").isEmpty());
}

} // namespace
} // namespace cvx::test
