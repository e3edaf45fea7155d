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

#include <QDateTime>
#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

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

    // Runs inside every write transaction right before its commit; false refuses that
    // commit. *stale says the refusal is for good (another master records now): the
    // rows then go to the spool and nothing is written until SetFenced(false).
    void SetCommitGuard(std::function<bool(QString* error, bool* stale)> guard) { guard_ = std::move(guard); }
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

    void journal(Op op);
    void armCommit();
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
    TpSQLCommand& chunkCommand(int kind, int rows);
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
    std::unique_ptr<TpSQLCommand> cmdAddWithId_;
    std::unique_ptr<TpSQLCommand> cmdUpdate_;
    std::unique_ptr<TpSQLCommand> cmdUpdate2_;
    std::map<int, std::unique_ptr<TpSQLCommand>> chunkInsert_;
    std::map<int, std::unique_ptr<TpSQLCommand>> chunkUpdate_;
    std::map<int, std::unique_ptr<TpSQLCommand>> chunkInsertSkip_;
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
    std::function<bool(QString*, bool*)> guard_;
    std::function<void(const QString&)> onStale_;
    bool guardPasses(QString* error);
    void refuseStale(const QString& error);
    bool inFailure_ = false;
    QString lastCode_;
    std::vector<Op> journal_;
    std::map<qint64, size_t> byId_;      // id -> journal index
    std::map<int, qint64> pointers_;     // probe_type id -> Last_RecID, not yet committed
    std::unique_ptr<TpSQLCommand> cmdPointer_;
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
