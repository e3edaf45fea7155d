/*
 * Finds PostgreSQL's server programs and runs them, as the postgres user when the test runs as
 * root, with their output appended to log files in the test folder; StartCluster and StopCluster
 * wrap pg_ctl on top of Run. PgServer uses this for one cluster: Start finds the programs, makes
 * the folder, picks a port and runs initdb, then hands over to StartAgain. Stop and StartAgain
 * switch the server off and on with the same port and data, and the destructor stops it and
 * deletes the folder. Every cluster keeps its socket and logs in that one folder.
 */
#include "pg_server.h"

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

bool asRoot() { return ::geteuid() == 0; }

} // namespace

bool PgPrograms::Find(QString* error)
{
    QDir root(QStringLiteral("/usr/lib/postgresql"));
    // Numeric collation ranks "10" after "9", so with "9.6", "12" and "16" the reverse walk tries
    // 16 first and keeps the first bin folder that has both initdb and pg_basebackup.
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCollator numeric;
    numeric.setNumericMode(true);
    std::sort(versions.begin(), versions.end(), numeric);
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        const QString bin = root.filePath(*it + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/pg_basebackup")) && QFile::exists(bin + QStringLiteral("/initdb"))) {
            bin_ = bin;
            break;
        }
    }
    if (bin_.isEmpty()) {
        *error = QStringLiteral("PostgreSQL's server programs (initdb, pg_basebackup) are not installed under "
                                "/usr/lib/postgresql");
        return false;
    }
    // As root every program is started through runuser as postgres, so that user must exist.
    if (asRoot() && !::getpwnam("postgres")) {
        *error = QStringLiteral("running as root and there is no postgres user to run the servers as");
        return false;
    }
    return true;
}

bool PgPrograms::MakeFolder(const char* prefix, QString* folder, QString* error)
{
    // mkdtemp replaces the six X characters in tmpl itself, so tmpl holds the real path
    // afterwards.
    QByteArray tmpl = QDir::tempPath().toLocal8Bit() + '/' + prefix + ".XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        *error = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    *folder = QString::fromLocal8Bit(tmpl);
    if (asRoot()) {
        const passwd* pg = ::getpwnam("postgres");
        // Under root the postgres user must own the folder, or initdb could not create the data
        // directories in it.
        if (!pg || ::chown(tmpl.constData(), pg->pw_uid, pg->pw_gid) != 0) {
            *error = QStringLiteral("cannot hand %1 to the postgres user").arg(*folder);
            return false;
        }
    }
    return true;
}

int PgPrograms::FreeLoopbackPort()
{
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads back which one.
    // The socket is closed before returning, so the port is only known to be free at that moment;
    // any failure gives 0.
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

QString PgPrograms::ConnectionString(int port, const QString& database)
{
    // The empty password works because initdb set up trust authentication. Initial Catalog is left
    // out when database is empty.
    QString s = QStringLiteral("Provider=QPSQL;Host=127.0.0.1;Port=%1;User ID=postgres;Password=;").arg(port);
    if (!database.isEmpty())
        s += QStringLiteral("Initial Catalog=%1;").arg(database);
    return s;
}

bool PgPrograms::Run(const QString& folder, const QString& program, const QStringList& args, const QString& logName,
                     QString* error) const
{
    QProcess p;
    // Merged channels make the log file and the error text include stderr as well.
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (asRoot())
        p.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"),
                                                        bin_ + u'/' + program}
                                               + args);
    else
        p.start(bin_ + u'/' + program, args);
    if (!p.waitForStarted(10000)) {
        *error = QStringLiteral("%1 did not start: %2").arg(program, p.errorString());
        return false;
    }
    p.waitForFinished(120000);
    // The output is appended whether the program succeeded or not, so successive runs share a log
    // file such as pg_ctl.log.
    const QByteArray out = p.readAll();
    QFile log(folder + u'/' + logName);
    if (log.open(QIODevice::Append))
        log.write(out);
    // A crash or a nonzero exit code is a failure, reported with the code and the whole output.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("%1 failed (%2): %3").arg(program).arg(p.exitCode()).arg(QString::fromLocal8Bit(out));
        return false;
    }
    return true;
}

bool PgPrograms::StartCluster(const QString& folder, const QString& dataDir, int port, const QString& logName,
                              const QString& extraOptions, QString* error) const
{
    // fsync off: a test cluster that a crash may lose.
    const QString options = QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off %3")
                                .arg(port)
                                .arg(folder, extraOptions);
    // With -w -t 60, pg_ctl waits up to 60 s for the server to accept connections.
    if (Run(folder, QStringLiteral("pg_ctl"),
            {QStringLiteral("-D"), dataDir, QStringLiteral("-l"), folder + u'/' + logName, QStringLiteral("-w"),
             QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("-o"), options, QStringLiteral("start")},
            QStringLiteral("pg_ctl.log"), error))
        return true;
    // The last 2000 bytes of the server's own log are appended to the error, because pg_ctl's
    // output alone may not show why the start failed.
    QFile log(folder + u'/' + logName);
    if (log.open(QIODevice::ReadOnly))
        *error += QStringLiteral("\n") + QString::fromUtf8(log.readAll().right(2000));
    return false;
}

void PgPrograms::StopCluster(const QString& folder, const QString& dataDir) const
{
    // The outcome is dropped: destructors and Stop use this and carry on whatever happens.
    QString ignored;
    Run(folder, QStringLiteral("pg_ctl"),
        {QStringLiteral("-D"), dataDir, QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-w"),
         QStringLiteral("stop")},
        QStringLiteral("pg_ctl.log"), &ignored);
}

PgServer::~PgServer()
{
    if (running_)
        programs_.StopCluster(dir_, dir_ + QStringLiteral("/data"));
    if (!dir_.isEmpty())
        QDir(dir_).removeRecursively();
}

bool PgServer::Start()
{
    if (!programs_.Find(&error_) || !PgPrograms::MakeFolder("cvx-pg", &dir_, &error_))
        return false;
    port_ = PgPrograms::FreeLoopbackPort();
    if (port_ == 0) {
        error_ = QStringLiteral("no free loopback port");
        return false;
    }
    // --no-sync skips initdb's flush to disk; the user postgres with trust matches the fixed user
    // in ConnectionString.
    if (!programs_.Run(dir_, QStringLiteral("initdb"),
                       {QStringLiteral("-D"), dir_ + QStringLiteral("/data"), QStringLiteral("-A"), QStringLiteral("trust"),
                        QStringLiteral("-U"), QStringLiteral("postgres"), QStringLiteral("-E"), QStringLiteral("UTF8"),
                        QStringLiteral("--no-sync")},
                       QStringLiteral("initdb.log"), &error_))
        return false;
    // running_ is still false here, so StartAgain does start the cluster.
    return StartAgain();
}

bool PgServer::Stop()
{
    if (!running_)
        return true;
    programs_.StopCluster(dir_, dir_ + QStringLiteral("/data"));
    running_ = false;
    return true;
}

bool PgServer::StartAgain()
{
    if (running_)
        return true;
    // server.log is the file LogText reads.
    if (!programs_.StartCluster(dir_, dir_ + QStringLiteral("/data"), port_, QStringLiteral("server.log"), QString(),
                                &error_))
        return false;
    running_ = true;
    return true;
}

QString PgServer::ConnectionString(const QString& database) const { return PgPrograms::ConnectionString(port_, database); }

QString PgServer::LogText() const
{
    QFile log(dir_ + QStringLiteral("/server.log"));
    // Empty when the log cannot be opened, for example when the server was never started.
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

} // namespace cvx::test
