#pragma once
// The engine's bookkeeping of alarms: a row in the database for each activation of an
// event that watches sensors, closed when it clears; and the events' state carried over
// when they are read again, so that a settings save, a reconnect or a restart neither
// runs an active alarm's tasks a second time nor forgets its activation limit.

#include "event.h"
#include "store/alarm_escalation.h"

#include <QList>

#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace cvx {

class EventEngine;
class TpSQLConnection;
struct AlarmRecord;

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

    // A retrospective alarm found in late measurements (local times): recorded unless an
    // alarm of the event already covers it; then its messages go out once, saying so,
    // unless the event says to record only.
    void RecordRetrospective(TEvent& event, int sensorId, const QDateTime& started, double startValue,
                             const QDateTime& cleared, double clearValue);

    // The notification row made for an activation task of the alarm just raised (taken
    // once); 0: none.
    qint64 TakeActivationRow(int eventId, int taskId);
    // What became of a notification, once known.
    void Outcome(qint64 notificationRow, const QString& outcome);

    // The open alarm row of an event; 0: none.
    qint64 OpenAlarmOf(int eventId) const;

    // The scheduler's tick: escalation steps that are due run, an acknowledgement made
    // anywhere (this desk, a client, the web) stops them and is told to those notified.
    void Tick();
    // The escalation level an open alarm reached; 0: none.
    int LevelOf(qint64 alarmId) const;
    // The event, or its open alarm, is on a shelf in force (as of the last tick).
    bool Shelved(const TEvent& event) const;

private:
    struct Escalating {
        int eventId = 0;
        qint64 startTick = 0;
        int nextStep = 0;          // index of the first step not yet run
        int repeatsDone = 0;       // of the last step run
        qint64 lastRunTick = 0;
        bool acknowledged = false;
        bool quieted = false;          // shelved since it was raised
        std::set<int> notifiedTasks;   // e-mail and SMS tasks that reached someone
        std::set<int> escalationTasks; // of the steps reached
    };
    void runStep(qint64 alarmId, Escalating& x, TEvent& event, int stepIndex);
    qint64 recordNotification(qint64 alarmId, int level, int taskId, const QString& kind, const QString& outcome);
    // Sends through the engine with the notification's row made known to it.
    template <typename Send>
    void notify(qint64 alarmId, int level, int taskId, const QString& kind, Send send);
    void noteMessageTasks(const IdList& tasks, std::set<int>& into) const;
    // The e-mail and SMS tasks that reached someone about the alarm, from its notifications.
    std::set<int> toldTasks(qint64 alarmId) const;
    void tellAcknowledged(const AlarmRecord& alarm, const std::set<int>& tasks, TEvent& event);
    // Cleared alarms acknowledged since the last look: those who heard of them are told.
    void tellLateAcknowledgements();
    void tellAllClear(qint64 alarmId, Escalating& x, TEvent& event);
    void takeUpEscalation(qint64 alarmId, int eventId, const QDateTime& startedUtc);

    TpSQLConnection* database() const;
    std::optional<double> valueOf(const TEvent& event) const;
    void holdRelays(TEvent& event, const QList<int>& sensorIds);
    void closeRow(qint64 alarmId, std::optional<double> value);

    EventEngine& engine_;
    std::unordered_map<int, qint64> open_;             // event id -> Alarm_id
    std::unordered_map<int, std::map<int, qint64>> activationRows_; // event id -> task id -> row
    std::unordered_map<int, EventRuntime> kept_;
    std::unordered_map<int, QList<int>> keptHolds_;    // event id -> relay sensor ids
    bool haveKept_ = false;
    bool readOpenRows_ = false;                        // once per engine: a new process
    std::map<qint64, Escalating> escalating_;          // by Alarm_id, while open
    // Cleared alarms that still wait for an acknowledgement, by Alarm_id: their event and
    // the tasks whose people are to hear of it.
    struct AwaitingAck {
        int eventId = 0;
        std::set<int> told;
    };
    std::map<qint64, AwaitingAck> awaitingAck_;
    std::map<int, QList<EscalationStep>> steps_;       // by event id
    QList<AlarmShelf> shelves_;                         // in force at the last tick
    void readShelves();
};

} // namespace cvx
