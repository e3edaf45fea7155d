#pragma once
// Keeps this master's part of the recording lease going on the event loop: renews it
// while it records, watches it while it waits, takes it when it is free, and says when
// the master must start or stop recording. The statements go through a LeaseStore (the
// database, or a fake in tests); the decisions are the LeaseMachine's.

#include "store/lease_machine.h"
#include "store/master_lease.h"

#include <functional>
#include <memory>

namespace cvx {

class TimeService;
class Timer;
class TpSQLConnection;

class LeaseStore {
public:
    virtual ~LeaseStore() = default;
    virtual LeaseOutcome Renew(const MasterIdentity& me, qint64 epoch, LeaseSnapshot* seen, QString* error) = 0;
    virtual LeaseOutcome Watch(const MasterIdentity& me, LeaseSnapshot* seen, QString* error) = 0;
    virtual LeaseOutcome Take(const MasterIdentity& me, qint64 failoverDelayMs, qint64* epoch, QString* error) = 0;
    virtual LeaseOutcome Release(const MasterIdentity& me, qint64 epoch, QString* error) = 0;
};

// The statements of master_lease.h on one connection.
class SqlLeaseStore : public LeaseStore {
public:
    explicit SqlLeaseStore(TpSQLConnection& connection) : c_(connection) {}
    LeaseOutcome Renew(const MasterIdentity& me, qint64 epoch, LeaseSnapshot* seen, QString* error) override;
    LeaseOutcome Watch(const MasterIdentity& me, LeaseSnapshot* seen, QString* error) override;
    LeaseOutcome Take(const MasterIdentity& me, qint64 failoverDelayMs, qint64* epoch, QString* error) override;
    LeaseOutcome Release(const MasterIdentity& me, qint64 epoch, QString* error) override;

private:
    // A statement that failed may have lost the session (the server restarted or ended
    // it): the next one opens the connection again first.
    bool ready(QString* error);
    LeaseOutcome noted(LeaseOutcome o);

    TpSQLConnection& c_;
    bool reopen_ = false;
};

class LeaseKeeper {
public:
    using Role = LeaseMachine::Role;

    LeaseKeeper(TimeService& time, LeaseStore& store, MasterIdentity me, qint64 failoverDelayMs);
    ~LeaseKeeper();

    // The first step runs at once (from the event loop).
    void Start();
    // Stops the timer; a holder gives the lease back first.
    void Stop();
    // The holder steps down at once and lets a standby take over.
    void HandOver();
    // Runs what is due now (the timer does this; tests may call it).
    void Step();
    // Renews (or watches) at once: someone else may hold the lease by now.
    void LookNow();

    Role role() const { return machine_.role(); }
    qint64 epoch() const { return machine_.epoch(); }
    const MasterIdentity& identity() const { return me_; }
    // The lease as last seen (holder, address of the active master).
    const LeaseSnapshot& lastSeen() const { return seen_; }
    const LeaseMachine& machine() const { return machine_; }

    // Told after every change of role (Active: recording may start under epoch()).
    std::function<void(Role from, Role to)> onRoleChanged;
    // Told when another master is seen to hold the lease (or nobody does).
    std::function<void(const LeaseRow& holder)> onHolderSeen;
    // Told after every renewal that succeeded, with what it saw.
    std::function<void(const LeaseSnapshot& seen)> onRenewed;
    // A statement failed (error text); told once per run of failures.
    std::function<void(const QString& error)> onStoreError;

private:
    void arm();
    void noteRole(Role before);
    void noteHolder(const LeaseSnapshot& seen);
    void noteError(bool failed, const QString& error);

    TimeService& time_;
    LeaseStore& store_;
    MasterIdentity me_;
    LeaseMachine machine_;
    std::unique_ptr<Timer> timer_;
    LeaseSnapshot seen_;
    QString lastHolderKey_;
    bool failing_ = false;
    bool running_ = false;
};

} // namespace cvx
