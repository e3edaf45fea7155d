/*
 * Owns one cloned connection and one worker thread. The worker first opens the connection, as a
 * history reader or plainly, and publishes the outcome under the mutex. It then runs queued jobs
 * one at a time in order, and closes the connection when stopping with the queue empty. Run waits
 * for that open to finish, queues the caller's job wrapped so it reports through a promise, and
 * blocks on the future until the worker has run it.
 */
#include "web/console_database.h"

#include "store/history_route.h"
#include "store/sql_connection.h"

#include <future>

namespace cvx {

ConsoleDatabase::ConsoleDatabase(const TpSQLConnection& prototype, bool historyReader)
    : connection_(prototype.Clone()), historyReader_(historyReader)
{
    connection_->Name = QStringLiteral("conWebConsole");
    thread_ = std::thread([this] { loop(); });
}

ConsoleDatabase::~ConsoleDatabase()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ConsoleDatabase::loop()
{
    QString error;
    const bool opened = historyReader_ ? OpenHistoryReader(*connection_, &error) : connection_->Open(&error);
    {
        std::lock_guard lock(mutex_);
        opened_ = opened;
        openError_ = error;
        openDone_ = true;
    }
    wake_.notify_all();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // The wait ends on a stop or a new job; the loop leaves only when stopping with
            // nothing queued.
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty())
                break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
    // Jobs queued before the stop have all run: nobody waits for ever.
    connection_->Close();
}

bool ConsoleDatabase::refreshHistoryReader(QString* error)
{
    // The open session is kept while the read route still points at it and it answers. Otherwise
    // it is closed and opened again along the current route.
    if (HistoryReaderCurrent(*connection_) && CheckHistoryReader(*connection_))
        return true;
    connection_->Close();
    return OpenHistoryReader(*connection_, error);
}

bool ConsoleDatabase::Run(const std::function<void(TpSQLConnection&)>& job, QString* error)
{
    // The job's outcome: empty when it ran, else why it could not.
    auto done = std::make_shared<std::promise<QString>>();
    std::future<QString> finished = done->get_future();
    {
        std::unique_lock lock(mutex_);
        // Callers block until the worker has tried to open. After a failed plain open, every Run
        // fails at once with the stored error and queues nothing.
        wake_.wait(lock, [this] { return openDone_ || stopping_; });
        // A history reader that could not open tries again with the job.
        if (stopping_ || (!opened_ && !historyReader_)) {
            if (error)
                *error = stopping_ ? QStringLiteral("stopping") : openError_;
            return false;
        }
        jobs_.push_back([this, job, done] {
            QString openError;
            // A history reader rechecks its route and session before each job, so the job runs
            // only on a live connection.
            if (historyReader_ && !refreshHistoryReader(&openError)) {
                done->set_value(openError.isEmpty() ? QStringLiteral("not connected") : openError);
                return;
            }
            job(*connection_);
            done->set_value(QString());
        });
    }
    wake_.notify_all();
    QString failure;
    try {
        failure = finished.get();
    } catch (const std::future_error&) {
        failure = QStringLiteral("stopping");
    }
    if (failure.isEmpty())
        return true;
    if (error)
        *error = failure;
    return false;
}

} // namespace cvx
