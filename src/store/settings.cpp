/*
 * Stores application settings as text rows: shared ones in Global_settings and per-user ones in
 * User_settings under the shell's current user id, with keys and values passed as bound
 * parameters. Plain global writes count the key's rows and then update or insert; the audited path
 * does the same inside an AuditBatch, skips values that have not changed and records each change
 * for the trail. On connections where BackslashesDoubledOn holds, global writes double backslashes
 * first. Reads return empty text for both a missing key and a failure, and the conversion helpers
 * turn stored text into booleans and integers with a caller's default.
 */
#include "store/settings.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/audit_trail.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

namespace cvx {

// Returns an empty string both for a missing key and after a failed query, which it logs, so
// callers cannot tell either case from a stored empty value.
QString ReadGlobalSetting(TpSQLConnection& connection, const QString& key)
{
    TpSQLQuery q(&connection, QStringLiteral("SELECT Cfg_value FROM Global_settings WHERE Cfg_key=:key"));
    q.SetParam(QStringLiteral("key"), key);
    QString error;
    if (!q.Open(&error)) {
        LogLine(Fmt("errReadingGlobalSettingsIs", error));
        return QString();
    }
    return q.Eof() ? QString() : q.Value(0).toString();
}

bool BackslashesDoubledOn(const QString& connectionString)
{
    // Only the old OLE DB provider pasted values into the statement, where its server read
    // a backslash as an escape. Our statements bind the value, so doubling here would store
    // a second backslash, and one more at every later save of the same text.
    return shellState().CHANGE_POSTGRE_BSS
        && connectionString.contains(QStringLiteral("Provider=PGNP"), Qt::CaseInsensitive);
}

// Doubles backslashes only where BackslashesDoubledOn holds, so a\b is stored as a\\b there and
// unchanged elsewhere.
void WriteGlobalSetting(TpSQLConnection& connection, const QString& key, const QString& value)
{
    QString v = value;
    if (BackslashesDoubledOn(connection.ConnectionString))
        v.replace(u'\\', QStringLiteral("\\\\"));
    // Counts rows with the key, then updates if there is one and inserts otherwise; if the count
    // fails, it logs the error and writes nothing.
    TpSQLQuery q(&connection, QStringLiteral("SELECT COUNT(*) FROM Global_settings WHERE Cfg_key=:key"));
    q.SetParam(QStringLiteral("key"), key);
    QString error;
    if (!q.Open(&error)) {
        LogLine(QStringLiteral("%1 %2").arg(Msg("errWritingGlobalSettings"), error), true);
        return;
    }
    const bool exists = !q.Eof() && q.Value(0).toLongLong() > 0;
    q.Close();
    const SqlParams params{{QStringLiteral("value"), v}, {QStringLiteral("key"), key}};
    if (exists)
        ExecuteSql(connection, QStringLiteral("UPDATE Global_settings SET Cfg_value =:value WHERE Cfg_key=:key"),
                   Msg("errWritingGlobalSettings"), params);
    else
        ExecuteSql(connection,
                   QStringLiteral("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES (:key,:value)"),
                   Msg("errWritingGlobalSettings"), params);
}

// Sets *changed to false first, so every early return leaves it false. Returns true without
// writing or recording anything when the stored value already equals the value to write; on
// failure, error receives the query or command error.
bool PutGlobalSetting(AuditBatch& batch, const QString& key, const QString& value, QString* error, bool* changed)
{
    if (changed)
        *changed = false;
    TpSQLConnection& c = batch.connection();
    TpSQLQuery q(&c, QStringLiteral("SELECT Cfg_value FROM Global_settings WHERE Cfg_key=:key"));
    q.Logged = false;
    q.SetParam(QStringLiteral("key"), key);
    if (!q.Open(error))
        return false;
    const bool exists = !q.Eof();
    const QVariant old = exists ? q.Value(0) : QVariant();
    q.Close();
    QString v = value;
    if (BackslashesDoubledOn(c.ConnectionString))
        v.replace(u'\\', QStringLiteral("\\\\"));
    // The comparison uses the doubled form, because that is what an earlier write on the same
    // connection stored; a null stored value always counts as changed.
    if (exists && !old.isNull() && old.toString() == v)
        return true;
    TpSQLCommand cmd(&c, exists ? QStringLiteral("UPDATE Global_settings SET Cfg_value =:value WHERE Cfg_key=:key")
                                : QStringLiteral("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES (:key,:value)"));
    // A secret's value stays out of the SQL log as it stays out of the trail.
    cmd.Logged = !IsSecretField(key);
    cmd.SetParam(QStringLiteral("value"), v);
    cmd.SetParam(QStringLiteral("key"), key);
    // Nothing is recorded when the command fails. On success, the trail gets the value as passed
    // in, not the doubled text that was written.
    if (!cmd.Execute(nullptr, error))
        return false;
    // The key is the field: a secret's name ("SMTP_Password") keeps its value out.
    batch.RecordField(exists ? QStringLiteral("update") : QStringLiteral("insert"), QStringLiteral("Global_settings"),
                      key, key, key, old, value);
    if (changed)
        *changed = true;
    return true;
}

// Writes each pair through PutGlobalSetting inside one RunAudited call and stops at the first
// failure, returning false with its error; later pairs are not attempted.
bool WriteGlobalSettingsAudited(TpSQLConnection& connection, const AuditActor& actor, const QDateTime& nowUtc,
                                const QList<QPair<QString, QString>>& values, QString* error)
{
    return RunAudited(
        connection, actor, nowUtc,
        [&](AuditBatch& b, QString* e) {
            for (const auto& [key, value] : values)
                if (!PutGlobalSetting(b, key, value, e))
                    return false;
            return true;
        },
        error);
}

// Returns empty without querying while the shell reports no connection. Otherwise it reads the
// current user's value, giving empty for a missing key or a logged failure.
QString ReadUserSetting(TpSQLConnection& connection, const QString& key)
{
    if (!shellState().DbConnected)
        return QString();
    TpSQLQuery q(&connection, QStringLiteral("SELECT Cfg_value FROM   User_settings WHERE ((User_id=:user) AND "
                                             "       (Cfg_key=:key))"));
    q.SetParam(QStringLiteral("user"), shellState().UserId);
    q.SetParam(QStringLiteral("key"), key);
    QString error;
    if (!q.Open(&error)) {
        LogLine(Fmt("errReadingUserSettingsIs", error));
        return QString();
    }
    return q.Eof() ? QString() : q.Value(0).toString();
}

// Without deleteFirst, a second row for the same user and key can be added, and ReadUserSetting
// then returns whichever row the query yields first.
void WriteUserSetting(TpSQLConnection& connection, const QString& key, const QString& value, bool deleteFirst)
{
    const QString user = shellState().UserId;
    if (deleteFirst)
        ExecuteSql(connection, QStringLiteral("DELETE FROM User_settings WHERE ((User_id=:user) AND (cfg_key=:key))"),
                   Msg("errClearingUserSettings"), {{QStringLiteral("user"), user}, {QStringLiteral("key"), key}});
    ExecuteSql(connection,
               QStringLiteral("INSERT INTO User_settings (User_id, Cfg_key, Cfg_value) VALUES (:user,:key,:value)"),
               Msg("errWritingUserSettings"),
               {{QStringLiteral("user"), user}, {QStringLiteral("key"), key}, {QStringLiteral("value"), value}});
}

// Deletes every setting of the current user, and only that user's settings.
void ClearUserSettings(TpSQLConnection& connection)
{
    ExecuteSql(connection, QStringLiteral("DELETE FROM User_settings WHERE User_id=:user"),
               Msg("errClearingUserSettings"), {{QStringLiteral("user"), shellState().UserId}});
}

QString BoolSettingText(bool value) { return value ? QStringLiteral("-1") : QStringLiteral("0"); }

// Blank text gives the default. Any number is true unless it is zero, so -1, 1 and 2.5 are true.
// Other text is true only when it reads true in any letter case, so yes is false.
bool SettingAsBool(const QString& text, bool defaultValue)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return defaultValue;
    bool ok = false;
    const double n = t.toDouble(&ok);
    if (ok)
        return n != 0;
    return t.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0;
}

// Surrounding blanks are ignored; text that is not a whole number, such as 1.5 or an empty string,
// gives the default.
int SettingAsInt(const QString& text, int defaultValue)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    return ok ? n : defaultValue;
}

} // namespace cvx
