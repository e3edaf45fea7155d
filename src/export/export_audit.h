#pragma once
// The audit trail in the export's document formats: the rows a filter of the window
// "Napló (audit)" selects, oldest first, one column per field of the trail.

#include "export/export_run.h"
#include "export/export_writers.h"
#include "store/audit_query.h"

#include <QStringList>

namespace cvx {

// The trail's columns as the window and the export title them, in the current language.
QStringList AuditColumnTitles();
inline constexpr int AuditColumnCount = 14;

// The values of one row in column order (the time as a local date-time; role, channel
// and action in the interface language where the catalogue names them, else as stored).
QVariantList AuditRowValues(const AuditRow& row);
// A stored identifier of the trail ("login failed", "command line", "operator") in the
// interface language; unknown ones (a newer program's) as stored.
QString AuditActionText(const QString& stored);
QString AuditChannelText(const QString& stored);
QString AuditRoleText(const QString& stored);

ExportDocument MakeAuditExportDocument(const QDateTime& created);

// Writes the rows the filter selects; refused while the shell is stopping.
ExportResult ExportAuditTrail(TpSQLConnection& connection, const AuditFilter& filter, ExportFormat format,
                              const QString& target, const QDateTime& created, const ExportCallbacks& callbacks = {});

} // namespace cvx
