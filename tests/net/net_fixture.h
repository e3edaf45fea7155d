#pragma once
// Interfaces and sensors for the instance-link tests, a fixture on virtual time over the
// in-memory network, and a decoder of what a peer received.

#include "fake_net.h"
#include "link_fixture.h"

#include "acquisition/probe_lists.h"
#include "devproto/instance_codec.h"
#include "net/link_auth.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "test_support.h"

#include <QDateTime>
#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace cvx::test {

// One decoded message: its type and every field as stored.
struct Message {
    int type = -1;
    std::map<QString, QString> fields;
    QString get(const QString& name) const
    {
        auto it = fields.find(name);
        return it == fields.end() ? QString() : it->second;
    }
};

// Every complete message in the bytes, in order.
inline std::vector<Message> decodeMessages(const QByteArray& bytes)
{
    TCorvaluxProtocol p;
    p.MaxPendingBytes = 1 << 30;
    p.AppendReceived(bytes);
    std::vector<Message> out;
    for (QString t = p.ExtractReceived(); !t.isEmpty(); t = p.ExtractReceived()) {
        p.Decode(t);
        Message m;
        m.type = p.PckType;
        for (int i = 0; i < p.Count(); ++i)
            m.fields[p.Field(i).Name()] = p.Field(i).GetAsString();
        out.push_back(m);
    }
    return out;
}

inline QByteArray encodeMessage(int type, const std::vector<std::pair<QString, QString>>& fields = {})
{
    TCorvaluxProtocol p;
    for (const auto& [name, value] : fields)
        p.FieldByName(name).SetRawValue(value);
    return p.EncodeWire(type);
}

// The installation key of the link tests' installation, and another one.
inline const QByteArray TestInstallationKey =
    QByteArrayLiteral("6b3f0c5e1d2a49f7a8b6c4d2e0f1a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d3e5f7");
inline const QByteArray OtherInstallationKey =
    QByteArrayLiteral("00000000000000000000000000000000000000000000000000000000000000ff");

// The master's nonce of the last challenge in the bytes; empty when none came.
inline QByteArray challengeNonce(const QByteArray& received)
{
    QByteArray nonce;
    for (const Message& m : decodeMessages(received))
        if (m.type == link_auth::Challenge)
            nonce = m.get(link_auth::fMasterNonce).toLatin1();
    return nonce;
}

// The response a client of the installation sends to a challenge.
inline QByteArray clientResponse(const QByteArray& key, const QByteArray& masterNonce, const QByteArray& clientNonce,
                                 const QString& user)
{
    return encodeMessage(link_auth::Response,
                         {{link_auth::fClientNonce, QString::fromLatin1(clientNonce)},
                          {link_auth::fUser, user},
                          {link_auth::fProof,
                           QString::fromLatin1(link_auth::ClientProof(key, masterNonce, clientNonce, user))}});
}

class ProbeBuilder {
public:
    explicit ProbeBuilder(ProbeLists& probes) : probes_(probes) {}

    TProbe& addInterface(int id, int protocol = 1, qint64 pollInterval = 6000)
    {
        auto p = std::make_unique<TProbe>();
        p->Id = id;
        p->Name = QStringLiteral("Interface %1").arg(id);
        p->SensorType = InterfaceSensorType;
        p->ProtocolType = protocol;
        p->ServerType = 1;
        p->IsUsed = true;
        p->PollInterval = pollInterval;
        p->InvalidateValues();
        probes_.Interfaces.push_back(std::move(p));
        return *probes_.Interfaces.back();
    }

    TProbe& addSensor(int id, int sensorType, TProbe& iface, const QString& name = QString())
    {
        auto p = std::make_unique<TProbe>();
        p->Id = id;
        p->Name = name.isEmpty() ? QStringLiteral("Sensor %1").arg(id) : name;
        p->SensorType = sensorType;
        p->ParentInterface = &iface;
        p->ProtocolType = iface.ProtocolType;
        p->ServerType = iface.ServerType;
        p->IsUsed = true;
        p->PollInterval = iface.PollInterval;
        p->RecordingRate = 60000;
        p->Address = id;
        p->InvalidateValues();
        probes_.Sensors.push_back(std::move(p));
        return *probes_.Sensors.back();
    }

    static void setValue(TProbe& s, int measureType, double value)
    {
        s.Values[measureType] = value;
        s.RawValues[measureType] = qRound64(value * cvx::measureType(measureType).factor);
    }

private:
    ProbeLists& probes_;
};

// Virtual time, the in-memory network, a captured log and a fresh process state.
class NetTest : public ::testing::Test {
protected:
    NetTest()
    {
        resetShellState();
        warningPanel().reset();
        Catalogue::instance().select(Catalogue::Hungarian);
    }
    ~NetTest() override
    {
        resetShellState();
        warningPanel().reset();
    }

    // Moves virtual time in steps, delivering what the network carries after each.
    void run(qint64 ms, qint64 step = 100)
    {
        net.deliver();
        while (ms > 0) {
            const qint64 d = std::min(ms, step);
            time.advance(d);
            net.deliver();
            ms -= d;
        }
    }

    // A peer on the network, connected to host:port.
    FakeClient& peer(const QString& host, quint16 port)
    {
        peers_.push_back(net.createClient());
        auto* c = static_cast<FakeClient*>(peers_.back().get());
        c->connectToHost(host, port);
        net.deliver();
        return *c;
    }

    // A raw peer that answers the master's challenge as a client of the installation;
    // what the handshake carried is then forgotten on both ends, so a test sees only
    // what follows it.
    FakeClient& provenPeer(const QString& host, quint16 port, const QByteArray& key = TestInstallationKey,
                           const QString& user = QStringLiteral("tester"))
    {
        FakeClient& c = peer(host, port);
        const QByteArray nonce = challengeNonce(c.received);
        EXPECT_FALSE(nonce.isEmpty()) << "the master sends a challenge at once";
        c.write(clientResponse(key, nonce, link_auth::NewNonce(), user), nullptr);
        net.deliver();
        const auto msgs = decodeMessages(c.received);
        EXPECT_TRUE(!msgs.empty() && msgs.back().type == link_auth::MasterProof) << "the master proves itself";
        c.received.clear();
        c.written.clear();
        if (FakeServerConnection* s = net.connections.back())
            s->written.clear();
        return c;
    }

    int logCount(const QString& fragment) const
    {
        int n = 0;
        for (const QString& l : log.lines())
            n += l.contains(fragment) ? 1 : 0;
        return n;
    }

    VirtualProcessTime vt;
    ManualTimeService& time = vt.time();
    CapturedMainLog log;
    FakeNet net{&time};
    ProbeLists probes;
    ProbeBuilder build{probes};

private:
    std::vector<std::unique_ptr<TcpClient>> peers_;
};

} // namespace cvx::test
