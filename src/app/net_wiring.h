#pragma once
// Connects the instance networking (master/client link, status web page) to the shell:
// the sequences reach it through ShellSubsystems, and it reaches the shell for the
// shared database's settings, the restart the master orders and the client's answer
// supervision. Unhooks itself when destroyed.

#include "net/instance_network.h"
#include "web/web_console.h"

#include <QObject>

#include <memory>

namespace cvx {

class Acquisition;
class EventEngine;
class ShellController;
class TimeService;

class ShellNetwork {
public:
    ShellNetwork(ShellController& shell, TimeService& time, NetAcquisitionHooks acquisition = {});
    ~ShellNetwork();
    ShellNetwork(const ShellNetwork&) = delete;
    ShellNetwork& operator=(const ShellNetwork&) = delete;

    InstanceNetwork& network() { return *net_; }
    WebConsole& console() { return *console_; }

    // Both directions between the acquisition model and the network: poll-now answers and
    // a client's received values go to the model (HandleAnswer, SetRemoteValue), and each
    // new measurement on the master arms the push. Destroying this object disconnects
    // them; a model that goes first must be disconnected before.
    void ConnectAcquisition(Acquisition& acquisition);
    void DisconnectAcquisition();
    // What /metrics counts besides the values: stored rows and the events' states.
    void ConnectMetrics(Acquisition& acquisition, EventEngine& events);

private:
    ShellController& shell_;
    std::unique_ptr<InstanceNetwork> net_;
    std::unique_ptr<WebConsole> console_;
    QMetaObject::Connection mastersToConsole_;
    Acquisition* acquisition_ = nullptr;
    int mqttObserver_ = 0;
};

} // namespace cvx
