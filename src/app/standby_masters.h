#pragma once
// This master's part among several on one PostgreSQL database: it keeps the recording
// lease on a connection of its own (so renewals do not wait behind the measurement
// writer), decides at every start whether this instance records or stands by as a
// client, guards the writer's commits with its epoch, and tells the shell when the role
// changed (takeover, lease lost, fenced, renewed again).

#include "store/lease_keeper.h"

#include <QDateTime>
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
    // On a standby: hands what its spool kept (from a time it recorded) to the holder
    // through the database; tried again at every renewal period until it is empty.
    void HandOverSpool();
    // Whether a task may run now, recording the run under the current epoch.
    bool TaskRunAllowed(qint64 epoch, int taskId, int eventId, QString* why);
    // The holder: stores the rows stale masters handed over (at once; a renewal that
    // sees some waiting calls it too).
    void StoreHandedOver();
    // Who records and who stands by, with their last contact, as the last lease
    // statement saw it (one line for the title, the info panel, the status pages and
    // the service status).
    QString MastersLine() const;
    // The lease as last seen and the standbys, for display (one read on the lease's
    // connection; false when the database did not answer).
    bool ReadMasters(LeaseSnapshot* lease, QList<StandbyRow>* standbys, QString* error);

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
    std::unique_ptr<Timer> stepTimer_;     // looks at the lease at once, from the event loop
    std::unique_ptr<Timer> handOverTimer_; // a standby's spool, again until it is empty
    std::unique_ptr<Timer> storeTimer_;    // the holder stores what was handed over
    LeaseRow noHolder_;
    // When this master last lost its right to record, by its own clock (its fence, or the
    // moment it found the lease gone, whichever came first); invalid: not in this run.
    QDateTime recordedUntil_;
    bool deciding_ = false;
    bool restarting_ = false; // a restart's own look at the lease (Decide)
    bool stopping_ = false;
};

// The line above for one statement's view of the lease.
QString MastersLine(const LeaseSnapshot& seen);

// This computer's master: its name (ini OTHERS "MASTER_NAME", else host name and working
// folder, unique among the masters of one database), host, process, address and port.
MasterIdentity LocalMasterIdentity();

} // namespace cvx
