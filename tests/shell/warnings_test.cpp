/*
 * Exercises the warning panel: a shown warning becomes a memo entry of CRLF, dotted timestamp,
 * CRLF and text, and is also logged, while switching alerts off suppresses both. The menu items
 * and the checkboxes are kept as opposite pairs, so setting one flips the other. The memo takes
 * 101 entries and is cleared before the next one, and Close empties it and clears
 * AllSensorsDownShown. A warning raised on a worker thread is delivered through the event loop and
 * seen on the test's thread.
 */
#include "shell/warnings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace cvx;

// Each test gets its own panel and log capture, and the fixed time makes the stamped text
// predictable.
class WarningPanelTest : public ::testing::Test {
protected:
    WarningPanel panel;
    test::CapturedMainLog log;
    const QDateTime now{QDate(2024, 5, 21), QTime(3, 0, 0)};
};

TEST_F(WarningPanelTest, WarningIsShownStampedAndLogged)
{
    panel.ShowWarning("A szerverterem túlmelegedett", now);
    EXPECT_TRUE(panel.visible());
    ASSERT_EQ(panel.memo().size(), 1);
    EXPECT_EQ(panel.memo()[0], "\r\n2024.05.21. 03:00:00\r\nA szerverterem túlmelegedett");
    EXPECT_TRUE(log.contains("A szerverterem túlmelegedett"));
}

TEST_F(WarningPanelTest, SwitchedOffShowsAndLogsNothingButAlignsTheBoxes)
{
    panel.setMenuAlertsEnabled(false);
    panel.setMenuAlertsDisappear(false);
    panel.ShowWarning("x", now);
    EXPECT_FALSE(panel.visible());
    EXPECT_TRUE(panel.memo().isEmpty());
    EXPECT_TRUE(log.lines().isEmpty());
    // Both boxes end up true because each one is the inverse of the menu item that was just set to
    // false.
    EXPECT_TRUE(panel.chboxNoAlertsPlease());
    EXPECT_TRUE(panel.chboxAlertsDontDisappear());
}

TEST_F(WarningPanelTest, BoxesAndMenuItemsAlwaysSayTheOpposite)
{
    panel.setChboxNoAlertsPlease(true);
    EXPECT_FALSE(panel.menuAlertsEnabled());
    panel.setMenuAlertsEnabled(true);
    EXPECT_FALSE(panel.chboxNoAlertsPlease());
    panel.setChboxAlertsDontDisappear(true);
    EXPECT_FALSE(panel.menuAlertsDisappear());
}

TEST_F(WarningPanelTest, The101stEntryClearsTheMemoFirst)
{
    // 101 entries fit; the 102nd clears the memo and leaves only itself.
    for (int i = 0; i < 101; ++i)
        panel.ShowWarning(QString::number(i), now);
    EXPECT_EQ(panel.memo().size(), 101);
    panel.ShowWarning("new", now);
    ASSERT_EQ(panel.memo().size(), 1);
    EXPECT_TRUE(panel.memo()[0].endsWith("new"));
}

TEST_F(WarningPanelTest, ClosingForgetsEntriesAndAllSensorsMark)
{
    panel.ShowWarning("old", now);
    panel.AllSensorsDownShown = true;
    panel.Close();
    EXPECT_FALSE(panel.visible());
    EXPECT_FALSE(panel.AllSensorsDownShown);
    panel.ShowWarning("new", now);
    ASSERT_EQ(panel.memo().size(), 1);
    EXPECT_TRUE(panel.memo()[0].endsWith("new"));
}

TEST_F(WarningPanelTest, AllSensorsWarningClosesOnlyWhenOutdatedWarningsMayDisappear)
{
    // This is the process-wide panel that CloseAllSensorsDownWarningIfOutdated acts on, so it is
    // reset before and after the test to keep its state out of other tests.
    WarningPanel& p = warningPanel();
    p.reset();
    p.ShowWarning("all down", now);
    p.AllSensorsDownShown = true;
    p.setMenuAlertsDisappear(false); // e.g. an SMS task showed its message
    CloseAllSensorsDownWarningIfOutdated();
    EXPECT_TRUE(p.visible());
    p.setMenuAlertsDisappear(true);
    CloseAllSensorsDownWarningIfOutdated();
    EXPECT_FALSE(p.visible());
    p.reset();
}

// A warning raised on a worker thread (the web console's sign-in) reaches the panel on
// the event loop's thread, never from the worker itself.
TEST(ProcessWarnings, AWorkersWarningIsHandedToTheEventLoop)
{
    warningPanel().reset();
    std::thread::id shownOn;
    // The observer records the thread on which the panel actually received the entry.
    const int handle = warningPanel().addObserver([&] { shownOn = std::this_thread::get_id(); });
    std::thread worker([] { ShowWarning(QStringLiteral("from a worker")); });
    worker.join();
    // Right after join the memo is still empty, because delivery is queued rather than done on the
    // worker.
    EXPECT_TRUE(warningPanel().memo().isEmpty()) << "not shown from the worker";
    // Polls until the memo fills or the 5000 limit passes.
    ASSERT_TRUE(test::waitFor([] { return !warningPanel().memo().isEmpty(); }, 5000));
    EXPECT_TRUE(warningPanel().memo().first().endsWith(QStringLiteral("from a worker")));
    // The entry arrived on the test's own thread, the one running the event loop.
    EXPECT_EQ(shownOn, std::this_thread::get_id());
    // Removed before shownOn goes out of scope, since the observer captures it by reference.
    warningPanel().removeObserver(handle);
    warningPanel().reset();
}
