#pragma once
// Measurement writes, written behind. A write gets its Measure_id at once (the local
// file counts on from the table's largest id under its write lock; PostgreSQL hands out
// blocks of its sequence) and is kept in a journal; the journal is written in one
// transaction by a short timer, when it is full, or before any other statement uses
// the connection. A write counts as stored only when that transaction has committed:
// commit observers are told then.
//
// Nothing is dropped on a failure: the journal keeps every write, in order, with the id
// it was given, and is written again (same ids) when the connection is back. Writes
// that arrive meanwhile join it. Updates of a row still in the journal merge into it.
//
// With a spool attached the journal is only the spool's front: when a commit fails,
// the journal goes to the spool at once, and writes made while the database is away go
// there too, synced at least once a second. When the connection is back the spool is
// written oldest first in batches of their own, each acknowledged to the spool after
// its commit, while live writes go on in their usual short commits between batches.
// Updates of a row that still waits in the spool, and data-logger records (whose
// record pointer must not overtake older rows), are spooled behind it.
//
// With a thread of its own (SetOwnThread) the journal stays on the event loop, but each
// closed batch is written and committed by one thread with a connection of its own, one
// batch at a time, in order; the result comes back to the event loop, where the commit
// observers are told in the batches' order. Anyone else's statement on the main
// connection first waits for the batch in flight (the connection's barrier), so rows and
// what is written after them keep their order. The local file's ids then come from the
// writer's own counter, checked against the table's largest id at the start of each of
// the thread's transactions; the write lock is held by the thread only while it writes.
// Recovery (replaying the journal after a failure, writing out the spool) stays on the
// main connection.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QObject;

namespace cvx {

class Timer;
class TimeService;
class TpSQLConnection;
class TpSQLCommand;
class TpSQLQuery;
class MeasureSpool;
struct SpoolRecord;

struct CommittedWrite {
    qint64 id = 0;
    QString storedValue;
    bool insert = false;
};

class MeasureWriter {
public:
    MeasureWriter(TpSQLConnection& connection, TimeService& time);
    ~MeasureWriter();

    // Milliseconds between the first write of a batch and its commit (0: when control
    // returns to the event loop).
    void SetCommitDelayMs(int ms) { commitDelayMs_ = ms; }
    int CommitDelayMs() const { return commitDelayMs_; }
    // A batch this large commits at once.
    void SetMaxBatchWrites(int n) { maxBatch_ = qMax(1, n); }
    // Writes kept while the database is unreachable; beyond it new rows are refused.
    void SetJournalLimit(int n) { journalLimit_ = qMax(1, n); }
    // Database password: with it, values are stored enciphered under password + id.
    void SetPassword(const QString& password) { password_ = password; }

    // Called with the catalogue key of the failed operation and the error text, after
    // the transaction was rolled back; the data module logs and resets the connection.
    void SetFailureHandler(std::function<void(const char* key, const QString& error)> handler)
    {
        onFailure_ = std::move(handler);
    }
    int AddCommitObserver(std::function<void(const QList<CommittedWrite>&)> observer);
    void RemoveCommitObserver(int handle);

    // The new row's id; 0 when no id could be given now (the write is journaled and gets
    // one when it is written) or the journal is full. With encipher (and a password)
    // only the value enciphered under password + id is ever written.
    qint64 Add(const QString& valueText, int probeId, int measureTypeCode, const QDateTime& time,
               bool encipher = false);
    void Update(qint64 id, const QString& valueText, int measureTypeCode, int probeId, const QDateTime* time);

    // The identifier of the last data-logger record stored for an interface
    // (probe_type.Last_RecID). It is written in the same transaction as the rows written
    // before it, so after a crash the database never claims a record whose rows are
    // missing, nor misses one whose rows are there.
    void SetRecordPointer(int probeTypeId, qint64 lastRecId);
    // Writes between Begin and End always commit in one transaction: a full batch
    // waits for the end of the group.
    void BeginGroup() { ++groupDepth_; }
    void EndGroup();
    // Writes and commits the journal now. True when nothing remains unstored.
    bool Flush();
    // The connection was opened again: writes the journal. True when it is empty after.
    bool Replay();
    // Called after every (re)open of the connection: forgets what belonged to the old
    // session (open transaction, prepared statements, unused ids), then replays.
    bool ConnectionOpened();

    // The durable spool (owned by the caller; null: the journal lives in memory only).
    void SetSpool(MeasureSpool* spool);
    MeasureSpool* Spool() const { return spool_; }
    // Spooled records written per batch, and the pause between batches (ms).
    void SetDrainBatch(int records) { drainBatch_ = qMax(1, records); }
    void SetDrainPauseMs(int ms) { drainPauseMs_ = qMax(0, ms); }
    // Called when the spool has been written out after the connection came back.
    void SetDrainedHandler(std::function<void(qint64 records)> handler) { onDrained_ = std::move(handler); }
    bool Draining() const;
    // Moves what the journal holds into the spool and syncs it (before a stop).
    bool SpoolJournal();

    // Offline: there is no database to write to (a start from the installation snapshot);
    // every write goes to the spool and nothing is tried until it is switched off and
    // the connection opens.
    void SetOffline(bool offline);
    bool Offline() const { return offline_; }

    // Runs inside every write transaction right before its commit, on the connection of
    // that transaction (the writer thread's own, or the main connection while the journal
    // is replayed or the spool written out); false refuses that commit. *stale says the
    // refusal is for good (another master records now): the rows then go to the spool
    // and nothing is written until SetFenced(false).
    using CommitGuard = std::function<bool(TpSQLConnection& connection, QString* error, bool* stale)>;
    void SetCommitGuard(CommitGuard guard) { guard_ = std::move(guard); }
    // A guard that looks at the main connection only (it must not be used with a thread).
    void SetCommitGuard(std::function<bool(QString* error, bool* stale)> guard);

    // Writes and commits the batches on a thread of its own, with a clone of the main
    // connection (see above). Switched on before the first write.
    void SetOwnThread(bool on);
    bool OwnThread() const { return threaded_; }
    // Runs on the writer's thread after each of its commits, with its connection (the
    // local file's log is rewound there, between two transactions).
    void SetThreadCommitHook(std::function<void(TpSQLConnection&)> hook) { threadCommitHook_ = std::move(hook); }
    // Runs on the event loop when the thread has committed its first batch on a
    // connection it opened, before it is given the next one (the thread is idle).
    void SetThreadConnectionHook(std::function<void(TpSQLConnection&)> hook)
    {
        threadConnectionHook_ = std::move(hook);
    }
    // Waits for the batch the thread writes and takes its result. False when it failed
    // (its rows are back in the journal, or in the spool).
    bool WaitForThread();
    // Waits for the thread and lets it close its connection (the main connection is
    // closing); the next batch opens a new one.
    void CloseThreadConnection();
    // Told once when a commit was refused as stale (after the rows went to the spool).
    void SetStaleHandler(std::function<void(const QString& error)> handler) { onStale_ = std::move(handler); }
    // Fenced: this master may not write; every write goes to the spool. Unfenced, what
    // the spool holds is written again (under the guard).
    void SetFenced(bool fenced);
    bool Fenced() const { return fenced_; }

    bool Broken() const { return broken_; }
    int UncommittedWrites() const;
    qint64 CommittedWrites() const { return committedTotal_; }
    int DroppedWrites() const;

    // Longest time one write or one commit took (ms), for supervision and benchmarks.
    qint64 LongestWriteMs() const { return longestWriteMs_; }
    qint64 LongestCommitMs() const { return longestCommitMs_; }
    qint64 Commits() const { return commits_; }
    // Commits that held the event loop for 50 ms or more.
    qint64 SlowCommits() const { return slowCommits_; }
    void ResetStatistics();

private:
    struct Op {
        bool insert = false;
        qint64 id = 0;           // 0: not given an id yet
        QString value;           // as stored; plain while needsCipher
        bool needsCipher = false;
        int probeId = 0;
        int measureTypeCode = 0;
        QDateTime time;
        bool hasTime = false;
    };

    struct Statements;
    struct Batch;
    struct Worker;

    void journal(Op op);
    void armCommit();
    bool collect();
    void collectIfDone();
    bool threadable() const;
    void handOver();
    void stopWorker();
    bool readLocalTop(QString* error);
    static void runBatch(Worker& w, Batch& b);
    static bool writeOps(TpSQLConnection& c, Statements& st, bool postgres, const std::vector<Op>& ops, bool rowByRow,
                         QString* error, QString* code, int* failedOp);
    bool allocateId(qint64* id, QString* error);
    bool beginWrite(QString* error);
    bool writeJournal(bool rowByRow, QString* error, int* failedOp);
    bool writeChunked(QString* error);
    bool writeRowByRow(QString* error, int* failedOp);
    void finishCommitted();
    void fail(const char* key, const QString& error);
    bool commit();
    void notify(const QList<CommittedWrite>& writes);
    void prepareCommands();
    bool lastErrorPermanent() const;
    void rollback();
    bool toSpool(const Op& op) const;
    void spoolOp(const Op& op);
    void armSpoolSync();
    void armDrain();
    void drainStep();
    void finishDrain();
    bool writeDrainBatch(std::vector<SpoolRecord>& batch, bool oneByOne, QString* error);
    bool assignIds(std::vector<SpoolRecord>& batch, QString* error);
    bool reserveIds(size_t n, QString* error);
    bool copyDrainRows(const std::vector<SpoolRecord>& batch, QString* error);

    TpSQLConnection& c_;
    TimeService& time_;
    std::unique_ptr<Timer> commitTimer_;
    std::unique_ptr<Statements> st_;  // the main connection's
    std::unique_ptr<TpSQLQuery> idBlock_;
    bool prepared_ = false;
    bool postgres_ = false;
    QString sequence_;           // PostgreSQL: the sequence of Measure_id (empty: none)
    std::deque<qint64> freeIds_; // PostgreSQL: ids handed out by the sequence, not used yet
    bool txOpen_ = false;        // a write transaction is open on the connection
    qint64 nextLocalId_ = 0;     // next id while the write lock is held (or without a sequence)
    bool counterValid_ = false;
    qint64 highestGiven_ = 0;    // ids are never given twice
    bool broken_ = false;
    bool offline_ = false;
    bool fenced_ = false;
    bool staleRefused_ = false; // the guard refused the last commit for good
    CommitGuard guard_;
    bool threaded_ = false;
    std::function<void(TpSQLConnection&)> threadCommitHook_;
    std::function<void(TpSQLConnection&)> threadConnectionHook_;
    std::unique_ptr<Worker> worker_;
    std::unique_ptr<Batch> inFlight_;   // handed to the thread, its result not yet taken
    int inFlightWrites_ = 0;
    bool commitWanted_ = false;         // a commit fell due while a batch was in flight
    int connectionGeneration_ = 0;      // the main connection's session
    int threadGeneration_ = -1;         // the session the thread's connection was cloned in
    int threadIdleMs_ = 0;              // the idle-in-transaction limit it was cloned with
    std::unique_ptr<QObject> receiver_; // the thread's results come back through its queue
    std::function<void(const QString&)> onStale_;
    bool guardPasses(QString* error);
    void refuseStale(const QString& error);
    bool inFailure_ = false;
    QString lastCode_;
    std::vector<Op> journal_;
    // id -> journal index. Open addressing: a master merges an update into the journal
    // for nearly every value it measures, and a tree node per row was a good part of
    // the event loop's allocations.
    QHash<qint64, size_t> byId_;
    std::vector<Op> spareOps_;           // a written batch's array, kept for the next journal
    std::map<int, qint64> pointers_;     // probe_type id -> Last_RecID, not yet committed
    int groupDepth_ = 0;
    int commitDelayMs_ = 20;
    int maxBatch_ = 1000;
    int journalLimit_ = 1'000'000;
    QString password_;
    std::function<void(const char*, const QString&)> onFailure_;
    std::map<int, std::function<void(const QList<CommittedWrite>&)>> observers_;
    int nextObserver_ = 1;
    qint64 committedTotal_ = 0;
    int dropped_ = 0;
    bool fullLogged_ = false;
    qint64 longestWriteMs_ = 0;
    qint64 longestCommitMs_ = 0;
    qint64 commits_ = 0;
    qint64 slowCommits_ = 0;
    MeasureSpool* spool_ = nullptr;
    std::unique_ptr<Timer> spoolTimer_;
    std::unique_ptr<Timer> drainTimer_;
    std::unique_ptr<TpSQLCommand> cmdInsertSkip_;
    bool stageReady_ = false;    // PostgreSQL: this session has its staging table
    int drainBatch_ = 20000;
    int drainPauseMs_ = 1;
    qint64 drainedRecords_ = 0;
    qint64 drainStartTick_ = 0;
    std::function<void(qint64)> onDrained_;
};

} // namespace cvx
