#pragma once
// Reports the service's state to the service manager (systemd's notification socket):
// ready, stopping, and the keep-alive of its watchdog. Tests use a recording fake.

#include <QByteArray>

#include <memory>

namespace cvx {

class ServiceNotifier {
public:
    virtual ~ServiceNotifier() = default;
    // One notification, e.g. "READY=1" or "WATCHDOG=1"; lines separated by "\n".
    virtual void notify(const QByteArray& state) = 0;
    // The watchdog interval the service manager expects, in microseconds; 0 when no
    // watchdog is armed for this process.
    virtual qint64 watchdogIntervalUs() const = 0;
};

// libsystemd's sd_notify and sd_watchdog_enabled; without NOTIFY_SOCKET every call is
// a silent no-op, so the program may use it whether or not systemd started it.
std::unique_ptr<ServiceNotifier> MakeSystemdNotifier();

} // namespace cvx
