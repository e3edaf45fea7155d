// The event settings window's wiring (offscreen), its place in the main window (the
// engine reloads only after a save), and a whole recording program in which an event
// defined through the window sends its e-mail without a restart.

#include "event_settings_fixture.h"
#include "ui_fixture.h"

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "app/app_wiring.h"
#include "events/event_engine.h"
#include "link/vbt_comms.h"
#include "link_wait.h"
#include "shell/catalogue.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/settings.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"
#include "ui/models/change_approval.h"
#include "ui/windows/event_settings_window.h"
#include "vbtsim_process.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

using namespace cvx;
using namespace cvx::test;

namespace {

// ------------------------------------------------------------------ the window alone

class EventWindowTest : public ::testing::Test, public EventSettingsFixture {
protected:
    // Builds the fixture on a local-file database. SetUp's prepare() fills it, and prepare()'s
    // error text is reported if that fails.
    EventWindowTest() : EventSettingsFixture(DbEngine::LocalFile) {}
    void SetUp() override
    {
        // Shell state is global, so it is reset before and after every test. The catalogue is set
        // to Hungarian because the dialog and placeholder texts the tests assert are Hungarian.
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        // With the expected-dialog presenter installed, any message box or question the test did
        // not queue fails the test instead of waiting for a user.
        dialogs.install();
        ASSERT_TRUE(prepare()) << db.error().toStdString();
    }
    void TearDown() override
    {
        // The window was built on *model, so it is destroyed before the model. Leftover expected
        // dialogs are checked while the model still exists.
        window.reset();
        dialogs.verify();
        model.reset();
        resetShellState();
    }
    // Builds a fresh model and window over the fixture's connection. The global-setting reader
    // answers every key with smtpServer. Each settingsChanged callback increments saves, which the
    // tests read as the number of completed saves. MasterMode is set before the model is built;
    // with false the pages show the placeholder instead of the settings.
    void show(bool master = true)
    {
        shellState().MasterMode = master;
        EventSettingsServices s;
        s.connection = connection.get();
        s.readGlobalSetting = [this](const QString&) { return smtpServer; };
        s.settingsChanged = [this] { ++saves; };
        model = std::make_unique<EventSettingsModel>(s);
        window = std::make_unique<EventSettingsWindow>(*model);
        window->show();
        // An ASSERT here ends only show() itself, so a caller cannot tell that show() failed and
        // goes on running its own checks.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // Types the event's name as a user does; nullptr when the field is missing.
    QLineEdit* typeEventName(const char* text)
    {
        // The name field is taken to be the first QLineEdit in panel 0's body. selectAll makes the
        // typed keys replace the current name instead of appending to it.
        auto* name = window->panelBody(0)->findChild<QLineEdit*>();
        if (name) {
            name->selectAll();
            QTest::keyClicks(name, text);
        }
        return name;
    }
    // "Kilépés" with edits held: the save question, answered.
    void exitAnswering(int answer)
    {
        // The question is queued before the click because the window asks it while handling the
        // click, and the presenter answers at that moment. verify then fails the test if the
        // question never came.
        dialogs.expectQuestion("Menti a változtatásokat?", answer);
        QTest::mouseClick(window->exitButton(EvsPage::Events), Qt::LeftButton);
        dialogs.verify();
    }
    std::unique_ptr<EventSettingsWindow> window;
};

// Runs the client-mode checks once for each of the three pages.
class ClientWindow : public EventWindowTest, public ::testing::WithParamInterface<EvsPage> {};

TEST_P(ClientWindow, ShowsTheGridAndThePlaceholderWithEveryButtonDisabled)
{
    show(false);
    const EvsPage p = GetParam();
    window->showPage(p);
    // Area index 0 holds the settings and index 1 holds the placeholder.
    EXPECT_EQ(window->area(p)->currentIndex(), 1) << "the placeholder, not the settings";
    EXPECT_EQ(window->placeholder(p)->text(), QString::fromUtf8("Csak az adatrögzítő gépen engedélyezett funkció"));
    EXPECT_FALSE(window->saveButton(p)->isEnabled());
    EXPECT_FALSE(window->newButton(p)->isEnabled());
    EXPECT_FALSE(window->deleteButton(p)->isEnabled());
    EXPECT_TRUE(window->exitButton(p)->isEnabled());
    // In client mode the grid still lists rows; only editing is withheld.
    EXPECT_GT(window->grid(p)->model()->rowCount(), 0);
}

// Each instance is named after the page's integer value, so the generated test names stay plain
// identifiers.
INSTANTIATE_TEST_SUITE_P(Pages, ClientWindow, ::testing::Values(EvsPage::Events, EvsPage::Thresholds, EvsPage::Tasks),
                         [](const auto& info) { return std::to_string(int(info.param)); });

TEST_F(EventWindowTest, TheMasterSeesTheSettingsAndOnePanelOpen)
{
    show();
    // In master mode the window opens on page 0, and the Events area shows the settings (index 0)
    // rather than the placeholder.
    EXPECT_EQ(window->pages()->currentIndex(), 0);
    EXPECT_EQ(window->area(EvsPage::Events)->currentIndex(), 0);
    EXPECT_TRUE(window->saveButton(EvsPage::Events)->isEnabled());
    EXPECT_TRUE(window->deleteButton(EvsPage::Tasks)->isEnabled());
    EXPECT_TRUE(window->panelBody(0)->isVisible());
    // Only panel 0 starts unfolded. Every other panel up to PanelCount must be hidden.
    for (int i = 1; i < EventSettingsModel::PanelCount; ++i)
        EXPECT_FALSE(window->panelBody(i)->isVisible()) << i;
    // The panels work as an accordion. Opening panel 3 folds panel 0, and clicking the title of
    // the open panel again folds it and unfolds panel 4.
    QTest::mouseClick(window->panelTitle(3), Qt::LeftButton);
    EXPECT_TRUE(window->panelBody(3)->isVisible());
    EXPECT_FALSE(window->panelBody(0)->isVisible());
    QTest::mouseClick(window->panelTitle(3), Qt::LeftButton);
    EXPECT_TRUE(window->panelBody(4)->isVisible()) << "folding the open panel opens the next";
    // The split button is enabled while a threshold activation is selected. It turns off below
    // once a non-threshold activation is chosen.
    EXPECT_TRUE(window->splitButton()->isEnabled());
}

TEST_F(EventWindowTest, ARadioItemShowsItsPageAndClearsTheThreshold)
{
    show();
    // With panel 1 unfolded and the default activation, the activation stack shows the
    // threshold-condition tabs.
    QTest::mouseClick(window->panelTitle(1), Qt::LeftButton);
    EXPECT_EQ(window->activationPages()->currentWidget(), window->thresholdConditionTabs());
    window->activationRadio(3)->click(); // "Periodikusan"
    // Radio indices and page indices differ: radio 3 shows page 4. Choosing it also clears
    // Threshold_id in the model.
    EXPECT_EQ(window->activationPages()->currentIndex(), 4);
    EXPECT_TRUE(model->EventValue("Threshold_id").isNull());
    EXPECT_FALSE(window->splitButton()->isEnabled());
    // The closing choice likewise clears Threshold_id2. Column 3 of the first event row must then
    // display an empty string.
    window->closingRadio(1)->click(); // "Megadott idő múlva"
    EXPECT_EQ(window->closingPages()->currentIndex(), 2);
    EXPECT_TRUE(model->EventValue("Threshold_id2").isNull());
    EXPECT_EQ(model->EventGrid().data(model->EventGrid().index(0, 3), Qt::DisplayRole).toString(), "");
}

// One typed rate and the text expected after the field clamps it.
struct TypedRate {
    const char* typed;
    const char* shown;
};

class RateField : public EventWindowTest, public ::testing::WithParamInterface<TypedRate> {};

// Return commits the typed text. The value is expected to be clamped, and the two cases probe both
// ends: 1 becomes 2 and 150 becomes 100, in the combo and in rate_count alike.
TEST_P(RateField, IsClampedWhenLeft)
{
    show();
    QTest::mouseClick(window->panelTitle(1), Qt::LeftButton);
    // Radio 1 makes the rate field visible, and the assertion below needs it visible.
    window->activationRadio(1)->click(); // rate of change
    QComboBox* rate = window->rateCountField();
    ASSERT_TRUE(rate->isVisible());
    rate->lineEdit()->selectAll();
    QTest::keyClicks(rate->lineEdit(), QString::fromLatin1(GetParam().typed));
    QTest::keyClick(rate->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(rate->currentText(), GetParam().shown);
    EXPECT_EQ(model->EventValue("rate_count").toString(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Typed, RateField, ::testing::Values(TypedRate{"1", "2"}, TypedRate{"150", "100"}));

TEST_F(EventWindowTest, TheTimeWindowRefusesMinute75AndListsAnHourOnce)
{
    show();
    QTest::mouseClick(window->panelTitle(1), Qt::LeftButton);
    // Tab 3 of the threshold-condition tabs holds the time window with its hour and minute
    // choosers.
    window->thresholdConditionTabs()->setCurrentIndex(3);
    QWidget* tab = window->thresholdConditionTabs()->currentWidget();
    QLineEdit* minute = nullptr;
    // The minute entry is the line edit limited to two characters.
    for (QLineEdit* e : tab->findChildren<QLineEdit*>())
        if (e->maxLength() == 2)
            minute = e;
    ASSERT_NE(minute, nullptr);
    QList<QPushButton*> plus;
    for (QPushButton* b : tab->findChildren<QPushButton*>())
        if (b->text() == "+")
            plus << b;
    ASSERT_EQ(plus.size(), 2); // hours, minutes
    // 75 is not a valid minute. Pressing + empties the field and leaves minutes at its existing
    // value, 30.
    minute->setText("75");
    QTest::mouseClick(plus[1], Qt::LeftButton);
    EXPECT_EQ(minute->text(), "") << "the field is emptied";
    EXPECT_EQ(model->EventValue("minutes").toString(), "30");
    // Adding 7 gives "07,30": minutes are zero-padded to two digits, kept in ascending order and
    // joined with commas.
    minute->setText("7");
    QTest::mouseClick(plus[1], Qt::LeftButton);
    EXPECT_EQ(model->EventValue("minutes").toString(), "07,30");
    // The hour chooser's 18 is added twice but appears once, next to the 08 already listed.
    QTest::mouseClick(plus[0], Qt::LeftButton); // the chooser's "18"
    QTest::mouseClick(plus[0], Qt::LeftButton);
    EXPECT_EQ(model->EventValue("hours").toString(), "08,18");
    // The week-day list has seven items, and week_days is built with one character per item: X
    // when checked, _ otherwise. Item 0 is unchecked and then checked so that a change is
    // signalled whatever its starting state. With items 0 and 4 checked, the string reads
    // "X___X__".
    auto* days = tab->findChildren<QListWidget*>().value(0);
    ASSERT_NE(days, nullptr);
    ASSERT_EQ(days->count(), 7);
    days->item(0)->setCheckState(Qt::Unchecked);
    days->item(0)->setCheckState(Qt::Checked);
    days->item(4)->setCheckState(Qt::Checked);
    EXPECT_EQ(model->EventValue("week_days").toString(), "X___X__");
}

TEST_F(EventWindowTest, TaskPageShowsTheSubPageOfTheType)
{
    show();
    window->showPage(EvsPage::Tasks);
    // The selected task at first is an e-mail task, so the e-mail sub-page shows.
    EXPECT_EQ(window->taskSubPages()->currentIndex(), int(TaskSubPage::EMail));
    // RowOfKey maps task key 12 to its grid row. Selecting that row switches the sub-page to the
    // relays of that task type.
    window->grid(EvsPage::Tasks)->setCurrentIndex(model->TaskGrid().index(model->Tasks().RowOfKey(12), 0));
    EXPECT_EQ(window->taskSubPages()->currentIndex(), int(TaskSubPage::Relays));
    auto* relays = window->taskSubPages()->currentWidget()->findChild<QListWidget*>();
    ASSERT_NE(relays, nullptr);
    ASSERT_EQ(relays->count(), 1);
    EXPECT_EQ(relays->item(0)->checkState(), Qt::Checked);
    // Unchecking the only relay leaves Relay_list as an empty string.
    relays->item(0)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(model->TaskValue("Relay_list").toString(), "");
}

TEST_F(EventWindowTest, TitleClicksSortTheGrid)
{
    show();
    QHeaderView* header = window->grid(EvsPage::Thresholds)->horizontalHeader();
    window->showPage(EvsPage::Thresholds);
    // Each click lands 5 pixels inside section 3's left edge. The first click sorts ascending and
    // the second reverses the order, giving "Threshold_value DESC".
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(3) + 5, 5));
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(3) + 5, 5));
    EXPECT_EQ(model->Thresholds().SortOrder(), "Threshold_value DESC");
}

class NewRowInTheWindow : public EventWindowTest, public ::testing::WithParamInterface<EvsPage> {};

TEST_P(NewRowInTheWindow, TheGridSelectsTheNewRowAndTheWindowSaysItWasStored)
{
    show();
    const EvsPage p = GetParam();
    window->showPage(p);
    QTableView* grid = window->grid(p);
    // Row 0 is selected first, so the jump to the new row is a real change of the current index.
    grid->setCurrentIndex(grid->model()->index(0, 0));
    EXPECT_FALSE(window->notice()->isVisible());
    QTest::mouseClick(window->newButton(p), Qt::LeftButton);
    // The new row is the one whose key in column 0 is the largest. The grid's current row must be
    // that row, and it must be selected.
    int newest = 0;
    for (int r = 0; r < grid->model()->rowCount(); ++r)
        newest = std::max(newest, grid->model()->index(r, 0).data().toInt());
    const int row = grid->currentIndex().row();
    ASSERT_GE(row, 0);
    EXPECT_EQ(grid->model()->index(row, 0).data().toInt(), newest);
    EXPECT_TRUE(grid->selectionModel()->isRowSelected(row, {}));
    EXPECT_EQ(window->area(p)->currentIndex(), 0) << "the settings of the new row";
    EXPECT_TRUE(window->notice()->isVisible());
    // The notice names the stored row's key in parentheses, for example "(7)" for key 7.
    EXPECT_TRUE(window->notice()->text().contains(QStringLiteral("(%1)").arg(newest)))
        << window->notice()->text().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Pages, NewRowInTheWindow, ::testing::Values(EvsPage::Events, EvsPage::Thresholds, EvsPage::Tasks),
                         [](const auto& info) { return std::to_string(int(info.param)); });

TEST_F(EventWindowTest, ExitAsksOnlyWhenEditsAreHeld)
{
    // No question is queued here. Any question the exit raised would therefore fail through the
    // presenter.
    show();
    // Paged through and left untouched: nothing to ask (any dialog would fail the test).
    for (EvsPage p : {EvsPage::Thresholds, EvsPage::Tasks, EvsPage::Events})
        window->showPage(p);
    EXPECT_FALSE(model->HasUnsavedEdits());
    QTest::mouseClick(window->exitButton(EvsPage::Events), Qt::LeftButton);
    dialogs.verify();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(saves, 0);

    // A typed name is held: the question, and Yes saves it.
    window.reset();
    show();
    ASSERT_NE(typeEventName("Kert"), nullptr);
    exitAnswering(mrYes);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(stored("SELECT Event_name FROM Event WHERE Event_id = 1").toString(), "Kert");
    EXPECT_EQ(saves, 1);
}

TEST_F(EventWindowTest, ExitStaysOpenWhenTheSaveItAskedForDidNotHappen)
{
    // The reason-required setting is written, and the change asker cancels. Together they make the
    // save that Yes asks for fail.
    WriteGlobalSetting(*connection, ReasonRequiredKey, QStringLiteral("-1"));
    SetChangeAsker([](const ChangeQuestion&, ChangeAnswer&) { return false; }); // cancelled
    // A shared_ptr with a deleter calls that deleter even on a null pointer. The deleter restores
    // the default asker when the test ends, even when an ASSERT returns early.
    const std::shared_ptr<void> noAsker(nullptr, [](void*) { SetChangeAsker({}); });
    show();
    QLineEdit* name = typeEventName("Kert");
    ASSERT_NE(name, nullptr);
    exitAnswering(mrYes);
    // The failed save keeps the window open with the typed name still in place.
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(name->text(), "Kert");
    // Leaving without saving is still a click away.
    exitAnswering(mrNo);
    EXPECT_FALSE(window->isVisible());
    // After leaving without saving, the stored name is still the fixture's original.
    EXPECT_EQ(stored("SELECT Event_name FROM Event WHERE Event_id = 1").toString(), QString::fromUtf8("Melegedés"));
}

// ------------------------------------------------------------------ from the main window

// Drives the modal window once it is open: fn gets it, and must close it. Gives up
// (failing) when no window opens within a few hundred turns of the event loop.
void whenOpen(const std::function<void(EventSettingsWindow&)>& fn, int turnsLeft = 500)
{
    // The check is queued on the event loop because the menu action opens the window modally and
    // returns only after it closes. The lambda therefore runs inside the window's own loop. Each
    // turn scans the top-level widgets and re-queues itself with one turn fewer until a visible
    // window appears. fn is captured by copy because whenOpen returns before the timer fires.
    QTimer::singleShot(0, [fn, turnsLeft] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* e = qobject_cast<EventSettingsWindow*>(w); e && e->isVisible()) {
                fn(*e);
                return;
            }
        if (turnsLeft > 0)
            whenOpen(fn, turnsLeft - 1);
        else
            ADD_FAILURE() << "the event settings window did not open";
    });
}

class EventMenuTest : public ::testing::Test, public UiFixture {
protected:
    void SetUp() override
    {
        // The event inserted here is expected to become Event_id 1, the row storedName reads.
        // ExecuteSql reports success as 0.
        writeIni();
        start();
        ASSERT_TRUE(shellState().DbConnected);
        ASSERT_EQ(ExecuteSql(shell->DataModule().conMainConnection,
                             "INSERT INTO Event (Event_name, Condition_type_code) VALUES ('Régi', 3)", QString()),
                  0);
    }
    // Binds :id to 1 and reads that event's stored name.
    QString storedName() { return shell->DataModule().QueryValue("SELECT Event_name FROM Event WHERE Event_id = :id", 1, {}).toString(); }
};

TEST_F(EventMenuTest, LeavingWithoutSavingDropsTheEditsAndDoesNotReloadTheEngine)
{
    ASSERT_TRUE(action(MenuCommand::EventSettings)->isEnabled());
    // Both dialogs are queued before the trigger, in the order they must appear: the save
    // question, answered No, and then the reminder message.
    dialogs.expectQuestion("Menti a változtatásokat?", mrNo);
    dialogs.expectMessage("Ne felejtse el");
    // reloadEventsCalls already counts the reloads of the start sequence, so only the change made
    // by the window is compared.
    const int before = reloadEventsCalls; // the start sequence's
    bool seen = false;
    whenOpen([&](EventSettingsWindow& w) {
        seen = shellState().ModalOpen;
        auto* name = w.panelBody(0)->findChild<QLineEdit*>();
        name->selectAll();
        QTest::keyClicks(name, "Uj nev");
        EXPECT_EQ(w.model().EventValue("Event_name").toString(), "Uj nev");
        // NewThreshold writes to the database at once. The engine must still not reload, because
        // no save was made through the window.
        w.model().NewThreshold(); // written at once, yet no reload follows
        QTest::mouseClick(w.exitButton(EvsPage::Events), Qt::LeftButton);
    });
    // The trigger returns only after the modal window has closed, so the checks below see the
    // closed state.
    action(MenuCommand::EventSettings)->trigger();
    EXPECT_TRUE(seen) << "ModalOpen while the window is open";
    EXPECT_FALSE(shellState().ModalOpen);
    EXPECT_EQ(reloadEventsCalls, before);
    EXPECT_EQ(storedName(), QString::fromUtf8("Régi"));
    dialogs.verify();
}

TEST_F(EventMenuTest, SavingReloadsTheEngineOnceTheWindowHasClosed)
{
    dialogs.expectMessage("Ne felejtse el");
    const int before = reloadEventsCalls; // the start sequence's
    // It starts at -1, so the comparison below also fails if fn never ran.
    int reloadsWhileOpen = -1;
    whenOpen([&](EventSettingsWindow& w) {
        auto* name = w.panelBody(0)->findChild<QLineEdit*>();
        name->selectAll();
        QTest::keyClicks(name, "O'Brien");
        QTest::mouseClick(w.saveButton(EvsPage::Events), Qt::LeftButton);
        // Read right after the save and before the exit: the engine must not have reloaded yet.
        reloadsWhileOpen = reloadEventsCalls;
        QTest::mouseClick(w.exitButton(EvsPage::Events), Qt::LeftButton);
    });
    action(MenuCommand::EventSettings)->trigger();
    EXPECT_EQ(reloadsWhileOpen, before) << "the engine runs the old definitions while the window is open";
    // Exactly one reload follows, after the window has closed.
    EXPECT_EQ(reloadEventsCalls, before + 1);
    EXPECT_EQ(storedName(), "O'Brien");
    dialogs.verify();
}

// ------------------------------------------------------------------ the whole program

class MailCapture {
public:
    ~MailCapture()
    {
        // A capture server left running is killed, and the destructor waits up to 5 seconds for it
        // to end.
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Starts the capture script, which writes what it receives into the temporary directory. It
    // waits up to 20 seconds for a stdout line "listening <port>" and returns the number after the
    // 10-character prefix. For example, "listening 2525\n" gives i = 0 and nl = 14, so mid(10, 4)
    // is "2525". It returns -1 if the process does not start, exits early or never prints that
    // line.
    int start()
    {
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        process_.setArguments({sourceDir() + QStringLiteral("/tests/events/smtp_capture.py"), QStringLiteral("--dir"),
                               dir_.path()});
        process_.start();
        if (!process_.waitForStarted(10000))
            return -1;
        QElapsedTimer t;
        t.start();
        QByteArray out;
        while (t.elapsed() < 20000 && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(200);
            out += process_.readAllStandardOutput();
            const int i = out.indexOf("listening ");
            const int nl = out.indexOf('\n', i);
            if (i >= 0 && nl > i)
                return out.mid(i + 10, nl - i - 10).trimmed().toInt();
        }
        return -1;
    }
    // Reads the first captured mail from 1.json. A missing or unparsable file gives an empty
    // object, which callers treat as "no mail yet".
    QJsonObject first() const
    {
        QFile f(QDir(dir_.path()).filePath(QStringLiteral("1.json")));
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
};

class EventWindowEndToEnd : public ::testing::Test, public UiFixture {
protected:
    // The desktop is closed before the shell shuts down. The desktop and the wiring were built on
    // *shell, so they are destroyed before it.
    void TearDown() override
    {
        if (desktop)
            desktop->Close();
        if (shell)
            shell->Shutdown();
        desktop.reset();
        wiring.reset();
        shell.reset();
    }
    std::unique_ptr<AppWiring> wiring;
};

TEST_F(EventWindowEndToEnd, AnEventDefinedInTheWindowSendsItsMailWithoutARestart)
{
    VbtsimProcess sim;
    // The simulator uses TCP port 0, and the actual port is read back with sim.port. The rack's T
    // of 31.25 lies above the threshold value of 25 inserted below.
    ASSERT_TRUE(sim.start(R"({"name": "evs", "interfaces": [
      {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
        {"name": "rack", "address": 5, "type": 4, "values": {"T": 31.25, "H": 40.0}}]}]})"))
        << sim.stderrText().toStdString();
    MailCapture mail;
    const int smtpPort = mail.start();
    // A non-positive port means the capture server did not come up.
    ASSERT_GT(smtpPort, 0) << "python3-aiosmtpd is needed";

    QString error;
    ASSERT_TRUE(CreateLocalDatabase(connection(), &error)) << error.toStdString();
    {
        TpSQLConnection c(QStringLiteral("conSetup"));
        c.ConnectionString = connection();
        ASSERT_TRUE(c.Open(&error)) << error.toStdString();
        // Sets up one probe type on the simulator's port, the rack probe at address 5, threshold
        // 1, and SMTP settings that point at the capture server.
        const QStringList statements{
            QStringLiteral("INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, "
                           "IP, Port, Baudrate, Polling_interval, Probe_type_address, Is_used) VALUES "
                           "(1, 'Room', 2, 1, '127.0.0.1', %1, 115200, 500, 1, 1)")
                .arg(sim.port(QStringLiteral("room"))),
            "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Recording_rate, "
            "Sampling_rate, Sensor_type_code, Relay_number) VALUES (1, 'Rack', 1, 5, 1, 60000, 500, 4, 1)",
            "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES "
            "(1, 1, 25, 1)",
            "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('SMTP_Server', '127.0.0.1')",
            QStringLiteral("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('SMTP_Port', '%1')").arg(smtpPort),
            "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('SMTP_Sender', 'corvalux@corvalux.test')"};
        for (const QString& s : statements)
            ASSERT_EQ(ExecuteSql(c, s, QStringLiteral("setup")), 0) << s.toStdString();
        c.Close();
    }
    writeIni();
    shellState().LogFolder = home.path();
    shell = std::make_unique<ShellController>(time, ShellController::Options{{"corvalux"}, false});
    wiring = std::make_unique<AppWiring>(time, *shell);
    ASSERT_TRUE(shell->ProgramEntry());
    DesktopProgram::Hooks hooks{}; // value-initialised: no watchdog, no engine
    hooks.sendReport = [this](const QString& to, int hours, std::function<void(bool, const QString&)> done) {
        wiring->Events().BuildAndSendReport(to, hours, std::move(done));
    };
    desktop = std::make_unique<DesktopProgram>(*shell, time, hooks);
    dialogs.install();
    shell->FormCreate();
    desktop->FormCreate();
    // Virtual time is advanced in steps around closing the splash screen. The test needs master
    // mode and exactly one sensor before it goes on.
    time.advance(10);
    closeSplashByKey();
    time.advance(50);
    ASSERT_TRUE(shellState().MasterMode);
    ASSERT_EQ(shell->Probes().Sensors.size(), 1u);
    TProbe& rack = *shell->Probes().Sensors.front();
    // Reports whether any interface's link is waiting on its device. pumpVirtualTime receives it
    // next to the condition that ends the wait.
    const auto onTheLine = [this] {
        for (const auto& i : shell->Probes().Interfaces)
            if (waitingOnDevice(i->Link.get()))
                return true;
        return false;
    };
    // The simulator's 31.25 must arrive as raw value 3125, that is 31.25 × 100, before any event
    // exists.
    ASSERT_TRUE(pumpVirtualTime(time, onTheLine, [&] { return rack.RawValues[1] == 3125; }, 20000))
        << "the rack is measured before the event exists";
    // No event is loaded yet, so a mail can come only from the event defined in the window.
    EXPECT_TRUE(wiring->Events().Events.empty());

    // The task and the event, through the window; the engine is not restarted.
    whenOpen([&](EventSettingsWindow& w) {
        EventSettingsModel& m = w.model();
        // The e-mail task is created first, so the new event can attach it. In the message text,
        // %f is expected to become the measured value.
        w.showPage(EvsPage::Tasks);
        QTest::mouseClick(w.newButton(EvsPage::Tasks), Qt::LeftButton);
        m.SetTaskField("Task_type_code", 1);
        m.SetTaskField("Message_destination", "ops@corvalux.test");
        m.SetTaskField("Message_text", QString::fromUtf8("Túl meleg: %f"));
        w.showPage(EvsPage::Events);
        QTest::mouseClick(w.newButton(EvsPage::Events), Qt::LeftButton);
        m.SetEventField("Event_name", "Rack melegszik");
        m.SetEventField("Threshold_id", 1);
        m.SetEventField("Sustain", 0);
        m.SetEventField("Sound_enabled", 0);
        // The event uses threshold 1 with sensor 0 of the threshold sensor list checked, and the
        // first task entry is added to its activation tasks.
        m.SetSensorChecked(SensorListId::Threshold, 0, true);
        m.ActivationTasks().Add(0);
        QTest::mouseClick(w.saveButton(EvsPage::Events), Qt::LeftButton);
        QTest::mouseClick(w.exitButton(EvsPage::Events), Qt::LeftButton);
    });
    action(MenuCommand::EventSettings)->trigger();
    // The engine holds exactly one event once the window has closed, so the save reloaded it
    // without a restart.
    ASSERT_EQ(wiring->Events().Events.size(), 1u) << "reloaded after the save";
    EXPECT_EQ(wiring->Events().Events.front()->Event_name, "Rack melegszik");

    // The loop pumps virtual time until the capture server has written its first mail, within a
    // budget of 30000.
    ASSERT_TRUE(pumpVirtualTime(time, onTheLine, [&] { return !mail.first().isEmpty(); }, 30000))
        << "no mail arrived";
    const QJsonObject m = mail.first();
    EXPECT_EQ(m["rcpt_tos"].toArray().first().toString(), "ops@corvalux.test");
    // %f becomes "31,25", written with a decimal comma, and the body also names the probe.
    EXPECT_TRUE(m["body"].toString().contains(QString::fromUtf8("Túl meleg: 31,25"))) << m["body"].toString().toStdString();
    EXPECT_TRUE(m["body"].toString().contains("Rack")) << m["body"].toString().toStdString();
    EXPECT_TRUE(wiring->Events().Events.front()->Active);
    dialogs.verify();
}

} // namespace
