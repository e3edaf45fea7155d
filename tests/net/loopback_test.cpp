// A master-side and client-side object pair over real Qt sockets on loopback, in one
// process. Timers run on virtual time; the test waits on the event loop only for real
// I/O, with a generous bound.
#include "net_fixture.h"

#include "net/client_link.h"
#include "net/master_link.h"

#include <QRandomGenerator>
#include <QTcpSocket>

namespace cvx::test {
namespace {

// One client instance: its own probe list and link, plus what the test hooks saw. values gets one
// (sensor id, second hook argument, value) entry per setRemoteValue call; restarts counts
// restartOrdered calls.
struct ClientSide {
    ProbeLists probes;
    std::unique_ptr<TClientLink> link;
    std::vector<std::tuple<int, int, double>> values;
    int restarts = 0;
};

class Loopback : public ::testing::Test {
protected:
    Loopback()
    {
        // Shell state and the warning panel are shared by every test in the process, so each
        // Loopback starts from a reset.
        resetShellState();
        warningPanel().reset();
        master.ListenAddress = QStringLiteral("127.0.0.1");
        master.SetCredentials({TestInstallationKey, false});
        // Tries up to 50 random ports in [20000, 60000) until one listens. A failed Open is closed
        // at once so that the master does not keep retrying that port on its own.
        for (int attempt = 0; attempt < 50 && !master.Listening(); ++attempt) {
            port = quint16(QRandomGenerator::global()->bounded(20000, 60000));
            if (!master.Open(port))
                master.Close();
        }
        EXPECT_TRUE(master.Listening());
        ProbeBuilder mb(masterProbes);
        TProbe& i = mb.addInterface(1);
        // Temperature is 20 + id/100 and humidity 40.5 for every sensor, so the first pushed value
        // is sensor 1's 20.01 and the last is sensor 200's 40.5.
        for (int id = 1; id <= SensorCount; ++id) {
            TProbe& s = mb.addSensor(id, stTempHumidity, i, QStringLiteral("S%1").arg(id));
            s.LastMeasureTime = QDateTime(QDate(2024, 5, 21), QTime(10, 0));
            ProbeBuilder::setValue(s, mtT, 20.0 + id / 100.0);
            ProbeBuilder::setValue(s, mtH, 40.5);
        }
    }
    ~Loopback() override
    {
        // Client links go first, then the master's sockets close, then the shared state is reset
        // for the next test.
        clients.clear();
        master.Close();
        resetShellState();
    }

    ClientSide& addClient()
    {
        // The client has the master's sensor ids but no values; everything it records arrives over
        // the link. The lambdas keep the raw ClientSide pointer, which stays valid after the
        // unique_ptr moves into clients because the object itself does not move.
        auto c = std::make_unique<ClientSide>();
        ClientSide* cs = c.get();
        ProbeBuilder cb(cs->probes);
        TProbe& i = cb.addInterface(1);
        for (int id = 1; id <= SensorCount; ++id)
            cb.addSensor(id, stTempHumidity, i);
        NetAcquisitionHooks acq;
        acq.setRemoteValue = [cs](TProbe& s, int l, const QDateTime&, double v, bool, bool, bool) {
            cs->values.emplace_back(s.Id, l, v);
        };
        TClientLink::Hooks hooks;
        hooks.restartOrdered = [cs] { ++cs->restarts; };
        cs->link = std::make_unique<TClientLink>(time, cs->probes, qtNetSockets(), acq, hooks);
        cs->link->SetCredentials({TestInstallationKey, false});
        // Open only starts the connection; the handshake finishes on the event loop, so callers
        // wait for MasterProven or Connected.
        cs->link->Open(QStringLiteral("127.0.0.1"), port);
        clients.push_back(std::move(c));
        return *cs;
    }

    static constexpr int SensorCount = 200;
    test::VirtualProcessTime vt;
    // time is a reference into vt, and master needs time and masterProbes, so this declaration
    // order is required.
    ManualTimeService& time = vt.time();
    test::CapturedMainLog log;
    ProbeLists masterProbes;
    TMasterLink master{time, masterProbes, qtNetSockets()};
    quint16 port = 0;
    std::vector<std::unique_ptr<ClientSide>> clients;
};

TEST_F(Loopback, APushReachesEveryClientWhole)
{
    for (int i = 0; i < 5; ++i)
        addClient();
    ASSERT_TRUE(waitFor([&] {
        return master.ProvenClientCount() == 5
            && std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->link->MasterProven(); });
    }));
    EXPECT_TRUE(log.contains(QStringLiteral("(összesen 5 aktív kapcsolat)")));

    clients[0]->link->SendPollRequest();
    ASSERT_TRUE(waitFor([&] { return master.PushArmed(); }));
    // Advancing virtual time by the push delay sends the push at once, so messagesPushed already
    // counts two values per sensor; reaching the clients still needs real I/O, hence the wait
    // below.
    time.advance(TMasterLink::PushDelayMs);
    EXPECT_EQ(master.statistics().messagesPushed, 2 * SensorCount);
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const auto& c) { return c->values.size() == size_t(2 * SensorCount); });
    }));
    for (const auto& c : clients) {
        EXPECT_EQ(std::get<0>(c->values.front()), 1);
        EXPECT_DOUBLE_EQ(std::get<2>(c->values.front()), 20.01);
        EXPECT_EQ(std::get<0>(c->values.back()), SensorCount);
        EXPECT_DOUBLE_EQ(std::get<2>(c->values.back()), 40.5);
        EXPECT_EQ(c->link->statistics().valuesDropped, 0);
    }
}

TEST_F(Loopback, TheRestartMessageLeavesBeforeTheMasterCloses)
{
    shellState().DevHub_kliens = true;
    ClientSide& a = addClient();
    ClientSide& b = addClient();
    ASSERT_TRUE(waitFor(
        [&] { return master.ProvenClientCount() == 2 && a.link->MasterProven() && b.link->MasterProven(); }));
    // As the stop sequence does: the restart message, then every socket closed at once.
    master.SendRestartToClients();
    master.Close();
    // One restart per client although the master closed right after sending it; the client then
    // marks the shell as Stopping and schedules no reconnect.
    ASSERT_TRUE(waitFor([&] { return a.restarts == 1 && b.restarts == 1; }));
    EXPECT_TRUE(shellState().Stopping);
    ASSERT_TRUE(waitFor([&] { return !a.link->Connected() && !b.link->Connected(); }));
    EXPECT_FALSE(a.link->ReconnectPending()) << "a stopping client does not reconnect";
}

TEST_F(Loopback, KeepAliveAndRelayRequestsOverRealSockets)
{
    QTcpSocket k1, k2;
    // Keep-alive clients use port + 1. Reads are accumulated because readAll may return nothing
    // between event-loop turns.
    k1.connectToHost(QStringLiteral("127.0.0.1"), quint16(port + 1));
    k2.connectToHost(QStringLiteral("127.0.0.1"), quint16(port + 1));
    ASSERT_TRUE(waitFor([&] {
        return k1.state() == QAbstractSocket::ConnectedState && k2.state() == QAbstractSocket::ConnectedState
            && master.KeepAliveClientCount() == 2;
    }));
    k1.write("xyz");
    QByteArray got1, got2;
    ASSERT_TRUE(waitFor([&] {
        got1 += k1.readAll();
        got2 += k2.readAll();
        return got1 == "a" && got2 == "a";
    }));

    ClientSide& c = addClient();
    ASSERT_TRUE(waitFor([&] { return c.link->MasterProven() && master.ProvenClientCount() == 1; }));
    // Counting on receipt shows that the instance link still carries client requests next to
    // keep-alive traffic.
    const qint64 before = master.statistics().messagesReceived;
    c.link->SendEcho();
    ASSERT_TRUE(waitFor([&] { return master.statistics().messagesReceived == before + 1; }));
}

TEST_F(Loopback, TheClientNoticesTheMasterGoingAway)
{
    ClientSide& c = addClient();
    ASSERT_TRUE(waitFor([&] { return c.link->Connected() && master.ClientCount() == 1; }));
    master.Close();
    ASSERT_TRUE(waitFor([&] { return !c.link->Connected(); }));
    // Losing the master unasked schedules a reconnect, unlike the restart case above.
    EXPECT_TRUE(c.link->ReconnectPending());
    EXPECT_TRUE(log.contains(QStringLiteral("A kapcsolat az adatrögzítő Corvaluxval megszakadt.")));
    // The master comes back on the same port; the reconnect timer finds it.
    ASSERT_TRUE(master.Open(port));
    shellState().RegisteredMasterHost = QStringLiteral("127.0.0.1");
    // The client tries again only after ReconnectIntervalMs of virtual time; the real connect then
    // completes on the event loop.
    time.advance(TClientLink::ReconnectIntervalMs);
    ASSERT_TRUE(waitFor([&] { return c.link->Connected() && master.ClientCount() == 1; }));
    EXPECT_FALSE(c.link->ReconnectPending());
}

} // namespace
} // namespace cvx::test
