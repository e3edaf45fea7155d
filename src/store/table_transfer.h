#pragma once
// Copying whole tables between two databases of any engine this program supports, and
// comparing them: the pieces the migration tools and the move of an installation share.
// Every value is bound as a parameter, so texts, numbers and times arrive exactly.

#include <QString>
#include <QStringList>
#include <QByteArrayView>
#include <QVariant>

#include <functional>

namespace cvx {

class TpSQLConnection;

// The configuration tables in copy order (a table comes after those it refers to).
const QStringList& ConfigurationTables();

struct TableCopyOutcome {
    qint64 sourceRows = 0;   // rows read from the source
    qint64 failedRows = 0;   // inserts the target refused
    bool sourceRead = false; // false: the source could not be read (error says why)
    QString error;
};

// Copies every row of table from source into target ("insert into T (cols) values
// (:p0, ...)", prepared once). Columns are those the source returns; where the target
// can be asked, only the columns it also has, under its own spelling. A refused insert
// is handed to onInsertError and the copy goes on.
// `condition`, when given, is the WHERE clause of the read (a text of the program's own).
TableCopyOutcome CopyTableRows(TpSQLConnection& source, TpSQLConnection& target, const QString& table,
                               const std::function<void(const QString& error)>& onInsertError,
                               const QString& condition = QString());

// PostgreSQL: sets every sequence-backed column's sequence of the table past the largest
// value in it, so new rows continue after the copied ids. Nothing to do elsewhere.
bool SetSequencesPastIds(TpSQLConnection& target, const QString& table, QString* error = nullptr);

// Lower-case column names of a table (empty when it cannot be asked).
QStringList TableColumns(TpSQLConnection& c, const QString& table, QString* error = nullptr);

// --- comparison

// Row count and an order-independent checksum (the sum of a 64-bit hash of each row's
// canonical text), so two tables compare equal whatever order their rows come in.
struct TableChecksum {
    qint64 rows = 0;
    quint64 sum = 0;
    bool operator==(const TableChecksum& o) const { return rows == o.rows && sum == o.sum; }
    bool operator!=(const TableChecksum& o) const { return !(*this == o); }
    void add(quint64 rowHash)
    {
        ++rows;
        sum += rowHash;
    }
};

// The engine-independent text of one value: null, integers, floats (integral ones as
// integers), date-times (also when stored as text) to the millisecond, texts without
// trailing blanks (fixed-width columns come back padded from a server).
QString CanonicalValue(const QVariant& value);
// Canonical text of a date-time written as text, or the text itself when it is none.
QString CanonicalText(const QString& text);
// 64-bit hash of a row's canonical values.
quint64 RowHash(const QStringList& canonicalValues);
// RowHash of one line of COPY's text format (tab-separated fields, \N for null), so that
// a table read through COPY sums as one read value by value.
quint64 CopyLineHash(QByteArrayView line);

// Count and checksum of the given columns of a table, optionally restricted by a
// condition whose values are bound parameters. False with the error when it cannot be read.
bool ChecksumTable(TpSQLConnection& c, const QString& table, const QStringList& columns, TableChecksum* out,
                   QString* error = nullptr, const QString& condition = QString(),
                   const QList<QPair<QString, QVariant>>& params = {});

} // namespace cvx
