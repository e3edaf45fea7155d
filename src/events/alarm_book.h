#pragma once
// The engine's bookkeeping of alarms: a row in the database for each activation of an
// event that watches sensors, closed when it clears; and the events' state carried over
// when they are read again, so that a settings save, a reconnect or a restart neither
// runs an active alarm's tasks a second time nor forgets its activation limit.

#include "event.h"

#include <QList>

#include <optional>
#include <unordered_map>

namespace cvx {

class EventEngine;
class TpSQLConnection;

class AlarmBook {
public:
    explicit AlarmBook(EventEngine& engine) : engine_(engine) {}

    void Raised(TEvent& event);
    void Cleared(TEvent& event);

    // Before the events go (a reload or the shell's stop): their state and the relay
    // holds of the active ones.
    void KeepRuntime();
    // After the events were read again: the kept state goes back to events with the same
    // id; without kept state (a new process), the open alarm rows bring their events
    // back active. Open alarms whose event is gone or unused are closed.
    void TakeUpAfterLoad();

    // The open alarm row of an event; 0: none.
    qint64 OpenAlarmOf(int eventId) const;

private:
    TpSQLConnection* database() const;
    std::optional<double> valueOf(const TEvent& event) const;
    void holdRelays(TEvent& event, const QList<int>& sensorIds);
    void closeRow(qint64 alarmId, std::optional<double> value);

    EventEngine& engine_;
    std::unordered_map<int, qint64> open_;             // event id -> Alarm_id
    std::unordered_map<int, EventRuntime> kept_;
    std::unordered_map<int, QList<int>> keptHolds_;    // event id -> relay sensor ids
    bool haveKept_ = false;
    bool readOpenRows_ = false;                        // once per engine: a new process
};

} // namespace cvx
