// The installation key on the instance link, on virtual time: a stranger on the network
// gets nothing and switches nothing, a client of the installation proves the key and
// switches relays in the name of its user, a recorded handshake or a wrong key is
// refused on both ends, and older peers are admitted for values only when the
// installer allows it.
#include "net_fixture.h"

#include "link/vbt_comms.h"
#include "net/client_link.h"
#include "net/master_link.h"

namespace cvx::test {
namespace {

constexpr quint16 Port = 11110;
const QString MasterHost = QStringLiteral("10.0.0.1");

// A proof is 64 characters long. It changes when the key, the order of the nonces, the user, or
// the side changes. With an empty key there is no proof at all, and two empty proofs never match.
TEST(LinkProofs, DependOnKeyBothNoncesUserAndSide)
{
    const QByteArray m = link_auth::NewNonce(), c = link_auth::NewNonce();
    EXPECT_TRUE(link_auth::IsWellFormedNonce(m));
    EXPECT_NE(m, c) << "fresh every time";
    const QByteArray p = link_auth::ClientProof(TestInstallationKey, m, c, QStringLiteral("anna"));
    EXPECT_EQ(p.size(), 64);
    EXPECT_TRUE(link_auth::SameProof(p, link_auth::ClientProof(TestInstallationKey, m, c, QStringLiteral("anna"))));
    EXPECT_FALSE(link_auth::SameProof(p, link_auth::ClientProof(OtherInstallationKey, m, c, QStringLiteral("anna"))));
    EXPECT_FALSE(link_auth::SameProof(p, link_auth::ClientProof(TestInstallationKey, c, m, QStringLiteral("anna"))));
    EXPECT_FALSE(link_auth::SameProof(p, link_auth::ClientProof(TestInstallationKey, m, c, QStringLiteral("bela"))));
    EXPECT_FALSE(link_auth::SameProof(p, link_auth::MasterProofOf(TestInstallationKey, m, c))) << "no reflection";
    EXPECT_TRUE(link_auth::ClientProof(QByteArray(), m, c, QStringLiteral("anna")).isEmpty());
    EXPECT_FALSE(link_auth::SameProof(QByteArray(), QByteArray()));
    // Nonces are checked strictly: an uppercase copy or one cut to 62 characters is rejected.
    EXPECT_FALSE(link_auth::IsWellFormedNonce(m.toUpper()));
    EXPECT_FALSE(link_auth::IsWellFormedNonce(m.left(62)));
}

// ------------------------------------------------------------------ the master's side

class MasterAuth : public NetTest {
protected:
    // Sets up a master holding the installation key, with legacy admission chosen by the caller.
    // Interface 1 owns a device line opened through FakeTransports. Relay sensor 20 (relay index
    // 2) and temperature sensor 10 (21.5) hang on that interface. Every relay switched for a
    // client is recorded in switched.
    explicit MasterAuth(bool legacy = false)
    {
        master.SetCredentials({TestInstallationKey, legacy});
        EXPECT_TRUE(master.Open(Port));
        TProbe& i = build.addInterface(1);
        transports.autoConnect = true;
        // Only the interface's TVBTComms gets a host and port; deviceFrames reads what goes out on
        // that line.
        i.Link = std::make_unique<TVBTComms>(time, &transports);
        i.Link->Host = QStringLiteral("devserver");
        i.Link->Port = 4001;
        i.Link->SetActive(true);
        relay = &build.addSensor(20, stRelayPanel, i);
        relay->RelayIndex = 2;
        relay->Link = std::make_unique<TVBTComms>(time, &transports);
        relay->Link->VBTAddress = 20;
        // The length is given explicitly; the command ends in the byte 2, which matches RelayIndex
        // above.
        relay->Link->PollCmd = QByteArray("CRLGS\x02", 6);
        relay->Link->PollAns = "ARLGS";
        relay->Link->SetActive(true);
        TProbe& t = build.addSensor(10, stTemperature, i);
        build.setValue(t, mtT, 21.5);
        // Records who switched what, so tests can check the user and peer credited for each
        // switch.
        master.onRelaySwitchedByClient = [this](TProbe& s, bool on, const QString& user, const QString& peer) {
            switched.push_back({s.Id, on, user, peer});
        };
    }

    // The user field is added only when it is given, so a test can check the fallback to the user
    // the client proved itself as.
    QByteArray relayRequest(bool on, const QString& user = QString())
    {
        std::vector<std::pair<QString, QString>> f{{QStringLiteral("prid"), QStringLiteral("20")},
                                                    {QStringLiteral("rsta"), on ? QStringLiteral("TRUE") : QStringLiteral("FALSE")}};
        if (!user.isEmpty())
            f.push_back({QStringLiteral("user"), user});
        return encodeMessage(instance_msg::SwitchRelay, f);
    }
    std::vector<SentFrame> deviceFrames()
    {
        // No line has been opened yet means no frames.
        return transports.line() ? decodeWrites(transports.line()->writes) : std::vector<SentFrame>{};
    }
    // Counts only Values messages, ignoring the challenge and anything else the peer received.
    int valuesMessages(const FakeClient& c) const
    {
        int n = 0;
        for (const Message& m : decodeMessages(c.received))
            n += m.type == instance_msg::Values ? 1 : 0;
        return n;
    }

    struct Switched {
        int id;
        bool on;
        QString user, peer;
    };
    FakeTransports transports{&time};
    TMasterLink master{time, probes, net};
    TProbe* relay = nullptr;
    std::vector<Switched> switched;
};

TEST_F(MasterAuth, AStrangersRelayAndPollAllRequestsAreRefusedAndLoggedAndNothingIsSent)
{
    FakeClient& stranger = peer(MasterHost, Port);
    // A non-empty challenge nonce shows the master challenged the new peer straight away.
    EXPECT_FALSE(challengeNonce(stranger.received).isEmpty());
    stranger.write(relayRequest(true), nullptr);
    stranger.write(encodeMessage(instance_msg::PollAllNow), nullptr);
    net.deliver();
    // Gives any command the master might have queued time to reach the device line.
    time.advance(50);
    EXPECT_TRUE(deviceFrames().empty()) << "no CRLSO, no poll";
    EXPECT_TRUE(switched.empty());
    // Each refused request is logged with its message type and the peer's address, and counted as
    // a refused request.
    EXPECT_EQ(logCount(QStringLiteral("Elutasítottam egy 5. típusú kérést a(z) 10.0.0.50:40000 című, igazolatlan")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Elutasítottam egy 2. típusú kérést a(z) 10.0.0.50:40000")), 1);
    EXPECT_EQ(master.statistics().refusedRequests, 2);
    // A push goes only to peers that proved the key.
    master.Push();
    net.deliver();
    EXPECT_EQ(valuesMessages(stranger), 0) << "no values before the key is proved";
}

TEST_F(MasterAuth, AStrangerIsDisconnectedAndLoggedFiveSecondsAfterConnecting)
{
    FakeClient& stranger = peer(MasterHost, Port);
    // Just before the deadline the stranger is still connected; 100 ms later it is cut off. The
    // log states 5000 ms.
    run(link_auth::DeadlineMs - 100);
    EXPECT_TRUE(stranger.isConnected());
    EXPECT_EQ(master.ClientCount(), 1);
    run(100);
    EXPECT_FALSE(stranger.isConnected());
    EXPECT_EQ(master.ClientCount(), 0);
    EXPECT_EQ(logCount(QStringLiteral("A(z) 10.0.0.50:40000 című kliens 5000 ms alatt nem igazolta a telepítési "
                                      "kulcsot, ezért lekapcsolom.")),
              1);
    EXPECT_EQ(master.statistics().refusedPeers, 1);
}

TEST_F(MasterAuth, AClientOfTheInstallationSwitchesTheRelayInTheNameOfItsUser)
{
    // provenPeer completes the handshake with the given user.
    FakeClient& c = provenPeer(MasterHost, Port, TestInstallationKey, QStringLiteral("kliens-gep"));
    EXPECT_EQ(master.ProvenClientCount(), 1);
    EXPECT_EQ(logCount(QStringLiteral("A(z) 10.0.0.50:40000 című kliens igazolta a telepítési kulcsot (felhasználó: "
                                      "kliens-gep).")),
              1);
    c.write(relayRequest(true, QStringLiteral("nagy.eva")), nullptr);
    net.deliver();
    time.advance(5);
    const auto frames = deviceFrames();
    ASSERT_EQ(frames.size(), 1u);
    // The switch reaches the device as CRLSO followed by the same relay index byte as the poll
    // command.
    EXPECT_EQ(frames[0].data, QByteArray("CRLSO\x02", 6));
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].id, 20);
    EXPECT_TRUE(switched[0].on);
    EXPECT_EQ(switched[0].user, QStringLiteral("nagy.eva"));
    // The peer is credited by its address and port.
    EXPECT_EQ(switched[0].peer, QStringLiteral("10.0.0.50:40000"));
    EXPECT_EQ(logCount(QStringLiteral("Relékapcsolás a(z) 10.0.0.50:40000 című kliensről: felhasználó nagy.eva, "
                                      "szenzor 20, bekapcsolás")),
              1);
    // Without a user in the request, the one it proved itself as.
    c.write(relayRequest(false), nullptr);
    net.deliver();
    ASSERT_EQ(switched.size(), 2u);
    EXPECT_EQ(switched[1].user, QStringLiteral("kliens-gep"));
    // 10 s is twice the handshake deadline, and a proven client is not cut off by it.
    run(10000);
    EXPECT_TRUE(c.isConnected()) << "a proven client stays past the deadline";
    master.Push();
    net.deliver();
    EXPECT_EQ(valuesMessages(c), 1);
}

TEST_F(MasterAuth, AReplayedHandshakeIsRefused)
{
    // A client of the installation proves itself; its response is recorded off the wire.
    FakeClient& real = peer(MasterHost, Port);
    // The response is bound to the first connection's challenge nonce.
    const QByteArray response = clientResponse(TestInstallationKey, challengeNonce(real.received),
                                               link_auth::NewNonce(), QStringLiteral("anna"));
    real.write(response, nullptr);
    net.deliver();
    ASSERT_EQ(master.ProvenClientCount(), 1);

    // The recording, played back on a connection of its own, meets another challenge.
    FakeClient& replayer = peer(MasterHost, Port);
    // The second connection was challenged with a fresh nonce, so the copied response fails there.
    // The relay request written after it is never acted on.
    replayer.write(response, nullptr);
    replayer.write(relayRequest(true), nullptr);
    net.deliver();
    time.advance(5);
    EXPECT_FALSE(replayer.isConnected());
    EXPECT_EQ(master.ProvenClientCount(), 1);
    // The replayer is the second peer, so its port in the log is 40001.
    EXPECT_EQ(logCount(QStringLiteral("A(z) 10.0.0.50:40001 című kliens hibás igazolást küldött")), 1);
    EXPECT_TRUE(deviceFrames().empty());
    EXPECT_TRUE(switched.empty());
}

TEST_F(MasterAuth, AClientWithAnotherInstallationsKeyIsRefused)
{
    FakeClient& c = peer(MasterHost, Port);
    c.write(clientResponse(OtherInstallationKey, challengeNonce(c.received), link_auth::NewNonce(),
                           QStringLiteral("anna")),
            nullptr);
    net.deliver();
    EXPECT_FALSE(c.isConnected());
    // Checked over everything the failed peer received.
    for (const Message& m : decodeMessages(c.received))
        EXPECT_NE(m.type, link_auth::MasterProof) << "the master proves nothing to a peer that failed";
    EXPECT_EQ(logCount(QStringLiteral("hibás igazolást küldött (rossz telepítési kulcs vagy visszajátszott")), 1);
    // A failed proof counts as a refused peer.
    EXPECT_EQ(master.statistics().refusedPeers, 1);
}

TEST_F(MasterAuth, TheMastersOwnNonceGivenBackIsNoClientNonce)
{
    FakeClient& c = peer(MasterHost, Port);
    const QByteArray nonce = challengeNonce(c.received);
    // Echoing the master's nonce as the client nonce fails the handshake even with the right key.
    c.write(clientResponse(TestInstallationKey, nonce, nonce, QStringLiteral("anna")), nullptr);
    net.deliver();
    EXPECT_FALSE(c.isConnected());
}

// The master reads an empty key as no key: it logs that, and no peer can prove itself.
class MasterWithoutKey : public NetTest {};

TEST_F(MasterWithoutKey, NobodyIsProven)
{
    TMasterLink master{time, probes, net};
    master.SetCredentials({QByteArray(), false});
    EXPECT_TRUE(log.contains(QStringLiteral("Nincs telepítési kulcs az adatbázisban")));
    ASSERT_TRUE(master.Open(Port));
    FakeClient& c = peer(MasterHost, Port);
    // Even a client that also has no key is not proven.
    c.write(clientResponse(QByteArray(), challengeNonce(c.received), link_auth::NewNonce(), QStringLiteral("x")),
            nullptr);
    net.deliver();
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(master.ProvenClientCount(), 0);
}

// Older peers admitted for values: what each kind of peer gets.
struct LegacyCase {
    const char* name;
    bool admitLegacy;
    bool proven;
    bool getsValues;
    bool stillConnectedAfterDeadline;
    bool relaySwitched;
    bool pollAllSent;
};

class LegacyPeers : public MasterAuth, public ::testing::WithParamInterface<LegacyCase> {
protected:
    // GetParam is usable in the constructor, so MasterAuth is built with the row's setting.
    LegacyPeers() : MasterAuth(GetParam().admitLegacy) {}
};

TEST_P(LegacyPeers, GetValuesOnlyWhereAdmitted)
{
    const LegacyCase& lc = GetParam();
    FakeClient& c = lc.proven ? provenPeer(MasterHost, Port) : peer(MasterHost, Port);
    // Cleared so only Values messages from the pushes below are counted.
    c.received.clear();
    master.Push();
    net.deliver();
    EXPECT_EQ(valuesMessages(c), lc.getsValues ? 1 : 0);
    // A poll request re-arms the push only for a peer that is allowed values.
    c.write(encodeMessage(instance_msg::PollRequest), nullptr);
    net.deliver();
    EXPECT_EQ(master.PushArmed(), lc.getsValues) << "a values peer may ask for the next push";
    // Pushes again before the deadline runs out.
    master.Push();
    run(link_auth::DeadlineMs + 100);
    EXPECT_EQ(c.isConnected(), lc.stillConnectedAfterDeadline);
    // An unproven peer kept for values is counted as legacy and logged once.
    if (lc.admitLegacy && !lc.proven) {
        EXPECT_EQ(master.LegacyClientCount(), 1);
        EXPECT_EQ(logCount(QStringLiteral("régebbi kliensként csak mérési értékeket kap")), 1);
    }
    // A peer cut off at the deadline (the first row) can send no more requests.
    if (!c.isConnected())
        return;
    c.write(relayRequest(true), nullptr);
    net.deliver();
    time.advance(5);
    EXPECT_EQ(!switched.empty(), lc.relaySwitched);
    c.write(encodeMessage(instance_msg::PollAllNow), nullptr);
    net.deliver();
    // The relay command's tries run out unanswered before the poll leaves.
    time.advance(3000);
    bool sawSwitch = false, sawPoll = false;
    for (const SentFrame& f : deviceFrames()) {
        sawSwitch = sawSwitch || f.data.startsWith("CRLSO");
        sawPoll = sawPoll || f.data.startsWith("CRLGS");
    }
    EXPECT_EQ(sawSwitch, lc.relaySwitched);
    // For example, the "UnprovenAdmittedForValues" row gets values and stays connected, but
    // neither CRLSO nor CRLGS reaches the device.
    EXPECT_EQ(sawPoll, lc.pollAllSent);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, LegacyPeers,
    ::testing::Values(LegacyCase{"UnprovenNotAdmitted", false, false, false, false, false, false},
                      LegacyCase{"UnprovenAdmittedForValues", true, false, true, true, false, false},
                      LegacyCase{"ProvenWithoutTheSetting", false, true, true, true, true, true},
                      LegacyCase{"ProvenWithTheSetting", true, true, true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the client's side

class ClientAuth : public NetTest {
protected:
    // The fake master here does no handshake of its own; tests play the master's part by hand with
    // challenge and prove. Credentials and the current user are read through hooks, by reference,
    // so changing credentials or person takes effect at the next connection or response.
    ClientAuth()
    {
        shellState().DbConnected = true;
        masterServer = net.createServer();
        masterServer->setAcceptHandler([this](std::unique_ptr<TcpConnection> c) {
            c->setEvents({[this](const QByteArray& b) { fromClient += b; }, {}, {}});
            toClient.push_back(std::move(c));
        });
        EXPECT_TRUE(masterServer->listen({}, Port, nullptr));
        NetAcquisitionHooks acq;
        acq.setRemoteValue = [this](TProbe&, int, const QDateTime&, double v, bool, bool, bool) { values.push_back(v); };
        TClientLink::Hooks hooks;
        hooks.readMasterHost = [] { return MasterHost; };
        hooks.readCredentials = [this] { return credentials; };
        hooks.currentUser = [this] { return person; };
        hooks.restartOrdered = [this] { ++restarts; };
        link = std::make_unique<TClientLink>(time, probes, net, acq, hooks);
        TProbe& i = build.addInterface(1);
        build.addSensor(10, stTemperature, i);
    }

    // Only opens the connection; the master has not yet proven anything.
    void connect()
    {
        link->Open(MasterHost, Port);
        net.deliver();
        ASSERT_TRUE(link->Connected());
    }
    void masterSends(const QByteArray& bytes)
    {
        toClient.back()->write(bytes, nullptr);
        net.deliver();
    }
    // Challenges the client; its nonce from the response.
    QByteArray challenge(const QByteArray& mnonce)
    {
        fromClient.clear();
        masterSends(encodeMessage(link_auth::Challenge, {{link_auth::fMasterNonce, QString::fromLatin1(mnonce)}}));
        for (const Message& m : decodeMessages(fromClient))
            if (m.type == link_auth::Response)
                return m.get(link_auth::fClientNonce).toLatin1();
        return QByteArray();
    }
    // The proof is made with the given key, so a test can prove the wrong one.
    void prove(const QByteArray& key, const QByteArray& mnonce, const QByteArray& cnonce)
    {
        masterSends(encodeMessage(link_auth::MasterProof,
                                  {{link_auth::fProof, QString::fromLatin1(link_auth::MasterProofOf(key, mnonce, cnonce))}}));
    }
    QByteArray valueMessage(double v)
    {
        // Sensor 10, measure type 1, matching the temperature sensor the fixture added.
        return encodeMessage(instance_msg::Values, {{QStringLiteral("CorvaluxID"), QStringLiteral("10")},
                                                    {QStringLiteral("UtolsoMeresErtek"), QString::number(v)},
                                                    {QStringLiteral("UtolsoMeresIdo"), QStringLiteral("2024-05-21 10:00:00.000")},
                                                    {QStringLiteral("CorvaluxMerestipusID"), QStringLiteral("1")},
                                                    {QStringLiteral("MeresErtekRogzitve"), QStringLiteral("TRUE")},
                                                    {QStringLiteral("Aktiv"), QStringLiteral("TRUE")},
                                                    {QStringLiteral("Online"), QStringLiteral("TRUE")}});
    }

    LinkCredentials credentials{TestInstallationKey, false};
    QString person = QStringLiteral("nagy.eva");
    std::unique_ptr<TcpServer> masterServer;
    std::vector<std::unique_ptr<TcpConnection>> toClient;
    QByteArray fromClient;
    std::unique_ptr<TClientLink> link;
    std::vector<double> values;
    int restarts = 0;
};

TEST_F(ClientAuth, ValuesAndOrdersCountOnlyFromAMasterThatProvedTheKey)
{
    connect();
    // Before the master's proof, both values and the restart order are ignored.
    masterSends(valueMessage(20));
    masterSends(encodeMessage(instance_msg::Restart));
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(restarts, 0);
    EXPECT_FALSE(link->SendRelaySwitch(20, true)) << "no request to an unproven master";
    EXPECT_FALSE(link->SendPollAllNow());

    const QByteArray mnonce = link_auth::NewNonce();
    const QByteArray cnonce = challenge(mnonce);
    ASSERT_TRUE(link_auth::IsWellFormedNonce(cnonce));
    const auto response = decodeMessages(fromClient);
    ASSERT_EQ(response.size(), 1u);
    // The response carries the current user from the hook.
    EXPECT_EQ(response[0].get(link_auth::fUser), QStringLiteral("nagy.eva"));
    prove(TestInstallationKey, mnonce, cnonce);
    EXPECT_TRUE(link->MasterProven());
    EXPECT_TRUE(log.contains(QStringLiteral("Az adatrögzítő Corvalux (10.0.0.1:11110) igazolta a telepítési kulcsot.")));
    masterSends(valueMessage(21));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_DOUBLE_EQ(values[0], 21);
    fromClient.clear();
    EXPECT_TRUE(link->SendRelaySwitch(20, true));
    net.deliver();
    const auto msgs = decodeMessages(fromClient);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].get(QStringLiteral("user")), QStringLiteral("nagy.eva")) << "the relay request names the user";
    // Once the master has proven itself, the deadline no longer cuts the link.
    run(link_auth::DeadlineMs * 2);
    EXPECT_TRUE(link->Connected());
}

TEST_F(ClientAuth, AMasterWithTheWrongKeyIsLeftAndLogged)
{
    connect();
    const QByteArray mnonce = link_auth::NewNonce();
    const QByteArray cnonce = challenge(mnonce);
    // A proof made with another installation's key: the client disconnects and schedules a
    // reconnect.
    prove(OtherInstallationKey, mnonce, cnonce);
    EXPECT_FALSE(link->MasterProven());
    EXPECT_FALSE(link->Connected());
    EXPECT_TRUE(link->ReconnectPending());
    EXPECT_TRUE(log.contains(QStringLiteral("Az adatrögzítő Corvalux (10.0.0.1:11110) hibás igazolást küldött")));
}

TEST_F(ClientAuth, AMastersProofReplayedFromAnEarlierConnectionIsRefused)
{
    connect();
    const QByteArray mnonce = link_auth::NewNonce();
    const QByteArray oldCnonce = challenge(mnonce);
    const QByteArray recordedProof = link_auth::MasterProofOf(TestInstallationKey, mnonce, oldCnonce);
    link->Open(MasterHost, Port);   // a new connection: a fake master replays what it recorded
    net.deliver();
    ASSERT_TRUE(link->Connected());
    // The same master nonce is reused on purpose, so only the client nonce differs between the two
    // connections.
    const QByteArray newCnonce = challenge(mnonce);
    EXPECT_NE(newCnonce, oldCnonce);
    // The recorded proof was bound to the old client nonce, so it fails on the new connection.
    masterSends(encodeMessage(link_auth::MasterProof, {{link_auth::fProof, QString::fromLatin1(recordedProof)}}));
    EXPECT_FALSE(link->MasterProven());
    EXPECT_FALSE(link->Connected());
}

TEST_F(ClientAuth, AMasterThatNeverProvesItselfIsLeftAfterFiveSeconds)
{
    connect();
    // The client applies the same deadline to the master as the master applies to clients.
    run(link_auth::DeadlineMs - 100);
    EXPECT_TRUE(link->Connected());
    run(100);
    EXPECT_FALSE(link->Connected());
    EXPECT_TRUE(link->ReconnectPending());
    EXPECT_TRUE(log.contains(QStringLiteral("Az adatrögzítő Corvalux (10.0.0.1:11110) 5000 ms alatt nem igazolta")));
}

TEST_F(ClientAuth, AnOlderMasterAdmittedForValuesGetsNoRelayOrPollRequests)
{
    // With legacy admission, an unproven master is kept for its values only.
    credentials.admitLegacyPeers = true;
    connect();
    masterSends(valueMessage(19));
    EXPECT_EQ(values.size(), 1u);
    run(link_auth::DeadlineMs + 100);
    EXPECT_TRUE(link->Connected());
    EXPECT_TRUE(log.contains(QStringLiteral("régebbi adatrögzítőként csak a mérési értékeit fogadom")));
    fromClient.clear();
    EXPECT_FALSE(link->SendRelaySwitch(20, true));
    EXPECT_FALSE(link->SendPollAllNow());
    // A poll request only asks for values, so it is allowed for such a master.
    EXPECT_TRUE(link->SendPollRequest()) << "asking for values is a values request";
    net.deliver();
    const auto msgs = decodeMessages(fromClient);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, instance_msg::PollRequest);
}

TEST_F(ClientAuth, ADevHubServerIsTalkedToAsBefore)
{
    // With DevHub_kliens set, the client skips the handshake, keeps the connection past the
    // deadline and sends requests without a user field.
    shellState().DevHub_kliens = true;
    connect();
    masterSends(valueMessage(18));
    EXPECT_EQ(values.size(), 1u);
    run(link_auth::DeadlineMs + 100);
    EXPECT_TRUE(link->Connected());
    fromClient.clear();
    EXPECT_TRUE(link->SendRelaySwitch(20, true));
    net.deliver();
    const auto msgs = decodeMessages(fromClient);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type, instance_msg::SwitchRelay);
    EXPECT_EQ(msgs[0].get(QStringLiteral("user")), QString()) << "the DevHub message keeps its fields";
    // Cleared again by hand after the checks.
    shellState().DevHub_kliens = false;
}

TEST_F(ClientAuth, TheKeyIsReadAfreshAtEveryConnection)
{
    // The first connection has no key, so the challenge gets no response.
    credentials.key.clear();
    connect();
    const QByteArray mnonce = link_auth::NewNonce();
    EXPECT_TRUE(challenge(mnonce).isEmpty()) << "no key, no answer";
    credentials.key = TestInstallationKey;
    // A second connect opens a new connection, and the key is read afresh for it.
    connect();
    const QByteArray cnonce = challenge(mnonce);
    prove(TestInstallationKey, mnonce, cnonce);
    EXPECT_TRUE(link->MasterProven());
}

// ------------------------------------------------------------------ both sides

TEST_F(ClientAuth, ARealMasterAndClientOfOneInstallationProveThemselvesToEachOther)
{
    // The fake server is closed so the real master can listen on the same port.
    masterServer->close();
    ProbeLists masterProbes;
    ProbeBuilder mb(masterProbes);
    TProbe& mi = mb.addInterface(1);
    TProbe& ms = mb.addSensor(10, stTemperature, mi);
    ms.LastMeasureTime = QDateTime(QDate(2024, 5, 21), QTime(9, 0));
    ProbeBuilder::setValue(ms, mtT, 22.5);
    TMasterLink master(time, masterProbes, net);
    master.SetCredentials({TestInstallationKey, false});
    ASSERT_TRUE(master.Open(Port));
    // Both ends prove themselves within connect's single delivery.
    connect();
    EXPECT_TRUE(link->MasterProven());
    EXPECT_EQ(master.ProvenClientCount(), 1);
    master.Push();
    net.deliver();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_DOUBLE_EQ(values[0], 22.5);
}

} // namespace
} // namespace cvx::test
