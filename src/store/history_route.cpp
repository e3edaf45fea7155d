/*
 * Routes history reads to a PostgreSQL streaming replica while background checks find it healthy,
 * and to the primary otherwise. Configure stores the settings under mutex_ and wakes a worker
 * thread, which the timer also wakes every CheckIntervalMs. The worker measures the replica on
 * connections it keeps, without holding the lock, then queues apply onto context_'s thread. There
 * the health becomes a State and each change is logged. generation_ ties every outcome to the
 * Configure it was taken under, so outcomes for older settings are dropped.
 */
#include "store/history_route.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/connection_string.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QMetaObject>
#include <QObject>
#include <QRegularExpression>

#include <chrono>

namespace cvx {

namespace {

// Connects and statements both time out after CheckTimeoutSeconds (5 s), so a replica that hangs
// fails the check quickly instead of blocking the worker.
std::unique_ptr<TpSQLConnection> checkConnection(const QString& connectionString, const QString& name)
{
    auto c = std::make_unique<TpSQLConnection>(name);
    c->ConnectionString = connectionString;
    c->ConnectionTimeout = HistoryReadRoute::CheckTimeoutSeconds;
    c->CommandTimeout = HistoryReadRoute::CheckTimeoutSeconds;
    // A line every ten seconds would drown the SQL log.
    c->SQLLoggingDisabled = true;
    return c;
}

// Opens (or keeps) a check connection on the string; false with the reason.
bool ensureOpen(std::unique_ptr<TpSQLConnection>& c, const QString& connectionString, const QString& name,
                QString* error)
{
    if (c && c->ConnectionString != connectionString)
        c.reset();
    if (c && c->Connected() && c->Alive())
        return true;
    if (!c)
        c = checkConnection(connectionString, name);
    c->Close();
    if (c->Open(error))
        return true;
    // Dropped on failure so the next check starts from a new connection, not from one still
    // holding the failed open.
    c.reset();
    return false;
}

} // namespace

QString PrimaryWalPosition(TpSQLConnection& primary)
{
    TpSQLQuery q(&primary, QStringLiteral("SELECT CAST(pg_current_wal_lsn() AS text)"));
    q.Logged = false;
    q.CommandTimeout = HistoryReadRoute::CheckTimeoutSeconds;
    if (!q.Open() || q.Eof())
        return QString();
    return q.Value(0).toString();
}

ReplicaHealth MeasureReplica(TpSQLConnection& replica, const QString& primaryLsn)
{
    ReplicaHealth h;
    // The position is the server's own text; anything else is not trusted into the statement.
    static const QRegularExpression lsnForm(QStringLiteral("^[0-9A-Fa-f]{1,8}/[0-9A-Fa-f]{1,8}$"));
    // Only text shaped hex/hex, as the server prints it, is pasted into the statement. Anything
    // else uses the replica-only comparison instead.
    const bool known = lsnForm.match(primaryLsn).hasMatch();
    // COALESCE turns a NULL from these functions (e.g. on a server never in recovery) into false.
    // Replayed 0/3000200 against the primary's 0/3000148 counts as caught up.
    const QString caughtUp = known
        ? QStringLiteral("COALESCE(pg_last_wal_replay_lsn() >= CAST('%1' AS pg_lsn), false)").arg(primaryLsn)
        : QStringLiteral("COALESCE(pg_last_wal_receive_lsn() <= pg_last_wal_replay_lsn(), false)");
    // The columns are 1 when in recovery, the caught-up flag, and the seconds since the last
    // replayed transaction (NULL when none was replayed).
    TpSQLQuery q(&replica,
                 QStringLiteral("SELECT CASE WHEN pg_is_in_recovery() THEN 1 ELSE 0 END, CASE WHEN %1 THEN 1 ELSE 0 END, "
                                "EXTRACT(EPOCH FROM (clock_timestamp() - pg_last_xact_replay_timestamp()))")
                     .arg(caughtUp));
    q.Logged = false;
    q.CommandTimeout = HistoryReadRoute::CheckTimeoutSeconds;
    QString error;
    if (!q.Open(&error) || q.Eof()) {
        h.error = error.isEmpty() ? QStringLiteral("no answer") : error;
        return h;
    }
    h.reachable = true;
    h.standby = q.Value(0).toInt() == 1;
    h.caughtUp = q.Value(1).toInt() == 1;
    const QVariant age = q.Value(2);
    // Caught up means lag 0 whatever the age. Otherwise an age of 12.4 gives 12.4, a NULL age
    // gives -1 (unknown), and a negative age is clamped to 0.
    if (h.caughtUp)
        h.lagSeconds = 0;
    else
        h.lagSeconds = age.isNull() ? -1.0 : qMax(0.0, age.toDouble());
    return h;
}

// The timer only calls CheckNow, and Configure starts and stops it. The worker runs until the
// destructor sets stopping_.
HistoryReadRoute::HistoryReadRoute(TimeService& time) : time_(time), context_(std::make_unique<QObject>())
{
    timer_ = time_.createTimer(CheckIntervalMs, false, [this] { CheckNow(); });
    worker_ = std::thread([this] { workerLoop(); });
}

HistoryReadRoute::~HistoryReadRoute()
{
    timer_->stop();
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the worker's wait predicate sees it. A check already running
        // completes first, and join waits for it.
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

void HistoryReadRoute::Configure(const QString& primary, const QString& replica, int maxLagSeconds)
{
    QString wanted = replica.trimmed();
    if (!wanted.isEmpty() && (!IsPostgreSql(primary) || !IsPostgreSql(wanted))) {
        LogLine(Fmt("msgReplicaIgnored", MaskPassword(wanted)), true);
        wanted.clear();
    }
    // Zero or a negative value means the default: a limit of 0 becomes 60 seconds.
    const int lag = maxLagSeconds > 0 ? maxLagSeconds : DefaultMaxLagSeconds;
    {
        std::lock_guard lock(mutex_);
        // A restart on the same settings keeps what the checks know.
        if (primary == primary_ && wanted == replica_ && lag == maxLagSeconds_ && state_ != State::NoReplica) {
            checkWanted_ = true;
            wake_.notify_all();
            return;
        }
        primary_ = primary;
        replica_ = wanted;
        maxLagSeconds_ = lag;
        // Raising the generation makes apply ignore any outcome measured under the old settings,
        // even one already queued.
        ++generation_;
        state_ = wanted.isEmpty() ? State::NoReplica : State::Unchecked;
    }
    if (wanted.isEmpty()) {
        timer_->stop();
        return;
    }
    LogLine(Fmt("msgReplicaConfigured", MaskPassword(wanted), lag), true);
    // The timer repeats the check every CheckIntervalMs; CheckNow runs the first one at once.
    timer_->start();
    CheckNow();
}

QString HistoryReadRoute::Primary() const
{
    std::lock_guard lock(mutex_);
    return primary_;
}

QString HistoryReadRoute::Replica() const
{
    std::lock_guard lock(mutex_);
    return replica_;
}

int HistoryReadRoute::MaxLagSeconds() const
{
    std::lock_guard lock(mutex_);
    return maxLagSeconds_;
}

HistoryReadRoute::State HistoryReadRoute::CurrentState() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

// Only InUse yields the replica. Unchecked, Down, Lagging and NotStandby all send reads to the
// primary.
QString HistoryReadRoute::ReaderConnectionString() const
{
    std::lock_guard lock(mutex_);
    return state_ == State::InUse ? replica_ : primary_;
}

void HistoryReadRoute::ReportReplicaFailure(const QString& error)
{
    {
        std::lock_guard lock(mutex_);
        // Only the first report acts, so several readers failing together write one log line.
        if (state_ != State::InUse)
            return;
        // Taken off at once: the next reader must not try it again.
        state_ = State::Down;
    }
    // Replica() locks again, so it is called after the scope above has released the non-recursive
    // mutex.
    const QString line = Fmt("msgReplicaDown", MaskPassword(Replica()), error.simplified());
    // Queued onto context_'s thread, the one that built the route, because callers may be on any
    // thread.
    QMetaObject::invokeMethod(context_.get(), [line] { LogLine(line, true); }, Qt::QueuedConnection);
}

void HistoryReadRoute::CheckNow()
{
    {
        std::lock_guard lock(mutex_);
        if (replica_.isEmpty())
            return;
        checkWanted_ = true;
    }
    wake_.notify_all();
}

void HistoryReadRoute::CheckAndWait()
{
    quint64 generation;
    {
        std::lock_guard lock(mutex_);
        if (replica_.isEmpty())
            return;
        generation = generation_;
    }
    std::unique_ptr<TpSQLConnection> primary, replica;
    apply(runCheck(generation, primary, replica));
}

void HistoryReadRoute::workerLoop()
{
    // The check's connections live on this thread only.
    std::unique_ptr<TpSQLConnection> primary, replica;
    for (;;) {
        quint64 generation;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || checkWanted_; });
            if (stopping_)
                break;
            // Cleared before the check, so a request arriving during it causes one more run
            // afterwards.
            checkWanted_ = false;
            generation = generation_;
        }
        // Runs without the lock, so Configure and readers are not held up for the length of a
        // check against a slow server.
        const Outcome outcome = runCheck(generation, primary, replica);
        QMetaObject::invokeMethod(context_.get(), [this, outcome] { apply(outcome); }, Qt::QueuedConnection);
    }
    primary.reset();
    replica.reset();
}

HistoryReadRoute::Outcome HistoryReadRoute::runCheck(quint64 generation, std::unique_ptr<TpSQLConnection>& primary,
                                                     std::unique_ptr<TpSQLConnection>& replica)
{
    QString primaryString, replicaString;
    {
        std::lock_guard lock(mutex_);
        primaryString = primary_;
        replicaString = replica_;
    }
    Outcome o;
    o.generation = generation;
    QString error;
    // Without the primary's position the replica's own received WAL decides.
    QString lsn;
    // A primary that cannot be reached does not fail the check. lsn stays empty and MeasureReplica
    // falls back to the replica's own received WAL.
    if (ensureOpen(primary, primaryString, QStringLiteral("conReplicaCheckPrimary"), &error))
        lsn = PrimaryWalPosition(*primary);
    if (!ensureOpen(replica, replicaString, QStringLiteral("conReplicaCheck"), &error)) {
        o.health.error = error;
        return o;
    }
    o.health = MeasureReplica(*replica, lsn);
    // Behind by a moment (WAL written just before the position was read) or by a real
    // lag: a moment later tells, the age of the last replayed transaction does not (on a
    // primary idle for hours it is hours, whatever the replica's pace).
    if (o.health.reachable && o.health.standby && !o.health.caughtUp) {
        // Blocks only the checking thread for SettleMs. The same lsn is reused, so a replica that
        // was only a moment behind now reads as caught up.
        std::this_thread::sleep_for(std::chrono::milliseconds(SettleMs));
        o.health = MeasureReplica(*replica, lsn);
    }
    if (!o.health.reachable)
        replica.reset();
    return o;
}

void HistoryReadRoute::apply(const Outcome& o)
{
    int maxLag;
    {
        std::lock_guard lock(mutex_);
        // Stale outcomes change nothing but are still counted, so a caller polling ChecksApplied
        // sees progress.
        if (o.generation != generation_ || replica_.isEmpty()) {
            applied_.fetch_add(1);
            return;
        }
        maxLag = maxLagSeconds_;
    }
    const ReplicaHealth& h = o.health;
    // The tests run in this order: unreachable gives Down, not in recovery gives NotStandby,
    // behind with unknown lag or lag above the limit gives Lagging, and anything else gives InUse.
    // With a 60 s limit, lag 12.3 is InUse, while 75 or -1 is Lagging.
    if (!h.reachable)
        setState(State::Down, h.error, 0);
    else if (!h.standby)
        setState(State::NotStandby, QString(), 0);
    else if (!h.caughtUp && (h.lagSeconds < 0 || h.lagSeconds > maxLag))
        setState(State::Lagging, QString(), h.lagSeconds);
    else
        setState(State::InUse, QString(), 0);
    applied_.fetch_add(1);
}

void HistoryReadRoute::setState(State state, const QString& detail, double lagSeconds)
{
    QString replica;
    int maxLag;
    {
        std::lock_guard lock(mutex_);
        // An unchanged state logs nothing, so a replica that stays down for hours is logged once.
        if (state_ == state)
            return;
        state_ = state;
        replica = MaskPassword(replica_);
        maxLag = maxLagSeconds_;
    }
    switch (state) {
    case State::InUse:
        LogLine(Fmt("msgReplicaInUse", replica), true);
        break;
    case State::Down:
        // libpq's messages run over several lines: one log line each.
        LogLine(Fmt("msgReplicaDown", replica, detail.simplified()), true);
        break;
    case State::Lagging:
        // Lag is rounded for the line: 74.6 shows as 75, and an unknown lag as ?.
        LogLine(Fmt("msgReplicaLagging", replica,
                    lagSeconds < 0 ? QStringLiteral("?") : QString::number(qRound64(lagSeconds)), maxLag),
                true);
        break;
    case State::NotStandby:
        LogLine(Fmt("msgReplicaNotStandby", replica), true);
        break;
    case State::NoReplica:
    case State::Unchecked:
        break;
    }
}

bool OpenHistoryReader(TpSQLConnection& reader, QString* error)
{
    const std::shared_ptr<HistoryReadRoute> route = reader.ReadRoute;
    if (!route || route->Primary().isEmpty())
        return reader.Open(error);
    reader.Close();
    const QString target = route->ReaderConnectionString();
    const QString replica = route->Replica();
    // The replica is tried only while the route currently sends reads to it.
    if (!replica.isEmpty() && target == replica) {
        reader.ConnectionString = replica;
        QString replicaError;
        if (reader.Open(&replicaError))
            return true;
        // This marks the replica Down, so other readers go straight to the primary. The caller
        // gets the primary's result, not the replica's error.
        route->ReportReplicaFailure(replicaError);
    }
    reader.ConnectionString = route->Primary();
    return reader.Open(error);
}

bool HistoryReaderCurrent(const TpSQLConnection& reader)
{
    if (!reader.Connected())
        return false;
    const std::shared_ptr<HistoryReadRoute> route = reader.ReadRoute;
    if (!route || route->Primary().isEmpty())
        return true;
    // After a state change the strings differ, so a reader kept open between reads is reopened on
    // the new target.
    return reader.ConnectionString == route->ReaderConnectionString();
}

bool CheckHistoryReader(TpSQLConnection& reader)
{
    if (!reader.Connected())
        return false;
    if (reader.Alive())
        return true;
    const std::shared_ptr<HistoryReadRoute> route = reader.ReadRoute;
    // Only a dead session on the replica is reported; a dead one on the primary just returns
    // false.
    if (route && !route->Replica().isEmpty() && reader.ConnectionString == route->Replica())
        route->ReportReplicaFailure(reader.LastError().isEmpty() ? QStringLiteral("connection lost") : reader.LastError());
    return false;
}

} // namespace cvx
