#pragma once
// The installation as a value: every configuration row the file manages, read from a
// database or from a file, compared, and written back in one transaction.

#include "config/config_schema.h"
#include "store/alarm_escalation.h"
#include "store/audit_trail.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

#include <array>
#include <map>
#include <optional>

namespace cvx {
class TpSQLConnection;
}

namespace cvx::config {

// Place in the file, 1-based; 0 when unknown (rows that come from the database).
struct Pos {
    int line = 0;
    int column = 0;
};

struct Problem {
    Pos pos;
    QString text;
};

// One row. Values are kept by file key in the form they are stored in: qint64, bool,
// double, QString (texts and comma texts of id lists), QDateTime; an invalid QVariant is
// NULL.
struct Row {
    qint64 id = 0;
    Pos pos;
    std::map<QString, QVariant> values;
    std::map<QString, Pos> positions;
};

// What an event asks for when its alarm goes unanswered (section "alarms"): the
// acknowledgement switch, whether a retrospective alarm notifies, and the escalation
// steps, task lists in the stored form.
struct EventAlarms {
    Pos pos;
    bool needsAck = false;
    bool retroNotify = true;
    QList<EscalationStep> steps;
    bool operator==(const EventAlarms& o) const
    {
        return needsAck == o.needsAck && retroNotify == o.retroNotify && steps == o.steps;
    }
};

// Change::section of an event's alarm settings.
inline constexpr int AlarmSection = -2;

struct Installation {
    std::array<std::map<qint64, Row>, 6> sections;
    // Managed Global_settings: key -> stored text.
    std::map<QString, QString> settings;
    std::map<QString, Pos> settingPositions;
    // By event id, an entry for every event.
    std::map<qint64, EventAlarms> alarms;
    // False for a file without the section (written before it existed): the events'
    // alarm settings stay as they are.
    bool alarmsGiven = true;
    // Of a database: events above this id that have no switch of their own ask for
    // acknowledgement (none: no event does).
    std::optional<qint64> ackDefaultAfter;

    std::map<qint64, Row>& rows(SectionId id) { return sections[size_t(id)]; }
    const std::map<qint64, Row>& rows(SectionId id) const { return sections[size_t(id)]; }
};

// --- the file

// Reads and checks a whole file: syntax, unknown and repeated keys, types, codes,
// ranges, duplicate ids, references to rows the file does not define, and events whose
// conditions lack what they need. Every problem is collected; true when there is none.
bool ParseInstallation(const QByteArray& yaml, Installation& out, QList<Problem>& problems);

// The file text: every row and setting of the installation, code names as comments.
QByteArray EmitInstallation(const Installation& installation, bool secretsIncluded);

// --- the database

// Reads the managed rows and settings. Secret settings only when withSecrets.
bool ReadInstallation(TpSQLConnection& connection, Installation& out, bool withSecrets, QString* error);

struct Change {
    enum Kind { Add, Modify, Remove };
    Kind kind = Add;
    int section = -1; // SectionId, or -1 for a setting
    qint64 id = 0;
    QString settingKey;
    QString name;         // the row's name when it has one
    QStringList details;  // "key: old -> new" of a modified row
};

// What must change in the database (current) to say what the file says (wanted).
// Secret settings the file does not give are left out of the comparison.
QList<Change> Diff(const Installation& current, const Installation& wanted);

// The checks that need the database: rows to remove that have stored measurements
// (unless prune), and a database password that would change under stored measurements.
QList<Problem> CheckAgainstDatabase(TpSQLConnection& connection, const Installation& wanted,
                                    const QList<Change>& changes, bool prune, QString* error);

// Writes the changes with bound values, keeping ids, inside the caller's transaction;
// with prune the stored measurements of removed sensors go with them. Also advances the
// generation that running masters watch. False with the reason (the caller rolls back).
// The events' alarm settings are left to ApplyAlarmChanges.
bool ApplyChanges(TpSQLConnection& connection, const Installation& wanted, const QList<Change>& changes,
                  bool prune, QString* error);
// Writes the changes of the events' alarm settings through the store's audited
// operations, within the caller's change (after ApplyChanges made their events).
bool ApplyAlarmChanges(AuditBatch& batch, const Installation& wanted, const QList<Change>& changes,
                       QString* error);

struct ImportResult {
    QList<Change> changes;   // what differs (what a dry run lists)
    QList<Problem> problems; // refusals that need the database; nothing written
    QString error;           // a database failure; nothing written
    bool written = false;    // the changes were committed
};
// Compares, checks and writes in one transaction. A dry run, problems, an error or no
// change roll it back.
// Each changed field is one audit row made for actor.
ImportResult ImportInstallation(TpSQLConnection& connection, const Installation& wanted, bool dryRun, bool prune,
                                const AuditActor& actor);
// The audit rows of the changes: one per field that differs (secrets as "changed"); the
// alarm settings' rows come from ApplyAlarmChanges.
QList<AuditEntry> AuditEntriesOf(const Installation& current, const Installation& wanted, const QList<Change>& changes);

// One readable line per change ("+ szenzor 9 "Új szenzor"").
QString ChangeLine(const Change& change);

// The value as the file writes it (for messages): ~, true, 12, 1.5, "text", [1, 2].
QString ValueText(FieldType type, const QVariant& value);

} // namespace cvx::config
