#include "standby_masters.h"

#include "platform/time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/ini_file.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/audit_trail.h"
#include "store/audited_actions.h"
#include "store/data_module.h"
#include "store/measure_spool.h"
#include "store/measure_writer.h"
#include "store/spool_handover.h"
#include "store/sql_connection.h"

#include <QCoreApplication>
#include <QSysInfo>

namespace cvx {

MasterIdentity LocalMasterIdentity()
{
    const ShellState& s = shellState();
    MasterIdentity me;
    me.computer = QSysInfo::machineHostName();
    TCreateMissingValuesIni ini(AppPaths::iniPath());
    me.name = ini.ReadString(QStringLiteral("OTHERS"), QStringLiteral("MASTER_NAME"), QString()).trimmed();
    if (me.name.isEmpty())
        me.name = me.computer + QLatin1Char(':') + AppPaths::homeDir();
    me.process = QCoreApplication::applicationPid();
    me.address = s.ConfiguredHost;
    me.port = s.TCPIP_PORT;
    return me;
}

QString MastersLine(const LeaseSnapshot& seen)
{
    const auto secondsAgo = [&](qint64 ms) { return QString::number(qMax<qint64>(0, seen.serverNowMs - ms) / 1000); };
    QStringList parts;
    parts << (seen.row.holder.isEmpty() ? Msg("labMastersNone")
                                        : Fmt("labMastersActive", seen.row.holder, secondsAgo(seen.row.renewedMs)));
    if (seen.standbys.isEmpty())
        parts << Msg("labMastersNoStandby");
    for (const StandbyRow& b : seen.standbys)
        parts << Fmt("labMastersStandby", b.name, secondsAgo(b.seenMs));
    return parts.join(QStringLiteral("; "));
}

StandbyMasters::StandbyMasters(TimeService& time, TfDM& dm, MasterIdentity me, qint64 failoverDelayMs)
    : time_(time), dm_(dm), me_(std::move(me)), delayMs_(failoverDelayMs)
{
    restartTimer_ = time_.createTimer(0, true, [this] {
        if (restartNeeded)
            restartNeeded();
    });
    stepTimer_ = time_.createTimer(0, true, [this] {
        if (keeper_ && !stopping_)
            keeper_->LookNow();
    });
    handOverTimer_ = time_.createTimer(int(LeaseRenewalMs), true, [this] { HandOverSpool(); });
    storeTimer_ = time_.createTimer(0, true, [this] { StoreHandedOver(); });
}

StandbyMasters::~StandbyMasters()
{
    Stop();
    // Standby masters switched off: tasks and writes no longer ask the lease.
    dm_.SetTaskGuard({});
    dm_.Writer().SetStaleHandler({});
    dm_.Writer().SetCommitGuard(MeasureWriter::CommitGuard{});
    dm_.conMainConnection.SetIdleInTransactionTimeout(0);
}

const LeaseRow& StandbyMasters::Holder() const { return keeper_ ? keeper_->lastSeen().row : noHolder_; }

bool StandbyMasters::Decide(QString* error)
{
    if (!connection_) {
        connection_ = dm_.conMainConnection.Clone();
        connection_->Name = QStringLiteral("conLease");
        connection_->ConnectionString = dm_.conMainConnection.ConnectionString;
        // A lease statement must fail fast: the fence is timed by the event loop.
        connection_->ConnectionTimeout = 3;
        connection_->CommandTimeout = 5;
    }
    // A holder stopped or cut off between its epoch check (the lease row share-locked) and
    // its commit, or a standby in the middle of a take, would keep the row locked and no
    // one could take the lease. The server ends such a session before the delay runs out.
    const int idleMs = int(qMax<qint64>(1000, delayMs_ - LeaseFenceMarginMs));
    connection_->IdleInTransactionTimeoutMs = idleMs;
    if (!dm_.conMainConnection.SetIdleInTransactionTimeout(idleMs))
        LogLine(Fmt("errLeaseCommandFailed", dm_.conMainConnection.LastError()), true);
    if (!connection_->Connected() && !connection_->Open(error))
        return false;
    if (!keeper_) {
        store_ = std::make_unique<SqlLeaseStore>(*connection_);
        keeper_ = std::make_unique<LeaseKeeper>(time_, *store_, me_, delayMs_);
        keeper_->onRoleChanged = [this](LeaseKeeper::Role from, LeaseKeeper::Role to) { roleChanged(from, to); };
        keeper_->onStoreError = [](const QString& e) { LogLine(Fmt("errLeaseCommandFailed", e), true); };
        keeper_->onRenewed = [this](const LeaseSnapshot& seen) {
            // Not inside the renewal: the rows go through the writer's connection.
            if (seen.handedOverRows > 0 && !storeTimer_->isActive())
                storeTimer_->start(0);
        };
        // Watch (and take a free lease) before the start goes on.
        deciding_ = true;
        keeper_->Step();
        deciding_ = false;
        keeper_->Start();
    } else if (keeper_->role() == LeaseKeeper::Role::Standby && !stopping_) {
        // A standby's restart looks at the lease at once, as its start did: the holder
        // orders its clients to restart when it steps down, and a planned hand-over's gap
        // is then this restart, not the rest of a watch period. A lease taken here is
        // recorded by the start that goes on.
        restarting_ = true;
        keeper_->LookNow();
        restarting_ = false;
    }
    return true;
}

void StandbyMasters::GuardWriter()
{
    MeasureWriter& w = dm_.Writer();
    const qint64 epoch = Epoch();
    dm_.SetTaskGuard([this, epoch](int taskId, int eventId, QString* why) {
        return TaskRunAllowed(epoch, taskId, eventId, why);
    });
    if (!Active()) {
        w.SetFenced(true);
        // What it kept from a time it recorded goes to the holder.
        handOverTimer_->start(0);
        return;
    }
    // Checked inside the transaction that commits, on its own connection (the writer's
    // thread's, or the main connection's while the journal is replayed).
    w.SetCommitGuard([epoch](TpSQLConnection& c, QString* e, bool* stale) {
        const LeaseOutcome o = CheckLeaseEpoch(c, epoch, e);
        *stale = o == LeaseOutcome::Refused;
        return o == LeaseOutcome::Done;
    });
    w.SetStaleHandler([this](const QString&) {
        // Someone else records now: look at the lease at once instead of at the next renewal
        // (from the event loop: not inside the writer's commit).
        stepTimer_->start(0);
    });
    w.SetFenced(false);
    storeTimer_->start(0);
}

void StandbyMasters::Stop()
{
    stopping_ = true;
    handOverTimer_->stop();
    storeTimer_->stop();
    stepTimer_->stop();
    if (keeper_)
        keeper_->Stop();
}

bool StandbyMasters::TaskRunAllowed(qint64 epoch, int taskId, int eventId, QString* why)
{
    if (!keeper_ || keeper_->role() != LeaseKeeper::Role::Active || keeper_->epoch() != epoch) {
        if (why)
            *why = Msg("labTaskNotLeaseHolder");
        return false;
    }
    // Past the fence by this computer's own clock (a process that was stopped and goes on
    // before its lease timer ran): another master may hold the lease already.
    if (time_.tickMs() >= keeper_->machine().FenceAtMs()) {
        if (why)
            *why = Msg("labTaskLeaseOverdue");
        stepTimer_->start(0);
        return false;
    }
    QString error;
    const LeaseOutcome o = RecordTaskRun(*connection_, me_, epoch, taskId, eventId, &error);
    if (o == LeaseOutcome::Done)
        return true;
    if (o == LeaseOutcome::Refused) {
        if (why)
            *why = error;
        stepTimer_->start(0);
        return false;
    }
    // The database did not answer. Before the fence no other master can hold the lease
    // (it would have to wait out the whole delay since our last renewal), so an alarm's
    // message still goes out; only its record is missing.
    LogLine(Fmt("errTaskRunNotRecorded", taskId, eventId, error), true);
    return true;
}

void StandbyMasters::HandOverSpool()
{
    handOverTimer_->stop();
    MeasureSpool* spool = dm_.Spool();
    if (stopping_ || !keeper_ || Active() || !spool || !spool->IsOpen())
        return;
    spool->Sync();
    if (!spool->HasPending())
        return;
    if (!connection_->Connected()) {
        QString error;
        if (!connection_->Open(&error)) {
            handOverTimer_->start(int(LeaseRenewalMs));
            return;
        }
    }
    SpoolHandOverResult done;
    QString error;
    const bool ok = ::cvx::HandOverSpool(*spool, *connection_, me_, keeper_->lastSeen().row.epoch, dm_.DbPassword(),
                                         &done, &error, recordedUntil_);
    if (done.rows + done.updates + done.dropped > 0)
        LogLine(Fmt("msgSpoolHandedOver", done.rows, Holder().holder, done.dropped), true);
    if (done.late > 0)
        LogLine(Fmt("msgSpoolLateRowsDropped", done.late), true);
    if (!ok) {
        LogLine(Fmt("errLeaseCommandFailed", error), true);
        handOverTimer_->start(int(LeaseRenewalMs));
    }
}

void StandbyMasters::StoreHandedOver()
{
    if (stopping_ || !Active() || !dm_.conMainConnection.Connected() || dm_.Writer().Fenced())
        return;
    // What this master measured itself is committed first, so the skip sees it.
    if (!dm_.Writer().Flush())
        return;
    qint64 stored = 0, skipped = 0;
    QString error;
    const LeaseOutcome o = StoreHandedOverRows(dm_.conMainConnection, Epoch(), &stored, &skipped, &error);
    if (o == LeaseOutcome::Done) {
        if (stored + skipped > 0)
            LogLine(Fmt("msgHandedOverStored", stored, skipped), true);
        return;
    }
    LogLine(Fmt("errLeaseCommandFailed", error), true);
    if (o == LeaseOutcome::Refused)
        stepTimer_->start(0);
}

QString StandbyMasters::MastersLine() const
{
    if (!keeper_ || keeper_->lastSeen().serverNowMs == 0)
        return QString();
    return ::cvx::MastersLine(keeper_->lastSeen());
}

bool StandbyMasters::ReadMasters(LeaseSnapshot* lease, QList<StandbyRow>* standbys, QString* error)
{
    if (!connection_ || !connection_->Connected())
        return false;
    return ReadLease(*connection_, lease, standbys, error);
}

void StandbyMasters::roleChanged(LeaseKeeper::Role from, LeaseKeeper::Role to)
{
    using Role = LeaseKeeper::Role;
    if (from == Role::Active && to != Role::Active) {
        const qint64 pastFence = qMax<qint64>(0, time_.tickMs() - keeper_->machine().FenceAtMs());
        recordedUntil_ = time_.localNow().addMSecs(-pastFence);
    }
    // The start's own decision and the stop's hand-back are no change of role to report.
    if (deciding_ || stopping_)
        return;
    if (to == Role::Fenced) {
        LogLine(Fmt("msgLeaseFenced", keeper_->epoch()), true);
        dm_.Writer().SetFenced(true);
        if (fenced)
            fenced();
        return;
    }
    if (to == Role::Active && from == Role::Standby) {
        const QString text = Fmt("msgLeaseTakenOver", me_.name, keeper_->epoch());
        LogLine(text, true);
        ShowWarning(text);
        QString error;
        if (!RecordAudit(*connection_, LocalActor(AuditChannel::Master), QDateTime::currentDateTimeUtc(),
                         {{QStringLiteral("takeover"), QStringLiteral("Master_lease"), QString::number(keeper_->epoch()),
                           me_.name, QStringLiteral("Holder"), QString(), me_.name}},
                         &error))
            LogLine(Fmt("errLeaseCommandFailed", error), true);
    } else if (to == Role::Standby) {
        LogLine(Fmt("msgLeaseLost", me_.name), true);
        dm_.Writer().SetFenced(true);
        handOverTimer_->start(0);
    } else if (to == Role::Active && from == Role::Fenced) {
        LogLine(Fmt("msgLeaseRenewedAgain", keeper_->epoch()), true);
    }
    if (!restarting_)
        restartTimer_->start(0);
}

} // namespace cvx
