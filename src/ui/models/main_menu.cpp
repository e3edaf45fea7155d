/*
 * Holds the main window's menus, menu items and toolbar buttons as static tables, and decides for
 * each command whether the shell's mode and the signed-in role allow it. The tables are built
 * once, on the first call, and returned by reference, so pointers into them stay valid for the
 * whole run. MenuItem finds a command's entry. MenuAllowedByMode and MenuAllowedByRole are
 * separate checks that the caller combines. The skin functions map between skin menu items and
 * stored style numbers.
 */
#include "main_menu.h"

#include "shell/shell_state.h"

#include <stdexcept>

namespace cvx {

const std::vector<MenuSpec>& MainMenus()
{
    // Entries are in menu order, each giving the id, control name, caption key and hint key.
    static const std::vector<MenuSpec> menus{
        {MenuId::Corvalux, "menuCorvalux", "labMenuCorvalux", "labMenuCorvaluxHint"},
        {MenuId::Settings, "menuBeallitasok", "labMenuBeallitasok", nullptr},
        {MenuId::Window, "Window1", "labMenuWindow", "labMenuWindowHint"},
        {MenuId::Skins, "Grafikustmk1", "labMenuGrafikusTemak", nullptr},
        {MenuId::Languages, "menuNyelvvalasztas", "labMenuNyelvvalasztas", nullptr},
        {MenuId::Help, "Help1", "labMenuHelp", "labMenuHelpHint"},
    };
    return menus;
}

const std::vector<MenuItemSpec>& MainMenuItems()
{
    using C = MenuCommand;
    using M = MenuId;
    // The fields after the three keys are shortcut, checkable, separatorBefore and toolbar, in
    // that order. Items are grouped by menu, and the toolbar buttons come last. They name the
    // Corvalux menu and reuse the hint keys of the items they mirror, except ToolReconnect, which
    // has no hint.
    static const std::vector<MenuItemSpec> items{
        {C::Connect, M::Corvalux, "menuKapcsolodas", "labMenuKapcsolodas", "labMenuKapcsolodasHint", nullptr, false, false, false},
        {C::CloseConnection, M::Corvalux, "menuLezaras", "labMenuLezaras", "labMenuLezarasHint", nullptr, false, false, false},
        {C::Export, M::Corvalux, "menuExport", "labMenuExport", "labMenuExportHint", nullptr, false, true, false},
        {C::SensorMonitor, M::Corvalux, "menuSzenzorfigyeloablak", "labMenuSzenzorfigyeloablak",
         "labMenuSzenzorfigyeloablakHint", "Ctrl+F", true, true, false},
        {C::Graph, M::Corvalux, "menuGrafikon", "labMenuGrafikon", "labMenuGrafikonHint", "Ctrl+G", false, false, false},
        {C::Alarms, M::Corvalux, "menuRiasztasok", "labMenuRiasztasok", "labMenuRiasztasokHint", nullptr, false, false,
         false},
        {C::LogArea, M::Corvalux, "menuFejlesztoiablak", "labMenuFejlesztoiablak", "labMenuFejlesztoiablakHint",
         "Ctrl+D", true, false, false},
        {C::SaveWorkspace, M::Corvalux, "menuDesktopsave", "labMenuDesktopsave", "labMenuDesktopsaveHint", nullptr,
         false, true, false},
        {C::Hide, M::Corvalux, "menuElrejtes", "labMenuElrejtes", "labMenuElrejtesHint", nullptr, false, true, false},
        {C::Exit, M::Corvalux, "menuKilepes", "labMenuKilepes", "labMenuKilepesHint", "Ctrl+X", false, false, false},

        {C::AlertsEnabled, M::Settings, "menuAlertsEnabled", "labMenuAlertsEnabled", nullptr, nullptr, true, false, false},
        {C::AlertsDisappear, M::Settings, "menuAlertsDisappear", "labMenuAlertsDisappear", nullptr, nullptr, true, false,
         false},
        {C::ActivityCheck, M::Settings, "menuActCheck", "labMenuActCheck", nullptr, nullptr, true, false, false},
        {C::GeneralSettings, M::Settings, "menuAltalanosBeall", "labMenuAltalanosBeall", "labMenuAltalanosBeallHint",
         nullptr, false, true, false},
        {C::SensorSettings, M::Settings, "menuSzenzorbeall", "labMenuSzenzorbeall", "labMenuSzenzorbeallHint", nullptr,
         false, false, false},
        {C::EventSettings, M::Settings, "menuRiasztasbeall", "labMenuRiasztasbeall", "labMenuRiasztasbeallHint", nullptr,
         false, false, false},
        {C::Users, M::Settings, "menuFelhasznalok", "labMenuFelhasznalok", "labMenuFelhasznalokHint", nullptr, false,
         true, false},
        {C::AuditTrail, M::Settings, "menuAuditNaplo", "labMenuAuditNaplo", "labMenuAuditNaploHint", nullptr, false,
         false, false},

        {C::Cascade, M::Window, "menuWindowCascade", "labMenuWindowCascade", "labMenuWindowCascadeHint", nullptr, false,
         false, false},
        {C::TileHorizontal, M::Window, "menuWindowTileHorizontal", "labMenuWindowTileHorizontal",
         "labMenuWindowTileHorizontalHint", nullptr, false, false, false},
        {C::TileVertical, M::Window, "menuWindowTileVertical", "labMenuWindowTileVertical", nullptr, nullptr, false,
         false, false},
        {C::MinimizeAll, M::Window, "menuWindowMinimizeAll", "labMenuWindowMinimizeAll", "labMenuWindowMinimizeAllHint",
         nullptr, false, false, false},
        {C::ArrangeIcons, M::Window, "menuWindowArrange", "labMenuWindowArrange", "labMenuWindowArrangeHint", nullptr,
         false, false, false},

        {C::Skin1, M::Skins, "menuSkin1", "labMenuSkin1", nullptr, nullptr, true, false, false},
        {C::Skin2, M::Skins, "menuSkin2", "labMenuSkin2", nullptr, nullptr, true, false, false},
        {C::Skin3, M::Skins, "menuSkin3", "labMenuSkin3", nullptr, nullptr, true, false, false},
        {C::Skin4, M::Skins, "menuSkin4", "labMenuSkin4", nullptr, nullptr, true, false, false},
        {C::Skin5, M::Skins, "menuSkin5", "labMenuSkin5", nullptr, nullptr, true, false, false},

        {C::LogSensorSettings, M::Help, "menuSensorSettingsLog", "labMenuSensorSettingsLog", nullptr, nullptr, true,
         false, false},
        {C::LogComm, M::Help, "menuCommLog", "labMenuCommLog", nullptr, nullptr, true, false, false},
        {C::LogPoll, M::Help, "menuPollLog", "labMenuPollLog", nullptr, nullptr, true, false, false},
        {C::LogSql, M::Help, "menuSQLLog", "labMenuSQLLog", nullptr, nullptr, true, false, false},
        {C::LogEvents, M::Help, "menuEventsLog", "labMenuEventsLog", nullptr, nullptr, true, false, false},
        {C::MigrateDevHub, M::Help, "menuMigralas", "labMenuMigralas", nullptr, nullptr, false, true, false},
        {C::MigrateSql, M::Help, "menuSQLMigralas", "labMenuSQLMigralas", nullptr, nullptr, false, false, false},
        {C::MoveToPostgreSql, M::Help, "menuMoveToPostgreSql", "labMoveMenuCaption", "labMoveMenuHint", nullptr, false,
         false, false},
        {C::InfoPanel, M::Help, "menuInfopanel", "labMenuInfopanel", "labMenuInfopanelHint", nullptr, false, false,
         false},
        {C::About, M::Help, "menuNevjegy", "labMenuNevjegy", nullptr, nullptr, false, false, false},

        {C::ToolMonitor, M::Corvalux, "toolSzenzorfigyelo", "labToolSzenzorfigyelo", "labMenuSzenzorfigyeloablakHint",
         nullptr, false, false, true},
        {C::ToolGraph, M::Corvalux, "toolGrafikon", "labToolGrafikon", "labMenuGrafikonHint", nullptr, false, false, true},
        {C::ToolExport, M::Corvalux, "toolExport", "labToolExport", "labMenuExportHint", nullptr, false, false, true},
        {C::ToolReconnect, M::Corvalux, "toolReconnect", "labToolReconnect", nullptr, nullptr, false, false, true},
    };
    return items;
}

const MenuItemSpec& MenuItem(MenuCommand command)
{
    // A linear search returns the first entry with the command. Every MenuCommand enumerator has
    // an entry, so the throw is reached only by a value outside them.
    for (const MenuItemSpec& i : MainMenuItems())
        if (i.command == command)
            return i;
    throw std::logic_error("MenuItem: unknown command");
}

bool MenuAllowedByMode(MenuCommand command, const ShellState& s)
{
    using C = MenuCommand;
    // A connection is needed for most settings. Commands that work on recorded data also need
    // NoProbes to be false. Connect is offered only while disconnected.
    switch (command) {
    case C::SensorSettings:
    case C::GeneralSettings:
    case C::SaveWorkspace:
    case C::CloseConnection:
    case C::Users:
    case C::Alarms:
    case C::AuditTrail:
        return s.DbConnected;
    case C::Graph:
    case C::Export:
    case C::EventSettings:
    case C::ToolGraph:
    case C::ToolExport:
        return s.DbConnected && !s.NoProbes;
    case C::Connect:
        return !s.DbConnected;
    case C::MoveToPostgreSql:
        // The recording master moves its own database; a client would move someone else's.
        return s.DbConnected && s.MasterMode;
    // The monitor needs sensors but no database.
    case C::SensorMonitor:
    case C::ToolMonitor:
        return !s.NoProbes;
    case C::ToolReconnect:
        // ToolReconnect uses ReconnectButtonVisible, so its mode rule and its visibility rule are
        // the same.
        return ReconnectButtonVisible(s);
    // Everything not listed, such as Exit and the window and skin items, is allowed in every mode.
    default:
        return true;
    }
}

Role MinimumRole(MenuCommand command)
{
    using C = MenuCommand;
    // Engineer covers the settings, the device logs and the device hub migration. Administrator
    // covers the connection, the SQL migration, the move, users and the audit trail. Everything
    // else needs only Viewer.
    switch (command) {
    case C::GeneralSettings:
    case C::SensorSettings:
    case C::EventSettings:
    case C::ActivityCheck:
    case C::LogSensorSettings:
    case C::LogComm:
    case C::LogPoll:
    case C::LogSql:
    case C::LogEvents:
    case C::MigrateDevHub:
        return Role::Engineer;
    case C::Connect:
    case C::CloseConnection:
    case C::MigrateSql:
    case C::MoveToPostgreSql:
    case C::Users:
    case C::AuditTrail:
        return Role::Administrator;
    default:
        return Role::Viewer;
    }
}

bool MenuAllowedByRole(MenuCommand command, std::optional<Role> signedIn)
{
    // When no one is signed in there is no restriction. Otherwise roles are compared by their
    // underlying enum values, so the order of Role's enumerators decides.
    return !signedIn || int(*signedIn) >= int(MinimumRole(command));
}

// Only a connected client, not the recording master, that has sensors shows the button.
bool ReconnectButtonVisible(const ShellState& s) { return s.DbConnected && !s.MasterMode && !s.NoProbes; }

int SkinStyleOfItem(int item)
{
    // Item 1 gives style 2 and item 2 gives style 1, while items 3 to 5 give their own number.
    // Anything outside 1 to 5 gives 0.
    static constexpr int styles[] = {2, 1, 3, 4, 5};
    return item >= 1 && item <= 5 ? styles[item - 1] : 0;
}

int SkinItemOfStyle(int style)
{
    // This is the inverse, found by search: style 1 gives item 2 and style 3 gives item 3. A style
    // no item has, such as 0 or 6, gives 0.
    for (int item = 1; item <= 5; ++item)
        if (SkinStyleOfItem(item) == style)
            return item;
    return 0;
}

} // namespace cvx
