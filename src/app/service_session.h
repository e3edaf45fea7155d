#pragma once
// What the program does about the service in one run, set up right after ProgramEntry:
// as the service it announces itself on this computer and reports to systemd (ready,
// stopping, watchdog); as anything else it becomes a client of a running service
// (service_presence.h). main() makes one and calls stopping() before the shutdown.

#include "platform/service_notifier.h"

#include <memory>

namespace cvx {

class ServiceHost;
class ServiceMarker;
class ShellController;
class TimeService;

class ServiceSession {
public:
    // notifier: nullptr for libsystemd's.
    ServiceSession(TimeService& time, ShellController& shell, std::unique_ptr<ServiceNotifier> notifier = nullptr);
    ~ServiceSession();

    bool joinedService() const { return joined_; }
    ServiceHost* host() const { return host_.get(); }
    void stopping();

private:
    std::unique_ptr<ServiceNotifier> notifier_;
    std::unique_ptr<ServiceHost> host_;
    std::unique_ptr<ServiceMarker> marker_;
    bool joined_ = false;
};

} // namespace cvx
