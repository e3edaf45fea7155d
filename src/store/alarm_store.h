#pragma once
// Alarm occurrences: one row of the table Alarm (an addition after schema version 27)
// per activation of an event that watches sensors, from its start to its clear and its
// acknowledgement. Rows are kept until an administrator purges a period; nothing here
// deletes them by age.
//
// An alarm that is open (not cleared) when the master stops is the same alarm when it
// starts again: the engine reads the open rows back instead of activating anew.

#include "store/audit_trail.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace cvx {

class TpSQLConnection;

inline const QString AlarmVersionKey = QStringLiteral("Alarm_Version");
inline constexpr int CurrentAlarmVersion = 3;
// The highest event id when alarms came in: events above it ask for acknowledgement
// unless set otherwise.
inline const QString AckByDefaultAfterSetting = QStringLiteral("Alarm_ack_default_after");
// The standard acknowledgement comments the administrator keeps, one per line.
inline const QString AckCommentsSetting = QStringLiteral("Alarm_ack_comments");

enum class AlarmState {
    Active,         // raised, nobody acknowledged it yet
    Acknowledged,   // raised and acknowledged; lasts until it clears
    Cleared,        // cleared before anybody acknowledged it, and its event asks for one
    Closed,         // cleared and, where asked for, acknowledged
};
// "active", "acknowledged", "cleared", "closed".
QString AlarmStateName(AlarmState state);
std::optional<AlarmState> AlarmStateFromName(const QString& name);

struct AlarmRecord {
    qint64 id = 0;
    int eventId = 0;
    QString eventName;
    QString sensorIds;        // comma list of the sensors the event watches
    int sensorId = 0;         // the sensor that raised it; 0: none
    QDateTime started;        // UTC
    std::optional<double> startValue;
    QDateTime cleared;        // UTC; invalid while active
    std::optional<double> clearValue;
    AlarmState state = AlarmState::Active;
    bool needsAck = false;
    QString ackUser;
    QDateTime ackTime;        // UTC
    QString ackComment;
    QString ackChannel;
    int activationCount = 1;  // the ordinal within the event's activation limit window
    bool retrospective = false;
};

// What the alarm history is narrowed to; an empty part does not narrow.
struct AlarmFilter {
    QDateTime fromUtc, toUtc;        // started in [from, to); invalid: open
    int eventId = 0;
    int sensorId = 0;                // raised it, or is watched by its event
    std::optional<AlarmState> state;
    QString ackUser;                 // exactly this person acknowledged it
    bool operator==(const AlarmFilter&) const = default;
};

bool CreateAlarmTables(TpSQLConnection& connection);
// The indexes the alarm window's filters go by (the second step of the addition); a
// step run again after a failure creates only what is missing.
bool CreateAlarmFilterIndexes(TpSQLConnection& connection);
bool HasAlarmTable(TpSQLConnection& connection);
// The per-event choice whether a retrospective alarm notifies anybody (the third step of
// the addition: a column of Event_alarm, on unless set off).
bool AddRetrospectiveSwitch(TpSQLConnection& connection);

class AlarmTable {
public:
    explicit AlarmTable(TpSQLConnection& connection) : c_(connection) {}

    // A new alarm; its id in record.id.
    bool Open(AlarmRecord& record, QString* error = nullptr);
    // The clear of an alarm: time, value and its next state.
    bool Clear(qint64 id, const QDateTime& clearedUtc, std::optional<double> value, QString* error = nullptr);
    // The alarms not yet cleared, oldest first.
    QList<AlarmRecord> OpenAlarms(QString* error = nullptr) const;
    std::optional<AlarmRecord> Find(qint64 id, QString* error = nullptr) const;
    // Alarms that started in [fromUtc, toUtc), newest first; an invalid bound is open.
    QList<AlarmRecord> Between(const QDateTime& fromUtc, const QDateTime& toUtc, QString* error = nullptr) const;
    // The alarms nobody acknowledged yet though their event asks for it (active and
    // cleared), oldest first.
    QList<AlarmRecord> Unacknowledged(QString* error = nullptr) const;
    // The alarms that still need someone, newest first, a page at a time: not cleared, or
    // cleared and waiting for the acknowledgement their event asks for.
    QList<AlarmRecord> Outstanding(int limit, int offset, QString* error = nullptr) const;
    qint64 CountOutstanding(QString* error = nullptr) const;
    // The highest alarm id (0: none), and the alarms above one id up to another that are
    // still active, oldest first: what appeared since a reading.
    qint64 LastAlarmId(QString* error = nullptr) const;
    QList<AlarmRecord> ActiveBetweenIds(qint64 afterId, qint64 upToId, QString* error = nullptr) const;
    // A page of the history under the filter, newest first.
    QList<AlarmRecord> History(const AlarmFilter& filter, int limit, int offset, QString* error = nullptr) const;
    qint64 CountHistory(const AlarmFilter& filter, QString* error = nullptr) const;
    // The alarms active at some moment of [fromUtc, toUtc): started before its end and
    // not cleared before its start; oldest first.
    QList<AlarmRecord> Overlapping(const QDateTime& fromUtc, const QDateTime& toUtc, QString* error = nullptr) const;
    // Everybody who acknowledged an alarm, in name order.
    QStringList AckUsers(QString* error = nullptr) const;

    // The standard comments, in the administrator's order.
    QStringList AckComments() const;
    // Replaces them, audited; blank lines are dropped.
    bool SetAckComments(const QStringList& comments, const AuditActor& actor, const QDateTime& nowUtc, QString* error);

    // Acknowledges alarms with one comment for the actor, the change and its audit rows
    // in one transaction. Alarms already acknowledged or closed are left as they are;
    // an empty comment is refused. The number acknowledged in *count.
    bool Acknowledge(const QList<qint64>& ids, const QString& comment, const AuditActor& actor,
                     const QDateTime& nowUtc, int* count, QString* error);
    // Deletes the closed alarms that started in [fromUtc, toUtc), with their
    // notifications, in one audited change (one row for the period and the count). An
    // alarm still active or waiting for its acknowledgement is kept. The caller checks
    // that an administrator asked.
    bool Purge(const QDateTime& fromUtc, const QDateTime& toUtc, const AuditActor& actor, const QDateTime& nowUtc,
               int* count, QString* error);

    // Whether the event asks for acknowledgement (table Event_alarm; without a row, events
    // made after alarms came in do).
    bool EventNeedsAck(int eventId) const;
    // Sets the event's switch, audited.
    bool SetEventNeedsAck(int eventId, const QString& eventName, bool on, const AuditActor& actor,
                          const QDateTime& nowUtc, QString* error);
    // The same within an audited change of the caller's (the event window's save, the
    // installation file); nothing is written when the switch already says so.
    static bool SetEventNeedsAck(AuditBatch& batch, int eventId, const QString& eventName, bool on, QString* error);
    // Forgets the event's switch (its event is gone), audited within the caller's change.
    static bool DropEventNeedsAck(AuditBatch& batch, int eventId, const QString& eventName, QString* error);

    // Whether a retrospective alarm of the event runs its tasks (on without a row) or is
    // only recorded.
    bool EventNotifiesRetrospective(int eventId) const;
    // Sets the event's choice, audited.
    bool SetEventNotifiesRetrospective(int eventId, const QString& eventName, bool on, const AuditActor& actor,
                                       const QDateTime& nowUtc, QString* error);
    // The same within an audited change of the caller's (the event window's save, the
    // installation file); nothing is written when the choice already says so.
    static bool SetEventNotifiesRetrospective(AuditBatch& batch, int eventId, const QString& eventName, bool on,
                                              QString* error);
    // Whether an alarm of the event (live or retrospective) was active at some moment of
    // [fromUtc, toUtc]: a late excursion it covers is already known.
    bool EventAlarmedDuring(int eventId, const QDateTime& fromUtc, const QDateTime& toUtc, QString* error = nullptr) const;

private:
    // The event's Event_alarm row rewritten with one switch changed, audited.
    static bool setEventSwitch(AuditBatch& batch, int eventId, const QString& eventName, const QString& column, bool on,
                               QString* error);
    TpSQLConnection& c_;
};

} // namespace cvx
