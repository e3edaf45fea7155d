#pragma once
// Databases for the migration tests: a local source database with configuration rows
// (texts with quotes, floats, times), measurements written in bulk, and the DevHub
// tables of the other program built on a target.

#include "store_fixture.h"

#include <QDateTime>
#include <QString>

namespace cvx::test {

// The date-time of measurement i in the bulk rows.
QDateTime BulkMeasureTime(qint64 i);
// The value text of measurement i in the bulk rows (a plain value, or enciphered under
// password + id when a password is given).
QString BulkMeasureValue(qint64 i);

// Configuration rows: two interfaces, three sensors, a threshold of 1.5, an event, a
// task, a graph and settings texts holding a quote ("it's") and a backslash.
void AddConfiguration(const TestDatabase& db);
// count measurement rows with ids first..first+count-1 written straight through SQLite
// (fast enough for a million rows). With a password the values are enciphered and the
// enciphered password stored as "DBPasswd".
void AddBulkMeasures(const TestDatabase& db, qint64 first, qint64 count, const QString& password = QString());

// The DevHub tables (telephelyek with one site, kommcsatornak, hardvereszkozok, szenzorok).
void BuildDevHubTables(const TestDatabase& db);

// Writes a connection file: the data-link form in UTF-16 with a byte-order mark, or a
// plain line.
void WriteUdl(const QString& path, const QString& connectionString, bool dataLinkForm);

} // namespace cvx::test
