/*
 * Runs rollup steps on a worker thread with a database connection of its own, driven by a
 * repeating timer that calls Request. Request runs on the timer's thread and records the requested
 * time; when the master's connection string has changed, it also records a cloned connection.
 * Under the mutex, run takes both, swaps in the new connection and steps until caught up. Requests
 * that arrive while a step runs collapse into one, since requestedMs_ keeps only the latest time.
 */
#include "store/rollup_keeper.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/sql_connection.h"

namespace cvx {

RollupKeeper::RollupKeeper(TimeService& time, std::function<TpSQLConnection*()> master, int intervalMs,
                           RollupOptions options)
    : time_(time), master_(std::move(master)), options_(options)
{
    timer_ = time_.createTimer(intervalMs, false, [this] { Request(); });
    timer_->start();
    thread_ = std::thread([this] { run(); });
}

RollupKeeper::~RollupKeeper()
{
    // The timer stops first, so no Request arrives during shutdown. stop_ is set under the mutex
    // so the waiting thread cannot miss it, and join waits for a running step to finish.
    timer_->stop();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool RollupKeeper::Request()
{
    TpSQLConnection* master = master_ ? master_() : nullptr;
    if (!master)
        return false;
    {
        std::lock_guard lock(mutex_);
        // If the string changes again before run has taken the pending replacement, that
        // replacement is discarded and replaced by a fresh clone.
        if (master->ConnectionString != connectionString_) {
            // Cloned here: the master's connection belongs to this thread.
            replacement_ = master->Clone();
            replacement_->Name = QStringLiteral("conRollups");
            connectionString_ = master->ConnectionString;
        }
        requestedMs_ = time_.localNow().toMSecsSinceEpoch();
    }
    wake_.notify_all();
    return true;
}

RollupReport RollupKeeper::LastReport() const
{
    std::lock_guard lock(mutex_);
    return last_;
}

void RollupKeeper::run()
{
    bool failing = false;
    for (;;) {
        qint64 nowMs = 0;
        {
            std::unique_lock lock(mutex_);
            // Wakes on a stop or on any pending request; -1 means none.
            wake_.wait(lock, [this] { return stop_ || requestedMs_ >= 0; });
            if (stop_)
                break;
            nowMs = requestedMs_;
            requestedMs_ = -1;
            // The old connection is closed before it is dropped, and only then does the new one
            // take its place.
            if (replacement_) {
                if (connection_)
                    connection_->Close();
                connection_ = std::move(replacement_);
            }
        }
        QString error;
        RollupReport report;
        // Without a connection nothing runs, and no step or failure is counted.
        if (!connection_)
            continue;
        bool ok = connection_->Connected() || connection_->Open(&error);
        // Steps one after another until every stored row is read (or a stop).
        while (ok) {
            ok = UpdateRollups(*connection_, nowMs, options_, &report, &error);
            if (!ok || report.caughtUp || report.cleared)
                break;
            std::lock_guard lock(mutex_);
            if (stop_)
                break;
        }
        {
            std::lock_guard lock(mutex_);
            // A failed run keeps the previous report.
            if (ok)
                last_ = report;
        }
        ++steps_;
        // failing stays set until a run succeeds. The connection is closed so that the next run
        // reopens it.
        if (!ok) {
            ++failures_;
            // Once per failing run, not once a minute while the database is away.
            if (!failing)
                LogLine(Fmt("errRollupStepFailed", error), true);
            failing = true;
            connection_->Close();
        } else {
            failing = false;
        }
    }
    if (connection_)
        connection_->Close();
}

} // namespace cvx
