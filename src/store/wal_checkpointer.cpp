#include "store/wal_checkpointer.h"

#include "store/sql_connection.h"
#include "store/sql_private.h"

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QUrl>

#include <sqlite3.h>

#include <atomic>
#include <chrono>

namespace cvx {

namespace {
std::atomic<int> g_next{1};

sqlite3* sqliteOf(TpSQLConnection& c)
{
    if (c.Engine() != DbEngine::LocalFile || !c.Connected() || !c.d()->db.driver())
        return nullptr;
    const QVariant h = c.d()->db.driver()->handle();
    if (!h.isValid() || qstrcmp(h.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(h.constData());
}

qint64 pragmaValue(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    qint64 v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}
} // namespace

// Forgets the writer's handle before its connection closes it.
struct WalCheckpointer::WriterWatch final : SqlClient {
    WalCheckpointer* owner = nullptr;
    TpSQLConnection* conn = nullptr;
    void connectionClosing() override { owner->unhook(); }
    void connectionGone() override
    {
        owner->unhook();
        conn = nullptr;
    }
};

WalCheckpointer::WalCheckpointer(const QString& databasePath, int intervalMs)
    : path_(databasePath), intervalMs_(intervalMs)
{
    thread_ = std::thread([this] { run(); });
}

WalCheckpointer::~WalCheckpointer()
{
    DetachWriter();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void WalCheckpointer::CheckpointNow()
{
    std::unique_lock lock(mutex_);
    const qint64 target = served_ + 1;
    requested_ = true;
    wake_.notify_all();
    done_.wait(lock, [&] { return served_ >= target || stop_; });
}

void WalCheckpointer::run()
{
    const QString name = QStringLiteral("cvx_checkpoint_%1").arg(g_next.fetch_add(1));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QUrl::fromLocalFile(path_).toString(QUrl::FullyEncoded) + QStringLiteral("?mode=rw"));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=0"));
        const bool open = db.open();
        std::unique_lock lock(mutex_);
        while (!stop_) {
            wake_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stop_ || requested_; });
            if (stop_)
                break;
            requested_ = false;
            lock.unlock();
            if (open) {
                std::lock_guard running(checkpointRunning_);
                QSqlQuery q(db);
                if (q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")))
                    checkpoints_.fetch_add(1);
            }
            lock.lock();
            ++served_;
            done_.notify_all();
        }
        done_.notify_all();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void WalCheckpointer::SetLimitBytes(qint64 bytes)
{
    limitBytes_ = qMax<qint64>(1, bytes);
    if (writer_) {
        const QByteArray sql = "PRAGMA journal_size_limit=" + QByteArray::number(limitBytes_);
        sqlite3_exec(writer_, sql.constData(), nullptr, nullptr, nullptr);
    }
}

bool WalCheckpointer::AttachWriter(TpSQLConnection& writer)
{
    DetachWriter();
    sqlite3* db = sqliteOf(writer);
    if (!db)
        return false;
    const qint64 pageSize = pragmaValue(db, "PRAGMA page_size");
    if (pageSize <= 0)
        return false;
    watch_ = std::make_unique<WriterWatch>();
    watch_->owner = this;
    watch_->conn = &writer;
    writer.d()->clients.insert(watch_.get());
    writer_ = db;
    writerBusyTimeoutMs_ = writer.BusyTimeoutMs;
    frameBytes_ = pageSize + 24; // a frame is a page behind a header of 24 bytes
    frames_ = 0;
    sqlite3_wal_hook(db, &WalCheckpointer::onWalCommit, this);
    // After a rewind the file itself is cut back to the limit, should a long reader
    // have let it grow past it.
    SetLimitBytes(limitBytes_);
    return true;
}

void WalCheckpointer::unhook()
{
    if (writer_)
        sqlite3_wal_hook(writer_, nullptr, nullptr);
    writer_ = nullptr;
    frames_ = 0;
}

void WalCheckpointer::DetachWriter()
{
    unhook();
    if (watch_ && watch_->conn)
        watch_->conn->d()->clients.remove(watch_.get());
    watch_.reset();
}

int WalCheckpointer::onWalCommit(void* self, sqlite3*, const char*, int frames)
{
    static_cast<WalCheckpointer*>(self)->frames_ = frames;
    return SQLITE_OK;
}

qint64 WalCheckpointer::LogBytes() const { return frames_ > 0 ? 32 + frames_ * frameBytes_ : 0; }

void WalCheckpointer::AfterWriterCommit()
{
    const qint64 bytes = LogBytes();
    largestLogBytes_ = qMax(largestLogBytes_, bytes);
    if (!writer_)
        return;
    if (bytes < limitBytes_) {
        // Rewound, by a checkpoint or by the writer's own next transaction.
        lastPartial_ = false;
        partialRun_ = 0;
        return;
    }
    // Inside a transaction SQLite would refuse: the next commit comes soon.
    if (!sqlite3_get_autocommit(writer_))
        return;
    QElapsedTimer took;
    took.start();
    int rc;
    {
        // A checkpoint of the thread is let finish: it leaves less to copy here.
        std::lock_guard running(checkpointRunning_);
        // A short read that is under way is let finish; a long one is not waited for:
        // the rewind is then partial and tried again after the next commit, with less
        // patience while that reader lasts.
        sqlite3_busy_timeout(writer_, lastPartial_ ? RetryReadWaitMs : ShortReadWaitMs);
        rc = sqlite3_wal_checkpoint_v2(writer_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        sqlite3_busy_timeout(writer_, writerBusyTimeoutMs_);
    }
    lastPartial_ = rc != SQLITE_OK;
    if (rc == SQLITE_OK) {
        ++rewinds_;
        frames_ = 0;
        partialRun_ = 0;
    } else {
        ++partialRewinds_;
        longestPartialRun_ = qMax(longestPartialRun_, ++partialRun_);
    }
    longestRewindUs_ = qMax(longestRewindUs_, took.nsecsElapsed() / 1000);
}

void WalCheckpointer::ResetStatistics()
{
    rewinds_ = 0;
    partialRewinds_ = 0;
    longestPartialRun_ = 0;
    largestLogBytes_ = LogBytes();
    longestRewindUs_ = 0;
}

} // namespace cvx
