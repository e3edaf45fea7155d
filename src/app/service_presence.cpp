/*
 * Lets the service and other starts of the program on the same computer find each other through a
 * marker file. The service publishes its process id and working folder. Every other start reads
 * that marker and turns it into session overrides that force client mode on the service's database
 * and port. It hands these to the shell before its start sequence.
 */
#include "service_presence.h"

#include "service_unit.h"

#include "platform/service_marker.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/ini_file.h"
#include "shell/shell_state.h"
#include "store/connection_string.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace cvx {

QString ServiceRunFolder()
{
    const QString forced = qEnvironmentVariable("CORVALUX_RUN_DIR");
    return forced.isEmpty() ? QStringLiteral("/run/corvalux") : forced;
}

QString ServiceMarkerPath()
{
    return QDir(ServiceRunFolder()).filePath(QString::fromLatin1(ServiceName) + QStringLiteral(".lock"));
}

std::unique_ptr<ServiceMarker> AnnounceRunningService(const QString& home, QString* error)
{
    auto marker = std::make_unique<ServiceMarker>();
    // The marker holds two key=value lines, e.g. "pid=4242\nhome=/var/lib/corvalux\n", which
    // ParseServiceMarker reads back.
    const QByteArray content = "pid=" + QByteArray::number(QCoreApplication::applicationPid()) + "\nhome="
        + QDir(home).absolutePath().toUtf8() + "\n";
    if (!marker->publish(ServiceMarkerPath(), content, error))
        return nullptr;
    return marker;
}

RunningService ParseServiceMarker(const QByteArray& content)
{
    RunningService r;
    for (const QByteArray& raw : content.split('\n')) {
        const qsizetype eq = raw.indexOf('=');
        // Lines without '=', or with an empty key before it, are skipped. Unknown keys are
        // ignored, and a repeated key keeps its last value. The pid is trimmed but the folder is
        // kept as written, and a missing pid stays 0.
        if (eq <= 0)
            continue;
        const QByteArray key = raw.left(eq).trimmed();
        const QByteArray value = raw.mid(eq + 1);
        if (key == "pid")
            r.pid = value.trimmed().toLongLong();
        else if (key == "home")
            r.home = QString::fromUtf8(value);
    }
    return r;
}

std::optional<RunningService> FindRunningService()
{
    const std::optional<QByteArray> content = ServiceMarker::readIfHeld(ServiceMarkerPath());
    if (!content)
        return std::nullopt;
    return ParseServiceMarker(*content);
}

SessionOverrides DecideServiceJoin(const std::optional<RunningService>& service)
{
    SessionOverrides o;
    if (!service)
        return o;
    // Whatever can be read of the service's settings: this instance never records
    // beside it.
    o.forceClient = true;
    o.logLines << Fmt("msgJoiningService", service->pid, service->home);

    const QString ini = QDir(service->home).filePath(AppPaths::programName() + QStringLiteral(".ini"));
    const QFileInfo info(ini);
    // An empty folder would resolve against the current folder, so it counts as unreadable too.
    // The overrides then force client mode but carry no database or port.
    if (service->home.isEmpty() || !info.isFile() || !info.isReadable()) {
        o.logLines << Fmt("errServiceSettingsUnreadable", ini);
        return o;
    }
    // Only keys that are there: reading a missing key would write it into the service's file.
    TCreateMissingValuesIni settings(ini);
    const QString connection = QStringLiteral("CONNECTION");
    const QString others = QStringLiteral("OTHERS");
    // Absent keys leave the port and client-flag overrides unset.
    if (settings.ValueExists(others, QStringLiteral("TCPIP_PORT")))
        o.tcpPort = settings.ReadInteger(others, QStringLiteral("TCPIP_PORT"), 11110);
    if (settings.ValueExists(others, QStringLiteral("DevHub_kliens")))
        o.devHubClient = settings.ReadBool(others, QStringLiteral("DevHub_kliens"), false);

    QString cs = settings.ValueExists(connection, QStringLiteral("CONNECTION_STRING"))
        ? settings.ReadString(connection, QStringLiteral("CONNECTION_STRING"), QString())
        : QString();
    if (cs.isEmpty()) {
        // The service has not chosen yet: unattended it takes its local database file.
        cs = DefaultLocalConnectionString();
    }
    if (IsLocalFile(cs)) {
        // The service's relative file name is taken in the service's working folder.
        const QString ds = ConnectionValue(cs, QStringLiteral("Data Source"));
        // A relative Data Source is taken from the service's folder: "cvx.db" with home
        // /var/lib/corvalux gives /var/lib/corvalux/cvx.db.
        const QString file = QDir::isAbsolutePath(ds) ? ds : QDir(service->home).filePath(ds);
        if (!QFileInfo::exists(file)) {
            // Made here, the file would belong to this user and lock the service out.
            o.logLines << Fmt("msgServiceDatabaseMissing", file);
            return o;
        }
        cs = LocalConnectionString(file);
    }
    o.connectionString = cs;
    // The password is masked before the connection string goes to the log lines.
    o.logLines << Fmt("msgServiceDatabaseIs", MaskPassword(cs));
    return o;
}

bool JoinRunningService(ShellController& shell)
{
    // The service itself never joins. For any other start, the overrides reach the shell only when
    // a service was found.
    if (shellState().RunningAsService)
        return false;
    SessionOverrides o = DecideServiceJoin(FindRunningService());
    const bool joins = o.forceClient;
    if (joins)
        shell.SetSessionOverrides(std::move(o));
    return joins;
}

} // namespace cvx
