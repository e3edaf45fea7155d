/*
 * Checks, creates and upgrades the program's database before any other code uses it. CheckDatabase
 * is the main path: it makes a missing local file, opens the database, gives an empty one the
 * schema, compares the stored "DB_Version" with CurrentDbVersion, upgrades after the owner check
 * and the user's consent, runs the additions, records the upgrade and refuses any database that
 * still lacks tables. Every creation path goes through createTables, which runs a statement batch,
 * fills the code tables and then verifies the tables. Failures are shown in a message box or
 * logged, and the reason is returned in DbCheckOutcome::refusal.
 */
#include "store/db_check.h"

#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/dialogs.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "platform/time_service.h"
#include "store/audit_trail.h"
#include "store/audited_actions.h"
#include "store/code_tables.h"
#include "store/measure_cipher.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace cvx {

namespace {

// Caption of the upgrade question in CheckDatabase.
const QString Caption = QStringLiteral("Corvalux");

// Returns an empty string on failure, with the path and Qt's reason in error when error is given.
// A readable but empty file also gives an empty string, and callers treat that as failure with
// error left as it was.
QString readStatementFile(const QString& path, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, f.errorString());
        return QString();
    }
    // The whole file is decoded as UTF-8.
    return QString::fromUtf8(f.readAll());
}

// Runs a statement file, fills the code tables and checks the result.
bool createTables(TpSQLConnection& c, const QString& statements, QString* error)
{
    // The batch collects the text of each failing statement in errors and reports failure as a
    // whole.
    TBatchedADOQuery batch(&c);
    batch.SQL = statements;
    QString errors;
    if (!batch.ExecuteBatch(nullptr, &errors)) {
        if (error)
            *error = errors;
        return false;
    }
    // Code tables are filled only after the whole batch succeeded. CheckTables then catches a
    // batch that ran but left tables out, and reports it with the bare "errCreatingTables" text
    // that CreateDatabase recognises.
    FillConvTables(c);
    if (!CheckTables(c)) {
        if (error)
            *error = Msg("errCreatingTables");
        return false;
    }
    return true;
}

} // namespace

// The engine picks the statement file beside the program; a non-empty statementFile overrides it.
bool CreateServerSchema(TpSQLConnection& connection, QString* error, const QString& statementFile)
{
    const bool pg = connection.Engine() == DbEngine::PostgreSql;
    const QString statements = readStatementFile(statementFile.isEmpty() ? StatementFilePath(pg) : statementFile, error);
    if (statements.isEmpty())
        return false;
    return createTables(connection, statements, error);
}

// With program name "prog" and postgreSql true, it takes "prog.postgre.sql" beside the program if
// that file exists. Otherwise it returns the "corvalux.postgre.sql" path, even when that file is
// missing too.
QString StatementFilePath(bool postgreSql)
{
    const QString ext = postgreSql ? QStringLiteral(".postgre.sql") : QStringLiteral(".sql");
    const QString own = AppPaths::besideProgram(AppPaths::programName() + ext);
    if (QFileInfo::exists(own))
        return own;
    return AppPaths::besideProgram(QStringLiteral("corvalux") + ext);
}

// Surrounding blanks are trimmed, so " 12 " gives 12. "abc", "-3" and an absent value all give 0.
int StoredDbVersion(TpSQLConnection& connection)
{
    bool ok = false;
    const int v = ReadGlobalSetting(connection, QStringLiteral("DB_Version")).trimmed().toInt(&ok);
    return ok && v > 0 ? v : 0;
}

// The connection exists only for this test and is closed again when the open succeeds.
bool TestConnection(const QString& connectionString)
{
    TpSQLConnection c(QStringLiteral("conTest"));
    c.ConnectionString = connectionString;
    c.LoginPrompt = false;
    QString error;
    if (!c.Open(&error)) {
        ShowMessageBox(error);
        return false;
    }
    c.Close();
    return true;
}

// The "conCreate" connection is opened with CreateLocalFile set. The schema comes from the
// built-in resource, not from the statement file beside the program.
bool CreateLocalDatabase(const QString& connectionString, QString* error)
{
    TpSQLConnection c(QStringLiteral("conCreate"));
    c.ConnectionString = connectionString;
    c.CreateLocalFile = true;
    if (!c.Open(error))
        return false;
    // A file that already holds any table is never given the statements, so an existing database
    // cannot be overwritten through this path.
    if (!c.Tables().isEmpty()) {
        if (error)
            *error = QStringLiteral("The database file already holds tables: %1").arg(LocalDatabasePath(connectionString));
        return false;
    }
    const QString statements = readStatementFile(QStringLiteral(":/sql/corvalux.sqlite.sql"), error);
    if (statements.isEmpty())
        return false;
    if (!createTables(c, statements, error)) {
        // error may be null, and then the logged reason is empty.
        LogLine(Fmt("errCreatingTablesIs", error ? *error : QString()), true);
        return false;
    }
    LogLine(Msg("msgDBCreated") + QStringLiteral(" ") + LocalDatabasePath(connectionString), true);
    LogLine(Msg("msgCreatingTablesOK"), true);
    return true;
}

// out aliases the caller's outcome or a local one, so the rest of the function writes to it the
// same way in both cases.
bool CheckDatabase(const QString& connectionString, DbCheckOutcome* outcome)
{
    DbCheckOutcome local;
    DbCheckOutcome& out = outcome ? *outcome : local;
    // Reset first, so no field from an earlier check survives into this one.
    out = DbCheckOutcome{};
    auto refuse = [&out](DbRefusal why) {
        out.refusal = why;
        return false;
    };

    // A newcomer's first start: the local database file is created on the spot.
    if (IsLocalFile(connectionString)) {
        const QString path = LocalDatabasePath(connectionString);
        // A path that is missing or holds zero bytes counts as empty. An empty path never does,
        // and the connection is then opened as it is.
        bool empty = !path.isEmpty() && !QFileInfo::exists(path);
        if (!empty && !path.isEmpty() && QFileInfo(path).size() == 0)
            empty = true;
        if (empty) {
            QString error;
            if (!CreateLocalDatabase(connectionString, &error)) {
                // Leave nothing half-made behind: the next start tries again.
                QFile::remove(path);
                ShowMessageBox(error);
                return refuse(DbRefusal::CreationFailed);
            }
            // Marks the fresh schema, which later keeps an upgrade audit entry from being written
            // for this database.
            out.schemaCreated = true;
        }
    }

    TpSQLConnection c(QStringLiteral("conCheck"));
    c.ConnectionString = connectionString;
    c.LoginPrompt = false;
    QString error;
    if (!c.Open(&error)) {
        ShowMessageBox(error);
        return refuse(DbRefusal::Unreachable);
    }

    // A database made with createdb (or an empty file) holds none of the schema's
    // tables: it gets them now, as a new local file does. Running the upgrade steps on
    // it instead would fail statement by statement and leave a database without tables.
    const QStringList tables = c.Tables(&error);
    // Failure is judged by the error text because an empty table list is a valid answer for an
    // empty database.
    if (!error.isEmpty()) {
        ShowMessageBox(Fmt("errCheckingTablesIs", error));
        return refuse(DbRefusal::Unreachable);
    }
    const QStringList schema = SchemaTables();
    // One schema table, matched case-insensitively, is enough to skip creation. A partial schema
    // goes on to the version check and to the final CheckTables.
    const bool holdsSchemaTable = std::any_of(schema.begin(), schema.end(), [&tables](const QString& t) {
        return tables.contains(t, Qt::CaseInsensitive);
    });
    // SQL Server databases never get the schema here, so an empty one ends at the final table
    // check. Every engine other than PostgreSQL gets the SQLite statements.
    if (!holdsSchemaTable && c.Engine() != DbEngine::SqlServer) {
        LogLine(Fmt("msgEmptyDBGetsSchema", MaskPassword(connectionString)), true);
        const QString resource = c.Engine() == DbEngine::PostgreSql ? QStringLiteral(":/sql/corvalux.postgre.sql")
                                                                    : QStringLiteral(":/sql/corvalux.sqlite.sql");
        const QString statements = readStatementFile(resource, &error);
        if (statements.isEmpty() || !createTables(c, statements, &error)) {
            LogLine(Fmt("errCreatingTablesIs", error), true);
            ShowMessageBox(Fmt("errCreatingTablesIs", error));
            return refuse(DbRefusal::CreationFailed);
        }
        LogLine(Msg("msgCreatingTablesOK"), true);
        out.schemaCreated = true;
    }

    const int version = StoredDbVersion(c);
    out.storedVersion = version;
    // Only older databases are upgraded. A stored version equal to or above CurrentDbVersion, such
    // as 27 or 30, passes without a question.
    if (version < CurrentDbVersion) {
        if (!IsUpgradableDbVersion(version)) {
            ShowMessageBox(Fmt("errDBVersionUnknown", version));
            return refuse(DbRefusal::UnknownVersion);
        }
        ShellState& s = shellState();
        // Before the rebuild of version 13 the value may sit in a blank-padded column.
        s.RegisteredMasterHost = ReadGlobalSetting(c, QStringLiteral("Master_apps_IP")).trimmed();
        // Only the recording instance may upgrade a shared server database; a local file
        // may always be upgraded.
        if (!s.RegisteredMasterHost.isEmpty() && s.RegisteredMasterHost != s.ConfiguredHost
            && !IsLocalFile(connectionString)) {
            ShowMessageBox(Msg("msgDBUpdateNotAllowed"));
            return refuse(DbRefusal::UpgradeNotAllowed);
        }
        // Any answer other than Yes refuses the database.
        if (AskQuestion(Msg("msgDBUpdateNeeded"), DialogButton::Yes | DialogButton::No, Caption) != mrYes) {
            ShowMessageBox(Msg("msgDBNotCompatible"));
            return refuse(DbRefusal::UpgradeDeclined);
        }
        // Stopping short of CurrentDbVersion, for example at 15, refuses the database even though
        // the earlier steps stay applied.
        const int reached = UpgradeDatabase(c, version);
        if (reached != CurrentDbVersion) {
            ShowMessageBox(Msg("errDBUpdateFailed"));
            return refuse(DbRefusal::UpgradeFailed);
        }
    }

    // The additions after version 27; a failed step is logged and tried again at the
    // next check, and the database stays usable meanwhile.
    UpgradeAdditions(c);
    // The upgrade is recorded once the trail exists, for whoever asked for it.
    if (version < CurrentDbVersion && !out.schemaCreated) {
        QString auditError;
        if (!RecordAudit(c, ProgramActor(), processTime().localNow().toUTC(),
                         {DatabaseUpgradeEntry(connectionString, version, CurrentDbVersion)}, &auditError))
            LogLine(Fmt("msgAuditRecordFailed", auditError), true);
    }

    // Whatever path led here, a database without every table is not used.
    if (!CheckTables(c, &out.missingTables)) {
        const QString text = out.missingTables.isEmpty() ? Msg("msgTablesNotOK")
                                                         : Fmt("errDBTablesMissing", out.missingTables.join(QStringLiteral(", ")));
        LogLine(text, true);
        ShowMessageBox(text);
        return refuse(DbRefusal::MissingTables);
    }
    return true;
}

// Only a PostgreSQL connection string is accepted. Template databases are left out, and names come
// back sorted.
QStringList ListServerDatabases(const QString& connectionString, QString* error)
{
    QStringList out;
    if (!IsPostgreSql(connectionString)) {
        if (error)
            *error = QStringLiteral("Only PostgreSQL servers can be listed");
        return out;
    }
    TpSQLConnection c(QStringLiteral("conList"));
    c.ConnectionString = connectionString;
    // On an open or query failure, the empty list comes back with the reason that Open wrote to
    // error.
    if (!c.Open(error))
        return out;
    TpSQLQuery q(&c, QStringLiteral("SELECT datname FROM pg_database WHERE NOT datistemplate ORDER BY datname"));
    if (!q.Open(error))
        return out;
    for (; !q.Eof(); q.Next())
        out << q.Value(0).toString();
    return out;
}

// Opens the connection itself only when it is not connected yet.
bool CreateDatabase(TpSQLConnection& connection, const QString& name, const QString& password, bool postgreSql,
                    const QString& statementFile)
{
    QString error;
    if (!connection.Connected() && !connection.Open(&error)) {
        LogLine(QStringLiteral("%1 %2").arg(Msg("errCreatingDB"), error), true);
        return false;
    }
    // Names are quoted per engine. For SQL Server, ']' is doubled inside the brackets, so "a]b"
    // becomes [a]]b].
    const QString create = postgreSql
        ? QStringLiteral("CREATE DATABASE %1 ENCODING = 'UTF8'").arg(SqlIdentifier(name))
        : QStringLiteral("CREATE DATABASE [%1] COLLATE Hungarian_CI_AS").arg(QString(name).replace(u']', QStringLiteral("]]")));
    // A non-zero result from ExecuteSql is treated as failure, and ExecuteSql is passed
    // "errCreatingDB" as its message.
    if (ExecuteSql(connection, create, Msg("errCreatingDB")) != 0)
        return false;
    LogLine(Msg("msgDBCreated"), true);

    // PostgreSQL has no USE statement, so the connection is reopened with "Initial Catalog" set to
    // the new name. SQL Server switches on the open connection with "use".
    if (postgreSql) {
        connection.Close();
        connection.ConnectionString =
            AppendConnectionValue(connection.ConnectionString, QStringLiteral("Initial Catalog"), name);
        if (!connection.Open(&error)) {
            LogLine(QStringLiteral("%1 %2").arg(Msg("errUsingDB"), error), true);
            return false;
        }
    } else if (ExecuteSql(connection, QStringLiteral("use [%1] ").arg(QString(name).replace(u']', QStringLiteral("]]"))),
                          Msg("errUsingDB"))
               != 0) {
        return false;
    }

    const QString path = statementFile.isEmpty() ? StatementFilePath(postgreSql) : statementFile;
    // The default database and the masked connection string are logged before the tables are made.
    LogLine(Fmt("labDefDBBeforeCrTablesIs", connection.DefaultDatabase()), true);
    LogLine(Fmt("labConnStrBeforeCrTablesIs", MaskPassword(connection.ConnectionString)), true);
    const QString statements = readStatementFile(path, &error);
    if (statements.isEmpty()) {
        LogLine(Fmt("errCreatingTablesIs", error), true);
        return false;
    }
    if (!createTables(connection, statements, &error)) {
        // The bare check-failure text from createTables is logged as is, so it is not wrapped in
        // "errCreatingTablesIs" a second time.
        if (error == Msg("errCreatingTables"))
            LogLine(error, true);
        else
            LogLine(Fmt("errCreatingTablesIs", error), true);
        return false;
    }
    LogLine(Msg("msgCreatingTablesOK"), true);
    if (!password.isEmpty()) {
        // A select decides between UPDATE and INSERT, because the statement file may or may not
        // have made the "DBPasswd" row.
        TpSQLQuery row(&connection, QStringLiteral("SELECT * FROM Global_settings WHERE Cfg_key='DBPasswd' "));
        if (!row.Open(&error)) {
            LogLine(Fmt("errOpeningTheNewDBIs", error), true);
            return false;
        }
        const bool exists = !row.Eof();
        row.Close();
        // Only the enciphered form of the password is written, bound as a parameter.
        const QString ciphered = TDESCipher(BuiltInPassPhrase()).Encipher(password);
        const QString sql = exists
            ? QStringLiteral("UPDATE Global_settings SET cfg_value=:value WHERE Cfg_key='DBPasswd'")
            : QStringLiteral("INSERT INTO Global_settings (Cfg_key, cfg_value) VALUES ('DBPasswd', :value)");
        if (ExecuteSql(connection, sql, Msg("errCreatingTablesIs"), {{QStringLiteral("value"), ciphered}}) != 0)
            return false;
    }
    return true;
}

} // namespace cvx
