#pragma once
// What the sensor monitor asks of the rest of the program: fresh values when it opens,
// relays switched from its relay column, the averaged values computed again. The master
// reaches the devices through the interfaces' links; a client asks its recording master.

#include <QByteArray>

#include <functional>

namespace cvx {

class ProbeLists;
class TProbe;

struct MonitorServices {
    // Client: the relay request to the master; false when it could not be sent.
    std::function<bool(int sensorId, bool on)> sendRelayRequest;
    // Client: the poll-everything-now request, marked as awaiting an answer.
    std::function<bool()> sendCurrentValuesRequest;
    // Master: where device answers of the immediate polls go (HandleAnswer).
    std::function<void(TProbe& sensor, const QByteArray& answer, quint16 code)> handleAnswer;
    // Every sensor's temperature window refilled for the current averaging interval.
    std::function<void()> refillAllTempWindows;
    // Whether the person at the desk may switch relays (operators and above once the
    // installation has accounts); empty: allowed.
    std::function<bool()> relaySwitchAllowed;
    // Master: a relay this desk switched on the device's link, for the audit trail.
    std::function<void(TProbe& sensor, bool on)> relaySwitched;
};

class SensorMonitorActions {
public:
    SensorMonitorActions(ProbeLists& lists, MonitorServices services = {});

    void SetServices(MonitorServices services) { services_ = std::move(services); }
    const MonitorServices& Services() const { return services_; }

    // A relay cell was set to on or off: through the master, or on the device's link.
    // Failures of the queued command show "msgSwitchingRelayFailed" on the warning panel.
    void SwitchRelay(TProbe& sensor, bool on);
    // The master (or a program without a database) polls every sensor at once; a client
    // asks its master for current values.
    void Refresh();
    // "A számított értékek aktualizálása" with the interval box's minutes.
    void UpdateComputedValues(int averageWindowMinutes);

private:
    ProbeLists& lists_;
    MonitorServices services_;
};

} // namespace cvx
