#pragma once
// Running an export: rows stream from the query to the writer one at a time, into a
// temporary file beside the target that is renamed to the target only when everything
// was written. A cancelled or failed export leaves no file under the chosen name (and
// an earlier file of that name as it was).

#include "export/export_model.h"
#include "export/export_writers.h"

#include <QDateTime>
#include <QString>

#include <functional>

namespace cvx {

class TpSQLConnection;
class TpSQLQuery;

struct ExportCallbacks {
    // Rows written so far and the total (-1 when unknown); called at the start, every
    // ProgressStep rows and at the end.
    std::function<void(qint64 done, qint64 total)> progress;
    // True stops the export; asked as often as progress is told.
    std::function<bool()> cancelRequested;
};

inline constexpr qint64 ExportProgressStep = 1000;

enum class ExportOutcome { Done, Cancelled, Failed, Refused };

struct ExportResult {
    ExportOutcome outcome = ExportOutcome::Failed;
    qint64 rows = 0;
    QString error; // for Failed and Refused
};

// Hands every row to `each` until it returns false; false with the error text when the
// rows could not be read.
using ExportRowSource = std::function<bool(const std::function<bool(const ExportRow&)>& each, QString* error)>;

// Writes the rows of a source through the writer into the target, as every export does.
ExportResult WriteExportRows(const ExportRowSource& source, qint64 total, ExportWriter& writer, const QString& target,
                             const ExportDocument& document, const ExportCallbacks& callbacks);

// Writes the rows of an opened export query. total is the row count when known (-1).
ExportResult WriteExport(TpSQLQuery& query, qint64 total, ExportRowReader& reader, ExportWriter& writer,
                         const QString& target, const ExportDocument& document, const ExportCallbacks& callbacks);

// Rows of text cells (a table other than the measurements) through a writer, with the
// same temporary file, progress and cancel as the measurements. source hands every row
// to `each` until it returns false; false with the error text when it could not read.
using ExportCellSource = std::function<bool(const std::function<bool(const QStringList&)>& each, QString* error)>;
ExportResult WriteExportCells(const ExportCellSource& source, qint64 total, ExportWriter& writer, const QString& target,
                              const ExportDocument& document, const ExportCallbacks& callbacks = {});

// The whole export of a choice: refused while the shell is stopping; counts the rows,
// opens the export query (forward only) on the connection and writes them in the format.
ExportResult ExportMeasurements(TpSQLConnection& connection, const ExportChoice& choice,
                                const QList<ExportSensor>& loaded, const QString& dbPassword, ExportFormat format,
                                const QString& target, const QDateTime& created,
                                const ExportCallbacks& callbacks = {});

} // namespace cvx
