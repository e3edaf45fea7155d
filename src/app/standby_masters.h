#pragma once
// This master's part among several on one PostgreSQL database: it keeps the recording
// lease on a connection of its own (so renewals do not wait behind the measurement
// writer), decides at every start whether this instance records or stands by as a
// client, guards the writer's commits with its epoch, and tells the shell when the role
// changed (takeover, lease lost, fenced, renewed again).

#include "store/lease_keeper.h"

#include <QString>

#include <functional>
#include <memory>

namespace cvx {

class TfDM;
class TimeService;
class Timer;
class TpSQLConnection;

class StandbyMasters {
public:
    StandbyMasters(TimeService& time, TfDM& dm, MasterIdentity me, qint64 failoverDelayMs);
    ~StandbyMasters();

    // Opens the lease's connection (a copy of the main one) and runs the lease's steps
    // until this master holds it or knows who does. False when the database did not
    // answer (error set): the caller records nothing then.
    bool Decide(QString* error);
    bool Active() const { return keeper_ && keeper_->role() == LeaseKeeper::Role::Active; }
    qint64 Epoch() const { return keeper_ ? keeper_->epoch() : 0; }
    const LeaseRow& Holder() const;
    const MasterIdentity& Identity() const { return me_; }
    // Points the writer's commits at the current epoch (or fences it on a standby).
    void GuardWriter();
    // Gives the lease back (stop, hand-over) and stops watching.
    void Stop();

    // Called from the event loop (never inside a lease statement) after a change of
    // role that needs the start sequence again: takeover, lease lost, back from a fence.
    std::function<void()> restartNeeded;
    // An active master that could not renew in time: it must stop recording now.
    std::function<void()> fenced;

private:
    void roleChanged(LeaseKeeper::Role from, LeaseKeeper::Role to);

    TimeService& time_;
    TfDM& dm_;
    MasterIdentity me_;
    qint64 delayMs_;
    std::unique_ptr<TpSQLConnection> connection_;
    std::unique_ptr<SqlLeaseStore> store_;
    std::unique_ptr<LeaseKeeper> keeper_;
    std::unique_ptr<Timer> restartTimer_;
    LeaseRow noHolder_;
    bool deciding_ = false;
    bool stopping_ = false;
};

// This computer's master: its name (ini OTHERS "MASTER_NAME", else host name and working
// folder, unique among the masters of one database), host, process, address and port.
MasterIdentity LocalMasterIdentity();

} // namespace cvx
