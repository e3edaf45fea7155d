#include "export/export_run.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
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
    const QFileInfo info(target);
    QTemporaryFile t(info.absolutePath() + QLatin1Char('/') + QLatin1Char('.') + info.fileName()
                     + QStringLiteral(".part-XXXXXX"));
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

ExportResult WriteExport(TpSQLQuery& query, qint64 total, ExportRowReader& reader, ExportWriter& writer,
                         const QString& target, const ExportDocument& document, const ExportCallbacks& callbacks)
{
    ExportResult result;
    if (!query.Active()) {
        result.error = Fmt("errExpOpeningDSetIs", query.LastError());
        return result;
    }
    QString error;
    const QString temp = temporaryPathBeside(target, &error);
    if (temp.isEmpty()) {
        result.error = Fmt("errExpCannotWrite", target, error);
        return result;
    }
    auto fail = [&](ExportOutcome outcome, const QString& text) {
        writer.abandon();
        QFile::remove(temp);
        result.outcome = outcome;
        result.error = text;
        return result;
    };
    if (!writer.begin(temp, document))
        return fail(ExportOutcome::Failed, Fmt("errExpCannotWrite", target, writer.error()));
    auto tell = [&](qint64 done) {
        if (callbacks.progress)
            callbacks.progress(done, total);
        return callbacks.cancelRequested && callbacks.cancelRequested();
    };
    if (tell(0))
        return fail(ExportOutcome::Cancelled, {});
    qint64 rows = 0;
    for (; !query.Eof(); query.Next()) {
        if (!writer.row(reader.read(query)))
            return fail(ExportOutcome::Failed, Fmt("errExpCannotWrite", target, writer.error()));
        if (++rows % ExportProgressStep == 0 && tell(rows))
            return fail(ExportOutcome::Cancelled, {});
    }
    if (!writer.finish())
        return fail(ExportOutcome::Failed, Fmt("errExpCannotWrite", target, writer.error()));
    // rename(2) replaces an existing target in one step.
    if (std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(target).constData()) != 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(temp);
        result.error = Fmt("errExpCannotWrite", target, why);
        return result;
    }
    // Temporary files are private (0600); the export gets the usual permissions.
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (callbacks.progress)
        callbacks.progress(rows, total);
    result.outcome = ExportOutcome::Done;
    result.rows = rows;
    return result;
}

ExportResult ExportMeasurements(TpSQLConnection& connection, const ExportChoice& choice,
                                const QList<ExportSensor>& loaded, const QString& dbPassword, ExportFormat format,
                                const QString& target, const QDateTime& created, const ExportCallbacks& callbacks)
{
    ExportResult result;
    if (shellState().Stopping) {
        result.outcome = ExportOutcome::Refused;
        result.error = Msg("errExpStopping");
        return result;
    }
    qint64 total = -1;
    {
        TpSQLQuery count(&connection);
        BindExport(count, ExportCountSql(int(choice.sensorIds.size()), choice.withWoodMoisture), choice);
        QString error;
        if (count.Open(&error) && !count.Eof())
            total = count.Value(0).toLongLong();
    }
    TpSQLQuery query(&connection);
    query.ForwardOnly = true;
    BindExport(query, ExportSql(int(choice.sensorIds.size()), choice.withWoodMoisture), choice);
    QString error;
    if (!query.Open(&error)) {
        LogLine(Fmt("errExpOpeningDSetIs", error), true);
        result.error = Fmt("errExpOpeningDSetIs", error);
        return result;
    }
    ExportRowReader reader(loaded, dbPassword);
    std::unique_ptr<ExportWriter> writer = MakeExportWriter(format);
    return WriteExport(query, total, reader, *writer, target, MakeExportDocument(created), callbacks);
}

} // namespace cvx
