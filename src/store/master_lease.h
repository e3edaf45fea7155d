#pragma once
// The recording lease of several masters on one server database. One row of
// Master_lease names the master that records (holder, computer, process, its address for
// clients) under an epoch that grows by one at every takeover; the holder renews it
// every five seconds. Every time in these tables is the database server's clock (ms
// since 1970): no computer's clock is ever compared with another's. Masters that wait
// report themselves in Master_standby; every change of holder is appended to
// Master_lease_log in the transaction that made it.
//
// A local database file belongs to one computer: it never has standby masters.

#include <QList>
#include <QString>

namespace cvx {

class TpSQLConnection;
struct AuditActor;

inline const QString LeaseVersionKey = QStringLiteral("Lease_Version");
inline constexpr int CurrentLeaseVersion = 2;

// Global_settings: several masters share the database (boolean), and how long the lease
// may go unrenewed before a standby takes it (seconds).
inline const QString StandbyMastersSetting = QStringLiteral("Standby_masters");
inline const QString FailoverDelaySetting = QStringLiteral("Failover_delay_s");
inline constexpr int DefaultFailoverDelayS = 20;
inline constexpr int MinFailoverDelayS = 10;
inline constexpr int MaxFailoverDelayS = 900;
inline constexpr qint64 LeaseRenewalMs = 5000;
// An active master stops this long before a standby may take its lease.
inline constexpr qint64 LeaseFenceMarginMs = 5000;

// The delay a stored text asks for, within its bounds (default when empty or not a number).
int FailoverDelaySeconds(const QString& stored);

// Who a master is.
struct MasterIdentity {
    QString name;       // unique among the masters of the database
    QString computer;   // host name
    qint64 process = 0; // process id
    QString address;    // where its clients reach it
    int port = 0;
};

struct LeaseRow {
    QString holder;     // empty: nobody holds it (new, or handed back)
    QString computer;
    qint64 process = 0;
    QString address;
    int port = 0;
    qint64 epoch = 0;
    qint64 renewedMs = 0; // server clock
    bool handOver = false;
    bool heldBy(const MasterIdentity& m) const
    {
        return !holder.isEmpty() && holder == m.name && computer == m.computer && process == m.process;
    }
};

struct StandbyRow {
    QString name, computer, address;
    qint64 process = 0;
    int port = 0;
    qint64 seenMs = 0;
};

// The row as one statement saw it, with the server's clock of that statement.
struct LeaseSnapshot {
    LeaseRow row;
    qint64 serverNowMs = 0;
    // Rows a stale master handed over and the holder has not stored yet.
    qint64 handedOverRows = 0;
    // The masters standing by, with their last contact (server clock), by name.
    QList<StandbyRow> standbys;
    qint64 ageMs() const { return serverNowMs - row.renewedMs; }
};

// Whether a standby may take the lease it sees: nobody holds it, or its holder has not
// renewed it for the delay (both by the server's clock).
bool LeaseFree(const LeaseSnapshot& seen, qint64 failoverDelayMs);

enum class LeaseOutcome {
    Done,    // the statement did what was asked
    Refused, // the lease is not (or no longer) this master's / not free
    Failed,  // the database did not answer or refused the statement (error set)
};

// Creates the tables and the one lease row (the additions' upgrade step).
bool CreateLeaseTables(TpSQLConnection& connection);
// Second step: Task_run (every task run, under the epoch it ran in) and Master_handover
// (rows a stale master's spool hands to the holder).
bool CreateLeaseRunTables(TpSQLConnection& connection);

// The statements below need a server database.
//
// One statement: renews the lease if it is still held by me under epoch. Refused when
// someone else holds it (seen then holds what the row says now, when it could be read).
// seen->row.handOver tells the holder to step down.
LeaseOutcome RenewLease(TpSQLConnection& connection, const MasterIdentity& me, qint64 epoch, LeaseSnapshot* seen,
                        QString* error);
// One statement: a standby notes that it is there and reads the lease.
LeaseOutcome WatchLease(TpSQLConnection& connection, const MasterIdentity& me, LeaseSnapshot* seen, QString* error);
// One transaction: locks the row, takes it when free, raises the epoch, logs the change.
// Refused when it is not free (another standby was faster, or the holder renewed).
LeaseOutcome TakeLease(TpSQLConnection& connection, const MasterIdentity& me, qint64 failoverDelayMs,
                       qint64* newEpoch, QString* error);
// The holder gives the lease back (hand-over, stop): a standby may take it at once.
LeaseOutcome ReleaseLease(TpSQLConnection& connection, const MasterIdentity& me, qint64 epoch, QString* error);
// Inside the caller's open transaction, before its commit: Done when epoch is still the
// current one. The row stays share-locked to the commit, so no takeover can come between.
LeaseOutcome CheckLeaseEpoch(TpSQLConnection& connection, qint64 epoch, QString* error);
// One transaction on its own: records that taskId runs for eventId under epoch, only when
// epoch is still the current one (checked in the same transaction, row share-locked).
// Refused: another master records now, and the task must not run.
LeaseOutcome RecordTaskRun(TpSQLConnection& connection, const MasterIdentity& me, qint64 epoch, int taskId,
                           int eventId, QString* error);
// The holder, on the writer's connection with nothing of its own uncommitted: stores the
// rows stale masters handed over that have no row of the same sensor, type and moment
// (nor id) yet, and empties the hand-over table, in one transaction guarded by epoch.
LeaseOutcome StoreHandedOverRows(TpSQLConnection& connection, qint64 epoch, qint64* stored, qint64* skipped,
                                 QString* error);
// The lease and the standbys, for display.
bool ReadLease(TpSQLConnection& connection, LeaseSnapshot* lease, QList<StandbyRow>* standbys, QString* error);
// Asks the holder to step down at its next renewal; recorded in the audit trail.
LeaseOutcome RequestHandOver(TpSQLConnection& connection, const AuditActor& actor, QString* error);

// One recorded task run.
struct TaskRun {
    qint64 epoch = 0;
    QString holder;
    int taskId = 0;
    int eventId = 0;
    qint64 atMs = 0; // server clock
};
bool ReadTaskRuns(TpSQLConnection& connection, QList<TaskRun>* runs, QString* error);

// One logged change of holder.
struct LeaseChange {
    qint64 epoch = 0;
    QString holder; // empty: given back
    QString computer;
    qint64 process = 0;
    qint64 atMs = 0;
    QString kind;   // "take", "release"
};
bool ReadLeaseLog(TpSQLConnection& connection, QList<LeaseChange>* changes, QString* error);

} // namespace cvx
