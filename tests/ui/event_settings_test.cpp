// The event settings window's rules on its model, against a real database (the local
// file, and PostgreSQL where the case is about what the database stores).

#include "event_settings_fixture.h"
#include "text_order_cases.h"

#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"
#include "ui/models/change_approval.h"
#include "ui/models/event_settings.h"

#include <QAbstractItemModelTester>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// Local-file base for most tests: SetUp prepares the fixture, opens it in master mode and requires
// the model to start on the first event row.
class EventSettingsTest : public ::testing::Test, public EventSettingsFixture {
protected:
    EventSettingsTest() : EventSettingsFixture(DbEngine::LocalFile) {}
    void SetUp() override
    {
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        // Installed before prepare, so any message box shown while building or opening is checked
        // against the expectations.
        dialogs.install();
        ASSERT_TRUE(prepare()) << db.error().toStdString();
        open();
        ASSERT_EQ(model->CurrentEvent(), 0);
    }
    void TearDown() override
    {
        dialogs.verify();
        // The model is released before the shell state is reset.
        model.reset();
        resetShellState();
    }
};

// ------------------------------------------------------------------ client

struct ClientCase {
    const char* name;
    EvsPage page;
};

// Runs the client checks once for each page.
class ClientPages : public EventSettingsTest, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientPages, AClientSeesTheGridButNoSettingsAndNoButtons)
{
    // Reopens in client mode, replacing the master-mode model built by SetUp.
    open(false);
    const EvsPage page = GetParam().page;
    EXPECT_FALSE(model->AreaVisible(page));
    EXPECT_EQ(model->Placeholder(page), QString::fromUtf8("Csak az adatrögzítő gépen engedélyezett funkció"));
    EXPECT_FALSE(model->SaveEnabled());
    EXPECT_FALSE(model->NewEnabled());
    EXPECT_FALSE(model->DeleteEnabled(page));
    // Picks the grid of the page under test.
    EvsGridModel& grid = page == EvsPage::Events ? model->EventGrid()
                         : page == EvsPage::Thresholds ? model->ThresholdGrid()
                                                       : model->TaskGrid();
    EXPECT_GT(grid.rowCount(), 0) << "the grid still shows the rows";
    // Nothing a client does reaches the database.
    model->NewEvent();
    model->NewThreshold();
    model->NewTask();
    model->SetEventField("Event_name", "kliens");
    model->Save();
    // The seed counts are 1 event, 2 thresholds and 2 tasks; if they are unchanged, no call
    // reached the database.
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Event").toInt(), 1);
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Threshold").toInt(), 2);
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Task").toInt(), 2);
    EXPECT_EQ(stored("SELECT Event_name FROM Event").toString(), QString::fromUtf8("Melegedés"));
}

INSTANTIATE_TEST_SUITE_P(Pages, ClientPages,
                         ::testing::Values(ClientCase{"Events", EvsPage::Events},
                                           ClientCase{"Thresholds", EvsPage::Thresholds},
                                           ClientCase{"Tasks", EvsPage::Tasks}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventSettingsTest, TheMasterSeesTheSettingsOfTheCurrentRows)
{
    for (EvsPage p : {EvsPage::Events, EvsPage::Thresholds, EvsPage::Tasks}) {
        EXPECT_TRUE(model->AreaVisible(p));
        EXPECT_TRUE(model->DeleteEnabled(p));
    }
    EXPECT_TRUE(model->SaveEnabled());
    // Panel 0 is open at the start.
    EXPECT_EQ(model->OpenPanel(), 0);
    QAbstractItemModelTester t1(&model->EventGrid(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester t2(&model->ThresholdGrid(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester t3(&model->TaskGrid(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EvsGridModel& g = model->EventGrid();
    ASSERT_EQ(g.columnCount(), 8);
    EXPECT_EQ(g.headerData(6, Qt::Horizontal, Qt::DisplayRole).toString(), QString::fromUtf8("Határérték (lezáró)"));
    EXPECT_EQ(g.data(g.index(0, 1), Qt::DisplayRole).toString(), QString::fromUtf8("Melegedés"));
    EXPECT_EQ(g.data(g.index(0, 2), Qt::DisplayRole).toString(), QString::fromUtf8("felső határérték"));
    // Columns 3 and 6 are the activating and closing threshold values: 30 from threshold 1 and
    // 20.5 from threshold 2, shown with a decimal comma.
    EXPECT_EQ(g.data(g.index(0, 3), Qt::DisplayRole).toString(), "30");
    EXPECT_EQ(g.data(g.index(0, 4), Qt::DisplayRole).toString(), "3,7");
    EXPECT_EQ(g.data(g.index(0, 6), Qt::DisplayRole).toString(), "20,5");
    // The checked sensors, the chosen tasks and the time windows come from the row.
    EXPECT_TRUE(model->SensorChecked(SensorListId::Threshold, 0));
    EXPECT_TRUE(model->SensorChecked(SensorListId::Restored, 1));
    EXPECT_FALSE(model->SensorChecked(SensorListId::Rate, 2));
    EXPECT_EQ(model->ActivationTasks().Selected(), (QStringList{"005 Levél", "012 Relé"}));
    EXPECT_EQ(model->ClosingTasks().Selected(), (QStringList{"012 Relé"}));
    // Day 0 is the first character of the seed's week_days 'X______'.
    EXPECT_TRUE(model->TimeWindow(TimeWindowId::Schedule).Day(0));
    EXPECT_EQ(model->TimeWindow(TimeWindowId::Lost).Hours(), (QStringList{"08"}));
    const ThresholdInfo a = model->ActivationThreshold();
    EXPECT_TRUE(a.visible);
    EXPECT_EQ(a.measureType, QString::fromUtf8("hőmérséklet"));
    EXPECT_EQ(a.value, "30");
    EXPECT_EQ(model->ClosingThreshold().upperLower, QString::fromUtf8("alsó határérték"));
    // The seed has Limit_enabled 1 and Sound_enabled 0.
    EXPECT_TRUE(model->LimitFieldsEnabled());
    EXPECT_FALSE(model->SoundFieldsEnabled());
}

TEST_F(EventSettingsTest, RowsWithoutAMeasuredConditionShowOnlyTheirIdAndName)
{
    // Item 3 is a condition without a threshold, so columns 2 to 7 go blank.
    model->ChooseActivation(3); // "Periodikusan"
    EvsGridModel& g = model->EventGrid();
    EXPECT_EQ(g.data(g.index(0, 0), Qt::DisplayRole).toString(), "1");
    EXPECT_EQ(g.data(g.index(0, 1), Qt::DisplayRole).toString(), QString::fromUtf8("Melegedés"));
    for (int c = 2; c < 8; ++c)
        EXPECT_TRUE(g.data(g.index(0, c), Qt::DisplayRole).toString().isEmpty()) << c;
}

// ------------------------------------------------------------------ fields

struct RateCase {
    const char* typed;
    const char* shown;
};

class RateCount : public EventSettingsTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateCount, IsKeptBetweenTwoAndAHundred)
{
    // The text is trimmed and clamped to 2..100, and non-numbers and negatives become 2: "1" gives
    // 2, "150" gives 100, " 40 " gives 40.
    EXPECT_EQ(model->SetRateCountText(QString::fromUtf8(GetParam().typed)), GetParam().shown);
    EXPECT_EQ(model->EventValue("rate_count").toString(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Typed, RateCount,
                         ::testing::Values(RateCase{"1", "2"}, RateCase{"150", "100"}, RateCase{"abc", "2"},
                                           RateCase{"2", "2"}, RateCase{"3", "3"}, RateCase{"100", "100"},
                                           RateCase{"-7", "2"}, RateCase{" 40 ", "40"}));

struct MinuteCase {
    const char* typed;
    bool accepted;
    const char* minutes; // the stored list afterwards
};

class Minutes : public EventSettingsTest, public ::testing::WithParamInterface<MinuteCase> {};

TEST_P(Minutes, OnlyWholeMinutesOfAnHourAreAdded)
{
    TimeWindowModel& tw = model->TimeWindow(TimeWindowId::Threshold);
    // Only 0 to 59 are added, kept sorted and written with two digits. 60, 75, -1, letters and an
    // empty text leave the seed's "30"; "5" gives "05,30"; a second "30" is accepted but listed
    // once.
    EXPECT_EQ(tw.AddMinute(QString::fromUtf8(GetParam().typed)), GetParam().accepted);
    EXPECT_EQ(model->EventValue("minutes").toString(), GetParam().minutes);
    EXPECT_EQ(tw.Minutes().join(u','), GetParam().minutes);
}

INSTANTIATE_TEST_SUITE_P(Typed, Minutes,
                         ::testing::Values(MinuteCase{"75", false, "30"}, MinuteCase{"60", false, "30"},
                                           MinuteCase{"-1", false, "30"}, MinuteCase{"x", false, "30"},
                                           MinuteCase{"", false, "30"}, MinuteCase{"5", true, "05,30"},
                                           MinuteCase{"59", true, "30,59"}, MinuteCase{"00", true, "00,30"},
                                           MinuteCase{"30", true, "30"}));

TEST_F(EventSettingsTest, HoursAreSortedAndNeverListedTwice)
{
    TimeWindowModel& tw = model->TimeWindow(TimeWindowId::Schedule);
    // The seed already holds 08, so adding 18, 08 and 03 gives "03,08,18" with 08 listed once.
    tw.AddHour("18");
    tw.AddHour("08");
    tw.AddHour("03");
    EXPECT_EQ(model->EventValue("hours").toString(), "03,08,18");
    // Removes by position: index 1 is "08".
    tw.RemoveHour(1);
    EXPECT_EQ(model->EventValue("hours").toString(), "03,18");
    // An index past the end is ignored.
    tw.RemoveHour(7); // nothing selected there
    tw.ClearMinutes();
    EXPECT_EQ(model->EventValue("minutes").toString(), "");
    // The Lost window keeps what it read when it was shown. The hours field is shared, and
    // SetCurrentEvent reloads it.
    EXPECT_EQ(model->TimeWindow(TimeWindowId::Lost).Hours(), (QStringList{"08"})) << "loaded when shown";
    model->SetCurrentEvent(0);
    EXPECT_EQ(model->TimeWindow(TimeWindowId::Lost).Hours(), (QStringList{"03", "18"}));
}

struct DaysCase {
    const char* name;
    std::vector<int> days;
    const char* weekDays;
};

class WeekDays : public EventSettingsTest, public ::testing::WithParamInterface<DaysCase> {};

TEST_P(WeekDays, AreStoredMondayFirst)
{
    TimeWindowModel& tw = model->TimeWindow(TimeWindowId::Schedule);
    // Clears the seed's day 0, so only the case's days end up set.
    tw.SetDay(0, false);
    for (int d : GetParam().days)
        tw.SetDay(d, true);
    // One character per day, Monday first: X when set, _ when not. Days 0 and 4 give "X___X__".
    EXPECT_EQ(model->EventValue("week_days").toString(), GetParam().weekDays);
}

INSTANTIATE_TEST_SUITE_P(Days, WeekDays,
                         ::testing::Values(DaysCase{"MondayAndFriday", {0, 4}, "X___X__"},
                                           DaysCase{"None", {}, "_______"}, DaysCase{"Sunday", {6}, "______X"},
                                           DaysCase{"All", {0, 1, 2, 3, 4, 5, 6}, "XXXXXXX"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The radio item is not the stored code. The cases map activation items 0..5 to codes 1, 8, 2, 3,
// 5, 6, and closing items 0..3 to codes 1, 4, 5, 7.
struct ConditionCase {
    const char* name;
    bool closing;
    int item;           // radio item chosen
    int code;           // the code stored
    bool thresholdKept; // Threshold_id (Threshold_id2 for closing) afterwards
};

class ConditionChange : public EventSettingsTest, public ::testing::WithParamInterface<ConditionCase> {};

TEST_P(ConditionChange, ClearsTheThresholdTheConditionNoLongerUses)
{
    // Only threshold (item 0) and rate (item 1) keep the activation threshold; only the closing
    // threshold (item 0) keeps Threshold_id2.
    const ConditionCase& c = GetParam();
    if (c.closing)
        model->ChooseClosing(c.item);
    else
        model->ChooseActivation(c.item);
    EXPECT_EQ(model->EventValue(c.closing ? "Condition_type_code2" : "Condition_type_code").toInt(), c.code);
    const QVariant id = model->EventValue(c.closing ? "Threshold_id2" : "Threshold_id");
    EXPECT_EQ(!id.isNull(), c.thresholdKept);
    // The other side is left alone.
    EXPECT_FALSE(model->EventValue(c.closing ? "Threshold_id" : "Threshold_id2").isNull());
    // The saved row matches the held one: a cleared id is NULL in the database.
    ASSERT_TRUE(model->Save());
    EXPECT_EQ(stored(c.closing ? "SELECT Threshold_id2 FROM Event" : "SELECT Threshold_id FROM Event").isNull(),
              !c.thresholdKept);
}

INSTANTIATE_TEST_SUITE_P(
    Items, ConditionChange,
    ::testing::Values(ConditionCase{"ThresholdToPeriodic", false, 3, 3, false},
                      ConditionCase{"ThresholdToScheduled", false, 2, 2, false},
                      ConditionCase{"ThresholdToOtherEvent", false, 4, 5, false},
                      ConditionCase{"ThresholdToSensorLost", false, 5, 6, false},
                      ConditionCase{"ThresholdToRate", false, 1, 8, true},
                      ConditionCase{"ThresholdAgain", false, 0, 1, true},
                      ConditionCase{"ClosingThresholdToDelay", true, 1, 4, false},
                      ConditionCase{"ClosingThresholdToOtherEvent", true, 2, 5, false},
                      ConditionCase{"ClosingThresholdToSensorBack", true, 3, 7, false},
                      ConditionCase{"ClosingThresholdAgain", true, 0, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventSettingsTest, ConditionPagesFollowTheRadioItems)
{
    // Item i of each radio group shows page i of its list.
    const ConditionPage activation[] = {ConditionPage::Threshold, ConditionPage::RateOfChange, ConditionPage::Schedule,
                                        ConditionPage::Period,    ConditionPage::EventDriven,  ConditionPage::ConnectionLost};
    for (int i = 0; i < 6; ++i) {
        model->ChooseActivation(i);
        EXPECT_EQ(model->ActivationIndex(), i);
        EXPECT_EQ(model->ActivationPage(), activation[i]);
    }
    const ConditionPage closing[] = {ConditionPage::ClosingThreshold, ConditionPage::Delay,
                                     ConditionPage::ClosingEventDriven, ConditionPage::ConnectionRestored};
    for (int i = 0; i < 4; ++i) {
        model->ChooseClosing(i);
        EXPECT_EQ(model->ClosingIndex(), i);
        EXPECT_EQ(model->ClosingPage(), closing[i]);
    }
}

TEST_F(EventSettingsTest, SensorChecksWriteTheIdsInListOrder)
{
    // Unchecking sensor 3 in the threshold list leaves "7", and the Lost list, which reads the
    // same field, shows it unchecked too.
    model->SetSensorChecked(SensorListId::Threshold, 0, false);
    EXPECT_EQ(model->EventValue("Sensor_list").toString(), "7");
    EXPECT_FALSE(model->SensorChecked(SensorListId::Lost, 0)) << "the three activation lists share Sensor_list";
    model->SetSensorChecked(SensorListId::Rate, 2, true);
    model->SetSensorChecked(SensorListId::Lost, 0, true);
    // Ids stay in list order whatever the click order: checking 9 and then 3 still gives "3,7,9".
    EXPECT_EQ(model->EventValue("Sensor_list").toString(), "3,7,9");
    // The closing list writes Sensor_list2 alone.
    model->SetSensorChecked(SensorListId::ClosingThreshold, 1, false);
    EXPECT_EQ(model->EventValue("Sensor_list2").toString(), "3");
}

TEST_F(EventSettingsTest, LimitAndSoundFieldsFollowTheirBoxes)
{
    model->SetEventField("Limit_enabled", 0);
    EXPECT_FALSE(model->LimitFieldsEnabled());
    model->SetEventField("Sound_enabled", 1);
    EXPECT_TRUE(model->SoundFieldsEnabled());
    // A missing file is refused, and the stored name stays.
    EXPECT_FALSE(model->ChooseSoundFile("/nonexistent/alarm.wav"));
    EXPECT_EQ(model->EventValue("SndFile").toString(), "riaszt.wav");
    QTemporaryDir dir;
    const QString wav = dir.filePath("csengo.wav");
    // An existing file is accepted, and its full path is stored.
    writeFile(wav, "RIFF");
    EXPECT_TRUE(model->ChooseSoundFile(wav));
    EXPECT_EQ(model->EventValue("SndFile").toString(), wav);
}

TEST_F(EventSettingsTest, PanelsFoldIntoTheNextOne)
{
    model->ShowPanel(2);
    EXPECT_EQ(model->OpenPanel(), 2);
    // Toggling the open panel folds it and opens the next one.
    model->TogglePanel(2);
    EXPECT_EQ(model->OpenPanel(), 3);
    model->ShowPanel(4);
    model->FoldPanel(4);
    EXPECT_EQ(model->OpenPanel(), 5);
    // Folding panel 5 wraps round to panel 0.
    model->FoldPanel(5);
    EXPECT_EQ(model->OpenPanel(), 0) << "after the sixth, the first";
    model->FoldPanel(3); // not open: nothing happens
    EXPECT_EQ(model->OpenPanel(), 0);
}

// ------------------------------------------------------------------ task selector

TEST_F(EventSettingsTest, ATaskAddedTwiceRunsTwice)
{
    TaskSelectorModel& s = model->ActivationTasks();
    // Empties the activation list first, so Task_list becomes empty.
    while (!s.Selected().isEmpty())
        s.Remove(0);
    EXPECT_EQ(model->EventValue("Task_list").toString(), "");
    // Index 0 of the selector is task 5, written as "005" with three digits; the same task may
    // appear twice.
    s.Add(0); // 005
    s.Add(0);
    EXPECT_EQ(model->EventValue("Task_list").toString(), "005,005");
    s.Add(1);
    // Up and Down return the item's new index, or -1 at an end. [005,005,012] with Up(2) gives
    // [005,012,005]; Down(0) then gives [012,005,005].
    EXPECT_EQ(s.Up(2), 1);
    EXPECT_EQ(model->EventValue("Task_list").toString(), "005,012,005");
    EXPECT_EQ(s.Up(0), -1);
    EXPECT_EQ(s.Down(2), -1);
    EXPECT_EQ(s.Down(0), 1);
    EXPECT_EQ(model->EventValue("Task_list").toString(), "012,005,005");
    ASSERT_TRUE(model->Save());
    EXPECT_EQ(stored("SELECT Task_list FROM Event").toString(), "012,005,005");
    EXPECT_EQ(model->ClosingTasks().IdListText(), "012") << "the closing list is its own";
}

// ------------------------------------------------------------------ split

TEST_F(EventSettingsTest, SplitMakesOneEventPerSensorAndLeavesTheOriginal)
{
    // The original event's name, sensors and tasks in one string, to compare after the split.
    const QString before = Scalar(*connection, "SELECT Event_name || '|' || Sensor_list || '|' || Task_list FROM Event").toString();
    ASSERT_TRUE(model->SplitEnabled());
    model->Split();
    // saves counts settingsChanged calls: the split stores its copies at once.
    EXPECT_EQ(saves, 1) << "the split saves";
    ASSERT_EQ(stored("SELECT COUNT(*) FROM Event").toInt(), 3);
    EXPECT_EQ(Scalar(*connection, "SELECT Event_name || '|' || Sensor_list || '|' || Task_list FROM Event WHERE Event_id = 1")
                  .toString(),
              before);
    // Counts the copies that match event 1 on every other column. = never matches NULL, so this
    // relies on the seed filling each compared column.
    const char* same = "SELECT COUNT(*) FROM Event e JOIN Event o ON o.Event_id = 1 WHERE e.Event_id <> 1 AND "
                       "e.Condition_type_code = o.Condition_type_code AND e.Condition_type_code2 = o.Condition_type_code2 "
                       "AND e.Threshold_id = o.Threshold_id AND e.Threshold_id2 = o.Threshold_id2 AND e.Sustain = o.Sustain "
                       "AND e.Sustain2 = o.Sustain2 AND e.Task_list = o.Task_list AND e.Task_list2 = o.Task_list2 AND "
                       "e.Limit_enabled = o.Limit_enabled AND e.EvLimit = o.EvLimit AND e.Limit_interval = o.Limit_interval "
                       "AND e.Limit_time = o.Limit_time AND e.week_days = o.week_days AND e.hours = o.hours AND "
                       "e.minutes = o.minutes AND e.use_week_days = o.use_week_days AND e.Sound_enabled = o.Sound_enabled "
                       "AND e.SndFile = o.SndFile AND e.rate_count = o.rate_count";
    EXPECT_EQ(stored(same).toInt(), 2) << "everything else copied";
    // Each copy is named after the event with the sensor's name in brackets, and has its one
    // sensor in both lists.
    EXPECT_EQ(stored("SELECT Sensor_list || '/' || Sensor_list2 FROM Event WHERE Event_name = 'Melegedés [Rack A]'")
                  .toString(),
              "3/3");
    EXPECT_EQ(stored(QString::fromUtf8("SELECT Sensor_list || '/' || Sensor_list2 FROM Event WHERE Event_name = "
                                       "'Melegedés [Hűtő]'"))
                  .toString(),
              "7/7");
    EXPECT_EQ(model->Events().RowCount(), 3) << "the grid shows the copies";
}

struct SplitCase {
    const char* name;
    const char* sensors;
    int activationItem;
    bool enabled;
};

class SplitButton : public EventSettingsTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitButton, IsEnabledForSeveralSensorsOfAMeasuredCondition)
{
    model->ChooseActivation(GetParam().activationItem);
    model->SetEventField("Sensor_list", QString::fromLatin1(GetParam().sensors));
    // Enabled only with several sensors and the threshold, rate or sensor-lost condition (items 0,
    // 1 and 5).
    EXPECT_EQ(model->SplitEnabled(), GetParam().enabled);
    if (!GetParam().enabled) {
        // A disabled split adds nothing.
        model->Split();
        EXPECT_EQ(stored("SELECT COUNT(*) FROM Event").toInt(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitButton,
                         ::testing::Values(SplitCase{"OneSensor", "3", 0, false},
                                           SplitCase{"Scheduled", "3,7", 2, false},
                                           SplitCase{"Periodic", "3,7", 3, false},
                                           SplitCase{"OtherEvent", "3,7", 4, false},
                                           SplitCase{"Threshold", "3,7", 0, true},
                                           SplitCase{"Rate", "3,7", 1, true},
                                           SplitCase{"SensorLost", "3,7", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventSettingsTest, SplitHelpExplainsTheSplit)
{
    EXPECT_EQ(EventSettingsModel::SplitHelpCaption(), QString::fromUtf8("Események szétválasztása"));
    // Static texts, checked against the Hungarian catalogue.
    EXPECT_TRUE(EventSettingsModel::SplitHelpText().contains(QString::fromUtf8("törölnie")));
}

// ------------------------------------------------------------------ new, delete, sort

TEST_F(EventSettingsTest, NewAndDeletedRowsReachTheDatabaseAtOnceAndKeepOtherEdits)
{
    model->SetEventField("Event_name", "Szerkesztett");
    // New rows are inserted at once and the rows re-read, while held edits of other rows are kept
    // in memory.
    model->NewEvent();
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Event").toInt(), 2);
    EXPECT_EQ(stored("SELECT Event_name FROM Event WHERE Event_id <> 1").toString(), QString::fromUtf8("Új esemény"));
    EXPECT_EQ(model->Events().Text(eventRow(1), "Event_name"), "Szerkesztett") << "the edit survives the re-read";
    // Inserting a row does not count as a save.
    EXPECT_EQ(saves, 0);

    model->SetCurrentEvent(eventRow(1));
    // No keeps the event; Yes deletes it from the database and from the grid.
    dialogs.expectQuestion("Biztosan törli az eseményt?", mrNo);
    model->DeleteEvent();
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Event").toInt(), 2);
    dialogs.expectQuestion("Biztosan törli az eseményt?", mrYes);
    model->DeleteEvent();
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Event WHERE Event_id = 1").toInt(), 0);
    EXPECT_EQ(model->Events().RowCount(), 1);

    model->NewTask();
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Task").toInt(), 3);
    // The selector's full task list follows new and deleted tasks.
    EXPECT_EQ(model->ActivationTasks().AllTasks().size(), 3);
    EXPECT_EQ(model->TaskGrid().rowCount(), 3);
    model->SetCurrentTask(model->Tasks().RowOfKey(12));
    dialogs.expectQuestion("Biztos törli a feladatot?", mrYes);
    model->DeleteTask();
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Task WHERE Task_id = 12").toInt(), 0);
    EXPECT_EQ(model->ActivationTasks().AllTasks().size(), 2);

    model->NewThreshold();
    // A new threshold copies the current one, threshold 1 (value 30, measure 1, type 1), so two
    // rows match.
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Threshold WHERE Threshold_value = 30 AND Measure_type_code = 1 AND "
                     "Threshold_type_code = 1")
                  .toInt(),
              2);
}

TEST_F(EventSettingsTest, DeletingAThresholdAnEventUsesIsRefused)
{
    model->SetCurrentThreshold(model->Thresholds().RowOfKey(1));
    dialogs.expectQuestion("Biztos törli a határértéket?", mrYes);
    // The question comes first; after Yes, the refusal follows as a message.
    dialogs.expectMessage(QString::fromUtf8("A határérték addig nem törölhető"));
    model->DeleteThreshold();
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Threshold WHERE Threshold_id = 1").toInt(), 1);
    EXPECT_EQ(model->Thresholds().RowCount(), 2) << "the threshold stays in the grid";
}

TEST_F(EventSettingsTest, AnUnusedThresholdIsDeletedAndNoDiscardsOtherThresholdEdits)
{
    model->NewThreshold();
    const int fresh = stored("SELECT MAX(Threshold_id) FROM Threshold").toInt();
    model->SetCurrentThreshold(model->Thresholds().RowOfKey(2));
    // A held edit on threshold 2, from 20.5 to 99.5.
    model->SetThresholdField("Threshold_value", 99.5);
    model->SetCurrentThreshold(model->Thresholds().RowOfKey(fresh));
    dialogs.expectQuestion("Biztos törli a határértéket?", mrNo);
    model->DeleteThreshold();
    EXPECT_EQ(stored(QStringLiteral("SELECT COUNT(*) FROM Threshold WHERE Threshold_id = %1").arg(fresh)).toInt(), 1);
    // Answering No reverts every held threshold edit, so 99.5 returns to 20.5.
    EXPECT_EQ(model->Thresholds().Value(model->Thresholds().RowOfKey(2), "Threshold_value").toDouble(), 20.5)
        << "No discards the other edits too";
    dialogs.expectQuestion("Biztos törli a határértéket?", mrYes);
    model->SetCurrentThreshold(model->Thresholds().RowOfKey(fresh));
    model->DeleteThreshold();
    EXPECT_EQ(stored(QStringLiteral("SELECT COUNT(*) FROM Threshold WHERE Threshold_id = %1").arg(fresh)).toInt(), 0);
}

TEST_F(EventSettingsTest, ThresholdChosenButNotSavedCountsAsUsed)
{
    model->NewThreshold();
    const int fresh = stored("SELECT MAX(Threshold_id) FROM Threshold").toInt();
    // Held, not saved: ThresholdInUse counts held event fields as well.
    model->SetEventField("Threshold_id", fresh);
    EXPECT_TRUE(model->ThresholdInUse(fresh));
    // An id that no event refers to.
    EXPECT_FALSE(model->ThresholdInUse(12345));
}

TEST_F(EventSettingsTest, TitleClicksSortAndTheIdListColumnsIgnoreThem)
{
    model->NewEvent();
    model->NewEvent();
    // Renames event 1 so it sorts first in ascending order.
    model->SetCurrentEvent(eventRow(1));
    model->SetEventField("Event_name", "Aaa riasztás");
    EvsGridModel& g = model->EventGrid();
    auto names = [&] {
        QStringList out;
        for (int r = 0; r < g.rowCount(); ++r)
            out << g.data(g.index(r, 1), Qt::DisplayRole).toString();
        return out;
    };
    // Clicking a column sorts it ascending; a second click on the same column turns it descending.
    model->SortGrid(EvsPage::Events, 1);
    EXPECT_EQ(model->Events().SortOrder(), "Event_name ASC");
    EXPECT_EQ(names().first(), QString::fromUtf8("Aaa riasztás"));
    model->SortGrid(EvsPage::Events, 1);
    EXPECT_EQ(model->Events().SortOrder(), "Event_name DESC");
    EXPECT_EQ(names().last(), QString::fromUtf8("Aaa riasztás"));
    EXPECT_EQ(model->Events().Text(model->CurrentEvent(), "Event_name"), QString::fromUtf8("Aaa riasztás"))
        << "the current row stays the same event";
    // Columns 4 and 7 hold id lists, and clicks on them leave the order as it was.
    model->SortGrid(EvsPage::Events, 4);
    model->SortGrid(EvsPage::Events, 7);
    EXPECT_EQ(model->Events().SortOrder(), "Event_name DESC") << "id lists ignore clicks";
    model->SortGrid(EvsPage::Events, 1);
    EXPECT_EQ(model->Events().SortOrder(), "Event_name ASC");
    model->SortGrid(EvsPage::Events, 3);
    EXPECT_EQ(model->Events().SortOrder(), "Threshold_value1 ASC");

    model->SortGrid(EvsPage::Thresholds, 3);
    model->SortGrid(EvsPage::Thresholds, 3);
    EXPECT_EQ(model->Thresholds().SortOrder(), "Threshold_value DESC");
    // In descending order, threshold 1 (30) comes before threshold 2 (20.5).
    EXPECT_EQ(model->ThresholdGrid().data(model->ThresholdGrid().index(0, 3), Qt::DisplayRole).toString(), "30");
    model->SortGrid(EvsPage::Tasks, 1);
    EXPECT_EQ(model->TaskGrid().data(model->TaskGrid().index(0, 1), Qt::DisplayRole).toString(), QString::fromUtf8("Levél"));
}

// ------------------------------------------------------------------ tasks

struct SubPageCase {
    int type;
    TaskSubPage page;
};

class TaskSubPages : public EventSettingsTest, public ::testing::WithParamInterface<SubPageCase> {};

TEST_P(TaskSubPages, FollowTheTaskType)
{
    // Type codes pick the sub-page: 3 and 6 relays, 7 and 10 events, 11 report, 12 command, and 0
    // and 13 none.
    model->SetTaskField("Task_type_code", GetParam().type);
    EXPECT_EQ(model->SubPage(), GetParam().page);
}

INSTANTIATE_TEST_SUITE_P(Types, TaskSubPages,
                         ::testing::Values(SubPageCase{0, TaskSubPage::None}, SubPageCase{1, TaskSubPage::EMail},
                                           SubPageCase{2, TaskSubPage::Sms}, SubPageCase{3, TaskSubPage::Relays},
                                           SubPageCase{6, TaskSubPage::Relays}, SubPageCase{7, TaskSubPage::Events},
                                           SubPageCase{10, TaskSubPage::Events}, SubPageCase{11, TaskSubPage::Report},
                                           SubPageCase{12, TaskSubPage::Command}, SubPageCase{13, TaskSubPage::None}));

TEST_F(EventSettingsTest, RelayAndEventChecksWriteTheirLists)
{
    model->SetCurrentTask(model->Tasks().RowOfKey(12));
    // Task 12's Relay_list '9' names the relay probe, which starts checked.
    EXPECT_EQ(model->RelayNames(), (QStringList{QString::fromUtf8("Ventilátor")}));
    EXPECT_TRUE(model->RelayChecked(0));
    model->SetRelayChecked(0, false);
    EXPECT_EQ(model->TaskValue("Relay_list").toString(), "");
    model->NewEvent();
    // Event checks go by grid row; row 1 is the event just added.
    model->SetEventChecked(1, true);
    const int second = model->Events().Key(1);
    EXPECT_EQ(model->TaskValue("Event_list").toString(), QString::number(second));
    model->SetEventChecked(0, true);
    // Ids are written in row order, so checking row 0 second still puts 1 first.
    EXPECT_EQ(model->TaskValue("Event_list").toString(), QStringLiteral("1,%1").arg(second));
    ASSERT_TRUE(model->Save());
    EXPECT_EQ(stored("SELECT Event_list FROM Task WHERE Task_id = 12").toString(), QStringLiteral("1,%1").arg(second));
}

TEST_F(EventSettingsTest, TheTestButtonSendsTheReportAsShownAndLogsItsOutcome)
{
    CapturedMainLog log;
    model->SetCurrentTask(model->Tasks().RowOfKey(5));
    // Type 11 is the report task. These fields are held, not saved.
    model->SetTaskField("Task_type_code", 11);
    model->SetTaskField("Message_destination", " riport@corvalux.test ");
    model->SetTaskField("report_data_count", 6);
    model->TestReport();
    // The sender gets the trimmed address and the held count, which the fixture records as
    // "address/hours".
    EXPECT_EQ(reports, (QStringList{"riport@corvalux.test/6"})) << "unsaved values";
    // The fixture's sendReport answers success with its message, and the outcome goes to the main
    // log.
    EXPECT_TRUE(log.contains(QString::fromUtf8("EMail küldése. Cím: riport@corvalux.test Üzenet: jelentés - Elküldve.")));
}

// ------------------------------------------------------------------ save and exit

TEST_F(EventSettingsTest, ExitWithHeldEditsAsksAndNoDropsThemThenRemindsOfTheMailServer)
{
    model->SetEventField("Event_name", "Elvetett");
    model->SetCurrentTask(model->Tasks().RowOfKey(5));
    model->SetTaskField("Task_name", "Elvetett feladat");
    EXPECT_TRUE(model->HasUnsavedEdits());
    // With an empty mail server, exit shows a reminder after the question.
    smtpServer.clear();
    dialogs.expectQuestion("Menti a változtatásokat?", mrNo);
    dialogs.expectMessage("Ne felejtse el");
    model->Exit();
    // After No, nothing is stored, settingsChanged is never called, and the held edits are dropped
    // in memory too.
    EXPECT_EQ(saves, 0);
    EXPECT_FALSE(model->HasUnsavedEdits());
    EXPECT_EQ(model->Events().Text(0, "Event_name"), QString::fromUtf8("Melegedés"));
    EXPECT_EQ(stored("SELECT Event_name FROM Event").toString(), QString::fromUtf8("Melegedés"));
    EXPECT_EQ(stored("SELECT Task_name FROM Task WHERE Task_id = 5").toString(), QString::fromUtf8("Levél"));
    smtpServer = "mail";
    model->Exit(); // nothing held: no question, and no reminder with a server set
}

TEST_F(EventSettingsTest, ExitWithHeldEditsAsksAndYesSavesThem)
{
    model->SetEventField("Event_name", "Megtartott");
    dialogs.expectQuestion("Menti a változtatásokat?", mrYes);
    model->Exit();
    // A Yes save calls settingsChanged once.
    EXPECT_EQ(saves, 1) << "the engine is reloaded after the window";
    EXPECT_EQ(stored("SELECT Event_name FROM Event").toString(), "Megtartott");
}

TEST_F(EventSettingsTest, AYesWhoseSaveDidNotHappenKeepsTheWindowOpenWithItsEdits)
{
    // The installation asks a reason for every change, and the person cancels it.
    WriteGlobalSetting(*connection, ReasonRequiredKey, QStringLiteral("-1"));
    int asked = 0;
    bool give = false;
    // The asker fills in a reason and returns give. Returning false acts as a cancelled question,
    // so the save writes nothing.
    SetChangeAsker([&](const ChangeQuestion&, ChangeAnswer& a) {
        ++asked;
        a.reason = QStringLiteral("teszt");
        return give;
    });
    // Its deleter runs at the end of the test, even after a failed assertion, and removes the
    // asker before the next test.
    const std::shared_ptr<void> noAsker(nullptr, [](void*) { SetChangeAsker({}); });
    model->SetEventField("Event_name", "Megtartandó");
    dialogs.expectQuestion("Menti a változtatásokat?", mrYes);
    // Exit returns false when the Yes save did not happen, and the held edit stays.
    EXPECT_FALSE(model->Exit()) << "nothing was saved: the window stays";
    // Checked now, so the first question is used up before the second is queued.
    dialogs.verify();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(model->HasUnsavedEdits());
    EXPECT_EQ(model->EventValue("Event_name").toString(), QString::fromUtf8("Megtartandó"));
    EXPECT_EQ(stored("SELECT Event_name FROM Event").toString(), QString::fromUtf8("Melegedés"));
    // With the reason given the next exit saves and leaves.
    give = true;
    dialogs.expectQuestion("Menti a változtatásokat?", mrYes);
    EXPECT_TRUE(model->Exit());
    EXPECT_EQ(stored("SELECT Event_name FROM Event").toString(), QString::fromUtf8("Megtartandó"));
    EXPECT_FALSE(model->HasUnsavedEdits());
}

TEST_F(EventSettingsTest, ARowOfANewButtonIsStoredAtOnceTheWindowSaysSoAndExitAsksNothingForIt)
{
    // NewTask inserts the row at once with a default name.
    model->NewTask();
    const int id = model->Tasks().Key(model->CurrentTask());
    EXPECT_EQ(stored(QStringLiteral("SELECT Task_name FROM Task WHERE Task_id = %1").arg(id)).toString(), "Új feladat");
    // The notice names the new row's id.
    EXPECT_EQ(model->Notice(),
              QString::fromUtf8("Az új feladat (%1) bekerült az adatbázisba. A többi változtatást a mentés írja be.").arg(id));
    EXPECT_FALSE(model->HasUnsavedEdits());
    model->Exit(); // no question: nothing is held
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Task").toInt(), 3);
    // A save writes everything else; the notice has been said.
    model->SetTaskField("Task_name", "Riasztás");
    ASSERT_TRUE(model->Save());
    // A save clears the notice.
    EXPECT_TRUE(model->Notice().isEmpty());
}

// ------------------------------------------------------------------ new rows

struct NewRowCase {
    const char* name;
    EvsPage page;
    const char* nameField; // the field that shows the new row
    QString expected;
};
// Lets gtest print the case's name instead of its bytes.
void PrintTo(const NewRowCase& c, std::ostream* os) { *os << c.name; }

class NewRowSelected : public EventSettingsTest, public ::testing::WithParamInterface<NewRowCase> {};

TEST_P(NewRowSelected, TheNewRowIsCurrentAndAnEditChangesItNotThePreviousOne)
{
    const NewRowCase& c = GetParam();
    EditRows& rows = c.page == EvsPage::Events ? model->Events()
                     : c.page == EvsPage::Thresholds ? model->Thresholds()
                                                     : model->Tasks();
    // The current row and a value of the page under test, so the checks are written once for all
    // three pages.
    const auto current = [&] {
        return c.page == EvsPage::Events ? model->CurrentEvent()
               : c.page == EvsPage::Thresholds ? model->CurrentThreshold()
                                               : model->CurrentTask();
    };
    const auto value = [&](const QString& f) {
        return c.page == EvsPage::Events ? model->EventValue(f)
               : c.page == EvsPage::Thresholds ? model->ThresholdValue(f)
                                               : model->TaskValue(f);
    };
    // The first row is current and shown, as a user would have left it.
    if (c.page == EvsPage::Events)
        model->SetCurrentEvent(0);
    else if (c.page == EvsPage::Thresholds)
        model->SetCurrentThreshold(0);
    else
        model->SetCurrentTask(0);
    // Key and value of the first row, to check later that the edit did not touch it.
    const int previous = rows.Key(0);
    const QString previousValue = value(QString::fromLatin1(c.nameField)).toString();
    if (c.page == EvsPage::Events)
        model->NewEvent();
    else if (c.page == EvsPage::Thresholds)
        model->NewThreshold();
    else
        model->NewTask();
    // New rows have the largest key, so the newest row is the one with the maximum.
    int newest = -1;
    for (int r = 0; r < rows.RowCount(); ++r)
        newest = std::max(newest, rows.Key(r));
    ASSERT_GT(newest, previous);
    ASSERT_GE(current(), 0);
    EXPECT_EQ(rows.Key(current()), newest);
    // A new event and a new task take default names; a new threshold copies the current one,
    // threshold 1 with value 30.
    EXPECT_EQ(value(QString::fromLatin1(c.nameField)).toString(), c.expected);
    EXPECT_TRUE(model->AreaVisible(c.page));
    EXPECT_TRUE(model->Notice().contains(QStringLiteral("(%1)").arg(newest))) << model->Notice().toStdString();
    // Typing goes to the new row.
    if (c.page == EvsPage::Events)
        model->SetEventField("Event_name", "Friss");
    else if (c.page == EvsPage::Thresholds)
        model->SetThresholdField("Threshold_value", 42);
    else
        model->SetTaskField("Task_name", "Friss");
    // The first row still has its value, so the edit went to the new row.
    EXPECT_EQ(rows.Value(rows.RowOfKey(previous), QString::fromLatin1(c.nameField)).toString(), previousValue);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, NewRowSelected,
    ::testing::Values(NewRowCase{"Event", EvsPage::Events, "Event_name", QString::fromUtf8("Új esemény")},
                      NewRowCase{"Threshold", EvsPage::Thresholds, "Threshold_value", QStringLiteral("30")},
                      NewRowCase{"Task", EvsPage::Tasks, "Task_name", QString::fromUtf8("Új feladat")}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ text order

class EventGridTextOrder : public EventSettingsTest, public ::testing::WithParamInterface<TextOrderCase> {};

TEST_P(EventGridTextOrder, NamesSortByTheLettersOfTheInterfaceLanguage)
{
    // Adds tasks named by the shared text-order cases through a bound parameter; open then reads
    // them into a new model.
    for (const QString& name : TextOrderNames())
        ASSERT_EQ(ExecuteSql(*connection, "INSERT INTO Task (Task_name) VALUES (:n)", QString(), {{"n", name}}), 0);
    open();
    // Selects the case's interface language for the sort; language.selected() tells whether the
    // selection took.
    InterfaceLanguage language(GetParam().languageId);
    ASSERT_TRUE(language.selected());
    model->SortGrid(EvsPage::Tasks, 1);
    QStringList shown;
    for (int r = 0; r < model->TaskGrid().rowCount(); ++r)
        shown << model->TaskGrid().data(model->TaskGrid().index(r, 1), Qt::DisplayRole).toString();
    // Seed names are filtered out, leaving the cases' names in the order shown.
    EXPECT_EQ(OnlyTextOrderNames(shown), GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(Languages, EventGridTextOrder, ::testing::ValuesIn(TextOrderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventSettingsTest, SaveWritesEveryDataSetAndReportsTheChange)
{
    model->SetEventField("Sustain", 0);
    model->SetCurrentTask(model->Tasks().RowOfKey(5));
    model->SetTaskField("Message_text", "Túl meleg: %f");
    model->SetCurrentThreshold(model->Thresholds().RowOfKey(1));
    // A held threshold edit: threshold 1 from 30 to 27.5.
    model->SetThresholdField("Threshold_value", 27.5);
    // The event grid shows the held value before the save, with a decimal comma.
    EXPECT_EQ(model->EventGrid().data(model->EventGrid().index(0, 3), Qt::DisplayRole).toString(), "27,5");
    ASSERT_TRUE(model->Save());
    // One save calls settingsChanged once for all data sets.
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(stored("SELECT Sustain FROM Event").toInt(), 0);
    EXPECT_EQ(stored("SELECT Message_text FROM Task WHERE Task_id = 5").toString(), QString::fromUtf8("Túl meleg: %f"));
    EXPECT_EQ(stored("SELECT Threshold_value FROM Threshold WHERE Threshold_id = 1").toDouble(), 27.5);
    EXPECT_FALSE(model->Events().HasPendingChanges());
}

// ------------------------------------------------------------------ both engines

class EventSettingsEngines : public ::testing::TestWithParam<DbEngine> {
protected:
    // Same order as the escalation fixture, but without the alarm tables.
    void SetUp() override
    {
        CVX_REQUIRE_ENGINE(GetParam());
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        f = std::make_unique<EventSettingsFixture>(GetParam());
        f->dialogs.install();
        ASSERT_TRUE(f->prepare()) << f->db.error().toStdString();
        f->open();
    }
    void TearDown() override
    {
        if (f)
            f->dialogs.verify();
        f.reset();
        resetShellState();
    }
    std::unique_ptr<EventSettingsFixture> f;
};

TEST_P(EventSettingsEngines, NamesWithApostrophesAreStoredExactly)
{
    // Quotes, a semicolon and a comment marker, any of which would break a statement built by
    // pasting text.
    const QString name = QString::fromUtf8("O'Brien's \"szerver\"; -- terem");
    f->model->SetEventField("Event_name", name);
    f->model->SetEventField("week_days", "X___X__");
    f->model->SetCurrentTask(0);
    f->model->SetTaskField("Task_name", QStringLiteral("d'Artagnan"));
    f->model->SetTaskField("Message_text", QStringLiteral("It's 'hot': %f"));
    ASSERT_TRUE(f->model->Save());
    EXPECT_EQ(f->stored("SELECT Event_name FROM Event WHERE Event_id = 1").toString(), name);
    EXPECT_EQ(f->stored("SELECT week_days FROM Event WHERE Event_id = 1").toString(), "X___X__");
    EXPECT_EQ(f->stored("SELECT Task_name FROM Task WHERE Task_id = 5").toString(), "d'Artagnan");
    EXPECT_EQ(f->stored("SELECT Message_text FROM Task WHERE Task_id = 5").toString(), "It's 'hot': %f");
    // The split names its copies after the event and the sensor, apostrophes and all.
    f->model->Split();
    // The copy for sensor 3 exists. The copy for 7 is then read with a bound parameter, and its
    // name is the event's name followed by the sensor's name in brackets.
    EXPECT_EQ(f->stored(QStringLiteral("SELECT COUNT(*) FROM Event WHERE Sensor_list = '3'")).toInt(), 1);
    auto q = NewPlainQuery(*f->connection, "SELECT Event_name FROM Event WHERE Sensor_list = :s");
    q->SetParam("s", "7");
    ASSERT_TRUE(q->Open());
    EXPECT_EQ(q->Value(0).toString(), name + QString::fromUtf8(" [Hűtő]"));
}

TEST_P(EventSettingsEngines, EditsOfEveryKindAreSavedAndConditionsClearTheirThresholds)
{
    f->model->ChooseActivation(3); // periodic: Threshold_id cleared
    f->model->ChooseClosing(1);    // delay: Threshold_id2 cleared
    f->model->SetEventField("Limit_enabled", 0);
    // 150 is clamped to 100.
    f->model->SetRateCountText("150");
    // 75 is refused, so minutes keep the seed's "30"; 08 is already listed, so hours stay "08".
    f->model->TimeWindow(TimeWindowId::Schedule).AddMinute("75");
    f->model->TimeWindow(TimeWindowId::Schedule).AddHour("08");
    // Appends task 5 twice to the seed's "005,012".
    f->model->ActivationTasks().Add(0);
    f->model->ActivationTasks().Add(0);
    f->model->SetCurrentThreshold(f->model->Thresholds().RowOfKey(2));
    f->model->SetThresholdField("Threshold_value", 27.5);
    f->model->SetThresholdField("Threshold_type_code", 1);
    ASSERT_TRUE(f->model->Save());
    EXPECT_TRUE(f->stored("SELECT Threshold_id FROM Event").isNull());
    EXPECT_TRUE(f->stored("SELECT Threshold_id2 FROM Event").isNull());
    // Both codes in one value: 3 (periodic) × 10 + 4 (delay) = 34.
    EXPECT_EQ(f->stored("SELECT Condition_type_code * 10 + Condition_type_code2 FROM Event").toInt(), 34);
    EXPECT_EQ(f->stored("SELECT Limit_enabled FROM Event").toInt(), 0);
    EXPECT_EQ(f->stored("SELECT rate_count FROM Event").toInt(), 100);
    EXPECT_EQ(f->stored("SELECT minutes FROM Event").toString(), "30");
    EXPECT_EQ(f->stored("SELECT hours FROM Event").toString(), "08");
    EXPECT_EQ(f->stored("SELECT Task_list FROM Event").toString(), "005,012,005,005");
    EXPECT_EQ(f->stored("SELECT Threshold_value FROM Threshold WHERE Threshold_id = 2").toDouble(), 27.5);
    EXPECT_EQ(f->stored("SELECT Threshold_type_code FROM Threshold WHERE Threshold_id = 2").toInt(), 1);
}

TEST_P(EventSettingsEngines, AUsedThresholdStaysOnEveryEngine)
{
    // Threshold 2 is event 1's closing threshold.
    f->model->SetCurrentThreshold(f->model->Thresholds().RowOfKey(2));
    f->dialogs.expectQuestion("Biztos törli a határértéket?", mrYes);
    f->dialogs.expectMessage(QString::fromUtf8("A határérték addig nem törölhető"));
    f->model->DeleteThreshold();
    EXPECT_EQ(f->stored("SELECT COUNT(*) FROM Threshold").toInt(), 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, EventSettingsEngines,
                         ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

} // namespace

namespace {

// The database was made while the interface was Hungarian; the user has chosen English since.
TEST_F(EventSettingsTest, ANewTasksMessageIsInTheLanguageChosenNow)
{
    // Registers the English language file and selects it, so the task below is made after the
    // switch.
    Catalogue& cat = Catalogue::instance();
    ASSERT_TRUE(cat.registerLanguageFile(test::sourceDir() + "/lang/en.lng"));
    ASSERT_TRUE(cat.select(1033));
    const QString english = Msg("msgDefaultAlarmText");
    model->NewTask();
    model->Save();
    const QString stored_ = stored("SELECT Message_text FROM Task WHERE Task_id = (SELECT MAX(Task_id) FROM Task)")
                                .toString();
    const QString name = stored("SELECT Task_name FROM Task WHERE Task_id = (SELECT MAX(Task_id) FROM Task)").toString();
    // The language is unregistered as soon as both values are read, before any expectation is
    // checked.
    cat.clearRegistered();
    // The new task's name and message come from the catalogue selected now, not from the one in
    // use when the database was made.
    EXPECT_EQ(name, QStringLiteral("New task"));
    EXPECT_EQ(stored_, english);
    EXPECT_TRUE(english.startsWith(QStringLiteral("The Corvalux"))) << english.toStdString();
}

} // namespace
