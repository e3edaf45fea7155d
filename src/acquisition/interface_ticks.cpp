// The interface timers: relay panels and serial relay controllers, device restart,
// logger clock, SNMP scheduling.

#include "acquisition.h"

#include "snmp_poller.h"

#include "devproto/commands.h"
#include "link/vbt_comms.h"
#include "platform/time_service.h"

namespace cvx {

namespace {

// Sent at once to every device behind the interface, expecting nothing back.
void broadcast(TVBTComms* link, const QByteArray& payload)
{
    if (!link)
        return;
    // The packet goes to vbt::BroadcastAddress and is flagged psoDontAck and psoDontQueue. A null
    // link sends nothing.
    auto p = std::make_unique<TKuldendo>(payload, vbt::BroadcastAddress);
    p->Options = psoDontAck | psoDontQueue;
    SendWith(std::move(p), link);
}

} // namespace

const std::vector<TProbe*>& Acquisition::panelsOf(const TProbe& iface)
{
    const void* data = lists_.Sensors.data();
    // The cache is rebuilt whenever configGeneration_ has changed (every configureInterface and
    // configureSensor call raises it), or whenever the sensor vector's buffer or size differs from
    // when the cache was last built. Adding or removing a sensor therefore also refreshes it.
    if (panelsGeneration_ != configGeneration_ || panelsListData_ != data || panelsListSize_ != lists_.Sensors.size()) {
        panels_.clear();
        // Only sensors that have an interface and are of a relay type are kept, grouped under
        // their interface's address. Unused sensors stay in the map and are filtered later by
        // PanelTick.
        for (const auto& owned : lists_.Sensors)
            if (owned->ParentInterface
                && (owned->SensorType == stRelayPanel || owned->SensorType == stInputPanel
                    || owned->SensorType == stSerialRelay))
                panels_[owned->ParentInterface].push_back(owned.get());
        panelsGeneration_ = configGeneration_;
        panelsListData_ = data;
        panelsListSize_ = lists_.Sensors.size();
    }
    // A static empty vector lets the function return a reference even for an interface that has no
    // panels.
    static const std::vector<TProbe*> none;
    const auto it = panels_.find(&iface);
    return it == panels_.end() ? none : it->second;
}

void Acquisition::PanelTick(TProbe& iface)
{
    if (!iface.IsUsed || !iface.Link)
        return;
    // A copy: asking a panel may reach code that changes the sensor list.
    const std::vector<TProbe*> panels = panelsOf(iface);
    for (TProbe* panel : panels) {
        TProbe& s = *panel;
        // The copy may hold a sensor that was reassigned or disabled while the loop was running,
        // so the interface and use flag are checked again for each entry.
        if (s.ParentInterface != &iface || !s.IsUsed)
            continue;
        if (s.SensorType == stRelayPanel || s.SensorType == stInputPanel) {
            TProbe* sensor = &s;
            // A relay or input panel is asked over the interface's link for the state of its relay
            // index. The request is tagged with the sensor and "panel", which are the same object
            // and tag the sensor's OnDestroy uses to clear waiting polls.
            SendPollCommand(iface.Link.get(), CmdRelay(cmd::CRLGS, s.RelayIndex), quint32(s.Address),
                            TOnIncoming_tagged::keyed(sensor, "panel",
                                                      [this, sensor](const QByteArray& a, quint16 code, int) {
                                                          HandleAnswer(*sensor, a, code);
                                                      }),
                            cmd::ARLGS);
        } else if (s.SensorType == stSerialRelay) {
            // A serial relay controller is not asked at all. Its state is read from line
            // RelayIndex + 1 of the interface's link and handed on as a made-up ARLGS answer of
            // one byte, 0 or 1, with code 0.
            const char state = iface.Link->GetLine(s.RelayIndex + 1) ? 1 : 0;
            HandleAnswer(s, QByteArray(cmd::ARLGS) + state, 0);
        }
    }
}

void Acquisition::RestartTick(TProbe& iface) { broadcast(iface.Link.get(), QByteArray(cmd::CSYRS)); }

void Acquisition::ClockTick(TProbe& iface) { broadcast(iface.Link.get(), CmdSetClock(time_.localNow())); }

void Acquisition::SnmpTick(TProbe& iface)
{
    if (!iface.IsUsed)
        return;
    // Every used sensor behind this interface is marked pending before the scheduler starts, so
    // that the scheduler has the full set to work through.
    for (const auto& s : lists_.Sensors)
        if (s->ParentInterface == &iface && s->IsUsed)
            s->PollPending = true;
    if (snmp_)
        snmp_->StartScheduler();
}

} // namespace cvx
