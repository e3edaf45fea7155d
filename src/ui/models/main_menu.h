#pragma once
// The main window's commands as data: every menu, menu item and toolbar button with its
// control name, catalogue keys for caption and hint, shortcut and kind, and the rule
// that enables each one for the shell's mode. The window builds its menus from these
// tables and asks MenuEnabled; nothing here knows about widgets.

#include "store/users.h"

#include <QString>

#include <optional>
#include <vector>

namespace cvx {

struct ShellState;

enum class MenuCommand {
    // "&Corvalux"
    Connect, CloseConnection, Export, SensorMonitor, Graph, Alarms, LogArea, SaveWorkspace, Hide, Exit,
    // "Beállítások"
    AlertsEnabled, AlertsDisappear, ActivityCheck, GeneralSettings, SensorSettings, EventSettings, Users, AuditTrail,
    // "&Ablak"
    Cascade, TileHorizontal, TileVertical, MinimizeAll, ArrangeIcons,
    // "Grafikus témák"
    Skin1, Skin2, Skin3, Skin4, Skin5,
    // "&Névjegy"
    LogSensorSettings, LogComm, LogPoll, LogSql, LogEvents, MigrateDevHub, MigrateSql, MoveToPostgreSql, InfoPanel,
    About,
    // toolbar
    ToolMonitor, ToolGraph, ToolExport, ToolReconnect,
};

enum class MenuId { Corvalux, Settings, Window, Skins, Languages, Help };

struct MenuSpec {
    MenuId id;
    const char* name;        // control name
    const char* captionKey;
    const char* hintKey;     // nullptr: no hint
};

struct MenuItemSpec {
    MenuCommand command;
    MenuId menu;             // the toolbar buttons name the menu of the item they mirror
    const char* name;        // control name
    const char* captionKey;
    const char* hintKey;     // nullptr: no hint
    const char* shortcut;    // "Ctrl+F", or nullptr
    bool checkable;
    bool separatorBefore;
    bool toolbar;            // a toolbar button rather than a menu item
};

const std::vector<MenuSpec>& MainMenus();
// Menu items in menu order, then the four toolbar buttons in toolbar order. The
// language menu's items are made at run time from the languages (LanguageMenu).
const std::vector<MenuItemSpec>& MainMenuItems();
const MenuItemSpec& MenuItem(MenuCommand command);

// What SetUpMenusAndCaptions allows in the shell's current situation. Commands that are
// not governed by the mode are always allowed here; whether their window exists is the
// frame's business (MainWindowModel).
bool MenuAllowedByMode(MenuCommand command, const ShellState& state);
// The least role that may use a command once the installation has accounts: viewers
// look, engineers change settings and devices, administrators the database itself.
Role MinimumRole(MenuCommand command);
// Without a signed-in person (an installation without accounts) the role rules nothing.
bool MenuAllowedByRole(MenuCommand command, std::optional<Role> signedIn);

// The reconnect button is shown only on a client with a database and sensors.
bool ReconnectButtonVisible(const ShellState& state);

// The five skins: item n (1-5) gives the stored style; item 1 and 2 are crossed.
int SkinStyleOfItem(int item);
// The item (1-5) of a stored style, 0 when no item has it.
int SkinItemOfStyle(int style);
constexpr int DefaultSkinStyle = 3;

} // namespace cvx
