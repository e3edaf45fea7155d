/*
 * Runs the recording master's end of the instance link: one TCP server for client instances on the
 * configured port and one for keep-alive tools on the next port. Each client is sent a nonce on
 * accept and must answer with a proof of the installation key before its deadline; until then, or
 * as an older peer admitted for values, only poll requests and echoes pass. Bytes are framed per
 * connection, decoded and dispatched to push arming, polling every sensor, echo or relay
 * switching, and Push writes every current value in one batch to each client that gets values.
 * drop and Close only mark or retire connections and servers, and the reaper timer frees them
 * later.
 */
#include "net/master_link.h"

#include "acquisition/code_tables.h"
#include "acquisition/probe_lists.h"
#include "devproto/devproto_error.h"
#include "link/kuldendo.h"
#include "link/vbt_comms.h"
#include "net/net_sockets.h"
#include "platform/tcp_server.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"

#include <algorithm>

namespace cvx {

// State of one connection on either port; keep-alive connections use only the socket, address,
// port and dead, and stay Pending with no nonce or deadline.
struct TMasterLink::Connection {
    // Pending from accept until a valid proof makes the peer Proven or the deadline passes; the
    // deadline makes it Legacy only when admitLegacy was set, otherwise the connection is dropped.
    enum class Peer { Pending, Proven, Legacy };

    std::unique_ptr<TcpConnection> socket;
    TCorvaluxProtocol rx;
    QString address;
    quint16 port = 0;
    // Set by drop; the object stays in its vector until reap, so callbacks that hold a raw pointer
    // to it still reach valid memory and return early.
    bool dead = false;
    Peer peer = Peer::Pending;
    bool admitLegacy = false;     // the setting when the connection was accepted
    QByteArray nonce;             // ours, sent in the challenge
    QString user;                 // named by the client in its proof
    std::unique_ptr<Timer> deadline;

    // Values (and the echo) go to proven peers and to peers admitted as older ones.
    bool getsValues() const { return !dead && (peer == Peer::Proven || (admitLegacy && peer != Peer::Proven)); }
};

namespace {

// A sensor's measurement counts as stored when it is the newest stored one.
bool measurementRecorded(const TProbe& s)
{
    // Both times must be valid and equal, so a sensor with no stored row, or with a newer unstored
    // measurement, reports false.
    return s.LastRecordTime.isValid() && s.LastMeasureTime.isValid() && s.LastRecordTime == s.LastMeasureTime;
}

// False when the sensor has no parent interface, the interface has no link, or the link reports
// itself not connected.
bool interfaceOnline(const TProbe& s)
{
    const TProbe* i = s.ParentInterface;
    return i && i->Link && i->Link->Connected();
}

} // namespace

// The three timers are created once and reused: Push after PushDelayMs, the reaper that drop and
// Close enable, and the listen retry every ListenRetryMs; each captures this.
TMasterLink::TMasterLink(TimeService& time, ProbeLists& probes, NetSockets& sockets, NetAcquisitionHooks hooks)
    : time_(time), probes_(probes), sockets_(sockets), hooks_(std::move(hooks))
{
    timReplyPollingReady_ = time_.createTimer(PushDelayMs, true, [this] { Push(); });
    reaper_ = time_.createTimer(0, true, [this] { reap(); });
    listenRetry_ = time_.createTimer(ListenRetryMs, true, [this] { listenMissing(false); });
}

// Close drops every connection and retires both servers; reap is then called directly so they are
// destroyed here rather than by a timer that will not run again.
TMasterLink::~TMasterLink()
{
    Close();
    reap();
}

// ------------------------------------------------------------------ servers

bool TMasterLink::Open(quint16 port)
{
    // Reopening first drops every existing connection and retires the old servers, so a second
    // Open never leaves two servers on one link.
    Close();
    server_ = sockets_.createServer();
    server_->setAcceptHandler([this](std::unique_ptr<TcpConnection> c) { accept(std::move(c)); });
    keepAliveServer_ = sockets_.createServer();
    keepAliveServer_->setAcceptHandler([this](std::unique_ptr<TcpConnection> c) { acceptKeepAlive(std::move(c)); });

    port_ = port;
    // Only this first attempt logs failures; the retries that listenRetry_ makes stay silent.
    return listenMissing(true);
}

// Tries to listen only with the servers that are not yet listening, the keep-alive one on port_ +
// 1 (port 5000 gives 5001); if either fails and a server still exists, the retry timer is started
// and the result is false.
bool TMasterLink::listenMissing(bool first)
{
    // A port still held by a master that stopped recording on this computer (a process
    // stopped and not yet gone on) comes free later: try again until it does.
    bool ok = true;
    QString error;
    if (server_ && !server_->isListening() && !server_->listen(ListenAddress, port_, &error)) {
        if (first)
            LogLine(Fmt("errOpeningServerSocketIs", error), true);
        ok = false;
    }
    if (keepAliveServer_ && !keepAliveServer_->isListening()
        && !keepAliveServer_->listen(ListenAddress, quint16(port_ + 1), &error)) {
        if (first)
            LogLine(Fmt("errOpeningServerSocketIs", error), true);
        ok = false;
    }
    // server_ is null after Close has moved it to retiredServers_, so a closed link never starts
    // retrying.
    if (!ok && server_)
        listenRetry_->start();
    return ok;
}

void TMasterLink::Close()
{
    // Timers stop first, so no push and no listen retry runs against servers that are being
    // closed.
    timReplyPollingReady_->stop();
    listenRetry_->stop();
    if (server_)
        server_->close();
    if (keepAliveServer_)
        keepAliveServer_->close();
    // drop only marks each connection dead and closes its socket; the vectors keep them until the
    // reaper erases them.
    for (auto* list : {&clients_, &keepAliveClients_})
        for (auto& c : *list)
            drop(*c);
    // The servers go with the connections, never inside one of their own callbacks.
    if (server_)
        retiredServers_.push_back(std::move(server_));
    if (keepAliveServer_)
        retiredServers_.push_back(std::move(keepAliveServer_));
    // Wakes the reaper to erase the dead connections and destroy the retired servers.
    reaper_->setEnabled(true);
}

bool TMasterLink::Listening() const { return server_ && server_->isListening(); }
// 0 after Close, because server_ has been moved out.
quint16 TMasterLink::Port() const { return server_ ? server_->serverPort() : 0; }

// Dead connections still waiting for the reaper are not counted.
int TMasterLink::ClientCount() const
{
    int n = 0;
    for (const auto& c : clients_)
        n += c->dead ? 0 : 1;
    return n;
}

int TMasterLink::KeepAliveClientCount() const
{
    int n = 0;
    for (const auto& c : keepAliveClients_)
        n += c->dead ? 0 : 1;
    return n;
}

// ------------------------------------------------------------------ client connections

void TMasterLink::accept(std::unique_ptr<TcpConnection> socket)
{
    // The Connection is heap-allocated and owned by clients_, so the raw pointer conn that the
    // socket callbacks capture stays valid until reap erases it, which happens only after it is
    // dead.
    auto c = std::make_unique<Connection>();
    Connection* conn = c.get();
    conn->address = socket->peerAddress();
    conn->port = socket->peerPort();
    conn->socket = std::move(socket);
    conn->socket->setEvents(TcpConnection::Events{
        [this, conn](const QByteArray& bytes) { clientRead(*conn, bytes); },
        [this, conn](int code, const QString&) {
            // An error after drop, or after the other event has already dropped the connection, is
            // neither logged nor handled twice.
            if (conn->dead)
                return;
            LogLine(Fmt("msgClientNetworkError", conn->address, int(conn->port), code), true);
            drop(*conn);
        },
        [this, conn] {
            if (conn->dead)
                return;
            LogLine(Fmt("msgClientClosedConn", conn->address, int(conn->port)), true);
            drop(*conn);
        }});
    // Added before the log line, so the count it prints includes this client.
    clients_.push_back(std::move(c));
    LogLine(Fmt("msgClientConnected", conn->address, int(conn->port), ClientCount()), true);

    // The current setting is copied, so a later SetCredentials changes only connections accepted
    // after it.
    conn->admitLegacy = credentials_.admitLegacyPeers;
    conn->nonce = link_auth::NewNonce();
    // If neither a valid proof nor a drop stops this timer first, deadlinePassed decides whether
    // the peer is refused or admitted as an older one.
    conn->deadline = time_.createTimer(link_auth::DeadlineMs, true, [this, conn] { deadlinePassed(*conn); });
    conn->deadline->start();
    // The challenge carries only our nonce; the client's proof must be built over it, which binds
    // the proof to this connection.
    TCorvaluxProtocol challenge;
    challenge.FieldByName(link_auth::fMasterNonce).SetAsString(QString::fromLatin1(conn->nonce));
    send(*conn, challenge.EncodeWire(link_auth::Challenge));
}

void TMasterLink::SetCredentials(LinkCredentials credentials)
{
    credentials_ = std::move(credentials);
    // With an empty key the handshake accepts no proof, so only peers admitted as older ones can
    // get values.
    if (credentials_.key.isEmpty())
        LogLine(Msg("msgNoInstallationKey"), true);
}

int TMasterLink::ProvenClientCount() const
{
    return int(std::count_if(clients_.begin(), clients_.end(),
                             [](const auto& c) { return !c->dead && c->peer == Connection::Peer::Proven; }));
}

int TMasterLink::LegacyClientCount() const
{
    return int(std::count_if(clients_.begin(), clients_.end(),
                             [](const auto& c) { return !c->dead && c->peer == Connection::Peer::Legacy; }));
}

// Does nothing for a dropped or already settled peer, since a proof that arrives just before the
// deadline stops the timer but may race with it.
void TMasterLink::deadlinePassed(Connection& c)
{
    if (c.dead || c.peer != Connection::Peer::Pending)
        return;
    if (c.admitLegacy) {
        c.peer = Connection::Peer::Legacy;
        LogLine(Fmt("msgClientLegacyAdmitted", c.address, int(c.port)), true);
        return;
    }
    ++stats_.refusedPeers;
    LogLine(Fmt("msgClientNotAuthenticated", c.address, int(c.port), link_auth::DeadlineMs), true);
    drop(c);
}

// Accepts a proof only when a key is set, the client's nonce is well formed and differs from ours,
// and the proof matches ClientProof over key, both nonces and the named user; any other proof
// drops the connection, even from a Legacy peer.
void TMasterLink::handshake(Connection& c)
{
    // A second proof changes nothing; an older peer admitted for values may still
    // prove itself.
    if (c.peer == Connection::Peer::Proven)
        return;
    const QByteArray clientNonce = c.rx.FieldByName(link_auth::fClientNonce).GetAsString().toLatin1();
    const QString user = c.rx.FieldByName(link_auth::fUser).GetAsString();
    const QByteArray proof = c.rx.FieldByName(link_auth::fProof).GetAsString().toLatin1();
    // A client nonce equal to our own is refused, so the client cannot reuse the master's value as
    // its own.
    const bool ok = !credentials_.key.isEmpty() && link_auth::IsWellFormedNonce(clientNonce)
        && clientNonce != c.nonce
        && link_auth::SameProof(proof, link_auth::ClientProof(credentials_.key, c.nonce, clientNonce, user));
    if (!ok) {
        ++stats_.refusedPeers;
        LogLine(Fmt("msgClientAuthFailed", c.address, int(c.port)), true);
        drop(c);
        return;
    }
    // The deadline timer is stopped so deadlinePassed cannot later demote or drop a proven peer.
    c.peer = Connection::Peer::Proven;
    c.user = user;
    c.deadline->stop();
    ++stats_.authenticated;
    LogLine(Fmt("msgClientAuthenticated", c.address, int(c.port), user), true);
    // The master answers with its own proof over both nonces, so the client can in turn check that
    // the master holds the same key.
    TCorvaluxProtocol answer;
    answer.FieldByName(link_auth::fProof)
        .SetAsString(QString::fromLatin1(link_auth::MasterProofOf(credentials_.key, c.nonce, clientNonce)));
    send(c, answer.EncodeWire(link_auth::MasterProof));
}

// Returns true when the request must be refused. Proven peers may make all four requests; Legacy
// peers, and Pending ones where older peers are admitted, may only ask for a push or an echo; the
// rest are counted and logged, but the connection stays open.
bool TMasterLink::refuseUnproven(Connection& c, int type)
{
    if (c.peer == Connection::Peer::Proven)
        return false;
    const bool valuesOnly = c.peer == Connection::Peer::Legacy || c.admitLegacy;
    if (valuesOnly && (type == instance_msg::PollRequest || type == instance_msg::Echo))
        return false;
    ++stats_.refusedRequests;
    LogLine(Fmt("msgClientRequestRefused", type, c.address, int(c.port)), true);
    return true;
}

// AppendReceived reports the bytes it dropped to keep the buffer within its cap; each complete
// message is then extracted and handled until none is left.
void TMasterLink::clientRead(Connection& c, const QByteArray& bytes)
{
    if (c.dead)
        return;
    // Framing by "*" and "#" needs no trimming; a blank that ends a chunk may belong to
    // a value.
    const qsizetype discarded = c.rx.AppendReceived(bytes);
    if (discarded > 0) {
        stats_.discardedBytes += discarded;
        LogLine(Fmt("msgPeerDataDiscarded", c.address, int(c.port), qint64(discarded)), true);
    }
    for (;;) {
        const QString text = c.rx.ExtractReceived();
        // handleMessage can drop the connection (a failed proof, or a client too slow to read), so
        // the loop also stops once it is dead.
        if (text.isEmpty() || c.dead)
            break;
        ++stats_.messagesReceived;
        c.rx.Decode(text);
        // A DevProtoError raised while handling one message is logged with a printable copy of the
        // message, and the loop goes on with the next.
        try {
            handleMessage(c);
        } catch (const DevProtoError& e) {
            LogLine(Fmt("msgBadInstanceMessage", c.address, int(c.port), e.text(), PrintableText(text.toUtf8())),
                    true);
        }
    }
}

// A Response always goes to the handshake. Other types pass a first switch that refuses those the
// peer may not make and silently ignores unknown types; a second switch then dispatches what is
// left.
void TMasterLink::handleMessage(Connection& c)
{
    if (c.rx.PckType == link_auth::Response) {
        handshake(c);
        return;
    }
    switch (c.rx.PckType) {
    case instance_msg::PollRequest:
    case instance_msg::PollAllNow:
    case instance_msg::Echo:
    case instance_msg::SwitchRelay:
        if (refuseUnproven(c, c.rx.PckType))
            return;
        break;
    default:
        return;
    }
    switch (c.rx.PckType) {
    case instance_msg::PollRequest:
        // Only arms the push timer, so poll requests from several clients within PushDelayMs end
        // in a single push.
        ArmPush();
        break;
    case instance_msg::PollAllNow:
        pollAllNow();
        break;
    case instance_msg::Echo:
        // The reply goes to every client that gets values, not only to the one that asked.
        sendToClients(instance_msg::KeepAliveReply);
        break;
    case instance_msg::SwitchRelay:
        switchRelay(c);
        break;
    default:
        break;
    }
}

void TMasterLink::pollAllNow() { PollEverySensorNow(probes_, hooks_.handleAnswer); }

// Skips sensors whose parent interface is not VBT or VBTW and sensors without a link. Answers go
// to the link's own OnRead when it has one, otherwise to a handler built from handleAnswer.
void PollEverySensorNow(ProbeLists& probes,
                        const std::function<void(TProbe&, const QByteArray&, quint16)>& handleAnswer)
{
    // Sensors may be reloaded by what a handler does: walk by index.
    for (size_t i = 0; i < probes.Sensors.size(); ++i) {
        TProbe& s = *probes.Sensors[i];
        TProbe* iface = s.ParentInterface;
        if (!iface || (iface->ProtocolType != ptVBT && iface->ProtocolType != ptVBTW) || !s.Link)
            continue;
        TOnIncoming_tagged onRead = s.Link->OnRead;
        if (!onRead && handleAnswer) {
            TProbe* sp = &s;
            auto handle = handleAnswer;
            // handleAnswer is copied into the closure, so it outlives this call; the closure
            // ignores its third argument and is keyed by the sensor pointer.
            onRead = TOnIncoming_tagged::keyed(sp, "HandleAnswer", [sp, handle](const QByteArray& a, quint16 code, int) {
                handle(*sp, a, code);
            });
        }
        // Relay and input panels are polled through their interface's link, and only when both the
        // interface and the sensor are in use; every other sensor is polled through its own link,
        // and only while that link is active.
        if (s.SensorType != stRelayPanel && s.SensorType != stInputPanel) {
            if (s.Link->Active())
                SendPollCommand(s.Link.get(), s.Link->PollCmd, s.Link->VBTAddress, onRead, s.Link->PollAns);
        } else if (iface->IsUsed && s.IsUsed && iface->Link) {
            SendPollCommand(iface->Link.get(), s.Link->PollCmd, s.Link->VBTAddress, onRead, s.Link->PollAns);
        }
    }
}

// Reads the sensor id and the wanted state. Nothing is logged or reported when the id names no
// sensor or SwitchRelay refuses it; otherwise the switch is logged and reported with the peer as
// "address:port".
void TMasterLink::switchRelay(Connection& c)
{
    const int id = int(c.rx.FieldByName(instance_msg::fPrid).GetAsInt());
    const bool on = c.rx.FieldByName(instance_msg::fRelayOn).GetAsBool();
    // The person who asked on the client; a client that names nobody speaks for the
    // user it proved itself as.
    QString user = c.rx.HasField(link_auth::fUser) ? c.rx.FieldByName(link_auth::fUser).GetAsString() : QString();
    if (user.isEmpty())
        user = c.user;
    TProbe* s = probes_.FindSensor(id);
    if (!s || !SwitchRelay(*s, on))
        return;
    LogLine(Fmt("msgRelaySwitchedByClient", c.address, int(c.port), user, id, Msg(on ? "labRelayOn" : "labRelayOff")),
            true);
    if (onRelaySwitchedByClient)
        onRelaySwitchedByClient(*s, on, user, QStringLiteral("%1:%2").arg(c.address).arg(c.port));
}

// Returns true once the line is set or the command is queued, not when the device confirms it; a
// failure arrives later through onError.
bool SwitchRelay(TProbe& s, bool on, int tag, const TOnIncoming_tagged& onError)
{
    TProbe* iface = s.ParentInterface;
    if (!isRelaySensorType(s.SensorType) || !iface || !iface->Link)
        return false;
    if (s.SensorType == stSerialRelay) {
        iface->Link->SetLine(s.RelayIndex + 1, on);
        return true;
    }
    QByteArray command = on ? QByteArrayLiteral("CRLSO") : QByteArrayLiteral("CRLSC");
    // RelayIndex is appended as a single byte through quint8, so only its low eight bits go out.
    command.append(char(quint8(s.RelayIndex)));
    // The sensor's own link address is preferred; without a link its Address field is used.
    const quint32 address = s.Link ? s.Link->VBTAddress : quint32(s.Address);
    SendTagged(iface->Link.get(), command, address, 0, tag, onError, nullptr, QByteArray());
    return true;
}

// ------------------------------------------------------------------ keep-alive port

void TMasterLink::acceptKeepAlive(std::unique_ptr<TcpConnection> socket)
{
    // Keep-alive peers get no challenge and no deadline, and their connections are not logged; an
    // error or a disconnection simply drops them.
    auto c = std::make_unique<Connection>();
    Connection* conn = c.get();
    conn->address = socket->peerAddress();
    conn->port = socket->peerPort();
    conn->socket = std::move(socket);
    conn->socket->setEvents(TcpConnection::Events{[this, conn](const QByteArray& bytes) {
                                                      if (!conn->dead)
                                                          keepAliveRead(bytes);
                                                  },
                                                  [this, conn](int, const QString&) { drop(*conn); },
                                                  [this, conn] { drop(*conn); }});
    keepAliveClients_.push_back(std::move(c));
}

// The content is ignored: any non-empty read makes every keep-alive client get a reply, not only
// the sender.
void TMasterLink::keepAliveRead(const QByteArray& bytes)
{
    if (!bytes.isEmpty())
        sendToKeepAliveClients(instance_msg::KeepAliveReply);
}

// ------------------------------------------------------------------ push and broadcast

void TMasterLink::ArmPush()
{
    // The arming time is recorded only when the timer is idle, so maxPushDelayMs measures from the
    // first request of a cycle.
    if (!timReplyPollingReady_->isActive())
        armedAt_ = time_.tickMs();
    timReplyPollingReady_->setEnabled(true);
}
bool TMasterLink::PushArmed() const { return timReplyPollingReady_->isActive(); }

// Stops the timer so it runs once per arming. Each message overwrites all seven fields of tx_
// before encoding, so nothing carries over from the sensor before. Sensors marked Inactive,
// measure types a sensor does not carry and values equal to NoValue are skipped.
void TMasterLink::Push()
{
    timReplyPollingReady_->stop();
    const qint64 start = time_.tickMs();
    if (armedAt_ >= 0)
        stats_.maxPushDelayMs = std::max(stats_.maxPushDelayMs, start - armedAt_);
    armedAt_ = -1;
    using namespace instance_msg;
    // One message per sensor and measure type; a client reads them one by one, so the
    // whole push can leave in one write per client.
    QByteArray batch;
    qint64 count = 0;
    for (const auto& sp : probes_.Sensors) {
        const TProbe& s = *sp;
        if (s.Inactive)
            continue;
        for (int l = 1; l <= MeasureTypeCount; ++l) {
            if (!sensorCarries(s.SensorType, l) || s.Values[l] == NoValue)
                continue;
            tx_.FieldByName(fId).SetAsInt(s.Id);
            tx_.FieldByName(fValue).SetAsFloat(s.Values[l]);
            tx_.FieldByName(fTime).SetAsDateTime(s.LastMeasureTime);
            tx_.FieldByName(fMeasureType).SetAsInt(l);
            tx_.FieldByName(fRecorded).SetAsBool(measurementRecorded(s));
            tx_.FieldByName(fActive).SetAsBool(s.IsUsed);
            tx_.FieldByName(fOnline).SetAsBool(interfaceOnline(s));
            batch += tx_.EncodeWire(Values);
            ++count;
        }
    }
    // An empty batch is not sent, but the push still counts in the statistics.
    if (!batch.isEmpty())
        sendToClients(batch);
    ++stats_.pushes;
    stats_.messagesPushed += count;
    // Taken after the sockets have received the batch, so maxPushDurationMs covers both the
    // encoding and the writes.
    stats_.lastPushTick = time_.tickMs();
    stats_.maxPushDurationMs = std::max(stats_.maxPushDurationMs, stats_.lastPushTick - start);
}

void TMasterLink::SendRestartToClients()
{
    // Cleared so that no field that Push left in tx_ goes out with the Restart message.
    tx_.Clear();
    sendToClients(tx_.EncodeWire(instance_msg::Restart));
}

void TMasterLink::sendToClients(const QByteArray& bytes)
{
    // send may drop a client, which only marks it dead, so the vector keeps its size and indexing
    // stays valid during the loop.
    for (size_t i = 0; i < clients_.size(); ++i)
        if (clients_[i]->getsValues())
            send(*clients_[i], bytes);
}

void TMasterLink::sendToKeepAliveClients(const QByteArray& bytes)
{
    for (size_t i = 0; i < keepAliveClients_.size(); ++i) {
        Connection& c = *keepAliveClients_[i];
        // A failed write drops a keep-alive client at once; these writes are not checked against
        // MaxPendingWriteBytes.
        if (!c.dead && !c.socket->write(bytes, nullptr))
            drop(c);
    }
}

bool TMasterLink::send(Connection& c, const QByteArray& bytes)
{
    // The check comes before the write, so a client is dropped once more than 8 MiB already waits,
    // whatever the size of the new message.
    const qint64 pending = c.socket->pendingWriteBytes();
    if (pending > MaxPendingWriteBytes) {
        ++stats_.droppedSlowClients;
        LogLine(Fmt("msgClientNotReading", c.address, int(c.port), pending), true);
        drop(c);
        return false;
    }
    // A failed write shows up as the connection's error or disconnection.
    return c.socket->write(bytes, nullptr);
}

// ------------------------------------------------------------------ connection lifetime

void TMasterLink::drop(Connection& c)
{
    // Calling it again does nothing, so the error and disconnection handlers and send may all call
    // it.
    if (c.dead)
        return;
    c.dead = true;
    if (c.deadline)
        c.deadline->stop();
    c.socket->close();
    // Never destroyed inside its own callback: the reaper runs from the event loop.
    reaper_->setEnabled(true);
}

// Runs outside any socket or server callback; erasing dead connections and destroying retired
// servers here is what keeps the raw pointers in their callbacks valid until then.
void TMasterLink::reap()
{
    for (auto* list : {&clients_, &keepAliveClients_})
        std::erase_if(*list, [](const std::unique_ptr<Connection>& c) { return c->dead; });
    retiredServers_.clear();
}

} // namespace cvx
