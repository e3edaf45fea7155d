// The main window driven for real: menus built from the tables, enablement per mode,
// skins kept across a restart, languages, log switches, the workspace command, the
// settings-window hooks, the log area and the window's life cycle.
#include "ui_fixture.h"
#include "ui/windows/account_windows.h"
#include "store/data_module.h"
#include "app/shell_controller.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "acquisition/probe_lists.h"
#include "link/vbt_comms.h"
#include "shell/catalogue.h"
#include "shell/config_file.h"
#include "shell/ini_file.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/data_module.h"
#include "ui/windows/info_panel_window.h"
#include "ui/windows/warning_panel_window.h"

#include <QCheckBox>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

using namespace cvx;
using cvx::test::UiFixture;

namespace {

// Test fixture for the single-case tests. The helpers used unqualified below (writeIni, start,
// stop, action, model, main, dialogs, log, time, home) come from UiFixture, because
// ::testing::Test has none of them.
class MainWindowTest : public ::testing::Test, public UiFixture {};

} // namespace

TEST_F(MainWindowTest, EveryItemOfTheTablesIsThereWithCaptionHintAndShortcut)
{
    writeIni();
    start();
    // Walks the whole menu table. For each entry the action must exist under the entry's command
    // and carry its object name, its caption looked up with Msg, and its hint as status tip. An
    // entry with no hint key must have an empty tip, and an entry with no shortcut must have an
    // empty key sequence.
    for (const MenuItemSpec& item : MainMenuItems()) {
        QAction* a = action(item.command);
        ASSERT_NE(a, nullptr) << item.name;
        EXPECT_EQ(a->objectName(), item.name);
        EXPECT_EQ(a->text(), Msg(item.captionKey)) << item.name;
        EXPECT_EQ(a->statusTip(), item.hintKey ? Msg(item.hintKey) : QString()) << item.name;
        EXPECT_EQ(a->shortcut(), item.shortcut ? QKeySequence(item.shortcut) : QKeySequence()) << item.name;
    }
    // Menu order and captions of the menu bar.
    QStringList titles;
    // Collects the menu bar's top-level titles in the order they appear, so the next check covers
    // both the order and the captions.
    for (QAction* m : main().menuBar()->actions())
        titles << m->text();
    // Six menus are expected, in this order, with the captions of the default catalogue. The same
    // Hungarian catalogue is the one whose language item is ticked in the language tests.
    EXPECT_EQ(titles, (QStringList{"&Corvalux", QString::fromUtf8("Beállítások"), "&Ablak",
                                   QString::fromUtf8("Grafikus témák"), QString::fromUtf8("Nyelv kiválasztása"),
                                   QString::fromUtf8("&Névjegy")}));
    EXPECT_EQ(main().menu(MenuId::Window)->menuAction()->statusTip(), "Ablakmuveletek");
    // The toolbar: four buttons, captions with their leading blanks, 124 pixels wide.
    QStringList buttons;
    // Separators are skipped, so only the four buttons' captions are compared. The leading blanks
    // are part of the expected text.
    for (QAction* a : main().toolBar()->actions())
        if (!a->isSeparator())
            buttons << a->text();
    EXPECT_EQ(buttons, (QStringList{QString::fromUtf8(" Szenzorfigyelő"), "   Grafikon", " Adatok exportja",
                                    QString::fromUtf8("Újracsatlakozás")}));
    auto* b = qobject_cast<QToolButton*>(main().toolBar()->widgetForAction(action(MenuCommand::ToolGraph)));
    ASSERT_NE(b, nullptr);
    // Only a lower bound is checked: the button may be wider than 124 pixels but not narrower.
    EXPECT_GE(b->minimumWidth(), 124);
}

TEST_F(MainWindowTest, HoveringAnItemShowsItsHintInTheStatusBar)
{
    writeIni();
    start();
    QAction* save = action(MenuCommand::SaveWorkspace);
    QMenu* menu = main().menu(MenuId::Corvalux);
    // The menu must be open and the mouse must move onto the item before Qt sends the hover that
    // puts the status tip in the status bar.
    menu->popup(main().mapToGlobal(QPoint(10, 10)));
    QTest::mouseMove(menu, menu->actionGeometry(save).center());
    // QTRY_COMPARE keeps polling, because the hover reaches the status bar only after events are
    // processed.
    QTRY_COMPARE(main().statusBar()->currentMessage(), Msg("labMenuDesktopsaveHint"));
    // Closes the popup so that it does not stay open into later tests.
    menu->hide();
}

TEST_F(MainWindowTest, ItemsAreEnabledByTheirWindowsAndKeepTheirHintWithoutOne)
{
    writeIni();
    start();
    // The item checks below rely on a connected database. Several of these items are not allowed
    // by the mode without one.
    ASSERT_TRUE(shellState().DbConnected);
    for (MenuCommand c : {MenuCommand::Graph, MenuCommand::ToolGraph, MenuCommand::GeneralSettings,
                          MenuCommand::SensorSettings, MenuCommand::EventSettings}) {
        EXPECT_TRUE(action(c)->isEnabled()) << MenuItem(c).name;
        EXPECT_FALSE(action(c)->statusTip().isEmpty()) << MenuItem(c).name;
    }
    // Without a window behind it an item is disabled but keeps its hint; the rule of the
    // mode decides again once a window registers.
    model().SetHandler(MenuCommand::Graph, {});
    EXPECT_FALSE(action(MenuCommand::Graph)->isEnabled());
    EXPECT_FALSE(action(MenuCommand::ToolGraph)->isEnabled());
    EXPECT_FALSE(action(MenuCommand::Graph)->statusTip().isEmpty());
    // Any callable counts as a registered window, even one that does nothing. Enablement is then
    // decided by the mode again.
    model().SetHandler(MenuCommand::Graph, [] {});
    EXPECT_TRUE(action(MenuCommand::Graph)->isEnabled());
    EXPECT_TRUE(action(MenuCommand::ToolGraph)->isEnabled());
}

// ------------------------------------------------------------------ enablement per mode

struct WindowModeCase {
    const char* name;
    bool database;   // a connection string in the configuration file
    // Number of interfaces the fixture reports at startup. Zero makes startup show the "no
    // interface definitions" message.
    int interfaces;
    bool otherMaster; // another master registered: this one is a client
    // Object names of the governed items expected enabled in this mode. Governed items not in the
    // list must be disabled.
    QStringList enabled;
    // Whether the ToolReconnect toolbar action is expected to be visible.
    bool reconnectVisible;
};

class MenusByMode : public ::testing::TestWithParam<WindowModeCase>, public UiFixture {};

TEST_P(MenusByMode, SetUpMenusAndCaptionsEnablesTheItemsOfTheMode)
{
    const WindowModeCase& c = GetParam();
    writeIni(c.database);
    interfaces = c.interfaces;
    // Without a connection string, startup asks whether to set up a default connection. The test
    // answers No and goes on without a database.
    if (!c.database)
        dialogs.expectQuestion("Nincs beállítva alapértelmezett kapcsolat", mrNo);
    if (c.interfaces == 0)
        dialogs.expectMessage(QString::fromUtf8("Nem találtam csatolódefiníciókat."));
    start();
    if (c.otherMaster) {
        // Restarts the shell as a client of another master. MasterMode must then be false.
        restartAsClientOf("192.0.2.77");
        ASSERT_FALSE(shellState().MasterMode);
    }
    // As if every window existed: the mode alone decides.
    for (const MenuItemSpec& i : MainMenuItems())
        if (!model().HasHandler(i.command) && !model().Enabled(i.command) && MenuAllowedByMode(i.command, shellState()))
            model().SetHandler(i.command, [] {});
    const MenuCommand governed[] = {MenuCommand::SensorSettings, MenuCommand::GeneralSettings,
                                    MenuCommand::SaveWorkspace,  MenuCommand::CloseConnection,
                                    MenuCommand::Graph,          MenuCommand::Export,
                                    MenuCommand::EventSettings,  MenuCommand::Connect,
                                    MenuCommand::SensorMonitor,  MenuCommand::ToolMonitor,
                                    MenuCommand::ToolGraph,      MenuCommand::ToolExport};
    // Every governed item gets a handler regardless of the loop above. Its enabled state is then
    // decided by the mode alone.
    for (MenuCommand g : governed)
        model().SetHandler(g, [] {});
    for (MenuCommand g : governed) {
        const QString name = QString::fromLatin1(MenuItem(g).name);
        // Each governed item's enabled state must equal its presence in the case's list. For
        // example, in "noDatabase" Graph is absent from the list and must be disabled even though
        // it has a handler.
        EXPECT_EQ(action(g)->isEnabled(), c.enabled.contains(name)) << name.toStdString();
    }
    EXPECT_EQ(action(MenuCommand::ToolReconnect)->isVisible(), c.reconnectVisible);
    // LogArea and About stay enabled in every mode.
    EXPECT_TRUE(action(MenuCommand::LogArea)->isEnabled());
    EXPECT_TRUE(action(MenuCommand::About)->isEnabled());
    // The window title must match whatever the shell reports as its title in this mode.
    EXPECT_EQ(main().windowTitle(), shell->Title());
}

// The four cases. "master" and "client" enable the same eleven items and differ only in whether
// the reconnect button shows. "noDatabase" keeps just Connect and the sensor monitor items.
// "noSensors" keeps the settings, workspace save and close items but none of the monitor, graph or
// export items. The last lambda names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Modes, MenusByMode,
    ::testing::Values(
        WindowModeCase{"master", true, 2, false,
                       {"menuSzenzorbeall", "menuAltalanosBeall", "menuDesktopsave", "menuLezaras", "menuGrafikon",
                        "menuExport", "menuRiasztasbeall", "menuSzenzorfigyeloablak", "toolSzenzorfigyelo",
                        "toolGrafikon", "toolExport"},
                       false},
        WindowModeCase{"client", true, 2, true,
                       {"menuSzenzorbeall", "menuAltalanosBeall", "menuDesktopsave", "menuLezaras", "menuGrafikon",
                        "menuExport", "menuRiasztasbeall", "menuSzenzorfigyeloablak", "toolSzenzorfigyelo",
                        "toolGrafikon", "toolExport"},
                       true},
        WindowModeCase{"noDatabase", false, 2, false,
                       {"menuKapcsolodas", "menuSzenzorfigyeloablak", "toolSzenzorfigyelo"}, false},
        WindowModeCase{"noSensors", true, 0, false,
                       {"menuSzenzorbeall", "menuAltalanosBeall", "menuDesktopsave", "menuLezaras"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ enablement per role

struct RoleCase {
    const char* name;
    // Role signed in. std::nullopt stands for no signed-in role and is expected to enable the full
    // administrator list.
    std::optional<Role> role;
    // Object names of the governed items expected enabled for this role, on top of what master
    // mode already allows.
    QStringList enabled;
};

class MenusByRole : public ::testing::TestWithParam<RoleCase>, public UiFixture {};

TEST_P(MenusByRole, TheSignedInRoleEnablesItsItemsOnTopOfTheMode)
{
    writeIni();
    start();
    ASSERT_TRUE(shellState().MasterMode);
    const MenuCommand governed[] = {MenuCommand::SensorMonitor,   MenuCommand::Graph,          MenuCommand::Export,
                                    MenuCommand::ToolMonitor,     MenuCommand::GeneralSettings, MenuCommand::SensorSettings,
                                    MenuCommand::EventSettings,   MenuCommand::ActivityCheck,  MenuCommand::LogComm,
                                    MenuCommand::CloseConnection, MenuCommand::MoveToPostgreSql};
    // Items without a window get an empty handler, so that only the role can still disable them.
    for (MenuCommand g : governed)
        if (!model().HasHandler(g))
            model().SetHandler(g, [] {});
    model().SetSignedInRole(GetParam().role);
    for (MenuCommand g : governed) {
        const QString name = QString::fromLatin1(MenuItem(g).name);
        EXPECT_EQ(action(g)->isEnabled(), GetParam().enabled.contains(name)) << name.toStdString();
        // The action's enabled state and model().Enabled must agree for every governed item.
        EXPECT_EQ(model().Enabled(g), GetParam().enabled.contains(name)) << name.toStdString();
    }
    EXPECT_TRUE(action(MenuCommand::About)->isEnabled());
    EXPECT_TRUE(action(MenuCommand::Exit)->isEnabled());
}

// Items every role gets. Operator has the same list as Viewer.
const QStringList ViewerItems = {"menuSzenzorfigyeloablak", "menuGrafikon", "menuExport", "toolSzenzorfigyelo"};
// An engineer adds the settings windows, the activity check and the communication log to the
// viewer's items.
const QStringList EngineerItems =
    ViewerItems + QStringList{"menuAltalanosBeall", "menuSzenzorbeall", "menuRiasztasbeall", "menuActCheck", "menuCommLog"};
// An administrator adds closing the connection and moving to PostgreSQL. This is also the list
// when no role is signed in.
const QStringList AdministratorItems = EngineerItems + QStringList{"menuLezaras", "menuMoveToPostgreSql"};

INSTANTIATE_TEST_SUITE_P(Roles, MenusByRole,
                         ::testing::Values(RoleCase{"NoAccounts", std::nullopt, AdministratorItems},
                                           RoleCase{"Viewer", Role::Viewer, ViewerItems},
                                           RoleCase{"Operator", Role::Operator, ViewerItems},
                                           RoleCase{"Engineer", Role::Engineer, EngineerItems},
                                           RoleCase{"Administrator", Role::Administrator, AdministratorItems}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once accounts exist the desktop asks for a login, the role enables the menus and the
// program locks itself after the idle time (virtual time).
TEST_F(MainWindowTest, WithAccountsTheDesktopAsksForALoginAndLocksWhenIdle)
{
    writeIni();
    start();
    DesktopAccounts& ui = desktop->AccountsUi();
    // With no accounts in the database, no login dialog exists.
    EXPECT_EQ(ui.Login(), nullptr) << "no accounts: no login";
    model().SetHandler(MenuCommand::GeneralSettings, [] {});
    EXPECT_TRUE(action(MenuCommand::GeneralSettings)->isEnabled());
    {
        // The block ends the Accounts object's life before AfterProgramInit runs. The user "anna"
        // is added with the Engineer role on the shell's main connection.
        Accounts accounts(shell->DataModule().conMainConnection, [] { return QDateTime::currentDateTimeUtc(); },
                          password::MinimumCost());
        QString error;
        ASSERT_TRUE(accounts.AddUser(QStringLiteral("anna"), {}, Role::Engineer, QStringLiteral("Korte-Alma-42"), false,
                                     &error))
            << error.toStdString();
    }
    // Called after an account exists, so the desktop now opens a login dialog.
    ui.AfterProgramInit();
    ASSERT_NE(ui.Login(), nullptr);
    // Until someone signs in, only viewer items are enabled. GeneralSettings is disabled while
    // SensorMonitor, a viewer item, stays enabled.
    EXPECT_FALSE(action(MenuCommand::GeneralSettings)->isEnabled()) << "a viewer's rights until someone signs in";
    EXPECT_TRUE(action(MenuCommand::SensorMonitor)->isEnabled());

    // A QPointer becomes null when the dialog object is destroyed. QTRY_VERIFY uses that to wait
    // for a successful login to close and delete it.
    QPointer<LoginDialog> login = ui.Login();
    login->NameEdit()->setText(QStringLiteral("anna"));
    login->PasswordEdit()->setText(QStringLiteral("rossz jelszó"));
    login->LoginButton()->click();
    // A wrong password shows an error in the dialog and clears the password field, ready for the
    // next attempt.
    EXPECT_EQ(login->Message(), QStringLiteral("Hibás felhasználónév vagy jelszó."));
    EXPECT_TRUE(login->PasswordEdit()->text().isEmpty());
    login->PasswordEdit()->setText(QStringLiteral("Korte-Alma-42"));
    login->LoginButton()->click();
    QTRY_VERIFY(login.isNull());
    // Signed in as an engineer, GeneralSettings is enabled. Users stays disabled because that item
    // is not given to this role.
    EXPECT_TRUE(action(MenuCommand::GeneralSettings)->isEnabled());
    EXPECT_FALSE(action(MenuCommand::Users)->isEnabled()) << "administrators only";

    // Moves the virtual clock forward by 15 × 60000 = 900000 ms with no user activity. By then the
    // session must be locked, the engineer items disabled again, and a login dialog open.
    time.advance(15 * 60000);
    EXPECT_TRUE(ui.Session().Locked());
    EXPECT_FALSE(action(MenuCommand::GeneralSettings)->isEnabled());
    EXPECT_NE(ui.Login(), nullptr) << "the login opens again";
}

TEST_F(MainWindowTest, CloseConnectionStopsAndTheMenusFollow)
{
    writeIni();
    start();
    // Connect has a window, but it is disabled while a connection is open.
    model().SetHandler(MenuCommand::Connect, [] {});
    EXPECT_FALSE(action(MenuCommand::Connect)->isEnabled());
    // After closing the connection, the state flips both items: Connect is enabled,
    // CloseConnection is disabled, and the title gains the no-connection label.
    action(MenuCommand::CloseConnection)->trigger();
    EXPECT_FALSE(shellState().DbConnected);
    EXPECT_TRUE(action(MenuCommand::Connect)->isEnabled());
    EXPECT_FALSE(action(MenuCommand::CloseConnection)->isEnabled());
    EXPECT_TRUE(main().windowTitle().contains(Msg("labNoDBConnection")));
}

// ------------------------------------------------------------------ skins and workspace

class SkinChoiceSurvivesARestart : public ::testing::TestWithParam<int>, public UiFixture {};

TEST_P(SkinChoiceSurvivesARestart, StoredStyleAndTickedItem)
{
    const int item = GetParam();
    writeIni();
    start();
    // Menu item numbers 1 to 5 map onto consecutive commands from Skin1. For example, item 4 gives
    // Skin1 + 3, which is Skin4.
    const MenuCommand skin = MenuCommand(int(MenuCommand::Skin1) + item - 1);
    action(skin)->trigger();
    EXPECT_TRUE(action(skin)->isChecked());
    // Exactly one skin item is ticked: choosing one unticks the other four.
    for (int other = 1; other <= 5; ++other)
        if (other != item) {
            EXPECT_FALSE(action(MenuCommand(int(MenuCommand::Skin1) + other - 1))->isChecked());
        }
    action(MenuCommand::SaveWorkspace)->trigger();
    // The stored main_style is the style number SkinStyleOfItem gives for the item, not the item
    // number itself.
    EXPECT_EQ(shell->DataModule().ReadUserSetting("main_style"), QString::number(SkinStyleOfItem(item)));
    // The main window wears it: the skin's highlight colour.
    EXPECT_EQ(main().palette().color(QPalette::Highlight), SkinLookOf(SkinStyleOfItem(item)).highlight);

    // Stopping and starting again reads the skin back from the user settings. The stored style,
    // the ticked item and the palette's highlight colour must all survive.
    stop();
    start();
    EXPECT_EQ(model().Skins().SkinStyle(), SkinStyleOfItem(item));
    EXPECT_TRUE(action(skin)->isChecked());
    EXPECT_EQ(main().palette().color(QPalette::Highlight), SkinLookOf(SkinStyleOfItem(item)).highlight);
}

// Item 3 is ticked at startup without any choice. The next test covers it.
INSTANTIATE_TEST_SUITE_P(Items, SkinChoiceSurvivesARestart, ::testing::Values(1, 2, 4, 5));

TEST_F(MainWindowTest, SavingTheWorkspaceWithoutChoosingASkinStoresThree)
{
    writeIni();
    start();
    // Skin3 is ticked on a fresh start, so saving without a choice stores "3".
    EXPECT_TRUE(action(MenuCommand::Skin3)->isChecked());
    action(MenuCommand::SaveWorkspace)->trigger();
    EXPECT_EQ(shell->DataModule().ReadUserSetting("main_style"), "3");
}

TEST_F(MainWindowTest, WorkspaceKeepsTheWindowPlaceAcrossARestart)
{
    writeIni();
    start();
    // showNormal comes first so that the geometry set next applies to a normal window rather than
    // a maximized one.
    main().showNormal();
    main().setGeometry(40, 50, 700, 500);
    action(MenuCommand::SaveWorkspace)->trigger();
    EXPECT_EQ(shell->DataModule().ReadUserSetting("main_width"), "700");
    // After showNormal, the stored window state is "0". After the restart the window is not
    // maximized and has the saved 700×500 size.
    EXPECT_EQ(shell->DataModule().ReadUserSetting("main_wstate"), "0");
    stop();
    start();
    EXPECT_FALSE(main().isMaximized());
    EXPECT_EQ(main().geometry().size(), QSize(700, 500));
}

// ------------------------------------------------------------------ languages

TEST_F(MainWindowTest, LanguageMenuListsTheCatalogueAndTicksTheCurrentOne)
{
    writeIni();
    start();
    const QList<QAction*> langs = main().languageActions();
    // The menu needs at least two languages. The first entry is the ticked default, and English
    // must be among them.
    ASSERT_GE(langs.size(), 2);
    EXPECT_EQ(langs[0]->text(), "Magyar");
    EXPECT_TRUE(langs[0]->isChecked());
    QStringList names;
    for (QAction* a : langs)
        names << a->text();
    EXPECT_TRUE(names.contains("English"));
}

TEST_F(MainWindowTest, ChoosingALanguageWritesItAtOnceAndRetranslatesOpenWindows)
{
    writeIni(true, "LANGUAGE_ID=1038\n");
    start();
    // An info panel and a warning panel are opened before the switch, so the test shows that
    // windows already open are retranslated too.
    desktop->InfoPanel().show();
    warningPanel().ShowWarning("teszt", QDateTime::currentDateTime());
    QAction* english = nullptr;
    for (QAction* a : main().languageActions())
        if (a->text() == "English")
            english = a;
    ASSERT_NE(english, nullptr);
    // Choosing English changes LanguageId to 1033 and writes it to the configuration file at once.
    // The ticks move from the first entry to English.
    english->trigger();
    EXPECT_EQ(shellState().LanguageId, 1033);
    EXPECT_EQ(iniValue("others", "LANGUAGE_ID"), "1033");
    EXPECT_TRUE(english->isChecked());
    EXPECT_FALSE(main().languageActions()[0]->isChecked());
    // Every open window speaks English now.
    EXPECT_EQ(main().menu(MenuId::Window)->title(), "&Window");
    EXPECT_EQ(action(MenuCommand::Exit)->text(), "Exit");
    EXPECT_EQ(action(MenuCommand::Exit)->statusTip(), "Exit the program");
    EXPECT_EQ(desktop->InfoPanel().windowTitle(), "Information panel");
    // The fifth label of the info panel is the interface count caption.
    EXPECT_EQ(desktop->InfoPanel().labels().value(4), "Number of interfaces:");
    EXPECT_EQ(desktop->WarningPanel().windowTitle(), "Warnings");
    EXPECT_EQ(desktop->WarningPanel().noAlertsBox()->text(), "Do not show this window again");
    // The language was written already: saving the workspace shows no message.
    action(MenuCommand::SaveWorkspace)->trigger();
    // The language is already written, so saving the workspace finds nothing to report and shows
    // no dialog.
    EXPECT_EQ(dialogs.shown(), 0);
}

TEST_F(MainWindowTest, TheInfoPanelShowsTheWebConsolesAddressAndFingerprintWhileItRuns)
{
    writeIni();
    start();
    QPair<QString, QString> console;
    // The hook returns the captured pair. An empty pair stands for a console that is not running,
    // and the panel then shows no console lines.
    shell->subsystems().webConsole = [&console] { return console; };
    desktop->InfoPanel().show();
    EXPECT_TRUE(desktop->InfoPanel().webConsoleValues().isEmpty());
    const QString fp = QStringLiteral("AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:"
                                      "10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE");
    // Once the console reports an address and fingerprint, refresh shows both values.
    console = {QStringLiteral("https://master:8443/"), fp};
    desktop->InfoPanel().refresh();
    // The 95-character fingerprint is 32 byte pairs with 31 colons. It is split over two lines:
    // left(47) keeps the first 16 pairs and 15 colons, the colon at index 47 is replaced by a
    // newline, and mid(48) keeps the other 16 pairs.
    EXPECT_EQ(desktop->InfoPanel().webConsoleValues(),
              (QStringList{QStringLiteral("https://master:8443/"), fp.left(47) + u'\n' + fp.mid(48)}));
    console = {};
    desktop->InfoPanel().refresh();
    EXPECT_TRUE(desktop->InfoPanel().webConsoleValues().isEmpty()) << "stopped: the lines go";
    desktop->InfoPanel().hide();
    // The hook captures the local console by reference. Clearing it keeps it from being called
    // after this test's locals are gone.
    shell->subsystems().webConsole = nullptr;
}

TEST_F(MainWindowTest, ALanguageIdChangedByHandIsWrittenBackWithAMessage)
{
    writeIni(true, "LANGUAGE_ID=1038\n");
    start();
    // Writes a different language id straight into the file behind the running program's back.
    TCreateMissingValuesIni ini(home.iniPath());
    ini.WriteString("others", "LANGUAGE_ID", "1031");
    dialogs.expectMessage(Msg("msgLanguageSettingSaved"));
    // Saving the workspace sees that the file differs from the program's language. It writes the
    // program's id back and shows the msgLanguageSettingSaved message.
    action(MenuCommand::SaveWorkspace)->trigger();
    dialogs.verify();
    EXPECT_EQ(iniValue("others", "LANGUAGE_ID"), "1038");
}

// ------------------------------------------------------------------ log switches

TEST_F(MainWindowTest, UntickingThePollLogStopsItOnEveryRunningLinkAtOnce)
{
    writeIni(true);
    // LOG_POLL is set to 1 in the file before start, so each link picks it up when it is made.
    TCreateMissingValuesIni(home.iniPath()).WriteString("LOG", "LOG_POLL", "1");
    // Builds three probes, each with its own link on the virtual clock, in place of the probes
    // startup would create.
    makeProbes = [this](ProbeLists& lists) {
        for (int i = 1; i <= 3; ++i) {
            auto p = std::make_unique<TProbe>();
            p->Id = i;
            p->PollInterval = 6000;
            p->Link = std::make_unique<TVBTComms>(time); // takes LOG_POLL as it was made
            lists.Interfaces.push_back(std::move(p));
        }
    };
    start();
    EXPECT_TRUE(action(MenuCommand::LogPoll)->isChecked());
    for (const auto& i : shell->Probes().Interfaces)
        ASSERT_TRUE(i->Link->Poll_Log);
    // One click turns the poll log off on all three links, without a restart, and writes 0 to the
    // file. A second click turns it back on and writes 1.
    action(MenuCommand::LogPoll)->trigger();
    EXPECT_FALSE(action(MenuCommand::LogPoll)->isChecked());
    for (const auto& i : shell->Probes().Interfaces)
        EXPECT_FALSE(i->Link->Poll_Log) << i->Id;
    EXPECT_EQ(iniValue("LOG", "LOG_POLL"), "0");
    action(MenuCommand::LogPoll)->trigger();
    for (const auto& i : shell->Probes().Interfaces)
        EXPECT_TRUE(i->Link->Poll_Log) << i->Id;
    EXPECT_EQ(iniValue("LOG", "LOG_POLL"), "1");
}

struct SwitchCase {
    MenuCommand command;
    const char* key;
    // Pointer to the ShellState flag that the switch sets. It lets one test body check any of the
    // five flags.
    bool ShellState::*field;
};
class LogSwitches : public ::testing::TestWithParam<SwitchCase>, public UiFixture {};

TEST_P(LogSwitches, ClickTicksSetsTheSwitchAndWritesAllFive)
{
    writeIni();
    start();
    const SwitchCase& c = GetParam();
    // Every switch starts unticked in a freshly written configuration.
    EXPECT_FALSE(action(c.command)->isChecked());
    action(c.command)->trigger();
    EXPECT_TRUE(action(c.command)->isChecked());
    EXPECT_TRUE(shellState().*c.field);
    EXPECT_EQ(iniValue("LOG", c.key), "1");
    // One click writes all five LOG keys. The four untouched switches must appear as "0".
    for (const char* other : {"LOG_SQL", "LOG_SENSOR_SETTINGS", "LOG_EVENTS", "LOG_COMM", "LOG_POLL"})
        if (QString(other) != c.key) {
            EXPECT_EQ(iniValue("LOG", other), "0") << other;
        }
    // Clicking again clears the flag and writes "0" for this key.
    action(c.command)->trigger();
    EXPECT_FALSE(shellState().*c.field);
    EXPECT_EQ(iniValue("LOG", c.key), "0");
}

INSTANTIATE_TEST_SUITE_P(Switches, LogSwitches,
                         ::testing::Values(SwitchCase{MenuCommand::LogSql, "LOG_SQL", &ShellState::LOG_SQL},
                                           SwitchCase{MenuCommand::LogSensorSettings, "LOG_SENSOR_SETTINGS",
                                                      &ShellState::LOG_SENSOR_SETTINGS},
                                           SwitchCase{MenuCommand::LogEvents, "LOG_EVENTS", &ShellState::LOG_EVENTS},
                                           SwitchCase{MenuCommand::LogComm, "LOG_COMM", &ShellState::LOG_COMM},
                                           SwitchCase{MenuCommand::LogPoll, "LOG_POLL", &ShellState::LOG_POLL}));

// ------------------------------------------------------------------ settings windows

struct GeneralCase {
    const char* name;
    bool saves;
    bool changeAddress;
    // Whether saving is expected to restart everything, seen as msgRestartAll in the log.
    bool restarts;
};
class GeneralSettingsHook : public ::testing::TestWithParam<GeneralCase>, public UiFixture {};

TEST_P(GeneralSettingsHook, RestartsOnlyWhenTheMasterAddressChanged)
{
    const GeneralCase& c = GetParam();
    writeIni();
    start();
    main().showNormal();
    // A known window size is set here so it can be checked after a restart.
    main().setGeometry(30, 40, 640, 480);
    // The master address currently stored in the global settings. The "saved unchanged" case
    // passes this value back.
    const QString stored = shell->DataModule().ReadGlobalSetting("Master_apps_IP");
    ASSERT_FALSE(stored.isEmpty());
    bool modalDuring = false;
    // Stands in for the general settings window.
    model().RunGeneralSettings([&] {
        modalDuring = shellState().ModalOpen;
        if (c.saves)
            model().GeneralSettingsSaved(c.changeAddress ? QString("192.0.2.99") : stored);
    });
    // ModalOpen is set for the duration of the window and cleared once it returns.
    EXPECT_TRUE(modalDuring);
    EXPECT_FALSE(shellState().ModalOpen);
    EXPECT_EQ(log.contains(Msg("msgRestartAll")), c.restarts);
    // After a restart the database is connected again and main_width is "640". The workspace was
    // therefore saved before restarting.
    if (c.restarts) {
        EXPECT_TRUE(shellState().DbConnected);
        EXPECT_EQ(shell->DataModule().ReadUserSetting("main_width"), "640"); // positions kept
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneralSettingsHook,
                         ::testing::Values(GeneralCase{"closedWithoutSaving", false, false, false},
                                           GeneralCase{"savedUnchanged", true, false, false},
                                           GeneralCase{"savedWithNewMasterAddress", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainWindowTest, SensorSettingsTellConnectedClientsToRestartAndNobodyOtherwise)
{
    writeIni();
    start();
    ASSERT_TRUE(shellState().MasterMode);
    // A saved change while no client is connected sends no restart message.
    model().RunSensorSettings([&] { model().SettingsChanged = true; });
    EXPECT_EQ(restartMessagesSent, 0);
    EXPECT_FALSE(log.contains(Msg("msgRestartingClients")));
    clientConnected = true;
    // With a client connected, a window closed without saving still sends nothing. Only a saved
    // change sends exactly one message and logs msgRestartingClients.
    model().RunSensorSettings([] {});
    EXPECT_EQ(restartMessagesSent, 0); // nothing saved
    model().RunSensorSettings([&] { model().SettingsChanged = true; });
    EXPECT_EQ(restartMessagesSent, 1);
    EXPECT_TRUE(log.contains(Msg("msgRestartingClients")));
    // Only the clients are told to restart. The master keeps its database connection.
    EXPECT_TRUE(shellState().DbConnected); // the master itself does not restart
}

TEST_F(MainWindowTest, EventSettingsReloadTheEventsWhenSaved)
{
    writeIni();
    start();
    // Counts are taken relative to the value after startup, whatever startup itself did.
    const int before = reloadEventsCalls;
    // The events are reloaded once per saved change and not at all when nothing was saved.
    model().RunEventSettings([] {});
    EXPECT_EQ(reloadEventsCalls, before);
    model().RunEventSettings([&] { model().SettingsChanged = true; });
    EXPECT_EQ(reloadEventsCalls, before + 1);
}

// ------------------------------------------------------------------ log area, child windows

TEST_F(MainWindowTest, LogAreaShowsTheMainLogAndStaysBounded)
{
    writeIni();
    start();
    QPlainTextEdit* area = main().logArea();
    // Lets queued log output reach the area, including the version line written at startup.
    QCoreApplication::processEvents();
    EXPECT_TRUE(area->toPlainText().contains(Fmt("labVersionIs", shellState().ProgramVersion)));
    // Writes 500 lines and processes events after i = 0, 150, 300 and 450. The area therefore
    // receives bursts of 1, 150, 150 and 150 lines, then 49 more in the final call.
    for (int i = 0; i < 500; ++i) {
        LogLine(QString("sor %1").arg(i));
        if (i % 150 == 0)
            QCoreApplication::processEvents(); // bursts of different sizes
    }
    QCoreApplication::processEvents();
    // The area holds no more than MaxLogLines lines, however many were written.
    EXPECT_LE(main().logLineCount(), MainWindow::MaxLogLines);
    // Exactly what the main log keeps.
    EXPECT_EQ(area->toPlainText(), mainLog().lines().join('\n'));
    EXPECT_EQ(area->document()->blockCount(), main().logLineCount());
    EXPECT_TRUE(area->toPlainText().endsWith("sor 499"));
    // Lines are not wrapped, so one log line stays one block.
    EXPECT_EQ(area->lineWrapMode(), QPlainTextEdit::NoWrap);
}

TEST_F(MainWindowTest, CtrlDTogglesTheLogAreaAndItsSplitter)
{
    writeIni();
    start();
    main().activateWindow();
    // The window must be active for the Ctrl+D key click to reach its shortcut.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main(), 2000));
    EXPECT_TRUE(action(MenuCommand::LogArea)->isChecked());
    // Each Ctrl+D flips both the area's visibility and the LogArea tick. Two presses return to the
    // starting state.
    QTest::keyClick(&main(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_FALSE(main().logArea()->isVisible());
    EXPECT_FALSE(action(MenuCommand::LogArea)->isChecked());
    QTest::keyClick(&main(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(main().logArea()->isVisible());
    EXPECT_TRUE(action(MenuCommand::LogArea)->isChecked());
    EXPECT_EQ(main().splitter()->handleWidth(), 5);
}

TEST_F(MainWindowTest, WindowMenuArrangesAndListsChildWindows)
{
    writeIni();
    start();
    // With no child windows, the arranging items are disabled.
    EXPECT_FALSE(action(MenuCommand::Cascade)->isEnabled());
    QMdiArea* mdi = main().mdiArea();
    auto* first = mdi->addSubWindow(new QWidget);
    first->setWindowTitle("Egy");
    first->show();
    auto* second = mdi->addSubWindow(new QWidget);
    second->setWindowTitle("Kettő");
    second->show();
    // Menus are refreshed explicitly after adding the two child windows. After that all five
    // arranging items are enabled.
    main().refreshMenus();
    for (MenuCommand c : {MenuCommand::Cascade, MenuCommand::TileHorizontal, MenuCommand::TileVertical,
                          MenuCommand::MinimizeAll, MenuCommand::ArrangeIcons})
        EXPECT_TRUE(action(c)->isEnabled()) << MenuItem(c).name;
    const QList<QAction*> listed = main().childWindowActions();
    // The Window menu lists one action per child window, in the order they were added. The caption
    // ends with the window's title.
    ASSERT_EQ(listed.size(), 2);
    EXPECT_TRUE(listed[0]->text().endsWith("Egy"));
    // Triggering a listed entry activates that child window.
    listed[0]->trigger();
    EXPECT_EQ(mdi->activeSubWindow(), first);
    action(MenuCommand::TileVertical)->trigger();
    // Vertical tiling places the two windows side by side, with the same top and the first further
    // left. Horizontal tiling stacks them with the first above.
    EXPECT_EQ(first->geometry().top(), second->geometry().top());
    EXPECT_LT(first->geometry().left(), second->geometry().left());
    action(MenuCommand::TileHorizontal)->trigger();
    EXPECT_LT(first->geometry().top(), second->geometry().top());
    action(MenuCommand::MinimizeAll)->trigger();
    EXPECT_TRUE(first->isMinimized() && second->isMinimized());
}

// ------------------------------------------------------------------ life cycle

TEST_F(MainWindowTest, ClosingTheMainWindowOfAServiceHostOnlyHidesIt)
{
    writeIni();
    start();
    // With RunningAsService set and a tray available, close is refused.
    shellState().RunningAsService = true;
    model().SetTrayAvailable(true);
    ASSERT_TRUE(main().isVisible());
    // close returns false and the window is only hidden. The database stays connected and Stopping
    // stays false.
    EXPECT_FALSE(main().close());
    EXPECT_FALSE(main().isVisible());
    EXPECT_TRUE(shellState().DbConnected);
    EXPECT_FALSE(shellState().Stopping);
    // Closing again shows it, as the tray icon would.
    EXPECT_FALSE(main().close());
    EXPECT_TRUE(main().isVisible());
}

TEST_F(MainWindowTest, WithoutANotificationAreaHidingMinimisesAndExitStillEnds)
{
    writeIni();
    start();
    model().SetTrayAvailable(false);
    // Without a tray to return from, Hide minimizes the window instead of hiding it.
    action(MenuCommand::Hide)->trigger();
    EXPECT_TRUE(main().isVisible());
    EXPECT_TRUE(main().isMinimized());
    // Counts the closed signal. Exit must emit it exactly once and set Stopping.
    QSignalSpy closed(&main(), &MainWindow::closed);
    action(MenuCommand::Exit)->trigger();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(shellState().Stopping);
}

TEST_F(MainWindowTest, HidingSavesTheWorkspaceAndHidesTheInfoPanel)
{
    writeIni();
    start();
    model().SetTrayAvailable(true);
    // Chooses skin 5 without saving, so the stored main_style can show that hiding saves the
    // workspace.
    model().Skins().ChangeSkin(5);
    action(MenuCommand::InfoPanel)->trigger();
    EXPECT_TRUE(desktop->InfoPanel().isVisible());
    // Hiding also hides the info panel and sets BulkClosing. The tray's Show item becomes enabled.
    action(MenuCommand::Hide)->trigger();
    EXPECT_FALSE(main().isVisible());
    EXPECT_FALSE(desktop->InfoPanel().isVisible());
    EXPECT_EQ(shell->DataModule().ReadUserSetting("main_style"), "5");
    EXPECT_TRUE(shellState().BulkClosing);
    EXPECT_TRUE(model().Tray().ShowEnabled());
    // Showing from the tray makes the window visible again and clears BulkClosing.
    model().Tray().ShowItem();
    EXPECT_TRUE(main().isVisible());
    EXPECT_FALSE(shellState().BulkClosing);
}

// ------------------------------------------------------------------ migration tools

// Each tool's item is there exactly when its connection file lies beside the
// configuration file; what it does goes to its log file and to the log area alike.
TEST_F(MainWindowTest, MigrationItemsFollowTheirConnectionFilesAndLogToTheLogArea)
{
    writeIni();
    // A DevHub target without DevHub's tables: every step fails, and says so.
    test::writeFile(home.file(QStringLiteral("DevHub.udl")),
                    (QStringLiteral("Provider=QSQLITE;Data Source=") + home.file(QStringLiteral("devhub.db")) + u'\n')
                        .toUtf8());
    start();
    EXPECT_TRUE(action(MenuCommand::MigrateDevHub)->isVisible());
    EXPECT_TRUE(action(MenuCommand::MigrateDevHub)->isEnabled());
    // Only DevHub.udl was written, so the SQL migration item stays hidden while the DevHub item is
    // visible and enabled.
    EXPECT_FALSE(action(MenuCommand::MigrateSql)->isVisible()) << "no SQLServer.udl";

    // Remembers how many lines the log held, so that only the lines added by the migration are
    // compared.
    const qsizetype before = log.lines().size();
    action(MenuCommand::MigrateDevHub)->trigger();
    const QStringList shown = log.lines().mid(before);
    ASSERT_FALSE(shown.isEmpty());
    const QString file = test::readFile(home.file(QStringLiteral("Log/MigrateLog.log")));
    // Each line added to the log must also appear, trimmed, in MigrateLog.log.
    for (const QString& line : shown)
        EXPECT_TRUE(file.contains(line.trimmed())) << line.toStdString();
}

#include "store/connection_string.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

// The recording master moves its own database from the menu: everything is copied and
// compared, the question comes only then, and after Yes the program runs on the new
// database. On the test PostgreSQL server.
TEST_F(MainWindowTest, MovingToPostgreSqlCopiesVerifiesAndSwitchesAfterTheQuestion)
{
    const QString server = qEnvironmentVariable("CVX_TEST_PG");
    // Without CVX_TEST_PG the test is skipped. It fails instead when CVX_REQUIRE_SERVERS is "1",
    // and FAIL also leaves the test.
    if (server.isEmpty()) {
        if (qEnvironmentVariable("CVX_REQUIRE_SERVERS") == QStringLiteral("1"))
            FAIL() << "CVX_TEST_PG is not set but CVX_REQUIRE_SERVERS=1";
        GTEST_SKIP() << "CVX_TEST_PG is not set";
    }
    writeIni();
    start();
    ASSERT_TRUE(shellState().MasterMode);
    EXPECT_TRUE(action(MenuCommand::MoveToPostgreSql)->isEnabled());
    // Inserts three Measure rows with values 2150, 2151 and 2152 at 10:00, 10:01 and 10:02. The
    // copied database must then count 3.
    for (int i = 0; i < 3; ++i) {
        QString error;
        ASSERT_TRUE(shell->DataModule()
                        .conMainConnection
                        .NewCommand(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                                   "Measure_datetime) VALUES ('%1', 1, 1, '2024-05-21 10:0%2:00')")
                                        .arg(2150 + i)
                                        .arg(i))
                        ->Execute(nullptr, &error))
            << error.toStdString();
    }
    // The process id makes the database name unique to this run.
    const QString name = QStringLiteral("cvx_ui_move_%1").arg(QCoreApplication::applicationPid());
    // A server string that is not yet a PostgreSQL connection string gets "Provider=QPSQL;" in
    // front. The per-run database name is set as its Initial Catalog.
    const QString target = AppendConnectionValue(
        IsPostgreSql(server) ? server : QStringLiteral("Provider=QPSQL;") + server, QStringLiteral("Initial Catalog"), name);
    // The switch question is expected only after the copy. Answering Yes makes the program write
    // the target into the configuration file and run on it.
    dialogs.expectQuestion(QString::fromUtf8("Átállítja a programot az új adatbázisra?"), mrYes);
    EXPECT_TRUE(desktop->MoveInstallation(target));
    dialogs.verify();
    EXPECT_EQ(iniValue(QStringLiteral("CONNECTION"), QStringLiteral("CONNECTION_STRING")), target);
    EXPECT_EQ(shell->ConnectionString(), target) << "restarted on the new database";
    {
        // Opens the new database separately and checks that the three inserted rows arrived.
        TpSQLConnection c(QStringLiteral("conMoved"));
        c.ConnectionString = target;
        ASSERT_TRUE(c.Open());
        TpSQLQuery q(&c, QStringLiteral("SELECT COUNT(*) FROM Measure"));
        ASSERT_TRUE(q.Open());
        EXPECT_EQ(q.Value(0).toInt(), 3);
    }
    // The shell is stopped first because it runs on the new database. FORCE then ends any other
    // sessions, so the per-run database can be dropped.
    stop();
    TpSQLConnection admin(QStringLiteral("conAdmin"));
    admin.ConnectionString = IsPostgreSql(server) ? server : QStringLiteral("Provider=QPSQL;") + server;
    ASSERT_TRUE(admin.Open());
    TpSQLQuery drop(&admin, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name));
    drop.ExecSQL();
}
