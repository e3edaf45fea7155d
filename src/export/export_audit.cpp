/*
 * Turns rows of the audit trail into export rows, with column titles and stored identifiers taken
 * from the catalogue in the interface language and falling back to the stored text.
 * ExportAuditTrail first counts the filtered rows for progress. It then streams each row that
 * ReadFilteredAuditRows reads through AuditRowValues into WriteExportRows, using a document built
 * by MakeAuditExportDocument. The titles, the row values and the document fields keep the same
 * 14-column order.
 */
#include "export/export_audit.h"

#include "shell/catalogue.h"
#include "shell/shell_state.h"

namespace cvx {

QStringList AuditColumnTitles()
{
    // Sized by AuditColumnCount, so this order must match the order of the values in
    // AuditRowValues.
    static const char* const keys[AuditColumnCount] = {
        "labAuditColTime",   "labAuditColUser",   "labAuditColRole",       "labAuditColComputer", "labAuditColChannel",
        "labAuditColAction", "labAuditColKind",   "labAuditColObjectId",   "labAuditColObjectName",
        "labAuditColField",  "labAuditColOld",    "labAuditColNew",        "labAuditColReason",   "labAuditColMeaning"};
    QStringList out;
    for (const char* key : keys)
        out << Msg(key);
    return out;
}

namespace {

QString catalogued(const char* prefix, const QString& stored)
{
    if (stored.isEmpty())
        return stored;
    // Spaces become underscores, so "login failed" with the action prefix looks up
    // "labAuditAction_login_failed". A key missing from the catalogue gives back the stored text.
    QString key = QLatin1String(prefix) + stored;
    key.replace(u' ', u'_');
    return Catalogue::instance().contains(key) ? Msg(key) : stored;
}

} // namespace

QString AuditActionText(const QString& stored) { return catalogued("labAuditAction_", stored); }
QString AuditChannelText(const QString& stored) { return catalogued("labAuditChannel_", stored); }
// The role names the window Felhasználók shows ("labRoleOperator" for "operator").
QString AuditRoleText(const QString& stored)
{
    // Only the first letter is raised to upper case before the lookup; the rest stays as stored.
    return stored.isEmpty() ? stored : catalogued("labRole", stored.left(1).toUpper() + stored.mid(1));
}

QVariantList AuditRowValues(const AuditRow& r)
{
    return {r.time.toLocalTime(),        r.user,       AuditRoleText(r.role), r.computer, AuditChannelText(r.channel),
            AuditActionText(r.action),   r.objectKind, r.objectId,            r.objectName, r.field,
            r.oldValue,                  r.newValue,   r.reason,              r.meaning};
}

ExportDocument MakeAuditExportDocument(const QDateTime& created)
{
    ExportDocument d = MakeExportDocument(created);
    d.fields.clear();
    const QStringList titles = AuditColumnTitles();
    for (int i = 0; i < titles.size(); ++i)
        d.fields.append({titles[i], i == 0 ? ExportFieldType::DateTime : ExportFieldType::Text, 255});
    d.headerLine = Msg("labAuditExportHeader");
    return d;
}

ExportResult ExportAuditTrail(TpSQLConnection& connection, const AuditFilter& filter, ExportFormat format,
                              const QString& target, const QDateTime& created, const ExportCallbacks& callbacks)
{
    ExportResult result;
    if (shellState().Stopping) {
        result.outcome = ExportOutcome::Refused;
        result.error = Msg("errExpStopping");
        return result;
    }
    qint64 total = -1;
    QString error;
    // A failed count leaves the total at -1, so the export still runs, only without a known total.
    if (!CountAuditRows(connection, filter, &total, &error))
        total = -1;
    std::unique_ptr<ExportWriter> writer = MakeExportWriter(format);
    const ExportRowSource source = [&](const std::function<bool(const ExportRow&)>& each, QString* readError) {
        // One row object is reused for each audit row, and the answer of each is passed back to
        // the reader.
        ExportRow row;
        return ReadFilteredAuditRows(
            connection, filter,
            [&](const AuditRow& r) {
                row.values = AuditRowValues(r);
                return each(row);
            },
            readError);
    };
    return WriteExportRows(source, total, *writer, target, MakeAuditExportDocument(created), callbacks);
}

} // namespace cvx
