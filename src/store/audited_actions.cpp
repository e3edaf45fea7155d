/*
 * Builds the audit rows for actions that change no configuration row, and keeps the process-wide
 * channel the program acts through. Each entry builder fills AuditEntry in its field order
 * (action, kind, id, name, field, old value, new value); the database entries leave the id empty
 * and name the database through databaseName. RecordAuditAt opens a connection of its own, appends
 * the entries through RecordAudit stamped with the current UTC time, closes it, and logs any
 * failure. DeleteSensorMeasurements runs through an AuditBatch, so its deletions belong to the
 * caller's audited transaction.
 */
#include "audited_actions.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/connection_string.h"
#include "store/measure_rollup.h"
#include "store/sql_connection.h"
#include "store/users.h"

namespace cvx {

namespace {

// A function-local static, set up on first use; it stays the command line until SetProgramChannel
// changes it.
AuditChannel& programChannel()
{
    static AuditChannel channel = AuditChannel::CommandLine;
    return channel;
}

const QString Database = QStringLiteral("Database");
const QString Probe = QStringLiteral("Probe");

// What an inspector recognises the database by: the file, or the server and database.
QString databaseName(const QString& cs)
{
    // A local file is named by its path alone.
    if (IsLocalFile(cs))
        return LocalDatabasePath(cs);
    const QString catalog = InitialCatalogOf(cs);
    const QString source = DataSourceOf(cs);
    // Example: source "srv" and catalog "cv" give "srv/cv"; with only one of them set, that one
    // alone; with neither, an empty name.
    if (!source.isEmpty() && !catalog.isEmpty())
        return source + u'/' + catalog;
    return source.isEmpty() ? catalog : source;
}

// An invalid time, such as a logger clock that could not be read, gives empty text.
QString clockText(const QDateTime& t) { return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString(); }

} // namespace

void SetProgramChannel(AuditChannel channel) { programChannel() = channel; }

AuditChannel ProgramChannel() { return programChannel(); }

AuditActor ProgramActor() { return SessionActor(programChannel()); }

AuditActor ClientPersonActor(TpSQLConnection& c, const QString& user, const QString& peer)
{
    AuditActor actor = LocalActor(AuditChannel::ClientInstance);
    actor.user = user;
    actor.computer = peer;
    // An empty user name skips the lookup, and a name without an account leaves the role empty.
    const std::optional<UserRecord> account = user.isEmpty() ? std::nullopt : UserTable(c).Find(user);
    actor.role = account ? RoleName(account->role) : QString();
    return actor;
}

AuditEntry RelaySwitchEntry(int sensorId, const QString& sensorName, bool on)
{
    // The old value stays empty: only the state switched to is recorded.
    return {QStringLiteral("relay switched"), Probe, QString::number(sensorId), sensorName, QStringLiteral("Relay"), {},
            on ? QStringLiteral("1") : QStringLiteral("0")};
}

AuditEntry LoggerEraseEntry(int interfaceId, const QString& interfaceName)
{
    // No field and no values: the row only names the interface.
    return {QStringLiteral("logger erased"), Probe, QString::number(interfaceId), interfaceName, {}, {}, {}};
}

AuditEntry LoggerClockEntry(int interfaceId, const QString& interfaceName, const QDateTime& before,
                            const QDateTime& set)
{
    return {QStringLiteral("logger clock set"), Probe, QString::number(interfaceId), interfaceName,
            QStringLiteral("Clock"), clockText(before), clockText(set)};
}

AuditEntry DatabaseUpgradeEntry(const QString& cs, int fromVersion, int toVersion)
{
    return {QStringLiteral("database upgraded"), Database, {}, databaseName(cs), QStringLiteral("Version"),
            QString::number(fromVersion), QString::number(toVersion)};
}

AuditEntry DatabaseMoveEntry(const QString& from, const QString& to)
{
    // The target string names the database, because the data lives there after the move.
    return {QStringLiteral("database moved"), Database, {}, databaseName(to), QStringLiteral("Connection"),
            MaskPassword(from), MaskPassword(to)};
}

AuditEntry DatabaseCompactEntry(const QString& cs, qint64 bytesBefore, qint64 bytesAfter)
{
    return {QStringLiteral("database compacted"), Database, {}, databaseName(cs), QStringLiteral("Size"),
            QString::number(bytesBefore), QString::number(bytesAfter)};
}

AuditEntry ConnectionChangeEntry(const QString& from, const QString& to)
{
    return {QStringLiteral("connection changed"), Database, {}, databaseName(to), QStringLiteral("Connection"),
            MaskPassword(from), MaskPassword(to)};
}

bool RecordAuditAt(const QString& connectionString, const AuditActor& actor, const QList<AuditEntry>& entries,
                   QString* error)
{
    QString e;
    TpSQLConnection c(QStringLiteral("conAudit"));
    c.ConnectionString = connectionString;
    c.LoginPrompt = false;
    bool ok = c.Open(&e);
    if (ok)
        ok = RecordAudit(c, actor, processTime().localNow().toUTC(), entries, &e);
    // Closed whether the open or the write succeeded or failed.
    c.Close();
    if (!ok) {
        LogLine(Fmt("msgAuditRecordFailed", e), true);
        if (error)
            *error = e;
    }
    return ok;
}

bool DeleteSensorMeasurements(AuditBatch& batch, int sensorId, QString* error)
{
    const SqlParams id{{QStringLiteral("id"), sensorId}};
    // A failed measurement delete returns before the rollups are touched, and the false result
    // lets the audited transaction roll everything back.
    if (!batch.Execute(QStringLiteral("DELETE FROM Measure WHERE Probe_id = :id"), id, error))
        return false;
    return DeleteSensorRollups(batch.connection(), sensorId, error);
}

} // namespace cvx
