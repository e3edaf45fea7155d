#pragma once
// What the database benchmarks share to build and find their fixtures: the cache folder
// they are built into once, the PostgreSQL server of the test run, and plain statements
// on a connection's own driver (no logging, no parameters: fixtures only).

#include "store/connection_string.h"
#include "store/sql_connection.h"
#include "store/sql_private.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlQuery>
#include <QString>

#include <cstdio>

namespace cvx::bench {

// CVX_BENCH_CACHE, else build/bench-cache beside the binaries; made when missing.
inline QString cacheDir()
{
    QString dir = qEnvironmentVariable("CVX_BENCH_CACHE");
    if (dir.isEmpty())
        dir = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../bench-cache"));
    QDir().mkpath(dir);
    return QDir(dir).absolutePath();
}

// The server named by CVX_TEST_PG as a connection string of this program; empty when unset.
inline QString pgServer()
{
    QString cs = qEnvironmentVariable("CVX_TEST_PG");
    if (!cs.isEmpty() && !IsPostgreSql(cs))
        cs = QStringLiteral("Provider=QPSQL;") + cs;
    return cs;
}

inline bool rawExec(TpSQLConnection& c, const QString& sql)
{
    QSqlQuery q(c.d()->db);
    if (q.exec(sql))
        return true;
    std::fprintf(stderr, "%s\n  in %s\n", qPrintable(SqlErrorText(q.lastError())), qPrintable(sql.left(200)));
    return false;
}

// The first column of the first row; -1 when the statement fails or gives no row.
inline qint64 rawScalar(TpSQLConnection& c, const QString& sql)
{
    QSqlQuery q(c.d()->db);
    return q.exec(sql) && q.next() ? q.value(0).toLongLong() : -1;
}

} // namespace cvx::bench
