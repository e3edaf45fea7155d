#include "service_host.h"

#include "platform/service_notifier.h"
#include "platform/time_service.h"

#include <algorithm>
#include <limits>

namespace cvx {

ServiceHost::ServiceHost(TimeService& time, ServiceNotifier& notifier) : notifier_(notifier)
{
    const qint64 us = notifier_.watchdogIntervalUs();
    if (us <= 0)
        return;
    // Half the interval, so one late tick of a busy loop does not count as a hang.
    const qint64 ms = std::clamp<qint64>(us / 2000, 1, std::numeric_limits<int>::max());
    keepAliveMs_ = int(ms);
    keepAlive_ = time.createTimer(keepAliveMs_, false, [this] { notifier_.notify("WATCHDOG=1"); });
    keepAlive_->start();
}

ServiceHost::~ServiceHost() = default;

QByteArray ServiceHost::statusLine(const QString& text)
{
    // One line: a line break would start another assignment.
    QString oneLine = text;
    oneLine.replace(u'\r', u' ').replace(u'\n', u' ');
    return "STATUS=" + oneLine.trimmed().toUtf8();
}

void ServiceHost::ready(const QString& status)
{
    if (ready_ || stopping_)
        return;
    ready_ = true;
    notifier_.notify("READY=1\n" + statusLine(status));
}

void ServiceHost::stopping()
{
    if (stopping_)
        return;
    stopping_ = true;
    if (keepAlive_)
        keepAlive_->stop();
    notifier_.notify("STOPPING=1");
}

void ServiceHost::status(const QString& text)
{
    if (!stopping_)
        notifier_.notify(statusLine(text));
}

} // namespace cvx
