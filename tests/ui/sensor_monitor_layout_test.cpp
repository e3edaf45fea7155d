// The sensor monitor's column layout: monitor.ini written and read back, broken files
// ignored, the column chooser, the averaging interval, and the monitor's place in the
// user's workspace inside the running desktop program.
#include "ui_fixture.h"

#include "acquisition/measure_pipe.h"
#include "acquisition/probe_lists.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "store/data_module.h"
#include "ui/models/monitor_layout.h"
#include "ui/models/sensor_monitor.h"
#include "ui/windows/sensor_monitor_window.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>

using namespace cvx;
using cvx::test::UiFixture;

namespace {

// A layout unlike the default: columns moved, resized, hidden, sorted.
MonitorLayout sampleLayout()
{
    // Starts with one entry per column in default order, width 40 plus the column's index; the
    // broken-file cases below edit the text 'labIDCaption=3,42', so Id is written with position 3
    // and width 42.
    MonitorLayout l;
    const int n = int(MonitorColumns().size());
    for (int c = 0; c < n; ++c)
        l.columns.push_back({c, 40 + c, false});
    // "Név" first, "Aktív" third.
    l.columns[monitor_col::Name].position = 0;
    l.columns[monitor_col::Active].position = 2;
    l.columns[monitor_col::Online].position = 1;
    l.columns[monitor_col::Id].position = 3;
    l.columns[monitor_col::Ip].hidden = true;
    l.columns[monitor_col::Port].hidden = true;
    // Sorted by temperature, highest first; with the fixture's sensors at 20 to 23 degrees,
    // 'Szenzor 3' becomes the top row.
    l.sortColumn = MonitorColumnOfMeasureType(mtT);
    l.sortOrder = Qt::DescendingOrder;
    return l;
}

TEST(MonitorLayoutFile, WrittenAndReadBackTheSame)
{
    test::TempHome home;
    const QString path = home.file(QStringLiteral("monitor.ini"));
    const MonitorLayout l = sampleLayout();
    QString error;
    ASSERT_TRUE(SaveMonitorLayout(path, l, &error)) << error.toStdString();
    QString why;
    const std::optional<MonitorLayout> back = LoadMonitorLayout(path, &why);
    ASSERT_TRUE(back.has_value()) << why.toStdString();
    // The whole layout compares equal, not only the fields checked next.
    EXPECT_TRUE(*back == l);
    EXPECT_EQ(back->columns[monitor_col::Name].position, 0);
    EXPECT_TRUE(back->columns[monitor_col::Ip].hidden);
    EXPECT_EQ(back->sortOrder, Qt::DescendingOrder);
    // Beside the configuration file.
    EXPECT_EQ(QFileInfo(MonitorLayoutPath()).dir(), QFileInfo(AppPaths::iniPath()).dir());
    EXPECT_EQ(QFileInfo(MonitorLayoutPath()).fileName(), QStringLiteral("monitor.ini"));
}

// why is preset to non-empty so the test shows a missing file clears it: absent is told apart from
// broken.
TEST(MonitorLayoutFile, AMissingFileIsNoLayoutAndNoComplaint)
{
    test::TempHome home;
    QString why = QStringLiteral("x");
    EXPECT_FALSE(LoadMonitorLayout(home.file(QStringLiteral("monitor.ini")), &why).has_value());
    EXPECT_TRUE(why.isEmpty());
}

TEST(MonitorLayoutFile, AFailedSaveSaysWhy)
{
    test::TempHome home;
    QString error;
    // Saving into a folder that does not exist must fail and fill the error text.
    EXPECT_FALSE(SaveMonitorLayout(home.file(QStringLiteral("no/such/folder/monitor.ini")), sampleLayout(), &error));
    EXPECT_FALSE(error.isEmpty());
}

// One corruption of a good file; name becomes the test's name suffix.
struct BrokenCase {
    const char* name;
    // Edits the text of a good file.
    std::function<QByteArray(QByteArray)> edit;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class MonitorLayoutBroken : public ::testing::TestWithParam<BrokenCase> {};

// Each case begins from a file SaveMonitorLayout wrote itself, so the one edit is the only thing
// wrong with it.
TEST_P(MonitorLayoutBroken, IsRefusedWithAReason)
{
    test::TempHome home;
    const QString path = home.file(QStringLiteral("monitor.ini"));
    // A null error pointer is accepted when the caller needs no reason.
    ASSERT_TRUE(SaveMonitorLayout(path, sampleLayout(), nullptr));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray good = f.readAll();
    f.close();
    test::writeFile(path, GetParam().edit(good));
    QString why;
    EXPECT_FALSE(LoadMonitorLayout(path, &why).has_value());
    EXPECT_FALSE(why.isEmpty());
}

// text is a copy, so replace edits only the copy, and it replaces every occurrence.
QByteArray replaced(QByteArray text, const char* from, const char* to) { return text.replace(from, to); }

// The last lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorLayoutBroken,
    ::testing::Values(
        BrokenCase{"garbage", [](QByteArray) { return QByteArray("\x01\x02 this is no layout\n"); }},
        BrokenCase{"empty", [](QByteArray) { return QByteArray(); }},
        BrokenCase{"not_utf8", [](QByteArray t) { return t + "\xff\xfe\n"; }},
        BrokenCase{"column_missing",
                   [](QByteArray t) {
                       const int i = t.indexOf("labNameCaption=");
                       // Removes the whole labNameCaption line including its newline, from the key
                       // to the next line break.
                       return t.remove(i, t.indexOf('\n', i) - i + 1);
                   }},
        BrokenCase{"column_twice", [](QByteArray t) { return t + "labNameCaption=0,40,1\n"; }},
        BrokenCase{"position_twice", [](QByteArray t) { return replaced(t, "labIDCaption=3,", "labIDCaption=0,"); }},
        BrokenCase{"position_out_of_range",
                   [](QByteArray t) { return replaced(t, "labIDCaption=3,", "labIDCaption=30,"); }},
        BrokenCase{"width_zero", [](QByteArray t) { return replaced(t, "labIDCaption=3,42", "labIDCaption=3,0"); }},
        BrokenCase{"width_not_a_number",
                   [](QByteArray t) { return replaced(t, "labIDCaption=3,42", "labIDCaption=3,wide"); }},
        BrokenCase{"visibility_two", [](QByteArray t) { return replaced(t, "labIDCaption=3,42,1", "labIDCaption=3,42,2"); }},
        BrokenCase{"unknown_column", [](QByteArray t) { return t + "labNoSuchColumn=1,2,1\n"; }},
        BrokenCase{"unknown_section", [](QByteArray t) { return "[Rows]\n" + t; }},
        BrokenCase{"unknown_sort_column",
                   [](QByteArray t) { return replaced(t, "Column=labMeasureTypeCode1", "Column=labNothing"); }},
        BrokenCase{"unknown_sort_order", [](QByteArray t) { return replaced(t, "Order=descending", "Order=sideways"); }},
        BrokenCase{"line_without_equals", [](QByteArray t) { return t + "labIDCaption\n"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ in the program

class SensorMonitorLayoutTest : public ::testing::Test, public UiFixture {
protected:
    // Only prepares; each test calls start() itself, so a test can change shared settings around
    // it. Four used sensors, ids 11 to 14, hang under one interface whose long name the width test
    // measures; temperatures run 20.0 to 23.0 with raw values 2000 to 2300.
    void SetUp() override
    {
        writeIni(true);
        makeProbes = [](ProbeLists& lists) {
            auto iface = std::make_unique<TProbe>();
            iface->Id = 1;
            iface->Name = QStringLiteral("Szerverterem csatoló");
            iface->PollInterval = 6000;
            TProbe* parent = iface.get();
            lists.Interfaces.push_back(std::move(iface));
            for (int i = 0; i < 4; ++i) {
                auto s = std::make_unique<TProbe>();
                s->Id = 11 + i;
                s->Name = QStringLiteral("Szenzor %1").arg(i);
                s->SensorType = 4;
                s->IsUsed = true;
                s->ParentInterface = parent;
                // Values are reset first, then only the temperature is set.
                s->InvalidateValues();
                s->RawValues[mtT] = 2000 + 100 * i;
                s->Values[mtT] = 20.0 + i;
                lists.Sensors.push_back(std::move(s));
            }
        };
    }
    // Toggles only when no monitor exists, since toggling an open one would close it.
    SensorMonitorWindow* open()
    {
        if (!desktop->Monitor())
            desktop->ToggleMonitor();
        return desktop->Monitor();
    }
    // After closing, posted deferred deletes are flushed so the old window is destroyed before the
    // next open or stop.
    void close()
    {
        if (desktop->Monitor())
            desktop->ToggleMonitor();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    QHeaderView* header(SensorMonitorWindow* w) { return w->grid()->horizontalHeader(); }
};

TEST_F(SensorMonitorLayoutTest, SavedLayoutComesBackWhenTheMonitorOpensAgain)
{
    start();
    SensorMonitorWindow* w = open();
    ASSERT_NE(w, nullptr);
    // The layout file sits in the same folder as the configuration file of the test home.
    EXPECT_EQ(w->LayoutPath(), QFileInfo(home.iniPath()).dir().filePath(QStringLiteral("monitor.ini")));
    w->ApplyLayout(sampleLayout());
    const MonitorLayout shown = w->CurrentLayout();
    EXPECT_TRUE(shown == sampleLayout());
    // Visual position 0 holds the Name column after the layout is applied.
    EXPECT_EQ(header(w)->logicalIndex(0), monitor_col::Name);
    EXPECT_TRUE(header(w)->isSectionHidden(monitor_col::Ip));
    // Sorted by temperature, highest first.
    EXPECT_EQ(w->grid()->model()->index(0, monitor_col::Name).data().toString(), QStringLiteral("Szenzor 3"));

    dialogs.expectMessage(QStringLiteral("A kinézetet mentettem, legközelebb automatikusan betöltöm."));
    // Saving writes the file and confirms with the message expected above.
    w->saveLayoutButton()->click();
    dialogs.verify();
    close();

    // A new window reads the file back on opening.
    w = open();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->CurrentLayout() == sampleLayout());
    EXPECT_EQ(w->grid()->model()->index(0, monitor_col::Name).data().toString(), QStringLiteral("Szenzor 3"));
    // Rebuilt rows (the averaging interval applied) keep the layout too.
    w->ShowAllColumns();
    // Even after every column was shown, rebuilding hides Ip again, so a rebuild reapplies the
    // layout rather than keeping the header's state.
    w->BuildRows();
    EXPECT_TRUE(header(w)->isSectionHidden(monitor_col::Ip));
}

TEST_F(SensorMonitorLayoutTest, ABrokenLayoutFileIsIgnoredAndTheWindowStillOpens)
{
    start();
    test::writeFile(QFileInfo(home.iniPath()).dir().filePath(QStringLiteral("monitor.ini")),
                    QByteArray("[Columns]\nlabNameCaption=0,abc,1\n"));
    SensorMonitorWindow* w = open();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->model().rowCount(), 4);
    // With the file refused the defaults hold: Active first, no hidden column, and a log entry
    // saying the file was ignored.
    EXPECT_EQ(header(w)->logicalIndex(0), monitor_col::Active);
    EXPECT_EQ(header(w)->hiddenSectionCount(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("monitor.ini: ignored")));
}

TEST_F(SensorMonitorLayoutTest, AFailedSaveIsReported)
{
    start();
    SensorMonitorWindow* w = open();
    ASSERT_NE(w, nullptr);
    // A folder that does not exist makes the save from the menu action fail.
    w->SetLayoutPath(home.file(QStringLiteral("missing/monitor.ini")));
    dialogs.expectMessage(QStringLiteral("Hiba történt a kinézet mentésekor: "));
    w->saveLookAction()->trigger();
    dialogs.verify();
}

TEST_F(SensorMonitorLayoutTest, ColumnChooserListsHiddenColumnsAndShowAllBringsThemBack)
{
    start();
    SensorMonitorWindow* w = open();
    ASSERT_NE(w, nullptr);
    // Shown so that isVisible reflects the panel's own state.
    w->show();
    EXPECT_FALSE(w->chooserPanel()->isVisible());
    w->chooserBox()->setChecked(true);
    EXPECT_TRUE(w->chooserPanel()->isVisible());
    EXPECT_EQ(w->chooserPanel()->title(), QStringLiteral("Válasszon oszlopokat"));
    EXPECT_TRUE(w->noHiddenColumnsLabel()->isVisible());
    EXPECT_EQ(w->noHiddenColumnsLabel()->text(), QStringLiteral("(nincsenek rejtett oszlopok)"));

    w->HideColumn(monitor_col::Ip);
    w->HideColumn(monitor_col::Name);
    EXPECT_FALSE(w->noHiddenColumnsLabel()->isVisible());
    ASSERT_EQ(w->hiddenColumnList()->count(), 2);
    // The list does not follow the order of hiding: Ip was hidden first, yet Név comes first.
    EXPECT_EQ(w->hiddenColumnList()->item(0)->text(), QStringLiteral("Név"));
    EXPECT_EQ(w->hiddenColumnList()->item(1)->text(), QStringLiteral("IP"));
    // Activating an entry shows its column again.
    Q_EMIT w->hiddenColumnList()->itemActivated(w->hiddenColumnList()->item(0));
    EXPECT_FALSE(header(w)->isSectionHidden(monitor_col::Name));
    ASSERT_EQ(w->hiddenColumnList()->count(), 1);

    EXPECT_EQ(w->showAllColumnsAction()->text(), QStringLiteral("Az összes oszlop mutatása"));
    EXPECT_TRUE(w->gridMenu()->actions().contains(w->showAllColumnsAction()));
    EXPECT_TRUE(w->gridMenu()->actions().contains(w->saveLookAction()));
    w->showAllColumnsAction()->trigger();
    // Show all clears every hidden column, and the empty-list label comes back.
    EXPECT_EQ(header(w)->hiddenSectionCount(), 0);
    EXPECT_TRUE(w->noHiddenColumnsLabel()->isVisible());
    w->chooserBox()->setChecked(false);
    EXPECT_FALSE(w->chooserPanel()->isVisible());

    // The last visible column stays.
    for (int c = 0; c < header(w)->count(); ++c)
        w->HideColumn(c);
    EXPECT_EQ(header(w)->count() - header(w)->hiddenSectionCount(), 1);
    EXPECT_EQ(w->hiddenColumnList()->count(), header(w)->count() - 1);
}

TEST_F(SensorMonitorLayoutTest, EveryHeaderTextFitsItsDefaultWidth)
{
    start();
    SensorMonitorWindow* w = open();
    ASSERT_NE(w, nullptr);
    const QFontMetrics fm = header(w)->fontMetrics();
    for (int c = 0; c < header(w)->count(); ++c) {
        const QString text = w->model().headerData(c, Qt::Horizontal).toString();
        // Each header text plus 8 pixels fits its section, and no section is narrower than its
        // default width.
        EXPECT_GE(header(w)->sectionSize(c), fm.horizontalAdvance(text) + 8) << text.toStdString();
        EXPECT_GE(header(w)->sectionSize(c), MonitorColumns()[size_t(c)].width);
    }
    // The contents fit as well: the interface's long name.
    EXPECT_GE(header(w)->sectionSize(monitor_col::Interface),
              w->grid()->fontMetrics().horizontalAdvance(QStringLiteral("Szerverterem csatoló")));
}

TEST_F(SensorMonitorLayoutTest, UpdatingTheComputedValuesUsesTheIntervalBox)
{
    int refills = 0;
    start();
    // The averaging interval is a shared global; it is set before opening so the box shows 120,
    // and put back to 120 at the end for later tests.
    AverageWindowMinutes() = 120;
    MonitorServices services;
    // Counts refills and checks, at the moment of the refill, that the new interval is already in
    // place.
    services.refillAllTempWindows = [&] {
        ++refills;
        EXPECT_EQ(AverageWindowMinutes(), 45) << "the interval is set before the windows are refilled";
    };
    desktop->SetMonitorServices(services);
    SensorMonitorWindow* w = open();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->averageBox()->value(), 120);
    EXPECT_EQ(w->updateComputedButton()->text(), QStringLiteral("A számított értékek aktualizálása"));
    w->averageBox()->setValue(45);
    // The spy is attached after setValue so only the click's model reset is counted.
    QSignalSpy reset(&w->model(), &QAbstractItemModel::modelReset);
    w->updateComputedButton()->click();
    EXPECT_EQ(refills, 1);
    EXPECT_EQ(AverageWindowMinutes(), 45);
    EXPECT_EQ(reset.count(), 1) << "the rows are built again";
    AverageWindowMinutes() = 120;
}

// ------------------------------------------------------------------ workspace and window menu

TEST_F(SensorMonitorLayoutTest, WindowMenuItemShowsTheMonitorAndFollowsTheLanguage)
{
    start();
    SensorMonitorWindow* w = open();
    ASSERT_NE(w, nullptr);
    // A second subwindow is made active so that triggering the monitor's menu item must switch
    // activation back.
    auto* other = main().mdiArea()->addSubWindow(new QWidget);
    other->show();
    main().mdiArea()->setActiveSubWindow(other);
    main().refreshMenus();
    QAction* item = nullptr;
    // Matched by the end of the text, because the menu text may carry a prefix before the title.
    for (QAction* a : main().childWindowActions())
        if (a->text().endsWith(QStringLiteral("Szenzorfigyelő (1)")))
            item = a;
    ASSERT_NE(item, nullptr);
    item->trigger();
    EXPECT_EQ(main().mdiArea()->activeSubWindow(), w->parentWidget());

    // Registers the English file, finds its id among the loaded languages, selects it and rebuilds
    // the monitor's columns so titles, labels and headers take the new texts.
    Catalogue& cat = Catalogue::instance();
    ASSERT_TRUE(cat.registerLanguageFile(test::sourceDir() + "/lang/en.lng"));
    int english = 0;
    for (const LanguageFile* f : cat.languages())
        if (f->path.endsWith(QStringLiteral("en.lng")))
            english = f->id;
    ASSERT_TRUE(cat.select(english));
    model().rebuildMonitorColumns();
    EXPECT_EQ(w->parentWidget()->windowTitle(), QStringLiteral("Sensor monitor (1)"));
    EXPECT_EQ(w->chooserBox()->text(), QStringLiteral("Column chooser"));
    // The widths follow the new headers.
    const QFontMetrics fm = header(w)->fontMetrics();
    for (int c = 0; c < header(w)->count(); ++c)
        EXPECT_GE(header(w)->sectionSize(c), fm.horizontalAdvance(w->model().headerData(c, Qt::Horizontal).toString()));
    EXPECT_EQ(w->model().headerData(0, Qt::Horizontal).toString(), QStringLiteral("Active"));
    bool listed = false;
    for (QAction* a : main().childWindowActions())
        listed = listed || a->text().endsWith(QStringLiteral("Sensor monitor (1)"));
    EXPECT_TRUE(listed);
    // Restores Hungarian for later tests; it is reached only if the assertions above passed.
    cat.select(Catalogue::Hungarian);
}

TEST_F(SensorMonitorLayoutTest, PlaceIsSavedWithTheWorkspaceAndTheMonitorReopensAtStart)
{
    start();
    SensorMonitorWindow* w = open();
    ASSERT_NE(w, nullptr);
    // The MDI subwindow, the monitor's parent, holds the geometry the workspace saves.
    w->parentWidget()->setGeometry(30, 40, 640, 300);
    // Saving the workspace writes the monitor's place as prmon_ user settings, read back next.
    shell->SaveWorkspace();
    TfDM& dm = shell->DataModule();
    EXPECT_EQ(dm.ReadUserSetting(QStringLiteral("prmon_posx")), QStringLiteral("30"));
    EXPECT_EQ(dm.ReadUserSetting(QStringLiteral("prmon_posy")), QStringLiteral("40"));
    EXPECT_EQ(dm.ReadUserSetting(QStringLiteral("prmon_width")), QStringLiteral("640"));
    EXPECT_EQ(dm.ReadUserSetting(QStringLiteral("prmon_height")), QStringLiteral("300"));
    EXPECT_EQ(dm.ReadUserSetting(QStringLiteral("prmon_wstate")), QStringLiteral("0"));

    // The program ends with the monitor open; the next start opens it where it was.
    stop();
    start();
    w = desktop->Monitor();
    // At start the monitor is opened again because prmon_posx is set.
    ASSERT_NE(w, nullptr) << "reopened from prmon_posx";
    EXPECT_TRUE(shellState().MonitorWindowOpen);
    EXPECT_TRUE(action(MenuCommand::SensorMonitor)->isChecked());
    EXPECT_EQ(w->parentWidget()->geometry(), QRect(30, 40, 640, 300));

    // Closed by the user: the workspace forgets it and the next start leaves it closed.
    close();
    // Closing by the user clears prmon_posx, so the next start leaves the monitor closed.
    EXPECT_TRUE(shell->DataModule().ReadUserSetting(QStringLiteral("prmon_posx")).isEmpty());
    stop();
    start();
    EXPECT_EQ(desktop->Monitor(), nullptr);
}

} // namespace
