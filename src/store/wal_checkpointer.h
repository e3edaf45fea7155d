#pragma once
// Copies the local database's write-ahead log back into the database file from a
// thread of its own. A checkpoint waits for the disk (it syncs the file); done inside a
// commit on the event loop it would hold up every device for tens of milliseconds.
// The main connection therefore turns automatic checkpoints off and this thread runs a
// passive checkpoint (one that never waits for readers or the writer) once a second.
//
// Passive checkpoints alone never rewind the log while the writer commits without a
// pause: by the time one has copied the log, the writer has appended to it, so the log
// is never wholly copied and grows without end. The writer's own connection therefore
// reports the log's length after each of its commits, and when the log has passed its
// limit the writer rewinds it between two transactions (a restarting checkpoint, which
// only has the frames the thread has not yet copied left to copy). A read under way is
// given a few milliseconds; one that still reads an older state of the log after that
// makes the rewind partial, and the writer tries again after its next commit, waiting
// less, until a rewind succeeds. Nothing the writer committed is affected either way.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

struct sqlite3;

namespace cvx {

class TpSQLConnection;

class WalCheckpointer {
public:
    static constexpr qint64 DefaultLimitBytes = qint64(64) * 1024 * 1024;

    explicit WalCheckpointer(const QString& databasePath, int intervalMs = 1000);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    qint64 Checkpoints() const { return checkpoints_.load(); }
    // Asks for a checkpoint now (and waits until it ran); for tests and shutdown.
    void CheckpointNow();

    // --- the log's bound (all on the writer's thread)
    // The log's size past which the writer rewinds it. The file may pass it by the
    // frames of one commit, and by more while a reader holds an older state.
    void SetLimitBytes(qint64 bytes);
    qint64 LimitBytes() const { return limitBytes_; }
    // Watches the commits of the connection that writes the measurements; false when
    // it is not an open local file.
    bool AttachWriter(TpSQLConnection& writer);
    void DetachWriter();
    // Called between two of the writer's transactions: rewinds the log when it has
    // passed its limit.
    void AfterWriterCommit();
    // The log's length after the writer's last commit (bytes the file holds in use).
    qint64 LogBytes() const;
    qint64 Rewinds() const { return rewinds_; }
    // Rewinds a reader or another checkpoint made partial (tried again later).
    qint64 PartialRewinds() const { return partialRewinds_; }
    // The most rewinds made partial one after the other: each lets the log grow by one
    // more commit.
    qint64 LongestPartialRun() const { return longestPartialRun_; }
    qint64 LargestLogBytes() const { return largestLogBytes_; }
    qint64 LongestRewindUs() const { return longestRewindUs_; }
    void ResetStatistics();

private:
    struct WriterWatch;

    void run();
    void unhook();
    static int onWalCommit(void* self, sqlite3* db, const char* dbName, int frames);

    QString path_;
    int intervalMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool requested_ = false;
    qint64 served_ = 0;
    std::condition_variable done_;
    std::atomic<qint64> checkpoints_{0};
    // Held while a checkpoint runs, by the thread or by the writer: SQLite refuses a
    // second checkpoint outright rather than let it wait.
    std::mutex checkpointRunning_;

    std::unique_ptr<WriterWatch> watch_;
    sqlite3* writer_ = nullptr;
    int writerBusyTimeoutMs_ = 0;
    qint64 frameBytes_ = 0;
    qint64 frames_ = 0;
    bool lastPartial_ = false;
    qint64 partialRun_ = 0;
    qint64 longestPartialRun_ = 0;
    static constexpr int ShortReadWaitMs = 5;
    static constexpr int RetryReadWaitMs = 1;
    qint64 limitBytes_ = DefaultLimitBytes;
    qint64 rewinds_ = 0;
    qint64 partialRewinds_ = 0;
    qint64 largestLogBytes_ = 0;
    qint64 longestRewindUs_ = 0;

    std::thread thread_;
};

} // namespace cvx
