#pragma once
// Installing and removing the systemd unit of the service "srvCVXService" ("Corvalux
// service"): the command-line switches INSTALL and UNINSTALL. The unit folder and the
// systemctl program can be moved with CORVALUX_UNIT_DIR and CORVALUX_SYSTEMCTL (tests,
// packaging), so nothing outside a test's folder is touched.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace cvx {

inline constexpr const char* ServiceName = "srvCVXService";
inline constexpr const char* ServiceDisplayName = "Corvalux service";
inline constexpr const char* ServiceUser = "corvalux";

enum class ServiceSwitch { None, Install, Uninstall };

// "INSTALL" / "UNINSTALL", bare or after "-", "--" or "/", in any case.
ServiceSwitch FindServiceSwitch(const QStringList& arguments);

// The unit text with ExecStart naming programPath.
QString ServiceUnitText(const QString& programPath);
QString ServiceUnitFolder();   // CORVALUX_UNIT_DIR, else /etc/systemd/system
QString ServiceUnitPath();     // <folder>/srvCVXService.service
QString SystemctlProgram();    // CORVALUX_SYSTEMCTL, else systemctl
// The unit the Debian package installs: CORVALUX_PACKAGED_UNIT_DIR, else
// /usr/lib/systemd/system, with srvCVXService.service.
QString PackagedUnitPath();
// systemd is the running service manager (/run/systemd/system, or
// CORVALUX_SYSTEMD_RUNTIME_DIR, is a folder).
bool SystemdRunning();

// The text of the unit at path when it is one INSTALL wrote (the unit for the program
// its ExecStart names, unchanged); nothing for another file or none.
std::optional<QByteArray> UnitWrittenByInstall(const QString& path);

// Enables the service (it starts at the next boot, or at once with "systemctl start
// srvCVXService"): the package's unit when the package is installed (a unit an earlier
// INSTALL wrote, which would hide it, is removed), else a unit it writes, with a reload
// first while systemd runs. A failure leaves the unit folder as it was. Lines for the user go to report.
bool InstallService(const QString& programPath, QStringList* report);
// Stops (while systemd runs) and disables the service; removes the unit INSTALL wrote
// and reloads systemd. The package's unit stays: it belongs to the package.
bool UninstallService(QStringList* report);

// When the command line holds INSTALL or UNINSTALL: does it and gives the exit code
// (0 done, 1 failed), with the report on standard output or standard error.
std::optional<int> RunServiceSwitch(const QStringList& arguments);

} // namespace cvx
