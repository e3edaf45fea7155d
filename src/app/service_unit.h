#pragma once
// Installing and removing the systemd unit of the service "srvCVXService" ("Corvalux
// service"): the command-line switches INSTALL and UNINSTALL. The unit folder and the
// systemctl program can be moved with CORVALUX_UNIT_DIR and CORVALUX_SYSTEMCTL (tests,
// packaging), so nothing outside a test's folder is touched.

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

// Writes the unit, reloads systemd and enables the service (it starts at the next boot,
// or at once with "systemctl start srvCVXService"). Lines for the user go to report.
bool InstallService(const QString& programPath, QStringList* report);
// Stops and disables the service, removes the unit and reloads systemd.
bool UninstallService(QStringList* report);

// When the command line holds INSTALL or UNINSTALL: does it and gives the exit code
// (0 done, 1 failed), with the report on standard output or standard error.
std::optional<int> RunServiceSwitch(const QStringList& arguments);

} // namespace cvx
