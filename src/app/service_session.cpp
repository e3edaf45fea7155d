/*
 * Sets up one run's service role. A service instance publishes its marker and a ServiceHost, which
 * reports ready when the shell is initialised and then follows title changes as status. Any other
 * instance only tries to join a running service.
 */
#include "service_session.h"

#include "service_host.h"
#include "service_presence.h"
#include "shell_controller.h"

#include "platform/service_marker.h"
#include "platform/service_notifier.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"

#include <QObject>

#include <cstdio>

namespace cvx {

ServiceSession::ServiceSession(TimeService& time, ShellController& shell, std::unique_ptr<ServiceNotifier> notifier)
    : notifier_(std::move(notifier))
{
    if (!shellState().RunningAsService) {
        joined_ = JoinRunningService(shell);
        return;
    }
    QString error;
    marker_ = AnnounceRunningService(AppPaths::homeDir(), &error);
    // A marker that cannot be published does not stop the service; it runs without one.
    if (!marker_) {
        // The log is not attached yet: straight to standard error (the journal).
        const QString line = Fmt("errServiceMarker", ServiceMarkerPath(), error);
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    }
    if (!notifier_)
        notifier_ = MakeSystemdNotifier();
    host_ = std::make_unique<ServiceHost>(time, *notifier_);
    ServiceHost* host = host_.get();
    QObject::connect(&shell, &ShellController::initialised, &shell, [host, &shell] { host->ready(shell.Title()); });
    // Title changes before initialisation are not sent, because the first status goes out with
    // READY.
    QObject::connect(&shell, &ShellController::titleChanged, &shell, [host](const QString& title) {
        if (host->isReady())
            host->status(title);
    });
}

ServiceSession::~ServiceSession()
{
    // ServiceHost::stopping reports only once, so calling stopping() from main before destruction
    // sends a single STOPPING.
    stopping();
}

void ServiceSession::stopping()
{
    if (host_)
        host_->stopping();
}

} // namespace cvx
