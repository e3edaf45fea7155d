#pragma once
// How long measurements are kept: a setting for every sensor and one per sensor, in
// Global_settings (days; empty or 0 keeps everything, the default). A sensor's own
// setting replaces the one for all, so one sensor may be kept for ever while the rest
// go after a year.
//
// The recording master applies them once a day. Each step (a sensor, or all sensors
// without their own setting) is first written into the audit trail with its cutoff,
// then carried out:
//  - on a partitioned PostgreSQL Measure, a month partition wholly before the cutoff is
//    dropped whole, unless a sensor kept longer still has rows in it;
//  - everything else is deleted in batches of rows, on both engines.
// The cutoff is a whole hour, so every hour the audit digests cover lies wholly before
// or wholly after it: a digested hour that lost rows and lies before the cutoff of a
// step recorded after its digest was removed by retention; any other change still
// shows as one.

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace cvx {

class TpSQLConnection;
struct AuditActor;
struct AuditRow;
struct DigestMismatch;

inline const QString RetentionAllKey = QStringLiteral("Measure_retention_days");
inline const QString RetentionSensorKeyPrefix = QStringLiteral("Measure_retention_days_");
// The audit row of one step: action, object kind "Measure", object id the sensor's id
// or RetentionAllSensors, object name (for all) the ids of sensors with their own
// setting, new value the cutoff ("yyyy-MM-dd HH:mm:ss", local time as stored).
inline const QString RetentionAction = QStringLiteral("retention");
inline const QString RetentionAllSensors = QStringLiteral("*");

// "Measure_retention_days_7".
QString RetentionSensorKey(int sensorId);

struct RetentionRules {
    int allDays = 0;            // 0: keep everything
    QMap<int, int> sensorDays;  // a sensor's own setting (0: keep everything)
    bool keepsEverything() const;
};
bool ReadRetentionRules(TpSQLConnection& connection, RetentionRules* rules, QString* error);

// Rows before this go: days before now, down to the whole hour.
QDateTime RetentionCutoff(const QDateTime& localNow, int days);

struct RetentionOutcome {
    qint64 deletedRows = 0;         // deleted row by row
    qint64 droppedRows = 0;         // went with whole partitions
    QStringList droppedPartitions;
    int steps = 0;                  // audit rows written
    QStringList lines;              // for the log, one per step and partition
};

// Applies the rules at localNow; the steps' audit rows in the master's name.
bool ApplyRetention(TpSQLConnection& connection, const RetentionRules& rules, const QDateTime& localNow,
                    const AuditActor& actor, RetentionOutcome* outcome, QString* error, int batchRows = 20000);

// A step read back from the trail.
struct RetentionStep {
    qint64 auditId = 0;
    std::optional<int> sensorId;  // none: all sensors but those in except
    QSet<int> except;
    QDateTime cutoff;
};
std::optional<RetentionStep> ParseRetentionStep(const AuditRow& row);
// Whether a recorded step explains a digest entry that lost rows: the step came after
// the digest run (runId), covers the sensor and lies after the whole hour.
bool RetentionExplains(const QList<RetentionStep>& steps, qint64 runId, const DigestMismatch& mismatch);

} // namespace cvx
