#pragma once
// The service and the programs people start on the same computer.
//
// The service (the headless recording master systemd runs) announces itself with a
// marker file in the run folder (/run/corvalux, or CORVALUX_RUN_DIR), locked for as
// long as it lives and readable by everyone: its process id and working folder.
//
// Any other start of the program (the desktop program, a headless start) looks for that
// marker before its start sequence. While the service runs, the new instance must not
// become a second master: it runs as a client of the service for this run (forced
// client mode, nothing written to its own configuration file), on the service's
// database and master/client port, read from the service's configuration file. The
// master/client link then reaches the service through the address the service
// registered in that database ("Master_apps_IP"), i.e. on this computer.
//
// The desktop start-up and the headless start both call JoinRunningService() after
// ProgramEntry() and before FormCreate().

#include "shell_controller.h"

#include <QString>

#include <memory>
#include <optional>

namespace cvx {

class ServiceMarker;

struct RunningService {
    qint64 pid = 0;
    QString home;   // the service's working folder
};

QString ServiceRunFolder();  // CORVALUX_RUN_DIR, else /run/corvalux
QString ServiceMarkerPath(); // <run folder>/srvCVXService.lock

// Service side: publishes the marker (held until the returned object goes). Nothing,
// with the reason, when it cannot be published.
std::unique_ptr<ServiceMarker> AnnounceRunningService(const QString& home, QString* error);

// Everyone else: the service running on this computer, if any.
std::optional<RunningService> FindRunningService();
RunningService ParseServiceMarker(const QByteArray& content);

// What an instance that is not the service does about a running service: the
// overrides for its start sequence. No overrides when no service runs.
SessionOverrides DecideServiceJoin(const std::optional<RunningService>& service);

// FindRunningService + DecideServiceJoin, applied to the shell. Does nothing for the
// service itself. True when this instance will be a client of the service.
bool JoinRunningService(ShellController& shell);

} // namespace cvx
