/*
 * Builds a PostgreSQL primary with initdb, clones it into a streaming standby with pg_basebackup,
 * and runs both through PgPrograms inside one temporary folder. Start must succeed first: it finds
 * the programs, makes the folder and picks two different loopback ports, and only after that can
 * StopReplica and StartReplica cycle the standby. The two running flags tell the destructor which
 * clusters to stop before it deletes the folder, and error_ keeps the text of the last failure.
 */
#include "pg_replica_pair.h"

#include <QDir>

namespace cvx::test {

PgReplicaPair::~PgReplicaPair()
{
    // Only clusters whose start succeeded are stopped, the replica before its primary; the folder
    // is removed last, after the -w stops have returned, and only when MakeFolder filled dir_.
    if (replicaRunning_)
        programs_.StopCluster(dir_, dir_ + QStringLiteral("/replica"));
    if (primaryRunning_)
        programs_.StopCluster(dir_, dir_ + QStringLiteral("/primary"));
    if (!dir_.isEmpty())
        QDir(dir_).removeRecursively();
}

bool PgReplicaPair::startServer(const QString& dataDir, int port, const QString& logName)
{
    // Both servers get these options: wal_level and max_wal_senders let pg_basebackup and the
    // standby stream WAL from the primary, and hot_standby lets the replica take read-only
    // queries.
    return programs_.StartCluster(dir_, dataDir, port, logName,
                                  QStringLiteral("-c wal_level=replica -c max_wal_senders=5 -c hot_standby=on"), &error_);
}

bool PgReplicaPair::Start()
{
    if (!programs_.Find(&error_) || !PgPrograms::MakeFolder("cvx-replica", &dir_, &error_))
        return false;
    primaryPort_ = PgPrograms::FreeLoopbackPort();
    replicaPort_ = PgPrograms::FreeLoopbackPort();
    // FreeLoopbackPort closes its socket before returning, so two calls can give the same port;
    // draw again until the replica's port differs.
    while (replicaPort_ == primaryPort_)
        replicaPort_ = PgPrograms::FreeLoopbackPort();
    // A zero from either call means no socket could be bound.
    if (primaryPort_ == 0 || replicaPort_ == 0) {
        error_ = QStringLiteral("no free loopback port");
        return false;
    }
    const QString primary = dir_ + QStringLiteral("/primary");
    const QString replica = dir_ + QStringLiteral("/replica");
    // initdb's trust covers replication connections from loopback too.
    if (!programs_.Run(dir_, QStringLiteral("initdb"),
             {QStringLiteral("-D"), primary, QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-U"),
              QStringLiteral("postgres"), QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-sync")},
             QStringLiteral("initdb.log"), &error_))
        return false;
    if (!startServer(primary, primaryPort_, QStringLiteral("primary.log")))
        return false;
    // Set right after the start, so a failing pg_basebackup still leaves the destructor stopping
    // the primary.
    primaryRunning_ = true;
    // -R writes the standby settings into the copy, -X stream brings the WAL written during the
    // backup, and -c fast asks the primary for an immediate checkpoint.
    if (!programs_.Run(dir_, QStringLiteral("pg_basebackup"),
             {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(primaryPort_),
              QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-D"), replica, QStringLiteral("-R"),
              QStringLiteral("-X"), QStringLiteral("stream"), QStringLiteral("-c"), QStringLiteral("fast"),
              QStringLiteral("--no-sync")},
             QStringLiteral("basebackup.log"), &error_))
        return false;
    // replicaRunning_ is still false here, so this starts the fresh copy.
    return StartReplica();
}

bool PgReplicaPair::StopReplica()
{
    // Calling it twice is harmless; the second call does nothing.
    if (!replicaRunning_)
        return true;
    programs_.StopCluster(dir_, dir_ + QStringLiteral("/replica"));
    replicaRunning_ = false;
    return true;
}

bool PgReplicaPair::StartReplica()
{
    if (replicaRunning_)
        return true;
    // pg_ctl -w returns once the standby accepts read-only connections.
    if (!startServer(dir_ + QStringLiteral("/replica"), replicaPort_, QStringLiteral("replica.log")))
        return false;
    replicaRunning_ = true;
    return true;
}

QString PgReplicaPair::PrimaryConnectionString(const QString& database) const
{
    // Both ports stay 0 until Start has chosen them.
    return PgPrograms::ConnectionString(primaryPort_, database);
}

QString PgReplicaPair::ReplicaConnectionString(const QString& database) const
{
    return PgPrograms::ConnectionString(replicaPort_, database);
}

} // namespace cvx::test
