/*
 * Holds the export dialog's state and builds the query behind an export. SensorChecklist tracks
 * which sensors are checked and reports each change through changed: an index for one entry, -1
 * for many. Its methods keep at least one entry checked whenever the list is not empty.
 * ExportDialogModel starts from the stored range and turns the edited fields into an ExportChoice.
 * PrepareExport reads that range, shows the dialog through the given function, binds ExportSql
 * with ExportParams to the query and opens it.
 */
#include "export/export_model.h"

#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/measure_reader.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

namespace cvx {

void SensorChecklist::setSensors(const QList<ExportSensor>& sensors)
{
    entries_.clear();
    for (const ExportSensor& s : sensors)
        entries_.append({s, true});
    // Every sensor starts checked, and the first one is current.
    current_ = entries_.isEmpty() ? -1 : 0;
    changed(-1);
}

void SensorChecklist::setCurrent(int i)
{
    // -1 is accepted as no current entry; other indices outside the list are ignored.
    if (i >= -1 && i < count())
        current_ = i;
}

bool SensorChecklist::setChecked(int i, bool checked)
{
    if (i < 0 || i >= count())
        return false;
    entries_[i].checked = checked;
    // Say only entry 2 is checked and entry 0 is current. Unchecking 2 checks 0 instead, reports 0
    // and 2, and returns false. With no current entry, i itself is checked again and true is
    // returned.
    if (!checked && checkedCount() == 0) {
        // The last checked entry cannot go: the current one is checked again.
        const int keep = current_ >= 0 ? current_ : i;
        entries_[keep].checked = true;
        if (keep != i)
            changed(keep);
    }
    changed(i);
    return entries_[i].checked;
}

void SensorChecklist::selectAll()
{
    for (Entry& e : entries_)
        e.checked = true;
    changed(-1);
}

void SensorChecklist::clearAll()
{
    for (Entry& e : entries_)
        e.checked = false;
    if (!entries_.isEmpty())
        entries_[current_ >= 0 ? current_ : 0].checked = true;
    changed(-1);
}

int SensorChecklist::checkedCount() const
{
    int n = 0;
    for (const Entry& e : entries_)
        n += e.checked ? 1 : 0;
    return n;
}

QList<int> SensorChecklist::checkedIds() const
{
    QList<int> ids;
    for (const Entry& e : entries_)
        if (e.checked)
            ids.append(e.sensor.id);
    return ids;
}

ExportDialogModel::ExportDialogModel(const QDateTime& earliest, const QDateTime& latest,
                                     const QList<ExportSensor>& sensors)
    : startDate(earliest.date()), endDate(latest.date()), startTime(earliest.time()), endTime(latest.time()),
      earliest_(earliest), latest_(latest)
{
    sensors_.setSensors(sensors);
}

QString ExportDialogModel::earliestText() const
{
    return earliest_.toString(QLatin1String(ExportDateTimeFormat));
}

QString ExportDialogModel::latestText() const
{
    return latest_.toString(QLatin1String(ExportDateTimeFormat));
}

ExportChoice ExportDialogModel::accept() const
{
    ExportChoice c;
    c.start = QDateTime(startDate, startTime);
    c.end = QDateTime(endDate, endTime);
    c.sensorIds = sensors_.checkedIds();
    c.withWoodMoisture = withWoodMoisture;
    return c;
}

ExportChoice ExportDialogModel::reject() const
{
    ExportChoice c;
    // Reject drops the edited dates and keeps the stored range, but still uses the checked sensors
    // and the moisture choice.
    c.start = earliest_;
    c.end = latest_;
    c.sensorIds = sensors_.checkedIds();
    c.withWoodMoisture = withWoodMoisture;
    return c;
}

StoredRange ReadStoredRange(TpSQLConnection& connection, const QDateTime& now)
{
    StoredRange r;
    // The flag picks the earliest or the latest stored time, and each has its own error key.
    r.earliest = ReadStoredMeasureTime(connection, false, "errExpGettingFirstRecIs", now);
    r.latest = ReadStoredMeasureTime(connection, true, "errExpGettingLastRecIs", now);
    return r;
}

QList<ExportSensor> ReadProbeList(TpSQLConnection& connection, QString* error)
{
    QList<ExportSensor> out;
    TpSQLQuery q(&connection, QStringLiteral("SELECT Probe_id, Probe_name FROM Probe ORDER BY Probe_id"));
    if (!q.Open(error))
        return out;
    for (; !q.Eof(); q.Next())
        out.append({int(q.Value(0).toLongLong()), q.Value(1).toString().trimmed()});
    return out;
}

namespace {

QString idParams(int idCount)
{
    // For 3, this gives ":id0,:id1,:id2", the names ExportParams binds as id0 to id2.
    QStringList p;
    for (int i = 0; i < idCount; ++i)
        p.append(QStringLiteral(":id%1").arg(i));
    // An empty list would be a syntax error; no id matches -1.
    return p.isEmpty() ? QStringLiteral("-1") : p.join(QLatin1Char(','));
}

QString whereClause(int idCount, bool withWoodMoisture)
{
    QString w = QStringLiteral("WHERE Measure_datetime>=:dt1 AND Measure_datetime<=:dt2 AND Probe_id in (%1)")
                    .arg(idParams(idCount));
    // Without wood moisture, rows of measure type 17 are left out.
    if (!withWoodMoisture)
        w += QStringLiteral(" AND Measure_type_code <> 17");
    return w;
}

} // namespace

QString ExportSql(int idCount, bool withWoodMoisture)
{
    return QStringLiteral("SELECT * FROM Measure %1 ORDER BY Measure_datetime ")
        .arg(whereClause(idCount, withWoodMoisture));
}

QString ExportCountSql(int idCount, bool withWoodMoisture)
{
    return QStringLiteral("SELECT count(*) FROM Measure %1").arg(whereClause(idCount, withWoodMoisture));
}

void BindExport(TpSQLQuery& query, const QString& sql, const ExportChoice& choice)
{
    // Closed first, so a query already in use can take new SQL and parameters.
    query.Close();
    query.SetSQL(sql);
    for (const auto& [name, value] : ExportParams(choice))
        query.SetParam(name, value);
}

std::vector<std::pair<QString, QVariant>> ExportParams(const ExportChoice& choice)
{
    // Stored times carry milliseconds or not, depending on what wrote them; as text
    // "08:00:00" sorts before "08:00:00.000". The start goes in without milliseconds and
    // the end with them, so rows at either second are included in both forms.
    std::vector<std::pair<QString, QVariant>> out{
        {QStringLiteral("dt1"), choice.start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
        {QStringLiteral("dt2"), choice.end}};
    for (int i = 0; i < choice.sensorIds.size(); ++i)
        out.emplace_back(QStringLiteral("id%1").arg(i), choice.sensorIds[i]);
    return out;
}

bool PrepareExport(TpSQLConnection& connection, TpSQLQuery& query, const QList<ExportSensor>& loaded,
                   const QDateTime& now, const ShowExportDialogFn& showDialog, ExportChoice* choice,
                   QString* openError)
{
    const StoredRange range = ReadStoredRange(connection, now);
    ExportDialogModel model(range.earliest, range.latest, loaded);
    // With no dialog function, or when the dialog is cancelled, false is returned and nothing is
    // bound.
    const std::optional<ExportChoice> chosen = showDialog ? showDialog(model) : std::nullopt;
    if (!chosen)
        return false;
    if (choice)
        *choice = *chosen;
    query.SetConnection(&connection);
    query.ForwardOnly = true;
    BindExport(query, ExportSql(int(chosen->sensorIds.size()), chosen->withWoodMoisture), *chosen);
    QString error;
    // A failed open is logged and put in openError, yet true is still returned, so the caller has
    // to check openError.
    if (!query.Open(&error)) {
        LogLine(Fmt("errExpOpeningDSetIs", error), true);
        if (openError)
            *openError = error;
    }
    return true;
}

} // namespace cvx
