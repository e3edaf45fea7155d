#include "web/console_database.h"

#include "store/sql_connection.h"

#include <future>

namespace cvx {

ConsoleDatabase::ConsoleDatabase(const TpSQLConnection& prototype) : connection_(prototype.Clone())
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
    const bool opened = connection_->Open(&error);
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

bool ConsoleDatabase::Run(const std::function<void(TpSQLConnection&)>& job, QString* error)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return openDone_ || stopping_; });
        if (stopping_ || !opened_) {
            if (error)
                *error = stopping_ ? QStringLiteral("stopping") : openError_;
            return false;
        }
        jobs_.push_back([this, job, done] {
            job(*connection_);
            done->set_value();
        });
    }
    wake_.notify_all();
    try {
        finished.get();
    } catch (const std::future_error&) {
        if (error)
            *error = QStringLiteral("stopping");
        return false;
    }
    return true;
}

} // namespace cvx
