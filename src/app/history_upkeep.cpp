/*
 * Runs the recording master's history upkeep from two timers on the injected time service. Tick
 * clones the master's connection and hands the partition upkeep, plus the daily retention when
 * due, to a worker thread. The worker's log lines are queued back to context_'s thread, where
 * finish logs them. running_ is set by Tick and cleared only in finish, so a new round starts only
 * after the previous outcome was handled. Wait joins the worker and delivers the queued outcome at
 * once.
 */
#include "history_upkeep.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/audit_trail.h"
#include "store/measure_partitions.h"
#include "store/measure_retention.h"
#include "store/sql_connection.h"

#include <QCoreApplication>

namespace cvx {

struct HistoryUpkeep::Outcome {
    QStringList lines;
};

HistoryUpkeep::HistoryUpkeep(TimeService& time, Hooks hooks) : time_(time), hooks_(std::move(hooks))
{
    timer_ = time_.createTimer(TickMs, false, [this] { Tick(); });
    timer_->start();
    // The first look soon after the start: a master started on the last day of a
    // month must not wait an hour for the next month's partition.
    first_ = time_.createTimer(FirstTickMs, true, [this] { Tick(); });
    first_->start();
}

HistoryUpkeep::~HistoryUpkeep()
{
    if (worker_.joinable())
        worker_.join();
}

bool HistoryUpkeep::Tick()
{
    TpSQLConnection* c = hooks_.connection ? hooks_.connection() : nullptr;
    if (!c || running_)
        return false;
    if (worker_.joinable())
        worker_.join();
    const QDateTime now = time_.localNow();
    // The date is stored before the work starts, so a failed retention is not retried until the
    // next day: a tick at 02:10 runs it, while ticks at 03:10 and later that day skip it.
    const bool retention = now.time().hour() >= RetentionHour && lastRetention_ != now.date();
    if (retention)
        lastRetention_ = now.date();
    // The worker gets a clone under its own name, so the master's connection stays with this
    // thread; the shared_ptr lets the lambda hold it by value.
    std::shared_ptr<TpSQLConnection> own(c->Clone().release());
    own->Name = QStringLiteral("conHistoryUpkeep");
    running_ = true;
    worker_ = std::thread([this, own, now, retention]() mutable {
        auto outcome = std::make_shared<Outcome>();
        QString error;
        if (!own->Open(&error)) {
            outcome->lines << Fmt("errPartitionUpkeepIs", error);
        } else {
            QStringList made;
            if (!KeepMeasurePartitions(*own, now.date(), &made, &error))
                outcome->lines << Fmt("errPartitionUpkeepIs", error);
            if (!made.isEmpty())
                outcome->lines << Fmt("msgPartitionMade", made.join(QStringLiteral(", ")));
            RetentionRules rules;
            error.clear();
            // error was cleared just before, so the else branch reports only a failure of
            // ReadRetentionRules, not a retention that was merely not due or rules that keep
            // everything.
            if (retention && ReadRetentionRules(*own, &rules, &error) && !rules.keepsEverything()) {
                RetentionOutcome done;
                const bool ok = ApplyRetention(*own, rules, now, LocalActor(AuditChannel::Master), &done, &error);
                outcome->lines << done.lines;
                if (!ok)
                    outcome->lines << Fmt("errRetentionFailedIs", error);
            } else if (!error.isEmpty()) {
                outcome->lines << Fmt("errRetentionFailedIs", error);
            }
        }
        own->Close();
        own.reset();
        // The outcome is posted to context_'s thread, so finish, running_ and LogLine are touched
        // only there and never from the worker.
        QMetaObject::invokeMethod(&context_, [this, outcome] { finish(*outcome); }, Qt::QueuedConnection);
    });
    return true;
}

void HistoryUpkeep::Wait()
{
    if (worker_.joinable())
        worker_.join();
    // Runs the queued finish call now instead of waiting for the event loop, so Running, Rounds
    // and LastLines are current on return.
    QCoreApplication::sendPostedEvents(&context_);
}

void HistoryUpkeep::finish(const Outcome& o)
{
    running_ = false;
    ++rounds_;
    lastLines_ = o.lines;
    for (const QString& line : o.lines)
        LogLine(line, true);
}

} // namespace cvx
