/*
 * Keeps a client instance's single outgoing connection to its master. The constructor wires the
 * socket's four events and two timers into this object. connectNow resets per-connection state and
 * dials, and the reconnect timer retries through Reconnect after an error, a disconnect or an
 * empty host. Received bytes are framed into messages and decoded into rx_, then dispatched by
 * handleMessage: handshake messages drive the key proof, while values and restart orders pass only
 * once mastersValuesAccepted holds. Requests are built in tx_ and gated by send on the connection
 * and the proof state.
 */
#include "net/client_link.h"

#include "acquisition/code_tables.h"
#include "acquisition/probe_lists.h"
#include "devproto/devproto_error.h"
#include "net/net_sockets.h"
#include "platform/tcp_client.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"

namespace cvx {

TClientLink::TClientLink(TimeService& time, ProbeLists& probes, NetSockets& sockets, NetAcquisitionHooks acquisition,
                         Hooks hooks)
    : time_(time), probes_(probes), sockets_(sockets), acq_(std::move(acquisition)), hooks_(std::move(hooks))
{
    socket_ = sockets_.createClient();
    // The event lambdas capture this; they stay bound to this object because the socket is owned
    // by it and closed in the destructor.
    socket_->setEvents(TcpClient::Events{[this] { onConnected(); }, [this] { onDisconnected(); },
                                         [this](int code, const QString& message) { onError(code, message); },
                                         [this](const QByteArray& bytes) { onReceived(bytes); }});
    // Fires Reconnect every ReconnectIntervalMs (20000 ms) once enabled; connectNow with an empty
    // host and the error paths enable it, onConnected stops it.
    timKapcsolodas_ = time_.createTimer(ReconnectIntervalMs, false, [this] { Reconnect(); });
    // Gives a master DeadlineMs (5000 ms) from each connect to prove the key; checkMasterProof
    // stops it on success, otherwise deadlinePassed decides.
    authDeadline_ = time_.createTimer(link_auth::DeadlineMs, true, [this] { deadlinePassed(); });
}

TClientLink::~TClientLink()
{
    // Both timers are stopped before the socket closes, so neither Reconnect nor deadlinePassed is
    // left scheduled against this object.
    timKapcsolodas_->stop();
    authDeadline_->stop();
    socket_->close();
}

// ------------------------------------------------------------------ connection

void TClientLink::Open(const QString& host, quint16 port)
{
    // Reconnect later replaces host_ but keeps port_, so the port given here is used for every
    // retry.
    host_ = host;
    port_ = port;
    connectNow();
}

void TClientLink::Close()
{
    timKapcsolodas_->stop();
    authDeadline_->stop();
    // Clearing active_ makes Connected false at once and ends onReceived's loop, even before the
    // socket reports the close.
    active_ = false;
    socket_->close();
}

bool TClientLink::Connected() const { return active_ && socket_->isConnected(); }
bool TClientLink::ReconnectPending() const { return timKapcsolodas_->isActive(); }

void TClientLink::connectNow()
{
    // Every attempt starts blank: buffered bytes, the running deadline and both nonces are
    // dropped, so a proof from an earlier connection never carries over.
    socket_->close();
    rx_.ClearReceived();
    authDeadline_->stop();
    masterProven_ = masterLegacy_ = false;
    masterNonce_.clear();
    clientNonce_.clear();
    // Credentials are read afresh at each attempt when the hook exists; otherwise those from
    // SetCredentials stay.
    if (hooks_.readCredentials)
        credentials_ = hooks_.readCredentials();
    if (host_.isEmpty()) {
        // No master registered yet: look again at every reconnect tick, so that a
        // recording instance started later is found.
        active_ = false;
        timKapcsolodas_->setEnabled(true);
        return;
    }
    active_ = true;
    socket_->connectToHost(host_, port_);
}

void TClientLink::Reconnect()
{
    // The hook's host wins, else the stored registered host; it is written back so shellState and
    // host_ agree before dialling.
    const QString host = hooks_.readMasterHost ? hooks_.readMasterHost() : shellState().RegisteredMasterHost;
    shellState().RegisteredMasterHost = host;
    host_ = host;
    connectNow();
}

void TClientLink::ReconnectClicked()
{
    LogLine(Msg("msgReconnecting"), true);
    Reconnect();
}

void TClientLink::onConnected()
{
    // Reset so the first values message of each new connection is logged once.
    firstValuesLogged_ = false;
    LogLine(Fmt("msgConnectedToSrv", host_, int(port_)), true);
    if (warningPanel().menuAlertsDisappear())
        warningPanel().Close();
    timKapcsolodas_->stop();
    // From here on the master has DeadlineMs to send a valid MasterProof.
    authDeadline_->start();
}

void TClientLink::onError(int, const QString&)
{
    authDeadline_->stop();
    active_ = false;
    socket_->close();
    // While the shell is stopping, a lost connection is neither retried nor warned about.
    if (shellState().Stopping)
        return;
    timKapcsolodas_->setEnabled(true);
    ShowWarning(Msg("errConnectingToSrv"));
}

void TClientLink::onDisconnected()
{
    authDeadline_->stop();
    active_ = false;
    socket_->close();
    // Same as onError: no retry or warning while stopping.
    if (shellState().Stopping)
        return;
    timKapcsolodas_->setEnabled(true);
    LogLine(Msg("msgConnClosed"), true);
    ShowWarning(Msg("msgSrvClosedConn"));
}

// ------------------------------------------------------------------ receiving

void TClientLink::onReceived(const QByteArray& bytes)
{
    // AppendReceived reports how many bytes it threw away; they are counted and logged with the
    // peer's address.
    const qsizetype discarded = rx_.AppendReceived(bytes);
    if (discarded > 0) {
        stats_.discardedBytes += discarded;
        LogLine(Fmt("msgPeerDataDiscarded", host_, int(port_), qint64(discarded)), true);
    }
    // Extracts complete messages until an empty text says none is left; a DevProtoError from one
    // message is logged with its raw text and skipped, so later messages still run.
    for (;;) {
        const QString text = rx_.ExtractReceived();
        if (text.isEmpty())
            break;
        ++stats_.messagesReceived;
        rx_.Decode(text);
        try {
            handleMessage();
        } catch (const DevProtoError& e) {
            LogLine(Fmt("msgBadInstanceMessage", host_, int(port_), e.text(), PrintableText(text.toUtf8())), true);
        }
        // A refused master clears active_ through onError; its remaining buffered messages are not
        // handled.
        if (!active_)
            break;
    }
}

void TClientLink::handleMessage()
{
    // First stage: handshake types are handled and returned, value and restart types are gated on
    // the proof, and all other types are ignored.
    switch (rx_.PckType) {
    case link_auth::Challenge:
        answerChallenge();
        return;
    case link_auth::MasterProof:
        checkMasterProof();
        return;
    case instance_msg::Values:
    case instance_msg::Restart:
        if (!mastersValuesAccepted()) {
            ++stats_.unprovenDropped;
            return;
        }
        break;
    default:
        return;
    }
    switch (rx_.PckType) {
    case instance_msg::Values:
        applyValues();
        break;
    case instance_msg::Restart:
        LogLine(Msg("msgSrvSentRestartCmd"), true);
        // Stopping is set before the hook so the disconnect that follows schedules no reconnect
        // and no warning.
        shellState().Stopping = true;
        if (hooks_.restartOrdered)
            hooks_.restartOrdered();
        break;
    default:
        break;
    }
}

void TClientLink::applyValues()
{
    using namespace instance_msg;
    // Called for every values message, including ones dropped below.
    if (hooks_.answerArrived)
        hooks_.answerArrived();
    stats_.lastValuesTick = time_.tickMs();

    // With fId present the message is a current measurement; without it, an answer keyed by fPrid
    // carrying raw bytes.
    const bool current = rx_.HasField(fId);
    int id = 0, measureType = 0;
    double value = NoValue;
    bool recorded = false, active = false, online = false;
    QByteArray answer;
    QDateTime t;
    if (current) {
        id = int(rx_.FieldByName(fId).GetAsInt());
        value = rx_.FieldByName(fValue).GetAsFloat();
        t = rx_.FieldByName(fTime).GetAsDateTime();
        measureType = int(rx_.FieldByName(fMeasureType).GetAsInt());
        recorded = rx_.FieldByName(fRecorded).GetAsBool();
        active = rx_.FieldByName(fActive).GetAsBool();
        online = rx_.FieldByName(fOnline).GetAsBool();
    } else {
        id = int(rx_.FieldByName(fPrid).GetAsInt());
        answer = rx_.FieldByName(fAnswer).GetAsBytes();
        t = rx_.FieldByName(fAnswerTime).GetAsDateTime();
    }

    // Answers skip the measure-type check; only current measurements need a type the sensor's type
    // carries.
    TProbe* s = probes_.FindSensor(id);
    // A sensor accepts only the measure types its type carries.
    if (!s || (current && (!isValidMeasureType(measureType) || !sensorCarries(s->SensorType, measureType)))) {
        ++stats_.valuesDropped;
        return;
    }
    // RemoteTime only moves forward; MeasureGap is the ms since the previous remote time, e.g.
    // 10:00:00 then 10:00:30 gives 30000; the first value falls back to the parent interface's
    // PollInterval, else the sensor's. An older time still applies the value.
    if (t.isValid() && (!s->RemoteTime.isValid() || t > s->RemoteTime)) {
        s->MeasureGap = s->RemoteTime.isValid() ? s->RemoteTime.msecsTo(t)
            : s->ParentInterface                ? s->ParentInterface->PollInterval
                                                : s->PollInterval;
        s->RemoteTime = t;
    }
    ++stats_.valuesApplied;
    if (!firstValuesLogged_) {
        // Once per connection: the link carries values, not only a connection.
        firstValuesLogged_ = true;
        LogLine(Msg("msgFirstValuesFromSrv"), true);
    }
    if (current) {
        if (onValue)
            onValue(id, measureType, t, value);
        if (acq_.setRemoteValue)
            acq_.setRemoteValue(*s, measureType, t, value, active, online, recorded);
    } else if (acq_.handleAnswer) {
        acq_.handleAnswer(*s, answer, 0);
    }
}

// ------------------------------------------------------------------ proving the key

QString TClientLink::user() const
{
    const QString u = hooks_.currentUser ? hooks_.currentUser() : QString();
    // The hook's user, falling back to shellState().UserId when the hook is missing or returns
    // empty.
    return u.isEmpty() ? shellState().UserId : u;
}

void TClientLink::answerChallenge()
{
    // One answer per connection: a master that challenges again learns nothing new.
    if (!clientNonce_.isEmpty())
        return;
    const QByteArray nonce = rx_.FieldByName(link_auth::fMasterNonce).GetAsString().toLatin1();
    // A malformed nonce or missing key sends no response; the connection stays until the deadline
    // refuses or admits it.
    if (!link_auth::IsWellFormedNonce(nonce) || credentials_.key.isEmpty()) {
        if (credentials_.key.isEmpty())
            LogLine(Msg("msgNoInstallationKey"), true);
        return;   // the deadline decides
    }
    // Both nonces are kept because checkMasterProof recomputes the master's proof from them.
    masterNonce_ = nonce;
    clientNonce_ = link_auth::NewNonce();
    const QString u = user();
    TCorvaluxProtocol response;
    response.FieldByName(link_auth::fClientNonce).SetAsString(QString::fromLatin1(clientNonce_));
    response.FieldByName(link_auth::fUser).SetAsString(u);
    response.FieldByName(link_auth::fProof)
        .SetAsString(QString::fromLatin1(link_auth::ClientProof(credentials_.key, masterNonce_, clientNonce_, u)));
    // The proof binds the key, both nonces and the user, so the master can check who the request
    // speaks for.
    if (Connected())
        socket_->write(response.EncodeWire(link_auth::Response), nullptr);
}

void TClientLink::checkMasterProof()
{
    // A repeated MasterProof after success is ignored.
    if (masterProven_)
        return;
    const QByteArray proof = rx_.FieldByName(link_auth::fProof).GetAsString().toLatin1();
    // A proof arriving before this side answered a challenge has no client nonce to check against
    // and is refused like a wrong one.
    if (clientNonce_.isEmpty()
        || !link_auth::SameProof(proof, link_auth::MasterProofOf(credentials_.key, masterNonce_, clientNonce_))) {
        refuseMaster(Fmt("msgMasterAuthFailed", host_, int(port_)));
        return;
    }
    masterProven_ = true;
    masterLegacy_ = false;
    // Stopping the deadline keeps deadlinePassed from refusing a proven master.
    authDeadline_->stop();
    LogLine(Fmt("msgMasterAuthenticated", host_, int(port_)), true);
}

void TClientLink::deadlinePassed()
{
    // Nothing to decide once proven, or if the connection is already gone.
    if (masterProven_ || !Connected())
        return;
    // An admitted legacy or DevHub_kliens peer stays connected; mastersValuesAccepted then lets
    // its values through while mastersRequestsAllowed stays false for the legacy case.
    if (credentials_.admitLegacyPeers || shellState().DevHub_kliens) {
        masterLegacy_ = true;
        LogLine(Fmt("msgMasterLegacyAdmitted", host_, int(port_)), true);
        return;
    }
    refuseMaster(Fmt("msgMasterNotAuthenticated", host_, int(port_), link_auth::DeadlineMs));
}

void TClientLink::refuseMaster(const QString& logText)
{
    LogLine(logText, true);
    // Then as a failed connection: closed, retried by the reconnect timer, warned.
    onError(0, QString());
}

bool TClientLink::mastersValuesAccepted() const
{
    // Legacy admission grants values here but not requests in mastersRequestsAllowed.
    return masterProven_ || credentials_.admitLegacyPeers || shellState().DevHub_kliens;
}

bool TClientLink::mastersRequestsAllowed() const
{
    // A DevHub server knows no installation key; it is asked as it always was.
    return masterProven_ || shellState().DevHub_kliens;
}

// ------------------------------------------------------------------ requests

bool TClientLink::send(int messageType)
{
    if (!Connected())
        return false;
    const bool valuesRequest = messageType == instance_msg::PollRequest || messageType == instance_msg::Echo;
    // PollRequest and Echo also go to a master whose values are accepted; e.g. an unproven master
    // with admitLegacyPeers gets these, while PollAllNow and SwitchRelay return false.
    if (!mastersRequestsAllowed() && !(valuesRequest && mastersValuesAccepted()))
        return false;
    return socket_->write(tx_.EncodeWire(messageType), nullptr);
}

bool TClientLink::SendPollRequest()
{
    // Cleared first so fields of an earlier request are not sent again; answerAwaited runs even
    // when the send failed.
    tx_.Clear();
    const bool sent = send(instance_msg::PollRequest);
    if (hooks_.answerAwaited)
        hooks_.answerAwaited();
    return sent;
}

bool TClientLink::SendPollAllNow()
{
    tx_.Clear();
    const bool sent = send(instance_msg::PollAllNow);
    if (hooks_.answerAwaited)
        hooks_.answerAwaited();
    return sent;
}

bool TClientLink::SendRelaySwitch(int sensorId, bool on, const QString& asker)
{
    tx_.Clear();
    tx_.FieldByName(instance_msg::fPrid).SetAsInt(sensorId);
    tx_.FieldByName(instance_msg::fRelayOn).SetAsBool(on);
    // A DevHub server gets the message as it always did.
    const QString who = asker.isEmpty() ? user() : asker;
    // The user field is added only for non-DevHub peers.
    if (!shellState().DevHub_kliens && !who.isEmpty())
        tx_.FieldByName(link_auth::fUser).SetAsString(who);
    return send(instance_msg::SwitchRelay);
}

bool TClientLink::SendEcho()
{
    tx_.Clear();
    return send(instance_msg::Echo);
}

} // namespace cvx
