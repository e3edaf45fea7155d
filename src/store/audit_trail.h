#pragma once
// The audit trail: who changed what, when, through which channel and why, one row per
// change, in the table Audit_trail (an addition after schema version 27). Rows are only
// ever appended; each carries a SHA-256 over its own canonical text and the previous
// row's hash, and ids run without gaps, so an edited, deleted or inserted row breaks the
// chain where it happened.
//
// A change a person makes goes through RunAudited: its statements and its audit rows
// commit in one transaction or not at all, so a save that fails leaves no row behind
// and no change goes unrecorded.

#include "store/sql_ops.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace cvx {

class TpSQLConnection;
class TpSQLQuery;

inline const QString AuditVersionKey = QStringLiteral("Audit_Version");
inline constexpr int CurrentAuditVersion = 1;

// Through what a person acted.
enum class AuditChannel { Desktop, Web, CommandLine, ClientInstance, Mqtt, Master };
// "desktop", "web", "command line", "client instance", "mqtt", "master".
QString AuditChannelName(AuditChannel channel);

// The person (or the master itself) on whose behalf rows are written.
struct AuditActor {
    QString user;       // account name; the operating-system user without accounts
    QString role;       // role name; empty without accounts
    QString computer;   // host name
    AuditChannel channel = AuditChannel::Desktop;
    QString reason;     // why, when the person gave one
    QString meaning;    // what an electronic signature means ("jóváhagyta", "módosította")
};

// The operating-system user and host of this process, for the given channel.
AuditActor LocalActor(AuditChannel channel);

// The person this program acts for: the desktop sets it when someone signs in and clears
// it when they sign out or the program locks. Without one, the operating-system user.
void SetSessionActor(const std::optional<AuditActor>& actor);
// Someone is signed in.
bool SessionActorSet();
// The session's person for changes made through channel (their reason and meaning empty).
AuditActor SessionActor(AuditChannel channel = AuditChannel::Desktop);

// One change.
struct AuditEntry {
    QString action;       // "insert", "update", "delete", "login", "relay switched", ...
    QString objectKind;   // the table or kind of thing ("Probe", "Event", "User", "Database")
    QString objectId;
    QString objectName;
    QString field;
    QString oldValue;
    QString newValue;
};

struct AuditRow : AuditEntry {
    qint64 id = 0;
    QDateTime time;       // UTC
    QString user, role, computer, channel, reason, meaning;
    QByteArray prevHash;  // lower-case hex; empty for the first row
    QByteArray hash;
};

// What a secret field's old and new value are recorded as.
inline const QString AuditSecretText = QStringLiteral("changed");

// Fields whose values never reach the trail: passwords, keys, connection strings.
bool IsSecretField(const QString& field);

// The rows of one change, collected while its statements run.
class AuditBatch {
public:
    explicit AuditBatch(TpSQLConnection& connection) : c_(connection) {}
    TpSQLConnection& connection() { return c_; }

    void Record(AuditEntry entry);
    // An entry whose values are blanked when the field is secret.
    void RecordField(const QString& action, const QString& kind, const QString& id, const QString& name,
                     const QString& field, const QVariant& oldValue, const QVariant& newValue);

    // The usual row changes, run as bound statements and recorded field by field.
    // keyField names the integer key; nameField, when given, is read for the rows' name.
    struct FieldChange {
        QString field;
        QVariant oldValue;
        QVariant newValue;
    };
    bool UpdateRow(const QString& table, const QString& keyField, const QVariant& key, const QString& objectName,
                   const QList<FieldChange>& changes, QString* error);
    // Inserts the given fields; the new key (when the database made one) in *newKey.
    bool InsertRow(const QString& table, const QString& keyField, const QString& objectName,
                   const QList<QPair<QString, QVariant>>& fields, QVariant* newKey, QString* error);
    // Deletes one row and records each of its fields as it was.
    bool DeleteRow(const QString& table, const QString& keyField, const QVariant& key, const QString& objectName,
                   QString* error);
    // A statement that needs no rows of its own (the caller records what it did).
    bool Execute(const QString& sql, const SqlParams& params, QString* error);

    const QList<AuditEntry>& entries() const { return entries_; }

private:
    TpSQLConnection& c_;
    QList<AuditEntry> entries_;
};

// Runs work in one transaction and appends its recorded rows to the chain before the
// commit. work returns false (with its error) to roll everything back. A connection
// whose database has no audit table yet runs the work without rows.
bool RunAudited(TpSQLConnection& connection, const AuditActor& actor, const QDateTime& nowUtc,
                const std::function<bool(AuditBatch&, QString*)>& work, QString* error);

// Appends rows to the chain inside the caller's open transaction (after taking the
// chain's lock). RunAudited is the way in for changes; this is for rows that record no
// change of their own (logins, the master's measurement digests).
bool AppendAuditRows(TpSQLConnection& connection, const AuditActor& actor, const QDateTime& nowUtc,
                     const QList<AuditEntry>& entries, QString* error);
// Appends in a transaction of its own.
bool RecordAudit(TpSQLConnection& connection, const AuditActor& actor, const QDateTime& nowUtc,
                 const QList<AuditEntry>& entries, QString* error);

// The text a row's hash covers, and the hash itself (lower-case hex).
QByteArray AuditCanonicalText(const AuditRow& row);
QByteArray AuditRowHash(const QByteArray& prevHash, const AuditRow& row);

bool HasAuditTable(TpSQLConnection& connection);

// Reads rows in id order, from fromId on, calling visit for each; visit returns false
// to stop. False with the database's error.
bool ReadAuditRows(TpSQLConnection& connection, qint64 fromId, const std::function<bool(const AuditRow&)>& visit,
                   QString* error);
// The table's columns in the order ReadAuditRow reads them, for other selections of rows.
const QString& AuditColumns();
void ReadAuditRow(const TpSQLQuery& query, AuditRow& row);

// The first place where the chain does not hold.
struct AuditBreak {
    enum Kind { Changed, Missing, Unlinked } kind = Changed;
    qint64 id = 0;        // the row that is wrong, or the first missing id
    QString text() const; // "row 17 changed", ...
};
struct AuditChainResult {
    qint64 rows = 0;
    std::optional<AuditBreak> firstBreak;
};
// Walks the whole chain. False only when the rows could not be read (error set).
bool VerifyAuditChain(TpSQLConnection& connection, AuditChainResult& result, QString* error);
// The same, handing each row that holds to visit (in id order, up to the first break).
bool VerifyAuditChain(TpSQLConnection& connection, AuditChainResult& result, QString* error,
                      const std::function<void(const AuditRow&)>& visit);

// Creates the table on a database that has none (the additions' upgrade step).
bool CreateAuditTable(TpSQLConnection& connection);

} // namespace cvx
