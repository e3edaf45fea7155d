#pragma once
// Escalation as data: per event, ordered steps that run a task list when an alarm has
// stayed unacknowledged for a while, and repeat; and the notifications each alarm sent
// (tables Event_escalation and Alarm_notification, an addition after schema version 27).

#include <QDateTime>
#include <QList>
#include <QString>

#include <map>

namespace cvx {

class AuditBatch;
struct AuditActor;
class TpSQLConnection;

inline const QString EscalationVersionKey = QStringLiteral("Escalation_Version");
inline constexpr int CurrentEscalationVersion = 1;

struct EscalationStep {
    int eventId = 0;
    int stepNo = 1;          // order within the event, from 1
    int afterMinutes = 0;    // unacknowledged this long after the alarm started
    QString taskList;        // comma list of task ids
    int repeatMinutes = 0;   // then again every so many minutes (0: once)
    int repeatCount = 0;     // at most so many times more
    bool operator==(const EscalationStep&) const = default;
};

// What makes a step unusable: it runs no task, it comes due before the step ahead of it
// (steps run in their order), or it repeats without an interval.
enum class StepProblem { None, NoTasks, BeforePrevious, RepeatWithoutInterval };
StepProblem CheckEscalationStep(const EscalationStep& step, const EscalationStep* previous);

struct AlarmNotification {
    qint64 alarmId = 0;
    QDateTime sent;          // UTC
    int level = 0;           // 0: the event's own activation tasks; n: escalation step n
    int taskId = 0;
    QString kind;            // "activation", "escalation", "acknowledged", "all clear", "retrospective"
    // What became of it: NotificationAccepted and the others below, or a task's own
    // result text; empty while not yet known.
    QString outcome;
};

// Outcomes of notifications as stored (the alarm window words them for people).
inline const QString NotificationAccepted = QStringLiteral("e-mail accepted");
inline const QString NotificationRefused = QStringLiteral("e-mail refused");
inline const QString NotificationHanded = QStringLiteral("SMS handed to the device");
inline const QString NotificationSmsFailed = QStringLiteral("SMS failed");
inline const QString NotificationSwitched = QStringLiteral("relay switched");
inline const QString NotificationRelayFailed = QStringLiteral("relay failed");
inline const QString NotificationShelved = QStringLiteral("not sent: shelved");

// An alarm (or every alarm of an event) shelved: its notifications and escalation pause
// until a set time; measuring and recording go on.
struct AlarmShelf {
    qint64 id = 0;
    int eventId = 0;
    qint64 alarmId = 0;      // 0: the whole event
    QDateTime from;          // UTC
    QDateTime until;         // UTC
    QString reason;
    QString user;
    QDateTime ended;         // UTC; set when taken off the shelf early
};

// Global_settings key of the longest shelving in hours (default 24).
inline const QString ShelveMaxHoursSetting = QStringLiteral("Shelve_max_hours");
inline constexpr int DefaultShelveMaxHours = 24;

bool CreateEscalationTables(TpSQLConnection& connection);
bool HasEscalationTables(TpSQLConnection& connection);

class EscalationTable {
public:
    explicit EscalationTable(TpSQLConnection& connection) : c_(connection) {}

    // Every event's steps, ordered by step number.
    std::map<int, QList<EscalationStep>> AllSteps(QString* error = nullptr) const;
    // Replaces an event's steps within an audited change (the event window's page, the
    // installation file); each step's fields are recorded.
    static bool ReplaceSteps(AuditBatch& batch, int eventId, const QString& eventName,
                             const QList<EscalationStep>& steps, QString* error);

    // A notification; its row id in *id.
    bool Record(const AlarmNotification& n, QString* error = nullptr, qint64* id = nullptr);
    // What became of a notification, once known.
    bool SetOutcome(qint64 notificationId, const QString& outcome, QString* error = nullptr);
    QList<AlarmNotification> Notifications(qint64 alarmId, QString* error = nullptr) const;

    // Shelves, audited; never open-ended: until must lie after now and within the
    // longest shelving the settings allow. A reason is required.
    bool Shelve(int eventId, qint64 alarmId, const QString& objectName, const QDateTime& untilUtc,
                const QString& reason, const AuditActor& actor, const QDateTime& nowUtc, qint64* shelfId,
                QString* error);
    // Takes a shelf down before its time, audited.
    bool Unshelve(qint64 shelfId, const AuditActor& actor, const QDateTime& nowUtc, QString* error);
    // The shelves in force at the time.
    QList<AlarmShelf> ShelvesInForce(const QDateTime& nowUtc, QString* error = nullptr) const;
    // Every shelf that ever covered the alarm: its own and its event's whole-event ones,
    // in the order they were put up.
    QList<AlarmShelf> ShelvesOf(int eventId, qint64 alarmId, QString* error = nullptr) const;

private:
    TpSQLConnection& c_;
};

} // namespace cvx
