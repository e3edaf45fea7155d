/*
 * Builds WHERE clauses from an AuditFilter and uses them to page, stream or count rows of
 * Audit_trail. All four reads share AuditFilterWhere, which returns the clause text and appends
 * its named parameters. readAuditPageFrom adds a bound on the Audit_id key and the engine's
 * row-limit syntax, so each page starts from an id rather than an offset. Rows are decoded by
 * ReadAuditRow against the column list AuditColumns returns, so the SELECT lists and the decoder
 * must stay in the same order.
 */
#include "store/audit_query.h"

#include "store/connection_string.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "store/users.h"

namespace cvx {

namespace {

// LIKE's own characters in the person's text match themselves.
QString likePattern(const QString& text)
{
    // Lowercased to match the LOWER() applied to the columns; each '%', '_' or '!' gets a '!' in
    // front for ESCAPE '!', e.g. "a_b" becomes "%a!_b%", a substring match on either side.
    QString out;
    for (const QChar ch : text.toLower()) {
        if (ch == u'%' || ch == u'_' || ch == u'!')
            out += u'!';
        out += ch;
    }
    return u'%' + out + u'%';
}

// Parameter names are given without the colon the statement text uses.
void bindAll(TpSQLQuery& q, const SqlParams& params)
{
    for (const auto& [name, value] : params)
        q.SetParam(name, value);
}

} // namespace

QString AuditFilterWhere(const AuditFilter& f, SqlParams* params)
{
    // Every term is ANDed; user and kind are compared exactly after trimming, and a blank one adds
    // no term.
    QStringList terms;
    // Times are stored as fixed-width UTC text, so text order is time order.
    if (f.from.isValid()) {
        terms << QStringLiteral("Audit_time >= :afrom");
        params->append({QStringLiteral("afrom"), StoredUtcText(f.from)});
    }
    if (f.until.isValid()) {
        terms << QStringLiteral("Audit_time < :auntil");
        params->append({QStringLiteral("auntil"), StoredUtcText(f.until)});
    }
    if (!f.user.trimmed().isEmpty()) {
        terms << QStringLiteral("User_name = :auser");
        params->append({QStringLiteral("auser"), f.user.trimmed()});
    }
    if (!f.objectKind.trimmed().isEmpty()) {
        terms << QStringLiteral("Object_kind = :akind");
        params->append({QStringLiteral("akind"), f.objectKind.trimmed()});
    }
    // The same pattern is bound under two names, one for each placeholder in the term.
    if (!f.objectText.trimmed().isEmpty()) {
        terms << QStringLiteral("(LOWER(Object_name) LIKE :aobj ESCAPE '!' OR LOWER(Object_id) LIKE :aobj2 ESCAPE '!')");
        const QString pattern = likePattern(f.objectText.trimmed());
        params->append({QStringLiteral("aobj"), pattern});
        params->append({QStringLiteral("aobj2"), pattern});
    }
    // The leading space lets callers append the result straight after the table name, and an empty
    // result lets them start their own WHERE.
    return terms.isEmpty() ? QString() : QStringLiteral(" WHERE ") + terms.join(QStringLiteral(" AND "));
}

namespace {

// A page of the filtered trail from one side of a row: newest first before it (0: from the
// newest), or oldest first after it.
bool readAuditPageFrom(TpSQLConnection& c, const AuditFilter& filter, qint64 fromId, bool newestFirst, int limit,
                       QList<AuditRow>& rows, QString* error)
{
    rows.clear();
    SqlParams params;
    QString where = AuditFilterWhere(filter, &params);
    // Newest first with fromId 0 adds no bound and starts at the newest row; oldest first always
    // adds one, so afterId 0 reads from the first row. E.g. beforeId 500, limit 50: the 50 highest
    // ids below 500, and the next page passes the last id read.
    if (fromId > 0 || !newestFirst) {
        where += where.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ");
        where += newestFirst ? QStringLiteral("Audit_id < :afrom") : QStringLiteral("Audit_id > :afrom");
        params.append({QStringLiteral("afrom"), fromId});
    }
    // SQL Server takes TOP n after SELECT, the others LIMIT n at the end; of %1 and %5 one is
    // always empty.
    const bool top = c.Engine() == DbEngine::SqlServer;
    const QString sql = QStringLiteral("SELECT %1%2 FROM Audit_trail%3 ORDER BY Audit_id%4%5")
                            .arg(top ? QStringLiteral("TOP %1 ").arg(limit) : QString(), AuditColumns(), where,
                                 newestFirst ? QStringLiteral(" DESC") : QString(),
                                 top ? QString() : QStringLiteral(" LIMIT %1").arg(limit));
    TpSQLQuery q(&c, sql);
    // Reads stay out of the SQL log and are walked once in order.
    q.Logged = false;
    q.ForwardOnly = true;
    bindAll(q, params);
    if (!q.Open(error))
        return false;
    // One row object is reused; append stores a copy of it each time.
    AuditRow r;
    for (; !q.Eof(); q.Next()) {
        ReadAuditRow(q, r);
        rows.append(r);
    }
    return true;
}

} // namespace

bool ReadAuditPage(TpSQLConnection& c, const AuditFilter& filter, qint64 beforeId, int limit, QList<AuditRow>& rows,
                   QString* error)
{
    return readAuditPageFrom(c, filter, beforeId, true, limit, rows, error);
}

bool ReadAuditRowsAfter(TpSQLConnection& c, const AuditFilter& filter, qint64 afterId, int limit,
                        QList<AuditRow>& rows, QString* error)
{
    return readAuditPageFrom(c, filter, afterId, false, limit, rows, error);
}

// Same filter, no limit, ascending ids; a visit returning false ends the walk and still counts as
// success.
bool ReadFilteredAuditRows(TpSQLConnection& c, const AuditFilter& filter,
                           const std::function<bool(const AuditRow&)>& visit, QString* error)
{
    SqlParams params;
    const QString where = AuditFilterWhere(filter, &params);
    TpSQLQuery q(&c, QStringLiteral("SELECT %1 FROM Audit_trail%2 ORDER BY Audit_id").arg(AuditColumns(), where));
    q.Logged = false;
    q.ForwardOnly = true;
    bindAll(q, params);
    if (!q.Open(error))
        return false;
    AuditRow r;
    for (; !q.Eof(); q.Next()) {
        ReadAuditRow(q, r);
        if (!visit(r))
            break;
    }
    return true;
}

bool CountAuditRows(TpSQLConnection& c, const AuditFilter& filter, qint64* count, QString* error)
{
    SqlParams params;
    const QString where = AuditFilterWhere(filter, &params);
    TpSQLQuery q(&c, QStringLiteral("SELECT COUNT(*) FROM Audit_trail%1").arg(where));
    q.Logged = false;
    bindAll(q, params);
    if (!q.Open(error))
        return false;
    *count = q.Eof() ? 0 : q.Value(0).toLongLong();
    return true;
}

} // namespace cvx
