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
};

struct AlarmNotification {
    qint64 alarmId = 0;
    QDateTime sent;          // UTC
    int level = 0;           // 0: the event's own activation tasks; n: escalation step n
    int taskId = 0;
    QString kind;            // "escalation", "acknowledged", "all clear"
    QString outcome;
};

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

    bool Record(const AlarmNotification& n, QString* error = nullptr);
    QList<AlarmNotification> Notifications(qint64 alarmId, QString* error = nullptr) const;

private:
    TpSQLConnection& c_;
};

} // namespace cvx
