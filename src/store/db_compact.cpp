#include "store/connection_string.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace cvx {

namespace {

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// A rename survives a power cut only once the file's data and the folder's entry are
// on the disk.
bool syncPath(const QString& path, bool directory)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), directory ? (O_RDONLY | O_DIRECTORY) : O_RDWR);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// The copy must be a sound database before it may replace the original.
bool checkCopy(const QString& copy, QString* error)
{
    TpSQLConnection c(QStringLiteral("conCompactCheck"));
    c.SQLLoggingDisabled = true;
    c.ConnectionString = LocalConnectionString(copy);
    if (!c.Open(error))
        return false;
    TpSQLQuery q(&c, QStringLiteral("PRAGMA integrity_check"));
    if (!q.Open(error))
        return false;
    const QString verdict = q.Eof() ? QString() : q.Value(0).toString();
    q.Close();
    if (verdict.compare(QStringLiteral("ok"), Qt::CaseInsensitive) != 0)
        return fail(error, QStringLiteral("The compacted copy failed its integrity check: %1").arg(verdict));
    // Back to a single file, so that nothing of it is left beside the renamed copy.
    TpSQLQuery journal(&c, QStringLiteral("PRAGMA journal_mode=DELETE"));
    journal.Open();
    return true;
}

} // namespace

QString CompactionTempPath(const QString& databaseFile) { return databaseFile + QStringLiteral(".compacting"); }

bool CompactLocalDatabase(const QString& connectionString, QString* error, const QString& tempPath)
{
    if (!IsLocalFile(connectionString))
        return fail(error, QStringLiteral("Not a local database file"));
    const QString path = LocalDatabasePath(connectionString);
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return fail(error, QStringLiteral("The database file does not exist: %1").arg(path));
    const QString temp = tempPath.isEmpty() ? CompactionTempPath(path) : tempPath;
    // What an interrupted compaction left behind.
    for (const QString& leftover : {temp, temp + QStringLiteral("-wal"), temp + QStringLiteral("-shm"),
                                    temp + QStringLiteral("-journal")}) {
        if (QFileInfo::exists(leftover) && !QFile::remove(leftover))
            return fail(error, QStringLiteral("Cannot remove the old temporary file %1").arg(leftover));
    }
    auto dropTemp = [&temp] {
        for (const QString& f : {temp, temp + QStringLiteral("-wal"), temp + QStringLiteral("-shm"),
                                 temp + QStringLiteral("-journal")})
            QFile::remove(f);
    };

    {
        TpSQLConnection c(QStringLiteral("conCompact"));
        c.SQLLoggingDisabled = true;
        c.ConnectionString = connectionString;
        c.LoginPrompt = false;
        if (!c.Open(error))
            return false;
        // VACUUM INTO reads through the write-ahead log, so the copy holds every
        // committed row whether or not it reached the main file yet.
        TpSQLQuery vacuum(&c, QStringLiteral("VACUUM INTO :target"));
        vacuum.SetParam(QStringLiteral("target"), temp);
        QString vacuumError;
        if (!vacuum.ExecSQL(nullptr, &vacuumError)) {
            dropTemp();
            return fail(error, vacuumError);
        }
    }
    // Closing the last connection folds the log into the file and removes it. A log that
    // is still there belongs to another program with the file open: its next writes
    // would go to the replaced file and be lost.
    if (QFileInfo::exists(path + QStringLiteral("-wal"))) {
        dropTemp();
        return fail(error, QStringLiteral("The database file is in use by another program: %1").arg(path));
    }
    if (!checkCopy(temp, error)) {
        dropTemp();
        return false;
    }
    if (!syncPath(temp, false)) {
        const QString why = errnoText();
        dropTemp();
        return fail(error, QStringLiteral("Cannot flush %1: %2").arg(temp, why));
    }
    // One step: the name points at the old file or at the new one, never at neither.
    if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0) {
        const QString why = errnoText();
        dropTemp();
        return fail(error, QStringLiteral("Cannot replace %1: %2").arg(path, why));
    }
    syncPath(QFileInfo(path).absolutePath(), true);
    return true;
}

} // namespace cvx
