// Window logic without widgets: the command tables, enablement per mode, skins, tray,
// splash, progress and the info panel's lines.
#include "test_support.h"

#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "ui/models/info_panel.h"
#include "ui/models/main_menu.h"
#include "ui/models/progress.h"
#include "ui/models/skins.h"
#include "ui/models/splash.h"
#include "ui/models/tray.h"
#include "ui/windows/desktop_program.h"

#include <QFile>
#include <gtest/gtest.h>

#include <set>

using namespace cvx;

namespace {

// Loads the English catalogue from lang/en.lng under the source tree. Open and parse failures are
// reported with EXPECT rather than ASSERT, so the caller still gets whatever was parsed, possibly
// an empty catalogue, and its own checks then fail key by key.
LanguageFile english()
{
    LanguageFile en;
    QFile f(test::sourceDir() + "/lang/en.lng");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QString error;
    EXPECT_TRUE(Catalogue::parse(f.readAll(), en, &error)) << error.toStdString();
    return en;
}

} // namespace

// Checks that every menu and item name is unique, and that every caption and hint key has a
// non-empty text in both the built-in Hungarian catalogue and the English one. Menus and items
// share one name set, so a menu and an item with the same name also count as a duplicate.
TEST(MainMenuTables, EveryCaptionAndHintIsInBothCataloguesAndNamesAreUnique)
{
    const LanguageFile& hu = Catalogue::instance().builtIn();
    const LanguageFile en = english();
    std::set<std::string> names;
    QStringList keys;
    for (const MenuSpec& m : MainMenus()) {
        // insert().second is false when the name is already in the set, which is how a duplicate
        // is caught.
        EXPECT_TRUE(names.insert(m.name).second) << m.name;
        keys << m.captionKey;
        // A null hintKey means the entry has no hint, so nothing is looked up for it.
        if (m.hintKey)
            keys << m.hintKey;
    }
    for (const MenuItemSpec& i : MainMenuItems()) {
        EXPECT_TRUE(names.insert(i.name).second) << i.name;
        keys << i.captionKey;
        if (i.hintKey)
            keys << i.hintKey;
    }
    for (const QString& key : keys) {
        // Keys are looked up lowercased. value() gives an empty QString for an absent key, so a
        // missing translation and an empty one both fail here.
        EXPECT_FALSE(hu.texts.value(key.toLower()).isEmpty()) << "hu.lng lacks " << key.toStdString();
        EXPECT_FALSE(en.texts.value(key.toLower()).isEmpty()) << "en.lng lacks " << key.toStdString();
    }
    // 38 menu items (the move to PostgreSQL, the users, the alarms and the audit trail among
    // them) and the 4 toolbar buttons.
    EXPECT_EQ(MainMenuItems().size(), 42u);
}

// Registered texts are cleared first, so Msg answers from the built-in Hungarian catalogue
// whatever earlier tests registered.
TEST(MainMenuTables, CaptionsHintsAndShortcutsAsTheWindowShowsThem)
{
    Catalogue::instance().clearRegistered();
    EXPECT_EQ(Msg(MenuItem(MenuCommand::SensorMonitor).captionKey), QString::fromUtf8("Szenzorfigyelő ablak"));
    EXPECT_STREQ(MenuItem(MenuCommand::SensorMonitor).shortcut, "Ctrl+F");
    EXPECT_STREQ(MenuItem(MenuCommand::Graph).shortcut, "Ctrl+G");
    EXPECT_STREQ(MenuItem(MenuCommand::LogArea).shortcut, "Ctrl+D");
    EXPECT_STREQ(MenuItem(MenuCommand::Exit).shortcut, "Ctrl+X");
    EXPECT_EQ(Msg(MenuItem(MenuCommand::Exit).hintKey), QString::fromUtf8("Kilépés a programból"));
    // Toolbar captions keep their leading blanks; the buttons show their item's hint.
    EXPECT_EQ(Msg(MenuItem(MenuCommand::ToolMonitor).captionKey), QString::fromUtf8(" Szenzorfigyelő"));
    EXPECT_EQ(Msg(MenuItem(MenuCommand::ToolGraph).captionKey), QString::fromUtf8("   Grafikon"));
    EXPECT_EQ(Msg(MenuItem(MenuCommand::ToolExport).captionKey), QString::fromUtf8(" Adatok exportja"));
    // STREQ compares the key strings' contents, so the toolbar Graph button must use the same hint
    // key as the Graph menu item.
    EXPECT_STREQ(MenuItem(MenuCommand::ToolGraph).hintKey, MenuItem(MenuCommand::Graph).hintKey);
}

// ------------------------------------------------------------------ enablement per mode

struct ModeCase {
    // Used as the instance's name suffix, so it must stay a valid gtest name of letters, digits
    // and underscores.
    const char* name;
    // Copied into ShellState's DbConnected, MasterMode and NoProbes.
    bool db, master, noProbes;
    // Any governed command not in this set must come out disabled.
    std::set<MenuCommand> allowed; // of the governed commands
    // The expected result of ReconnectButtonVisible.
    bool reconnect;
};

class MenuEnablementByMode : public ::testing::TestWithParam<ModeCase> {};

// Builds a ShellState from the case and checks each governed command against the allowed set, the
// reconnect button, and a sample of commands the mode rule never disables.
TEST_P(MenuEnablementByMode, FollowsDatabaseModeAndSensors)
{
    using C = MenuCommand;
    const ModeCase& c = GetParam();
    ShellState s;
    s.DbConnected = c.db;
    s.MasterMode = c.master;
    s.NoProbes = c.noProbes;
    // The commands whose enablement depends on the mode; the allowed set of each case is a subset
    // of this list.
    const C governed[] = {C::SensorSettings, C::GeneralSettings, C::SaveWorkspace, C::CloseConnection, C::Graph,
                          C::Export, C::EventSettings, C::Connect, C::SensorMonitor, C::ToolMonitor, C::ToolGraph,
                          C::ToolExport, C::ToolReconnect};
    for (C command : governed)
        EXPECT_EQ(MenuAllowedByMode(command, s), c.allowed.count(command) > 0) << MenuItem(command).name;
    EXPECT_EQ(ReconnectButtonVisible(s), c.reconnect);
    // Commands outside the rule are never held back by the mode.
    for (C always : {C::LogArea, C::Hide, C::Exit, C::About, C::InfoPanel, C::Skin3, C::LogPoll})
        EXPECT_TRUE(MenuAllowedByMode(always, s));
}

using C = MenuCommand;
// Client differs from master only by ToolReconnect and the visible reconnect button. Without
// sensors, only the settings, save and close commands remain, and Connect is lost too. Without a
// database, Connect is allowed, and the monitor stays available unless there are no probes.
INSTANTIATE_TEST_SUITE_P(
    Modes, MenuEnablementByMode,
    ::testing::Values(
        ModeCase{"master", true, true, false,
                 {C::SensorSettings, C::GeneralSettings, C::SaveWorkspace, C::CloseConnection, C::Graph, C::Export,
                  C::EventSettings, C::SensorMonitor, C::ToolMonitor, C::ToolGraph, C::ToolExport},
                 false},
        ModeCase{"client", true, false, false,
                 {C::SensorSettings, C::GeneralSettings, C::SaveWorkspace, C::CloseConnection, C::Graph, C::Export,
                  C::EventSettings, C::SensorMonitor, C::ToolMonitor, C::ToolGraph, C::ToolExport, C::ToolReconnect},
                 true},
        ModeCase{"noDatabase", false, false, false, {C::Connect, C::SensorMonitor, C::ToolMonitor}, false},
        ModeCase{"noSensors", true, true, true,
                 {C::SensorSettings, C::GeneralSettings, C::SaveWorkspace, C::CloseConnection}, false},
        ModeCase{"clientWithoutSensors", true, false, true,
                 {C::SensorSettings, C::GeneralSettings, C::SaveWorkspace, C::CloseConnection}, false},
        ModeCase{"nothing", false, false, true, {C::Connect}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ skins

struct SkinCase {
    // item is the position in the skin menu; style is the number that gets applied. Items 1 and 2
    // swap their styles, and items 3 to 5 keep their own numbers.
    int item, style;
};
class SkinNumbering : public ::testing::TestWithParam<SkinCase> {};

TEST_P(SkinNumbering, ItemGivesItsStyleAndTheStyleTicksItsItem)
{
    SkinModel skins;
    std::vector<int> applied;
    // AddManager calls the callback at once with the current style, 3 on a fresh model; ChangeSkin
    // then calls it again with the new style.
    skins.AddManager([&](int style) { applied.push_back(style); });
    skins.ChangeSkin(GetParam().item);
    EXPECT_EQ(skins.SkinStyle(), GetParam().style);
    EXPECT_EQ(skins.CheckedItem(), GetParam().item);
    // For item 3 this is {3, 3}: choosing the current skin still reapplies it.
    EXPECT_EQ(applied, (std::vector<int>{3, GetParam().style})); // current style at registration, then the new one
    SkinModel restored;
    // RestoreStyle maps a stored style back to its menu item, so style 1 ticks item 2 and style 2
    // ticks item 1.
    restored.RestoreStyle(GetParam().style);
    EXPECT_EQ(restored.CheckedItem(), GetParam().item);
}

INSTANTIATE_TEST_SUITE_P(Items, SkinNumbering,
                         ::testing::Values(SkinCase{1, 2}, SkinCase{2, 1}, SkinCase{3, 3}, SkinCase{4, 4},
                                           SkinCase{5, 5}));

// Covers the start state, an out-of-range item, a stored 0, and removing a manager.
TEST(Skins, StartsAtThreeAndANumberOutsideTheItemsReappliesTheCurrentStyle)
{
    SkinModel skins;
    EXPECT_EQ(skins.SkinStyle(), DefaultSkinStyle);
    EXPECT_EQ(skins.CheckedItem(), 3);
    // The skin is changed before the manager is registered, so the registration call already
    // receives 4.
    skins.ChangeSkin(4);
    int calls = 0, last = 0;
    const int h = skins.AddManager([&](int style) {
        ++calls;
        last = style;
    });
    // Item 9 does not exist: the style and the ticked item stay at 4, yet managers are called
    // again with 4, which makes the second call.
    skins.ChangeSkin(9);
    EXPECT_EQ(skins.SkinStyle(), 4);
    EXPECT_EQ(skins.CheckedItem(), 4);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(last, 4);
    // A stored 0 matches no item: nothing is ticked, and it looks like the start style.
    skins.RestoreStyle(0);
    EXPECT_EQ(skins.CheckedItem(), 0);
    // Only the highlight colour is compared, as a sample of the palette that style 0 falls back
    // to.
    EXPECT_EQ(SkinPalette(0).color(QPalette::Highlight), SkinPalette(3).color(QPalette::Highlight));
    skins.RemoveManager(h);
    skins.ChangeSkin(1);
    // Three calls in total are expected, and ManagerCount then shows that removing the only handle
    // left none registered.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(skins.ManagerCount(), 0);
}

// Each of the five styles has its own highlight colour; menu bar colours may repeat for at most
// one pair, since four distinct ones are enough.
TEST(Skins, FiveDistinctLooks)
{
    std::set<QRgb> highlights, menuBars;
    for (int style = 1; style <= 5; ++style) {
        highlights.insert(SkinLookOf(style).highlight.rgb());
        menuBars.insert(SkinLookOf(style).menuBar.rgb());
    }
    EXPECT_EQ(highlights.size(), 5u);
    EXPECT_GE(menuBars.size(), 4u);
}

// ------------------------------------------------------------------ tray

class TrayModelTest : public ::testing::Test {
protected:
    // The tray reads the global shellState (ModalOpen here), so the state is reset on both sides
    // to keep flags from leaking between tests.
    void SetUp() override { resetShellState(); }
    void TearDown() override { resetShellState(); }
    ManualTimeService time;
    // 4 matches the number of icon frames: the animation test wraps from frame 3 back to 0.
    TrayModel tray{time, 4};
    // Stands for the window's visibility; it starts shown, so the first click hides.
    bool visible = true;
    int shows = 0, hides = 0, closes = 0;
    // Installs the visibility query and the show, hide and close hooks; the fifth hook is left
    // empty. duringToggle runs inside show or hide before visible changes, to simulate events that
    // a nested event loop delivers mid-toggle.
    void hook(std::function<void()> duringToggle = {})
    {
        tray.SetHooks({[this] { return visible; },
                       [this, duringToggle] {
                           ++shows;
                           if (duringToggle)
                               duringToggle();
                           visible = true;
                       },
                       [this, duringToggle] {
                           ++hides;
                           if (duringToggle)
                               duringToggle();
                           visible = false;
                       },
                       [this] { ++closes; }, {}});
    }
};

TEST_F(TrayModelTest, ClickWhileAModalWindowIsOpenDoesNothingAndTheNextClickWorks)
{
    hook();
    // With a modal window open, the click and both menu items must all be swallowed: no hook runs.
    shellState().ModalOpen = true;
    tray.Click();
    tray.HideItem();
    tray.CloseItem();
    EXPECT_EQ(hides + shows + closes, 0);
    EXPECT_TRUE(visible);
    shellState().ModalOpen = false;
    tray.Click();
    EXPECT_EQ(hides, 1);
    EXPECT_FALSE(visible);
    tray.Click();
    EXPECT_EQ(shows, 1);
    EXPECT_TRUE(visible);
}

TEST_F(TrayModelTest, AClickArrivingInsideTheHandlerIsIgnored)
{
    // Hiding saves the workspace, which may open a dialog; its event loop delivers the
    // second click while the first is still being handled.
    hook([this] { tray.Click(); });
    // The nested Click fires while visible is still true, during the hide. It is ignored, so only
    // one hide happens and no show follows.
    tray.Click();
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(shows, 0);
    EXPECT_FALSE(visible);
    // The hook still carries the nested click, so this show triggers one too, and it is ignored as
    // well; that is why shows ends at exactly 1.
    tray.Click(); // the next completed click toggles again
    EXPECT_EQ(shows, 1);
    EXPECT_TRUE(visible);
}

// Show is enabled only while the window is hidden. ServiceStartPending disables Hide and Close,
// and CloseItem then does nothing. Started re-enables the items from the window's visibility, and
// Closing disables all three.
TEST_F(TrayModelTest, ItemsFollowTheWindowAndTheServiceStartDelay)
{
    hook();
    EXPECT_FALSE(tray.ShowEnabled());
    EXPECT_TRUE(tray.HideEnabled());
    EXPECT_TRUE(tray.CloseEnabled());
    tray.ServiceStartPending();
    EXPECT_FALSE(tray.HideEnabled());
    EXPECT_FALSE(tray.CloseEnabled());
    tray.CloseItem();
    EXPECT_EQ(closes, 0);
    // Visibility is changed behind the model's back, without the hide hook, so Started has to ask
    // the visibility hook rather than rely on its own record.
    visible = false;
    tray.Started();
    EXPECT_TRUE(tray.ShowEnabled());
    EXPECT_FALSE(tray.HideEnabled());
    EXPECT_TRUE(tray.CloseEnabled());
    tray.ShowItem();
    EXPECT_EQ(shows, 1);
    // The test relies on WindowShown to refresh the items after the show.
    tray.WindowShown();
    EXPECT_FALSE(tray.ShowEnabled());
    EXPECT_TRUE(tray.HideEnabled());
    tray.Closing();
    EXPECT_FALSE(tray.ShowEnabled() || tray.HideEnabled() || tray.CloseEnabled());
}

// StartAnimation begins at frame 2 and steps one frame every 400 ms, modulo 4: frame 3 at 400 ms
// and frame 0 at 800 ms. After StopAnimation, another 4000 ms leaves the frame at 0.
TEST_F(TrayModelTest, IconStepsEvery400MsFromImageTwo)
{
    hook();
    tray.StartAnimation();
    EXPECT_EQ(tray.Frame(), 2);
    // 399 ms is not enough; the step fires exactly when 400 ms is reached.
    time.advance(399);
    EXPECT_EQ(tray.Frame(), 2);
    time.advance(1);
    EXPECT_EQ(tray.Frame(), 3);
    time.advance(400);
    EXPECT_EQ(tray.Frame(), 0);
    tray.StopAnimation();
    time.advance(4000);
    EXPECT_EQ(tray.Frame(), 0);
}

// ------------------------------------------------------------------ splash

TEST(SplashModelTest, ClosesAfter3000MsOrAtOnceAndOnlyOnce)
{
    resetShellState();
    ManualTimeService time;
    int closed = 0;
    // The callback sets SplashClosed itself, so the flag checked below proves the callback ran.
    SplashModel splash(time, [&] {
        ++closed;
        shellState().SplashClosed = true;
    });
    // Shown starts the 3000 ms timer: nothing happens at 2999 ms, and the callback runs once at
    // 3000 ms.
    splash.Shown();
    EXPECT_FALSE(shellState().SplashClosed);
    time.advance(2999);
    EXPECT_EQ(closed, 0);
    time.advance(1);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(shellState().SplashClosed);
    // Closing after the timer has fired does not call the callback a second time.
    splash.Close();
    EXPECT_EQ(closed, 1);

    // A second splash shares the counter. Closing it at 200 ms calls the callback (count 2), and
    // the pending timer does not call it again later.
    SplashModel early(time, [&] { ++closed; });
    early.Shown();
    time.advance(200);
    early.Close(); // a key or a click
    time.advance(5000);
    EXPECT_EQ(closed, 2);
    // SplashClosed was set through the global state, so it is reset for the tests that follow.
    resetShellState();
}

// ------------------------------------------------------------------ progress

TEST(ProgressModelTest, StopButtonSetsTheFlagRelabelsDisablesAndFills)
{
    Catalogue::instance().clearRegistered();
    ManualTimeService time;
    ProgressModel p(time);
    // The arguments are caption, text, maximum 200, position 10 and whether the stop button shows;
    // the caption comes from the catalogue through Msg.
    p.Set(Msg("labBuildingGraph"), "Adatok", 200, 10, true);
    EXPECT_EQ(p.caption, QString::fromUtf8("Grafikon feltöltése"));
    EXPECT_EQ(p.position, 10);
    EXPECT_TRUE(p.stopButtonVisible);
    EXPECT_EQ(p.stopCaption, QString::fromUtf8("Félbeszakítás"));
    EXPECT_FALSE(p.stopped);
    // Stop sets the flag, relabels the button with the wait text, disables it, and moves the bar
    // to its maximum of 200.
    p.Stop();
    EXPECT_TRUE(p.stopped);
    EXPECT_EQ(p.stopCaption, "Kis türelmet...");
    EXPECT_FALSE(p.stopButtonEnabled);
    EXPECT_EQ(p.position, 200);
    // A new Set clears the stopped flag and, with the last argument false, hides the button.
    p.Set("c", "t", 100, 0, false);
    EXPECT_FALSE(p.stopped);
    EXPECT_FALSE(p.stopButtonVisible);
}

TEST(ProgressModelTest, CountSecondsStepsFiveTimesASecondOnVirtualTime)
{
    ManualTimeService time;
    ProgressModel p(time);
    p.Set("c", "t", 100, 0, false);
    bool done = false;
    // Counting 2 seconds replaces the text and reaches position 10, five steps per second. Each
    // step comes after 50 ms of virtual time, so the count is finished at 500 ms.
    p.CountSeconds("Újraindítás", 2, [&] { done = true; });
    EXPECT_EQ(p.text, QString::fromUtf8("Újraindítás"));
    EXPECT_TRUE(p.counting());
    time.advance(49);
    EXPECT_EQ(p.position, 0);
    time.advance(1);
    // The first step arrives at 50 ms; at 499 ms the position is 9 (499/50 rounded down), and the
    // tenth step at 500 ms also runs the done callback.
    EXPECT_EQ(p.position, 1);
    time.advance(449);
    EXPECT_EQ(p.position, 9);
    EXPECT_FALSE(done);
    time.advance(1);
    EXPECT_EQ(p.position, 10);
    EXPECT_TRUE(done);
    EXPECT_FALSE(p.counting());
    // Once finished, counting() is false and more time no longer moves the bar.
    time.advance(1000);
    EXPECT_EQ(p.position, 10);
}

// ------------------------------------------------------------------ info panel

struct InfoCase {
    // Used as the instance's name suffix.
    const char* name;
    bool db, master, jet, noProbes;
    // The catalogue key of the mode line's first sentence.
    const char* modeKey1;
    const char* modeKey2; // nullptr: one sentence
    // Whether the data source, database and master host lines show their values or the
    // no-connection caption.
    bool connectionShown;
};
class InfoPanelModes : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoPanelModes, SevenLines)
{
    Catalogue::instance().clearRegistered();
    const InfoCase& c = GetParam();
    ShellState s;
    s.DbConnected = c.db;
    s.MasterMode = c.master;
    s.UsingJet = c.jet;
    s.NoProbes = c.noProbes;
    s.DataSourceName = "db.example.com:5432";
    s.DatabaseName = "Corvalux";
    s.StartTime = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7));
    // The master host, 3 interfaces and 17 sensors are passed in; the last two appear as rows 4
    // and 5 below.
    const InfoPanelLines l = ComputeInfoPanel(s, "192.0.2.10", 3, 17);
    // A two-sentence mode line is the two catalogue texts joined by a single space.
    const QString mode = c.modeKey2 ? Msg(c.modeKey1) + " " + Msg(c.modeKey2) : Msg(c.modeKey1);
    EXPECT_EQ(l.mode, mode);
    const QString none = Msg("labNoDBConnectionCaption");
    EXPECT_EQ(l.dataSource, c.connectionShown ? "db.example.com:5432" : none);
    EXPECT_EQ(l.database, c.connectionShown ? "Corvalux" : none);
    EXPECT_EQ(l.masterHost, c.connectionShown ? "192.0.2.10" : none);
    // The start time is written as zero-padded year.month.day. with a trailing dot, then the time
    // of day.
    EXPECT_EQ(l.startTime, "2026.03.04. 05:06:07");
    // labelled() holds the six label and value rows; rows[0] is the data source, so the mode line
    // is not among them.
    const auto rows = l.labelled();
    ASSERT_EQ(rows.size(), 6);
    EXPECT_EQ(rows[0].first, QString::fromUtf8("Az adatforrás (helyi adatbázisfájl vagy SQL-kiszolgáló) neve:"));
    EXPECT_EQ(rows[4], qMakePair(QString::fromUtf8("Csatolók száma:"), QString("3")));
    EXPECT_EQ(rows[5], qMakePair(QString::fromUtf8("Csatlakoztatott szenzorok száma:"), QString("17")));
}

// The web console rows are empty until an address is set; then there are two: the address, and the
// fingerprint split into two lines.
TEST(InfoPanelWebConsole, TheConsolesAddressAndFingerprintShowWhileItRuns)
{
    Catalogue::instance().clearRegistered();
    ShellState s;
    InfoPanelLines l = ComputeInfoPanel(s, QString(), 0, 0);
    EXPECT_TRUE(l.webConsoleLines().isEmpty()) << "no console, no lines";
    QStringList bytes;
    // 32 two-digit uppercase hex values of i*7 mod 256. These stay below 256 without wrapping, so
    // they are all distinct, and a dropped or reordered byte shows up in the comparison.
    for (int i = 0; i < 32; ++i)
        bytes << QStringLiteral("%1").arg(i * 7 % 256, 2, 16, QLatin1Char('0')).toUpper();
    l.webConsole = QStringLiteral("https://master:8443/");
    l.webFingerprint = bytes.join(u':');
    const auto rows = l.webConsoleLines();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0], qMakePair(Msg("labInfoWebConsole"), QStringLiteral("https://master:8443/")));
    EXPECT_EQ(rows[1].first, Msg("labInfoWebFingerprint"));
    // The fingerprint splits after the sixteenth byte: the first 16 joined by colons, a newline,
    // then the other 16.
    EXPECT_EQ(rows[1].second, bytes.mid(0, 16).join(u':') + u'\n' + bytes.mid(16).join(u':'))
        << "two lines of 16 bytes, nothing lost";
    EXPECT_EQ(l.labelled().size(), 6) << "the six lines stay as they are";
}

TEST(InfoPanelMasters, SeveralMastersShowOneALineUnderTheirLabel)
{
    Catalogue::instance().clearRegistered();
    // Hungarian is selected explicitly because the label is compared in Hungarian.
    Catalogue::instance().select(Catalogue::Hungarian);
    ShellState s;
    InfoPanelLines l = ComputeInfoPanel(s, QString(), 0, 0);
    // With the masters text empty, no row is produced.
    EXPECT_TRUE(l.mastersLines().isEmpty()) << "one master: no line";
    l.masters = QStringLiteral("active master: a (last contact 0 s ago); standby: b (last contact 3 s ago)");
    const auto rows = l.mastersLines();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].first, QString::fromUtf8("Adatrögzítők:"));
    // The "; " between masters becomes a newline, so each master gets its own line under the one
    // label.
    EXPECT_EQ(rows[0].second, QStringLiteral("active master: a (last contact 0 s ago)\nstandby: b (last contact 3 s ago)"));
    EXPECT_EQ(l.labelled().size(), 6) << "the six lines stay as they are";
}

// Without sensors, the mode is a single sentence and the connection lines show the no-connection
// caption even when a database is connected. The INI mode has no database at all.
INSTANTIATE_TEST_SUITE_P(
    Modes, InfoPanelModes,
    ::testing::Values(
        InfoCase{"masterOnLocalFile", true, true, true, false, "labRunningInRecordingMode", "labUsingAccessDB", true},
        // Every database that is not the local file is worded as the server kind.
        InfoCase{"clientOnPostgres", true, false, false, false, "labRunningInMonitoringMode", "labUsingMSSQLDB", true},
        InfoCase{"noSensorsEvenWithADatabase", true, true, true, true, "labNoSensorsModeCaption", nullptr, false},
        InfoCase{"iniFileMode", false, false, false, false, "labINIModeCaption", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ desktop or headless

struct DisplayCase {
    const char* name;
    // Arguments after the program name.
    QStringList args;
    // nullptr means the variable is unset; "" means it is set but empty.
    const char* display;
    const char* wayland;
    const char* platform;
    // The expected result of DesktopWanted.
    bool desktop;
};
class DesktopOrHeadless : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DesktopOrHeadless, WindowsOnlyWithADisplayAndWithoutASwitchAgainstThem)
{
    const DisplayCase& c = GetParam();
    // The three variables are saved so the test can put them back after changing them.
    const QByteArray saved[] = {qgetenv("DISPLAY"), qgetenv("WAYLAND_DISPLAY"), qgetenv("QT_QPA_PLATFORM")};
    // A null value unsets the variable; any other value, including "", is set as given.
    auto set = [](const char* name, const char* value) {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    };
    set("DISPLAY", c.display);
    set("WAYLAND_DISPLAY", c.wayland);
    set("QT_QPA_PLATFORM", c.platform);
    // The program name is prepended as the first argument, as on a real command line.
    EXPECT_EQ(DesktopWanted(QStringList{"corvalux"} + c.args), c.desktop);
    qputenv("DISPLAY", saved[0]);
    qputenv("WAYLAND_DISPLAY", saved[1]);
    qputenv("QT_QPA_PLATFORM", saved[2]);
}

// An X11 or Wayland display gives the desktop unless a command switch is present. Switches are
// recognised with "--", "/", "-" or no prefix, and in upper case too. Empty display values count
// as no display. The offscreen platform counts as a desktop even without a display, while the
// minimal platform does not, even with one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopOrHeadless,
    ::testing::Values(DisplayCase{"x11", {"--home", "/tmp/x"}, ":0", nullptr, nullptr, true},
                      DisplayCase{"wayland", {}, nullptr, "wayland-0", nullptr, true},
                      DisplayCase{"noDisplay", {}, nullptr, nullptr, nullptr, false},
                      DisplayCase{"emptyDisplay", {}, "", "", nullptr, false},
                      DisplayCase{"headlessSwitch", {"--headless"}, ":0", nullptr, nullptr, false},
                      DisplayCase{"serviceSwitch", {"--service"}, ":0", nullptr, nullptr, false},
                      DisplayCase{"installSwitch", {"/install"}, ":0", nullptr, nullptr, false},
                      DisplayCase{"uninstallSwitch", {"-UNINSTALL"}, ":0", nullptr, nullptr, false},
                      DisplayCase{"databaseCheck", {"--check-database"}, ":0", nullptr, nullptr, false},
                      DisplayCase{"bareInstall", {"INSTALL"}, ":0", nullptr, nullptr, false},
                      DisplayCase{"configImport", {"--import-config", "a.yaml"}, ":0", nullptr, nullptr, false},
                      DisplayCase{"move", {"--migrate-to", "Provider=QPSQL;"}, ":0", nullptr, nullptr, false},
                      DisplayCase{"export", {"--export", "a.csv"}, ":0", nullptr, nullptr, false},
                      // its usage text belongs on the terminal
                      DisplayCase{"unknownOption", {"--bogus"}, ":0", nullptr, nullptr, false},
                      DisplayCase{"offscreenPlatform", {}, nullptr, nullptr, "offscreen", true},
                      DisplayCase{"minimalPlatformIsNoDisplay", {}, ":0", nullptr, "minimal", false}),
    [](const auto& info) { return std::string(info.param.name); });
