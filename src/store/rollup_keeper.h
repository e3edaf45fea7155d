#pragma once
// Keeps the hourly rollups (store/measure_rollup.h) on the recording master: a timer on
// the event loop asks for a step every interval, and the step runs on a thread of its
// own with a connection of its own, so neither the event loop nor the measurement
// writer waits for it. While stored rows remain unread (a database that has never been
// rolled up, or a long outage) steps follow each other until they are all read.

#include "store/measure_rollup.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace cvx {

class Timer;
class TimeService;
class TpSQLConnection;

class RollupKeeper {
public:
    static constexpr int DefaultIntervalMs = 60'000;

    // master: the recording master's connection, whose connection string the keeper's own
    // connection copies; nullptr while this program is not the recording master (no step).
    RollupKeeper(TimeService& time, std::function<TpSQLConnection*()> master, int intervalMs = DefaultIntervalMs,
                 RollupOptions options = {});
    ~RollupKeeper();
    RollupKeeper(const RollupKeeper&) = delete;
    RollupKeeper& operator=(const RollupKeeper&) = delete;

    // Asks for a step at the service's time now (as the timer does); false when this
    // program is not the recording master.
    bool Request();
    // Steps run and failed so far, and the last report.
    qint64 Steps() const { return steps_.load(); }
    qint64 Failures() const { return failures_.load(); }
    RollupReport LastReport() const;

private:
    void run();

    TimeService& time_;
    std::function<TpSQLConnection*()> master_;
    RollupOptions options_;
    QString connectionString_;                    // of the connection handed to the thread
    std::unique_ptr<TpSQLConnection> replacement_; // a new connection for the thread's next step
    std::unique_ptr<TpSQLConnection> connection_;  // the thread's
    std::unique_ptr<Timer> timer_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    qint64 requestedMs_ = -1; // the time of the step asked for; -1: none
    RollupReport last_;
    std::atomic<qint64> steps_{0};
    std::atomic<qint64> failures_{0};
    std::thread thread_;
};

} // namespace cvx
