#pragma once
// A recording master learns of an imported configuration through the database it
// shares with the importer, wherever that runs: the import advances the Global_settings
// value "Config_generation", and the watcher, asking every few seconds, calls back when
// it has moved since the configuration was last loaded.

#include <QString>

#include <functional>
#include <memory>

namespace cvx {
class TimeService;
class Timer;
class TpSQLConnection;
} // namespace cvx

namespace cvx::config {

class ConfigChangeWatcher {
public:
    static constexpr int DefaultIntervalMs = 3000;

    // connection: the connection to ask, or nullptr while nothing should be asked (no
    // database, not the master, stopping). changed: runs on the event loop.
    ConfigChangeWatcher(TimeService& time, std::function<TpSQLConnection*()> connection,
                        std::function<void()> changed, int intervalMs = DefaultIntervalMs);
    ~ConfigChangeWatcher();

    // The configuration is being loaded now from this connection: the generation it
    // holds now is the one the loaded configuration stands for.
    void TakeBaseline(TpSQLConnection& connection);
    // One look (what the timer runs).
    void Check();

    const QString& Baseline() const { return baseline_; }

private:
    bool read(TpSQLConnection& c, QString& value) const;

    std::function<TpSQLConnection*()> connection_;
    std::function<void()> changed_;
    std::unique_ptr<Timer> timer_;
    QString baseline_;
    bool known_ = false;
};

} // namespace cvx::config
