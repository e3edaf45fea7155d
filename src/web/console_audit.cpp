// The console's audit page: the trail under a filter (time, user, object), newest
// first a page at a time, and its CSV as the desktop's export writes it. For
// administrators only, as the window "Napló (audit)" is.

#include "export/export_audit.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/audit_query.h"
#include "store/sql_connection.h"
#include "web/console_database.h"
#include "web/console_html.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <httplib.h>

namespace cvx {

using namespace console;

namespace {

// One request's parsed audit filter, plus the first problem met while parsing.
struct AuditQuery {
    AuditFilter filter;
    qint64 before = 0;   // the page's rows are older than this row; 0: the newest
    QUrlQuery echo;      // the filter's own parameters, for the links
    // Holds only the first problem; empty means every parameter parsed.
    QString error;
};

// Parses the fields in a fixed order: `from`, `until`, `user`, `kind`, `object`, `before`. It does
// not stop at a bad one, so `error` names the first bad field in that order. A value that is empty
// or only whitespace counts as absent, leaves the filter field unset and is not echoed.
AuditQuery auditQuery(const httplib::Request& req)
{
    AuditQuery out;
    // Keeps the earliest report, so a later bad field cannot overwrite the first message.
    auto bad = [&](const char* name) {
        if (out.error.isEmpty())
            out.error = Fmt("webBadRequest", QString::fromLatin1(name));
    };
    auto day = [&](const char* name, bool upperEnd, QDateTime* into) {
        const QString text = param(req, name).trimmed();
        if (text.isEmpty())
            return;
        // QDateTime built from a date and time is local time, so both ends are local midnights
        // turned into UTC. For `from`, the bound is the start of day D; for `until` on day D, it
        // is the start of D+1.
        const QDate d = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
        if (!d.isValid())
            return bad(name);
        // A day as the upper end covers the whole of it.
        *into = QDateTime(upperEnd ? d.addDays(1) : d, QTime(0, 0)).toUTC();
        out.echo.addQueryItem(QString::fromLatin1(name), text);
    };
    day("from", false, &out.filter.from);
    day("until", true, &out.filter.until);
    auto text = [&](const char* name, QString* into) {
        const QString t = param(req, name).trimmed();
        // The length is checked after trimming, so surrounding spaces do not count toward the 200
        // characters.
        if (t.size() > 200)
            return bad(name);
        if (t.isEmpty())
            return;
        *into = t;
        out.echo.addQueryItem(QString::fromLatin1(name), t);
    };
    text("user", &out.filter.user);
    text("kind", &out.filter.objectKind);
    text("object", &out.filter.objectText);
    // `abc` or `-5` resets the cursor to 0 and reports `before`. `0` is accepted and means the
    // newest page.
    const QString before = param(req, "before").trimmed();
    if (!before.isEmpty()) {
        bool ok = false;
        out.before = before.toLongLong(&ok);
        if (!ok || out.before < 0) {
            out.before = 0;
            bad("before");
        }
    }
    return out;
}

// The query is taken by value, so adding `before` never alters the caller's echo. For example,
// echo `kind=x` with key `before` and value 42 gives `/audit?kind=x&before=42`. With an empty echo
// and no key, the result is the bare path.
QString link(const QString& path, QUrlQuery query, const char* key = nullptr, qint64 value = 0)
{
    if (key)
        query.addQueryItem(QString::fromLatin1(key), QString::number(value));
    const QString q = query.toString(QUrl::FullyEncoded);
    return path + (q.isEmpty() ? QString() : QStringLiteral("?") + q);
}

} // namespace

// The role is checked before anything is parsed. The database is touched only when the query
// parsed. The form echoes the raw parameters, escaped, so the user sees what they typed even when
// it was rejected.
void WebConsole::audit(const httplib::Request& req, httplib::Response& res, const Caller& caller)
{
    if (caller.user.role != Role::Administrator) {
        error(res, 403, Msg("webAuditNotAllowed"));
        return;
    }
    const AuditQuery query = auditQuery(req);
    QList<AuditRow> rows;
    qint64 total = 0;
    QString dbError;
    if (query.error.isEmpty())
        db_->Run(
            [&](TpSQLConnection& c) {
                // A database without the audit table yields an empty page with total 0, not an
                // error.
                if (!HasAuditTable(c))
                    return;
                // The page is read only when the count succeeded; otherwise `dbError` carries the
                // reason and the table stays empty.
                if (CountAuditRows(c, query.filter, &total, &dbError))
                    ReadAuditPage(c, query.filter, query.before, AuditRows, rows, &dbError);
            },
            &dbError);
    QString body;
    if (!dbError.isEmpty())
        body += QStringLiteral("<p class=\"error\">") + h(Fmt("webDatabaseUnavailable", dbError)) + QStringLiteral("</p>");
    auto input = [&](const char* name, const char* label, const char* type) {
        return QStringLiteral("<label>") + h(Msg(label)) + QStringLiteral("<input type=\"%1\" name=\"%2\" value=\"")
                                                                .arg(QLatin1String(type), QLatin1String(name))
            + h(param(req, name)) + QStringLiteral("\"></label>");
    };
    body += QStringLiteral("<form method=\"get\" action=\"/audit\" class=\"filters\">")
        + input("from", "webFilterFrom", "date") + input("until", "webFilterTo", "date")
        + input("user", "labAuditColUser", "search") + input("kind", "labAuditColKind", "search")
        + input("object", "webAuditObject", "search") + QStringLiteral("<button type=\"submit\">")
        + h(Msg("labAlarmFilter")) + QStringLiteral("</button></form>");
    // A bad filter answers 400 with the form and the message, but with no table and no pager.
    if (!query.error.isEmpty()) {
        body += QStringLiteral("<p class=\"error\">") + h(query.error) + QStringLiteral("</p>");
        html(res, 400, page(Msg("webNavAudit"), body, &caller.session, &caller.user));
        return;
    }
    // The CSV link repeats the filter but never `before`, so the export covers every matching row,
    // not just this page.
    body += QStringLiteral("<p><a href=\"") + h(link(QStringLiteral("/audit.csv"), query.echo))
        + QStringLiteral("\" download>") + h(Msg("webAuditCsv")) + QStringLiteral("</a> ")
        + h(Fmt("labAuditRowsAll", QString::number(total))) + QStringLiteral("</p>");
    // Fourteen columns: wider than a phone, so the table scrolls on its own.
    body += QStringLiteral("<div class=\"wide\"><table class=\"audit\"><thead><tr>");
    for (const QString& title : AuditColumnTitles())
        body += QStringLiteral("<th>") + h(title) + QStringLiteral("</th>");
    body += QStringLiteral("</tr></thead><tbody>");
    for (const AuditRow& r : rows) {
        body += QStringLiteral("<tr>");
        const QVariantList values = AuditRowValues(r);
        // Column 0 is formatted as a date-time to the second; every other value uses its plain
        // string form.
        for (int i = 0; i < values.size(); ++i)
            body += QStringLiteral("<td>")
                + h(i == 0 ? values[i].toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : values[i].toString())
                + QStringLiteral("</td>");
        body += QStringLiteral("</tr>");
    }
    body += QStringLiteral("</tbody></table></div><p class=\"pager\">");
    // The link back to the newest rows appears only on an older page.
    if (query.before > 0)
        body += QStringLiteral("<a href=\"") + h(link(QStringLiteral("/audit"), query.echo)) + QStringLiteral("\">")
            + h(Msg("webAuditNewest")) + QStringLiteral("</a> ");
    // A full page offers the older link, whose cursor is the id of the page's last (oldest) row. A
    // final page of exactly AuditRows rows therefore links to an empty one.
    if (rows.size() == AuditRows)
        body += QStringLiteral("<a href=\"") + h(link(QStringLiteral("/audit"), query.echo, "before", rows.last().id))
            + QStringLiteral("\">") + h(Msg("webAuditOlder")) + QStringLiteral("</a>");
    body += QStringLiteral("</p>");
    html(res, 200, page(Msg("webNavAudit"), body, &caller.session, &caller.user));
}

// Role and filter errors are still answered as ordinary responses here, because no header has been
// sent yet.
void WebConsole::auditCsv(const httplib::Request& req, httplib::Response& res, const Caller& caller)
{
    if (caller.user.role != Role::Administrator) {
        error(res, 403, Msg("webAuditNotAllowed"));
        return;
    }
    const AuditQuery query = auditQuery(req);
    if (!query.error.isEmpty()) {
        error(res, 400, query.error);
        return;
    }
    // The desktop export's own CSV writer, fed a page of rows at a time and sent as it
    // goes: a trail of millions of rows never lies whole in memory or on disk.
    struct Csv {
        // The CSV writer whose output callback appends to `pending`.
        std::unique_ptr<ExportWriter> writer;
        // Bytes the writer has produced but that have not yet been handed to the sink.
        QByteArray pending;
        // The id of the last row written; the next read fetches the rows after it.
        qint64 lastId = 0;
        // Set once a short page was read and the writer finished; after that, no more reads
        // happen.
        bool read = false;
    };
    // The state is shared because the content provider is copied and called after this function
    // returns. The writer's callback captures a raw pointer rather than the shared_ptr; since
    // `csv` owns the writer, a shared_ptr there would keep `csv` alive through itself.
    auto csv = std::make_shared<Csv>();
    Csv* state = csv.get();
    // Output only grows a buffer in memory, so the callback never reports failure.
    csv->writer = MakeCsvStreamWriter([state](const QByteArray& bytes) {
        state->pending += bytes;
        return true;
    });
    // One local timestamp serves both the export document and the file name, so the two agree.
    const QDateTime created = nowUtc().toLocalTime();
    csv->writer->begin(QString(), MakeAuditExportDocument(created));
    const int pageRows = AuditCsvPageRows;
    res.status = 200;
    res.set_header("Content-Disposition",
                   "attachment; filename=\"audit-" + created.toString(QStringLiteral("yyyyMMdd-HHmm")).toStdString()
                       + ".csv\"");
    // httplib calls this repeatedly. Each call either sends what is pending or, when nothing is,
    // reads one page and then sends what that produced. Returning false cuts the response off.
    res.set_chunked_content_provider("text/csv; charset=utf-8", [this, csv, filter = query.filter, pageRows](
                                                                     size_t, httplib::DataSink& sink) {
        // A new page is read only after everything pending was sent, so at most one page's CSV
        // sits in memory. The header that `begin` wrote is pending before the first call, so that
        // call sends it without reading.
        if (csv->pending.isEmpty() && !csv->read) {
            QList<AuditRow> rows;
            QString dbError;
            const bool ran = db_->Run(
                [&](TpSQLConnection& c) { ReadAuditRowsAfter(c, filter, csv->lastId, pageRows, rows, &dbError); },
                &dbError);
            if (!ran || !dbError.isEmpty()) {
                // The head is sent: the cut answer is all a browser can be told.
                LogLine(Fmt("errExpOpeningDSetIs", dbError), true);
                return false;
            }
            ExportRow row;
            for (const AuditRow& r : rows) {
                row.values = AuditRowValues(r);
                csv->writer->row(row);
                csv->lastId = r.id;
            }
            // A short page ends the export. With pageRows 1000 and 2500 rows, the reads return
            // 1000, 1000 and 500, and the third finishes. With exactly 2000 rows, a third read
            // returns 0 rows and finishes. Whatever `finish` adds is sent by the same call.
            if (rows.size() < pageRows) {
                csv->read = true;
                csv->writer->finish();
            }
        }
        if (!csv->pending.isEmpty()) {
            const QByteArray out = std::exchange(csv->pending, QByteArray());
            return sink.write(out.constData(), size_t(out.size()));
        }
        // Reached only once reading is over and the buffer is drained.
        sink.done();
        return true;
    });
}

} // namespace cvx
