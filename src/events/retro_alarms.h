#pragma once
// Measurements that arrive late with their own time (records downloaded from a data
// logger's memory after the master was away) are judged against the events that watch
// their sensors as if they had arrived in time. Each event and sensor has a time line of
// its own here, apart from the event's live state: an excursion found in the late records
// becomes a retrospective alarm with its own start and clear times, while the live
// activation, its pending sustain time and its limit counters stay as they are.
//
// Threshold events only: a lost sensor or a rate of change is a matter of live polling.

#include <QDateTime>

#include <deque>
#include <map>
#include <utility>

namespace cvx {

class EventEngine;
class TEvent;
class TProbe;

class RetroAlarms {
public:
    explicit RetroAlarms(EventEngine& engine) : engine_(engine) {}

    // One late measurement of the sensor (its values as decoded), taken at its own local
    // time. Times not after the last one taken in for the sensor are ignored.
    void Evaluate(const TProbe& sensor, const QDateTime& measuredAt);
    // The late records of an interface's sensors are all in: an excursion still going on
    // at the last of them ends there (from now on the live measurements watch it).
    void Finish(const TProbe& iface);
    // Time lines in progress (for tests and supervision).
    size_t Lines() const { return lines_.size(); }

private:
    struct Line {
        QDateTime last;                    // the last late measurement taken in
        double lastValue = 0;
        bool pending = false;              // the activation threshold holds
        QDateTime pendingSince;
        bool active = false;
        QDateTime started;
        double startValue = 0;
        bool closing = false;              // the closing threshold holds
        QDateTime closingSince;
        std::deque<QDateTime> activations; // within the event's limit window
    };
    void step(TEvent& event, const TProbe& sensor, const QDateTime& t, Line& line);
    bool limitAllows(const TEvent& event, Line& line, const QDateTime& t) const;
    void end(TEvent& event, int sensorId, Line& line, const QDateTime& clearedAt, double clearValue);

    EventEngine& engine_;
    std::map<std::pair<int, int>, Line> lines_; // (event id, sensor id)
};

} // namespace cvx
