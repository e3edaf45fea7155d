// Ready, stopping and the watchdog's keep-alive, on virtual time.
#include "app/service_host.h"
#include "fake_service_notifier.h"

#include "platform/manual_time_service.h"

#include <gtest/gtest.h>

using namespace cvx;

// Pairs the watchdog period in microseconds with the keep-alive interval in milliseconds expected
// from it. The interval is half the period in whole milliseconds, at least 1: 1,001,000 µs gives
// 500 ms and 1,000 µs gives 1 ms.
struct KeepAliveCase {
    qint64 watchdogUs;
    int expectedIntervalMs;
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << "WATCHDOG_USEC=" << c.watchdogUs; }

class ServiceHostKeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

TEST_P(ServiceHostKeepAlive, FeedsTheWatchdogAtHalfItsInterval)
{
    const KeepAliveCase c = GetParam();
    ManualTimeService time;
    test::FakeServiceNotifier notifier(c.watchdogUs);
    ServiceHost host(time, notifier);
    EXPECT_EQ(host.keepAliveIntervalMs(), c.expectedIntervalMs);

    // One millisecond short of the interval nothing is sent, and the next millisecond sends the
    // first keep-alive. Three more intervals bring the count to 4, so the timer repeats rather
    // than firing once.
    time.advance(c.expectedIntervalMs - 1);
    EXPECT_EQ(notifier.count("WATCHDOG=1"), 0);
    time.advance(1);
    EXPECT_EQ(notifier.count("WATCHDOG=1"), 1);
    time.advance(qint64(c.expectedIntervalMs) * 3);
    EXPECT_EQ(notifier.count("WATCHDOG=1"), 4);
}

INSTANTIATE_TEST_SUITE_P(Intervals, ServiceHostKeepAlive,
                         ::testing::Values(KeepAliveCase{120'000'000, 60'000}, KeepAliveCase{3'000'000, 1'500},
                                           KeepAliveCase{1'001'000, 500}, KeepAliveCase{1'000, 1}));

TEST(ServiceHost, WithoutWatchdogNothingIsFed)
{
    ManualTimeService time;
    // A period of 0 means no watchdog: the interval is 0, and ten minutes of virtual time send
    // nothing at all.
    test::FakeServiceNotifier notifier(0);
    ServiceHost host(time, notifier);
    EXPECT_EQ(host.keepAliveIntervalMs(), 0);
    time.advance(10 * 60 * 1000);
    EXPECT_TRUE(notifier.sent.isEmpty());
}

TEST(ServiceHost, ReadyOnceWithItsStatusOnOneLine)
{
    ManualTimeService time;
    test::FakeServiceNotifier notifier;
    ServiceHost host(time, notifier);
    // The carriage return and the line feed each become a space, which keeps STATUS on one line of
    // the message; the second ready sends nothing.
    host.ready("Corvalux szolgáltatás - adatrögzítés\r\n[nincsenek szondák]");
    host.ready("again");
    ASSERT_EQ(notifier.sent.size(), 1);
    EXPECT_EQ(notifier.sent[0],
              QString("READY=1\nSTATUS=Corvalux szolgáltatás - adatrögzítés  [nincsenek szondák]").toUtf8());
    EXPECT_TRUE(host.isReady());
}

TEST(ServiceHost, StoppingEndsTheKeepAliveAndIsSentOnce)
{
    ManualTimeService time;
    test::FakeServiceNotifier notifier(2'000'000);
    ServiceHost host(time, notifier);
    host.ready("x");
    time.advance(1000);
    ASSERT_EQ(notifier.count("WATCHDOG=1"), 1);
    // Stopping is sent once however often it is called, and after it no keep-alive, status or
    // ready is sent.
    host.stopping();
    host.stopping();
    time.advance(10'000);
    host.status("late");
    host.ready("late");
    EXPECT_EQ(notifier.count("WATCHDOG=1"), 1);
    EXPECT_EQ(notifier.count("STOPPING=1"), 1);
    EXPECT_EQ(notifier.sent.last(), QByteArray("STOPPING=1"));
}
