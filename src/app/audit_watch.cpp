/*
 * A one-minute timer calls Tick, which does nothing unless a master connection and an audit table
 * exist. It appends a digest run whenever the digest cut of the current time changes. From
 * CheckHour onward it starts at most one check per day. StartCheck runs the check on a worker
 * thread with a cloned connection and posts the Outcome back through context_. finish then updates
 * the counters, the log, the warning panel and the anchor on the owner's thread. running_ keeps
 * two checks from overlapping, and the destructor joins the worker.
 */
#include "audit_watch.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/warnings.h"
#include "store/audit_verify.h"
#include "store/measure_digest.h"
#include "store/sql_connection.h"

namespace cvx {

// Carries a check's result from the worker to finish; read false means VerifyAudit could not run,
// and error says why.
struct AuditWatch::Outcome {
    bool read = false;
    QString error;
    AuditVerifyReport report;
    std::thread::id thread;
};

AuditWatch::AuditWatch(TimeService& time, Hooks hooks) : time_(time), hooks_(std::move(hooks))
{
    timer_ = time_.createTimer(TickMs, false, [this] { Tick(); });
    timer_->start();
}

AuditWatch::~AuditWatch()
{
    // The worker captures this, so it must end before the object goes.
    if (worker_.joinable())
        worker_.join();
}

void AuditWatch::Tick()
{
    TpSQLConnection* c = hooks_.connection ? hooks_.connection() : nullptr;
    if (!c || !HasAuditTable(*c))
        return;
    const QDateTime now = time_.localNow();
    const QString cut = DigestCutAt(now);
    // lastCut_ advances only when the append succeeds, so a failed run is retried on every tick
    // until the cut is written.
    if (cut != lastCut_) {
        QString error;
        // Without an openRows hook an empty set is passed, so no measure row counts as still open.
        if (AppendDigestRun(*c, LocalActor(AuditChannel::Master), now, hooks_.openRows ? hooks_.openRows() : QSet<qint64>(),
                            nullptr, &error)) {
            lastCut_ = cut;
            ++digests_;
        } else {
            // Tried again at the next tick; the next run covers what this one missed.
            LogLine(Fmt("msgAuditDigestFailed", error), true);
        }
    }
    // lastCheck_ is set before starting, so later ticks on the same date skip. A program started
    // at 15:00 still checks that day because the hour is past 3. While a check is running the
    // condition fails, and the next tick tries again.
    if (now.time().hour() >= CheckHour && lastCheck_ != now.date() && !running_) {
        lastCheck_ = now.date();
        StartCheck();
    }
}

bool AuditWatch::StartCheck()
{
    TpSQLConnection* c = hooks_.connection ? hooks_.connection() : nullptr;
    if (!c || running_)
        return false;
    // A finished worker is still joinable; assigning a new std::thread over a joinable one would
    // call std::terminate.
    if (worker_.joinable())
        worker_.join();
    // The worker uses its own clone, not the master's connection, which the recording keeps using
    // meanwhile.
    std::shared_ptr<TpSQLConnection> own(c->Clone().release());
    own->Name = QStringLiteral("conAuditCheck");
    // Copied for the worker, so it never reads hooks_ from its thread.
    const QString anchorPath = hooks_.anchorPath;
    running_ = true;
    ++started_;
    worker_ = std::thread([this, own, anchorPath]() mutable {
        auto outcome = std::make_shared<Outcome>();
        outcome->thread = std::this_thread::get_id();
        if (own->Open(&outcome->error))
            // One thread: the daily check must not take the cores the recording needs.
            outcome->read = VerifyAudit(*own, ReadAuditAnchor(anchorPath), outcome->report, &outcome->error, 1);
        own->Close();
        own.reset();
        // Queued to context_, so finish and every member it writes run on context_'s thread, not
        // on the worker.
        QMetaObject::invokeMethod(&context_, [this, outcome] { finish(*outcome); }, Qt::QueuedConnection);
    });
    return true;
}

void AuditWatch::finish(const Outcome& o)
{
    running_ = false;
    ++checks_;
    lastThread_ = o.thread;
    // Cleared first, so every early return leaves the last check counted as not whole.
    lastWhole_ = false;
    if (!o.read) {
        LogLine(Fmt("msgAuditCheckFailed", o.error), true);
        return;
    }
    if (!o.report.whole()) {
        QStringList lines = AuditReportLines(o.report);
        lines.prepend(Msg("msgAuditBroken"));
        for (const QString& line : lines)
            LogLine(line, true);
        // The panel gets the whole report as one text, with the heading line first.
        ShowWarning(lines.join(u'\n'));
        return;
    }
    lastWhole_ = true;
    if (o.report.last)
        WriteAuditAnchor(hooks_.anchorPath, *o.report.last);
}

} // namespace cvx
