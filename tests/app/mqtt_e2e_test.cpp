// A real recording master publishing to a real broker (Debian's mosquitto) while it
// polls the simulator: Home Assistant's retained discovery, the values, the last will
// after a kill -9, a broker that goes away for half a minute, a refused login, and a
// relay of the simulator's panel switched by a command on the broker.
#include "../store/store_test_support.h"

#include "corvalux_process.h"
#include "installation_rows.h"
#include "store/audit_trail.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// One login serves everything here: the broker's password file, the master's MQTT settings, every
// mosquitto_sub and mosquitto_pub, and the audit row's user checked at the end of the relay test.
const char* kUser = "corvalux";
const char* kPassword = "mqtt-jelszo-1";

// The port is chosen once at construction and written into the configuration, so a stop() followed
// by start() brings the broker back on the same port with the same login, which the master must
// find again by itself.
class Broker {
public:
    Broker() : port_(FreeLoopbackPort())
    {
        // Started as root, mosquitto drops to its own user, which must read its files.
        QFile::setPermissions(dir_.path(), QFile::permissions(dir_.path()) | QFile::ReadOther | QFile::ExeOther);
        // With -b and -c, mosquitto_passwd makes a new password file holding kUser and kPassword
        // taken from the command line.
        QProcess passwd;
        passwd.start(QStringLiteral("mosquitto_passwd"),
                     {QStringLiteral("-b"), QStringLiteral("-c"), dir_.filePath("passwd"), kUser, kPassword});
        passwd.waitForFinished(10000);
        QFile::setPermissions(dir_.filePath("passwd"), QFile::permissions(dir_.filePath("passwd")) | QFile::ReadOther);
        // The listener is on loopback only, anonymous clients are refused so a wrong password is
        // turned away, and persistence is off so retained messages do not survive a restart.
        writeFile(dir_.filePath("mosquitto.conf"), QStringLiteral("listener %1 127.0.0.1\nallow_anonymous false\n"
                                                                  "password_file %2\npersistence false\n")
                                                       .arg(port_)
                                                       .arg(dir_.filePath("passwd"))
                                                       .toUtf8());
    }
    ~Broker() { stop(); }
    bool start()
    {
        // Merged channels let output() return stderr too, for the failure message when mosquitto
        // is absent or refuses its configuration.
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), dir_.filePath("mosquitto.conf")});
        if (!process_.waitForStarted(10000))
            return false;
        // waitForStarted only means the process was launched, so a connection to the port is tried
        // every 200 ms, for up to 10 s, until the listener accepts.
        return waitFor([this] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            return probe.waitForConnected(200);
        }, 10000);
    }
    void stop()
    {
        // Returning early makes the destructor harmless after an explicit stop(); kill() ends
        // mosquitto abruptly, without a clean shutdown.
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.kill();
        process_.waitForFinished(5000);
    }
    quint16 port() const { return port_; }
    // readAll drains the buffer, so a second call returns only what was printed since the first.
    QString output() { return QString::fromUtf8(process_.readAll()); }

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_;
};

// mosquitto_sub printing "topic payload" lines, retained messages first.
class Subscriber {
public:
    bool start(quint16 port)
    {
        // start() is called again after stop() in the broker-restart step; clearing keeps messages
        // from before the restart from satisfying later waits.
        lines_.clear();
        process_.start(QStringLiteral("mosquitto_sub"),
                       {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
                        QStringLiteral("-u"), kUser, QStringLiteral("-P"), kPassword, QStringLiteral("-v"),
                        QStringLiteral("-t"), QStringLiteral("homeassistant/#"), QStringLiteral("-t"),
                        QStringLiteral("corvalux/#")});
        // Only whole lines are taken: a partial line stays in the process buffer until its newline
        // arrives, and each line is trimmed before it is stored.
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine())
                lines_ << QString::fromUtf8(process_.readLine()).trimmed();
        });
        return process_.waitForStarted(10000);
    }
    ~Subscriber() { stop(); }
    void stop()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    // The payload of the latest message on the topic that holds the fragment, once there is one.
    bool waitFor(const QString& topic, const QString& fragment, int ms = 30000)
    {
        // Polls payload() until it returns a non-null string, that is, until some line on the
        // topic contains the fragment; false after ms milliseconds.
        return cvx::test::waitFor([&] { return !payload(topic, fragment).isNull(); }, ms);
    }
    QString payload(const QString& topic, const QString& fragment = QString()) const
    {
        // Searching from the newest line makes the latest matching message win, and requiring
        // "topic " with its space keeps "corvalux/spare_cooling/relay" from matching
        // "corvalux/spare_cooling/relay/set". The fragment is looked for in the whole line, and an
        // empty fragment matches any message on the topic.
        for (auto it = lines_.crbegin(); it != lines_.crend(); ++it)
            if (it->startsWith(topic + u' ') && it->contains(fragment))
                return it->mid(topic.size() + 1);
        return QString();
    }
    int count(const QString& topic) const
    {
        // Retained and live messages are counted alike.
        int n = 0;
        for (const QString& l : lines_)
            n += l.startsWith(topic + u' ');
        return n;
    }
    QString all() const { return lines_.join('\n'); }

private:
    QProcess process_;
    QStringList lines_;
};

void configure(TestDatabase& db, int simPort, quint16 brokerPort, const char* password)
{
    // Sensor 1 at address 5 with type 4 matches the simulator's "rack" device, and it records
    // every 2000 ms; MQTT_Password is a parameter so one test can give a wrong one.
    db.exec(Rows({Interface({.id = 1, .name = "Room", .port = simPort}),
                  Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4, .recordingMs = 2000}),
                  Setting("CSV_Log", "-1"), Setting("MQTT_Host", "127.0.0.1"),
                  Setting("MQTT_Port", QString::number(brokerPort)), Setting("MQTT_User", kUser),
                  Setting("MQTT_Password", password)}));
}

// Port 0 lets the simulator choose its own port, read back with sim.port("room") before the
// database is configured.
const char* kScenario = R"({"name": "mqtt", "interfaces": [
  {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
    {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}}]}]})";

TEST(MqttEndToEnd, DiscoveryValuesABrokerAwayForHalfAMinuteAndTheLastWill)
{
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(kScenario)) << sim.stderrText().toStdString();
    Broker broker;
    ASSERT_TRUE(broker.start()) << "Debian's mosquitto is needed: " << broker.output().toStdString();
    // Configured only once both simulator and broker run, since their ports are known only then.
    configure(db, sim.port("room"), broker.port(), kPassword);
    CorvaluxProcess master(db.connectionString());
    ASSERT_TRUE(master.start());
    // The subscriber starts after the master has recorded, so what it receives about discovery
    // comes from retained messages.
    ASSERT_TRUE(master.waitFor("Rack ")) << master.output().toStdString();

    Subscriber sub;
    ASSERT_TRUE(sub.start(broker.port()));
    // corvalux_1 carries sensor id 1; the state topic below carries the sensor's name in lower
    // case.
    const QString config = QStringLiteral("homeassistant/sensor/corvalux_1/temperature/config");
    ASSERT_TRUE(sub.waitFor(config, "device_class")) << sub.all().toStdString() << master.output().toStdString();
    // No fragment: the latest config message, whatever it holds.
    const QJsonObject c = QJsonDocument::fromJson(sub.payload(config).toUtf8()).object();
    EXPECT_EQ(c["device_class"].toString(), "temperature");
    EXPECT_EQ(c["state_class"].toString(), "measurement");
    EXPECT_EQ(c["unit_of_measurement"].toString(), QString::fromUtf8("°C"));
    EXPECT_EQ(c["state_topic"].toString(), "corvalux/rack/temperature");
    EXPECT_EQ(c["device"]["name"].toString(), "Rack");
    EXPECT_TRUE(sub.waitFor("homeassistant/sensor/corvalux_1/humidity/config", "\"humidity\""));
    EXPECT_TRUE(sub.waitFor("corvalux/status", "online"));
    // The trailing comma pins the whole number, so 21.55 would not match; the humidity is matched
    // as 40 because 40.0 is expected to be written without its fraction.
    ASSERT_TRUE(sub.waitFor("corvalux/rack/temperature", "\"value\":21.5,")) << sub.all().toStdString();
    EXPECT_TRUE(sub.waitFor("corvalux/rack/humidity", "\"value\":40,"));

    // The broker goes away for half a minute: recording never pauses, then publishing resumes.
    broker.stop();
    // The subscriber has no broker to talk to either, and its next start() clears the old lines.
    sub.stop();
    // With one sensor recording every 2 s, 12 more readings take about 24 s, so the broker is away
    // for roughly half a minute while recording must go on.
    const int recordedBefore = int(master.output().count("Rack "));
    ASSERT_TRUE(master.waitFor("Rack ", recordedBefore + 12, 40000)) << master.output().right(2000).toStdString();
    // Same port and configuration as before.
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(sub.start(broker.port()));
    // Nothing retained survived the broker (no persistence): all of it is new.
    ASSERT_TRUE(sub.waitFor("corvalux/status", "online", 60000)) << master.output().right(2000).toStdString();
    EXPECT_TRUE(sub.waitFor(config, "device_class"));
    ASSERT_TRUE(sub.waitFor("corvalux/rack/temperature", "\"value\":21.5,")) << sub.all().toStdString();
    // Messages that could not be sent while the broker was away must be reported in the master's
    // log, within 10 s of the reconnect.
    EXPECT_TRUE(master.waitFor(QString::fromUtf8("üzenet elveszett"), 1, 10000))
        << "the drop count is logged: " << master.output().right(3000).toStdString();

    // Killed: the broker says so for it.
    master.kill9();
    // No clean disconnect happens after kill -9, so "offline" can only come from the last will the
    // master left with the broker.
    EXPECT_TRUE(sub.waitFor("corvalux/status", "offline", 30000)) << sub.all().right(500).toStdString();
}

TEST(MqttEndToEnd, AWrongPasswordIsLoggedAndRecordingGoesOn)
{
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(kScenario)) << sim.stderrText().toStdString();
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    configure(db, sim.port("room"), broker.port(), "wrong-password");
    CorvaluxProcess master(db.connectionString());
    ASSERT_TRUE(master.start());
    // The broker refuses the login; three readings after that show recording is not held up.
    ASSERT_TRUE(master.waitFor(QString::fromUtf8("elutasította a kapcsolatot"))) << master.output().toStdString();
    ASSERT_TRUE(master.waitFor("Rack ", 3)) << master.output().toStdString();
    // Exactly one refusal line, even though the master goes on running and recording after it.
    EXPECT_EQ(master.output().count(QString::fromUtf8("elutasította a kapcsolatot")), 1);
    master.stop();
    // A refused login does not change the exit code of a normal stop.
    EXPECT_EQ(master.exitCode(), 0);
}

// A second device, at address 20 with type 8, has four relays that are all off at power-on.
const char* kRelayScenario = R"({"name": "mqtt-relay", "interfaces": [
  {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
    {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}},
    {"name": "relays", "address": 20, "type": 8, "relays": 4, "powerOn": [0, 0, 0, 0]}]}]})";

// mosquitto_pub with the installation's login, one message.
bool publishCommand(quint16 port, const QString& topic, const QByteArray& payload)
{
    QProcess pub;
    pub.start(QStringLiteral("mosquitto_pub"),
              {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
               QStringLiteral("-u"), kUser, QStringLiteral("-P"), kPassword, QStringLiteral("-t"), topic,
               QStringLiteral("-m"), QString::fromUtf8(payload)});
    // True only when the broker took the message; whether the master accepts the command is
    // checked in its log.
    return pub.waitForFinished(10000) && pub.exitCode() == 0;
}

TEST(MqttEndToEnd, ACommandSwitchesTheListedRelayAuditedAndABadOneChangesNothing)
{
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(kRelayScenario)) << sim.stderrText().toStdString();
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    configure(db, sim.port("room"), broker.port(), kPassword);
    // Sensor 2 is relay 3 of the relay device; MQTT_Relays lists only sensor id 2, so the rack (id
    // 1) may not be switched over MQTT.
    db.exec(Rows({Sensor({.id = 2, .name = "Spare cooling", .address = 20, .sensorType = 8, .relayNumber = 3}),
                  Setting("MQTT_RelayControl", "-1"), Setting("MQTT_Relays", "2")}));
    CorvaluxProcess master(db.connectionString());
    ASSERT_TRUE(master.start());
    Subscriber sub;
    ASSERT_TRUE(sub.start(broker.port()));
    // Home Assistant is offered the switch; the relay's state as polled is there.
    ASSERT_TRUE(sub.waitFor("homeassistant/switch/corvalux_2/relay/config", "corvalux/spare_cooling/relay/set"))
        << sub.all().toStdString() << master.output().toStdString();
    // "OFF" follows from the simulator's powerOn of all zeros, as the master polls it.
    ASSERT_TRUE(sub.waitFor("corvalux/spare_cooling/relay", "OFF")) << sub.all().toStdString();

    // Refused: a payload that is no command, a sensor that does not exist, a relay not listed.
    ASSERT_TRUE(publishCommand(broker.port(), "corvalux/spare_cooling/relay/set", "TOGGLE"));
    ASSERT_TRUE(publishCommand(broker.port(), "corvalux/nincs_ilyen/relay/set", "ON"));
    ASSERT_TRUE(publishCommand(broker.port(), "corvalux/rack/relay/set", "ON"));
    EXPECT_TRUE(master.waitFor(QString::fromUtf8("ON vagy OFF lehet, de ez érkezett: TOGGLE"), 1, 10000))
        << master.output().toStdString();
    EXPECT_TRUE(master.waitFor(QString::fromUtf8("corvalux/nincs_ilyen/relay/set témához egyetlen szenzor sem"), 1, 10000));
    EXPECT_TRUE(master.waitFor(QString::fromUtf8("\"Rack\" szenzor reléje MQTT-n át nem kapcsolható"), 1, 10000));

    // Switched as the monitor switches it, audited for the broker's login, the result said back.
    ASSERT_TRUE(publishCommand(broker.port(), "corvalux/spare_cooling/relay/set", "ON"));
    // The simulator's own stderr shows that the switch reached the device.
    ASSERT_TRUE(waitFor([&] { return sim.stderrText().contains(QStringLiteral("relay 3 switched on")); }, 15000))
        << sim.stderrText().toStdString() << master.output().toStdString();
    EXPECT_TRUE(sub.waitFor("corvalux/spare_cooling/relay", "ON")) << sub.all().toStdString();
    EXPECT_TRUE(master.waitFor(QString::fromUtf8("Relékapcsolás MQTT-n át: felhasználó corvalux, szenzor \"Spare cooling\""), 1, 10000));
    // Exactly one "switched" line: the three earlier commands never reached the simulator.
    EXPECT_EQ(sim.stderrText().count(QStringLiteral("switched")), 1) << "the refused commands switched nothing";

    // The audit trail is read only after the master has stopped.
    master.stop();
    auto c = db.open();
    QList<AuditRow> rows;
    QString error;
    // Only "relay switched" rows are kept; the callback returns true for every row it is given.
    ASSERT_TRUE(ReadAuditRows(*c, 0, [&](const AuditRow& r) {
        if (r.action == QLatin1String("relay switched"))
            rows << r;
        return true;
    }, &error)) << error.toStdString();
    // One row, from the channel "mqtt", for the broker login, naming sensor 2 and its change from
    // off to on.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].channel, "mqtt");
    EXPECT_EQ(rows[0].user, kUser);
    EXPECT_EQ(rows[0].objectId, "2");
    EXPECT_EQ(rows[0].objectName, "Spare cooling");
    EXPECT_EQ(rows[0].oldValue, "off");
    EXPECT_EQ(rows[0].newValue, "on");
}

} // namespace
