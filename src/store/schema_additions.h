#pragma once
// Tables and settings added after schema version 27. The tables and columns of version
// 27 stay as they are, so every reader of that version keeps working; each addition
// carries its own version key in Global_settings and its own upgrade steps, run by the
// same check that runs the base upgrade (start sequence, --check-database,
// --upgrade-database), on every engine. Each step is safe to run again.

#include <QByteArray>
#include <QString>

namespace cvx {

class TpSQLConnection;

// The authenticated instance link: the installation key and the legacy-peer setting.
inline const QString LinkAuthVersionKey = QStringLiteral("Link_auth_Version");
inline constexpr int CurrentLinkAuthVersion = 1;

// Accounts and roles: the table Users.
inline const QString UsersVersionKey = QStringLiteral("Users_Version");
inline constexpr int CurrentUsersVersion = 1;

// Global_settings keys of the instance link.
inline const QString InstallationKeySetting = QStringLiteral("Installation_key");
inline const QString LegacyPeersSetting = QStringLiteral("Link_legacy_peers");

// The stored version of one addition; absent or not a number counts as 0.
int StoredAdditionVersion(TpSQLConnection& connection, const QString& versionKey);

// Brings every addition to its current version. False when a step failed (logged); the
// addition's version then stays where it was, so the next check tries again.
bool UpgradeAdditions(TpSQLConnection& connection);
// Only the alarms' additions (alarms, escalation), by the same steps: for an import into
// a database the start has not upgraded yet, whose events must say what they ask for.
bool UpgradeAlarmAdditions(TpSQLConnection& connection);

// A table definition with the parts that differ between engines marked: %ID% becomes
// the engine's auto-numbered integer primary key.
QString AdditionDdl(TpSQLConnection& connection, QString text);

// The installation key as stored (lower-case hex); empty when there is none.
QByteArray ReadInstallationKey(TpSQLConnection& connection);

} // namespace cvx
