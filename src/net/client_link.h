#pragma once
// A client instance's side of the instance link: ClientSocket to the registered master,
// the values it pushes applied to the local sensors, its restart order, the requests a
// client sends (poll, poll everything now, switch a relay), and the reconnect every
// 20 s that reads the master's address afresh from the shared database. The master must
// prove the installation key (link_auth.h) within link_auth::DeadlineMs of connecting,
// as the client proves it to the master; values and orders of a master that has not are
// dropped, unless older masters are admitted for values (or the peer is a DevHub server,
// which knows no installation key).
// Single-threaded; the reconnect timer comes from the time service.

#include "devproto/instance_codec.h"
#include "net/instance_messages.h"
#include "net/link_auth.h"

#include <QString>

#include <functional>
#include <memory>

namespace cvx {

class NetSockets;
class ProbeLists;
class TcpClient;
class TimeService;
class Timer;

class TClientLink {
public:
    static constexpr int ReconnectIntervalMs = 20000;

    struct Hooks {
        // Global_settings "Master_apps_IP" as stored now.
        std::function<QString()> readMasterHost;
        // The master ordered a restart (ShellController::RestartOrderedByMaster).
        std::function<void()> restartOrdered;
        // Answer supervision: a request that the master answers with values was sent /
        // values arrived.
        std::function<void()> answerAwaited;
        std::function<void()> answerArrived;
        // Key and legacy setting, read afresh at every connection attempt.
        std::function<LinkCredentials()> readCredentials;
        // The person a request speaks for; the operating-system user when empty.
        std::function<QString()> currentUser;
    };

    TClientLink(TimeService& time, ProbeLists& probes, NetSockets& sockets, NetAcquisitionHooks acquisition = {},
                Hooks hooks = {});
    ~TClientLink();
    TClientLink(const TClientLink&) = delete;
    TClientLink& operator=(const TClientLink&) = delete;

    void setAcquisitionHooks(NetAcquisitionHooks hooks) { acq_ = std::move(hooks); }
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
    // Used until a readCredentials hook gives others.
    void SetCredentials(LinkCredentials credentials) { credentials_ = std::move(credentials); }
    // The master proved the installation key on this connection.
    bool MasterProven() const { return masterProven_; }

    // Sets host and port and activates ClientSocket.
    void Open(const QString& host, quint16 port);
    // Deactivates ClientSocket and stops the reconnect timer.
    void Close();
    bool Connected() const;
    bool Active() const { return active_; }
    QString Host() const { return host_; }
    quint16 Port() const { return port_; }

    // timKapcsolodas (20000 ms while enabled).
    bool ReconnectPending() const;
    // One reconnect attempt: reads "Master_apps_IP" into RegisteredMasterHost and
    // connects there.
    void Reconnect();
    // The toolbar button "Újracsatlakozás": logs "msgReconnecting", then Reconnect.
    void ReconnectClicked();

    // Requests to the master; false when not connected or the write failed.
    bool SendPollRequest();                       // type 1; an answer is awaited
    bool SendPollAllNow();                        // type 2; an answer is awaited
    // Type 5, naming the user who asked (the current user when empty).
    bool SendRelaySwitch(int sensorId, bool on, const QString& user = QString());
    bool SendEcho();                              // type 4

    struct Statistics {
        qint64 messagesReceived = 0;
        qint64 valuesApplied = 0;
        qint64 valuesDropped = 0;    // no such sensor, or a measure type it does not carry
        qint64 discardedBytes = 0;
        qint64 lastValuesTick = 0;   // tick of the last values message
        qint64 unprovenDropped = 0;  // values and orders of a master that has not proved the key
    };
    const Statistics& statistics() const { return stats_; }
    // Every values message as it arrived (tests and load runs); off by default.
    std::function<void(int sensorId, int measureType, const QDateTime& time, double value)> onValue;

private:
    void connectNow();
    void onConnected();
    void onError(int code, const QString& message);
    void onDisconnected();
    void onReceived(const QByteArray& bytes);
    void handleMessage();
    void applyValues();
    bool send(int messageType);
    void answerChallenge();
    void checkMasterProof();
    void deadlinePassed();
    void refuseMaster(const QString& logText);
    // Values and the restart order are taken from this master.
    bool mastersValuesAccepted() const;
    // Relay and poll-all requests go to this master.
    bool mastersRequestsAllowed() const;
    QString user() const;

    TimeService& time_;
    ProbeLists& probes_;
    NetSockets& sockets_;
    NetAcquisitionHooks acq_;
    Hooks hooks_;
    std::unique_ptr<TcpClient> socket_;
    std::unique_ptr<Timer> timKapcsolodas_;
    std::unique_ptr<Timer> authDeadline_;
    LinkCredentials credentials_;
    QByteArray masterNonce_, clientNonce_;
    bool masterProven_ = false;
    bool masterLegacy_ = false;
    TCorvaluxProtocol rx_;
    TCorvaluxProtocol tx_;
    QString host_;
    quint16 port_ = 0;
    bool active_ = false;
    bool firstValuesLogged_ = false;
    Statistics stats_;
};

} // namespace cvx
