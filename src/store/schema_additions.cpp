/*
 * Brings optional schema additions up to date, each tracked by its own version number in
 * Global_settings. upgrade walks a list of additions, reads each stored version and calls that
 * addition's step function once per missing version, writing the new number after each success.
 * Each step function picks its work from the version it starts at. UpgradeAdditions and
 * UpgradeAlarmAdditions differ only in which additions they list, and the list order is the run
 * order. AdditionDdl lets one CREATE TABLE text serve every engine.
 */
#include "store/schema_additions.h"

#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "store/master_lease.h"
#include "store/measure_rollup.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/web_sessions.h"

#include <openssl/rand.h>

namespace cvx {

namespace {

// 32 random bytes as hex, so 64 characters. The result is empty when the generator fails, which
// linkAuthStep1 treats as a failed step.
QByteArray randomKey()
{
    QByteArray raw(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size())) != 1)
        return QByteArray();
    return raw.toHex();
}

// 0 -> 1: every installation gets a random key that its masters and clients prove to
// each other. A database an older program has already recorded into (it registered its
// master before this step ever ran) may still have clients of that program: they keep
// their values (never relays or polls) until the installer turns that off. A new
// installation starts without them.
bool linkAuthStep1(TpSQLConnection& c)
{
    // An existing key is never replaced, so running the step again keeps it.
    if (ReadInstallationKey(c).isEmpty()) {
        const QByteArray key = randomKey();
        if (key.isEmpty())
            return false;
        WriteGlobalSetting(c, InstallationKeySetting, QString::fromLatin1(key));
        // Reading the key back confirms the write took effect before the key is logged as created.
        if (ReadInstallationKey(c).isEmpty())
            return false;
        LogLine(Msg("msgInstallationKeyCreated"), true);
    }
    // Only an empty setting is filled: true when Master_apps_IP holds any text, false otherwise. A
    // value that is already set is kept.
    if (ReadGlobalSetting(c, LegacyPeersSetting).trimmed().isEmpty())
        WriteGlobalSetting(c, LegacyPeersSetting,
                           BoolSettingText(!ReadGlobalSetting(c, QStringLiteral("Master_apps_IP")).trimmed().isEmpty()));
    return true;
}

} // namespace

QString AdditionDdl(TpSQLConnection& c, QString text)
{
    switch (c.Engine()) {
    case DbEngine::LocalFile:
        text.replace(QStringLiteral("%ID%"), QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT"));
        break;
    case DbEngine::PostgreSql:
        text.replace(QStringLiteral("%ID%"), QStringLiteral("serial PRIMARY KEY"));
        break;
    case DbEngine::SqlServer:
        text.replace(QStringLiteral("%ID%"), QStringLiteral("int IDENTITY(1,1) PRIMARY KEY"));
        break;
    }
    return text;
}

namespace {

QString ddl(TpSQLConnection& c, const QString& text) { return AdditionDdl(c, text); }

// Compared case-insensitively, so users and Users count as the same table.
bool hasTable(TpSQLConnection& c, const QString& name) { return c.Tables().contains(name, Qt::CaseInsensitive); }

// 0 -> 1: the accounts. Times are ISO-8601 UTC text, the same on every engine.
bool usersStep1(TpSQLConnection& c)
{
    // An existing table counts as done, which lets the step run again.
    if (hasTable(c, QStringLiteral("Users")))
        return true;
    // The step succeeds only when ExecuteSql returns 0.
    return ExecuteSql(c,
                      ddl(c, QStringLiteral("CREATE TABLE Users (User_id %ID%, User_name varchar(64) NOT NULL UNIQUE, "
                                            "Full_name varchar(200), Role varchar(20) NOT NULL, "
                                            "Password_hash varchar(255) NOT NULL, Created varchar(32), "
                                            "Last_login varchar(32), Failed_attempts integer NOT NULL DEFAULT 0, "
                                            "Locked_until varchar(32), Must_change_password smallint NOT NULL DEFAULT 0, "
                                            "Disabled smallint NOT NULL DEFAULT 0)")),
                      Msg("errUpdatingDB"))
        == 0;
}

bool usersSteps(TpSQLConnection& c, int from)
{
    if (from < 1)
        return usersStep1(c);
    return true;
}

// versionKey refers to one of the namespace-scope key strings rather than a copy. step receives
// the version it starts from.
struct Addition {
    const QString& versionKey;
    int current;
    bool (*step)(TpSQLConnection&, int from);
};

bool linkAuthSteps(TpSQLConnection& c, int from)
{
    if (from < 1)
        return linkAuthStep1(c);
    return true;
}

bool alarmSteps(TpSQLConnection& c, int from)
{
    if (from < 1)
        return CreateAlarmTables(c);
    if (from < 2)
        return CreateAlarmFilterIndexes(c);
    if (from < 3)
        return AddRetrospectiveSwitch(c);
    return true;
}

bool escalationSteps(TpSQLConnection& c, int from)
{
    if (from < 1)
        return CreateEscalationTables(c);
    return true;
}

bool webConsoleSteps(TpSQLConnection& c, int from)
{
    if (from < 1)
        return CreateWebConsoleTables(c);
    return true;
}

bool leaseSteps(TpSQLConnection& c, int from)
{
    if (from < 1)
        return CreateLeaseTables(c);
    if (from < 2)
        return CreateLeaseRunTables(c);
    return true;
}

bool rollupSteps(TpSQLConnection& c, int from)
{
    if (from < 1)
        return CreateRollupTables(c);
    // Versions 1 and 2 both run UpgradeRollupTables, once for each missing version. For example,
    // going from 1 to 3 calls it at 1 and again at 2.
    if (from < 3)
        return UpgradeRollupTables(c);
    return true;
}

bool auditSteps(TpSQLConnection& c, int from)
{
    if (from < 1)
        return CreateAuditTable(c);
    return true;
}

} // namespace

int StoredAdditionVersion(TpSQLConnection& connection, const QString& versionKey)
{
    bool ok = false;
    const int v = ReadGlobalSetting(connection, versionKey).trimmed().toInt(&ok);
    // Absent, non-numeric, zero or negative values all give 0. For example, " 3 " gives 3, while
    // "x" or "-2" gives 0.
    return ok && v > 0 ? v : 0;
}

namespace {

bool upgrade(TpSQLConnection& connection, std::initializer_list<Addition> additions)
{
    bool all = true;
    for (const Addition& a : additions) {
        int v = StoredAdditionVersion(connection, a.versionKey);
        // Steps go one at a time so that a failure keeps the version of the last
        // step that succeeded.
        while (v < a.current) {
            // On failure the stored version stays at v. The loop then moves on to the next
            // addition instead of stopping the whole list.
            if (!a.step(connection, v)) {
                LogLine(Fmt("errAdditionUpgradeFailed", a.versionKey, v), true);
                all = false;
                break;
            }
            ++v;
            // Written after each step, so a later failure leaves the version of the last completed
            // step. For example, with stored 0, current 3 and a failing second step, version 1 is
            // kept.
            WriteGlobalSetting(connection, a.versionKey, QString::number(v));
        }
    }
    return all;
}

} // namespace

bool UpgradeAdditions(TpSQLConnection& connection)
{
    // Runs in this order, and a failure in one addition does not stop the ones after it; the
    // result is false if any failed.
    return upgrade(connection, {
                                   {LinkAuthVersionKey, CurrentLinkAuthVersion, linkAuthSteps},
                                   {UsersVersionKey, CurrentUsersVersion, usersSteps},
                                   {AuditVersionKey, CurrentAuditVersion, auditSteps},
                                   {AlarmVersionKey, CurrentAlarmVersion, alarmSteps},
                                   {EscalationVersionKey, CurrentEscalationVersion, escalationSteps},
                                   {WebConsoleVersionKey, CurrentWebConsoleVersion, webConsoleSteps},
                                   {LeaseVersionKey, CurrentLeaseVersion, leaseSteps},
                                   {RollupVersionKey, CurrentRollupVersion, rollupSteps},
                               });
}

bool UpgradeAlarmAdditions(TpSQLConnection& connection)
{
    // Listed in the same relative order as in UpgradeAdditions, so alarms come before escalation
    // either way.
    return upgrade(connection, {
                                   {AlarmVersionKey, CurrentAlarmVersion, alarmSteps},
                                   {EscalationVersionKey, CurrentEscalationVersion, escalationSteps},
                               });
}

// Trimmed and converted as Latin-1, matching the hex text that linkAuthStep1 writes.
QByteArray ReadInstallationKey(TpSQLConnection& connection)
{
    return ReadGlobalSetting(connection, InstallationKeySetting).trimmed().toLatin1();
}

} // namespace cvx
