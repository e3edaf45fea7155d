/*
 * Converts the connection dialog's controls to a connection string and back, and carries out the
 * dialog's actions on them. The model holds the control values in fields_, the server's database
 * list and the accepted string; setters update fields_ and mostly emit changed(). A process-wide
 * remembered() copy is written whenever rememberedString builds a server string. The constructor
 * restores that copy when the stored string names the local file. Slow steps run inside BusyScope,
 * and failures are reported through the shell's message boxes.
 */
#include "connection_dialog.h"

#include "shell/catalogue.h"
#include "shell/dialogs.h"
#include "store/audited_actions.h"
#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"

#include <QFileInfo>

namespace cvx {

namespace {

// A value the parser would split or trim is kept whole in double quotes.
QString quotedIfNeeded(const QString& value)
{
    // A value with no ";" and no quote, and with no outer spaces, passes bare. For example "a;b"
    // becomes "\"a;b\"", x"y becomes "\"x\"\"y\"", and " srv" is quoted because trimming would
    // change it.
    if (!value.contains(u';') && !value.contains(u'"') && value.trimmed() == value)
        return value;
    return u'"' + QString(value).replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
}

QString quoted(const QString& value)
{
    // Always quotes, so any password survives the parser whole.
    return u'"' + QString(value).replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
}

// The server part without the database: a server's catalogue is read from its
// maintenance database, and a new database is made from there.
ConnectionFields withoutDatabase(ConnectionFields f)
{
    // Takes its argument by value, so the caller's fields keep the database.
    f.database.clear();
    return f;
}

// What the dialog built its last server string with.
ConnectionFields& remembered()
{
    // Survives between dialogs of the same run.
    static ConnectionFields fields;
    return fields;
}

} // namespace

QString BuildConnectionString(const ConnectionFields& f)
{
    // The local file uses its stored string, or the default one, with none of the provider parts
    // below.
    if (f.kind == ConnectionKind::LocalFile)
        return f.localString.isEmpty() ? DefaultLocalConnectionString() : f.localString;
    // Example: PostgreSQL, user sa, password p, database db and server h:5432 give
    // "Provider=…;Persist Security Info=True;User ID=sa;Password=\"p\";Initial Catalog=db;Data
    // Source=h:5432;".
    QString s = f.kind == ConnectionKind::SqlServer ? QStringLiteral("Provider=%1;").arg(QLatin1String(SqlServerProvider))
                                                    : QStringLiteral("Provider=%1;").arg(QLatin1String(PostgreSqlProvider));
    // PostgreSQL knows no operating-system login here.
    if (f.serverLogin || f.kind == ConnectionKind::PostgreSql)
        s += QStringLiteral("Persist Security Info=True;User ID=") + quotedIfNeeded(f.user) + QStringLiteral(";Password=")
            + quoted(f.password) + u';';
    else
        s += QStringLiteral("Integrated Security=SSPI;Persist Security Info=False;");
    // An empty database leaves Initial Catalog out, which is how withoutDatabase yields a
    // server-only string.
    if (!f.database.isEmpty())
        s += QStringLiteral("Initial Catalog=") + quotedIfNeeded(f.database) + u';';
    s += QStringLiteral("Data Source=") + quotedIfNeeded(f.server) + u';';
    return s;
}

ConnectionFields FieldsOfConnectionString(const QString& cs)
{
    ConnectionFields f;
    // Every result carries a local string, so switching to the local file later still has one.
    f.localString = DefaultLocalConnectionString();
    if (cs.trimmed().isEmpty())
        return f;
    switch (EngineOf(cs)) {
    case DbEngine::LocalFile:
        f.kind = ConnectionKind::LocalFile;
        f.localString = cs;
        return f;
    case DbEngine::PostgreSql: {
        f.kind = ConnectionKind::PostgreSql;
        f.serverLogin = true;
        // Data Source is preferred. Otherwise Host and Port are joined, e.g. Host=h and Port=5433
        // give "h:5433", and an empty Port leaves just the host.
        f.server = ConnectionValue(cs, QStringLiteral("Data Source"));
        if (f.server.isEmpty()) {
            f.server = ConnectionValue(cs, QStringLiteral("Host"));
            const QString port = ConnectionValue(cs, QStringLiteral("Port"));
            if (!port.isEmpty())
                f.server += u':' + port;
        }
        // The user, password and database come from PostgreSqlAddress rather than from keys read
        // here.
        const PgAddress a = PostgreSqlAddress(cs);
        f.user = a.user;
        f.password = a.password;
        f.database = a.database;
        return f;
    }
    case DbEngine::SqlServer:
        f.kind = ConnectionKind::SqlServer;
        f.server = ConnectionValue(cs, QStringLiteral("Data Source"));
        // The mere presence of the Integrated Security key selects the operating-system login,
        // whatever its value.
        f.serverLogin = !HasConnectionKey(cs, QStringLiteral("Integrated Security"));
        f.user = ConnectionValue(cs, QStringLiteral("User ID"));
        f.password = ConnectionValue(cs, QStringLiteral("Password"));
        f.database = ConnectionValue(cs, QStringLiteral("Initial Catalog"));
        return f;
    }
    // Reached only for an engine value not handled above; the result is the local file with the
    // default string.
    return f;
}

bool ConnectionKindAvailable(ConnectionKind kind) { return kind != ConnectionKind::SqlServer; }

// ------------------------------------------------------------------ new database

void NewDatabaseModel::SetEnciphered(bool on)
{
    enciphered_ = on;
    // Unticking empties the password, so ticking again starts with no password.
    if (!on)
        password_.clear();
}

void NewDatabaseModel::SetPassword(const QString& password)
{
    // Typing is ignored while storage is plain.
    if (enciphered_)
        password_ = password;
}

// ------------------------------------------------------------------ the dialog

class ConnectionDialogModel::BusyScope {
public:
    // Copies the callback at construction, so a later change to busy does not affect an open
    // scope. An empty callback means no calls are made.
    explicit BusyScope(const ConnectionDialogModel& m) : busy_(m.busy)
    {
        if (busy_)
            busy_(true);
    }
    // Runs on every exit path, including early returns, so the wait cursor is always switched off
    // again.
    ~BusyScope()
    {
        if (busy_)
            busy_(false);
    }

private:
    std::function<void(bool)> busy_;
};

ConnectionDialogModel::ConnectionDialogModel(const QString& current, QObject* parent)
    : QObject(parent), fields_(FieldsOfConnectionString(current))
{
    const ConnectionFields& r = remembered();
    // Restores only when the stored choice is the local file and an earlier dialog of this run
    // remembered a server.
    if (fields_.kind == ConnectionKind::LocalFile && !r.server.isEmpty()) {
        fields_.server = r.server;
        fields_.serverLogin = r.serverLogin;
        fields_.user = r.user;
        fields_.password = r.password;
        fields_.database = r.database;
    }
    // The chosen database is seeded into the list, so it shows before the server is ever asked.
    if (!fields_.database.isEmpty())
        databases_ << fields_.database;
}

void ConnectionDialogModel::ForgetRemembered() { remembered() = ConnectionFields{}; }

QString ConnectionDialogModel::rememberedString() const
{
    // Although the method is const, it writes the process-wide copy. Local-file fields are never
    // remembered. The returned string includes the database.
    if (fields_.kind != ConnectionKind::LocalFile)
        remembered() = fields_;
    return ConnectionString();
}

bool ConnectionDialogModel::SetKind(ConnectionKind kind)
{
    if (!ConnectionKindAvailable(kind))
        return false;
    // The list and the chosen database are cleared only on a real change of kind. changed() is
    // emitted even when nothing changed.
    if (fields_.kind != kind) {
        fields_.kind = kind;
        // A server of another kind has other databases.
        databases_.clear();
        fields_.database.clear();
    }
    if (kind == ConnectionKind::PostgreSql)
        fields_.serverLogin = true;
    Q_EMIT changed();
    return true;
}

void ConnectionDialogModel::SetServer(const QString& server)
{
    if (fields_.server == server)
        return;
    fields_.server = server;
    Q_EMIT changed();
}

void ConnectionDialogModel::SetServerLogin(bool serverLogin)
{
    // Only SQL Server offers the operating-system login. Otherwise PostgreSQL forces the server
    // login, and the local file keeps its current value.
    if (!OsLoginEnabled())
        serverLogin = fields_.kind == ConnectionKind::PostgreSql ? true : fields_.serverLogin;
    fields_.serverLogin = serverLogin;
    Q_EMIT changed();
}

void ConnectionDialogModel::LoginFieldEntered()
{
    // Does nothing for the local file or when the server login is already chosen.
    if (!ServerControlsEnabled() || fields_.serverLogin)
        return;
    fields_.serverLogin = true;
    Q_EMIT changed();
}

// These two setters emit no changed().
void ConnectionDialogModel::SetUser(const QString& user) { fields_.user = user; }
void ConnectionDialogModel::SetPassword(const QString& password) { fields_.password = password; }

void ConnectionDialogModel::SetDatabase(const QString& database)
{
    if (fields_.database == database)
        return;
    fields_.database = database;
    Q_EMIT changed();
}

bool ConnectionDialogModel::ServerControlsEnabled() const { return fields_.kind != ConnectionKind::LocalFile; }
bool ConnectionDialogModel::OsLoginEnabled() const { return fields_.kind == ConnectionKind::SqlServer; }
bool ConnectionDialogModel::NewDatabaseEnabled() const { return ServerControlsEnabled(); }

QString ConnectionDialogModel::LocalFilePath() const
{
    return LocalDatabasePath(fields_.localString.isEmpty() ? DefaultLocalConnectionString() : fields_.localString);
}

bool ConnectionDialogModel::CompactEnabled() const { return QFileInfo(LocalFilePath()).isFile(); }

bool ConnectionDialogModel::ListDatabases()
{
    if (!ServerControlsEnabled())
        return false;
    BusyScope wait(*this);
    QString error;
    // Called only to remember the current fields before the slow request.
    rememberedString();
    const QStringList names = ListServerDatabases(BuildConnectionString(withoutDatabase(fields_)), &error);
    // Failure is judged by the error text, not by the returned list.
    if (!error.isEmpty()) {
        ShowMessageBox(Msg("errGettingSrvDBList") + QStringLiteral("\n\n") + error);
        return false;
    }
    databases_ = names;
    Q_EMIT changed();
    return true;
}

bool ConnectionDialogModel::Validate()
{
    // Only SQL Server requires a server and a database here; PostgreSQL goes straight to the
    // database check.
    if (fields_.kind == ConnectionKind::SqlServer && (fields_.server.trimmed().isEmpty() || fields_.database.isEmpty())) {
        ShowMessageBox(Msg("msgMustSelectSrvAndDB"));
        return false;
    }
    BusyScope wait(*this);
    return CheckDatabase(rememberedString());
}

bool ConnectionDialogModel::Test()
{
    if (!Validate())
        return false;
    ShowMessageBox(Msg("msgConnEstablished"));
    return true;
}

bool ConnectionDialogModel::Accept()
{
    // Cleared first, so a failed Accept leaves Result() empty.
    result_.clear();
    if (!Validate())
        return false;
    result_ = ConnectionString();
    return true;
}

bool ConnectionDialogModel::CreateNewDatabase(const AskNewDatabase& ask)
{
    if (!NewDatabaseEnabled())
        return false;
    // The database is cleared first, so the string names only the server where the new database is
    // made. This also emits changed().
    SetDatabase(QString());
    const QString cs = rememberedString();
    if (fields_.server.trimmed().isEmpty()) {
        ShowMessageBox(Msg("msgMustSelectSrv"));
        return false;
    }
    if (!TestConnection(cs))
        return false;
    std::optional<NewDatabaseRequest> request;
    // A blank name shows a message and asks again. A missing ask or a cancel ends with false.
    for (;;) {
        request = ask ? ask() : std::nullopt;
        if (!request)
            return false;
        if (!request->name.trimmed().isEmpty())
            break;
        ShowMessageBox(Msg("errMustSpecifyDBName"));
    }
    const QString name = request->name.trimmed();
    bool created = false;
    {
        BusyScope wait(*this);
        // A separate connection used only for the creation, closed before the busy scope ends.
        TpSQLConnection server(QStringLiteral("conNewDatabase"));
        server.ConnectionString = cs;
        server.LoginPrompt = false;
        created = CreateDatabase(server, name, request->password, fields_.kind == ConnectionKind::PostgreSql);
        server.Close();
    }
    if (!created) {
        ShowMessageBox(Msg("errCreatingDB"));
        return false;
    }
    // The list is read again. If that fails or lacks the new name, the name is added by hand so
    // SetDatabase can select it.
    ListDatabases();
    if (!databases_.contains(name))
        databases_ << name;
    SetDatabase(name);
    ShowMessageBox(Msg("msgDBCreated"));
    return true;
}

bool ConnectionDialogModel::CompactLocalFile()
{
    QString error;
    bool ok = false;
    const QString cs = fields_.localString.isEmpty() ? DefaultLocalConnectionString() : fields_.localString;
    // The size before compaction, recorded in the audit entry together with the size after.
    const qint64 before = QFileInfo(LocalDatabasePath(cs)).size();
    {
        BusyScope wait(*this);
        ok = CompactLocalDatabase(cs, &error);
    }
    // The audit entry is written only after a successful compaction, under the program's own
    // actor.
    if (ok)
        RecordAuditAt(cs, ProgramActor(), {DatabaseCompactEntry(cs, before, QFileInfo(LocalDatabasePath(cs)).size())});
    if (ok)
        ShowMessageBox(Msg("msgMDBCompactedSuccesfully"));
    else
        ShowMessageBox(Fmt("errMDBCompactingFailed", error));
    return ok;
}

} // namespace cvx
