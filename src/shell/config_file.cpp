/*
 * Reads and writes groups of keys in the ini file at AppPaths::iniPath(). Each function opens its
 * own TCreateMissingValuesIni for just one call, so no file handle or cached value outlives a
 * call. Readers copy values into ShellState, small value structs or return values, and the writers
 * put them back. Keys sit in the OTHERS, CONNECTION and LOG sections. Numbered entries sit in
 * INTERFACES and SENSORS and are read one number at a time until an entry's name is missing or
 * empty.
 */
#include "config_file.h"

#include "app_paths.h"
#include "catalogue.h"
#include "interface_language.h"
#include "ini_file.h"
#include "logs.h"
#include "shell_state.h"

#include <QFile>

namespace cvx {

namespace {
// The one-instance and language keys use the lowercase section name below; every other OTHERS key
// uses this upper-case one.
const QString OTHERS = QStringLiteral("OTHERS");
const QString others = QStringLiteral("others");
const QString CONNECTION = QStringLiteral("CONNECTION");
const QString LOG = QStringLiteral("LOG");
} // namespace

StartupValues ReadStartupValues()
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    StartupValues v;
    v.oneInstanceAllowed = ini.ReadBool(others, QStringLiteral("one_instance_allowed"), true);
    // A new installation speaks the user's language; a chosen one is never changed.
    if (!ini.ValueExists(others, QStringLiteral("LANGUAGE_ID")))
        v.languageId = LanguageOfEnvironment(QFile::exists(AppPaths::besideProgram(QStringLiteral("en.lng"))));
    // When the key is missing, the environment-derived id above is the default this read returns.
    // When the key is present, the stored id wins and the StartupValues default of 1038 is never
    // used.
    v.languageId = ini.ReadInteger(others, QStringLiteral("LANGUAGE_ID"), v.languageId);
    v.clientMode = ini.ReadBool(OTHERS, QStringLiteral("CLIENTMODE"), false);
    return v;
}

QString ReadConnectionAndOthers(ShellState& s)
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    // Empty when no connection string is set. It is handed back to the caller rather than stored
    // in ShellState.
    const QString connection = ini.ReadString(CONNECTION, QStringLiteral("CONNECTION_STRING"), QString());
    s.ForcedClientMode = ini.ReadBool(OTHERS, QStringLiteral("CLIENTMODE"), false);
    s.INACTIVITY_FACTOR = ini.ReadInteger(OTHERS, QStringLiteral("INACTIVITY_FACTOR"), 2);
    // Logged right after the read, so the log shows the value in force, default included.
    LogLine(Fmt("msgInactivityConstantIs", s.INACTIVITY_FACTOR), true);
    s.TCPIP_PORT = ini.ReadInteger(OTHERS, QStringLiteral("TCPIP_PORT"), 11110);
    LogLine(Fmt("msgSocketPortNumberIs", s.TCPIP_PORT), true);
    s.SERVER_HOST = ini.ReadString(OTHERS, QStringLiteral("SERVER_HOST"), QString());
    s.VALIDITY_CHECK = ini.ReadBool(OTHERS, QStringLiteral("VALIDITY_CHECK"), false);
    s.CHANGE_POSTGRE_BSS = ini.ReadBool(OTHERS, QStringLiteral("CHANGE_POSTGRE_BSS"), true);
    s.Restart_everything_interval_minutes
        = ini.ReadInteger(OTHERS, QStringLiteral("Restart_everything_interval_minutes"), 3600000);
    s.White_background_on_graphs = ini.ReadBool(OTHERS, QStringLiteral("White_background_on_graphs"), false);
    s.UseVBTWAddresses = ini.ReadBool(OTHERS, QStringLiteral("UseVBTWAddresses"), false);
    s.DevHub_kliens = ini.ReadBool(OTHERS, QStringLiteral("DevHub_kliens"), false);
    // These two results are discarded. The reads only make sure the keys exist with their defaults
    // for ReadListenAddress and ReadJustInstalled.
    ini.ReadString(OTHERS, QStringLiteral("LISTEN_ADDRESS"), QString());
    ini.ReadBool(OTHERS, QStringLiteral("JUST_INSTALLED"), false);
    return connection;
}

QString ReadServerHost()
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    return ini.ReadString(OTHERS, QStringLiteral("SERVER_HOST"), QString());
}

QString ReadListenAddress()
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    return ini.ReadString(OTHERS, QStringLiteral("LISTEN_ADDRESS"), QString()).trimmed();
}

int ReadLanguageId(int defaultValue)
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    return ini.ReadInteger(others, QStringLiteral("LANGUAGE_ID"), defaultValue);
}

void WriteLanguageId(int languageId)
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    ini.WriteInteger(others, QStringLiteral("LANGUAGE_ID"), languageId);
}

bool ReadClientMode()
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    return ini.ReadBool(OTHERS, QStringLiteral("CLIENTMODE"), false);
}

bool ReadJustInstalled()
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    return ini.ReadBool(OTHERS, QStringLiteral("JUST_INSTALLED"), false);
}

void ClearJustInstalled()
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    // Writes false rather than removing the key, so ReadJustInstalled returns false from then on.
    ini.WriteBool(OTHERS, QStringLiteral("JUST_INSTALLED"), false);
}

void WriteConnectionString(const QString& connectionString)
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    ini.WriteString(CONNECTION, QStringLiteral("CONNECTION_STRING"), connectionString);
}

ReplicaSettings ReadReplicaSettings()
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    ReplicaSettings r;
    r.connectionString = ini.ReadString(CONNECTION, QStringLiteral("REPLICA_CONNECTION_STRING"), QString()).trimmed();
    // The default passed in is the struct's own 60, so a missing key yields 60.
    r.maxLagSeconds = ini.ReadInteger(CONNECTION, QStringLiteral("REPLICA_MAX_LAG_SECONDS"), r.maxLagSeconds);
    // Zero or a negative lag also falls back to 60; for example, REPLICA_MAX_LAG_SECONDS=0 gives
    // 60.
    if (r.maxLagSeconds <= 0)
        r.maxLagSeconds = ReplicaSettings().maxLagSeconds;
    return r;
}

void ReadLogSwitches(ShellState& s)
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    s.LOG_SQL = ini.ReadBool(LOG, QStringLiteral("LOG_SQL"), false);
    s.LOG_SENSOR_SETTINGS = ini.ReadBool(LOG, QStringLiteral("LOG_SENSOR_SETTINGS"), false);
    s.LOG_EVENTS = ini.ReadBool(LOG, QStringLiteral("LOG_EVENTS"), false);
    s.LOG_COMM = ini.ReadBool(LOG, QStringLiteral("LOG_COMM"), false);
    s.LOG_POLL = ini.ReadBool(LOG, QStringLiteral("LOG_POLL"), false);
}

void WriteLogSwitches(const ShellState& s)
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    // Writes the same five keys that ReadLogSwitches reads, so a read followed by a write leaves
    // the file's values unchanged.
    ini.WriteBool(LOG, QStringLiteral("LOG_SQL"), s.LOG_SQL);
    ini.WriteBool(LOG, QStringLiteral("LOG_SENSOR_SETTINGS"), s.LOG_SENSOR_SETTINGS);
    ini.WriteBool(LOG, QStringLiteral("LOG_EVENTS"), s.LOG_EVENTS);
    ini.WriteBool(LOG, QStringLiteral("LOG_COMM"), s.LOG_COMM);
    ini.WriteBool(LOG, QStringLiteral("LOG_POLL"), s.LOG_POLL);
}

int ReadServiceStartDelaySecs()
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    // The delay is 20 seconds when the key is absent.
    return ini.ReadInteger(OTHERS, QStringLiteral("ServiceStartDelaySecs"), 20);
}

bool ReadIniInterface(int n, IniInterfaceEntry* out)
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    const QString section = QStringLiteral("INTERFACES");
    // For n = 3 the keys are INTERFACE3_NAME, INTERFACE3_TIPUS, INTERFACE3_PORT and so on.
    const QString p = QStringLiteral("INTERFACE%1_").arg(n);
    // Only the name is probed: the list must not grow a default entry at its end.
    if (!ini.ValueExists(section, p + QStringLiteral("NAME")))
        return false;
    IniInterfaceEntry e;
    e.number = n;
    e.name = ini.ReadString(section, p + QStringLiteral("NAME"), QString());
    // A name that is present but blank also counts as the end of the list.
    if (e.name.isEmpty())
        return false;
    e.serverType = ini.ReadInteger(section, p + QStringLiteral("TIPUS"), 2);
    e.protocol = ini.ReadInteger(section, p + QStringLiteral("PROTOKOL"), 1);
    e.port = ini.ReadInteger(section, p + QStringLiteral("PORT"), 1001);
    e.baud = ini.ReadInteger(section, p + QStringLiteral("BAUD"), 115200);
    e.ip = ini.ReadString(section, p + QStringLiteral("IP"), QString());
    e.address = ini.ReadInteger(section, p + QStringLiteral("ADDRESS"), 1);
    e.interval = ini.ReadInteger(section, p + QStringLiteral("INTERVAL"), 6000);
    if (e.serverType == 4)
        e.ip.clear(); // a serial bridge has no host
    *out = e;
    return true;
}

bool ReadIniSensor(int n, IniSensorEntry* out)
{
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    const QString section = QStringLiteral("SENSORS");
    // Same scheme as ReadIniInterface: SENSOR<n>_NAME is probed first, then the other SENSOR<n>_
    // keys are read.
    const QString p = QStringLiteral("SENSOR%1_").arg(n);
    if (!ini.ValueExists(section, p + QStringLiteral("NAME")))
        return false;
    IniSensorEntry e;
    e.number = n;
    e.name = ini.ReadString(section, p + QStringLiteral("NAME"), QString());
    if (e.name.isEmpty())
        return false;
    // Holds the number of an interface as ReadIniInterface numbers them, 1 by default.
    e.interfaceNumber = ini.ReadInteger(section, p + QStringLiteral("INTERFACE"), 1);
    e.type = ini.ReadInteger(section, p + QStringLiteral("TYPE"), 4);
    e.address = ini.ReadInteger(section, p + QStringLiteral("ADDRESS"), 1);
    *out = e;
    return true;
}

} // namespace cvx
