/*
 * Carries out the sensor monitor's requests. A client, meaning a program that is connected to a
 * database but not in master mode, forwards relay switches and refreshes to its master through the
 * MonitorServices callbacks. A master, or a program without a database, acts on the probe lists
 * and device links itself. Most callbacks are checked before use.
 */
#include "monitor_actions.h"

#include "shell/logs.h"
#include "shell/catalogue.h"

#include "acquisition/measure_pipe.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "link/vbt_types.h"
#include "net/master_link.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"

namespace cvx {

namespace {

// Only a database-connected program outside master mode asks the master.
bool AsksTheMaster()
{
    const ShellState& s = shellState();
    return !s.MasterMode && s.DbConnected;
}

} // namespace

SensorMonitorActions::SensorMonitorActions(ProbeLists& lists, MonitorServices services)
    : lists_(lists), services_(std::move(services))
{
}

void SensorMonitorActions::SwitchRelay(TProbe& sensor, bool on)
{
    if (services_.relaySwitchAllowed && !services_.relaySwitchAllowed()) {
        LogLine(Fmt("msgRelaySwitchNotAllowed", sensor.Name), true);
        return;
    }
    if (AsksTheMaster()) {
        if (services_.sendRelayRequest)
            services_.sendRelayRequest(sensor.Id, on);
        return;
    }
    // The warning panel outlives every window: the callback needs nothing else.
    const TOnIncoming_tagged onError =
        TOnIncoming_tagged::keyed(&sensor, "MonitorRelayError", [](const QByteArray&, quint16 code, int) {
            // Code 0 counts as success and shows nothing. A failure clears the alerts' disappear
            // setting before the warning is shown.
            if (code == 0)
                return;
            warningPanel().setMenuAlertsDisappear(false);
            ShowWarning(Fmt("msgSwitchingRelayFailed", int(code)));
        });
    // The audit callback runs only when the switch call reports success.
    if (cvx::SwitchRelay(sensor, on, 0, onError) && services_.relaySwitched)
        services_.relaySwitched(sensor, on);
}

void SensorMonitorActions::Refresh()
{
    if (AsksTheMaster()) {
        if (services_.sendCurrentValuesRequest)
            services_.sendCurrentValuesRequest();
        return;
    }
    PollEverySensorNow(lists_, services_.handleAnswer);
}

void SensorMonitorActions::UpdateComputedValues(int averageWindowMinutes)
{
    // The global averaging interval is set before the windows are refilled, so the refill uses the
    // new minutes.
    AverageWindowMinutes() = averageWindowMinutes;
    if (services_.refillAllTempWindows)
        services_.refillAllTempWindows();
}

} // namespace cvx
