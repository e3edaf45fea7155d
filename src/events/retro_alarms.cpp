/*
 * Late measurements are replayed against threshold events on one time line per event and sensor.
 * Evaluate picks the events that watch the sensor and passes each newer measurement to step. step
 * moves the line from idle through pending (the sustain time) to active and back, and end records
 * the retrospective alarm through the engine's AlarmBook. Finish ends and forgets every line of an
 * interface's sensors once its late records are in, so a later download starts afresh.
 */
#include "retro_alarms.h"

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "alarm_book.h"
#include "event.h"
#include "event_engine.h"

#include <vector>

namespace cvx {

namespace {

// Nothing for an invalid measure type or a raw value equal to NoValueMarker; otherwise the decoded
// value.
std::optional<double> valueOf(const TProbe& s, int mt)
{
    if (!isValidMeasureType(mt) || s.RawValues[mt] == NoValueMarker)
        return std::nullopt;
    return s.Values[mt];
}

} // namespace

void RetroAlarms::Evaluate(const TProbe& sensor, const QDateTime& measuredAt)
{
    if (!measuredAt.isValid())
        return;
    // Only indexed events are visited, and of those only enabled measured-condition events that
    // list the sensor in Sensor_list; a sensor named only in Sensor_list2 starts nothing here.
    for (TEvent* e : engine_.EventsOfSensor(sensor.Id)) {
        // Locks are live state: a late excursion is judged by the event's own settings.
        if (!e->Event_is_used || e->Condition_type_code != CTC_MEASURED || !e->Sensor_list.contains(sensor.Id))
            continue;
        Line& line = lines_[{e->Event_id, sensor.Id}];
        // Repeated or out-of-order times are skipped: with last at 10:05, records at 10:05 or
        // 10:04 are ignored.
        if (line.last.isValid() && measuredAt <= line.last)
            continue;
        step(*e, sensor, measuredAt, line);
    }
}

bool RetroAlarms::limitAllows(const TEvent& e, Line& line, const QDateTime& t) const
{
    if (!e.Limit_enabled)
        return true;
    // A sliding window: with Limit_interval 60, EvLimit 2 and activations at 09:30 and 10:10, a
    // check at 10:40 drops 09:30 (before 09:40) and allows, since 1 < 2.
    const QDateTime from = t.addSecs(-qint64(e.Limit_interval) * 60);
    while (!line.activations.empty() && line.activations.front() < from)
        line.activations.pop_front();
    return qint64(line.activations.size()) < qint64(e.EvLimit);
}

void RetroAlarms::step(TEvent& e, const TProbe& s, const QDateTime& t, Line& line)
{
    const std::optional<double> v1 = valueOf(s, e.Threshold1MeasureType);
    line.last = t;
    if (!line.active) {
        if (!v1 || !e.TimeLimitAllowsAt(t))
            return;
        line.lastValue = *v1;
        if (!ThresholdHolds(*v1, e.Threshold1Value, e.Threshold1Type)) {
            line.pending = false;
            return;
        }
        if (!line.pending) {
            line.pending = true;
            line.pendingSince = t;
        }
        // Sustain is counted in whole minutes: pending since 10:00 with Sustain 5, 10:04:59 gives
        // 299/60 = 4 and waits, 10:05 activates. A refused limit keeps the line pending, so the
        // next measurement tries again.
        if (line.pendingSince.secsTo(t) / 60 < e.Sustain || !limitAllows(e, line, t))
            return;
        line.pending = false;
        line.active = true;
        line.closing = false;
        line.started = t;
        line.startValue = *v1;
        line.activations.push_back(t);
        return;
    }

    // Active: does this measurement end it?
    if (e.Condition_type_code2 == CTC_DELAYED) {
        // The end is placed at the due time, not at the measurement: started 10:00, Delay 600 s, a
        // record at 10:12 clears at 10:10.
        const QDateTime due = line.started.addSecs(e.Delay);
        if (t >= due) {
            end(e, s.Id, line, due, v1.value_or(line.lastValue));
            return;
        }
        if (v1)
            line.lastValue = *v1;
        return;
    }
    if (e.Condition_type_code2 == CTC_MEASURED && e.Sensor_list2.contains(s.Id)) {
        const std::optional<double> v2 = valueOf(s, e.Threshold2MeasureType);
        if (!v2)
            return;
        line.lastValue = *v2;
        if (!ThresholdHolds(*v2, e.Threshold2Value, e.Threshold2Type)) {
            line.closing = false;
            return;
        }
        if (!line.closing) {
            line.closing = true;
            line.closingSince = t;
        }
        // With Sustain2 0 the first measurement on which the closing threshold holds ends the
        // alarm.
        if (line.closingSince.secsTo(t) / 60 >= e.Sustain2)
            end(e, s.Id, line, t, *v2);
        return;
    }
    // Closed by something only the live system sees (revival, another event, a person):
    // in the late records the excursion ends when its own threshold no longer holds.
    if (!v1)
        return;
    line.lastValue = *v1;
    if (!ThresholdHolds(*v1, e.Threshold1Value, e.Threshold1Type))
        end(e, s.Id, line, t, *v1);
}

void RetroAlarms::end(TEvent& e, int sensorId, Line& line, const QDateTime& clearedAt, double clearValue)
{
    line.active = false;
    line.closing = false;
    engine_.Alarms().RecordRetrospective(e, sensorId, line.started, line.startValue, clearedAt, clearValue);
}

// Lines of this interface's sensors, and lines whose sensor is no longer found, are ended and
// removed; an active one clears at its last measurement, or earlier at its delay's due time for a
// delayed event.
void RetroAlarms::Finish(const TProbe& iface)
{
    std::vector<std::pair<int, int>> done;
    for (auto& [key, line] : lines_) {
        const TProbe* s = engine_.Probes().FindSensor(key.second);
        if (s && s->ParentInterface != &iface)
            continue;
        done.push_back(key);
        TEvent* e = engine_.FindEvent(key.first);
        if (!e || !line.active)
            continue;
        QDateTime clearedAt = line.last;
        if (e->Condition_type_code2 == CTC_DELAYED && line.started.addSecs(e->Delay) < clearedAt)
            clearedAt = line.started.addSecs(e->Delay);
        end(*e, key.second, line, clearedAt, line.lastValue);
    }
    for (const auto& key : done)
        lines_.erase(key);
}

} // namespace cvx
