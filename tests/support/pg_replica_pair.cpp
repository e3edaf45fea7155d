#include "pg_replica_pair.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cvx::test {

namespace {

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// The newest installed server's programs.
QString postgresBin()
{
    QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCollator numeric;
    numeric.setNumericMode(true);
    std::sort(versions.begin(), versions.end(), numeric);
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        const QString bin = root.filePath(*it + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/pg_basebackup")) && QFile::exists(bin + QStringLiteral("/initdb")))
            return bin;
    }
    return QString();
}

bool asRoot() { return ::geteuid() == 0; }

QString connectionString(int port, const QString& database)
{
    QString s = QStringLiteral("Provider=QPSQL;Host=127.0.0.1;Port=%1;User ID=postgres;Password=;").arg(port);
    if (!database.isEmpty())
        s += QStringLiteral("Initial Catalog=%1;").arg(database);
    return s;
}

} // namespace

PgReplicaPair::~PgReplicaPair()
{
    if (replicaRunning_)
        stopServer(dir_ + QStringLiteral("/replica"));
    if (primaryRunning_)
        stopServer(dir_ + QStringLiteral("/primary"));
    if (!dir_.isEmpty())
        QDir(dir_).removeRecursively();
}

bool PgReplicaPair::run(const QString& program, const QStringList& args, const QString& logName)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The server refuses to run as root: its programs run as the postgres user then.
    if (asRoot())
        p.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"),
                                                        bin_ + u'/' + program}
                                               + args);
    else
        p.start(bin_ + u'/' + program, args);
    if (!p.waitForStarted(10000)) {
        error_ = QStringLiteral("%1 did not start: %2").arg(program, p.errorString());
        return false;
    }
    p.waitForFinished(120000);
    const QByteArray out = p.readAll();
    QFile log(dir_ + u'/' + logName);
    if (log.open(QIODevice::Append))
        log.write(out);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error_ = QStringLiteral("%1 failed (%2): %3").arg(program).arg(p.exitCode()).arg(QString::fromLocal8Bit(out));
        return false;
    }
    return true;
}

bool PgReplicaPair::startServer(const QString& dataDir, int port, const QString& logName)
{
    // fsync off: a test cluster that a crash may lose; the replication is what is tested.
    const QString options = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off "
                                           "-c wal_level=replica -c max_wal_senders=5 -c hot_standby=on")
                                .arg(port)
                                .arg(dir_);
    if (run(QStringLiteral("pg_ctl"),
            {QStringLiteral("-D"), dataDir, QStringLiteral("-l"), dir_ + u'/' + logName, QStringLiteral("-w"),
             QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("-o"), options, QStringLiteral("start")},
            QStringLiteral("pg_ctl.log")))
        return true;
    QFile log(dir_ + u'/' + logName);
    if (log.open(QIODevice::ReadOnly))
        error_ += QStringLiteral("\n") + QString::fromUtf8(log.readAll().right(2000));
    return false;
}

void PgReplicaPair::stopServer(const QString& dataDir)
{
    run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), dataDir, QStringLiteral("-m"), QStringLiteral("fast"),
                                   QStringLiteral("-w"), QStringLiteral("stop")},
        QStringLiteral("pg_ctl.log"));
}

bool PgReplicaPair::Start()
{
    bin_ = postgresBin();
    if (bin_.isEmpty()) {
        error_ = QStringLiteral("PostgreSQL's server programs (initdb, pg_basebackup) are not installed under "
                                "/usr/lib/postgresql");
        return false;
    }
    if (asRoot() && !::getpwnam("postgres")) {
        error_ = QStringLiteral("running as root and there is no postgres user to run the servers as");
        return false;
    }
    QByteArray tmpl = QDir::tempPath().toLocal8Bit() + "/cvx-replica.XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        error_ = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    dir_ = QString::fromLocal8Bit(tmpl);
    if (asRoot()) {
        const passwd* pg = ::getpwnam("postgres");
        if (::chown(tmpl.constData(), pg->pw_uid, pg->pw_gid) != 0) {
            error_ = QStringLiteral("cannot hand %1 to the postgres user").arg(dir_);
            return false;
        }
    }
    primaryPort_ = freeLoopbackPort();
    replicaPort_ = freeLoopbackPort();
    while (replicaPort_ == primaryPort_)
        replicaPort_ = freeLoopbackPort();
    if (primaryPort_ == 0 || replicaPort_ == 0) {
        error_ = QStringLiteral("no free loopback port");
        return false;
    }
    const QString primary = dir_ + QStringLiteral("/primary");
    const QString replica = dir_ + QStringLiteral("/replica");
    // initdb's trust covers replication connections from loopback too.
    if (!run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), primary, QStringLiteral("-A"), QStringLiteral("trust"), QStringLiteral("-U"),
              QStringLiteral("postgres"), QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-sync")},
             QStringLiteral("initdb.log")))
        return false;
    if (!startServer(primary, primaryPort_, QStringLiteral("primary.log")))
        return false;
    primaryRunning_ = true;
    if (!run(QStringLiteral("pg_basebackup"),
             {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(primaryPort_),
              QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-D"), replica, QStringLiteral("-R"),
              QStringLiteral("-X"), QStringLiteral("stream"), QStringLiteral("-c"), QStringLiteral("fast"),
              QStringLiteral("--no-sync")},
             QStringLiteral("basebackup.log")))
        return false;
    return StartReplica();
}

bool PgReplicaPair::StopReplica()
{
    if (!replicaRunning_)
        return true;
    stopServer(dir_ + QStringLiteral("/replica"));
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
    return connectionString(primaryPort_, database);
}

QString PgReplicaPair::ReplicaConnectionString(const QString& database) const
{
    return connectionString(replicaPort_, database);
}

} // namespace cvx::test
