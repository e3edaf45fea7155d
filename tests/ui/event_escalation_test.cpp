// The event window's sixth panel: the acknowledgement switch and the escalation steps of
// the current event, held like the window's other edits and written by its save in one
// audited change; on the model against both engines, and the panel's wiring offscreen.

#include "event_settings_fixture.h"

#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/schema_additions.h"
#include "store/sql_query.h"
#include "ui/models/event_settings.h"
#include "ui/windows/event_settings_window.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// The fixture's database with the alarm tables, as the start's check leaves it: event 1
// existed before alarms came in, so it asks for no acknowledgement until told to.
class EscalationPanel : public ::testing::TestWithParam<DbEngine> {
protected:
    // Order matters. Shell state is reset and the Hungarian catalogue chosen before the fixture is
    // built, since the expected texts are Hungarian. The dialogs are installed before prepare, so
    // every message box is caught. UpgradeAdditions adds the alarm tables after prepare and before
    // open, so the model reads a database that has them.
    void SetUp() override
    {
        CVX_REQUIRE_ENGINE(GetParam());
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        f = std::make_unique<EventSettingsFixture>(GetParam());
        f->dialogs.install();
        ASSERT_TRUE(f->prepare()) << f->db.error().toStdString();
        ASSERT_TRUE(UpgradeAdditions(*f->connection));
        f->open();
        ASSERT_TRUE(f->model->AlarmSettingsAvailable());
    }
    void TearDown() override
    {
        // f stays null when SetUp returns before making it, as the engine check can, so verify
        // runs only on a built fixture.
        if (f)
            f->dialogs.verify();
        // The fixture and its model are released before the shell state is reset.
        f.reset();
        resetShellState();
    }
    EventSettingsModel& m() { return *f->model; }
    // Counts the audit rows of event 1 for one field name. The field is pasted into the SQL text,
    // so callers pass fixed names without quotes.
    int auditRows(const QString& field)
    {
        return f->stored(QStringLiteral("SELECT COUNT(*) FROM Audit_trail WHERE Object_kind = 'Event' "
                                        "AND Object_id = '1' AND Field_name = '%1'")
                             .arg(field))
            .toInt();
    }
    // Two steps: mail after 5 minutes, then the relay after 15 minutes every 10 minutes twice.
    void twoSteps()
    {
        // AddStep makes the new step current, so the SetStepValue and StepTasks calls that follow
        // fill that step.
        m().AddStep();
        m().SetStepValue(StepField::AfterMinutes, 5);
        m().StepTasks().Add(0); // 005 Levél
        m().AddStep();
        m().SetStepValue(StepField::AfterMinutes, 15);
        m().SetStepValue(StepField::RepeatMinutes, 10);
        m().SetStepValue(StepField::RepeatCount, 2);
        // Tasks keep the order they are added in: step 2 stores "012,005", not a sorted list.
        m().StepTasks().Add(1); // 012 Relé
        m().StepTasks().Add(0);
    }
    std::unique_ptr<EventSettingsFixture> f;
};

TEST_P(EscalationPanel, EditsAreHeldUntilTheSaveWritesThemWithTheirAuditRowsInOneChange)
{
    // The tester checks the grid's model invariants on every change during the test and aborts at
    // the first breach.
    QAbstractItemModelTester tester(&m().StepGrid(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_FALSE(m().NeedsAck()) << "an event older than the alarms asks for nothing";
    m().SetNeedsAck(true);
    twoSteps();
    // Held together with the step edits, so the save below writes it in the same audited change.
    m().SetEventField("Sustain", 7); // an ordinary edit goes in the same change
    EXPECT_TRUE(m().HasUnsavedEdits());
    EXPECT_EQ(f->stored("SELECT COUNT(*) FROM Event_escalation").toInt(), 0) << "nothing written before the save";
    EXPECT_EQ(f->stored("SELECT COUNT(*) FROM Event_alarm").toInt(), 0);
    ASSERT_EQ(m().StepGrid().rowCount(), 2);
    // Column 2 of the grid names the step's tasks in stored order, joined by a comma and a space.
    EXPECT_EQ(m().StepGrid().data(m().StepGrid().index(1, 2), Qt::DisplayRole).toString(),
              QString::fromUtf8("Relé, Levél"));
    EXPECT_EQ(m().StepProblemText(), QString());

    ASSERT_TRUE(m().Save());
    EXPECT_FALSE(m().HasUnsavedEdits());
    EXPECT_EQ(f->stored("SELECT Needs_ack FROM Event_alarm WHERE Event_id = 1").toInt(), 1);
    EXPECT_TRUE(AlarmTable(*f->connection).EventNeedsAck(1));
    // AllSteps is keyed by event id; [1] is event 1's list, in step order.
    const QList<EscalationStep> steps = EscalationTable(*f->connection).AllSteps()[1];
    ASSERT_EQ(steps.size(), 2);
    EXPECT_EQ(steps[0].stepNo, 1);
    EXPECT_EQ(steps[0].afterMinutes, 5);
    EXPECT_EQ(steps[0].taskList, "005");
    EXPECT_EQ(steps[0].repeatCount, 0);
    EXPECT_EQ(steps[1].stepNo, 2);
    EXPECT_EQ(steps[1].afterMinutes, 15);
    EXPECT_EQ(steps[1].taskList, "012,005");
    EXPECT_EQ(steps[1].repeatMinutes, 10);
    EXPECT_EQ(steps[1].repeatCount, 2);
    EXPECT_EQ(f->stored("SELECT Sustain FROM Event WHERE Event_id = 1").toInt(), 7);
    // One change: the event's field, the switch and both steps share one audit time.
    EXPECT_EQ(auditRows("Needs_ack"), 1);
    EXPECT_EQ(auditRows("Escalation step 1"), 1);
    EXPECT_EQ(auditRows("Escalation step 2"), 1);
    // Every row of the save carries one audit time, so the distinct count is 1.
    EXPECT_EQ(f->stored("SELECT COUNT(DISTINCT Audit_time) FROM Audit_trail WHERE Object_kind = 'Event'").toInt(), 1);
    EXPECT_EQ(f->stored("SELECT New_value FROM Audit_trail WHERE Field_name = 'Escalation step 2'").toString(),
              "15 min: 012,005; 10 min x 2");

    // Read again: the saved steps are what the panel shows.
    f->open();
    EXPECT_TRUE(f->model->NeedsAck());
    ASSERT_EQ(f->model->Steps().size(), 2);
    EXPECT_EQ(f->model->CurrentStep(), 0);
    EXPECT_EQ(f->model->StepValue(StepField::AfterMinutes), 5);
    EXPECT_EQ(f->model->StepTasks().Selected(), QStringList{QString::fromUtf8("005 Levél")});
    f->model->SetCurrentStep(1);
    EXPECT_EQ(f->model->StepValue(StepField::RepeatCount), 2);

    // Deleting a step renumbers the rest; saving an unchanged switch writes no row for it.
    f->model->SetCurrentStep(0);
    // Removes the 5-minute step; the save renumbers the 15-minute step to step 1.
    f->model->DeleteStep();
    ASSERT_TRUE(f->model->Save());
    const QList<EscalationStep> left = EscalationTable(*f->connection).AllSteps()[1];
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].stepNo, 1);
    EXPECT_EQ(left[0].afterMinutes, 15);
    // Still 1: the switch was saved unchanged, so it gets no new Needs_ack row.
    EXPECT_EQ(auditRows("Needs_ack"), 1);
}

TEST_P(EscalationPanel, TheRetrospectiveChoiceIsHeldUntilTheSaveAndKeepsTheOtherSwitch)
{
    // True on a fresh event, before any alarm row is stored.
    EXPECT_TRUE(m().RetroNotify()) << "a retrospective alarm notifies unless told otherwise";
    m().SetNeedsAck(true);
    m().SetRetroNotify(false);
    EXPECT_FALSE(m().RetroNotify());
    EXPECT_TRUE(m().HasUnsavedEdits());
    EXPECT_EQ(f->stored("SELECT COUNT(*) FROM Event_alarm").toInt(), 0) << "nothing written before the save";
    ASSERT_TRUE(m().Save());
    EXPECT_FALSE(AlarmTable(*f->connection).EventNotifiesRetrospective(1));
    EXPECT_TRUE(AlarmTable(*f->connection).EventNeedsAck(1));
    // Each save that changes the switch adds one audit row: 1 now, and 2 after the flip back
    // below.
    EXPECT_EQ(auditRows("Retro_notify"), 1);
    f->open();
    EXPECT_FALSE(f->model->RetroNotify());
    EXPECT_TRUE(f->model->NeedsAck());
    f->model->SetRetroNotify(true);
    ASSERT_TRUE(f->model->Save());
    EXPECT_TRUE(AlarmTable(*f->connection).EventNotifiesRetrospective(1));
    EXPECT_EQ(auditRows("Retro_notify"), 2);
}

TEST_P(EscalationPanel, DeletingTheEventTakesItsSwitchAndStepsAlong)
{
    m().SetNeedsAck(true);
    twoSteps();
    ASSERT_TRUE(m().Save());
    ASSERT_EQ(f->stored("SELECT COUNT(*) FROM Event_escalation WHERE Event_id = 1").toInt(), 2);
    // The deletion asks first; Yes lets it run.
    f->dialogs.expectQuestion(QString(), mrYes);
    m().DeleteEvent();
    EXPECT_EQ(f->stored("SELECT COUNT(*) FROM Event WHERE Event_id = 1").toInt(), 0);
    EXPECT_EQ(f->stored("SELECT COUNT(*) FROM Event_escalation WHERE Event_id = 1").toInt(), 0);
    EXPECT_EQ(f->stored("SELECT COUNT(*) FROM Event_alarm WHERE Event_id = 1").toInt(), 0);
    // The delete writes a second row, next to the one from the save.
    EXPECT_EQ(auditRows("Escalation step 2"), 2) << "written, then deleted";
}

// Each engine gets its own instance, named by EngineName; the engine check in SetUp runs before
// anything else.
INSTANTIATE_TEST_SUITE_P(Engines, EscalationPanel, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

// ------------------------------------------------------------------ steps that cannot run

struct StepCase {
    const char* name;
    // Minutes of the two steps: step 1 is due after firstAfter, step 2 after secondAfter, and step
    // 2 repeats every repeatMinutes, repeatCount times.
    int firstAfter, secondAfter, repeatMinutes, repeatCount;
    // Whether step 2 gets a task; step 1 always gets task index 0.
    bool secondHasTask;
    // StepProblemText must give this text, and a refused save must show it as a message.
    const char* problem; // empty: none
};

// Runs on the local file only, with the alarm tables added and no engine check.
class StepProblemsOnFile : public ::testing::TestWithParam<StepCase> {
protected:
    void SetUp() override
    {
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        f = std::make_unique<EventSettingsFixture>(DbEngine::LocalFile);
        f->dialogs.install();
        ASSERT_TRUE(f->prepare()) << f->db.error().toStdString();
        ASSERT_TRUE(UpgradeAdditions(*f->connection));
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

TEST_P(StepProblemsOnFile, AreShownAndASaveWithThemWritesNothing)
{
    const StepCase& c = GetParam();
    EventSettingsModel& m = *f->model;
    m.AddStep();
    m.SetStepValue(StepField::AfterMinutes, c.firstAfter);
    m.StepTasks().Add(0);
    m.AddStep();
    m.SetStepValue(StepField::AfterMinutes, c.secondAfter);
    m.SetStepValue(StepField::RepeatMinutes, c.repeatMinutes);
    m.SetStepValue(StepField::RepeatCount, c.repeatCount);
    if (c.secondHasTask)
        m.StepTasks().Add(1);
    // A held edit outside the steps. The seed stores 5, so a refused save must leave 5 there.
    m.SetEventField("Sustain", 9);
    EXPECT_EQ(m.StepProblemText(), QString::fromUtf8(c.problem));
    // The problem is non-empty, which is tested by its first character.
    if (*c.problem) {
        f->dialogs.expectMessage(QString::fromUtf8(c.problem));
        // The problem is shown as a message, and the save returns false without writing anything.
        EXPECT_FALSE(m.Save());
        EXPECT_TRUE(m.HasUnsavedEdits()) << "the edits stay for the user to mend";
        EXPECT_EQ(f->stored("SELECT COUNT(*) FROM Event_escalation").toInt(), 0);
        EXPECT_EQ(f->stored("SELECT Sustain FROM Event WHERE Event_id = 1").toInt(), 5) << "all or nothing";
    } else {
        EXPECT_TRUE(m.Save());
        EXPECT_EQ(f->stored("SELECT COUNT(*) FROM Event_escalation").toInt(), 2);
    }
}

// Steps at 5 and 15 minutes with a 10-minute repeat done twice are fine, and so are two steps at
// the same minute. Three cases are refused: step 2 without a task, step 2 due at 15 after step 1
// at 20, and a repeat count of 3 with a 0-minute interval.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepProblemsOnFile,
    ::testing::Values(StepCase{"Fine", 5, 15, 10, 2, true, ""},
                      StepCase{"SameMinuteIsFine", 5, 5, 0, 0, true, ""},
                      StepCase{"NoTask", 5, 15, 0, 0, false, "2. lépés: nincs kiválasztott feladat"},
                      StepCase{"BeforeTheStepAhead", 20, 15, 0, 0, true,
                               "2. lépés: korábban esedékes, mint az előző lépés"},
                      StepCase{"RepeatWithoutInterval", 5, 15, 0, 3, true,
                               "2. lépés: az ismétléshez meg kell adni, hány percenként történjen"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ edges

class EscalationEdges : public ::testing::Test, public EventSettingsFixture {
protected:
    // Built on the local file. SetUp neither adds the alarm tables nor opens the model, so each
    // test decides both.
    EscalationEdges() : EventSettingsFixture(DbEngine::LocalFile) {}
    void SetUp() override
    {
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        dialogs.install();
        ASSERT_TRUE(prepare()) << db.error().toStdString();
    }
    void TearDown() override
    {
        dialogs.verify();
        // The model is released before the shell state it reads.
        model.reset();
        resetShellState();
    }
};

TEST_F(EscalationEdges, ExitWithoutSavingDropsTheStepsAfterAsking)
{
    ASSERT_TRUE(UpgradeAdditions(*connection));
    open();
    model->AddStep();
    model->StepTasks().Add(0);
    model->SetNeedsAck(true);
    // Answering No to the save question on exit drops the held steps and the held switch.
    dialogs.expectQuestion(QString::fromUtf8("Menti"), mrNo);
    model->Exit();
    EXPECT_FALSE(model->HasUnsavedEdits());
    EXPECT_TRUE(model->Steps().isEmpty());
    EXPECT_FALSE(model->NeedsAck());
    EXPECT_EQ(stored("SELECT COUNT(*) FROM Event_escalation").toInt(), 0);
}

TEST_F(EscalationEdges, ANewEventAsksForAcknowledgementAndAClientEditsNothing)
{
    ASSERT_TRUE(UpgradeAdditions(*connection));
    open();
    model->NewEvent();
    // A new event gets the switch set, unlike event 1, which is older than the alarm tables.
    EXPECT_TRUE(model->NeedsAck()) << "events made after alarms came in ask for it";
    // In client mode (MasterMode false) the switch and step edits are ignored.
    open(false);
    model->SetNeedsAck(true);
    model->AddStep();
    EXPECT_FALSE(model->NeedsAck());
    EXPECT_TRUE(model->Steps().isEmpty());
    EXPECT_FALSE(model->HasUnsavedEdits());
}

TEST_F(EscalationEdges, WithoutTheAlarmTablesThePanelSaysSoAndEditsNothing)
{
    // UpgradeAdditions is not called here, so the alarm tables are missing.
    open();
    EXPECT_FALSE(model->AlarmSettingsAvailable());
    model->SetNeedsAck(true);
    model->AddStep();
    EXPECT_TRUE(model->Steps().isEmpty());
    EXPECT_FALSE(model->HasUnsavedEdits());
    // The save still succeeds for the window's other data.
    EXPECT_TRUE(model->Save()) << "the rest of the window saves as before";
}

// ------------------------------------------------------------------ the panel's wiring

class EscalationWindow : public EscalationEdges {
protected:
    // The window goes first, because it holds a reference to the model that the base TearDown
    // resets.
    void TearDown() override
    {
        window.reset();
        EscalationEdges::TearDown();
    }
    // Builds the model and window like the fixture's open but without the FormCreate, FormShow and
    // FormActivate calls, in master mode. readGlobalSetting here answers smtpServer for any key.
    void show()
    {
        shellState().MasterMode = true;
        EventSettingsServices s;
        s.connection = connection.get();
        s.readGlobalSetting = [this](const QString&) { return smtpServer; };
        s.settingsChanged = [this] { ++saves; };
        model = std::make_unique<EventSettingsModel>(s);
        window = std::make_unique<EventSettingsWindow>(*model);
        window->show();
        // Waits until the window is shown, so the clicks and visibility checks act on mapped
        // widgets.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    std::unique_ptr<EventSettingsWindow> window;
};

TEST_F(EscalationWindow, TheSixthPanelEditsTheStepsAndTheWindowsSaveWritesThem)
{
    ASSERT_TRUE(UpgradeAdditions(*connection));
    show();
    // Panels are numbered from 0: title 5 belongs to the sixth panel, and opening it folds panel 0
    // away.
    QTest::mouseClick(window->panelTitle(5), Qt::LeftButton);
    ASSERT_TRUE(window->panelBody(5)->isVisible());
    EXPECT_FALSE(window->panelBody(0)->isVisible());
    // Page 0 of the alarm stack is the editing page; page 1 is the note shown when the alarm
    // tables are missing.
    EXPECT_EQ(window->alarmPanel()->currentIndex(), 0);
    EXPECT_FALSE(window->deleteStepButton()->isEnabled()) << "no step yet";
    EXPECT_FALSE(window->stepField(StepField::AfterMinutes)->isEnabled());

    window->needsAckBox()->click();
    EXPECT_TRUE(model->NeedsAck());
    ASSERT_TRUE(window->retroNotifyBox()->isChecked());
    window->retroNotifyBox()->click();
    EXPECT_FALSE(model->RetroNotify());
    QTest::mouseClick(window->newStepButton(), Qt::LeftButton);
    EXPECT_EQ(window->stepGrid()->model()->rowCount(), 1);
    EXPECT_EQ(window->stepGrid()->currentIndex().row(), 0);
    EXPECT_TRUE(window->stepField(StepField::AfterMinutes)->isEnabled());
    // A new step starts at 15 minutes and has no task, hence the problem text.
    EXPECT_EQ(window->stepField(StepField::AfterMinutes)->value(), 15);
    EXPECT_TRUE(window->stepProblem()->isVisible()) << "a step without a task says so";
    EXPECT_EQ(window->stepProblem()->text(), QString::fromUtf8("1. lépés: nincs kiválasztott feladat"));

    window->stepField(StepField::AfterMinutes)->setValue(5);
    EXPECT_EQ(model->StepValue(StepField::AfterMinutes), 5);
    // The panel's task selector: the first of all tasks onto the step's list.
    const auto lists = window->panelBody(5)->findChildren<QListWidget*>();
    // The panel has two lists: all tasks first, then the step's tasks.
    ASSERT_EQ(lists.size(), 2);
    lists[0]->setCurrentRow(0);
    QPushButton* add = nullptr;
    // The add button has no accessor, so it is found by its catalogue caption; if several match,
    // the last one wins.
    for (QPushButton* b : window->panelBody(5)->findChildren<QPushButton*>())
        if (b->text() == Msg("labEvsAddTask"))
            add = b;
    ASSERT_NE(add, nullptr);
    QTest::mouseClick(add, Qt::LeftButton);
    EXPECT_EQ(lists[1]->count(), 1);
    EXPECT_FALSE(window->stepProblem()->isVisible());
    // Column 1 of the grid shows the step's minutes.
    EXPECT_EQ(window->stepGrid()->model()->index(0, 1).data().toString(), "5");

    // The Events page's save button writes the steps and both switches too.
    QTest::mouseClick(window->saveButton(EvsPage::Events), Qt::LeftButton);
    const QList<EscalationStep> steps = EscalationTable(*connection).AllSteps()[1];
    ASSERT_EQ(steps.size(), 1);
    EXPECT_EQ(steps[0].afterMinutes, 5);
    EXPECT_EQ(steps[0].taskList, "005");
    EXPECT_EQ(stored("SELECT Needs_ack FROM Event_alarm WHERE Event_id = 1").toInt(), 1);
    EXPECT_EQ(stored("SELECT Retro_notify FROM Event_alarm WHERE Event_id = 1").toInt(), 0);
    EXPECT_EQ(window->stepGrid()->model()->rowCount(), 1) << "the saved step is shown again";
    EXPECT_TRUE(window->needsAckBox()->isChecked());
    EXPECT_FALSE(window->retroNotifyBox()->isChecked());

    // Deleting the only step leaves no current step, so the delete button turns off.
    QTest::mouseClick(window->deleteStepButton(), Qt::LeftButton);
    EXPECT_EQ(window->stepGrid()->model()->rowCount(), 0);
    EXPECT_FALSE(window->deleteStepButton()->isEnabled());
}

TEST_F(EscalationWindow, WithoutTheAlarmTablesThePanelShowsItsNote)
{
    show();
    // Without the alarm tables, showing the sixth panel selects page 1, the note.
    model->ShowPanel(5);
    EXPECT_EQ(window->alarmPanel()->currentIndex(), 1);
}

} // namespace
