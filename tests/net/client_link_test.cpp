// A client instance's side of the instance link on virtual time: values applied to the
// local sensors, the restart order, the reconnect that finds a new master, requests.
#include "net_fixture.h"

#include "net/client_link.h"
#include "net/instance_network.h"
#include "net/master_link.h"

namespace cvx::test {
namespace {

constexpr quint16 Port = 11110;

// One call of the setRemoteValue hook, with its fields in the hook's argument order.
struct Applied {
    int sensorId;
    int measureType;
    QDateTime time;
    double value;
    bool active, online, recorded;
};

class ClientLinkTest : public NetTest {
protected:
    ClientLinkTest()
    {
        shellState().DbConnected = true;
        net.serverHost = QStringLiteral("10.0.0.1");
        masterServer = net.createServer();
        // The accept handler is set before listen, so no connection is accepted without one.
        acceptAsMaster(*masterServer);
        EXPECT_TRUE(masterServer->listen({}, Port, nullptr));

        NetAcquisitionHooks acq;
        // Besides recording the call, the hook stores the value into the sensor so tests can read
        // th->Values back.
        acq.setRemoteValue = [this](TProbe& s, int l, const QDateTime& t, double v, bool a, bool o, bool r) {
            applied.push_back({s.Id, l, t, v, a, o, r});
            s.Values[l] = v;
        };
        acq.handleAnswer = [this](TProbe& s, const QByteArray& a, quint16 code) {
            answers.push_back({s.Id, a});
            EXPECT_EQ(code, 0);
        };
        TClientLink::Hooks hooks;
        // masterApsIp is read through this, at the time of each call, so a test moves the master
        // just by assigning it.
        hooks.readMasterHost = [this] { return masterApsIp; };
        hooks.restartOrdered = [this] { ++restarts; };
        hooks.answerAwaited = [this] { ++awaited; };
        hooks.answerArrived = [this] { ++arrived; };
        link = std::make_unique<TClientLink>(time, probes, net, acq, hooks);
        link->SetCredentials({TestInstallationKey, false});

        iface = &build.addInterface(1, ptVBT, 6000);
        th = &build.addSensor(10, stTempHumidity, *iface);
    }

    // Each accepted connection is appended, so toClient.back() is always the newest, and that is
    // where masterSends writes.
    void acceptAsMaster(TcpServer& server)
    {
        server.setAcceptHandler([this](std::unique_ptr<TcpConnection> c) {
            c->setEvents({[this](const QByteArray& b) { fromClient += b; }, {}, {}});
            toClient.push_back(std::move(c));
        });
    }

    // The master's side of the handshake on the newest connection: a challenge, the
    // client's response, the master's proof with key. The client's nonce it answered.
    QByteArray masterProves(const QByteArray& key = TestInstallationKey)
    {
        // Cleared first so only the Response to this challenge is decoded below.
        fromClient.clear();
        const QByteArray mnonce = link_auth::NewNonce();
        masterSends(encodeMessage(link_auth::Challenge, {{link_auth::fMasterNonce, QString::fromLatin1(mnonce)}}));
        QByteArray cnonce;
        for (const Message& m : decodeMessages(fromClient))
            if (m.type == link_auth::Response) {
                cnonce = m.get(link_auth::fClientNonce).toLatin1();
                EXPECT_TRUE(link_auth::SameProof(
                    m.get(link_auth::fProof).toLatin1(),
                    link_auth::ClientProof(TestInstallationKey, mnonce, cnonce, m.get(link_auth::fUser))))
                    << "the client proves the installation key";
            }
        EXPECT_FALSE(cnonce.isEmpty()) << "the client answers the challenge";
        // The master's proof is built with the key argument, so a caller can make the master prove
        // a different key.
        masterSends(encodeMessage(link_auth::MasterProof,
                                  {{link_auth::fProof, QString::fromLatin1(link_auth::MasterProofOf(key, mnonce, cnonce))}}));
        // Cleared again so the test's later reads of fromClient start empty.
        fromClient.clear();
        return cnonce;
    }

    // A fatal assertion here only returns from this helper; the calling test carries on after it.
    void connect()
    {
        link->Open(QStringLiteral("10.0.0.1"), Port);
        net.deliver();
        ASSERT_TRUE(link->Connected());
        masterProves();
        ASSERT_TRUE(link->MasterProven());
    }
    void masterSends(const QByteArray& bytes)
    {
        ASSERT_FALSE(toClient.empty());
        toClient.back()->write(bytes, nullptr);
        // Delivering right after the write means the client has handled the bytes before the
        // caller checks anything.
        net.deliver();
    }
    // A values message (type 0) for sensor id, measure type l, value v and time t. It is marked
    // recorded and active but not online. v and t are passed as text so tests can use a comma or
    // point decimal, or an unreadable value.
    QByteArray value(int id, int l, const QString& v, const QString& t)
    {
        return encodeMessage(0, {{QStringLiteral("CorvaluxID"), QString::number(id)},
                                 {QStringLiteral("UtolsoMeresErtek"), v},
                                 {QStringLiteral("UtolsoMeresIdo"), t},
                                 {QStringLiteral("CorvaluxMerestipusID"), QString::number(l)},
                                 {QStringLiteral("MeresErtekRogzitve"), QStringLiteral("TRUE")},
                                 {QStringLiteral("Aktiv"), QStringLiteral("TRUE")},
                                 {QStringLiteral("Online"), QStringLiteral("FALSE")}});
    }
    // Counts the warning panel entries that contain fragment.
    int warnings(const QString& fragment) const
    {
        int n = 0;
        for (const QString& e : warningPanel().memo())
            n += e.contains(fragment) ? 1 : 0;
        return n;
    }

    std::unique_ptr<TcpServer> masterServer;
    std::vector<std::unique_ptr<TcpConnection>> toClient;
    QByteArray fromClient;
    std::unique_ptr<TClientLink> link;
    std::vector<Applied> applied;
    std::vector<std::pair<int, QByteArray>> answers;
    QString masterApsIp = QStringLiteral("10.0.0.1");
    int restarts = 0, awaited = 0, arrived = 0;
    TProbe* iface = nullptr;
    TProbe* th = nullptr;
};

// ------------------------------------------------------------------ values

TEST_F(ClientLinkTest, AValuesMessageIsAppliedThroughSetRemoteValue)
{
    connect();
    EXPECT_TRUE(log.contains(QStringLiteral("Kapcsolódtam az adatrögzítő Corvaluxhoz (10.0.0.1:11110)")));
    // "22,5" with a decimal comma must arrive as 22.5.
    masterSends(value(10, 1, QStringLiteral("22,5"), QStringLiteral("2024-05-21 09:29:07.365")));
    ASSERT_EQ(applied.size(), 1u);
    const Applied a = applied[0];
    EXPECT_EQ(a.sensorId, 10);
    EXPECT_EQ(a.measureType, 1);
    EXPECT_EQ(a.time, QDateTime(QDate(2024, 5, 21), QTime(9, 29, 7, 365)));
    EXPECT_DOUBLE_EQ(a.value, 22.5);
    EXPECT_TRUE(a.active);
    EXPECT_FALSE(a.online);
    EXPECT_TRUE(a.recorded);
    // One values message counts as one arrived answer.
    EXPECT_EQ(arrived, 1);
    EXPECT_EQ(logCount(QStringLiteral("Megérkeztek az első mérési értékek az adatrögzítő Corvaluxtól.")), 1);
    masterSends(value(10, 2, QStringLiteral("40"), QStringLiteral("2024-05-21 09:29:07.365")));
    EXPECT_EQ(logCount(QStringLiteral("Megérkeztek az első mérési értékek")), 1) << "once per connection";
    // The first value: the gap is the interface's poll interval.
    EXPECT_EQ(th->RemoteTime, a.time);
    // 6000 is the poll interval given to addInterface in the fixture.
    EXPECT_EQ(th->MeasureGap, 6000);
}

TEST_F(ClientLinkTest, ALaterValueMovesRemoteTimeAndAnEqualOrEarlierOneDoesNot)
{
    connect();
    masterSends(value(10, 1, QStringLiteral("20"), QStringLiteral("2024-05-21 10:00:00.000")));
    masterSends(value(10, 1, QStringLiteral("21"), QStringLiteral("2024-05-21 10:00:30.000")));
    // 10:00:00 to 10:00:30 gives a gap of 30000 ms.
    EXPECT_EQ(th->MeasureGap, 30000);
    EXPECT_EQ(th->RemoteTime, QDateTime(QDate(2024, 5, 21), QTime(10, 0, 30)));
    // The same time and then an earlier time: neither moves RemoteTime nor changes the gap.
    masterSends(value(10, 2, QStringLiteral("40,5"), QStringLiteral("2024-05-21 10:00:30.000")));
    masterSends(value(10, 1, QStringLiteral("19.5"), QStringLiteral("2024-05-21 10:00:10.000")));
    EXPECT_EQ(th->MeasureGap, 30000);
    EXPECT_EQ(th->RemoteTime, QDateTime(QDate(2024, 5, 21), QTime(10, 0, 30)));
    ASSERT_EQ(applied.size(), 4u) << "the value is applied even so";
    EXPECT_DOUBLE_EQ(applied[3].value, 19.5) << "a decimal point reads as well";
    // The measure type 2 message's value lands in Values[mtH].
    EXPECT_DOUBLE_EQ(th->Values[mtH], 40.5);
}

TEST_F(ClientLinkTest, ValuesForUnknownSensorsOrMeasureTypesTheyLackAreDropped)
{
    connect();
    // Sensor 99 does not exist; measure types 3, 0 and 21 do not belong to sensor 10. That makes
    // four drops and no calls to setRemoteValue.
    masterSends(value(99, 1, QStringLiteral("20"), QStringLiteral("2024-05-21 10:00:00.000")));
    masterSends(value(10, 3, QStringLiteral("101"), QStringLiteral("2024-05-21 10:00:00.000")));
    masterSends(value(10, 0, QStringLiteral("1"), QStringLiteral("2024-05-21 10:00:00.000")));
    masterSends(value(10, 21, QStringLiteral("1"), QStringLiteral("2024-05-21 10:00:00.000")));
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(link->statistics().valuesDropped, 4);
    EXPECT_FALSE(th->RemoteTime.isValid());
    EXPECT_EQ(arrived, 4) << "every values message answers a request";
}

TEST_F(ClientLinkTest, AMalformedValueIsLoggedAndTheNextOneStillArrives)
{
    connect();
    // Three messages in one write. The two bad ones are each logged and skipped, and the third
    // still reaches setRemoteValue.
    masterSends(value(10, 1, QStringLiteral("hot"), QStringLiteral("2024-05-21 10:00:00.000"))
                + value(10, 1, QStringLiteral("20"), QStringLiteral("yesterday"))
                + value(10, 1, QStringLiteral("21"), QStringLiteral("2024-05-21 10:00:00.000")));
    EXPECT_TRUE(log.contains(QStringLiteral("GetAsFloat failed: hot")));
    EXPECT_TRUE(log.contains(QStringLiteral("GetAsDateTime failed: yesterday")));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_DOUBLE_EQ(applied[0].value, 21);
}

TEST_F(ClientLinkTest, TheOlderFormHandsTheDeviceAnswerToHandleAnswer)
{
    connect();
    // The length is given explicitly because the bytes include a NUL, which would otherwise end
    // the array early.
    const QByteArray answer("AITGD\x32\x08\x9b\x01\x00,#*", 12);
    TCorvaluxProtocol p;
    p.FieldByName(QStringLiteral("prid")).SetAsInt(10);
    p.FieldByName(QStringLiteral("value")).SetAsBytes(answer);
    p.FieldByName(QStringLiteral("dtime")).SetAsDateTime(QDateTime(QDate(2024, 5, 21), QTime(10, 0)));
    // The older form carries the device answer whole. It goes to handleAnswer instead of
    // setRemoteValue, and its dtime still sets RemoteTime.
    masterSends(p.EncodeWire(0));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, 10);
    EXPECT_EQ(answers[0].second, answer);
    EXPECT_EQ(th->RemoteTime, QDateTime(QDate(2024, 5, 21), QTime(10, 0)));
    EXPECT_TRUE(applied.empty());
}

TEST_F(ClientLinkTest, ABlankAtAReadBoundaryIsKept)
{
    connect();
    const QByteArray msg = value(10, 1, QStringLiteral("22,5"), QStringLiteral("2024-05-21 09:29:07.365"));
    // "21 09" starts at the day of the date, so +2 points at the blank between date and time.
    const qsizetype blank = msg.indexOf("21 09") + 2;
    ASSERT_EQ(msg[blank], ' ');
    masterSends(msg.left(blank + 1));   // the chunk ends with the blank
    masterSends(msg.mid(blank + 1));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].time, QDateTime(QDate(2024, 5, 21), QTime(9, 29, 7, 365)));
}

// ------------------------------------------------------------------ restart

TEST_F(ClientLinkTest, TheRestartMessageStopsAndOrdersTheRestart)
{
    connect();
    // Message type 3 sets Stopping and calls the restartOrdered hook.
    masterSends(encodeMessage(3));
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(shellState().Stopping);
    EXPECT_TRUE(log.contains(QStringLiteral("Az adatrögzítő újraindítási parancsot küldött.")));
}

TEST_F(ClientLinkTest, WithDevHubTheRestartTravelsAsFiftyThree)
{
    shellState().DevHub_kliens = true;
    connect();
    TCorvaluxProtocol wire;
    EXPECT_EQ(wire.EncodeWire(3), QByteArray("*\"PckType=53\"#"));
    masterSends(wire.EncodeWire(3));
    EXPECT_EQ(restarts, 1);
    // Stopping is cleared because the first restart set it, and the second send must be judged
    // only on the changed setting.
    shellState().DevHub_kliens = false;
    shellState().Stopping = false;
    masterSends(QByteArray("*\"PckType=53\"#"));
    EXPECT_EQ(restarts, 1) << "53 is a restart only with the same setting";
}

// ------------------------------------------------------------------ connection loss and reconnect

TEST_F(ClientLinkTest, ALostMasterIsWarnedOnceAndFoundAgainElsewhere)
{
    connect();
    const qint64 lost = time.tickMs();
    toClient.back()->close();       // the master closes the connection
    masterServer->close();          // and is gone
    net.deliver();
    EXPECT_FALSE(link->Connected());
    EXPECT_TRUE(link->ReconnectPending());
    EXPECT_EQ(warnings(QStringLiteral("Az adatrögzítő Corvalux megszakította a kapcsolatot")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("A kapcsolat az adatrögzítő Corvaluxval megszakadt.")));

    // Nothing listens on the old address: every 20 s another attempt.
    run(20000);
    // One attempt before, plus one for each 20 s.
    EXPECT_EQ(net.clients[0]->attempts, 2);
    // The failed attempts add one warning, not one per attempt.
    EXPECT_EQ(warnings(QStringLiteral("Nem sikerült kapcsolódni az adatrögzítő Corvaluxhoz")), 1);
    run(20000);
    EXPECT_EQ(net.clients[0]->attempts, 3);

    // A new master registers itself elsewhere; the next attempt reads it afresh.
    net.serverHost = QStringLiteral("10.0.0.2");
    auto newMaster = net.createServer();
    const size_t acceptedBefore = toClient.size();
    acceptAsMaster(*newMaster);
    ASSERT_TRUE(newMaster->listen({}, Port, nullptr));
    // The hook now names the new host, so the next timed attempt goes there.
    masterApsIp = QStringLiteral("10.0.0.2");
    run(20000);
    EXPECT_TRUE(link->Connected());
    EXPECT_EQ(link->Host(), QStringLiteral("10.0.0.2"));
    EXPECT_EQ(shellState().RegisteredMasterHost, QStringLiteral("10.0.0.2"));
    EXPECT_EQ(toClient.size(), acceptedBefore + 1);
    masterProves();
    EXPECT_TRUE(link->MasterProven());
    EXPECT_FALSE(link->ReconnectPending());
    // Three 20 s periods passed between the loss and the new connection.
    EXPECT_EQ(time.tickMs() - lost, 60000);
    EXPECT_EQ(warnings(QStringLiteral("megszakította a kapcsolatot")), 0) << "connecting closed the panel";
    EXPECT_FALSE(warningPanel().visible());
    run(60000);
    // The attempt that connected was the fourth; none followed while connected.
    EXPECT_EQ(net.clients[0]->attempts, 4) << "no attempts while connected";
}

TEST_F(ClientLinkTest, AConnectedClientLeavesTheWarningPanelOpenWhenWarningsMustStay)
{
    // With alerts told not to disappear, connecting leaves the panel shown.
    warningPanel().setMenuAlertsDisappear(false);
    ShowWarning(QStringLiteral("SMS"));
    connect();
    EXPECT_TRUE(warningPanel().visible());
}

TEST_F(ClientLinkTest, NoReconnectAndNoWarningWhileStopping)
{
    connect();
    // While stopping, a closed connection schedules no reconnect and raises no warning.
    shellState().Stopping = true;
    toClient.back()->close();
    net.deliver();
    EXPECT_FALSE(link->ReconnectPending());
    EXPECT_TRUE(warningPanel().memo().isEmpty());
    EXPECT_FALSE(log.contains(QStringLiteral("megszakadt")));
}

TEST_F(ClientLinkTest, WithoutARegisteredMasterTheClientKeepsLooking)
{
    masterApsIp.clear();
    // No host and no master from the hook: nothing to connect to, but a reconnect is still
    // scheduled.
    link->Open(QString(), Port);
    net.deliver();
    EXPECT_FALSE(link->Connected());
    EXPECT_TRUE(link->ReconnectPending());
    EXPECT_TRUE(warningPanel().memo().isEmpty()) << "nobody to connect to is no connection error";
    run(20000);
    EXPECT_FALSE(link->Connected());
    masterApsIp = QStringLiteral("10.0.0.1");
    run(20000);
    EXPECT_TRUE(link->Connected());
}

TEST_F(ClientLinkTest, TheReconnectButtonLogsAndConnectsAtOnce)
{
    link->Open(QStringLiteral("10.0.0.9"), Port);
    net.deliver();
    EXPECT_FALSE(link->Connected());
    link->ReconnectClicked();
    net.deliver();
    EXPECT_TRUE(log.contains(QStringLiteral("Kézi újrakapcsolódási kísérlet...")));
    EXPECT_TRUE(link->Connected());
}

TEST_F(ClientLinkTest, CloseStopsReconnecting)
{
    link->Open(QStringLiteral("10.0.0.9"), Port);
    net.deliver();
    EXPECT_TRUE(link->ReconnectPending());
    // Close cancels the scheduled reconnect, so 40 s later there has still been only the first
    // attempt.
    link->Close();
    EXPECT_FALSE(link->ReconnectPending());
    run(40000);
    EXPECT_EQ(net.clients[0]->attempts, 1);
}

// ------------------------------------------------------------------ requests

TEST_F(ClientLinkTest, RequestsReachTheMasterAndPollsAwaitAnAnswer)
{
    shellState().UserId = QStringLiteral("kovacs.anna");
    // Requests are refused and return false when not connected.
    EXPECT_FALSE(link->SendRelaySwitch(20, true)) << "not connected";
    connect();
    EXPECT_TRUE(link->SendPollAllNow());
    EXPECT_TRUE(link->SendPollRequest());
    EXPECT_TRUE(link->SendRelaySwitch(20, true));
    EXPECT_TRUE(link->SendEcho());
    net.deliver();
    // The two poll calls each wait for an answer; the relay switch and echo do not.
    EXPECT_EQ(awaited, 2);
    const auto msgs = decodeMessages(fromClient);
    ASSERT_EQ(msgs.size(), 4u);
    // Messages keep the call order: poll-all is type 2, poll request 1, relay switch 5, echo 4.
    EXPECT_EQ(msgs[0].type, 2);
    EXPECT_EQ(msgs[1].type, 1);
    EXPECT_EQ(msgs[2].type, 5);
    EXPECT_EQ(msgs[2].get(QStringLiteral("prid")), QStringLiteral("20"));
    EXPECT_EQ(msgs[2].get(QStringLiteral("rsta")), QStringLiteral("TRUE"));
    EXPECT_EQ(msgs[2].get(QStringLiteral("user")), QStringLiteral("kovacs.anna")) << "the operating-system user by default";
    EXPECT_EQ(msgs[3].type, 4);
}

// ------------------------------------------------------------------ both sides

TEST_F(ClientLinkTest, TheMastersPushReachesTheClientsSensors)
{
    // A master on its own address with its own sensors.
    net.serverHost = QStringLiteral("10.0.0.3");
    // The master gets its own probe lists, so its sensor 10 is separate from the client's th.
    ProbeLists masterProbes;
    ProbeBuilder mb(masterProbes);
    TProbe& mi = mb.addInterface(1);
    TProbe& ms = mb.addSensor(10, stTempHumidity, mi);
    ms.LastMeasureTime = QDateTime(QDate(2024, 5, 21), QTime(9, 0));
    ProbeBuilder::setValue(ms, mtT, 22.5);
    ProbeBuilder::setValue(ms, mtH, 41.5);
    TMasterLink master(time, masterProbes, net);
    master.SetCredentials({TestInstallationKey, false});
    ASSERT_TRUE(master.Open(Port));
    link->Open(QStringLiteral("10.0.0.3"), Port);
    // Both ends are real here, so a single delivery completes the handshake in both directions.
    net.deliver();
    ASSERT_TRUE(link->Connected());
    ASSERT_TRUE(link->MasterProven());
    EXPECT_EQ(master.ProvenClientCount(), 1);
    link->SendPollRequest();
    // The poll request arms a push, and 2000 ms of virtual time lets it go out with the T and H
    // values.
    run(2000);
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_DOUBLE_EQ(th->Values[mtT], 22.5);
    EXPECT_DOUBLE_EQ(th->Values[mtH], 41.5);
    EXPECT_EQ(th->RemoteTime, ms.LastMeasureTime);

    master.SendRestartToClients();
    net.deliver();
    EXPECT_EQ(restarts, 1);
}


// Among several masters a client reconnects to whichever holds the recording lease, even
// while "Master_apps_IP" still names the one that stopped; without a holder it falls back.
TEST_F(ClientLinkTest, AClientReconnectsToTheLeaseHolderBeforeTheRegisteredMaster)
{
    // The fixture's own link is dropped, so only the network's client talks to the master at
    // 10.0.0.1.
    link.reset();
    QString leased = QStringLiteral("10.0.0.1");
    InstanceNetwork::Hooks hooks;
    hooks.readGlobalSetting = [](const QString& key) {
        return key == QLatin1String("Master_apps_IP") ? QStringLiteral("10.0.0.9") : QString();
    };
    // leased is captured by reference, so clearing it below removes the lease holder before the
    // next reconnect.
    hooks.readLeaseHolder = [&leased] { return leased; };
    InstanceNetwork network(time, probes, hooks, {}, &net);
    network.Client().Open(QString(), Port);
    network.Client().Reconnect();
    net.deliver();
    EXPECT_TRUE(network.Client().Connected()) << "connected to the holder";
    EXPECT_EQ(shellState().RegisteredMasterHost, QStringLiteral("10.0.0.1"));
    network.Client().Close();
    leased.clear();
    network.Client().Reconnect();
    net.deliver();
    EXPECT_FALSE(network.Client().Connected()) << "nobody listens at the registered address";
    EXPECT_EQ(shellState().RegisteredMasterHost, QStringLiteral("10.0.0.9"));
    // The network's sockets are closed before it goes out of scope.
    network.CloseSockets();
}

} // namespace
} // namespace cvx::test
