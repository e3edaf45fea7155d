#pragma once
// The recording master's care of the measurement history: every hour it makes sure the
// current and the next month's partitions of a partitioned Measure exist (and moves rows
// that reached the default partition into their month's), and once a day, from
// RetentionHour on, applies the retention settings. Runs on the injected time service.
//
// The work runs on a thread of its own with a connection of its own: making a partition
// waits for the writer's open transaction, which commits only when this thread's event
// loop runs, and a first retention on a large history deletes for minutes. Its outcome
// is logged back on this thread.

#include <QDate>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <thread>

namespace cvx {

class TimeService;
class Timer;
class TpSQLConnection;

class HistoryUpkeep {
public:
    struct Hooks {
        // The master's connection (cloned for the work), or nullptr while this program
        // is not the recording master.
        std::function<TpSQLConnection*()> connection;
    };
    static constexpr int TickMs = 60 * 60 * 1000;
    static constexpr int FirstTickMs = 60 * 1000;
    static constexpr int RetentionHour = 2;

    HistoryUpkeep(TimeService& time, Hooks hooks);
    // Waits for work under way.
    ~HistoryUpkeep();

    // One look at the clock: the partitions, and the retention when due. False when
    // nothing was started (no connection, or work still under way).
    bool Tick();
    bool Running() const { return running_; }
    // Rounds whose outcome was handled, and the log lines of the last one.
    int Rounds() const { return rounds_; }
    const QStringList& LastLines() const { return lastLines_; }
    // Waits for the work under way and handles its outcome (tests and shutdown).
    void Wait();

private:
    struct Outcome;
    void finish(const Outcome& outcome);

    TimeService& time_;
    Hooks hooks_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<Timer> first_;
    QObject context_;
    std::thread worker_;
    QDate lastRetention_;
    bool running_ = false;
    int rounds_ = 0;
    QStringList lastLines_;
};

} // namespace cvx
