#include "store/lease_machine.h"

#include <algorithm>

namespace cvx {

LeaseMachine::Step LeaseMachine::Next(qint64 nowMs)
{
    // A renewal due now goes first: at the shortest delay the fence falls on the very
    // moment of the next renewal, and only a renewal that did not succeed may fence (its
    // failure moves the next try on, so the call after it fences).
    if (role_ == Role::Active && !stepDown_ && nowMs >= nextRenewMs_) {
        nextRenewMs_ = nowMs + LeaseRenewalMs;
        return Step::Renew;
    }
    if (role_ == Role::Active && nowMs >= FenceAtMs())
        role_ = Role::Fenced;
    switch (role_) {
    case Role::Active:
    case Role::Fenced:
        if (stepDown_)
            return Step::Release;
        if (nowMs >= nextRenewMs_) {
            nextRenewMs_ = nowMs + LeaseRenewalMs;
            return Step::Renew;
        }
        return Step::Wait;
    case Role::Standby:
        if (takeDue_ && nowMs >= noTakeBeforeMs_) {
            takeDue_ = false;
            return Step::Take;
        }
        if (nowMs >= nextWatchMs_) {
            nextWatchMs_ = nowMs + LeaseRenewalMs;
            return Step::Watch;
        }
        return Step::Wait;
    }
    return Step::Wait;
}

qint64 LeaseMachine::NextDueMs() const
{
    switch (role_) {
    case Role::Active:
        return std::min(nextRenewMs_, FenceAtMs());
    case Role::Fenced:
        return nextRenewMs_;
    case Role::Standby:
        return takeDue_ ? std::max(noTakeBeforeMs_, qint64(0)) : nextWatchMs_;
    }
    return nextWatchMs_;
}

void LeaseMachine::Renewed(qint64 sentMs, const LeaseSnapshot& seen)
{
    if (role_ == Role::Standby)
        return; // a late answer to a lease already given up
    role_ = Role::Active;
    lastRenewSentMs_ = std::max(lastRenewSentMs_, sentMs);
    if (seen.row.handOver)
        stepDown_ = true;
}

void LeaseMachine::RenewRefused(qint64 nowMs) { toStandby(nowMs); }

void LeaseMachine::RenewFailed(qint64 nowMs)
{
    // Try again soon; fencing follows from the time alone.
    nextRenewMs_ = std::min(nextRenewMs_, nowMs + 1000);
}

void LeaseMachine::Watched(qint64 nowMs, const LeaseSnapshot& seen)
{
    if (role_ != Role::Standby)
        return;
    if (LeaseFree(seen, delayMs_)) {
        takeDue_ = true;
        return;
    }
    // Look again when it would expire if not renewed meanwhile (the server's age of the
    // lease counted on with this computer's clock), or after the usual interval. While
    // a hand-over is asked the holder gives the lease back at its next renewal: look
    // often, so that the planned gap stays short.
    const qint64 expiresIn = std::max<qint64>(0, delayMs_ - seen.ageMs()) + 50;
    nextWatchMs_ = nowMs + std::min(seen.row.handOver ? HandOverWatchMs : LeaseRenewalMs, expiresIn);
}

void LeaseMachine::WatchFailed(qint64 nowMs) { nextWatchMs_ = std::min(nextWatchMs_, nowMs + 1000); }

void LeaseMachine::Took(qint64 sentMs, qint64 epoch)
{
    role_ = Role::Active;
    epoch_ = epoch;
    lastRenewSentMs_ = sentMs;
    nextRenewMs_ = sentMs + LeaseRenewalMs;
    takeDue_ = false;
    stepDown_ = false;
}

void LeaseMachine::TakeRefused(qint64 nowMs)
{
    takeDue_ = false;
    nextWatchMs_ = nowMs; // see who has it now
}

void LeaseMachine::Released(qint64 nowMs)
{
    toStandby(nowMs);
    noTakeBeforeMs_ = nowMs + delayMs_;
}

void LeaseMachine::toStandby(qint64 nowMs)
{
    role_ = Role::Standby;
    stepDown_ = false;
    takeDue_ = false;
    nextWatchMs_ = nowMs + LeaseRenewalMs;
}

} // namespace cvx
