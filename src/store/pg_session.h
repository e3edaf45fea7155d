#pragma once
// Bulk statements on a PostgreSQL connection's own session: COPY and plain statements
// sent straight through libpq, inside whatever transaction the connection has open.
// The measurement writer loads its spooled rows this way; the prepared-statement path
// of the SQL layer costs a round trip per chunk of 128 rows.

#include <QByteArray>
#include <QString>

#include <functional>

namespace cvx {

class TpSQLConnection;

// True when the connection is open on PostgreSQL and its session can be reached.
bool PgSessionAvailable(const TpSQLConnection& connection);
// Runs one statement without parameters. On failure: the server's message and SQLSTATE.
bool PgSessionExec(TpSQLConnection& connection, const QByteArray& sql, QString* error, QString* sqlState);
// Runs "COPY ... FROM STDIN" with data in COPY's text format.
bool PgSessionCopyIn(TpSQLConnection& connection, const QByteArray& copySql, const QByteArray& data, QString* error,
                     QString* sqlState);
// Runs "COPY ... TO STDOUT" and hands each line (without its line end) to row.
bool PgSessionCopyOut(TpSQLConnection& connection, const QByteArray& copySql,
                      const std::function<void(QByteArrayView line)>& row, QString* error);
// Appends text as one field of COPY's text format (backslash, tab and line ends escaped).
void AppendCopyField(QByteArray& out, const QByteArray& text);

} // namespace cvx
