/*
 * Keeps this master's lease on the shared database. SqlLeaseStore forwards each lease call to one
 * SQL connection and reopens that connection after any call that failed. LeaseKeeper drives a
 * LeaseMachine from a timer: on each Step it asks the machine which store call is due, makes that
 * call, and feeds the outcome back to the machine. Callbacks report role changes, a newly seen
 * lease holder, and the first of a run of store failures. The timer only re-arms after Start has
 * set running_.
 */
#include "store/lease_keeper.h"

#include "platform/time_service.h"
#include "store/sql_connection.h"

namespace cvx {

// The connection is opened on first use and again after a Failed outcome has set reopen_. Closing
// first discards a connection whose state is unknown.
bool SqlLeaseStore::ready(QString* error)
{
    if (!reopen_ && c_.Connected())
        return true;
    c_.Close();
    if (!c_.Open(error))
        return false;
    reopen_ = false;
    return true;
}

LeaseOutcome SqlLeaseStore::noted(LeaseOutcome o)
{
    // Only Failed forces a reopen, because Refused is a valid answer from the database.
    if (o == LeaseOutcome::Failed)
        reopen_ = true;
    return o;
}

LeaseOutcome SqlLeaseStore::Renew(const MasterIdentity& me, qint64 epoch, LeaseSnapshot* seen, QString* error)
{
    if (!ready(error))
        return LeaseOutcome::Failed;
    return noted(RenewLease(c_, me, epoch, seen, error));
}

LeaseOutcome SqlLeaseStore::Watch(const MasterIdentity& me, LeaseSnapshot* seen, QString* error)
{
    if (!ready(error))
        return LeaseOutcome::Failed;
    return noted(WatchLease(c_, me, seen, error));
}

LeaseOutcome SqlLeaseStore::Take(const MasterIdentity& me, qint64 failoverDelayMs, qint64* epoch, QString* error)
{
    if (!ready(error))
        return LeaseOutcome::Failed;
    return noted(TakeLease(c_, me, failoverDelayMs, epoch, error));
}

LeaseOutcome SqlLeaseStore::Release(const MasterIdentity& me, qint64 epoch, QString* error)
{
    if (!ready(error))
        return LeaseOutcome::Failed;
    return noted(ReleaseLease(c_, me, epoch, error));
}

LeaseKeeper::LeaseKeeper(TimeService& time, LeaseStore& store, MasterIdentity me, qint64 failoverDelayMs)
    : time_(time), store_(store), me_(std::move(me)), machine_(failoverDelayMs)
{
    timer_ = time_.createTimer(0, true, [this] { Step(); });
}

LeaseKeeper::~LeaseKeeper() = default;

void LeaseKeeper::Start()
{
    running_ = true;
    timer_->start(0);
}

void LeaseKeeper::Stop()
{
    // The release runs while running_ is still true. The timer that the final arm starts is
    // stopped just below.
    if (running_ && machine_.role() != Role::Standby) {
        machine_.StepDown();
        Step();
    }
    running_ = false;
    timer_->stop();
}

void LeaseKeeper::HandOver()
{
    if (machine_.role() == Role::Standby)
        return;
    machine_.StepDown();
    Step();
}

void LeaseKeeper::LookNow()
{
    machine_.LookNow();
    Step();
}

void LeaseKeeper::Step()
{
    // Several steps may be due at once (a watch that finds the lease free, then the take).
    for (int guard = 0; guard < 4; ++guard) {
        const Role before = machine_.role();
        const qint64 now = time_.tickMs();
        const LeaseMachine::Step step = machine_.Next(now);
        // This reports a role change made by Next itself, before any store call.
        noteRole(before);
        QString error;
        const Role mid = machine_.role();
        switch (step) {
        case LeaseMachine::Step::Wait:
            arm();
            return;
        case LeaseMachine::Step::Renew: {
            LeaseSnapshot seen;
            const LeaseOutcome o = store_.Renew(me_, machine_.epoch(), &seen, &error);
            noteError(o == LeaseOutcome::Failed, error);
            if (o == LeaseOutcome::Done) {
                // Renewed and Took are given the tick taken before the store call. The refused and
                // failed paths read a fresh tick.
                machine_.Renewed(now, seen);
                if (onRenewed)
                    onRenewed(seen);
            } else if (o == LeaseOutcome::Refused)
                machine_.RenewRefused(time_.tickMs());
            else
                machine_.RenewFailed(time_.tickMs());
            if (o != LeaseOutcome::Failed)
                noteHolder(seen);
            break;
        }
        case LeaseMachine::Step::Watch: {
            LeaseSnapshot seen;
            const LeaseOutcome o = store_.Watch(me_, &seen, &error);
            noteError(o == LeaseOutcome::Failed, error);
            if (o == LeaseOutcome::Done) {
                noteHolder(seen);
                machine_.Watched(time_.tickMs(), seen);
            } else {
                machine_.WatchFailed(time_.tickMs());
            }
            break;
        }
        case LeaseMachine::Step::Take: {
            qint64 epoch = 0;
            const LeaseOutcome o = store_.Take(me_, machine_.failoverDelayMs(), &epoch, &error);
            noteError(o == LeaseOutcome::Failed, error);
            if (o == LeaseOutcome::Done) {
                machine_.Took(now, epoch);
                LeaseSnapshot mine;
                // The holder is built from this master's identity and its new epoch instead of
                // being read back, so onHolderSeen reports the take at once.
                mine.row = {me_.name, me_.computer, me_.process, me_.address, me_.port, epoch, 0, false};
                noteHolder(mine);
            } else {
                machine_.TakeRefused(time_.tickMs());
            }
            break;
        }
        case LeaseMachine::Step::Release: {
            const LeaseOutcome o = store_.Release(me_, machine_.epoch(), &error);
            noteError(o == LeaseOutcome::Failed, error);
            // Stepped down either way: a failed release only makes the others wait out
            // the delay.
            machine_.Released(time_.tickMs());
            break;
        }
        }
        noteRole(mid);
    }
    arm();
}

void LeaseKeeper::arm()
{
    if (!running_)
        return;
    const qint64 wait = machine_.NextDueMs() - time_.tickMs();
    // The wait is clamped to 0..LeaseRenewalMs. A due time already past fires at once, and a far
    // one is still rechecked after LeaseRenewalMs.
    timer_->start(int(qBound<qint64>(0, wait, LeaseRenewalMs)));
}

void LeaseKeeper::noteRole(Role before)
{
    const Role now = machine_.role();
    if (now != before && onRoleChanged)
        onRoleChanged(before, now);
}

void LeaseKeeper::noteHolder(const LeaseSnapshot& seen)
{
    seen_ = seen;
    const LeaseRow& r = seen.row;
    // Holder, computer, process and epoch form the key. Renewals by the same holder stay silent,
    // while a new epoch counts as a change even from the same process.
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(r.holder, r.computer).arg(r.process).arg(r.epoch);
    if (key == lastHolderKey_)
        return;
    lastHolderKey_ = key;
    if (onHolderSeen)
        onHolderSeen(r);
}

void LeaseKeeper::noteError(bool failed, const QString& error)
{
    // onStoreError fires only on the change from working to failing. Further failures stay silent
    // until a success clears failing_.
    if (failed && !failing_ && onStoreError)
        onStoreError(error);
    failing_ = failed;
}

} // namespace cvx
