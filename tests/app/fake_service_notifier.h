#pragma once
// Records what the program tells the service manager; the watchdog interval is set by
// the test.
#include "platform/service_notifier.h"

#include <QByteArrayList>

namespace cvx::test {

class FakeServiceNotifier final : public ServiceNotifier {
public:
    explicit FakeServiceNotifier(qint64 watchdogUs = 0) : watchdogUs_(watchdogUs) {}
    void notify(const QByteArray& state) override { sent.append(state); }
    qint64 watchdogIntervalUs() const override { return watchdogUs_; }

    int count(const QByteArray& state) const
    {
        int n = 0;
        for (const QByteArray& s : sent)
            n += s.split('\n').contains(state) ? 1 : 0;
        return n;
    }

    QByteArrayList sent;

private:
    qint64 watchdogUs_;
};

} // namespace cvx::test
