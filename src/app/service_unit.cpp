/*
 * Installs and removes the systemd unit for the service, driven by the INSTALL and UNINSTALL
 * switches. RunServiceSwitch finds the switch, selects the message language and calls
 * InstallService or UninstallService. These write or remove the unit file, run systemctl as a
 * child process and collect report lines that are printed at the end. When the packaged unit
 * exists, INSTALL only enables it and removes a unit an earlier INSTALL wrote. Otherwise it writes
 * its own unit and puts the earlier state back if systemctl fails. Environment variables replace
 * each system path and the systemctl program.
 */
#include "service_unit.h"

#include "service_unit_template.h"

#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/ini_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

#include <cstdio>
#include <pwd.h>

namespace cvx {

namespace {

QString unitFileName() { return QString::fromLatin1(ServiceName) + QStringLiteral(".service"); }

// Runs systemctl with the arguments; false with its own words when it fails.
bool systemctl(const QStringList& arguments, QString* error)
{
    // Output and errors are merged, so a failure reports what systemctl printed. It gets 10 s to
    // start and 120 s to finish; after that it is killed and given 5 s to exit.
    QProcess p;
    p.setProgram(SystemctlProgram());
    p.setArguments(arguments);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start();
    if (!p.waitForStarted(10000)) {
        *error = SystemctlProgram() + QStringLiteral(": ") + p.errorString();
        return false;
    }
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        *error = QStringLiteral("%1 %2: timed out").arg(SystemctlProgram(), arguments.join(u' '));
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // Without any output, the error names the exit code instead.
        const QString said = QString::fromLocal8Bit(p.readAll()).trimmed();
        *error = QStringLiteral("%1 %2: %3").arg(SystemctlProgram(), arguments.join(u' '),
                                                  said.isEmpty() ? QStringLiteral("exit code %1").arg(p.exitCode())
                                                                 : said);
        return false;
    }
    return true;
}

// The switches run before the program's start-up: the language comes from an existing
// configuration file only, so installing writes nothing into any working folder.
void selectLanguage()
{
    Catalogue& cat = Catalogue::instance();
    cat.clearRegistered();
    cat.registerLanguageFiles(AppPaths::dataDir());
    // Hungarian is the language unless an existing configuration file names one. The key is
    // checked first, so nothing is written into the file.
    cat.select(Catalogue::Hungarian);
    if (!QFileInfo::exists(AppPaths::iniPath()))
        return;
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    if (ini.ValueExists(QStringLiteral("others"), QStringLiteral("LANGUAGE_ID")))
        cat.select(ini.ReadInteger(QStringLiteral("others"), QStringLiteral("LANGUAGE_ID"), Catalogue::Hungarian));
}

} // namespace

std::optional<QByteArray> UnitWrittenByInstall(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    // The program path is either a quoted run with no quotes inside or a run of non-blanks, and it
    // must be followed by " --service ".
    static const QRegularExpression execStart(QStringLiteral("^ExecStart=(\"[^\"]*\"|\\S+) --service "),
                                              QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = execStart.match(QString::fromUtf8(text));
    if (!m.hasMatch())
        return std::nullopt;
    QString program = m.captured(1);
    if (program.startsWith(u'"'))
        program = program.mid(1, program.size() - 2);
    // Only a file identical byte for byte to the unit this code would write for that program
    // counts as written by INSTALL; an edited one is left alone. Its text is returned so it can be
    // put back.
    if (ServiceUnitText(program).toUtf8() != text)
        return std::nullopt;
    return text;
}

ServiceSwitch FindServiceSwitch(const QStringList& arguments)
{
    // Index 0 is skipped, as it holds the program. "--install", "-Install", "/INSTALL" and a bare
    // "install" all match, and the first switch found wins.
    for (int i = 1; i < arguments.size(); ++i) {
        QString a = arguments[i];
        if (a.startsWith(QLatin1String("--")))
            a = a.mid(2);
        else if (a.startsWith(u'-') || a.startsWith(u'/'))
            a = a.mid(1);
        if (a.compare(QLatin1String("INSTALL"), Qt::CaseInsensitive) == 0)
            return ServiceSwitch::Install;
        if (a.compare(QLatin1String("UNINSTALL"), Qt::CaseInsensitive) == 0)
            return ServiceSwitch::Uninstall;
    }
    return ServiceSwitch::None;
}

QString ServiceUnitText(const QString& programPath)
{
    QString text = QString::fromUtf8(ServiceUnitTemplate);
    // systemd splits ExecStart at blanks; a path with blanks must be quoted.
    QString program = programPath;
    // For example, /opt/cvx app/cvx becomes "/opt/cvx app/cvx" in ExecStart.
    if (program.contains(u' '))
        program = u'"' + program + u'"';
    text.replace(QStringLiteral("@CVX_PROGRAM@"), program);
    return text;
}

QString ServiceUnitFolder()
{
    const QString forced = qEnvironmentVariable("CORVALUX_UNIT_DIR");
    return forced.isEmpty() ? QStringLiteral("/etc/systemd/system") : forced;
}

QString ServiceUnitPath() { return QDir(ServiceUnitFolder()).filePath(unitFileName()); }

QString SystemctlProgram()
{
    const QString forced = qEnvironmentVariable("CORVALUX_SYSTEMCTL");
    return forced.isEmpty() ? QStringLiteral("systemctl") : forced;
}

QString PackagedUnitPath()
{
    const QString forced = qEnvironmentVariable("CORVALUX_PACKAGED_UNIT_DIR");
    return QDir(forced.isEmpty() ? QStringLiteral("/usr/lib/systemd/system") : forced).filePath(unitFileName());
}

bool SystemdRunning()
{
    // What deb-systemd-invoke looks at: without it, systemctl still enables and disables
    // (links in /etc) but cannot reload, start or stop anything.
    const QString forced = qEnvironmentVariable("CORVALUX_SYSTEMD_RUNTIME_DIR");
    return QFileInfo(forced.isEmpty() ? QStringLiteral("/run/systemd/system") : forced).isDir();
}

bool InstallService(const QString& programPath, QStringList* report)
{
    const QString name = QString::fromLatin1(ServiceName);
    // Whether systemd runs decides each daemon-reload and stop below; enable and disable run
    // either way.
    const bool running = SystemdRunning();
    QString error;

    const QString path = ServiceUnitPath();

    // The package's unit is the one to run: a second one in /etc would hide it (and
    // outlive the package). One an INSTALL wrote before the package came goes; a unit
    // of the administrator's own stays untouched.
    const QString packaged = PackagedUnitPath();
    if (QFileInfo::exists(packaged)) {
        const std::optional<QByteArray> leftover = UnitWrittenByInstall(path);
        auto putBack = [&] {
            if (!leftover)
                return;
            QSaveFile back(path);
            if (back.open(QIODevice::WriteOnly) && back.write(*leftover) >= 0)
                back.commit();
            if (running) {
                QString ignored;
                systemctl({QStringLiteral("daemon-reload")}, &ignored);
            }
        };
        // The leftover is removed before enable, so systemd reloads and enables the packaged unit.
        // A failed removal stops the install with nothing changed.
        if (leftover && !QFile::remove(path)) {
            report->append(Fmt("errServiceInstallFailed", name, path));
            return false;
        }
        if ((leftover && running && !systemctl({QStringLiteral("daemon-reload")}, &error))
            || !systemctl({QStringLiteral("enable"), unitFileName()}, &error)) {
            // putBack restores the leftover and reloads systemd again; with no leftover there is
            // nothing to restore.
            putBack();
            report->append(Fmt("errServiceInstallFailed", name, error));
            return false;
        }
        if (leftover)
            report->append(Fmt("msgServiceUninstalled", name, path));
        report->append(Fmt("msgServiceEnabled", name, packaged));
        report->append(Fmt("msgServiceStartHint", name));
        return true;
    }

    // A failure puts back what was there: the earlier unit, or nothing.
    std::optional<QByteArray> earlier;
    // If the existing file cannot be read, earlier stays empty and undo removes the file.
    if (QFileInfo::exists(path)) {
        QFile old(path);
        if (old.open(QIODevice::ReadOnly))
            earlier = old.readAll();
    }
    auto undo = [&] {
        if (earlier) {
            QSaveFile back(path);
            if (back.open(QIODevice::WriteOnly) && back.write(*earlier) >= 0)
                back.commit();
        } else {
            QFile::remove(path);
        }
        if (running) {
            QString ignored;
            systemctl({QStringLiteral("daemon-reload")}, &ignored);
        }
    };

    // QSaveFile writes to a temporary file and replaces the unit only on commit, so a failed write
    // leaves the earlier unit as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(ServiceUnitText(programPath).toUtf8()) < 0
        || !file.commit()) {
        report->append(Fmt("errServiceInstallFailed", name, path + QStringLiteral(": ") + file.errorString()));
        return false;
    }
    // Unit files are read by systemd as root; the rest of the computer may read them too.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                    | QFileDevice::ReadOther);
    // The reload runs only when systemd runs, so the new text is read before enable; enabling
    // alone still works without a running systemd.
    if ((running && !systemctl({QStringLiteral("daemon-reload")}, &error))
        || !systemctl({QStringLiteral("enable"), unitFileName()}, &error)) {
        undo();
        report->append(Fmt("errServiceInstallFailed", name, error));
        return false;
    }
    report->append(Fmt("msgServiceInstalled", name, path));
    // A missing service account is only reported, together with the adduser command that makes it;
    // the install still counts as done.
    if (!::getpwnam(ServiceUser))
        report->append(Fmt("msgServiceUserMissing", QString::fromLatin1(ServiceUser),
                           QStringLiteral("adduser --system --group --home /var/lib/corvalux --no-create-home %1")
                               .arg(QString::fromLatin1(ServiceUser))));
    // Nothing here starts the service; the hint tells how.
    report->append(Fmt("msgServiceStartHint", name));
    return true;
}

bool UninstallService(QStringList* report)
{
    const QString name = QString::fromLatin1(ServiceName);
    const QString path = ServiceUnitPath();
    const QString packaged = PackagedUnitPath();
    const bool written = QFileInfo::exists(path);
    const bool fromPackage = QFileInfo::exists(packaged);
    // With neither the written nor the packaged unit present, there is nothing to uninstall and
    // the command fails.
    if (!written && !fromPackage) {
        report->append(Fmt("errServiceNotInstalled", name, path));
        return false;
    }
    const bool running = SystemdRunning();
    QString error;
    // Stopped and disabled while systemd still knows the unit.
    QStringList disable{QStringLiteral("disable")};
    // --now also stops the running service, which needs a running systemd.
    if (running)
        disable << QStringLiteral("--now");
    disable << unitFileName();
    if (!systemctl(disable, &error)) {
        report->append(Fmt("errServiceUninstallFailed", name, error));
        return false;
    }
    // Only a unit written here is removed; the packaged unit is only disabled and stays.
    if (written) {
        if (!QFile::remove(path)) {
            report->append(Fmt("errServiceUninstallFailed", name, path));
            return false;
        }
        if (running && !systemctl({QStringLiteral("daemon-reload")}, &error)) {
            report->append(Fmt("errServiceUninstallFailed", name, error));
            return false;
        }
    }
    report->append(written ? Fmt("msgServiceUninstalled", name, path) : Fmt("msgServiceDisabled", name, packaged));
    return true;
}

std::optional<int> RunServiceSwitch(const QStringList& arguments)
{
    const ServiceSwitch which = FindServiceSwitch(arguments);
    // With no switch, nullopt tells the caller to go on with the normal start.
    if (which == ServiceSwitch::None)
        return std::nullopt;
    selectLanguage();
    QStringList report;
    const bool ok = which == ServiceSwitch::Install ? InstallService(AppPaths::programFile(), &report)
                                                    : UninstallService(&report);
    // Report lines go to standard output on success and to standard error on failure, with exit
    // status 0 or 1.
    for (const QString& line : std::as_const(report))
        std::fprintf(ok ? stdout : stderr, "%s\n", line.toLocal8Bit().constData());
    return ok ? 0 : 1;
}

} // namespace cvx
