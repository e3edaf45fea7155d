/*
 * Sends plain statements and COPY streams through the libpq connection under a Qt SQL connection,
 * so they share its session and whatever transaction is open. sessionOf gets the PGconn from the
 * driver handle, or null when it cannot, and each public call then fails with "no PostgreSQL
 * session". resultFailed checks and frees every PGresult, so no caller keeps one. Each statement
 * is written to the connection's log before it is sent.
 */
#include "store/pg_session.h"

#include "store/sql_private.h"

#include <QSqlDriver>

#include <libpq-fe.h>

namespace cvx {

namespace {

// Null when the connection is closed, uses another engine, or has a driver handle that is not a
// libpq connection pointer. The variant stores the pointer itself, so constData is read as a slot
// holding a PGconn*.
PGconn* sessionOf(const TpSQLConnection& c)
{
    if (!c.Connected() || c.Engine() != DbEngine::PostgreSql || !c.d()->db.driver())
        return nullptr;
    const QVariant h = c.d()->db.driver()->handle();
    // Qt names the type as libpq declares it (struct pg_conn), older builds by its typedef.
    if (!h.isValid() || (qstrcmp(h.typeName(), "pg_conn*") != 0 && qstrcmp(h.typeName(), "PGconn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(h.constData());
}

// True when r is null or its status differs from wanted; only then are the message and SQLSTATE
// written to whichever outputs are given. r is cleared in every case.
bool resultFailed(PGresult* r, ExecStatusType wanted, QString* error, QString* sqlState)
{
    const bool ok = r && PQresultStatus(r) == wanted;
    if (!ok) {
        if (error)
            *error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
        if (sqlState) {
            const char* code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
            *sqlState = code ? QString::fromLatin1(code) : QString();
        }
    }
    PQclear(r);
    return !ok;
}

} // namespace

bool PgSessionAvailable(const TpSQLConnection& connection) { return sessionOf(connection) != nullptr; }

bool PgSessionExec(TpSQLConnection& connection, const QByteArray& sql, QString* error, QString* sqlState)
{
    PGconn* pc = sessionOf(connection);
    if (!pc) {
        if (error)
            *error = QStringLiteral("no PostgreSQL session");
        return false;
    }
    connection.WriteLogLine(QString::fromUtf8(sql));
    return !resultFailed(PQexec(pc, sql.constData()), PGRES_COMMAND_OK, error, sqlState);
}

bool PgSessionCopyIn(TpSQLConnection& connection, const QByteArray& copySql, const QByteArray& data, QString* error,
                     QString* sqlState)
{
    PGconn* pc = sessionOf(connection);
    if (!pc) {
        if (error)
            *error = QStringLiteral("no PostgreSQL session");
        return false;
    }
    connection.WriteLogLine(QString::fromUtf8(copySql));
    if (resultFailed(PQexec(pc, copySql.constData()), PGRES_COPY_IN, error, sqlState))
        return false;
    // Large pieces: each call may block until the server has taken the previous one.
    constexpr qsizetype Piece = 1 << 20;
    bool sent = true;
    // Sends at most Piece bytes per call and stops at the first failed call. For example, 2.5 MiB
    // goes as 1 MiB, 1 MiB, then 0.5 MiB. Empty data sends nothing and goes straight to the end of
    // the COPY.
    for (qsizetype at = 0; sent && at < data.size(); at += Piece)
        sent = PQputCopyData(pc, data.constData() + at, int(qMin(Piece, data.size() - at))) == 1;
    // A non-null message ends the COPY as failed, so the server rejects the partly sent rows
    // rather than keeping them.
    if (PQputCopyEnd(pc, sent ? nullptr : "aborted") != 1)
        sent = false;
    bool ok = sent;
    QString firstError = sent ? QString() : QString::fromUtf8(PQerrorMessage(pc)).trimmed();
    // Every pending result must be read before the connection takes another command. Only the
    // first failing result fills error and sqlState, because the pointers are passed on only while
    // ok still holds.
    while (PGresult* r = PQgetResult(pc)) {
        if (resultFailed(r, PGRES_COMMAND_OK, ok ? error : nullptr, ok ? sqlState : nullptr))
            ok = false;
    }
    // When sending failed but no result carried a message, the connection's message from the send
    // is used.
    if (!sent && error && error->isEmpty())
        *error = firstError;
    return ok;
}

bool PgSessionCopyOut(TpSQLConnection& connection, const QByteArray& copySql,
                      const std::function<void(QByteArrayView line)>& row, QString* error)
{
    PGconn* pc = sessionOf(connection);
    if (!pc) {
        if (error)
            *error = QStringLiteral("no PostgreSQL session");
        return false;
    }
    connection.WriteLogLine(QString::fromUtf8(copySql));
    if (resultFailed(PQexec(pc, copySql.constData()), PGRES_COPY_OUT, error, nullptr))
        return false;
    char* buf = nullptr;
    int n;
    // Blocking read (async 0): a positive count is one row, -1 is the normal end, and -2 is an
    // error. The buffer is freed right after row returns, so row must not keep the view.
    while ((n = PQgetCopyData(pc, &buf, 0)) > 0) {
        row(QByteArrayView(buf, n > 0 && buf[n - 1] == '\n' ? n - 1 : n));
        PQfreemem(buf);
    }
    bool ok = n == -1;
    if (!ok && error)
        *error = QString::fromUtf8(PQerrorMessage(pc)).trimmed();
    while (PGresult* r = PQgetResult(pc)) {
        if (resultFailed(r, PGRES_COMMAND_OK, ok ? error : nullptr, nullptr))
            ok = false;
    }
    return ok;
}

// Escapes one field only; the tabs between fields and the row ends are for the caller to add. For
// example, a, tab, b becomes a, backslash, t, b.
void AppendCopyField(QByteArray& out, const QByteArray& text)
{
    for (char c : text) {
        switch (c) {
        case '\\': out.append("\\\\"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        default: out.append(c);
        }
    }
}

} // namespace cvx
