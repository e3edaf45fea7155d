/*
 * Tests of two time services behind one Timer interface. ManualTimeService moves its clock only
 * when advance is called and fires due timers inside that call. QtTimeService fires its timers
 * from the Qt event loop. The manual tests show equal deadlines firing in creation order, while
 * the Qt tests show them firing in order of each timer's latest start. Both services are checked
 * for restarts through setInterval, stops, timers destroyed or started from inside a callback,
 * zero intervals, and the local wall clock.
 */
#include "platform/manual_time_service.h"
#include "platform/qt_time_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace cvx;

// Start order c, a, d, b differs from creation order a, b, c, d; the expected list follows
// creation order for equal deadlines.
TEST(ManualTimeService, FiresDueTimersInDeadlineOrderTiesInCreationOrder)
{
    ManualTimeService ts;
    std::vector<std::string> fired;
    auto a = ts.createTimer(300, true, [&] { fired.push_back("a300"); });
    auto b = ts.createTimer(100, true, [&] { fired.push_back("b100"); });
    auto c = ts.createTimer(300, true, [&] { fired.push_back("c300"); });
    auto d = ts.createTimer(100, true, [&] { fired.push_back("d100"); });
    c->start();
    a->start();
    d->start();
    b->start();
    // At 299 only the 100 ms timers are due; the 300 ms pair waits for the last millisecond.
    ts.advance(299);
    EXPECT_EQ(fired, (std::vector<std::string>{"b100", "d100"}));
    ts.advance(1);
    EXPECT_EQ(fired, (std::vector<std::string>{"b100", "d100", "a300", "c300"}));
}

TEST(ManualTimeService, RepeatingTimerFiresOncePerIntervalAndSeesItsDeadline)
{
    ManualTimeService ts;
    std::vector<qint64> at;
    const qint64 t0 = ts.tickMs();
    // The callback records the service's tick at the moment of firing, so each entry is the
    // deadline itself, not the end of the advance.
    auto t = ts.createTimer(110, false, [&] { at.push_back(ts.tickMs() - t0); });
    t->start();
    ts.advance(350);
    // 350 ms holds three whole intervals of 110: 110, 220 and 330. The fourth, at 440, lies past
    // the end, and the tick still stops at 350.
    EXPECT_EQ(at, (std::vector<qint64>{110, 220, 330}));
    EXPECT_EQ(ts.tickMs() - t0, 350);
    t->stop();
    ts.advance(1000);
    EXPECT_EQ(at.size(), 3u);
}

TEST(ManualTimeService, TimersStartedWhileFiringRunInTheSameAdvance)
{
    ManualTimeService ts;
    std::vector<qint64> at;
    const qint64 t0 = ts.tickMs();
    std::unique_ptr<Timer> second = ts.createTimer(50, true, [&] { at.push_back(ts.tickMs() - t0); });
    auto first = ts.createTimer(100, true, [&] {
        at.push_back(ts.tickMs() - t0);
        second->start();
    });
    first->start();
    ts.advance(1000);
    // second is started at tick 100 with 50 ms, so it is due at 150, which lies inside the same
    // advance of 1000 and fires in it.
    EXPECT_EQ(at, (std::vector<qint64>{100, 150}));
}

TEST(ManualTimeService, ChangingIntervalOfRunningTimerRestartsIt)
{
    ManualTimeService ts;
    int count = 0;
    auto t = ts.createTimer(100, true, [&] { ++count; });
    t->start();
    ts.advance(90);
    t->setInterval(100); // restart from now: due at 190
    ts.advance(90);
    EXPECT_EQ(count, 0);
    ts.advance(10);
    EXPECT_EQ(count, 1);
}

TEST(ManualTimeService, SetEnabledDoesNotRestartRunningTimer)
{
    ManualTimeService ts;
    int count = 0;
    auto t = ts.createTimer(2000, true, [&] { ++count; });
    // setEnabled(true) arms the one-shot with its 2000 ms deadline at tick 0.
    t->setEnabled(true);
    ts.advance(500);
    t->setEnabled(true); // arming an armed one-shot keeps its first deadline
    // 500 + 1500 = 2000 reaches the first deadline. Had the second setEnabled restarted the timer,
    // the deadline would be 2500 and count would stay 0.
    ts.advance(1500);
    EXPECT_EQ(count, 1);
}

TEST(ManualTimeService, TimerDestroyedWhileFiringIsSafe)
{
    ManualTimeService ts;
    // Both timers are due at 100. killer destroys victim from inside the advance, and the advance
    // must go on afterwards with victim gone; fired stays 1 because killer is a one-shot.
    std::unique_ptr<Timer> victim = ts.createTimer(100, true, [] {});
    int fired = 0;
    auto killer = ts.createTimer(100, true, [&] {
        ++fired;
        victim.reset();
    });
    killer->start();
    victim->start();
    ts.advance(200);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(victim, nullptr);
}

TEST(ManualTimeService, LocalClockFollowsTicksAndCanBeSet)
{
    const QDateTime start(QDate(2024, 5, 21), QTime(9, 29, 7, 365));
    // The service's local clock starts at the given date and time and moves forward with each
    // advance.
    ManualTimeService ts(start);
    ts.advance(1000);
    EXPECT_EQ(ts.localNow(), start.addMSecs(1000));
    const QDateTime jump(QDate(2024, 5, 22), QTime(0, 0));
    // setLocalNow replaces the local clock's value; later advances add to the new value.
    ts.setLocalNow(jump);
    ts.advance(5);
    EXPECT_EQ(ts.localNow(), jump.addMSecs(5));
}

TEST(ManualTimeService, ZeroIntervalRepeatingTimerTerminates)
{
    ManualTimeService ts;
    int count = 0;
    auto t = ts.createTimer(0, false, [&] { ++count; });
    t->start();
    ts.advance(10);
    // A repeating zero interval timer is due once per tick millisecond, 0 through 10 inclusive,
    // which gives 11 calls, and the advance still returns.
    EXPECT_EQ(count, 11); // at 0,1,...,10
}

// Once its service is destroyed, the timer remains an object that can be called: start does
// nothing and isActive reports false.
TEST(ManualTimeService, TimerOutlivingServiceIsInert)
{
    std::unique_ptr<Timer> t;
    {
        ManualTimeService ts;
        t = ts.createTimer(10, false, [] {});
        t->start();
    }
    t->start();
    EXPECT_FALSE(t->isActive());
    t.reset();
}

TEST(QtTimeService, SingleShotFiresOnTheEventLoop)
{
    QtTimeService ts;
    QEventLoop loop;
    bool fired = false;
    auto t = ts.createTimer(20, true, [&] {
        fired = true;
        loop.quit();
    });
    QElapsedTimer el;
    el.start();
    t->start();
    // guard quits the loop after 5 s, so a timer that never fires fails the test instead of
    // hanging it.
    auto guard = ts.createTimer(5000, true, [&] { loop.quit(); });
    guard->start();
    loop.exec();
    EXPECT_TRUE(fired);
    EXPECT_FALSE(t->isActive());
    EXPECT_GE(el.elapsed(), 19);
    EXPECT_GE(ts.tickMs(), 19);
}

namespace {

// Runs the event loop until done() or 5 s have passed.
template <typename F>
void runUntil(F done)
{
    // Each pass waits up to 10 ms for events, so done() is checked at least that often. The 5 s
    // cap ends the loop even if done() never holds, and the caller's asserts then fail.
    QElapsedTimer el;
    el.start();
    while (!done() && el.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

} // namespace

TEST(QtTimeService, ManyTimersFireInDeadlineOrderTiesInStartOrder)
{
    QtTimeService ts;
    std::vector<int> fired;
    std::vector<std::unique_ptr<Timer>> timers;
    // 600 timers on 3 deadlines, started in a shuffled order of deadlines.
    for (int i = 0; i < 600; ++i) {
        // (i*7)%3 cycles 0, 1, 2 as i runs 0, 1, 2, 3... (0, 7%3=1, 14%3=2, 21%3=0), so the
        // deadlines of 10, 20 and 30 ms interleave across the start order.
        const int ms = 10 + 10 * ((i * 7) % 3);
        timers.push_back(ts.createTimer(ms, true, [&fired, i] { fired.push_back(i); }));
    }
    for (auto& t : timers)
        t->start();
    runUntil([&] { return fired.size() == timers.size(); });
    ASSERT_EQ(fired.size(), timers.size());
    auto deadlineOf = [](int i) { return (i * 7) % 3; };
    // Each neighbouring pair must be ordered by deadline group, and within a group by index, which
    // here is also the start order.
    for (size_t k = 1; k < fired.size(); ++k) {
        const int a = fired[k - 1];
        const int b = fired[k];
        EXPECT_TRUE(deadlineOf(a) < deadlineOf(b) || (deadlineOf(a) == deadlineOf(b) && a < b))
            << "timer " << b << " fired after " << a;
    }
}

TEST(QtTimeService, RestartsAndStopsAnywhereInTheSetKeepTheOrder)
{
    QtTimeService ts;
    constexpr int Count = 240;
    constexpr int Spacing = 3; // ms between two distinct deadlines
    std::vector<int> fired;
    std::vector<std::unique_ptr<Timer>> timers;
    std::vector<int> interval(Count);
    for (int i = 0; i < Count; ++i) {
        // (i*13)%40 spreads the timers over 40 deadlines from 10 to 127 ms, 3 ms apart; for
        // example, i=5 gives 65%40=25, so 10+75=85 ms.
        interval[size_t(i)] = 10 + Spacing * ((i * 13) % 40);
        timers.push_back(ts.createTimer(interval[size_t(i)], true, [&fired, i] { fired.push_back(i); }));
    }
    std::vector<int> startOrder;
    for (int i = 0; i < Count; ++i) {
        timers[size_t(i)]->start();
        startOrder.push_back(i);
    }
    // Stop some from the middle of the set, move others earlier and later.
    std::vector<bool> stopped(Count, false);
    // Every fifth timer is stopped, index 0 included.
    for (int i = 0; i < Count; i += 5) {
        timers[size_t(i)]->stop();
        stopped[size_t(i)] = true;
    }
    // This visits i = 3, 10, 17, 24...; multiples of 5 such as 10 and 45 were stopped and are
    // skipped, and the rest get a new interval and a second entry in startOrder.
    for (int i = 3; i < Count; i += 7) {
        if (stopped[size_t(i)])
            continue;
        interval[size_t(i)] = 10 + Spacing * ((i * 29) % 40);
        // setInterval restarts the timer from now, so its new deadline and its place among equal
        // deadlines both date from this call.
        timers[size_t(i)]->setInterval(interval[size_t(i)]);
        startOrder.push_back(i);
    }
    // Expected: by interval, ties by the last start.
    std::vector<int> lastStart(Count, -1);
    // Later entries overwrite earlier ones, so lastStart holds each timer's latest start position.
    for (size_t k = 0; k < startOrder.size(); ++k)
        lastStart[size_t(startOrder[k])] = int(k);
    std::vector<int> expected;
    for (int i = 0; i < Count; ++i)
        if (!stopped[size_t(i)])
            expected.push_back(i);
    std::sort(expected.begin(), expected.end(), [&](int a, int b) {
        return interval[size_t(a)] != interval[size_t(b)] ? interval[size_t(a)] < interval[size_t(b)]
                                                          : lastStart[size_t(a)] < lastStart[size_t(b)];
    });
    runUntil([&] { return fired.size() >= expected.size(); });
    // A stopped timer that still fired would show up within a few more passes.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(fired, expected);
    for (int i = 0; i < Count; ++i)
        EXPECT_FALSE(timers[size_t(i)]->isActive()) << i;
}

TEST(QtTimeService, StoppedRestartedAndDestroyedTimersBehave)
{
    QtTimeService ts;
    int stopped = 0;
    int restarted = 0;
    int victim = 0;
    bool done = false;
    auto a = ts.createTimer(10, true, [&] { ++stopped; });
    auto b = ts.createTimer(15, true, [&] { ++restarted; });
    std::unique_ptr<Timer> c = ts.createTimer(30, true, [&] { ++victim; });
    // d fires first and destroys c, which was due later; e ends the test.
    auto d = ts.createTimer(5, true, [&] { c.reset(); });
    auto e = ts.createTimer(60, true, [&] { done = true; });
    a->start();
    b->start();
    c->start();
    d->start();
    e->start();
    a->stop();
    b->setInterval(40); // restarts from now: after c's deadline, before e's
    EXPECT_FALSE(a->isActive());
    EXPECT_TRUE(b->isActive());
    runUntil([&] { return done; });
    EXPECT_TRUE(done);
    EXPECT_EQ(stopped, 0);
    EXPECT_EQ(restarted, 1);
    // d fired at 5 ms and destroyed c before its 30 ms deadline, so c's callback never ran.
    EXPECT_EQ(victim, 0);
    EXPECT_FALSE(b->isActive());
}

TEST(QtTimeService, ZeroIntervalTimerStartedWhileFiringWaitsForTheNextPass)
{
    QtTimeService ts;
    std::vector<std::string> order;
    bool done = false;
    std::unique_ptr<Timer> zero = ts.createTimer(0, true, [&] {
        order.push_back("zero");
        done = true;
    });
    auto first = ts.createTimer(10, true, [&] {
        order.push_back("first");
        // zero is started from inside first's callback; though due at once, it runs only after
        // second (same 10 ms deadline) and after the event posted below.
        zero->start();
        // Posted now: runs before the zero timer, which waits for the next pass.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { order.push_back("posted"); }, Qt::QueuedConnection);
    });
    auto second = ts.createTimer(10, true, [&] { order.push_back("second"); });
    first->start();
    second->start();
    runUntil([&] { return done; });
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted", "zero"}));
}

TEST(QtTimeService, RepeatingTimerKeepsItsRhythmUntilStopped)
{
    QtTimeService ts;
    std::vector<qint64> at;
    const qint64 t0 = ts.tickMs();
    std::unique_ptr<Timer> t;
    t = ts.createTimer(20, false, [&] {
        at.push_back(ts.tickMs() - t0);
        if (at.size() == 5)
            t->stop();
    });
    t->start();
    runUntil([&] { return at.size() >= 5; });
    // A further 60 ms of events would give a stop that failed to take hold room for a sixth call,
    // which the size check would catch.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 60);
    ASSERT_EQ(at.size(), 5u);
    EXPECT_FALSE(t->isActive());
    // Deadlines at 20, 40, ... ms: late by whatever the loop took, never early.
    for (size_t k = 0; k < at.size(); ++k)
        EXPECT_GE(at[k], qint64(20 * (k + 1)) - 1) << k;
}

TEST(QtTimeService, FixedOffsetNowIsTheLocalClockWithItsOffset)
{
    QtTimeService ts;
    for (int k = 0; k < 3; ++k) {
        // Reading the system clock before and after brackets the value under test, so the checks
        // hold without a fixed time.
        const QDateTime before = QDateTime::currentDateTime();
        const QDateTime fixed = ts.localNowFixedOffset();
        const QDateTime after = QDateTime::currentDateTime();
        // Qt names a zero offset UTC.
        EXPECT_EQ(fixed.timeSpec(), before.offsetFromUtc() == 0 ? Qt::UTC : Qt::OffsetFromUTC);
        EXPECT_EQ(fixed.offsetFromUtc(), before.offsetFromUtc());
        EXPECT_LE(before.toMSecsSinceEpoch(), fixed.toMSecsSinceEpoch());
        EXPECT_LE(fixed.toMSecsSinceEpoch(), after.toMSecsSinceEpoch());
        // The wall clock reads as the local one does.
        auto wall = [](const QDateTime& t) { return QDateTime(t.date(), t.time(), Qt::UTC).toMSecsSinceEpoch(); };
        EXPECT_LE(wall(before), wall(fixed));
        EXPECT_LE(wall(fixed), wall(after));
    }
}
