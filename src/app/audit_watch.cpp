#include "audit_watch.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/warnings.h"
#include "store/audit_verify.h"
#include "store/measure_digest.h"
#include "store/sql_connection.h"

namespace cvx {

AuditWatch::AuditWatch(TimeService& time, Hooks hooks) : time_(time), hooks_(std::move(hooks))
{
    timer_ = time_.createTimer(TickMs, false, [this] { Tick(); });
    timer_->start();
}

AuditWatch::~AuditWatch() = default;

void AuditWatch::Tick()
{
    TpSQLConnection* c = hooks_.connection ? hooks_.connection() : nullptr;
    if (!c || !HasAuditTable(*c))
        return;
    const QDateTime now = time_.localNow();
    const QString cut = DigestCutAt(now);
    if (cut != lastCut_) {
        QString error;
        if (AppendDigestRun(*c, LocalActor(AuditChannel::Master), now, hooks_.openRows ? hooks_.openRows() : QSet<qint64>(),
                            nullptr, &error)) {
            lastCut_ = cut;
            ++digests_;
        } else {
            // Tried again at the next tick; the next run covers what this one missed.
            LogLine(Fmt("msgAuditDigestFailed", error), true);
        }
    }
    if (now.time().hour() >= CheckHour && lastCheck_ != now.date()) {
        lastCheck_ = now.date();
        CheckNow();
    }
}

bool AuditWatch::CheckNow()
{
    TpSQLConnection* c = hooks_.connection ? hooks_.connection() : nullptr;
    if (!c)
        return false;
    ++checks_;
    AuditVerifyReport report;
    QString error;
    if (!VerifyAudit(*c, ReadAuditAnchor(hooks_.anchorPath), report, &error)) {
        LogLine(Fmt("msgAuditCheckFailed", error), true);
        return false;
    }
    if (!report.whole()) {
        QStringList lines = AuditReportLines(report);
        lines.prepend(Msg("msgAuditBroken"));
        for (const QString& line : lines)
            LogLine(line, true);
        ShowWarning(lines.join(u'\n'));
        return false;
    }
    if (report.last)
        WriteAuditAnchor(hooks_.anchorPath, *report.last);
    return true;
}

} // namespace cvx
