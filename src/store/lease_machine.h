#pragma once
// What one master does about the recording lease, without I/O: the caller asks Next
// what is due at its local monotonic time, runs that statement and reports the outcome.
//
// Two clocks are kept apart. Whether a lease has expired is only ever judged from the
// database server's clock, as one statement saw it (LeaseSnapshot). The holder fences
// itself by its own monotonic clock: it counts from the moment it sent its last renewal
// that succeeded (never later than the server wrote it), and stops (failover delay − 5 s)
// after that, which is before any standby can find the lease expired.

#include "store/master_lease.h"

namespace cvx {

class LeaseMachine {
public:
    enum class Role {
        Standby, // watches the lease; records nothing
        Active,  // holds the lease and records
        Fenced,  // holds it on paper but could not renew in time: records nothing
    };
    enum class Step { Wait, Renew, Watch, Take, Release };
    // How often a standby looks while a hand-over is asked.
    static constexpr qint64 HandOverWatchMs = 250;

    explicit LeaseMachine(qint64 failoverDelayMs) : delayMs_(failoverDelayMs) {}

    Role role() const { return role_; }
    qint64 epoch() const { return epoch_; }
    qint64 failoverDelayMs() const { return delayMs_; }
    void setFailoverDelayMs(qint64 ms) { delayMs_ = ms; }

    // What is due at nowMs. May move an active master to Fenced (before anything else).
    Step Next(qint64 nowMs);
    // When an active master stops recording unless a renewal succeeds before (local ms).
    qint64 FenceAtMs() const { return lastRenewSentMs_ + delayMs_ - LeaseFenceMarginMs; }
    // When Next has something to do again (local ms).
    qint64 NextDueMs() const;

    // Outcomes. sentMs: when the statement was sent.
    void Renewed(qint64 sentMs, const LeaseSnapshot& seen);
    void RenewRefused(qint64 nowMs);
    void RenewFailed(qint64 nowMs);
    void Watched(qint64 nowMs, const LeaseSnapshot& seen);
    void WatchFailed(qint64 nowMs);
    void Took(qint64 sentMs, qint64 epoch);
    void TakeRefused(qint64 nowMs);
    // Released (or the release failed: it stepped down all the same).
    void Released(qint64 nowMs);
    // Something suggests the lease changed hands (a refused commit or task run): the next
    // step renews (or watches) at once instead of at its usual time.
    void LookNow()
    {
        nextRenewMs_ = 0;
        nextWatchMs_ = 0;
    }
    // The holder is to step down at its next step (hand-over asked, program stopping).
    void StepDown() { stepDown_ = true; }

private:
    void toStandby(qint64 nowMs);

    qint64 delayMs_;
    Role role_ = Role::Standby;
    qint64 epoch_ = 0;
    qint64 lastRenewSentMs_ = 0; // last renewal (or take) the server accepted
    qint64 nextRenewMs_ = 0;
    qint64 nextWatchMs_ = 0;     // 0: at once
    qint64 noTakeBeforeMs_ = 0;  // after stepping down, others get the first chance
    bool takeDue_ = false;
    bool stepDown_ = false;
};

} // namespace cvx
