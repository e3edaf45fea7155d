#pragma once
// Where the long reads of stored history go: graphs, exports, the history API. On a
// PostgreSQL installation with a streaming replica (PostgreSQL's own replication) they go
// to the replica, so a long query never slows the writer; everything else — writes,
// leases, the audit trail, settings — stays on the primary.
//
// The replica is checked off the event loop every CheckIntervalMs: a replica that cannot
// be reached, is no standby (promoted) or lags more than the limit is skipped and reads
// fall back to the primary; it is used again once a check finds it well. Each change of
// state is logged once.
//
// Lag: how far the replica's replay is behind the primary's current write position. When
// it has replayed all the primary has written it is not lagging, however long ago the
// last transaction was (an idle primary). A replica found behind is measured again a
// moment later; still behind, its lag is the age of the last transaction it replayed.

#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

namespace cvx {

class TimeService;
class Timer;
class TpSQLConnection;

// What one check of the replica found.
struct ReplicaHealth {
    bool reachable = false;   // connected and answered
    bool standby = false;     // in recovery (a promoted replica is no replica)
    bool caughtUp = false;    // has replayed everything the primary has written
    double lagSeconds = 0;    // 0 when caught up; negative: unknown (nothing replayed yet)
    QString error;            // why it was not reachable
};

// Measures a replica on its open connection. primaryLsn: the primary's current write
// position ("0/3000148"), empty when the primary could not tell (then the WAL received
// but not yet replayed decides).
ReplicaHealth MeasureReplica(TpSQLConnection& replica, const QString& primaryLsn);
// The primary's current write position; empty on error.
QString PrimaryWalPosition(TpSQLConnection& primary);

class HistoryReadRoute {
public:
    static constexpr int DefaultMaxLagSeconds = 60;
    static constexpr int CheckIntervalMs = 10000;
    // A check's connects and statements are kept short: a replica that hangs is down.
    static constexpr int CheckTimeoutSeconds = 5;
    // A replica found behind is measured again this much later (off the event loop).
    static constexpr int SettleMs = 250;

    enum class State {
        NoReplica,   // none configured: reads go to the primary
        Unchecked,   // configured, not checked yet: reads go to the primary
        InUse,
        Down,
        Lagging,
        NotStandby,
    };

    explicit HistoryReadRoute(TimeService& time);
    ~HistoryReadRoute();
    HistoryReadRoute(const HistoryReadRoute&) = delete;
    HistoryReadRoute& operator=(const HistoryReadRoute&) = delete;

    // primary: the main connection string; replica: empty for none. A replica is only
    // taken on a PostgreSQL primary and must itself be PostgreSQL (otherwise logged and
    // ignored). Starts the checks (the first at once).
    void Configure(const QString& primary, const QString& replica, int maxLagSeconds = DefaultMaxLagSeconds);
    // Back to the primary alone; the checks stop.
    void Clear() { Configure(Primary(), QString()); }

    // Any thread.
    QString Primary() const;
    QString Replica() const;
    int MaxLagSeconds() const;
    State CurrentState() const;
    // The connection string history reads open now: the replica's while it is in use.
    QString ReaderConnectionString() const;

    // A reader that could not open or read the replica: skipped until a check finds it
    // well again. Any thread; the log line is written on the event loop.
    void ReportReplicaFailure(const QString& error);

    // Starts a check now (one runs at a time; a request while one runs is remembered).
    void CheckNow();
    // Checks whose outcome has been applied (on the event loop).
    quint64 ChecksApplied() const { return applied_.load(); }
    // Checks once on the calling thread and applies the outcome: for commands that read
    // once and have no event loop to wait on.
    void CheckAndWait();

private:
    struct Outcome {
        quint64 generation = 0;
        ReplicaHealth health;
    };
    void workerLoop();
    Outcome runCheck(quint64 generation, std::unique_ptr<TpSQLConnection>& primary,
                     std::unique_ptr<TpSQLConnection>& replica);
    void apply(const Outcome& outcome);
    void setState(State state, const QString& detail, double lagSeconds);

    TimeService& time_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<QObject> context_;

    mutable std::mutex mutex_;
    QString primary_, replica_;
    int maxLagSeconds_ = DefaultMaxLagSeconds;
    State state_ = State::NoReplica;
    quint64 generation_ = 0;  // raised by every Configure: outcomes of older ones are dropped

    std::condition_variable wake_;
    bool checkWanted_ = false;
    bool stopping_ = false;
    std::thread worker_;
    std::atomic<quint64> applied_{0};
};

// Opens a history reader: a clone of the main connection (it carries the route) opened
// on the replica while the route uses it, else on the primary. A replica that cannot be
// opened is reported to the route and the primary is opened instead. Without a route it
// opens the connection as it is.
bool OpenHistoryReader(TpSQLConnection& reader, QString* error = nullptr);
// An open reader still points where the route sends reads now (a reader kept open
// between reads reopens when not).
bool HistoryReaderCurrent(const TpSQLConnection& reader);
// A reader on the replica whose session died since it was opened: reported to the route.
// True when the reader is fit to use (open and answering).
bool CheckHistoryReader(TpSQLConnection& reader);

} // namespace cvx
