// The instance link of a real recording master process, reached over real loopback
// sockets: a stranger's relay request is refused and logged and the relay stays off; a
// client of the installation (the key from the database) switches it in the name of
// its user; a recorded handshake replayed and a wrong key are refused.
#include "../net/net_fixture.h"
#include "../store/store_test_support.h"

#include "net/client_link.h"
#include "net/net_sockets.h"
#include "platform/qt_time_service.h"
#include "store/audit_trail.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "corvalux_process.h"
#include "installation_rows.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace cvx::test {
namespace {

// Upper bound for every wait on sockets, the master's output, the simulator and the audit trail.
constexpr int IoWaitMs = 30000;

// Tries up to 100 random ports in [20000, 60000) until both the port and the next one can be bound
// on loopback; the probe servers close at the end of each try, so both are left free. Returns 0 if
// no pair was found, which the test treats as a failure.
quint16 freePortPair()
{
    for (int i = 0; i < 100; ++i) {
        const quint16 p = quint16(QRandomGenerator::global()->bounded(20000, 60000));
        QTcpServer a, b;
        if (a.listen(QHostAddress::LocalHost, p) && b.listen(QHostAddress::LocalHost, quint16(p + 1)))
            return p;
    }
    return 0;
}

// One simulated VBT interface on a port chosen by the simulator (read back with sim.port): a
// temperature and humidity device at address 5 and a four-relay panel at address 20, all relays
// off at power on. Database sensor 2 maps to relay number 3, which is why the simulator's log is
// searched for "relay 3 switched".
const char* Scenario = R"({"name": "link auth", "interfaces": [
  {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
    {"name": "rack", "address": 5, "type": 4, "values": {"T": 22.5, "H": 45.2}},
    {"name": "relays", "address": 20, "type": 8, "relays": 4, "powerOn": [0, 0, 0, 0]}]}]})";

// A raw socket on the master's client port, read into one buffer.
class RawPeer {
public:
    explicit RawPeer(quint16 port) { socket.connectToHost(QStringLiteral("127.0.0.1"), port); }
    // Each poll appends the new bytes to received and decodes the whole buffer from the start, so
    // a message that arrived during an earlier wait still counts.
    bool waitForMessage(int type)
    {
        return waitFor([&] {
            received += socket.readAll();
            for (const Message& m : decodeMessages(received))
                if (m.type == type)
                    return true;
            return false;
        }, IoWaitMs);
    }
    // Keeps reading until the socket closes, so bytes sent just before the disconnect still land
    // in received for the later checks.
    bool waitForDisconnect()
    {
        return waitFor([&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, IoWaitMs);
    }
    // Written out at once: the waits on the master's output run no event loop.
    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.waitForBytesWritten(IoWaitMs);
    }
    QTcpSocket socket;
    QByteArray received;
};

// The shell state is reset before and after each run, and the Hungarian catalogue is selected
// because the master's log lines are matched in Hungarian.
class LinkAuthEndToEnd : public ::testing::TestWithParam<DbEngine> {
protected:
    void SetUp() override
    {
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
    }
    void TearDown() override { resetShellState(); }
};

TEST_P(LinkAuthEndToEnd, OnlyAClientOfTheInstallationSwitchesTheMastersRelay)
{
    CVX_REQUIRE_ENGINE(GetParam());
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(Scenario)) << sim.stderrText().toStdString();
    // Interface 1 points at the simulator's actual port; the ids and addresses match the
    // scenario's devices.
    db.exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port(QStringLiteral("room"))}),
                  Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4}),
                  Sensor({.id = 2, .name = "Spare cooling", .address = 20, .sensorType = 8, .relayNumber = 3})}));

    const quint16 port = freePortPair();
    ASSERT_NE(port, 0);
    CorvaluxProcess master(db.connectionString());
    // The client port and the status page listen on loopback only.
    writeFile(master.homeFile(QStringLiteral("corvalux.ini")),
              QStringLiteral("[others]\none_instance_allowed=0\nTCPIP_PORT=%1\nLISTEN_ADDRESS=127.0.0.1\n"
                             "[CONNECTION]\nCONNECTION_STRING=%2\n")
                  .arg(port)
                  .arg(db.connectionString())
                  .toUtf8());
    ASSERT_TRUE(master.start());
    // The test waits until the process has become master and has read its sensors, and only then
    // connects.
    ASSERT_TRUE(master.waitFor(QStringLiteral("starting as master app"), 1, IoWaitMs)) << master.output().toStdString();
    ASSERT_TRUE(master.waitFor(QStringLiteral("szenzor beolvasva."), 1, IoWaitMs)) << master.output().toStdString();

    QByteArray key;
    {
        auto c = db.open();
        key = ReadInstallationKey(*c);
        EXPECT_FALSE(SettingAsBool(ReadGlobalSetting(*c, LegacyPeersSetting), true))
            << "a new installation admits no older clients";
    }
    // The key is read only after the master has started, because the start gives the installation
    // its 64-byte key.
    ASSERT_EQ(key.size(), 64) << "the master's start gave the installation its key";

    // The stranger: the relay request a client instance sends, and a poll of everything.
    {
        // The stranger receives the challenge but never answers it, and sends requests straight
        // away; the master logs a refusal for each one.
        RawPeer stranger(port);
        ASSERT_TRUE(stranger.waitForMessage(link_auth::Challenge));
        stranger.send(encodeMessage(instance_msg::SwitchRelay,
                                            {{QStringLiteral("prid"), QStringLiteral("2")},
                                             {QStringLiteral("rsta"), QStringLiteral("TRUE")}}));
        stranger.send(encodeMessage(instance_msg::PollAllNow));
        ASSERT_TRUE(master.waitFor(QStringLiteral("Elutasítottam egy 5. típusú kérést"), 1, IoWaitMs))
            << master.output().toStdString();
        ASSERT_TRUE(master.waitFor(QStringLiteral("Elutasítottam egy 2. típusú kérést"), 1, IoWaitMs));
        // Five seconds later it is shown the door.
        ASSERT_TRUE(stranger.waitForDisconnect());
        EXPECT_TRUE(master.waitFor(QStringLiteral("5000 ms alatt nem igazolta a telepítési kulcsot"), 1, IoWaitMs));
        // Nothing the stranger received may be a values message.
        for (const Message& m : decodeMessages(stranger.received))
            EXPECT_NE(m.type, instance_msg::Values) << "no values for a stranger";
    }
    EXPECT_FALSE(sim.stderrText().contains(QStringLiteral("relay 3 switched"))) << sim.stderrText().toStdString();

    // A recorded handshake, replayed on a connection of its own, and a wrong key.
    {
        RawPeer real(port);
        ASSERT_TRUE(real.waitForMessage(link_auth::Challenge));
        // A correct answer: the installation key, the nonce from this connection's challenge, a
        // fresh client nonce and a user name. The master's proof shows that these bytes are
        // accepted.
        const QByteArray response =
            clientResponse(key, challengeNonce(real.received), link_auth::NewNonce(), QStringLiteral("anna"));
        real.send(response);
        ASSERT_TRUE(real.waitForMessage(link_auth::MasterProof)) << master.output().toStdString();

        // The same response bytes on a new connection were computed over the first connection's
        // challenge, so the master disconnects this peer, and the relay request after them has no
        // effect.
        RawPeer replayer(port);
        ASSERT_TRUE(replayer.waitForMessage(link_auth::Challenge));
        replayer.send(response);
        replayer.send(encodeMessage(instance_msg::SwitchRelay, {{QStringLiteral("prid"), QStringLiteral("2")},
                                                                        {QStringLiteral("rsta"), QStringLiteral("TRUE")}}));
        ASSERT_TRUE(replayer.waitForDisconnect());

        RawPeer wrongKey(port);
        ASSERT_TRUE(wrongKey.waitForMessage(link_auth::Challenge));
        wrongKey.send(clientResponse(OtherInstallationKey, challengeNonce(wrongKey.received),
                                             link_auth::NewNonce(), QStringLiteral("anna")));
        ASSERT_TRUE(wrongKey.waitForDisconnect());
        // The bad-proof line is expected twice, once for the replayer and once for the wrong key.
        EXPECT_TRUE(master.waitFor(QStringLiteral("hibás igazolást küldött"), 2, IoWaitMs)) << master.output().toStdString();
        // Neither the replayer nor the wrong-key peer may have received the master's proof.
        for (const Message& m : decodeMessages(replayer.received + wrongKey.received))
            EXPECT_NE(m.type, link_auth::MasterProof);
    }
    EXPECT_FALSE(sim.stderrText().contains(QStringLiteral("relay 3 switched"))) << sim.stderrText().toStdString();

    // A client of the installation switches it, in the name of the person who asked.
    QtTimeService time;
    // Client-side probes that mirror the database rows: interface 1, the rack as sensor 1 and the
    // relay panel as sensor 2. The value hook only counts the values that arrive.
    ProbeLists probes;
    ProbeBuilder b(probes);
    TProbe& iface = b.addInterface(1);
    b.addSensor(1, stTempHumidity, iface);
    b.addSensor(2, stRelayPanel, iface);
    int values = 0;
    NetAcquisitionHooks acq;
    acq.setRemoteValue = [&](TProbe&, int, const QDateTime&, double, bool, bool, bool) { ++values; };
    TClientLink client(time, probes, qtNetSockets(), acq);
    client.SetCredentials({key, false});
    client.Open(QStringLiteral("127.0.0.1"), port);
    // The client must first verify the master's proof; only then does it get values and can it
    // switch the relay.
    ASSERT_TRUE(waitFor([&] { return client.MasterProven(); }, IoWaitMs)) << master.output().toStdString();
    ASSERT_TRUE(waitFor([&] { return values > 0; }, IoWaitMs)) << "a proven client gets the values";
    // Switches sensor 2 on in the name of nagy.eva; the simulator confirms it on its relay 3.
    ASSERT_TRUE(client.SendRelaySwitch(2, true, QStringLiteral("nagy.eva")));
    ASSERT_TRUE(waitFor([&] { return sim.stderrText().contains(QStringLiteral("relay 3 switched on")); }, IoWaitMs))
        << sim.stderrText().toStdString() << master.output().toStdString();
    EXPECT_TRUE(master.waitFor(QStringLiteral("felhasználó nagy.eva, szenzor 2, bekapcsolás"), 1, IoWaitMs))
        << master.output().toStdString();
    // The master's trail names that person, through the client instance; the refused
    // requests left no row.
    {
        auto c = db.open();
        QList<AuditRow> relays;
        // Each poll re-reads the whole trail from the start, keeps only relay-switch rows, and
        // returns true to the reader so that it goes on to the next row.
        const auto readRelays = [&] {
            relays.clear();
            ReadAuditRows(*c, 0, [&](const AuditRow& r) {
                if (r.action == QLatin1String("relay switched"))
                    relays.append(r);
                return true;
            }, nullptr);
            return !relays.isEmpty();
        };
        ASSERT_TRUE(waitFor(readRelays, IoWaitMs));
        // Exactly one row: the refused requests of the stranger and the replayer wrote none.
        ASSERT_EQ(relays.size(), 1);
        EXPECT_EQ(relays[0].user, QStringLiteral("nagy.eva"));
        EXPECT_EQ(relays[0].channel, QStringLiteral("client instance"));
        EXPECT_EQ(relays[0].objectId, QStringLiteral("2"));
        EXPECT_EQ(relays[0].objectName, QStringLiteral("Spare cooling"));
        EXPECT_EQ(relays[0].newValue, QStringLiteral("1"));
        // The computer field carries the client instance's loopback address.
        EXPECT_TRUE(relays[0].computer.contains(QStringLiteral("127.0.0.1"))) << relays[0].computer.toStdString();
    }
    // The client is closed before the master is stopped, and the master must then exit with code
    // 0.
    client.Close();
    master.stop();
    EXPECT_EQ(master.exitCode(), 0);
}

// Runs once per engine, and each case is named with EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, LinkAuthEndToEnd, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

} // namespace
} // namespace cvx::test
