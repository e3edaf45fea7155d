/*
 * Buffers measurement inserts, updates and record pointers in an in-memory journal and commits
 * them in batches: on the event loop over the main connection, or handed to a worker thread that
 * writes over its own cloned connection. When the database is away, the writer is fenced, or a
 * commit fails, the writer becomes broken and moves the journal into the MeasureSpool. After a
 * reconnection, Replay writes what is left in memory, and then drainStep moves the spool into the
 * database oldest first, acknowledging each committed batch. Ids come from a PostgreSQL sequence
 * in blocks, or from a counter that continues after the table's largest id. A batch in flight on
 * the thread must be collected before the event loop touches the journal, the transaction or the
 * counter again.
 */
#include "store/measure_writer.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/measure_cipher.h"
#include "store/measure_spool.h"
#include "store/pg_session.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QElapsedTimer>
#include <QObject>

#include <limits>

namespace cvx {

namespace {

// Number of sequence values fetched in one round trip when allocateId finds freeIds_ empty.
constexpr int IdBlock = 256;
// Largest row count of one chunked PostgreSQL statement; paramName's table and the halving in
// writeOps are both sized by it.
constexpr int MaxChunk = 128;
// Passed as a negative cache_size, which SQLite reads as a size in KiB, so the cache is 64 MiB.
constexpr int WriterCacheKiB = 64 * 1024;

// Parameter names of row k of a chunked statement, made once.
const QString& paramName(char field, int k)
{
    // Built once, on the first call; a function-local static is initialised thread-safely, so the
    // worker thread's writeOps may call this too.
    static const auto names = [] {
        std::map<char, std::vector<QString>> m;
        // One name per field letter and row; for example, paramName('v', 3) is "v3", matching the
        // ":v3" placeholder that Statements::chunk writes for row 3.
        for (char f : {'i', 'v', 'p', 'm', 'd'})
            for (int j = 0; j < MaxChunk; ++j)
                m[f].push_back(QString(QLatin1Char(f)) + QString::number(j));
        return m;
    }();
    // k must be below MaxChunk; at() throws for a field letter outside the five built above.
    return names.at(field)[size_t(k)];
}

} // namespace

MeasureWriter::MeasureWriter(TpSQLConnection& connection, TimeService& time) : c_(connection), time_(time)
{
    // armCommit starts this timer with commitDelayMs_, so the 0 given here is not the delay that
    // is used.
    commitTimer_ = time_.createTimer(0, true, [this] { commit(); });
    // What waits in memory for the spool reaches the disk within a second.
    spoolTimer_ = time_.createTimer(1000, true, [this] {
        if (!spool_)
            return;
        // A refused Sync leaves the records queued in the spool, so the timer is armed again.
        // After a good sync, a drain starts only when the writer is not broken or offline;
        // otherwise Replay arms it later.
        if (!spool_->Sync()) {
            armSpoolSync(); // the disk refused: try again
            return;
        }
        // What had to wait for the disk can go to the database now.
        if (!broken_ && !offline_ && c_.Connected())
            armDrain();
    });
    // armDrain starts this timer with drainPauseMs_; each firing writes one spool batch, and
    // drainStep arms it again while records remain.
    drainTimer_ = time_.createTimer(0, true, [this] { drainStep(); });
}

void MeasureWriter::SetSpool(MeasureSpool* spool)
{
    spool_ = spool;
    // Ids given in an earlier run and still waiting in the spool must not be given again:
    // readLocalTop counts on from the larger of the table's top id and highestGiven_.
    if (spool_)
        highestGiven_ = qMax(highestGiven_, spool_->HighestId());
}

void MeasureWriter::SetOffline(bool offline)
{
    // A batch in flight comes back first, so that on failure its ops rejoin the journal before it
    // is spooled. Going back online only clears the flag; the writer stays broken until Replay.
    collect();
    offline_ = offline;
    if (offline_) {
        commitTimer_->stop();
        drainTimer_->stop();
        rollback();
        broken_ = true;
        SpoolJournal();
    }
}

void MeasureWriter::SetFenced(bool fenced)
{
    collect();
    // Collecting comes before the early return, so a batch in flight is always settled, even when
    // the state does not change.
    if (fenced == fenced_)
        return;
    fenced_ = fenced;
    if (fenced_) {
        commitTimer_->stop();
        drainTimer_->stop();
        rollback();
        broken_ = true;
        SpoolJournal();
        return;
    }
    // Lifting the fence replays at once only on a live connection; otherwise ConnectionOpened
    // replays later.
    if (c_.Connected())
        Replay();
}

// Runs the commit guard on the main connection. On refusal it records whether the refusal was for
// staleness, which fail and Replay turn into a fence, and it clears lastCode_ so
// lastErrorPermanent reports false.
bool MeasureWriter::guardPasses(QString* error)
{
    if (!guard_)
        return true;
    bool stale = false;
    if (guard_(c_, error, &stale))
        return true;
    staleRefused_ = stale;
    lastCode_.clear(); // not the rows' fault: never retried one by one
    return false;
}

void MeasureWriter::refuseStale(const QString& error)
{
    // Cleared first, so that a later failure is not taken for the same stale refusal again.
    staleRefused_ = false;
    LogLine(Fmt("errStaleMasterRefused", error), true);
    SetFenced(true);
    if (onStale_)
        onStale_(error);
}

// True while the spool holds unacknowledged records and the writer is healthy enough to drain
// them.
bool MeasureWriter::Draining() const { return spool_ && !broken_ && spool_->HasPending(); }

int MeasureWriter::UncommittedWrites() const
{
    // Counts the journal, the batch on the thread and the spool's unacknowledged records.
    return int(journal_.size()) + inFlightWrites_ + (spool_ ? int(spool_->PendingRecords()) : 0);
}

int MeasureWriter::DroppedWrites() const { return dropped_ + (spool_ ? int(spool_->Dropped()) : 0); }

// Decides whether a live op joins the spool instead of the journal, so that nothing overtakes
// older spooled writes. When broken, everything is spooled; with an empty spool, nothing is.
// Otherwise only ops inside a group go there, plus updates of rows the spool holds. Example: row
// 500 was spooled while the database was away; after the reconnection, Update(500) is spooled so
// the drain writes it after its insert.
bool MeasureWriter::toSpool(const Op& op) const
{
    if (!spool_ || !spool_->IsOpen())
        return false;
    if (broken_)
        return true;
    if (!spool_->HasPending())
        return false;
    // A logger record's rows stay behind the older rows of the spool, as its pointer does;
    // an update follows its row.
    return groupDepth_ > 0 || (!op.insert && spool_->HoldsId(op.id));
}

// An Op without hasTime leaves the record's time invalid, which the drain reads as "keep the row's
// time".
void MeasureWriter::spoolOp(const Op& op)
{
    SpoolRecord r;
    r.kind = op.insert ? SpoolRecord::Insert : SpoolRecord::Update;
    r.id = op.id;
    r.probeId = op.probeId;
    r.measureTypeCode = op.measureTypeCode;
    if (op.hasTime)
        r.time = op.time;
    r.needsCipher = op.needsCipher;
    r.value = op.value;
    spool_->Append(std::move(r));
    armSpoolSync();
}

void MeasureWriter::armSpoolSync()
{
    // A running timer is not restarted, so a stream of appends cannot push the sync past a second.
    if (!spoolTimer_->isActive())
        spoolTimer_->start(1000);
}

// Moves the journal and then the pointers into the spool and syncs them. Ops that never got an id
// keep id 0 and needsCipher, and the drain gives both later. Without an open spool, nothing moves,
// and the result is true only when nothing waits in memory.
bool MeasureWriter::SpoolJournal()
{
    collect();
    if (!spool_ || !spool_->IsOpen())
        return journal_.empty() && pointers_.empty();
    for (const Op& op : journal_)
        spoolOp(op);
    for (const auto& [probeTypeId, recId] : pointers_) {
        SpoolRecord r;
        r.kind = SpoolRecord::Pointer;
        r.probeId = probeTypeId;
        r.id = recId;
        spool_->Append(std::move(r));
    }
    journal_.clear();
    byId_.clear();
    pointers_.clear();
    return spool_->Sync();
}

MeasureWriter::~MeasureWriter()
{
    // stopWorker lets a batch the thread is writing finish before the thread exits.
    stopWorker();
}

// Wraps the two-argument guard in the connection-taking form, ignoring the connection, so the same
// guard serves guardPasses on the main connection and runBatch on the thread's. An empty function
// removes the guard.
void MeasureWriter::SetCommitGuard(std::function<bool(QString* error, bool* stale)> guard)
{
    if (!guard) {
        guard_ = {};
        return;
    }
    guard_ = [g = std::move(guard)](TpSQLConnection&, QString* error, bool* stale) { return g(error, stale); };
}

int MeasureWriter::AddCommitObserver(std::function<void(const QList<CommittedWrite>&)> observer)
{
    // Handles come from a counter that only rises, so a removed handle is never handed out again.
    const int h = nextObserver_++;
    observers_[h] = std::move(observer);
    return h;
}

void MeasureWriter::RemoveCommitObserver(int handle) { observers_.erase(handle); }

void MeasureWriter::ResetStatistics()
{
    longestWriteMs_ = 0;
    longestCommitMs_ = 0;
    commits_ = 0;
    slowCommits_ = 0;
}

// The statements of one connection's writes, prepared once per session.
struct MeasureWriter::Statements {
    TpSQLConnection* c = nullptr;
    // Single-row statements, used by row-by-row writes, by the thread on SQLite and by the drain.
    std::unique_ptr<TpSQLCommand> add, update, update2, pointer;
    // Chunked statements keyed by row count, built on first use by chunk().
    std::map<int, std::unique_ptr<TpSQLCommand>> chunkInsert, chunkUpdate, chunkInsertSkip;

    // Statements belong to one connection; runBatch and prepareCommands build new ones whenever
    // the connection or session changes.
    explicit Statements(TpSQLConnection& connection) : c(&connection)
    {
        auto make = [this](const QString& text) {
            auto cmd = std::make_unique<TpSQLCommand>(c, text);
            cmd->BypassBarrier = true;
            return cmd;
        };
        add = make(QStringLiteral("INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                  "Measure_datetime) VALUES (:paramID, :paramMV, :paramPID, :paramMTC, :paramDT)"));
        update = make(QStringLiteral("UPDATE Measure SET Measure_value=:paramMeasure_value, "
                                     "Measure_type_code=:paramMeasure_type_code, Probe_id=:paramProbe_id WHERE "
                                     "Measure_id=:paramMeasure_id"));
        update2 = make(QStringLiteral("UPDATE Measure SET Measure_value=:paramMeasure_value, "
                                      "Measure_type_code=:paramMeasure_type_code, Probe_id=:paramProbe_id, "
                                      "Measure_datetime=:paramMeasure_datetime WHERE Measure_id=:paramMeasure_id"));
        pointer = make(QStringLiteral("update probe_type set Last_RecID = :rid where Probe_type_id = :id"));
        if (c->Engine() != DbEngine::PostgreSql) {
            // A batch updates the newest row of thousands of sensors, each on its own page of
            // the (type, sensor, time) index: with SQLite's default 2 MB cache a batch spills
            // dirty pages into the log before its commit and reads them back. The cache is
            // filled only as pages are used.
            TpSQLCommand cache(c, QStringLiteral("PRAGMA cache_size=-%1").arg(WriterCacheKiB));
            cache.BypassBarrier = true;
            cache.Logged = false;
            cache.Execute();
        }
    }

    // Returns the cached statement for this kind and row count, building it on first use. Example:
    // kind 0 with 2 rows gives "INSERT ... VALUES (:i0, :v0, :p0, :m0, :d0), (:i1, ...)". The
    // update tuples list m before p, matching the alias u(i, v, mt, p, d); they are cast so the
    // VALUES columns carry types. A null d keeps the row's time through COALESCE.
    TpSQLCommand& chunk(int kind, int rows)
    {
        // kind 0: insert, 1: update, 2: insert that skips ids the table holds
        const bool insert = kind != 1;
        auto& cache = kind == 0 ? chunkInsert : kind == 1 ? chunkUpdate : chunkInsertSkip;
        auto& slot = cache[rows];
        if (slot)
            return *slot;
        QStringList tuples;
        for (int k = 0; k < rows; ++k) {
            if (insert)
                tuples << QStringLiteral("(:i%1, :v%1, :p%1, :m%1, :d%1)").arg(k);
            else
                tuples << QStringLiteral("(:i%1::bigint, :v%1::varchar, :m%1::integer, :p%1::integer, :d%1::timestamp)")
                              .arg(k);
        }
        const QString text = insert
            ? QStringLiteral("INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                             "Measure_datetime) VALUES ")
                  + tuples.join(QStringLiteral(", "))
                  + (kind == 2 ? QStringLiteral(" ON CONFLICT DO NOTHING") : QString())
            : QStringLiteral("UPDATE Measure AS m SET Measure_value = u.v, Measure_type_code = u.mt, Probe_id = u.p, "
                             "Measure_datetime = COALESCE(u.d, m.Measure_datetime) FROM (VALUES ")
                  + tuples.join(QStringLiteral(", "))
                  + QStringLiteral(") AS u(i, v, mt, p, d) WHERE m.Measure_id = u.i");
        slot = std::make_unique<TpSQLCommand>(c, text);
        slot->BypassBarrier = true;
        return *slot;
    }
};

// Runs once per session; ConnectionOpened clears prepared_. On PostgreSQL it looks up the sequence
// behind Measure_id; with one, idBlock_ fetches IdBlock values per call, and without one,
// allocateId counts on from the table's largest id.
void MeasureWriter::prepareCommands()
{
    if (prepared_)
        return;
    postgres_ = c_.Engine() == DbEngine::PostgreSql;
    st_ = std::make_unique<Statements>(c_);
    // Cleared first, so a session whose table has no sequence never uses an earlier session's
    // sequence.
    sequence_.clear();
    idBlock_.reset();
    if (postgres_) {
        TpSQLQuery seq(&c_, QStringLiteral("SELECT pg_get_serial_sequence('measure', 'measure_id')"));
        seq.BypassBarrier = true;
        if (seq.Open() && !seq.Eof())
            sequence_ = seq.Value(0).toString();
        if (!sequence_.isEmpty()) {
            idBlock_ = std::make_unique<TpSQLQuery>(
                &c_, QStringLiteral("SELECT nextval(:seq) FROM generate_series(1, %1)").arg(IdBlock));
            idBlock_->BypassBarrier = true;
            idBlock_->ForwardOnly = true;
            idBlock_->SetParam(QStringLiteral("seq"), sequence_);
        }
    }
    prepared_ = true;
}

// ------------------------------------------------------------------ the writer's thread

struct MeasureWriter::Batch {
    std::vector<Op> ops;
    // Probe type id to Last_RecID, written after the batch's rows.
    std::map<int, qint64> pointers;
    // Copied at hand-over; a later SetCommitGuard does not affect a batch already in flight.
    CommitGuard guard;
    std::function<void(TpSQLConnection&)> hook;
    bool postgres = false;
    qint64 firstNewId = 0; // the local file: the smallest id the batch inserts (0: none)
    // A connection for the thread when the main connection's session changed.
    std::unique_ptr<TpSQLConnection> connection;
    // The result.
    bool ok = false;
    bool stale = false;
    QString error;
    QString code;
    qint64 tookMs = 0;
    TpSQLConnection* opened = nullptr; // committed on a connection the thread opened for it
};

// Shared between the event loop and the thread: m guards job, finished and stop. connection, st
// and fresh are used only by the thread while it runs.
struct MeasureWriter::Worker {
    std::mutex m;
    std::condition_variable wake;
    std::condition_variable done;
    Batch* job = nullptr;
    // True when no batch is being written; handOver sets it false, and the thread sets it true
    // when the batch is done.
    bool finished = true;
    bool stop = false;
    std::function<void()> post; // tells the event loop that a result waits
    // The thread's own.
    std::unique_ptr<TpSQLConnection> connection;
    std::unique_ptr<Statements> st;
    // Set when the thread opened its connection; reported once through Batch::opened after the
    // next successful commit.
    bool fresh = false;
    std::thread thread;

    // Waits for a job or a stop. A stop with no job pending ends the loop; a job handed over
    // before the stop is written first. post runs after finished is set, so collectIfDone finds
    // the batch done.
    void run()
    {
        for (;;) {
            Batch* b = nullptr;
            {
                std::unique_lock lock(m);
                wake.wait(lock, [this] { return stop || !finished; });
                if (finished)
                    break;
                b = job;
            }
            runBatch(*this, *b);
            {
                std::lock_guard lock(m);
                finished = true;
            }
            done.notify_all();
            if (post)
                post();
        }
        // A connection is closed by the thread that opened it.
        st.reset();
        connection.reset();
    }
};

// Runs on the worker thread. It adopts a cloned connection if one came with the batch, reopens a
// dropped one, and opens a locking transaction. For the local file it checks the ids, then writes
// the ops, the pointers and the guard, and commits. Any failure rolls back and leaves b.ok false,
// so collect puts the batch back in front of the journal.
void MeasureWriter::runBatch(Worker& w, Batch& b)
{
    QElapsedTimer took;
    took.start();
    // A new connection replaces the old one, and the old one's statements go with it.
    if (b.connection) {
        w.st.reset();
        w.connection = std::move(b.connection);
    }
    TpSQLConnection* c = w.connection.get();
    QString error;
    if (!c->Connected()) {
        w.st.reset();
        // A failed open leaves b.code empty, so lastErrorPermanent treats it as passing.
        if (!c->Open(&error)) {
            b.error = error;
            return;
        }
        if (!b.postgres) {
            // Checkpoints are the checkpointer's, between this thread's transactions.
            TpSQLCommand pragma(c, QStringLiteral("PRAGMA wal_autocheckpoint=0"));
            pragma.BypassBarrier = true;
            pragma.Logged = false;
            pragma.Execute();
        }
        w.fresh = true;
    }
    if (!w.st)
        w.st = std::make_unique<Statements>(*c);
    // The local file takes its write lock now, for the time this batch is written.
    if (!c->BeginTransaction(&error, true)) {
        b.error = error;
        // A failed BEGIN also closes the connection, whereas a failed write further down only
        // rolls back.
        c->Close();
        return;
    }
    bool ok = true;
    // Example: the event loop's counter gave 1001..1010, so firstNewId is 1001; if MAX(Measure_id)
    // or sqlite_sequence already reads 1001 or more, the batch fails before any insert.
    if (!b.postgres && b.firstNewId > 0) {
        // The counter gave ids on the event loop: no one may have taken them since.
        qint64 top = 0;
        TpSQLQuery max(c, QStringLiteral("SELECT MAX(Measure_id) FROM Measure"));
        max.BypassBarrier = true;
        max.Logged = false;
        ok = max.Open(&error);
        if (ok) {
            top = max.Value(0).toLongLong();
            // sqlite_sequence keeps the highest id ever used by an AUTOINCREMENT table, so ids of
            // deleted rows count as well.
            TpSQLQuery seq(c, QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name='Measure'"));
            seq.BypassBarrier = true;
            seq.Logged = false;
            if (seq.Open() && !seq.Eof())
                top = qMax(top, seq.Value(0).toLongLong());
            if (top >= b.firstNewId) {
                error = QStringLiteral("Measure_id %1 was given, but the table's largest id is %2 already")
                            .arg(b.firstNewId)
                            .arg(top);
                ok = false;
            }
        }
    }
    // Chunked on PostgreSQL and one statement per op otherwise. No failing op is located here;
    // only Replay on the event loop drops single refused writes.
    ok = ok && writeOps(*c, *w.st, b.postgres, b.ops, false, &error, &b.code, nullptr);
    for (auto it = b.pointers.begin(); ok && it != b.pointers.end(); ++it) {
        w.st->pointer->SetParam(QStringLiteral("rid"), it->second);
        w.st->pointer->SetParam(QStringLiteral("id"), it->first);
        if (!w.st->pointer->Execute(nullptr, &error)) {
            b.code = w.st->pointer->LastErrorCode();
            ok = false;
        }
    }
    // The guard runs last, inside the transaction, so its check and the commit form one unit.
    if (ok && b.guard) {
        bool stale = false;
        if (!b.guard(*c, &error, &stale)) {
            b.stale = stale;
            b.code.clear(); // not the rows' fault
            ok = false;
        }
    }
    if (ok && !c->Commit(&error))
        ok = false;
    if (!ok) {
        c->Rollback();
        b.error = error;
        return;
    }
    b.ok = true;
    // opened is reported only on success; clearing fresh keeps later batches from reporting the
    // same connection again.
    if (w.fresh)
        b.opened = c;
    w.fresh = false;
    // The hook runs on the thread, on the thread's connection, after the commit.
    if (b.hook)
        b.hook(*c);
    // The time includes any reconnection above; collect reads it only for successful batches.
    b.tookMs = took.elapsed();
}

void MeasureWriter::SetOwnThread(bool on)
{
    if (on == threaded_)
        return;
    if (!on) {
        collect();
        // Turning the thread off collects the last batch and stops the thread. Either way the
        // counter is reread, since the threaded SQLite counter runs without the write lock.
        stopWorker();
    }
    threaded_ = on;
    counterValid_ = false;
}

void MeasureWriter::stopWorker()
{
    if (!worker_)
        return;
    {
        std::lock_guard lock(worker_->m);
        worker_->stop = true;
    }
    worker_->wake.notify_all();
    worker_->thread.join();
    worker_.reset();
    receiver_.reset();
    // -1 marks that no thread connection matches the current session, so the next handOver clones
    // one.
    threadGeneration_ = -1;
}

// True also when nothing is in flight; false when the collected batch failed.
bool MeasureWriter::WaitForThread() { return collect(); }

void MeasureWriter::CloseThreadConnection()
{
    collect();
    // The thread's connection is destroyed at the end of run, on the thread itself.
    stopWorker();
}

// A batch goes to the thread only when nothing else is pending: no open transaction, no batch in
// flight, and a healthy writer. Example: one insert with id 0 from a broken period keeps the whole
// journal on the main connection, where writeJournal gives it an id.
bool MeasureWriter::threadable() const
{
    if (!threaded_ || broken_ || txOpen_ || inFlight_ || (journal_.empty() && pointers_.empty()))
        return false;
    // Rows kept while the database was away get their ids (and ciphers) on the main
    // connection, when the journal is replayed.
    for (const Op& op : journal_)
        if ((op.insert && op.id <= 0) || op.needsCipher)
            return false;
    return true;
}

// Starts the thread on first use. post queues collectIfDone on receiver_ in the event loop;
// stopWorker deletes receiver_ after the join, and Qt drops queued calls to a deleted receiver.
void MeasureWriter::handOver()
{
    if (!worker_) {
        worker_ = std::make_unique<Worker>();
        receiver_ = std::make_unique<QObject>();
        QObject* receiver = receiver_.get();
        worker_->post = [this, receiver] {
            QMetaObject::invokeMethod(receiver, [this] { collectIfDone(); }, Qt::QueuedConnection);
        };
        worker_->thread = std::thread([w = worker_.get()] { w->run(); });
    }
    auto b = std::make_unique<Batch>();
    // The batch takes the journal's vector, and the journal takes the spare vector of an earlier
    // batch, which keeps its capacity.
    b->ops = std::move(journal_);
    // The next journal grows into the array of a batch written before.
    journal_ = std::move(spareOps_);
    journal_.clear();
    spareOps_ = {};
    byId_.clear();
    byId_.reserve(qsizetype(b->ops.size()));
    b->pointers = std::move(pointers_);
    pointers_.clear();
    b->guard = guard_;
    b->hook = threadCommitHook_;
    b->postgres = postgres_;
    // The smallest inserted id, which runBatch checks against the table. Example: inserts 1003 and
    // 1001 plus an update of 500 give 1001.
    for (const Op& op : b->ops)
        if (op.insert && (b->firstNewId == 0 || op.id < b->firstNewId))
            b->firstNewId = op.id;
    // A new session (ConnectionOpened raises the generation) or a changed idle timeout makes the
    // thread switch to a fresh clone of the main connection.
    if (threadGeneration_ != connectionGeneration_ || threadIdleMs_ != c_.IdleInTransactionTimeoutMs) {
        b->connection = c_.Clone();
        b->connection->Name = QStringLiteral("conMeasureWriter");
        // The guard share-locks the lease row in the thread's transactions: a session cut
        // off inside one is ended by the server as the main connection's would be.
        b->connection->IdleInTransactionTimeoutMs = c_.IdleInTransactionTimeoutMs;
        threadGeneration_ = connectionGeneration_;
        threadIdleMs_ = c_.IdleInTransactionTimeoutMs;
    }
    // Counted in UncommittedWrites until collect settles the batch.
    inFlightWrites_ = int(b->ops.size());
    {
        // The job is published under the lock before the wake, so the thread's wait predicate sees
        // it.
        std::lock_guard lock(worker_->m);
        worker_->job = b.get();
        worker_->finished = false;
    }
    inFlight_ = std::move(b);
    worker_->wake.notify_one();
}

// Blocks until the thread is done, then settles the batch. On success it records statistics, runs
// the connection hook and notifies observers. On failure the ops go back in front of the journal,
// byId_ is rebuilt, and fail makes the writer broken and spools the journal. Returns false only on
// failure.
bool MeasureWriter::collect()
{
    if (!inFlight_)
        return true;
    {
        std::unique_lock lock(worker_->m);
        // Clearing job under the lock means the thread never sees a batch that collect is about to
        // free.
        worker_->done.wait(lock, [this] { return worker_->finished; });
        worker_->job = nullptr;
    }
    std::unique_ptr<Batch> b = std::move(inFlight_);
    inFlightWrites_ = 0;
    if (b->ok) {
        longestCommitMs_ = qMax(longestCommitMs_, b->tookMs);
        ++commits_;
        if (b->tookMs >= 50)
            ++slowCommits_;
        if (b->opened && threadConnectionHook_)
            threadConnectionHook_(*b->opened);
        QList<CommittedWrite> writes;
        writes.reserve(qsizetype(b->ops.size()));
        for (const Op& op : b->ops)
            writes.append(CommittedWrite{op.id, op.value, op.insert});
        b->ops.clear();
        spareOps_ = std::move(b->ops);
        notify(writes);
        return true;
    }
    // The batch goes back in front of what was written since, as it was.
    std::vector<Op> back = std::move(b->ops);
    // Failure path. Example: the batch held insert 7 and the journal has update 7 since; byId_
    // then maps 7 to the later index, so further updates merge into the newest op.
    back.reserve(back.size() + journal_.size());
    for (Op& op : journal_)
        back.push_back(std::move(op));
    journal_ = std::move(back);
    byId_.clear();
    for (size_t i = 0; i < journal_.size(); ++i)
        if (journal_[i].id > 0)
            byId_[journal_[i].id] = i;
    for (const auto& [probeTypeId, recId] : b->pointers)
        pointers_.try_emplace(probeTypeId, recId); // a newer pointer stays
    // These make fail take the fence path for a stale refusal and let lastErrorPermanent judge the
    // thread's error code.
    staleRefused_ = b->stale;
    lastCode_ = b->code;
    fail("errAddingMeasRecIs", b->error);
    return false;
}

void MeasureWriter::collectIfDone()
{
    // A collect from elsewhere may have settled the batch already, in which case nothing is left
    // to do here.
    if (!inFlight_)
        return;
    {
        std::lock_guard lock(worker_->m);
        if (!worker_->finished)
            return;
    }
    if (!collect())
        return;
    // A commit asked for while the thread was busy runs now, one batch after the other.
    if (commitWanted_) {
        commitWanted_ = false;
        commit();
    }
}

// Sets the counter to one above the largest of the table's top id, sqlite_sequence and
// highestGiven_. Example: MAX 900, sequence 950 after deletes, 1000 given to spooled rows: the
// next id is 1001. An empty table yields a null MAX, which toLongLong turns into 0.
bool MeasureWriter::readLocalTop(QString* error)
{
    // Ids of deleted rows are not given again either.
    qint64 top = 0;
    TpSQLQuery max(&c_, QStringLiteral("SELECT MAX(Measure_id) FROM Measure"));
    max.BypassBarrier = true;
    max.Logged = postgres_; // a server table without a sequence logs it, as it always did
    if (!max.Open(error)) {
        lastCode_ = max.LastErrorCode();
        return false;
    }
    top = max.Value(0).toLongLong();
    if (!postgres_) {
        TpSQLQuery seq(&c_, QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name='Measure'"));
        seq.BypassBarrier = true;
        seq.Logged = false;
        if (seq.Open() && !seq.Eof())
            top = qMax(top, seq.Value(0).toLongLong());
    }
    nextLocalId_ = qMax(top, highestGiven_) + 1;
    counterValid_ = true;
    return true;
}

// Judges whether the last error would fail the same write again. On SQLite, the mask keeps the
// primary code of an extended code; for example, 2067 & 0xff is 19. An empty code does not parse,
// which yields false.
bool MeasureWriter::lastErrorPermanent() const
{
    if (postgres_) {
        // SQLSTATE classes 22 (data exception) and 23 (integrity constraint violation).
        return lastCode_.startsWith(QLatin1String("22")) || lastCode_.startsWith(QLatin1String("23"));
    }
    bool ok = false;
    const int primary = lastCode_.toInt(&ok) & 0xff;
    // SQLITE_TOOBIG, SQLITE_CONSTRAINT, SQLITE_MISMATCH, SQLITE_RANGE.
    return ok && (primary == 18 || primary == 19 || primary == 20 || primary == 25);
}

void MeasureWriter::rollback()
{
    if (txOpen_)
        c_.Rollback();
    txOpen_ = false;
    // The counter is reread at the next begin, since another writer may add rows once the lock is
    // let go.
    counterValid_ = false;
}

// Opens at most one transaction; on SQLite it reads the counter inside it, under the write lock.
bool MeasureWriter::beginWrite(QString* error)
{
    if (txOpen_)
        return true;
    lastCode_.clear();
    // The local file takes its write lock now: while it is held no one else can add a
    // row, so counting on from the largest id is safe.
    if (!c_.BeginTransaction(error, true))
        return false;
    txOpen_ = true;
    if (!postgres_ && !readLocalTop(error)) {
        rollback();
        return false;
    }
    return true;
}

bool MeasureWriter::allocateId(qint64* id, QString* error)
{
    // prepareCommands sets postgres_, which the branches below depend on.
    prepareCommands();
    if (!postgres_ && threaded_) {
        // The writer's own counter: no write lock is taken on the event loop; the thread
        // checks the ids against the table when it writes them.
        if (!counterValid_ && !readLocalTop(error))
            return false;
        *id = nextLocalId_++;
    } else if (!postgres_) {
        if (!beginWrite(error))
            return false;
        *id = nextLocalId_++;
    } else if (idBlock_) {
        // Sequence values are taken one by one from freeIds_, which holds up to IdBlock of them
        // per refill; reserveIds can top it up for a whole drain batch.
        if (freeIds_.empty()) {
            if (!idBlock_->Open(error)) {
                lastCode_ = idBlock_->LastErrorCode();
                return false;
            }
            for (; !idBlock_->Eof(); idBlock_->Next())
                freeIds_.push_back(idBlock_->Value(0).toLongLong());
            if (freeIds_.empty()) {
                if (error)
                    *error = QStringLiteral("The Measure_id sequence gave no ids");
                return false;
            }
        }
        *id = freeIds_.front();
        freeIds_.pop_front();
    } else {
        // A table without a sequence: count on from its largest id.
        if (!counterValid_ && !readLocalTop(error))
            return false;
        *id = nextLocalId_++;
    }
    // Every path raises highestGiven_, which readLocalTop uses as a floor.
    highestGiven_ = qMax(highestGiven_, *id);
    return true;
}

void MeasureWriter::armCommit()
{
    // An already running timer is kept, so the first op of a batch sets its deadline.
    if (!commitTimer_->isActive())
        commitTimer_->start(commitDelayMs_);
}

void MeasureWriter::journal(Op op)
{
    // Spooled ops bypass the journal entirely; spoolOp arms the spool sync instead of a commit.
    if (toSpool(op)) {
        spoolOp(op);
        return;
    }
    if (op.id > 0) {
        // An update of a row the journal already holds is merged into that op, so an insert stays
        // an insert carrying the newest value. The merged value is stored as given, so a cipher
        // still pending for the old value is dropped. The old time stays unless the update brings
        // one.
        const auto it = byId_.constFind(op.id);
        if (it != byId_.cend() && !op.insert) {
            // Only the newest value of a row matters.
            Op& known = journal_[it.value()];
            known.value = op.value;
            known.needsCipher = false;
            known.measureTypeCode = op.measureTypeCode;
            known.probeId = op.probeId;
            if (op.hasTime) {
                known.time = op.time;
                known.hasTime = true;
            }
            return;
        }
        byId_[op.id] = journal_.size();
    }
    journal_.push_back(std::move(op));
    // A broken writer arms no commit; the op waits for Replay.
    if (!broken_)
        armCommit();
}

// A stale refusal turns into a fence. Any other failure stops the timers, makes the writer broken
// and moves the journal to the spool. onFailure_ is then called, but not from inside itself,
// should the handler cause another failure.
void MeasureWriter::fail(const char* key, const QString& error)
{
    if (staleRefused_) {
        refuseStale(error);
        return;
    }
    commitTimer_->stop();
    drainTimer_->stop();
    rollback();
    broken_ = true;
    // From here on the journal is the spool's: nothing waits in memory only.
    SpoolJournal();
    if (inFailure_ || !onFailure_)
        return;
    inFailure_ = true;
    onFailure_(key, error);
    inFailure_ = false;
}

// Returns the row's id, or 0 when the id is not known yet (broken, disconnected, no id could be
// given) or when the row was dropped because the journal was full.
qint64 MeasureWriter::Add(const QString& valueText, int probeId, int measureTypeCode, const QDateTime& time,
                          bool encipher)
{
    if (int(journal_.size()) >= journalLimit_) {
        ++dropped_;
        // Logged once until the next commit, since notify clears fullLogged_.
        if (!fullLogged_) {
            LogLine(Fmt("errMeasurementJournalFull", qint64(journal_.size())), true);
            fullLogged_ = true;
        }
        return 0;
    }
    const qint64 start = time_.tickMs();
    Op op;
    op.insert = true;
    op.value = valueText;
    op.probeId = probeId;
    op.measureTypeCode = measureTypeCode;
    op.time = time;
    op.hasTime = true;
    const bool cipher = encipher && !password_.isEmpty();
    // No id is given while broken; needsCipher waits until writeJournal or the drain gives one,
    // because the cipher uses the id.
    if (broken_) {
        op.needsCipher = cipher;
        journal(std::move(op));
        return 0;
    }
    if (!c_.Connected()) {
        // The session died under someone else's statement: this is the writer's first
        // sight of it, and only a failure starts the reconnection. (With a thread, its own
        // commits on its own connection never find out.) A batch in flight comes back
        // first, in its order; its own failure may have started the reconnection already.
        op.needsCipher = cipher;
        const bool started = !collect() || broken_;
        journal(std::move(op));
        if (!started) {
            const QString why = c_.LastError();
            fail("errAddingMeasRecIs", why.isEmpty() ? Msg("errDbConnectionLost") : why);
        }
        return 0;
    }
    QString error;
    if (!allocateId(&op.id, &error)) {
        op.needsCipher = cipher;
        journal(std::move(op));
        fail("errAddingMeasRecIs", error);
        return 0;
    }
    // Enciphered after the id is allocated, since the id is part of the cipher's input.
    if (cipher)
        op.value = EncipherMeasureValue(password_, op.id, op.value);
    const qint64 id = op.id;
    journal(std::move(op));
    longestWriteMs_ = qMax(longestWriteMs_, time_.tickMs() - start);
    // Inside a group, the commit waits for the group's end in EndGroup.
    if (groupDepth_ == 0 && int(journal_.size()) >= maxBatch_)
        commit();
    return id;
}

void MeasureWriter::SetRecordPointer(int probeTypeId, qint64 lastRecId)
{
    // While the spool holds records, a pointer is spooled behind them, so it is never written
    // before rows it may point at. In memory, only the newest pointer per probe type is kept.
    if (spool_ && spool_->IsOpen() && (broken_ || spool_->HasPending())) {
        SpoolRecord r;
        r.kind = SpoolRecord::Pointer;
        r.probeId = probeTypeId;
        r.id = lastRecId;
        spool_->Append(std::move(r));
        armSpoolSync();
        return;
    }
    pointers_[probeTypeId] = lastRecId;
    if (!broken_)
        armCommit();
}

void MeasureWriter::EndGroup()
{
    // Groups nest; only the outermost EndGroup may commit a full journal.
    if (groupDepth_ > 0 && --groupDepth_ == 0 && !broken_ && int(journal_.size()) >= maxBatch_)
        commit();
}

void MeasureWriter::Update(qint64 id, const QString& valueText, int measureTypeCode, int probeId, const QDateTime* time)
{
    // Rows that Add returned 0 for have no id to update.
    if (id <= 0)
        return;
    Op op;
    op.id = id;
    op.value = valueText;
    op.probeId = probeId;
    op.measureTypeCode = measureTypeCode;
    if (time) {
        op.time = *time;
        op.hasTime = true;
    }
    journal(std::move(op));
    if (!broken_ && groupDepth_ == 0 && int(journal_.size()) >= maxBatch_)
        commit();
}

// Uses no member state, so both the event loop and the thread call it. On PostgreSQL, without
// rowByRow, it writes all inserts in chunks and then all updates. Example: 300 inserts go as
// chunks of 128, 128, 32, 8 and 4 rows. Otherwise each op is one statement, and failedOp names the
// refused one.
bool MeasureWriter::writeOps(TpSQLConnection& c, Statements& st, bool postgres, const std::vector<Op>& ops,
                             bool rowByRow, QString* error, QString* code, int* failedOp)
{
    Q_UNUSED(c);
    if (postgres && !rowByRow) {
        std::vector<const Op*> inserts;
        std::vector<const Op*> updates;
        for (const Op& op : ops)
            (op.insert ? inserts : updates).push_back(&op);
        for (bool insert : {true, false}) {
            const std::vector<const Op*>& list = insert ? inserts : updates;
            size_t pos = 0;
            while (pos < list.size()) {
                // Chunks of 128, 64, ... rows: few statement shapes, each prepared once.
                int rows = MaxChunk;
                // The remaining count is at least 1 here, so the halving always ends on a shape
                // that fits.
                while (size_t(rows) > list.size() - pos)
                    rows /= 2;
                TpSQLCommand& cmd = st.chunk(insert ? 0 : 1, rows);
                for (int k = 0; k < rows; ++k) {
                    const Op& op = *list[pos + size_t(k)];
                    cmd.SetParam(paramName('i', k), op.id);
                    cmd.SetParam(paramName('v', k), op.value);
                    cmd.SetParam(paramName('p', k), op.probeId);
                    cmd.SetParam(paramName('m', k), op.measureTypeCode);
                    // For updates, a null time keeps the row's time through COALESCE.
                    cmd.SetParam(paramName('d', k), op.hasTime ? QVariant(op.time) : QVariant());
                }
                if (!cmd.Execute(nullptr, error)) {
                    *code = cmd.LastErrorCode();
                    return false;
                }
                pos += size_t(rows);
            }
        }
        return true;
    }
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        TpSQLCommand* cmd;
        if (op.insert) {
            cmd = st.add.get();
            cmd->SetParam(QStringLiteral("paramID"), op.id);
            cmd->SetParam(QStringLiteral("paramMV"), op.value);
            cmd->SetParam(QStringLiteral("paramPID"), op.probeId);
            cmd->SetParam(QStringLiteral("paramMTC"), op.measureTypeCode);
            cmd->SetParam(QStringLiteral("paramDT"), op.time);
        } else {
            // update2 also sets the time; update leaves it as stored.
            cmd = op.hasTime ? st.update2.get() : st.update.get();
            cmd->SetParam(QStringLiteral("paramMeasure_value"), op.value);
            cmd->SetParam(QStringLiteral("paramMeasure_type_code"), op.measureTypeCode);
            cmd->SetParam(QStringLiteral("paramProbe_id"), op.probeId);
            if (op.hasTime)
                cmd->SetParam(QStringLiteral("paramMeasure_datetime"), op.time);
            cmd->SetParam(QStringLiteral("paramMeasure_id"), op.id);
        }
        if (!cmd->Execute(nullptr, error)) {
            *code = cmd->LastErrorCode();
            if (failedOp)
                *failedOp = int(i);
            return false;
        }
    }
    return true;
}

bool MeasureWriter::writeChunked(QString* error)
{
    return writeOps(c_, *st_, postgres_, journal_, false, error, &lastCode_, nullptr);
}

bool MeasureWriter::writeRowByRow(QString* error, int* failedOp)
{
    // Passing false for postgres forces one statement per op on any engine, so the refused op can
    // be found.
    return writeOps(c_, *st_, false, journal_, true, error, &lastCode_, failedOp);
}

// Writes the journal and the pointers in one transaction, guarded and committed. Ids and ciphers
// given here stay in the ops after a rollback, so a retry writes the same ids and never enciphers
// twice.
bool MeasureWriter::writeJournal(bool rowByRow, QString* error, int* failedOp)
{
    prepareCommands();
    if (!beginWrite(error))
        return false;
    // Writes kept while the database was away get their ids (and ciphers) now.
    for (size_t i = 0; i < journal_.size(); ++i) {
        Op& op = journal_[i];
        if (op.insert && op.id == 0) {
            if (!allocateId(&op.id, error)) {
                rollback();
                return false;
            }
            // byId_ learns the new id, so later updates merge into this op.
            byId_[op.id] = i;
        }
        if (op.needsCipher) {
            op.value = EncipherMeasureValue(password_, op.id, op.value);
            op.needsCipher = false;
        }
    }
    bool ok = postgres_ && !rowByRow ? writeChunked(error) : writeRowByRow(error, failedOp);
    for (auto it = pointers_.begin(); ok && it != pointers_.end(); ++it) {
        st_->pointer->SetParam(QStringLiteral("rid"), it->second);
        st_->pointer->SetParam(QStringLiteral("id"), it->first);
        if (!st_->pointer->Execute(nullptr, error)) {
            lastCode_ = st_->pointer->LastErrorCode();
            ok = false;
        }
    }
    if (!ok || !guardPasses(error)) {
        rollback();
        return false;
    }
    if (!c_.Commit(error)) {
        rollback();
        return false;
    }
    // The transaction is closed, and the counter is reread at the next begin.
    txOpen_ = false;
    counterValid_ = false;
    return true;
}

void MeasureWriter::notify(const QList<CommittedWrite>& writes)
{
    committedTotal_ += writes.size();
    fullLogged_ = false;
    // Iterates over a copy, so an observer may add or remove observers during the call.
    const auto copy = observers_;
    for (const auto& [h, fn] : copy)
        fn(writes);
}

// The journal is committed; observers get its writes, and the in-memory state is emptied.
void MeasureWriter::finishCommitted()
{
    QList<CommittedWrite> writes;
    writes.reserve(qsizetype(journal_.size()));
    for (const Op& op : journal_)
        writes.append(CommittedWrite{op.id, op.value, op.insert});
    journal_.clear();
    byId_.clear();
    pointers_.clear();
    notify(writes);
}

bool MeasureWriter::commit()
{
    // Commits the journal now. With a thread it collects a finished batch and hands the journal
    // over when threadable allows it; otherwise it writes on the main connection.
    commitTimer_->stop();
    if (threaded_) {
        if (inFlight_) {
            bool finished = false;
            {
                std::lock_guard lock(worker_->m);
                finished = worker_->finished;
            }
            if (!finished) {
                // One batch at a time: this one follows when the thread is done.
                commitWanted_ = true;
                // Returning !broken_ tells the caller that nothing has failed so far, even though
                // the write is still to come.
                return !broken_;
            }
            if (!collect())
                return false;
        }
        if (threadable()) {
            handOver();
            return true;
        }
    }
    if (journal_.empty() && pointers_.empty()) {
        // A transaction left open with nothing to write is committed, so a lock taken by
        // beginWrite is let go.
        if (txOpen_) {
            c_.Commit();
            txOpen_ = false;
            counterValid_ = false;
        }
        return !broken_;
    }
    // A broken writer keeps its journal for Replay.
    if (broken_)
        return false;
    const qint64 start = time_.tickMs();
    QString error;
    if (!writeJournal(false, &error, nullptr)) {
        fail("errAddingMeasRecIs", error);
        return false;
    }
    const qint64 took = time_.tickMs() - start;
    longestCommitMs_ = qMax(longestCommitMs_, took);
    ++commits_;
    // 50 ms is the slow-commit mark, as in collect.
    if (took >= 50)
        ++slowCommits_;
    finishCommitted();
    return true;
}

bool MeasureWriter::Flush()
{
    // Waits for the thread twice: once for the batch in flight, and once for the batch commit may
    // hand over. The result is true only when everything reached the database.
    if (threaded_) {
        // Someone else's statement follows: the batch in flight and the journal first.
        if (collect() && !broken_ && commit())
            collect();
        commitWanted_ = false;
        // That statement may add rows of its own: the counter looks at the table again.
        if (!postgres_)
            counterValid_ = false;
        return !broken_ && journal_.empty() && pointers_.empty();
    }
    if (!broken_)
        commit(); // a failure may be mended on the spot by the reset it triggers
    return !broken_ && journal_.empty() && pointers_.empty();
}

// Runs after a reconnection or when a fence is lifted. With nothing in memory, it clears broken,
// commits and starts the drain. Otherwise it retries the journal, dropping writes the database
// refuses for good. On a passing error the writer stays broken and the journal stays in memory.
bool MeasureWriter::Replay()
{
    if (!collect())
        return false;
    if (offline_ || fenced_)
        return false;
    if (journal_.empty() && pointers_.empty()) {
        broken_ = false;
        const bool ok = commit();
        if (ok)
            armDrain();
        return ok;
    }
    if (!c_.Connected())
        return false;
    bool rowByRow = false;
    // Room for the switch to row by row, one dropped op per attempt, and a last attempt with what
    // remains. Example: 3 ops allow 5 attempts.
    const size_t attempts = journal_.size() + 2;
    for (size_t k = 0; k < attempts; ++k) {
        QString error;
        int failed = -1;
        if (writeJournal(rowByRow, &error, &failed)) {
            broken_ = false;
            finishCommitted();
            armDrain();
            return true;
        }
        if (staleRefused_) {
            refuseStale(error);
            return false;
        }
        // A passing error or a dead connection ends the replay; the next reconnection tries again.
        if (!lastErrorPermanent() || !c_.Alive())
            return false;
        if (!rowByRow && postgres_) {
            // Find the one write the database refuses.
            rowByRow = true;
            continue;
        }
        // The failure came from the pointers, the guard or the commit, not from a row, so there is
        // nothing to drop.
        if (failed < 0)
            return false;
        // The database is there but refuses this write for good: it can never be
        // stored, and it must not hold back the others.
        const Op& op = journal_[size_t(failed)];
        LogLine(Fmt("errMeasurementRefused", op.id, op.probeId, op.measureTypeCode, error), true);
        ++dropped_;
        journal_.erase(journal_.begin() + failed);
        // Indices after the erased op shift down by one, so byId_ is rebuilt.
        byId_.clear();
        for (size_t i = 0; i < journal_.size(); ++i)
            if (journal_[i].id > 0)
                byId_[journal_[i].id] = i;
        if (journal_.empty() && pointers_.empty()) {
            broken_ = false;
            armDrain();
            return true;
        }
    }
    return false;
}

// A new session: the higher generation makes the next handOver clone a connection. Session-bound
// things are reset: prepared statements, the insert-skip statement, the staging table flag,
// fetched sequence values and the counter. Then the journal is replayed.
bool MeasureWriter::ConnectionOpened()
{
    collect();
    ++connectionGeneration_;
    cmdInsertSkip_.reset();
    stageReady_ = false;
    prepared_ = false;
    freeIds_.clear();
    txOpen_ = false;
    counterValid_ = false;
    return Replay();
}

} // namespace cvx

namespace cvx {

// ------------------------------------------------------------------ the spool's drain

void MeasureWriter::armDrain()
{
    // The drain runs only while the spool has records, and a running timer is not restarted.
    if (spool_ && spool_->HasPending() && !drainTimer_->isActive())
        drainTimer_->start(drainPauseMs_);
}

bool MeasureWriter::reserveIds(size_t n, QString* error)
{
    // Only PostgreSQL with a sequence needs a bulk fetch. Example: n = 1000 with 56 values free
    // asks for 944 in one query, so allocateId then never refills.
    if (!postgres_ || !idBlock_ || freeIds_.size() >= n)
        return true;
    // One statement for a whole batch of spooled rows instead of one per block of 256.
    TpSQLQuery q(&c_, QStringLiteral("SELECT nextval(:seq) FROM generate_series(1, :n::integer)"));
    q.BypassBarrier = true;
    q.ForwardOnly = true;
    q.Logged = false;
    q.SetParam(QStringLiteral("seq"), sequence_);
    q.SetParam(QStringLiteral("n"), qint64(n - freeIds_.size()));
    if (!q.Open(error)) {
        lastCode_ = q.LastErrorCode();
        return false;
    }
    for (; !q.Eof(); q.Next())
        freeIds_.push_back(q.Value(0).toLongLong());
    return true;
}

// Gives ids to the batch's inserts that have none and records them in the spool, synced, before
// the rows are written. A replay after a crash then writes the same ids.
bool MeasureWriter::assignIds(std::vector<SpoolRecord>& batch, QString* error)
{
    size_t wanted = 0;
    for (const SpoolRecord& r : batch)
        if (r.kind == SpoolRecord::Insert && r.id <= 0)
            ++wanted;
    if (!reserveIds(wanted, error))
        return false;
    std::vector<std::pair<quint64, qint64>> given;
    given.reserve(wanted);
    for (SpoolRecord& r : batch) {
        if (r.kind != SpoolRecord::Insert || r.id > 0)
            continue;
        if (!allocateId(&r.id, error))
            return false;
        given.emplace_back(r.seq, r.id);
    }
    // The ids are on disk before the rows can be committed under them.
    if (!spool_->AssignIds(given)) {
        if (error)
            *error = QStringLiteral("the spool could not record the ids given to its rows");
        return false;
    }
    return true;
}

bool MeasureWriter::copyDrainRows(const std::vector<SpoolRecord>& batch, QString* error)
{
    // COPY straight into Measure when no id of the batch is there; otherwise (a batch
    // replayed after a crash between its commit and its acknowledgement) COPY into a
    // session-local staging table and one INSERT ... SELECT that skips the ids the table
    // holds, so nothing is stored twice. The staging table empties at the end of every
    // transaction, committed or not.
    QByteArray data;
    // Builds PostgreSQL COPY text: tab-separated fields, one line per row, \N for a null time.
    // AppendCopyField is used for the value.
    data.reserve(qsizetype(batch.size()) * 48);
    qint64 rows = 0;
    qint64 lo = std::numeric_limits<qint64>::max();
    qint64 hi = 0;
    for (const SpoolRecord& r : batch) {
        if (r.kind != SpoolRecord::Insert)
            continue;
        ++rows;
        lo = qMin(lo, r.id);
        hi = qMax(hi, r.id);
        data.append(QByteArray::number(r.id));
        data.append('\t');
        // The spool keeps the plain value; the cipher is applied here with the record's id.
        AppendCopyField(data, (r.needsCipher ? EncipherMeasureValue(password_, r.id, r.value) : r.value).toUtf8());
        data.append('\t');
        data.append(QByteArray::number(r.probeId));
        data.append('\t');
        data.append(QByteArray::number(r.measureTypeCode));
        data.append('\t');
        if (r.time.isValid())
            data.append(r.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1());
        else
            data.append("\\N");
        data.append('\n');
    }
    // A batch of only updates and pointers has nothing to copy.
    if (rows == 0)
        return true;
    // The usual case: no id of the batch is in the table yet (ids are given in rising
    // order, and only a replay after a crash finds some), so the rows go straight in.
    {
        // Only the id range is probed. Any row inside it, even one outside the batch, sends the
        // batch through the staging path, which skips exact ids only and so stores the same rows.
        TpSQLQuery probe(&c_, QStringLiteral("SELECT 1 FROM Measure WHERE Measure_id BETWEEN :lo AND :hi LIMIT 1"));
        probe.BypassBarrier = true;
        probe.Logged = false;
        probe.SetParam(QStringLiteral("lo"), lo);
        probe.SetParam(QStringLiteral("hi"), hi);
        if (!probe.Open(error)) {
            lastCode_ = probe.LastErrorCode();
            return false;
        }
        if (probe.Eof())
            return PgSessionCopyIn(c_,
                                   "COPY Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                   "Measure_datetime) FROM STDIN",
                                   data, error, &lastCode_);
    }
    // The temporary table is made once per session; a rollback or a new session clears the flag.
    if (!stageReady_) {
        if (!PgSessionExec(c_,
                           "CREATE TEMP TABLE IF NOT EXISTS cvx_spool_stage (LIKE Measure) ON COMMIT DELETE ROWS",
                           error, &lastCode_))
            return false;
        stageReady_ = true;
    }
    // The staged rows go in ordered by id, except those the table already holds; ON CONFLICT also
    // covers any row that remains.
    return PgSessionCopyIn(c_,
                           "COPY cvx_spool_stage (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                           "Measure_datetime) FROM STDIN",
                           data, error, &lastCode_)
        && PgSessionExec(c_,
                         "INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                         "Measure_datetime) SELECT Measure_id, Measure_value, Probe_id, Measure_type_code, "
                         "Measure_datetime FROM cvx_spool_stage s WHERE NOT EXISTS (SELECT 1 FROM Measure m WHERE "
                         "m.Measure_id = s.Measure_id) ORDER BY Measure_id ON CONFLICT DO NOTHING",
                         error, &lastCode_);
}

// Writes one spool batch in one transaction, or, with oneByOne, each record in its own
// transaction. Inserts use insert-skip statements (ON CONFLICT DO NOTHING, or SQLite's INSERT OR
// IGNORE), so a row already stored is skipped instead of failing the batch.
bool MeasureWriter::writeDrainBatch(std::vector<SpoolRecord>& batch, bool oneByOne, QString* error)
{
    prepareCommands();
    if (!cmdInsertSkip_) {
        const QString insert = QStringLiteral("INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                              "Measure_datetime) VALUES (:paramID, :paramMV, :paramPID, :paramMTC, :paramDT)");
        cmdInsertSkip_ = std::make_unique<TpSQLCommand>(
            &c_, postgres_ ? QStringLiteral("INSERT ") + insert + QStringLiteral(" ON CONFLICT DO NOTHING")
                           : QStringLiteral("INSERT OR IGNORE ") + insert);
        cmdInsertSkip_->BypassBarrier = true;
    }
    if (!beginWrite(error))
        return false;
    // Ids are given inside the write transaction; on SQLite, beginWrite read the counter under the
    // write lock.
    if (!assignIds(batch, error)) {
        rollback();
        return false;
    }
    // Enciphered at write time with the id the record has by now.
    auto valueOf = [this](const SpoolRecord& r) {
        return r.needsCipher ? EncipherMeasureValue(password_, r.id, r.value) : r.value;
    };
    // Writes one record by kind; for a pointer, probeId carries the probe type id.
    auto execOne = [&](const SpoolRecord& r) {
        TpSQLCommand* cmd = nullptr;
        if (r.kind == SpoolRecord::Insert) {
            cmd = cmdInsertSkip_.get();
            cmd->SetParam(QStringLiteral("paramID"), r.id);
            cmd->SetParam(QStringLiteral("paramMV"), valueOf(r));
            cmd->SetParam(QStringLiteral("paramPID"), r.probeId);
            cmd->SetParam(QStringLiteral("paramMTC"), r.measureTypeCode);
            cmd->SetParam(QStringLiteral("paramDT"), r.time);
        } else if (r.kind == SpoolRecord::Update) {
            cmd = r.time.isValid() ? st_->update2.get() : st_->update.get();
            cmd->SetParam(QStringLiteral("paramMeasure_value"), valueOf(r));
            cmd->SetParam(QStringLiteral("paramMeasure_type_code"), r.measureTypeCode);
            cmd->SetParam(QStringLiteral("paramProbe_id"), r.probeId);
            if (r.time.isValid())
                cmd->SetParam(QStringLiteral("paramMeasure_datetime"), r.time);
            cmd->SetParam(QStringLiteral("paramMeasure_id"), r.id);
        } else {
            cmd = st_->pointer.get();
            cmd->SetParam(QStringLiteral("rid"), r.id);
            cmd->SetParam(QStringLiteral("id"), r.probeId);
        }
        const bool ok = cmd->Execute(nullptr, error);
        if (!ok)
            lastCode_ = cmd->LastErrorCode();
        return ok;
    };

    // The transaction opened for assignIds is rolled back; the ids stay in the records and in the
    // spool.
    if (oneByOne) {
        // One commit per record: a record the database refuses for good is reported and
        // left out; any other failure ends the batch.
        rollback();
        for (const SpoolRecord& r : batch) {
            if (!beginWrite(error))
                return false;
            if (execOne(r)) {
                if (!guardPasses(error) || !c_.Commit(error)) {
                    rollback();
                    return false;
                }
                txOpen_ = false;
                counterValid_ = false;
                continue;
            }
            // Judged before the rollback, from the code the failed statement left.
            const bool permanent = lastErrorPermanent() && c_.Alive();
            rollback();
            if (!permanent)
                return false;
            LogLine(Fmt("errMeasurementRefused", r.id, r.probeId, r.measureTypeCode, error ? *error : QString()), true);
            // A refused record is counted as dropped; the drain still acknowledges the whole
            // batch, so it is never read again.
            ++dropped_;
        }
        return true;
    }

    // Rows first, then updates and pointers in their order: an update only ever follows
    // its own row, which is in this batch or an earlier one.
    bool ok = true;
    // COPY is used when the session allows it; otherwise each insert is its own insert-skip
    // statement.
    if (postgres_ && PgSessionAvailable(c_)) {
        ok = copyDrainRows(batch, error);
    } else {
        for (const SpoolRecord& r : batch)
            if (ok && r.kind == SpoolRecord::Insert)
                ok = execOne(r);
    }
    // Second pass: updates and pointers keep their spool order after all the batch's rows.
    for (const SpoolRecord& r : batch)
        if (ok && r.kind != SpoolRecord::Insert)
            ok = execOne(r);
    if (!ok || !guardPasses(error) || !c_.Commit(error)) {
        // A staging table made in this transaction went with it.
        stageReady_ = false;
        rollback();
        return false;
    }
    txOpen_ = false;
    counterValid_ = false;
    return true;
}

void MeasureWriter::drainStep()
{
    // A drain needs a healthy writer on a live connection; Replay arms it again otherwise.
    if (!spool_ || broken_ || !c_.Connected())
        return;
    // Live writes made meanwhile commit first, in their own transaction.
    if (!collect())
        return;
    // Live writes made meanwhile commit first, in their own transaction.
    if ((!journal_.empty() || !pointers_.empty() || txOpen_) && !commit())
        return;
    if (!collect())
        return;
    // Records still queued in memory reach the segments before ReadBatch reads them.
    spool_->Sync();
    // The drain's duration counts from its first batch.
    if (drainedRecords_ == 0)
        drainStartTick_ = time_.tickMs();
    std::vector<SpoolRecord> batch = spool_->ReadBatch(drainBatch_);
    if (batch.empty()) {
        finishDrain();
        return;
    }
    QString error;
    bool ok = writeDrainBatch(batch, false, &error);
    // Only a permanent error on a live connection is retried one record at a time. Example: one
    // value the column refuses (class 22) fails the batch; the retry commits the others and drops
    // that record.
    if (!ok && lastErrorPermanent() && c_.Alive())
        ok = writeDrainBatch(batch, true, &error);
    if (!ok) {
        // Rewind lets the next drain read the same records again; the ids already recorded by
        // AssignIds come with them.
        spool_->Rewind();
        fail("errAddingMeasRecIs", error);
        return;
    }
    // The last seq covers every record of the batch, including the dropped ones.
    spool_->Acknowledge(batch.back().seq);
    QList<CommittedWrite> writes;
    writes.reserve(qsizetype(batch.size()));
    // Pointers are not reported to the observers.
    for (const SpoolRecord& r : batch)
        if (r.kind != SpoolRecord::Pointer)
            writes.append(CommittedWrite{r.id, r.value, r.kind == SpoolRecord::Insert});
    drainedRecords_ += qint64(batch.size());
    notify(writes);
    // The next step comes after drainPauseMs_; an empty spool ends the drain.
    if (spool_->HasPending())
        armDrain();
    else
        finishDrain();
}

void MeasureWriter::finishDrain()
{
    // Nothing is reported for a drain that moved no records.
    if (drainedRecords_ == 0)
        return;
    // Logs the count and the time since the drain's first batch, then resets the count for the
    // next drain.
    LogLine(Fmt("msgSpoolDrained", drainedRecords_, time_.tickMs() - drainStartTick_), true);
    const qint64 n = drainedRecords_;
    drainedRecords_ = 0;
    if (onDrained_)
        onDrained_(n);
}

} // namespace cvx
