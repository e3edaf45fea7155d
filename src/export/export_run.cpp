/*
 * Runs exports end to end. Every format and source goes through writeExportRows, which writes into
 * a hidden temporary file beside the target, reports progress and asks about cancelling every
 * ExportProgressStep rows, and renames the file onto the target only after the writer has
 * finished. WriteExportRows and WriteExportCells pass it a row or cell source as given, and
 * WriteExport wraps an opened query. ExportMeasurements builds the whole measurement export: it
 * refuses while the shell stops, counts the rows for the progress total, then reads either
 * straight from the local SQLite rows or through a forward-only query.
 */
#include "export/export_run.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/measure_scan.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvx {

namespace {

// A unique name beside the target; the writer creates the file itself.
QString temporaryPathBeside(const QString& target, QString* error)
{
    // The name is the target's own name with a leading dot and a .part- suffix, in the same
    // directory, so the final rename stays on one file system.
    const QFileInfo info(target);
    QTemporaryFile t(info.absolutePath() + QLatin1Char('/') + QLatin1Char('.') + info.fileName()
                     + QStringLiteral(".part-XXXXXX"));
    // The file must outlive t: QTemporaryFile creates it only to reserve the unique name, and the
    // writer later opens the path itself.
    t.setAutoRemove(false);
    if (!t.open()) {
        *error = t.errorString();
        return {};
    }
    const QString path = t.fileName();
    t.close();
    return path;
}

} // namespace

namespace {

// These overloads let one template body send measurement rows to writer.row and text rows to
// writer.cells.
bool put(ExportWriter& writer, const ExportRow& row) { return writer.row(row); }
bool put(ExportWriter& writer, const QStringList& cells) { return writer.cells(cells); }

template <class Row>
ExportResult writeExportRows(const std::function<bool(const std::function<bool(const Row&)>&, QString*)>& source, qint64 total, ExportWriter& writer, const QString& target,
                             const ExportDocument& document, const ExportCallbacks& callbacks)
{
    // result.outcome starts as Failed, so any early return below that does not set it reports a
    // failure.
    ExportResult result;
    QString error;
    const QString temp = temporaryPathBeside(target, &error);
    if (temp.isEmpty()) {
        result.error = Fmt("errExpCannotWrite", target, error);
        return result;
    }
    // Every exit after the writer has begun goes through fail. It lets the writer release its file
    // and removes the temporary file, so nothing is left beside the target.
    auto fail = [&](ExportOutcome outcome, const QString& text) {
        writer.abandon();
        QFile::remove(temp);
        result.outcome = outcome;
        result.error = text;
        return result;
    };
    if (!writer.begin(temp, document))
        return fail(ExportOutcome::Failed, Fmt("errExpCannotWrite", target, writer.error()));
    // Reports done and total, then gives true when a cancel was requested; with no cancel callback
    // it is always false.
    auto tell = [&](qint64 done) {
        if (callbacks.progress)
            callbacks.progress(done, total);
        return callbacks.cancelRequested && callbacks.cancelRequested();
    };
    // A cancel requested before the first row ends the export without reading anything.
    if (tell(0))
        return fail(ExportOutcome::Cancelled, {});
    qint64 rows = 0;
    bool writeFailed = false, cancelled = false;
    QString readError;
    // The callback's false stops the source. The flags record why, since the source's own result
    // cannot tell a write error or a cancel from a normal end.
    const bool read = source(
        [&](const Row& row) {
            if (!put(writer, row)) {
                writeFailed = true;
                return false;
            }
            // Progress is told after rows 1000, 2000 and so on, so a cancel takes effect within
            // one step of rows.
            if (++rows % ExportProgressStep == 0 && tell(rows)) {
                cancelled = true;
                return false;
            }
            return true;
        },
        &readError);
    // A write error takes precedence over a read error the source may report after being stopped.
    if (writeFailed)
        return fail(ExportOutcome::Failed, Fmt("errExpCannotWrite", target, writer.error()));
    if (cancelled)
        return fail(ExportOutcome::Cancelled, {});
    // A source that failed to read is logged and ends the export as failed; the rows written so
    // far are discarded with the temporary file.
    if (!read) {
        LogLine(Fmt("errExpOpeningDSetIs", readError), true);
        return fail(ExportOutcome::Failed, Fmt("errExpOpeningDSetIs", readError));
    }
    // finish writes the closing parts and flushes; writers whose row() ignores write errors report
    // them here.
    if (!writer.finish())
        return fail(ExportOutcome::Failed, Fmt("errExpCannotWrite", target, writer.error()));
    // rename(2) replaces an existing target in one step.
    if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(target).constData()) != 0) {
        // errno is read at once, before removing the temporary file could change it.
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(temp);
        result.error = Fmt("errExpCannotWrite", target, why);
        return result;
    }
    // Temporary files are private (0600); the export gets the usual permissions.
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    // The last progress report carries the exact number of rows written, even when it is not a
    // multiple of ExportProgressStep.
    if (callbacks.progress)
        callbacks.progress(rows, total);
    result.outcome = ExportOutcome::Done;
    result.rows = rows;
    return result;
}

} // namespace

ExportResult WriteExportRows(const ExportRowSource& source, qint64 total, ExportWriter& writer, const QString& target,
                             const ExportDocument& document, const ExportCallbacks& callbacks)
{
    return writeExportRows<ExportRow>(source, total, writer, target, document, callbacks);
}

ExportResult WriteExport(TpSQLQuery& query, qint64 total, ExportRowReader& reader, ExportWriter& writer,
                         const QString& target, const ExportDocument& document, const ExportCallbacks& callbacks)
{
    // A query that is not open fails before any temporary file is made, with the outcome left as
    // Failed.
    if (!query.Active()) {
        ExportResult result;
        result.error = Fmt("errExpOpeningDSetIs", query.LastError());
        return result;
    }
    return writeExportRows<ExportRow>(
        [&](const std::function<bool(const ExportRow&)>& each, QString*) {
            // The query is read forward once. This source never reports a read error, so it always
            // returns true.
            for (; !query.Eof(); query.Next())
                if (!each(reader.read(query)))
                    break;
            return true;
        },
        total, writer, target, document, callbacks);
}

ExportResult WriteExportCells(const ExportCellSource& source, qint64 total, ExportWriter& writer, const QString& target,
                              const ExportDocument& document, const ExportCallbacks& callbacks)
{
    return writeExportRows<QStringList>(source, total, writer, target, document, callbacks);
}

ExportResult ExportMeasurements(TpSQLConnection& connection, const ExportChoice& choice,
                                const QList<ExportSensor>& loaded, const QString& dbPassword, ExportFormat format,
                                const QString& target, const QDateTime& created, const ExportCallbacks& callbacks)
{
    ExportResult result;
    // While the shell is stopping, the export is refused before any query runs.
    if (shellState().Stopping) {
        result.outcome = ExportOutcome::Refused;
        result.error = Msg("errExpStopping");
        return result;
    }
    qint64 total = -1;
    {
        // The count query lives only in this block, so it is closed before the rows are read. If
        // it fails to open or has no row, total stays -1 and progress has no total.
        TpSQLQuery count(&connection);
        BindExport(count, ExportCountSql(int(choice.sensorIds.size()), choice.withWoodMoisture), choice);
        QString error;
        if (count.Open(&error) && !count.Eof())
            total = count.Value(0).toLongLong();
    }
    const QString sql = ExportSql(int(choice.sensorIds.size()), choice.withWoodMoisture);
    ExportRowReader reader(loaded, dbPassword);
    std::unique_ptr<ExportWriter> writer = MakeExportWriter(format);
    // When local rows are available, the statement and its parameters go straight to the local
    // database instead of through a TpSQLQuery.
    if (LocalRowsAvailable(connection)) {
        // The local file's rows straight from SQLite: the driver's query turns every column
        // of every row into a variant first, which costs more than writing the row.
        int fId = -1, fTime = -1, fProbe = -1, fType = -1, fValue = -1;
        // Column positions are looked up on the first row and captured by reference, so later rows
        // reuse them.
        const ExportRowSource local = [&](const std::function<bool(const ExportRow&)>& each, QString* error) {
            const std::optional<bool> done = SelectLocalRows(
                connection, sql, ExportParams(choice),
                [&](const LocalRow& r) {
                    if (fId < 0) {
                        fId = r.Column("Measure_id");
                        fTime = r.Column("Measure_datetime");
                        fProbe = r.Column("Probe_id");
                        fType = r.Column("Measure_type_code");
                        fValue = r.Column("Measure_value");
                    }
                    // The time column is handed on as text, which make() parses like any stored
                    // date-time.
                    return each(reader.make(r.Int64(fId), QVariant(QString::fromUtf8(r.Text(fTime))),
                                            int(r.Int64(fProbe)), int(r.Int64(fType)),
                                            QString::fromUtf8(r.Text(fValue))));
                },
                error);
            // An empty result from SelectLocalRows counts as a failed read, which writeExportRows
            // logs with the error text.
            return done.value_or(false);
        };
        return writeExportRows<ExportRow>(local, total, *writer, target, MakeExportDocument(created), callbacks);
    }
    TpSQLQuery query(&connection);
    // Rows are read once and in order, so the query can run forward only.
    query.ForwardOnly = true;
    BindExport(query, sql, choice);
    QString error;
    // An open failure is logged and returned with the default Failed outcome; no file is written.
    if (!query.Open(&error)) {
        LogLine(Fmt("errExpOpeningDSetIs", error), true);
        result.error = Fmt("errExpOpeningDSetIs", error);
        return result;
    }
    return WriteExport(query, total, reader, *writer, target, MakeExportDocument(created), callbacks);
}

} // namespace cvx
