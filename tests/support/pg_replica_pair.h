#pragma once
// A PostgreSQL primary and a streaming replica of it on loopback, for the tests of reads
// from a replica: the primary made by initdb, the replica by `pg_basebackup -R` (standby
// mode, PostgreSQL's own streaming replication). Both live in a temporary folder and are
// stopped and removed with the object. Nothing is skipped: a missing PostgreSQL
// installation or a server that does not start is an error the test fails on.

#include "pg_server.h"

#include <QString>

namespace cvx::test {

class PgReplicaPair {
public:
    PgReplicaPair() = default;
    ~PgReplicaPair();
    PgReplicaPair(const PgReplicaPair&) = delete;
    PgReplicaPair& operator=(const PgReplicaPair&) = delete;

    // Creates and starts both servers; false with the reason in error().
    bool Start();
    const QString& error() const { return error_; }

    // Connection strings (Provider=QPSQL) of the two servers, on the database given
    // (empty: the maintenance database).
    QString PrimaryConnectionString(const QString& database = QString()) const;
    QString ReplicaConnectionString(const QString& database = QString()) const;
    int PrimaryPort() const { return primaryPort_; }
    int ReplicaPort() const { return replicaPort_; }

    // Fast shutdown and start again of the replica alone.
    bool StopReplica();
    bool StartReplica();
    bool ReplicaRunning() const { return replicaRunning_; }

private:
    bool startServer(const QString& dataDir, int port, const QString& logName);

    PgPrograms programs_;
    QString dir_, error_;
    int primaryPort_ = 0, replicaPort_ = 0;
    bool primaryRunning_ = false, replicaRunning_ = false;
};

} // namespace cvx::test
