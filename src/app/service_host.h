#pragma once
// The service host's side of the service manager's protocol: "ready" once the start
// sequence has run, "stopping" when the stop begins, and the watchdog's keep-alive from
// a timer of the event loop, so that a loop that hangs stops feeding it and the service
// manager restarts the service.

#include <QByteArray>
#include <QString>

#include <memory>

namespace cvx {

class ServiceNotifier;
class TimeService;
class Timer;

class ServiceHost {
public:
    // Arms the keep-alive at half the interval the service manager asked for (none when
    // it asked for none).
    ServiceHost(TimeService& time, ServiceNotifier& notifier);
    ~ServiceHost();

    // "READY=1" with the status text; only the first call reports.
    void ready(const QString& status);
    // "STOPPING=1"; the keep-alive ends with it.
    void stopping();
    void status(const QString& text);

    // Milliseconds between two keep-alives; 0 without a watchdog.
    int keepAliveIntervalMs() const { return keepAliveMs_; }
    bool isReady() const { return ready_; }

private:
    static QByteArray statusLine(const QString& text);

    ServiceNotifier& notifier_;
    std::unique_ptr<Timer> keepAlive_;
    int keepAliveMs_ = 0;
    bool ready_ = false;
    bool stopping_ = false;
};

} // namespace cvx
