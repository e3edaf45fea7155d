// The sensor monitor inside the running desktop program: opened and closed by the menu
// item, the toolbar button and Ctrl+F, fed by the sensors the acquisition reports, the
// row filter applied on virtual time.
#include "ui_fixture.h"

#include "acquisition/probe_lists.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "ui/models/sensor_monitor.h"
#include "ui/windows/sensor_monitor_window.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTableView>
#include <QTest>

using namespace cvx;
using cvx::test::UiFixture;

namespace {

// Each test starts the program with one interface (Id 1) and three used sensors (Ids 11 to 13)
// under it, so every monitor opened here starts with three rows.
class SensorMonitorWindowTest : public ::testing::Test, public UiFixture {
protected:
    // makeProbes must be assigned before start(), because start() is the point where the
    // acquisition builds its probe lists.
    void SetUp() override
    {
        writeIni(true);
        makeProbes = [this](ProbeLists& lists) {
            auto iface = std::make_unique<TProbe>();
            iface->Id = 1;
            iface->Name = QStringLiteral("Csatoló 1");
            iface->PollInterval = 6000;
            // The raw pointer is taken before the move, since iface is empty afterwards; it stays
            // valid while lists.Interfaces owns the interface.
            TProbe* parent = iface.get();
            lists.Interfaces.push_back(std::move(iface));
            // The order of names is the row order the tests rely on: Sensors[1] and row 1 are
            // "Iroda", and "Raktár hűtő" is the only row outside "pince/iroda".
            const QString names[] = {QStringLiteral("Raktár hűtő"), QStringLiteral("Iroda"), QStringLiteral("Pince")};
            for (int i = 0; i < 3; ++i) {
                auto s = std::make_unique<TProbe>();
                s->Id = 11 + i;
                s->Name = names[i];
                s->SensorType = 4;
                s->IsUsed = true;
                s->ParentInterface = parent;
                // Each sensor starts with invalidated values, and the redraw test expects an empty
                // cell before any value is reported.
                s->InvalidateValues();
                lists.Sensors.push_back(std::move(s));
            }
        };
        start();
    }

    // Closing a monitor leaves its deletion posted, so DeferredDelete events are sent first; the
    // tests read Monitor() and the sub-window list only after this.
    void settle()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    QList<QMdiSubWindow*> subWindows() { return main().mdiArea()->subWindowList(); }
};

TEST_F(SensorMonitorWindowTest, CtrlFOpensAndClosesAndTheMenuFollows)
{
    QAction* item = action(MenuCommand::SensorMonitor);
    ASSERT_TRUE(item->isEnabled());
    EXPECT_FALSE(item->isChecked());
    // Ctrl+F reaches the shortcut only once the main window is active, which is why the activation
    // is awaited for up to 2000 ms.
    main().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main(), 2000));
    QTest::keyClick(&main(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_NE(desktop->Monitor(), nullptr);
    EXPECT_TRUE(shellState().MonitorWindowOpen);
    EXPECT_TRUE(item->isChecked());
    ASSERT_EQ(subWindows().size(), 1);
    EXPECT_EQ(subWindows()[0]->windowTitle(), QStringLiteral("Szenzorfigyelő (1)"));
    EXPECT_EQ(desktop->Monitor()->model().rowCount(), 3);

    QTest::keyClick(&main(), Qt::Key_F, Qt::ControlModifier);
    settle();
    EXPECT_EQ(desktop->Monitor(), nullptr);
    EXPECT_FALSE(shellState().MonitorWindowOpen);
    EXPECT_FALSE(item->isChecked());
    EXPECT_TRUE(subWindows().isEmpty());

    // The toolbar button does the same; the caption counts the windows of the run.
    action(MenuCommand::ToolMonitor)->trigger();
    ASSERT_NE(desktop->Monitor(), nullptr);
    EXPECT_EQ(subWindows()[0]->windowTitle(), QStringLiteral("Szenzorfigyelő (2)"));
    action(MenuCommand::ToolMonitor)->trigger();
    settle();
    EXPECT_EQ(desktop->Monitor(), nullptr);
}

TEST_F(SensorMonitorWindowTest, ClosingTheSubWindowUnticksTheItem)
{
    action(MenuCommand::SensorMonitor)->trigger();
    ASSERT_EQ(subWindows().size(), 1);
    subWindows()[0]->close();
    settle();
    EXPECT_EQ(desktop->Monitor(), nullptr);
    EXPECT_FALSE(action(MenuCommand::SensorMonitor)->isChecked());
    EXPECT_FALSE(shellState().MonitorWindowOpen);
}

// StopAll() has to drop the monitor on its own, with no event processing, before it empties the
// sensor list; the settle() at the end only frees what was posted.
TEST_F(SensorMonitorWindowTest, StoppingEverythingClosesTheMonitorBeforeItsSensorsGo)
{
    action(MenuCommand::SensorMonitor)->trigger();
    ASSERT_NE(desktop->Monitor(), nullptr);
    shell->StopAll();
    EXPECT_TRUE(shell->Probes().Sensors.empty());
    EXPECT_EQ(desktop->Monitor(), nullptr);
    EXPECT_TRUE(subWindows().isEmpty());
    settle();
}

TEST_F(SensorMonitorWindowTest, AReportedSensorRedrawsItsRow)
{
    action(MenuCommand::SensorMonitor)->trigger();
    SensorMonitorWindow* w = desktop->Monitor();
    ASSERT_NE(w, nullptr);
    TProbe& s = *shell->Probes().Sensors[1];
    // The column comes from the measure type, and the row is 1 because the list order holds while
    // no filter is set.
    const int col = MonitorColumnOfMeasureType(mtT);
    EXPECT_EQ(w->proxy().index(1, col).data().toString(), QString());
    s.RawValues[mtT] = 2150;
    s.Values[mtT] = 21.5;
    // The redraw may come through posted events, so settle() runs before the cell is read.
    desktop->SensorChanged(s);
    settle();
    EXPECT_EQ(w->grid()->model()->index(1, col).data().toString(), QStringLiteral("21,5"));
    // An inactive sensor keeps its stored value, yet its cell goes blank and takes the background
    // colour checked below.
    s.Inactive = true;
    desktop->SensorChanged(s);
    settle();
    EXPECT_EQ(w->grid()->model()->index(1, col).data().toString(), QString());
    EXPECT_EQ(w->grid()->model()->index(1, col).data(Qt::BackgroundRole).value<QColor>(), QColor(202, 119, 125));
}

TEST_F(SensorMonitorWindowTest, FilterWaitsSixHundredMillisecondsAfterTheLastChange)
{
    action(MenuCommand::SensorMonitor)->trigger();
    SensorMonitorWindow* w = desktop->Monitor();
    ASSERT_NE(w, nullptr);
    w->filterEdit()->setText(QStringLiteral("pince"));
    // Trace: 500 ms after the first change, less than 600 have passed, so all 3 rows remain.
    time.advance(500);
    EXPECT_EQ(w->proxy().rowCount(), 3);
    // Another change restarts the delay.
    w->filterEdit()->setText(QStringLiteral("pince/iroda"));
    // 500 ms after the second change (1000 ms in all) still shows 3 rows, so the timer restarted
    // at the second change rather than at the first.
    time.advance(500);
    EXPECT_EQ(w->proxy().rowCount(), 3);
    time.advance(100);
    // 600 ms after the last change the filter applies: "pince/iroda" keeps "Iroda" and "Pince",
    // ignoring case, and "Iroda" comes first as in the list.
    ASSERT_EQ(w->proxy().rowCount(), 2);
    EXPECT_EQ(w->proxy().index(0, monitor_col::Name).data().toString(), QStringLiteral("Iroda"));
    // The first matching row is selected.
    const QModelIndexList rows = w->grid()->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].row(), 0);

    // The inverse box goes through the same 600 ms delay, and it leaves the one row that matched
    // neither name.
    w->inverseBox()->setChecked(true);
    time.advance(600);
    ASSERT_EQ(w->proxy().rowCount(), 1);
    EXPECT_EQ(w->proxy().index(0, monitor_col::Name).data().toString(), QStringLiteral("Raktár hűtő"));
}

} // namespace
