#pragma once
// Reading the audit trail the way a person looks at it: the rows that match a filter,
// a page at a time newest first (keyed on the id, so a page costs the same at the end
// of a million rows as at the start), or all of them oldest first for an export.

#include "store/audit_trail.h"
#include "store/sql_ops.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

namespace cvx {

struct AuditFilter {
    QDateTime from;       // rows at or after it; invalid: no lower end
    QDateTime until;      // rows before it; invalid: no upper end
    QString user;         // the account (or operating-system user) exactly; empty: anyone
    QString objectKind;   // "Probe", "Event", "User", ...; empty: any kind
    QString objectText;   // a part of the object's name or id, letter case ignored; empty: any
    bool operator==(const AuditFilter&) const = default;
};

// The filter as a WHERE clause (empty without conditions) and its parameters.
QString AuditFilterWhere(const AuditFilter& filter, SqlParams* params);

// Up to limit matching rows with an id below beforeId (0: from the newest), newest first.
bool ReadAuditPage(TpSQLConnection& connection, const AuditFilter& filter, qint64 beforeId, int limit,
                   QList<AuditRow>& rows, QString* error);

// Up to limit matching rows with an id above afterId, oldest first: a long trail read
// a page at a time, each page a query of its own.
bool ReadAuditRowsAfter(TpSQLConnection& connection, const AuditFilter& filter, qint64 afterId, int limit,
                        QList<AuditRow>& rows, QString* error);

// Every matching row, oldest first; visit returns false to stop.
bool ReadFilteredAuditRows(TpSQLConnection& connection, const AuditFilter& filter,
                           const std::function<bool(const AuditRow&)>& visit, QString* error);

// The number of matching rows.
bool CountAuditRows(TpSQLConnection& connection, const AuditFilter& filter, qint64* count, QString* error);

} // namespace cvx
