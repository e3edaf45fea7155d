/*
 * Creates the configuration change watcher and gives it two things: a connection getter and a
 * restart action. The getter returns the main connection only while the shell is initialised,
 * master, connected and not stopping. The restart action logs and restarts everything. The shell's
 * existing reloadEvents is wrapped so that the watcher takes its baseline generation just before
 * the previous load runs. That wrapping is why this must be built after the wiring that set
 * reloadEvents.
 */
#include "config_reload.h"

#include "shell_controller.h"

#include "config/config_watch.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/data_module.h"

namespace cvx {

ConfigReload::ConfigReload(TimeService& time, ShellController& shell)
{
    watcher_ = std::make_unique<config::ConfigChangeWatcher>(
        time,
        [&shell]() -> TpSQLConnection* {
            const ShellState& s = shellState();
            // A nullptr means there is nothing to watch: a client, a shell without a database, or
            // one that is starting or stopping.
            if (!s.Initialised || !s.MasterMode || !s.DbConnected || s.Stopping)
                return nullptr;
            return &shell.DataModule().conMainConnection;
        },
        [&shell] {
            LogLine(Msg("msgCfgReloading"), true);
            shell.RestartAll();
        });
    // The generation seen just before events, interfaces and sensors are loaded is the
    // one the running configuration stands for.
    auto load = shell.subsystems().reloadEvents;
    shell.subsystems().reloadEvents = [this, &shell, load] {
        const ShellState& s = shellState();
        if (s.MasterMode && s.DbConnected)
            watcher_->TakeBaseline(shell.DataModule().conMainConnection);
        // The earlier callback may be empty, for example when no wiring set it.
        if (load)
            load();
    };
}

ConfigReload::~ConfigReload() = default;

} // namespace cvx
