#pragma once
// A private PostgreSQL server on loopback for the tests that must stop, start or
// replicate a server of their own (the shared test server stays up for the others): its
// cluster made by initdb in a temporary folder, removed with the object. Nothing is
// skipped: a missing PostgreSQL installation or a server that does not start is an error
// the test fails on. PgPrograms runs the server's programs for it and for the replica pair.

#include <QString>
#include <QStringList>

namespace cvx::test {

class PgPrograms {
public:
    // The newest installed server's programs; false with the reason.
    bool Find(QString* error);
    // A temporary folder the server programs may write (handed to the postgres user when
    // running as root).
    static bool MakeFolder(const char* prefix, QString* folder, QString* error);
    static int FreeLoopbackPort();
    static QString ConnectionString(int port, const QString& database);

    // Runs one of the programs (as the postgres user when running as root: the server
    // refuses root), its output appended to logName in folder.
    bool Run(const QString& folder, const QString& program, const QStringList& args, const QString& logName,
             QString* error) const;
    // pg_ctl start of a cluster on port, waiting until it accepts connections.
    bool StartCluster(const QString& folder, const QString& dataDir, int port, const QString& logName,
                      const QString& extraOptions, QString* error) const;
    // Fast shutdown, waiting until it has stopped.
    void StopCluster(const QString& folder, const QString& dataDir) const;

private:
    QString bin_;
};

class PgServer {
public:
    PgServer() = default;
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Creates the cluster and starts it; false with the reason in error().
    bool Start();
    // Fast shutdown (every session ended), and start again on the same port and data.
    bool Stop();
    bool StartAgain();
    bool Running() const { return running_; }
    const QString& error() const { return error_; }

    // Provider=QPSQL connection string on the database given (empty: the maintenance one).
    QString ConnectionString(const QString& database = QString()) const;
    int Port() const { return port_; }
    // The server's own log (its messages of start, stop and ended sessions).
    QString LogText() const;

private:
    PgPrograms programs_;
    QString dir_, error_;
    int port_ = 0;
    bool running_ = false;
};

} // namespace cvx::test
