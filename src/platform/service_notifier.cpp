#include "service_notifier.h"

#include <systemd/sd-daemon.h>

namespace cvx {

namespace {

class SystemdNotifier final : public ServiceNotifier {
public:
    void notify(const QByteArray& state) override { ::sd_notify(0, state.constData()); }

    qint64 watchdogIntervalUs() const override
    {
        uint64_t usec = 0;
        // Also checks WATCHDOG_PID, so a child that inherited the variables stays quiet.
        if (::sd_watchdog_enabled(0, &usec) <= 0)
            return 0;
        return qint64(usec);
    }
};

} // namespace

std::unique_ptr<ServiceNotifier> MakeSystemdNotifier() { return std::make_unique<SystemdNotifier>(); }

} // namespace cvx
