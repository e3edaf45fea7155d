#pragma once
// Every database passes a check before the program uses it: its schema version
// (Global_settings "DB_Version") is compared with the one this program needs, an older
// database is upgraded step by step after the user agrees, and a new database is
// created from a statement file.

#include <QString>
#include <QStringList>

namespace cvx {

class TpSQLConnection;

inline constexpr int CurrentDbVersion = 27;

// Why CheckDatabase refused a database; the unattended start and the command line
// turn it into a log line and an exit status.
enum class DbRefusal {
    None,
    Unreachable,       // could not be opened
    UpgradeDeclined,   // older than this program and the upgrade was not agreed to
    UpgradeNotAllowed, // older, and another computer records into it
    UnknownVersion,    // older, but no upgrade step starts from its version
    UpgradeFailed,
    CreationFailed,    // empty, and giving it the schema failed
    MissingTables,
};

struct DbCheckOutcome {
    DbRefusal refusal = DbRefusal::None;
    int storedVersion = -1;     // -1: not read
    QStringList missingTables;  // with MissingTables
    bool schemaCreated = false; // the database was empty and got the schema
};

// True for the versions an upgrade step starts from (0 to 26, without 3).
bool IsUpgradableDbVersion(int version);

// The stored "DB_Version"; absent or not a number counts as 0.
int StoredDbVersion(TpSQLConnection& connection);

// Opens and closes a temporary connection; an error is shown and gives false.
bool TestConnection(const QString& connectionString);

// Version check on a temporary connection, with the upgrade offered when the database
// is older. A local database file that does not exist yet is created first. Refuses
// (message "msgDBUpdateNotAllowed") to upgrade a shared server database whose registered
// master is another computer. An empty database (none of the schema's tables) gets the
// schema as a new local file does. Whatever the path, a database that then lacks any
// table of the schema is refused, and the missing tables are named.
bool CheckDatabase(const QString& connectionString, DbCheckOutcome* outcome = nullptr);

// Runs every step from the stored version on; returns the version reached (27 unless
// the connection was lost on the way). Statements the database refuses are logged and
// skipped. A version no step starts from is refused: nothing runs, the stored version
// stays, and the version given back is the one found.
int UpgradeDatabase(TpSQLConnection& connection, int fromVersion);

// Creates a database named name on the server the connection points at, its tables from
// the statement file beside the program (".postgre.sql" or ".sql"), the code tables, and
// with a password the enciphered "DBPasswd". The connection then points at the new
// database. statementFile overrides the file beside the program.
bool CreateDatabase(TpSQLConnection& connection, const QString& name, const QString& password, bool postgreSql,
                    const QString& statementFile = QString());

// Gives an empty server database the tables of a new one (statement file beside the
// program unless statementFile is given) and the code tables.
bool CreateServerSchema(TpSQLConnection& connection, QString* error = nullptr, const QString& statementFile = QString());

// Creates the schema of a new local database file (the file must not hold tables yet).
bool CreateLocalDatabase(const QString& connectionString, QString* error = nullptr);

// The databases of the server a connection string points at (the connection dialog's
// list). Empty with the reason in error on failure.
QStringList ListServerDatabases(const QString& connectionString, QString* error = nullptr);

// Rebuilds the local database file without its free pages (the dialog's compaction):
// the copy is written to a temporary file beside it (tempPath overrides the name),
// checked, flushed to disk and renamed over the original in one step, so a failure at
// any point leaves the original as it was. Refused while another program holds the
// file open.
bool CompactLocalDatabase(const QString& connectionString, QString* error = nullptr,
                          const QString& tempPath = QString());
// The temporary file of a compaction: beside the database file.
QString CompactionTempPath(const QString& databaseFile);

// The statement file beside the program: "<program>.postgre.sql" or "<program>.sql",
// falling back to the "corvalux" names.
QString StatementFilePath(bool postgreSql);

} // namespace cvx
