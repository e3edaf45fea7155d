// Graph windows inside the running desktop program: the menu item and its set-up
// dialog, filling from the database on the worker, the plot's per-column sampling and
// gap marks, the side list, live points, the distribution page, and closing while the
// window fills.
#include "ui_fixture.h"

#include "acquisition/probe_lists.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "store/data_module.h"
#include "store/sql_query.h"
#include "ui/models/graph_setup.h"
#include "ui/models/graph_window_model.h"
#include "ui/windows/graph_column_raster.h"
#include "ui/windows/graph_setup_dialog.h"
#include "ui/windows/graph_window.h"
#include "ui/windows/progress_window.h"
#include "ui/windows/qcustomplot_include.h"

#include <QCoreApplication>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <random>

using namespace cvx;
using cvx::test::UiFixture;

namespace {

// Fixture that starts the program with one interface and two used sensors, ids 11 and 12. It sets
// base thirty days back at a whole minute, so the seeded rows and the graph ranges line up with
// it.
class GraphWindowTest : public ::testing::Test, public UiFixture {
protected:
    void SetUp() override
    {
        writeIni(true);
        // The probe factory is assigned before start() is called, so it is already in place when
        // start() runs.
        makeProbes = [](ProbeLists& lists) {
            auto iface = std::make_unique<TProbe>();
            iface->Id = 1;
            iface->Name = QStringLiteral("Csatoló 1");
            iface->PollInterval = 10000;
            TProbe* parent = iface.get();
            lists.Interfaces.push_back(std::move(iface));
            const QString names[] = {QStringLiteral("Szerverterem"), QStringLiteral("Raktár")};
            for (int i = 0; i < 2; ++i) {
                auto s = std::make_unique<TProbe>();
                // Ids 11 and 12 are the ones seed() writes for and definition() lists in
                // Szenzorok. Sensors[0] is id 11, "Szerverterem", which the live tests feed.
                s->Id = 11 + i;
                s->Name = names[i];
                s->SensorType = 4;
                s->IsUsed = true;
                s->ParentInterface = parent;
                s->InvalidateValues();
                lists.Sensors.push_back(std::move(s));
            }
        };
        start();
        const QDateTime now = time.localNow();
        // Dropping the seconds puts every seeded row on a whole minute. For example, a now of
        // 14:37:22 gives a base of 14:37:00, thirty days earlier.
        base = QDateTime(now.date().addDays(-30), QTime(now.time().hour(), now.time().minute()));
    }

    // Minute rows of a sensor's temperature, n of them from base, leaving out a range.
    void seed(int probe, int n, int skipFrom = -1, int skipTo = -1)
    {
        TpSQLConnection& c = shell->DataModule().conMainConnection;
        TpSQLQuery q(&c);
        // The recursive CTE yields i = 0..n-1. Each row gets the value 2000 + i % 300 and the time
        // base + i minutes, and rows with skipFrom <= i <= skipTo are dropped. With the defaults
        // both bounds are n, so the filter keeps every i. seed(11, 30000, 20000, 20009) drops ten
        // rows and leaves 29990.
        q.SetSQL(QStringLiteral(
                     "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                     "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < %1) "
                     "SELECT CAST(2000 + i % 300 AS TEXT), %2, 1, strftime('%Y-%m-%d %H:%M:%S', :base, '+' || i || "
                     "' minutes') FROM n WHERE i < %3 OR i > %4")
                     .arg(n - 1)
                     .arg(probe)
                     .arg(skipFrom < 0 ? n : skipFrom)
                     .arg(skipTo < 0 ? n : skipTo));
        // base is bound in the same text form that strftime reads, so the minute offsets are added
        // to it directly.
        q.SetParam(QStringLiteral("base"), base.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        QString error;
        ASSERT_TRUE(q.ExecSQL(nullptr, &error)) << error.toStdString();
    }

    // The range starts a minute before base, so the first seeded row is inside it, and ends now.
    // It covers both sensors and measure type 1. Tests that pass true for BovuloGrafikon expect
    // the moving box to be shown and checked.
    TGraphProperties definition(bool growing = false)
    {
        TGraphProperties d = TGraphProperties::New(time.localNow());
        d.Nev = QStringLiteral("Szerverterem grafikon");
        d.KezdoDatum = base.addSecs(-60);
        d.VegDatum = time.localNow();
        d.BovuloGrafikon = growing;
        d.Szenzorok = QStringLiteral("11,12");
        d.Merestipusok = QStringLiteral("1");
        return d;
    }

    void waitFilled(GraphWindow* w)
    {
        // Loaded() is checked first because a spy created after finished was emitted would only
        // time out. The later processEvents lets slots queued on finished run before the test
        // looks at the window.
        if (!w->model().Loaded()) {
            QSignalSpy done(&w->model(), &GraphWindowModel::finished);
            ASSERT_TRUE(done.wait(20000));
        }
        QCoreApplication::processEvents();
    }

    void settle()
    {
        // processEvents alone does not run deleteLater deletions here, so DeferredDelete events
        // are sent first. The tests can then check that closed windows and the progress window are
        // really gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    QList<QMdiSubWindow*> subWindows() { return main().mdiArea()->subWindowList(); }
    QDateTime base;
};

TEST_F(GraphWindowTest, MenuItemOpensTheSetupDialogAndItsChoice)
{
    seed(11, 100);
    QAction* item = action(MenuCommand::Graph);
    ASSERT_TRUE(item->isEnabled());
    EXPECT_TRUE(action(MenuCommand::ToolGraph)->isEnabled());
    bool modalWhileShown = false;
    // trigger() runs the dialog modally. This zero-delay timer fires inside the dialog's own event
    // loop, drives the dialog and clicks Open, which lets trigger() return. A failed ASSERT in the
    // lambda leaves only the lambda.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<GraphSetupDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        modalWhileShown = shellState().ModalOpen;
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Grafikon nyitása"));
        EXPECT_EQ(dialog->sensorList()->count(), 2);
        // Static graph of the whole stored range, only the server room.
        dialog->staticButton()->click();
        dialog->sensorList()->item(0)->setCheckState(Qt::Unchecked); // "Szerverterem" stays
        // Unchecking the last checked sensor is refused, so one sensor always stays checked. The
        // next two checks show that the survivor sits in row 1 and is Szerverterem.
        dialog->sensorList()->item(1)->setCheckState(Qt::Unchecked); // refused: the last one
        EXPECT_EQ(dialog->sensorList()->item(1)->checkState(), Qt::Checked);
        EXPECT_EQ(dialog->sensorList()->item(1)->text(), QStringLiteral("Szerverterem"));
        const auto& types = dialog->model().Items(GraphSetupModel::List::Types);
        // The temperature row is found by its id rather than by a fixed position in the type list.
        const int temperature = int(std::find_if(types.begin(), types.end(), [](const GraphCheckItem& i) {
                                        return i.id == mtT;
                                    }) - types.begin());
        dialog->typeList()->setCurrentRow(temperature);
        // With the current row on temperature, this button leaves only that type checked, as the
        // next check shows.
        dialog->findChild<QPushButton*>(QStringLiteral("buttUncheckTypes"))->click();
        EXPECT_EQ(dialog->model().CheckedIds(GraphSetupModel::List::Types), QList<int>{mtT});
        // Moving the start to base puts all 100 seeded rows in range. The recount then shows "100"
        // and disables its own button.
        dialog->model().start = base;
        dialog->refresh();
        dialog->recountButton()->click();
        EXPECT_EQ(dialog->rowCountLabel()->text(), QStringLiteral("100"));
        EXPECT_FALSE(dialog->recountButton()->isEnabled());
        ASSERT_TRUE(dialog->openButton()->isEnabled());
        dialog->openButton()->click();
    });
    // Snapshot of ModalOpen so the test can show the dialog and the loading restore it afterwards.
    const bool modalBefore = shellState().ModalOpen;
    item->trigger();
    EXPECT_TRUE(modalWhileShown);
    ASSERT_EQ(desktop->Graphs().size(), 1u);
    GraphWindow* w = desktop->Graphs()[0];
    waitFilled(w);
    EXPECT_EQ(shellState().ModalOpen, modalBefore); // restored after the dialog and the loading
    EXPECT_EQ(subWindows().size(), 1);
    EXPECT_EQ(subWindows()[0]->windowTitle(), QStringLiteral("Grafikon0 (1)"));
    ASSERT_EQ(w->model().Channels().size(), 1u);
    EXPECT_EQ(w->model().Channels()[0].name, QStringLiteral("Szerverterem hőmérséklet"));
    // The series holds 101 points for the 100 seeded rows.
    EXPECT_EQ(w->model().Channels()[0].series.Size(), 101u);
    EXPECT_FALSE(w->movingBox()->isVisible());
}

TEST_F(GraphWindowTest, FillsSamplesPerColumnAndMarksTheGap)
{
    seed(11, 30000, 20000, 20009); // ten minutes missing in three weeks of minutes
    seed(12, 500);
    // OpenGraphWindow returns while the worker is still filling. Until then the progress window is
    // shown and the plot is hidden.
    GraphWindow* w = desktop->OpenGraphWindow(definition());
    ASSERT_NE(w->progressWindow(), nullptr);
    EXPECT_TRUE(w->progressWindow()->isVisible());
    EXPECT_FALSE(w->plot()->isVisible()); // hidden until filled
    waitFilled(w);
    settle();
    EXPECT_EQ(w->progressWindow(), nullptr);
    EXPECT_TRUE(w->plot()->isVisible());
    // 29990 stored rows, since ten are missing, plus two more points.
    EXPECT_EQ(w->model().Channels()[0].series.Size(), size_t(29990 + 2));
    const int columns = w->plot()->axisRect()->width();
    // The drawn count depends on the plot's pixel width, not on the row count. For example, 500
    // columns allow at most 2 × (4 × 500 + 8) = 4016 of the 30490 rows over both curves.
    EXPECT_LE(w->PlottedPointCount(), 2 * (4 * columns + 8));
    // The gap is a break in the line even though it is narrower than a pixel.
    const std::vector<GraphPoint> drawn = w->PlottedPoints(0);
    // A NaN y marks the ten-minute break, even though at this zoom it is narrower than one column.
    EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const GraphPoint& p) { return std::isnan(p.y); }));
    EXPECT_EQ(w->plot()->graph(0)->lineStyle(), QCPGraph::lsLine);
    EXPECT_EQ(w->plot()->graph(0)->pen().width(), 2);
    // The label uses a decimal comma, and this only fixes that the total starts with a zero whole
    // part.
    EXPECT_TRUE(w->memoryLabel()->text().startsWith(QStringLiteral("A grafikon memóriafoglalása össz.: 0,")));

    // Zoomed to an hour, every stored point of it is drawn, with markers.
    w->plot()->xAxis->setRange(PlotSecondsOf(base.addSecs(3600)), PlotSecondsOf(base.addSecs(7200)));
    QCoreApplication::processEvents();
    EXPECT_EQ(w->plot()->graph(0)->data()->size(), 61 + 2);
    EXPECT_EQ(w->plot()->graph(0)->scatterStyle().shape(), QCPScatterStyle::ssDisc);
    w->markersBox()->click();
    EXPECT_EQ(w->plot()->graph(0)->scatterStyle().shape(), QCPScatterStyle::ssNone);

    // Unchecking a curve in the side list hides it.
    w->sideList()->item(1)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(w->plot()->graph(1)->visible());
    EXPECT_FALSE(w->model().Channels()[1].visible);

    // The distribution page of the selected curve.
    w->sideList()->setCurrentRow(0);
    // The distribution page is built for the current side-list row and shows a single bar
    // plottable with 100 bars.
    w->ShowDistributionPage();
    EXPECT_EQ(w->chart()->plottableCount(), 1);
    auto* bars = qobject_cast<QCPBars*>(w->chart()->plottable(0));
    ASSERT_NE(bars, nullptr);
    EXPECT_EQ(bars->data()->size(), 100);
}

TEST_F(GraphWindowTest, GrowingGraphReceivesLivePointsAndFollows)
{
    seed(11, 60);
    GraphWindow* w = desktop->OpenGraphWindow(definition(true));
    waitFilled(w);
    EXPECT_TRUE(w->movingBox()->isVisible());
    EXPECT_TRUE(w->movingBox()->isChecked());
    TProbe& s = *shell->Probes().Sensors[0];
    const size_t before = w->model().Channels()[0].series.Size();
    // Each live point advances the clock ten seconds before the value is set. SensorChanged then
    // appends exactly one point, and the x axis ends at the new now.
    time.advance(10000);
    s.Values[mtT] = 23.5;
    desktop->SensorChanged(s, true, 10000);
    const GraphSeries& series = w->model().Channels()[0].series;
    ASSERT_EQ(series.Size(), before + 1);
    EXPECT_DOUBLE_EQ(series.Y(series.Size() - 1), 23.5);
    EXPECT_DOUBLE_EQ(w->plot()->xAxis->range().upper, PlotSecondsOf(time.localNow()));
    // Panning by hand ends the tracking.
    const QPoint centre = w->plot()->axisRect()->rect().center();
    // A drag of 40 by 20 pixels counts as a pan, and a pan unchecks the moving box.
    QTest::mousePress(w->plot(), Qt::LeftButton, {}, centre);
    QTest::mouseMove(w->plot(), centre + QPoint(40, 20));
    QTest::mouseRelease(w->plot(), Qt::LeftButton, {}, centre + QPoint(40, 20));
    EXPECT_FALSE(w->movingBox()->isChecked());
}

// The plot, not only the model, keeps a growing graph's curves in view: a value far
// above the others widens the value axis at once. A click moves nothing and the graph
// keeps moving; the wheel zooms, and the axes are the user's from then on.
TEST_F(GraphWindowTest, AGrowingGraphsPlotTakesEveryNewPointUntilTheUserZooms)
{
    seed(11, 60);
    GraphWindow* w = desktop->OpenGraphWindow(definition(true));
    waitFilled(w);
    w->resize(900, 600);
    w->show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(w->movingBox()->isChecked());
    TProbe& s = *shell->Probes().Sensors[0];
    const auto live = [&](double value) {
        time.advance(10000);
        s.Values[mtT] = value;
        desktop->SensorChanged(s, true, 10000);
        QCoreApplication::processEvents();
    };
    // A point 50 above the current top must widen the value axis at once, and the point after it,
    // 30 below the bottom, must lower the axis in the same way.
    const double top = w->plot()->yAxis->range().upper;
    live(top + 50.0);
    EXPECT_GT(w->plot()->yAxis->range().upper, top + 50.0);
    live(w->plot()->yAxis->range().lower - 30.0);
    EXPECT_LT(w->plot()->yAxis->range().lower, s.Values[mtT]);
    EXPECT_DOUBLE_EQ(w->plot()->xAxis->range().upper, PlotSecondsOf(time.localNow()));

    const QPoint centre = w->plot()->axisRect()->rect().center();
    // A click with no movement, and the fit-x button, both leave tracking on.
    QTest::mouseClick(w->plot(), Qt::LeftButton, {}, centre);
    w->fitXButton()->click();
    EXPECT_TRUE(w->movingBox()->isChecked()) << "a click and the fit buttons are no pan or zoom";
    live(22.0);
    EXPECT_DOUBLE_EQ(w->plot()->xAxis->range().upper, PlotSecondsOf(time.localNow()));

    // A wheel delta of 120 is one notch. The zoom unchecks the moving box, after which even a
    // point 100 above the top changes neither axis.
    QWheelEvent wheel(QPointF(centre), w->plot()->mapToGlobal(QPointF(centre)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w->plot(), &wheel);
    EXPECT_FALSE(w->movingBox()->isChecked());
    const QCPRange x = w->plot()->xAxis->range(), y = w->plot()->yAxis->range();
    live(y.upper + 100.0);
    EXPECT_EQ(w->plot()->xAxis->range(), x);
    EXPECT_EQ(w->plot()->yAxis->range(), y);
    // Checked again, the graph moves with the next point.
    w->movingBox()->setChecked(true);
    live(22.0);
    EXPECT_DOUBLE_EQ(w->plot()->xAxis->range().upper, PlotSecondsOf(time.localNow()));
}

TEST_F(GraphWindowTest, ClosingWhileFillingNeedsASecondClose)
{
    // 200000 rows keep the worker busy, so the window is still loading right after it opens.
    seed(11, 200000);
    GraphWindow* w = desktop->OpenGraphWindow(definition());
    // The QPointer becomes null when the window is deleted, which is how the test sees that the
    // close destroyed it.
    QPointer<GraphWindow> guard(w);
    QMdiSubWindow* sub = subWindows().value(0);
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(w->model().Loading());
    // The first close is refused and presses stop instead, which leaves the stop button disabled.
    // The window and its entry in Graphs() remain.
    EXPECT_FALSE(sub->close());          // refused; the stop button is pressed instead
    ASSERT_NE(w->progressWindow(), nullptr);
    EXPECT_FALSE(w->progressWindow()->stopButton()->isEnabled());
    EXPECT_EQ(desktop->Graphs().size(), 1u);
    waitFilled(w);
    // Once filling ends, no worker database connection may stay open, and a second close is then
    // accepted.
    EXPECT_EQ(GraphWindowModel::WorkerConnectionsOpen(), 0);
    EXPECT_TRUE(sub->close());
    settle();
    EXPECT_TRUE(guard.isNull());
    EXPECT_TRUE(desktop->Graphs().empty());
    EXPECT_TRUE(subWindows().isEmpty());
}

TEST_F(GraphWindowTest, StopAllClosesGraphsWithoutAsking)
{
    seed(11, 200000);
    desktop->OpenGraphWindow(definition());
    ASSERT_EQ(desktop->Graphs().size(), 1u);
    // StopAll closes a graph that is still filling without a refused close. It also leaves no
    // worker connection open.
    shell->StopAll();
    settle();
    EXPECT_TRUE(desktop->Graphs().empty());
    EXPECT_TRUE(subWindows().isEmpty());
    EXPECT_EQ(GraphWindowModel::WorkerConnectionsOpen(), 0);
}

// Dense curves are painted row by row: the pixels must be those of filling each bar on
// its own, for bars that touch, overlap, share a column (a break inside a column), leave
// columns out, and reach past every edge of the image.
TEST(GraphColumnRasterTest, PaintsWhatFillingEachBarPaints)
{
    // The background is half-transparent, so any difference in blending or in covered pixels
    // changes the compared images.
    const QRgb red = qRgb(200, 30, 40), under = qRgba(0, 0, 90, 128);
    // Each bar is {x, top, bottom}. The hand-made cases repeat a column, touch and overlap, and
    // cross every edge of the 40 × 24 image.
    std::vector<std::vector<ColumnBar>> cases = {
        {{0, 2, 5}, {1, 4, 9}, {2, 8, 9}, {3, 1, 3}},
        {{5, 3, 6}, {5, 8, 12}, {6, 4, 10}, {9, 0, 1}},
        {{-3, -4, 30}, {-1, 5, 6}, {30, 10, 12}, {38, -2, 3}, {39, 15, 40}, {45, 0, 40}},
    };
    // A fixed seed makes the noisy case the same on every run.
    std::mt19937 random(7);
    std::vector<ColumnBar> noisy;
    // Steps of 0, 1 or 2 give repeated columns, adjacent columns and skipped columns.
    for (int x = -2; x < 44; x += int(random() % 3)) {
        // top runs from -3 to 26 and heights from 1 to 12, so some bars start above the image and
        // some end below it.
        const int top = int(random() % 30) - 3;
        noisy.push_back({x, top, top + 1 + int(random() % 12)});
    }
    cases.push_back(noisy);
    for (size_t k = 0; k < cases.size(); ++k)
        for (int width : {1, 2, 3}) {
            // Every case is drawn at bar widths 1, 2 and 3 into two identically filled images.
            QImage fast(40, 24, QImage::Format_ARGB32_Premultiplied), filled(40, 24, QImage::Format_ARGB32_Premultiplied);
            fast.fill(under);
            filled.fill(under);
            PaintColumnBars(fast, cases[k], width, red);
            QPainter p(&filled);
            for (const ColumnBar& b : cases[k])
                p.fillRect(QRect(b.x, b.top, width, b.bottom - b.top), QColor(red));
            p.end();
            EXPECT_EQ(fast, filled) << "case " << k << ", width " << width;
        }
}

} // namespace
