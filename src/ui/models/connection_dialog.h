#pragma once
// The behaviour of the dialog "Kapcsolódás az adatforráshoz" without the window: the
// choice of the database (the local database file or a PostgreSQL server; SQL Server is
// known but this build has no driver for it), which controls that choice enables, the
// connection string built from the controls and read back from a stored one, the
// server's database list, the test and the final check (with the upgrade offer), a new
// empty server database, and the compaction of the local file. Message boxes go through
// the shell's dialogs, so tests answer them.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace cvx {

enum class ConnectionKind { LocalFile, SqlServer, PostgreSql };

// What the controls hold.
struct ConnectionFields {
    ConnectionKind kind = ConnectionKind::LocalFile;
    QString localString;     // the local file's connection string (the program's own form)
    QString server;          // "host" or "host:port"
    bool serverLogin = false; // false: the operating-system login
    QString user;
    QString password;
    QString database;
};

// The connection string of the controls. The local file: its own string; a server:
// "Provider=...;" then either the server login (user and the password in double quotes)
// or the operating-system login, the database when one is chosen, the server last.
QString BuildConnectionString(const ConnectionFields& fields);
// The controls a stored connection string gives (empty: the local file beside the
// configuration file).
ConnectionFields FieldsOfConnectionString(const QString& connectionString);
// This build reaches the local file and PostgreSQL; SQL Server needs a driver it lacks.
bool ConnectionKindAvailable(ConnectionKind kind);

// What the new-database dialog returns.
struct NewDatabaseRequest {
    QString name;
    QString password; // empty: the data are stored plain
};

// The new-database dialog: the name, and the password only with enciphered storage.
class NewDatabaseModel {
public:
    QString name = QStringLiteral("Corvalux");
    bool PasswordEnabled() const { return enciphered_; }
    bool Enciphered() const { return enciphered_; }
    // Unticking empties the password.
    void SetEnciphered(bool on);
    QString Password() const { return password_; }
    void SetPassword(const QString& password);
    NewDatabaseRequest Result() const { return {name.trimmed(), enciphered_ ? password_ : QString()}; }

private:
    bool enciphered_ = false;
    QString password_;
};

class ConnectionDialogModel : public QObject {
    Q_OBJECT
public:
    // Opens on the choice the stored connection string names. Server, user, password and
    // database the dialog last built a string with (in this run) come back while the
    // stored choice is the local file, so a user who cancelled finds them again.
    explicit ConnectionDialogModel(const QString& current = QString(), QObject* parent = nullptr);
    // Forgets what earlier dialogs of this run remembered.
    static void ForgetRemembered();

    const ConnectionFields& Fields() const { return fields_; }
    // A kind this build cannot use is refused (false).
    bool SetKind(ConnectionKind kind);
    void SetServer(const QString& server);
    // Ignored where the kind forces the server login.
    void SetServerLogin(bool serverLogin);
    // Clicking into the user name or the password selects the server login.
    void LoginFieldEntered();
    void SetUser(const QString& user);
    void SetPassword(const QString& password);
    void SetDatabase(const QString& database);

    // Enabling.
    bool ServerControlsEnabled() const;     // server, login choice, user, password, database list
    bool OsLoginEnabled() const;            // the operating-system login (SQL Server only)
    bool NewDatabaseEnabled() const;
    bool CompactEnabled() const;            // the local file exists
    QString LocalFilePath() const;

    // Builds the string from the controls.
    QString ConnectionString() const { return BuildConnectionString(fields_); }
    QStringList Databases() const { return databases_; }
    // Reads the server's databases into the list; "errGettingSrvDBList" on failure.
    bool ListDatabases();
    // The check of "Kapcsolódás" and of the test button: SQL Server needs a server and a
    // database; then the database check, which offers the upgrade of an older database.
    bool Validate();
    // The test button: "msgConnEstablished" after a passed check.
    bool Test();
    // "Kapcsolódás": the dialog may close with Result() only when this gives true.
    bool Accept();
    QString Result() const { return result_; }

    // "Új, üres adatbázis készítése...": ask gives the name and password, nullopt when
    // cancelled; it is asked again after an empty name.
    using AskNewDatabase = std::function<std::optional<NewDatabaseRequest>()>;
    bool CreateNewDatabase(const AskNewDatabase& ask);
    // Compacts the local database file, with its message.
    bool CompactLocalFile();

    // The wait cursor around the slow steps (true: on).
    std::function<void(bool)> busy;

Q_SIGNALS:
    void changed();

private:
    class BusyScope;
    QString rememberedString() const;
    ConnectionFields fields_;
    QStringList databases_;
    QString result_;
};

} // namespace cvx
