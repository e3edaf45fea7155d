#pragma once
// Key-value settings: Global_settings (shared by every instance) and User_settings (per
// operating-system user). Values are text; booleans are written "-1" and "0".

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

namespace cvx {

class TpSQLConnection;
class AuditBatch;
struct AuditActor;

// Cfg_value of the key; empty when there is no row or on error (logged
// "errReadingGlobalSettingsIs").
QString ReadGlobalSetting(TpSQLConnection& connection, const QString& key);
// Updates the key's row or inserts one; the value is bound, stored as given, except
// that backslashes are doubled where BackslashesDoubledOn says so.
void WriteGlobalSetting(TpSQLConnection& connection, const QString& key, const QString& value);

// Within an audited change: writes the key when its value differs, one audit row
// (secrets as "changed"). *changed, when given, tells whether it did.
bool PutGlobalSetting(AuditBatch& batch, const QString& key, const QString& value, QString* error,
                      bool* changed = nullptr);
// Writes the values a person saved as one audited change: all or none.
bool WriteGlobalSettingsAudited(TpSQLConnection& connection, const AuditActor& actor, const QDateTime& nowUtc,
                                const QList<QPair<QString, QString>>& values, QString* error);

// True only for the old "Provider=PGNP" form of a PostgreSQL connection string with the
// "CHANGE_POSTGRE_BSS" switch on.
bool BackslashesDoubledOn(const QString& connectionString);

// Rows of the current user (ShellState UserId). Reading gives empty text without a
// database connection.
QString ReadUserSetting(TpSQLConnection& connection, const QString& key);
void WriteUserSetting(TpSQLConnection& connection, const QString& key, const QString& value,
                      bool deleteFirst);
// Deletes every row of the current user.
void ClearUserSettings(TpSQLConnection& connection);

// "-1"/"0".
QString BoolSettingText(bool value);
// True for any non-zero number or the word true; the default for empty text.
bool SettingAsBool(const QString& text, bool defaultValue);
// The number, or the default for empty or non-numeric text.
int SettingAsInt(const QString& text, int defaultValue);

} // namespace cvx
