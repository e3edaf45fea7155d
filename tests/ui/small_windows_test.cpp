// The tray icon, splash, about window, info panel, warning panel, message boxes and the
// progress window, driven as windows.
#include "ui_fixture.h"

#include "app/activity_supervision.h"
#include "acquisition/probe_lists.h"
#include "link/vbt_comms.h"
#include "shell/catalogue.h"
#include "shell/dialogs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/data_module.h"
#include "ui/models/progress.h"
#include "ui/windows/about_window.h"
#include "ui/windows/info_panel_window.h"
#include "ui/windows/progress_window.h"
#include "ui/windows/splash_window.h"
#include "ui/windows/tray_icon.h"
#include "ui/windows/warning_panel_window.h"
#include "ui/windows/window_dialogs.h"
#include "ui/windows/window_registry.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest-spi.h>

using namespace cvx;
using cvx::test::UiFixture;

namespace {

// Each test calls start() itself, after writeIni(), so it can choose its arguments or its probes
// before the program runs.
class SmallWindowsTest : public ::testing::Test, public UiFixture {};

// Runs once the next modal window is up: inspects it, then presses the button with that text.
void whenModal(const std::function<void(QWidget*)>& inspect, const QString& button)
{
    // A zero-delay timer fires inside the event loop of the modal window that the caller then
    // opens, so whenModal must be called before the call that blocks in that window.
    QTimer::singleShot(0, [inspect, button] {
        QWidget* w = QApplication::activeModalWidget();
        // A failed ASSERT inside the lambda only leaves the lambda; the opener stays blocked until
        // its window is closed by other means.
        ASSERT_NE(w, nullptr);
        inspect(w);
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == button) {
                b->click();
                return;
            }
        // Without a matching button the window is still closed, so the blocked caller returns and
        // the test does not hang.
        ADD_FAILURE() << "no button " << button.toStdString();
        w->close();
    });
}

} // namespace

// ------------------------------------------------------------------ tray

TEST_F(SmallWindowsTest, TrayClickWhileADialogIsOpenDoesNothingAndTheNextOneHides)
{
    writeIni();
    start();
    model().SetTrayAvailable(true); // a desktop with a notification area
    ASSERT_TRUE(main().isVisible());
    bool visibleAfterClickInDialog = false;
    // The real message box: its event loop is where the click arrives.
    QTimer::singleShot(0, [&] {
        desktop->Model().Tray().Click();
        visibleAfterClickInDialog = main().isVisible();
        QApplication::activeModalWidget()->close();
    });
    WindowDialogs windows(&main());
    // Real windows replace the fixture's dialog handling for this one box; dialogs.install() below
    // puts the fixture's handling back.
    setDialogPresenter(&windows);
    ShowMessageBox("Teszt");
    dialogs.install();
    EXPECT_TRUE(visibleAfterClickInDialog);
    EXPECT_FALSE(shellState().ModalOpen);
    // With no dialog open, each click toggles the main window: the first hides it and the second
    // shows it again, and the show and hide items are enabled to match.
    desktop->Model().Tray().Click();
    EXPECT_FALSE(main().isVisible());
    EXPECT_TRUE(desktop->Tray().showAction()->isEnabled());
    EXPECT_FALSE(desktop->Tray().hideAction()->isEnabled());
    desktop->Model().Tray().Click();
    EXPECT_TRUE(main().isVisible());
}

TEST_F(SmallWindowsTest, TrayItemsAreTheThreeCaptionsInOrder)
{
    writeIni();
    start();
    QStringList texts;
    for (QAction* a : desktop->Tray().menu()->actions())
        texts << a->text();
    EXPECT_EQ(texts, (QStringList{QString::fromUtf8("A program ablakának &megnyitása"),
                                  QString::fromUtf8("A program ablakának &elrejtése"), QString::fromUtf8("Kilépés")}));
    // The window is visible: only hide and exit make sense.
    EXPECT_FALSE(desktop->Tray().showAction()->isEnabled());
    EXPECT_TRUE(desktop->Tray().hideAction()->isEnabled());
    EXPECT_TRUE(desktop->Tray().closeAction()->isEnabled());
    // The icon steps every 400 ms.
    const int frame = desktop->Model().Tray().Frame();
    time.advance(400);
    // The frame wraps at 4; for example, frame 3 becomes 0 after 400 ms.
    EXPECT_EQ(desktop->Model().Tray().Frame(), (frame + 1) % 4);
}

TEST_F(SmallWindowsTest, ExitFromTheTrayOfAServiceHostHidesTheWindowAndKeepsRecording)
{
    writeIni();
    start();
    // The service flag is set after start(), so exit from the tray is taken down the service path:
    // the window only hides.
    shellState().RunningAsService = true;
    model().SetTrayAvailable(true);
    QSignalSpy closed(&main(), &MainWindow::closed);
    desktop->Tray().closeAction()->trigger();
    EXPECT_FALSE(main().isVisible());
    // Nothing is shut down: no closed signal is sent, the database stays connected, the program is
    // not stopping, and startAllCalls stays at the single call made during startup.
    EXPECT_EQ(closed.count(), 0);
    EXPECT_TRUE(shellState().DbConnected);
    EXPECT_FALSE(shellState().Stopping);
    EXPECT_TRUE(shell->Activity().Running());
    EXPECT_EQ(startAllCalls, 1);
}

TEST_F(SmallWindowsTest, AServiceHostWaitsWithExitAndHideThenHidesItsWindow)
{
    // ServiceStartDelaySecs=5 means 5000 ms, so initialisation is still pending at 4999 ms and
    // done at exactly 5000 ms.
    writeIni(true, "ServiceStartDelaySecs=5\n");
    start({"corvalux", "--service"}, false);
    ASSERT_TRUE(shellState().RunningAsService);
    // Until it is initialised, the service host keeps its window disabled, and neither exit nor
    // hide is offered in the tray.
    EXPECT_FALSE(main().isEnabled());
    EXPECT_FALSE(desktop->Tray().closeAction()->isEnabled());
    EXPECT_FALSE(desktop->Tray().hideAction()->isEnabled());
    time.advance(4999);
    EXPECT_FALSE(shellState().Initialised);
    time.advance(1);
    EXPECT_TRUE(shellState().Initialised);
    EXPECT_TRUE(main().isEnabled());
    EXPECT_TRUE(desktop->Tray().closeAction()->isEnabled());
    // The branch follows whether the test desktop has a notification area at all.
    if (desktop->Model().TrayAvailable()) {
        EXPECT_FALSE(main().isVisible());
        EXPECT_TRUE(desktop->Tray().showAction()->isEnabled());
    } else {
        // The tray is never the only way back: without one the window stays.
        EXPECT_TRUE(main().isVisible());
    }
    EXPECT_TRUE(main().windowTitle().startsWith(Msg("labCVXSrvWinCaption")));
}

// ------------------------------------------------------------------ splash

struct SplashCase {
    const char* name;
    // Measured in virtual milliseconds from t0, which is taken before start().
    int closeAtMs;   // -1: nobody touches it
    bool byKey;
    // StartAll must not have run 1 ms before this offset from t0 and must have run exactly at it.
    int acquisitionByMs;
};
class SplashGate : public ::testing::TestWithParam<SplashCase>, public UiFixture {};

TEST_P(SplashGate, AcquisitionStartsOnlyAfterTheSplashClosed)
{
    const SplashCase& c = GetParam();
    writeIni();
    const qint64 t0 = time.tickMs();
    start({"corvalux"}, false);
    ASSERT_NE(desktop->Splash(), nullptr);
    EXPECT_EQ(desktop->Splash()->versionLine(), Fmt("labVersionIs", shellState().ProgramVersion));
    // Initialisation is finished 10 ms in, yet the splash is still open and acquisition waits for
    // it.
    time.advance(10);
    ASSERT_TRUE(shellState().Initialised);
    EXPECT_FALSE(shellState().SplashClosed);
    if (c.closeAtMs >= 0) {
        // Subtracting the 10 ms already advanced brings virtual time to closeAtMs from t0.
        time.advance(c.closeAtMs - 10);
        EXPECT_EQ(startAllCalls, 0);
        if (c.byKey)
            QTest::keyClick(desktop->Splash(), Qt::Key_Escape);
        else
            QTest::mouseClick(desktop->Splash(), Qt::LeftButton);
    } else {
        // 10 + 2989 = 2999 ms: one millisecond before the untouched splash closes, it is still
        // there.
        time.advance(2989);
        EXPECT_EQ(startAllCalls, 0);
        EXPECT_NE(desktop->Splash(), nullptr);
    }
    // Trace for keyAt500: 500 ms have passed, so the advance is 550 − 500 − 1 = 49 ms, reaching
    // 549 ms with no call yet; the next millisecond brings the first StartAll. For untouched: 3050
    // − 2999 − 1 = 50 ms.
    time.advance(c.acquisitionByMs - (time.tickMs() - t0) - 1);
    EXPECT_EQ(startAllCalls, 0);
    time.advance(1);
    EXPECT_EQ(startAllCalls, 1);
    EXPECT_TRUE(shellState().SplashClosed);
    // The splash frees itself through a deferred delete, so posted deletions are sent before
    // Splash() is expected to be null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(desktop->Splash(), nullptr);
}

// In each case acquisition starts 50 ms after the splash closes: 3000 ms when nobody touches it,
// otherwise the moment of the key or the click.
INSTANTIATE_TEST_SUITE_P(Cases, SplashGate,
                         ::testing::Values(SplashCase{"untouched", -1, false, 3000 + 50},
                                           SplashCase{"keyAt500", 500, true, 500 + 50},
                                           SplashCase{"clickAt1200", 1200, false, 1200 + 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ about

TEST_F(SmallWindowsTest, AboutWindowIsModalWithModalOpenAndShowsTheProduct)
{
    writeIni();
    start();
    // The skin is changed before the window opens; the palette read inside the modal must carry
    // that skin's highlight colour.
    model().Skins().ChangeSkin(4);
    bool modal = false;
    QString product, description, title;
    QColor highlight;
    // The inspection is queued before trigger(), because trigger() blocks in the about window
    // until "OK" is pressed.
    whenModal(
        [&](QWidget* w) {
            modal = shellState().ModalOpen;
            auto* about = qobject_cast<AboutWindow*>(w);
            ASSERT_NE(about, nullptr);
            product = about->productLine();
            description = about->description();
            title = about->windowTitle();
            highlight = about->palette().color(QPalette::Highlight);
        },
        "OK");
    action(MenuCommand::About)->trigger();
    // ModalOpen holds while the window is up and is cleared once it closes.
    EXPECT_TRUE(modal);
    EXPECT_FALSE(shellState().ModalOpen);
    EXPECT_EQ(title, QString::fromUtf8("Névjegy"));
    EXPECT_EQ(product, "Corvalux " + shellState().ProgramVersion);
    EXPECT_EQ(description, QString::fromUtf8("klímafelügyelő szoftver"));
    EXPECT_EQ(highlight, SkinLookOf(4).highlight);
}

// ------------------------------------------------------------------ info panel

TEST_F(SmallWindowsTest, InfoPanelShowsTheRunningMasterAndFollowsTheLanguage)
{
    writeIni();
    start();
    action(MenuCommand::InfoPanel)->trigger();
    InfoPanelWindow& info = desktop->InfoPanel();
    ASSERT_TRUE(info.isVisible());
    EXPECT_FALSE(info.isModal());
    EXPECT_EQ(info.windowTitle(), QString::fromUtf8("Információs panel"));
    EXPECT_EQ(info.modeLine(), Msg("labRunningInRecordingMode") + " " + Msg("labUsingAccessDB"));
    const QStringList v = info.values();
    ASSERT_EQ(v.size(), 6);
    EXPECT_EQ(v[0], shellState().DataSourceName);
    EXPECT_EQ(v[2], shellState().ConfiguredHost);
    EXPECT_EQ(v[4], "1");
    EXPECT_EQ(v[5], "0");
    // Stopping refreshes a visible panel through the title.
    action(MenuCommand::CloseConnection)->trigger();
    EXPECT_EQ(info.modeLine(), Msg("labNoSensorsModeCaption"));
    EXPECT_EQ(info.values()[0], Msg("labNoDBConnectionCaption"));
    // A language change refreshes it at once.
    for (QAction* a : main().languageActions())
        if (a->text() == "English")
            a->trigger();
    // After the language change the mode line uses the same message key; its English text proves
    // the text was fetched again.
    EXPECT_EQ(info.modeLine(), Msg("labNoSensorsModeCaption"));
    EXPECT_TRUE(info.modeLine().startsWith("The program")) << info.modeLine().toStdString();
    EXPECT_EQ(info.labels()[0], "Name of the data source (local database file or SQL server):");
}

// While measurements wait for the database, the panel says so under its mode line: since
// when, how many, how many bytes; before that there is no such line.
TEST_F(SmallWindowsTest, InfoPanelShowsTheSpoolsLineWhenMeasurementsStartToWait)
{
    writeIni();
    start();
    action(MenuCommand::InfoPanel)->trigger();
    InfoPanelWindow& info = desktop->InfoPanel();
    ASSERT_TRUE(info.isVisible());
    EXPECT_EQ(info.spoolingLine(), QString());
    // Marking the module offline alone is not enough: the panel line comes in only when
    // SetUpMenusAndCaptions() runs, and the title gets the same line as its ending.
    shell->DataModule().MarkOffline();
    shell->SetUpMenusAndCaptions();
    const QString line = shell->DataModule().SpoolStatusLine();
    ASSERT_FALSE(line.isEmpty());
    EXPECT_EQ(info.spoolingLine(), line);
    EXPECT_TRUE(line.startsWith(QString::fromUtf8("Nincs adatbázis-kapcsolat "))) << line.toStdString();
    EXPECT_TRUE(shell->Title().endsWith(line)) << shell->Title().toStdString();
}

// ------------------------------------------------------------------ warning panel

struct PanelClick {
    bool onPanel;    // the box, else the menu item
    bool alertsSwitch; // the "do not show" pair, else the "do not disappear" pair
};
// Each parameter is a sequence of clicks; after every click the boxes must still mirror the menu
// items.
class WarningPanelSync : public ::testing::TestWithParam<std::vector<PanelClick>>, public UiFixture {};

// A box is checked exactly when its menu item is unchecked, and each menu item matches the warning
// panel model's flag.
TEST_P(WarningPanelSync, BoxesAndMenuItemsNeverDisagree)
{
    writeIni();
    start();
    warningPanel().ShowWarning("Első figyelmeztetés", QDateTime::currentDateTime());
    WarningPanelWindow& panel = desktop->WarningPanel();
    ASSERT_TRUE(panel.isVisible());
    auto agree = [&] {
        EXPECT_EQ(panel.noAlertsBox()->isChecked(), !action(MenuCommand::AlertsEnabled)->isChecked());
        EXPECT_EQ(panel.dontDisappearBox()->isChecked(), !action(MenuCommand::AlertsDisappear)->isChecked());
        EXPECT_EQ(action(MenuCommand::AlertsEnabled)->isChecked(), warningPanel().menuAlertsEnabled());
        EXPECT_EQ(action(MenuCommand::AlertsDisappear)->isChecked(), warningPanel().menuAlertsDisappear());
    };
    agree();
    for (const PanelClick& click : GetParam()) {
        // The click lands at (5, 5) near the box's left edge, where its indicator is, instead of
        // at the widget's centre.
        if (click.onPanel)
            QTest::mouseClick(click.alertsSwitch ? panel.noAlertsBox() : panel.dontDisappearBox(), Qt::LeftButton,
                              {}, QPoint(5, 5));
        else
            action(click.alertsSwitch ? MenuCommand::AlertsEnabled : MenuCommand::AlertsDisappear)->trigger();
        agree();
    }
}

// Some sequences click the same control twice in a row, so toggling back is checked as well as
// crossing between box and menu.
INSTANTIATE_TEST_SUITE_P(
    Sequences, WarningPanelSync,
    ::testing::Values(std::vector<PanelClick>{{true, true}, {false, true}},
                      std::vector<PanelClick>{{false, true}, {true, true}, {true, true}},
                      std::vector<PanelClick>{{true, false}, {false, false}, {true, false}},
                      std::vector<PanelClick>{{false, false}, {true, true}, {false, true}, {true, false}}));

TEST_F(SmallWindowsTest, WarningPanelShowsWarningsAndItsOkEmptiesIt)
{
    writeIni();
    start();
    WarningPanelWindow& panel = desktop->WarningPanel();
    EXPECT_FALSE(panel.isVisible());
    ShowWarning("A szerverterem túl meleg");
    ASSERT_TRUE(panel.isVisible());
    EXPECT_TRUE(panel.memo()->toPlainText().contains(QString::fromUtf8("A szerverterem túl meleg")));
    EXPECT_EQ(panel.windowTitle(), QString::fromUtf8("Figyelmeztetések"));
    // An alarm's warning is answered where it is read.
    EXPECT_TRUE(panel.ackAlarmsButton()->isVisibleTo(&panel));
    EXPECT_EQ(panel.ackAlarmsButton()->text(), QString::fromUtf8("Riasztások nyugtázása..."));
    // OK hides the panel and clears its text: the next warning appears once, with none of the
    // earlier text.
    QTest::mouseClick(panel.okButton(), Qt::LeftButton);
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(warningPanel().visible());
    ShowWarning("Második");
    EXPECT_EQ(panel.memo()->toPlainText().count("Második"), 1);
    EXPECT_FALSE(panel.memo()->toPlainText().contains("meleg"));
    // "Do not show this window again" keeps later warnings away.
    QTest::mouseClick(panel.noAlertsBox(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(panel.okButton(), Qt::LeftButton);
    ShowWarning("Harmadik");
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(action(MenuCommand::AlertsEnabled)->isChecked());
}

// A click as the window system delivers it: a window blocked by a modal one drops it.
static void clickThroughWindowSystem(QWidget* button)
{
    // A person clicks after the event loop has taken in what came before.
    QCoreApplication::processEvents();
    // Before the click is sent, the top-level window must exist as a native window, that is, it
    // must have been shown.
    QWidget* top = button->window();
    ASSERT_NE(top->windowHandle(), nullptr);
    // Sending the click to the QWindow at the button's position, mapped into the top-level, makes
    // Qt's modal blocking apply to it as it would to a user's click.
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, button->mapTo(top, button->rect().center()));
}

enum class ModalOpens { BeforeTheWarning, AfterTheWarning };

// The parameter chooses whether the modal settings window opens before or after the warning; the
// outcome must be the same either way.
class WarningPanelOverModal : public ::testing::TestWithParam<ModalOpens>, public UiFixture {};

TEST_P(WarningPanelOverModal, StaysUsableWhileASettingsWindowIsModalAndOutlivesIt)
{
    writeIni();
    start();
    WarningPanelWindow& panel = desktop->WarningPanel();
    // The dialog is a child of the main window and blocks the whole application, as a settings
    // window does.
    auto settings = std::make_unique<QDialog>(&desktop->Main());
    settings->setWindowModality(Qt::ApplicationModal);
    settings->resize(400, 300);
    // In a corner, leaving room for the panel beside it.
    settings->move(desktop->Main().screen()->availableGeometry().topLeft());
    if (GetParam() == ModalOpens::BeforeTheWarning)
        settings->show();
    ShowWarning("Az SMS elküldése nem sikerült");
    if (GetParam() == ModalOpens::AfterTheWarning)
        settings->show();
    // In both orders the settings window is the active modal, so any click on the panel must get
    // past a modal block.
    ASSERT_EQ(QApplication::activeModalWidget(), settings.get());
    ASSERT_TRUE(cvx::test::waitFor([&] { return panel.isVisible(); }, 5000));
    // The screen has room beside the window: the panel covers none of it (once a window
    // manager has placed both).
    cvx::test::waitFor([&] { return !panel.frameGeometry().intersects(settings->frameGeometry()); }, 3000);
    EXPECT_FALSE(panel.frameGeometry().intersects(settings->frameGeometry()));
    clickThroughWindowSystem(panel.okButton());
    ASSERT_TRUE(cvx::test::waitFor([&] { return !panel.isVisible(); }, 5000));
    EXPECT_FALSE(warningPanel().visible());
    // The next warning while the window is still open; then the window goes away with
    // the panel showing: the panel stays, back under the main window.
    ShowWarning("Második figyelmeztetés");
    ASSERT_TRUE(cvx::test::waitFor([&] { return panel.isVisible(); }, 5000));
    // The dialog is hidden, then destroyed while the panel is showing; the panel must survive this
    // and end up parented to the main window, or the click below would find no panel.
    settings->hide();
    settings.reset();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.parentWidget(), &desktop->Main());
    clickThroughWindowSystem(panel.okButton());
    ASSERT_TRUE(cvx::test::waitFor([&] { return !panel.isVisible(); }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Modal, WarningPanelOverModal,
                         ::testing::Values(ModalOpens::BeforeTheWarning, ModalOpens::AfterTheWarning));

// A message box that comes with a warning (the test e-mail's "sent" box and the panel's
// line about it): the panel keeps clear of the box, usable, or waits until the box is
// answered where the screen leaves no room beside it.
struct PanelBoxCase {
    const char* name;
    bool settingsUnder;  // the box belongs to a modal settings window
    bool warningFirst;   // the panel shows before the box opens
    bool boxFillsScreen; // no place on the screen beside the box
};
// Gives gtest the case name to print for a parameter, so failures name the case.
void PrintTo(const PanelBoxCase& c, std::ostream* os) { *os << c.name; }

// Six cases combine who owns the box, which of the two shows first, and whether the box leaves
// room beside it.
class WarningPanelAndMessageBox : public ::testing::TestWithParam<PanelBoxCase>, public UiFixture {};

TEST_P(WarningPanelAndMessageBox, NeverCoversTheBoxAndWorksWheneverItShows)
{
    const PanelBoxCase& c = GetParam();
    writeIni();
    start();
    WarningPanelWindow& panel = desktop->WarningPanel();
    std::unique_ptr<QDialog> settings;
    if (c.settingsUnder) {
        settings = std::make_unique<QDialog>(&desktop->Main());
        settings->setWindowModality(Qt::ApplicationModal);
        settings->resize(400, 300);
        settings->show();
    }
    // The box belongs to the settings window when there is one, otherwise to the main window.
    QWidget* owner = settings ? static_cast<QWidget*>(settings.get()) : &desktop->Main();
    auto box = std::make_unique<QMessageBox>(QMessageBox::Information, QStringLiteral("Corvalux"),
                                             Msg("msgGsTestMailSent"), QMessageBox::Ok, owner);
    box->setWindowModality(Qt::ApplicationModal);
    const QRect screen = owner->screen()->availableGeometry();
    if (c.boxFillsScreen)
        box->setIconPixmap(QPixmap(screen.width() - 60, screen.height() - 120));
    const QString warning = QString::fromUtf8("Levelezés: a levél elküldve");
    if (c.warningFirst) {
        ShowWarning(warning);
        ASSERT_TRUE(cvx::test::waitFor([&] { return panel.isVisible(); }, 5000));
    }
    box->show();
    if (!c.warningFirst)
        ShowWarning(warning);
    // The box is the active modal in every case, even above a modal settings window.
    ASSERT_EQ(QApplication::activeModalWidget(), box.get());
    ASSERT_TRUE(warningPanel().visible());
    if (c.boxFillsScreen) {
        // The panel waits (its warning kept) while the box takes the screen.
        QCoreApplication::processEvents();
        ASSERT_TRUE(cvx::test::waitFor([&] { return !panel.isVisible(); }, 5000));
        // The panel is hidden, yet the model still counts it as visible, so its warning is kept
        // for later.
        EXPECT_TRUE(warningPanel().visible());
        // The box is answered and destroyed; the panel must then come back on its own within 5000
        // ms.
        box->done(QMessageBox::Ok);
        box.reset();
        ASSERT_TRUE(cvx::test::waitFor([&] { return panel.isVisible(); }, 5000)) << "back once the box is answered";
    } else {
        ASSERT_TRUE(cvx::test::waitFor([&] { return panel.isVisible(); }, 5000));
        // A window manager may place both windows after they show: the panel follows.
        cvx::test::waitFor([&] { return !panel.frameGeometry().intersects(box->frameGeometry()); }, 3000);
        EXPECT_FALSE(panel.frameGeometry().intersects(box->frameGeometry()))
            << "panel " << panel.frameGeometry().x() << "," << panel.frameGeometry().y() << " "
            << panel.frameGeometry().width() << "x" << panel.frameGeometry().height() << ", box "
            << box->frameGeometry().x() << "," << box->frameGeometry().y() << " " << box->frameGeometry().width()
            << "x" << box->frameGeometry().height();
        // Moving out of the box's way must still keep the whole panel on the available screen
        // area.
        EXPECT_TRUE(screen.contains(panel.frameGeometry()));
    }
    EXPECT_TRUE(panel.memo()->toPlainText().contains(warning));
    // Its button works where it shows: with the box still open, over the settings window
    // or under the main window.
    clickThroughWindowSystem(panel.okButton());
    ASSERT_TRUE(cvx::test::waitFor([&] { return !panel.isVisible(); }, 5000));
    EXPECT_FALSE(warningPanel().visible());
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, WarningPanelAndMessageBox,
    ::testing::Values(PanelBoxCase{"BoxOverThePanel", false, true, false},
                      PanelBoxCase{"WarningDuringTheBox", false, false, false},
                      PanelBoxCase{"BoxOfASettingsWindow", true, true, false},
                      PanelBoxCase{"WarningDuringASettingsWindowsBox", true, false, false},
                      PanelBoxCase{"BoxFillingTheScreen", false, true, true},
                      PanelBoxCase{"WarningDuringABoxFillingTheScreen", true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ message boxes and questions

TEST_F(SmallWindowsTest, MessageBoxAndQuestionAsWindowsWithModalOpen)
{
    // These real message windows have no parent; shellState().ModalOpen is reset just before so
    // the value seen inside is set by the window itself.
    WindowDialogs windows;
    setDialogPresenter(&windows);
    shellState().ModalOpen = false;
    bool modal = false;
    QString caption, text;
    whenModal(
        [&](QWidget* w) {
            modal = shellState().ModalOpen;
            caption = w->windowTitle();
            text = qobject_cast<QMessageBox*>(w)->text();
        },
        "OK");
    ShowMessageBox("Üzenet a felhasználónak");
    EXPECT_TRUE(modal);
    EXPECT_FALSE(shellState().ModalOpen);
    EXPECT_EQ(caption, "Corvalux");
    EXPECT_EQ(text, QString::fromUtf8("Üzenet a felhasználónak"));

    QStringList buttons;
    whenModal(
        [&](QWidget* w) {
            for (QPushButton* b : w->findChildren<QPushButton*>())
                buttons << b->text();
        },
        "Nem");
    // Pressing "Nem" yields mrNo; the captured captions are sorted because findChildren does not
    // return them in screen order.
    EXPECT_EQ(AskQuestion("Folytatja?", DialogButton::Yes | DialogButton::No, "Corvalux"), mrNo);
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Igen", "Nem"}));
    whenModal([](QWidget*) {}, QString::fromUtf8("Mégsem"));
    EXPECT_EQ(AskQuestion("Folytatja?", DialogButton::OK | DialogButton::Cancel, "Corvalux"), mrCancel);
    whenModal([](QWidget*) {}, "Igen");
    EXPECT_EQ(AskQuestion("Folytatja?", DialogButton::Yes | DialogButton::No, "Corvalux"), mrYes);
    // A nested dialog restores the value it found.
    shellState().ModalOpen = true;
    whenModal([](QWidget*) {}, "OK");
    ShowMessageBox("Belső");
    EXPECT_TRUE(shellState().ModalOpen);
    shellState().ModalOpen = false;
    dialogs.install();
}

TEST_F(SmallWindowsTest, AnUnexpectedDialogFailsTheTestHarness)
{
    // The harness itself: an undeclared dialog is reported, a declared one passes.
    test::ExpectedDialogs strict;
    strict.expectMessage("várt");
    ShowMessageBox("Ez a várt üzenet");
    EXPECT_EQ(strict.shown(), 1);
    EXPECT_TRUE(strict.modalOpenWhileShown());
    // The undeclared box must produce a nonfatal failure whose text contains "unexpected message
    // box"; afterwards the fixture's own harness is installed again.
    EXPECT_NONFATAL_FAILURE(ShowMessageBox("váratlan"), "unexpected message box");
    dialogs.install();
}

// ------------------------------------------------------------------ progress

TEST_F(SmallWindowsTest, ProgressWindowStopButtonAndCountSeconds)
{
    // Passing true as the last argument gives the window a stop button; the plain window below,
    // made with false, shows none.
    ProgressWindow* w = ShowProgress(time, Msg("labBuildingGraph"), "Adatok", 100, 0, true);
    QPointer<ProgressWindow> guard(w);
    ASSERT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Grafikon feltöltése"));
    EXPECT_EQ(w->stopButton()->text(), QString::fromUtf8("Félbeszakítás"));
    w->model().CountSeconds("Várakozás", 1);
    time.advance(250);
    EXPECT_EQ(w->bar()->value(), 5);
    EXPECT_EQ(w->label()->text(), QString::fromUtf8("Várakozás"));
    // After stop the window reports Stopped(), disables the button and shows the wait text, and
    // the bar jumps to the maximum of 100 given above.
    QTest::mouseClick(w->stopButton(), Qt::LeftButton);
    EXPECT_TRUE(w->Stopped());
    EXPECT_FALSE(w->stopButton()->isEnabled());
    EXPECT_EQ(w->stopButton()->text(), "Kis türelmet...");
    EXPECT_EQ(w->bar()->value(), 100);
    // The window deletes itself through a deferred delete on close, so the QPointer goes null once
    // posted deletions are sent.
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull()); // frees itself when closed
    ProgressWindow* plain = ShowProgress(time, "c", "t", 10, 0, false);
    EXPECT_FALSE(plain->stopButton()->isVisible());
    plain->close();
}

// ------------------------------------------------------------------ registry

TEST_F(SmallWindowsTest, EveryRegisteredWindowOpensWithATitleAndCloses)
{
    // The calibration window wants a temperature and humidity sensor behind a VBT
    // interface whose link never connects: its requests wait while the window is open.
    makeProbes = [this](ProbeLists& lists) {
        auto iface = std::make_unique<TProbe>();
        iface->Id = 1;
        iface->ProtocolType = ptVBT;
        iface->IsUsed = true;
        // Each link runs on the test's virtual clock; the sensor's link uses the interface's link
        // as its port owner and VBT address 5.
        iface->Link = std::make_unique<TVBTComms>(time);
        iface->Link->Host = QStringLiteral("nowhere");
        iface->Link->NoPortOpen = true;
        iface->Link->SetActive(true);
        auto sensor = std::make_unique<TProbe>();
        sensor->Id = 1;
        sensor->SensorType = stTempHumidity;
        sensor->ProtocolType = ptVBT;
        sensor->ParentInterface = iface.get();
        sensor->IsUsed = true;
        sensor->Link = std::make_unique<TVBTComms>(time);
        sensor->Link->PortOwner = iface->Link.get();
        sensor->Link->VBTAddress = 5;
        sensor->Link->SetActive(true);
        lists.Interfaces.push_back(std::move(iface));
        lists.Sensors.push_back(std::move(sensor));
    };
    writeIni();
    start();
    // Each registered window must open visible and render to a non-null pixmap; its deletion is
    // flushed before the next one opens, and the main window must still be visible at the end.
    for (const RegisteredWindow& r : RegisteredWindows()) {
        QWidget* w = r.open(*desktop);
        ASSERT_NE(w, nullptr) << r.name.toStdString();
        EXPECT_TRUE(w->isVisible()) << r.name.toStdString();
        EXPECT_FALSE(w->grab().isNull()) << r.name.toStdString();
        r.close(*desktop, w);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(main().isVisible());
}
