#pragma once
// A running master takes an imported configuration: when the import has moved the
// database's configuration generation, the full restart runs (devices, sensors,
// events; clients are told to restart too).

#include <memory>

namespace cvx {

class ShellController;
class TimeService;
namespace config {
class ConfigChangeWatcher;
}

class ConfigReload {
public:
    // Hooks into the shell's event loading: install after the other wiring.
    ConfigReload(TimeService& time, ShellController& shell);
    ~ConfigReload();
    config::ConfigChangeWatcher& Watcher() { return *watcher_; }

private:
    std::unique_ptr<config::ConfigChangeWatcher> watcher_;
};

} // namespace cvx
