/*
 * Implements TpSQLConnection over a named Qt SQL connection, and each object gets a Qt name of its
 * own. Open picks the SQLite or PostgreSQL driver from the connection string, opens the database,
 * sets session options and only then stores the handle that Connected, transactions and statements
 * use. One SQL log writer is shared per file path by every connection that logs there, and the
 * filter lines are reread at each Open. Close runs the statement barrier and tells the registered
 * clients before the database closes. The destructor also tells them the connection is gone.
 */
#include "store/sql_connection.h"

#include "platform/time_service.h"
#include "shell/app_paths.h"
#include "shell/logs.h"
#include "store/sql_private.h"
#include "store/sql_query.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDriver>
#include <QUrl>

#include <atomic>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace cvx {

namespace {

// Numbers the Qt connection names. It is atomic, so connections made on different threads never
// get the same name.
std::atomic<int> g_nextConnection{1};

// One writer per log file, shared by every connection that logs there.
std::shared_ptr<TNaplo> sharedWriter(const QString& path)
{
    static std::mutex m;
    static std::map<QString, std::weak_ptr<TNaplo>> writers;
    std::lock_guard lock(m);
    if (auto w = writers[path].lock())
        return w;
    auto w = std::make_shared<TNaplo>();
    w->LogFile = path;
    w->LogThreadId = true;
    w->GroupBySecond = true;
    w->Logging = true;
    writers[path] = w;
    return w;
}

} // namespace

// Prefers the server's message, then the driver's, then Qt's combined text, each trimmed. The
// result is empty only when all three are empty.
QString SqlErrorText(const QSqlError& e)
{
    QString t = e.databaseText().trimmed();
    if (t.isEmpty())
        t = e.driverText().trimmed();
    if (t.isEmpty())
        t = e.text().trimmed();
    return t;
}

TpSQLConnection::TpSQLConnection(const QString& name, TimeService* time)
    : Name(name), d_(std::make_unique<SqlConnectionPrivate>())
{
    // For example, the first connection made in the process is registered as cvx_sql_1.
    d_->qtName = QStringLiteral("cvx_sql_%1").arg(g_nextConnection.fetch_add(1));
    d_->time = time;
    SQLLogPath = AppPaths::homeDir() + u'/';
}

// Closes first, which runs the barrier and tells the clients the connection is closing. Then it
// tells each client the connection is gone, before the Qt name is removed.
TpSQLConnection::~TpSQLConnection()
{
    WriteLogLine(QStringLiteral("TpSQLConnection.Destroy"));
    Close();
    for (SqlClient* c : std::as_const(d_->clients))
        c->connectionGone();
    d_->clients.clear();
    if (QSqlDatabase::contains(d_->qtName))
        QSqlDatabase::removeDatabase(d_->qtName);
}

// Falls back to the process-wide time service when none was given.
TimeService& TpSQLConnection::Time() const { return d_->time ? *d_->time : processTime(); }

// The filter is reread on every Open, so edits to the file take effect at the next connect. The
// writer is found once and kept. With logging disabled, the filter is cleared and no writer is
// made.
void TpSQLConnection::loadFilterAndWriter()
{
    d_->filterLines.clear();
    if (SQLLoggingDisabled)
        return;
    SQLLogPath = AppPaths::homeDir() + u'/';
    QFile filter(SQLLogPath + QStringLiteral("SQLLog.filter"));
    // A missing or unreadable filter file leaves the list empty, so no statement is filtered out.
    if (filter.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = filter.readAll().split('\n');
        for (QByteArray line : lines) {
            while (line.endsWith('\r'))
                line.chop(1);
            // An empty line would match every statement.
            if (!line.isEmpty())
                d_->filterLines.append(QString::fromUtf8(line));
        }
    }
    if (!d_->writer) {
        const QString logDir = SQLLogPath + QStringLiteral("Log");
        // A Log folder in the working folder takes the file; otherwise it sits in the working
        // folder itself. cleanPath gives both spellings of one path the same shared writer.
        const QString path = QFileInfo(logDir).isDir() ? logDir + QStringLiteral("/SQLLog.log")
                                                       : SQLLogPath + QStringLiteral("SQLLog.log");
        d_->writer = sharedWriter(QDir::cleanPath(path));
    }
    d_->writer->Logging = true;
    WriteLogLine(QStringLiteral("%1 %2. ConnectionString=\"%3\"")
                     .arg(Name, QStringLiteral("Connected"), MaskPassword(ConnectionString)));
}

bool TpSQLConnection::Open(QString* error)
{
    auto fail = [&](const QString& text) {
        d_->lastError = text;
        if (error)
            *error = text;
        return false;
    };
    // An open connection is left as it is, and the filter, writer and session settings are not
    // touched again.
    if (Connected())
        return true;
    loadFilterAndWriter();

    const DbEngine engine = Engine();
    if (engine == DbEngine::SqlServer)
        return fail(QStringLiteral("SQL Server connections are not supported yet: %1")
                        .arg(MaskPassword(ConnectionString)));

    // The same connection moved to another engine (a local file, then a server) needs the
    // other driver: the one registered first would take the server's database name for
    // a file name and open an empty local database instead.
    const QString driver = engine == DbEngine::LocalFile ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL");
    if (QSqlDatabase::contains(d_->qtName) && QSqlDatabase::database(d_->qtName, false).driverName() != driver)
        QSqlDatabase::removeDatabase(d_->qtName);
    if (!QSqlDatabase::contains(d_->qtName))
        QSqlDatabase::addDatabase(driver, d_->qtName);
    QSqlDatabase db = QSqlDatabase::database(d_->qtName, false);
    if (!db.isValid())
        return fail(QStringLiteral("The database driver is not available"));

    if (engine == DbEngine::LocalFile) {
        const QString path = LocalDatabasePath(ConnectionString);
        if (path.isEmpty())
            return fail(QStringLiteral("The connection string names no database file"));
        // Without CreateLocalFile, a missing file fails here with its path in the message.
        if (!CreateLocalFile && !QFileInfo::exists(path))
            return fail(QStringLiteral("The database file does not exist: %1").arg(path));
        if (CreateLocalFile) {
            // Made here rather than by SQLite (0644): read and write for the group too,
            // as far as the umask allows, so the service's group (UMask=0007) shares the
            // file; its -wal and -shm files take the file's mode.
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            // O_EXCL leaves an existing file untouched; that failed open is ignored, and SQLite
            // opens the existing file.
            if (fd >= 0)
                ::close(fd);
        }
        // The path is given as a file URI, which QSQLITE_OPEN_URI lets SQLite read with its mode
        // parameter: rwc creates a missing file, and rw does not.
        QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
        uri += CreateLocalFile ? QStringLiteral("?mode=rwc") : QStringLiteral("?mode=rw");
        db.setDatabaseName(uri);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=%1").arg(BusyTimeoutMs));
    } else {
        const PgAddress a = PostgreSqlAddress(ConnectionString);
        db.setHostName(a.host);
        db.setPort(a.port);
        db.setUserName(a.user);
        db.setPassword(a.password);
        // When no database is named, the server's postgres catalogue is used, which
        // DefaultDatabase reports as well.
        db.setDatabaseName(a.database.isEmpty() ? QStringLiteral("postgres") : a.database);
        // qMax turns a zero or negative timeout into one second.
        db.setConnectOptions(QStringLiteral("connect_timeout=%1").arg(qMax(1, ConnectionTimeout)));
    }
    if (!db.open())
        return fail(SqlErrorText(db.lastError()));

    QSqlQuery q(db);
    if (engine == DbEngine::LocalFile) {
        // Readers (graphs, clients on this computer) never wait for the writer; a commit
        // reaches the operating system before it returns, so a process crash loses no
        // committed row.
        if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !q.next()
            || q.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0) {
            const QString reason = q.lastError().isValid() ? SqlErrorText(q.lastError())
                                                           : QStringLiteral("journal mode refused");
            // The query is released before the close, so no statement is left on the connection as
            // it closes.
            q = QSqlQuery();
            db.close();
            return fail(reason);
        }
        q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    } else {
        // These session settings are not checked, so a refused setting leaves the server's default
        // in place.
        q.exec(QStringLiteral("SET client_min_messages = warning"));
        q.exec(QStringLiteral("SET standard_conforming_strings = on"));
        if (CommandTimeout > 0)
            q.exec(QStringLiteral("SET statement_timeout = %1").arg(qint64(CommandTimeout) * 1000));
        if (IdleInTransactionTimeoutMs > 0)
            q.exec(QStringLiteral("SET idle_in_transaction_session_timeout = %1").arg(IdleInTransactionTimeoutMs));
    }
    q = QSqlQuery();
    // The handle is stored only after every step has succeeded, so Connected stays false after any
    // failure above.
    d_->db = db;
    d_->lastError.clear();
    return true;
}

void TpSQLConnection::Close()
{
    if (!d_->db.isValid())
        return;
    // The barrier runs only on an open database, so its owner's pending batch is committed before
    // the clients are told.
    if (d_->db.isOpen())
        RunStatementBarrier();
    for (SqlClient* c : std::as_const(d_->clients))
        c->connectionClosing();
    d_->db.close();
    // Dropping the handle makes Connected false. The Qt name stays registered, and the next Open
    // reuses it.
    d_->db = QSqlDatabase();
}

bool TpSQLConnection::Connected() const { return d_->db.isValid() && d_->db.isOpen(); }

bool TpSQLConnection::Alive() const
{
    if (!Connected())
        return false;
    QSqlQuery q(d_->db);
    return q.exec(QStringLiteral("SELECT 1")) && q.next();
}

bool TpSQLConnection::SetIdleInTransactionTimeout(int ms)
{
    // A negative value is stored as 0. The value is kept even without a connection, so the next
    // Open applies it; a local file has nothing to set.
    IdleInTransactionTimeoutMs = qMax(0, ms);
    if (!Connected() || Engine() != DbEngine::PostgreSql)
        return true;
    // Not inside someone's open transaction: its rollback would undo the setting.
    RunStatementBarrier();
    QSqlQuery q(d_->db);
    return q.exec(QStringLiteral("SET idle_in_transaction_session_timeout = %1").arg(IdleInTransactionTimeoutMs));
}

std::unique_ptr<TpSQLConnection> TpSQLConnection::Clone() const
{
    // CreateLocalFile and the statement barrier are not copied either, so a clone never creates a
    // missing file and starts with no barrier.
    auto c = std::make_unique<TpSQLConnection>(Name, d_->time);
    c->ConnectionString = ConnectionString;
    c->CommandTimeout = CommandTimeout;
    c->ConnectionTimeout = ConnectionTimeout;
    c->BusyTimeoutMs = BusyTimeoutMs;
    c->LoginPrompt = LoginPrompt;
    c->KeepConnection = KeepConnection;
    c->SQLLoggingDisabled = SQLLoggingDisabled;
    c->SQLLogPath = SQLLogPath;
    c->ReadRoute = ReadRoute;
    c->d_->writer = d_->writer;
    return c;
}

bool TpSQLConnection::WriteLogLine(const QString& text, const QString& filterText)
{
    if (!d_->writer || SQLLoggingDisabled)
        return false;
    // Each filter line is a plain substring test: a filter line "SELECT 1" keeps out every
    // statement whose text contains it.
    const QString& f = filterText.isEmpty() ? text : filterText;
    for (const QString& line : std::as_const(d_->filterLines))
        if (f.contains(line))
            return false;
    d_->writer->Write(text);
    return true;
}

QStringList TpSQLConnection::FilterLines() const { return d_->filterLines; }
std::shared_ptr<TNaplo> TpSQLConnection::LogWriter() const { return d_->writer; }

std::unique_ptr<TpSQLQuery> TpSQLConnection::NewQuery(const QString& sql)
{
    auto q = std::make_unique<TpSQLQuery>(this, sql);
    // The statement takes the connection's CommandTimeout as an int when it is made, so later
    // changes to the connection do not reach it.
    q->CommandTimeout = CommandTimeout;
    return q;
}

std::unique_ptr<TpSQLCommand> TpSQLConnection::NewCommand(const QString& commandText)
{
    auto c = std::make_unique<TpSQLCommand>(this, commandText);
    c->CommandTimeout = CommandTimeout;
    return c;
}

QString TpSQLConnection::DefaultDatabase() const
{
    if (Engine() == DbEngine::LocalFile)
        return LocalDatabasePath(ConnectionString);
    // On a server, the open session is asked first. Without a connection, or when that query
    // fails, the database from the connection string is used, or postgres when none is named.
    if (Connected()) {
        QSqlQuery q(d_->db);
        if (q.exec(QStringLiteral("SELECT current_database()")) && q.next())
            return q.value(0).toString();
    }
    const QString db = PostgreSqlAddress(ConnectionString).database;
    return db.isEmpty() ? QStringLiteral("postgres") : db;
}

QStringList TpSQLConnection::Tables(QString* error) const
{
    QStringList out;
    if (!Connected()) {
        if (error)
            *error = QStringLiteral("Not connected");
        return out;
    }
    const QStringList all = d_->db.tables(QSql::Tables);
    for (const QString& t : all)
        if (!t.startsWith(QStringLiteral("sqlite_"), Qt::CaseInsensitive))
            out.append(t);
    // An error is reported through error, but the names already found are still returned.
    if (d_->db.lastError().isValid() && error)
        *error = SqlErrorText(d_->db.lastError());
    // The driver lists plain tables only; a partitioned Measure is a table all the same.
    if (Engine() == DbEngine::PostgreSql) {
        QSqlQuery q(d_->db);
        if (q.exec(QStringLiteral("SELECT relname FROM pg_class WHERE relkind = 'p' AND pg_table_is_visible(oid)"))) {
            while (q.next())
                if (!out.contains(q.value(0).toString()))
                    out.append(q.value(0).toString());
        } else if (error) {
            *error = SqlErrorText(q.lastError());
        }
    }
    return out;
}

QString TpSQLConnection::LastError() const { return d_->lastError; }

bool TpSQLConnection::BeginTransaction(QString* error, bool immediate)
{
    // BEGIN IMMEDIATE is used only on an open local file. In every other case, including immediate
    // on a server, Qt's ordinary transaction start is used.
    if (immediate && Engine() == DbEngine::LocalFile && Connected()) {
        QSqlQuery q(d_->db);
        if (q.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return true;
        d_->lastError = SqlErrorText(q.lastError());
        if (error)
            *error = d_->lastError;
        return false;
    }
    if (!Connected() || !d_->db.transaction()) {
        d_->lastError = Connected() ? SqlErrorText(d_->db.lastError()) : QStringLiteral("Not connected");
        if (error)
            *error = d_->lastError;
        return false;
    }
    return true;
}

bool TpSQLConnection::Commit(QString* error)
{
    // As with BeginTransaction and Rollback, a failure stores its text in LastError as well as in
    // error.
    if (!Connected() || !d_->db.commit()) {
        d_->lastError = Connected() ? SqlErrorText(d_->db.lastError()) : QStringLiteral("Not connected");
        if (error)
            *error = d_->lastError;
        return false;
    }
    return true;
}

bool TpSQLConnection::Rollback(QString* error)
{
    if (!Connected() || !d_->db.rollback()) {
        d_->lastError = Connected() ? SqlErrorText(d_->db.lastError()) : QStringLiteral("Not connected");
        if (error)
            *error = d_->lastError;
        return false;
    }
    return true;
}

void TpSQLConnection::SetStatementBarrier(std::function<void()> barrier) { d_->barrier = std::move(barrier); }

void TpSQLConnection::RunStatementBarrier()
{
    // inBarrier stops recursion: statements that the barrier itself runs come back here and return
    // at once.
    if (!d_->barrier || d_->inBarrier)
        return;
    d_->inBarrier = true;
    d_->barrier();
    d_->inBarrier = false;
}

} // namespace cvx
