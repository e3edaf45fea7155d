#pragma once
// The choice an export starts from: the stored time range, the sensors to include and
// the wood-moisture option. Plain classes the export dialog shows and edits; they hold
// every rule of the dialog so a window only wires widgets to them.

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>
#include <QVariant>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace cvx {

class TpSQLConnection;
class TpSQLQuery;

// A loaded sensor as the export sees it.
struct ExportSensor {
    int id = 0;
    QString name;
};

// What the dialog hands back when accepted.
struct ExportChoice {
    QDateTime start;
    QDateTime end;
    QList<int> sensorIds;      // in list order
    bool withWoodMoisture = false;
};

// Display formats of the dialog and of the exported files.
inline constexpr const char* ExportDatePickerFormat = "yyyy'.' MMMM'.' dd'.'";
inline constexpr const char* ExportTimePickerFormat = "HH':'mm':'ss";
inline constexpr const char* ExportDateFormat = "yyyy.MM.dd.";
inline constexpr const char* ExportTimeFormat = "hh:mm";
inline constexpr const char* ExportDateTimeFormat = "yyyy.MM.dd. hh:mm:ss";

// The sensor check list. At least one entry stays checked at all times: unchecking the
// last checked entry checks the current entry again.
class SensorChecklist {
public:
    struct Entry {
        ExportSensor sensor;
        bool checked = true;
    };

    void setSensors(const QList<ExportSensor>& sensors); // all checked, current = 0 (or -1 when empty)
    int count() const { return int(entries_.size()); }
    const Entry& entry(int i) const { return entries_.at(i); }
    bool isChecked(int i) const { return entries_.at(i).checked; }
    int current() const { return current_; }
    void setCurrent(int i);
    // Changes one entry; gives the state it really has afterwards.
    bool setChecked(int i, bool checked);
    void selectAll();
    // Unchecks everything, then checks the current entry (the first when there is none).
    void clearAll();
    int checkedCount() const;
    QList<int> checkedIds() const;

    // Called after any change of a checked state (index, new state); -1 for all.
    std::function<void(int)> onChanged;

private:
    void changed(int i)
    {
        if (onChanged)
            onChanged(i);
    }
    QList<Entry> entries_;
    int current_ = -1;
};

// The dialog's state: read-only earliest/latest, the check list, the pickers and the
// option. accept() and reject() give what the dialog returns.
class ExportDialogModel {
public:
    ExportDialogModel(const QDateTime& earliest, const QDateTime& latest, const QList<ExportSensor>& sensors);

    const QDateTime& earliest() const { return earliest_; }
    const QDateTime& latest() const { return latest_; }
    // The read-only fields' texts.
    QString earliestText() const;
    QString latestText() const;

    SensorChecklist& sensors() { return sensors_; }
    const SensorChecklist& sensors() const { return sensors_; }

    // The four pickers; they have no range limits.
    QDate startDate, endDate;
    QTime startTime, endTime;
    bool withWoodMoisture = false; // unchecked when the dialog opens

    // "&OK": start and end from the pickers.
    ExportChoice accept() const;
    // "Ki&lépés" or the close box: the stored range, nothing exported.
    ExportChoice reject() const;

private:
    QDateTime earliest_, latest_;
    SensorChecklist sensors_;
};

// The earliest and latest stored measurement time. A query that fails is logged
// ("errExpGettingFirstRecIs" / "errExpGettingLastRecIs"); a value that is not a
// date-time (an empty table) becomes now.
struct StoredRange {
    QDateTime earliest, latest;
};
StoredRange ReadStoredRange(TpSQLConnection& connection, const QDateTime& now);

// The loaded sensors from table Probe, in table order.
QList<ExportSensor> ReadProbeList(TpSQLConnection& connection, QString* error = nullptr);

// The export statement: both ends inclusive, times and ids bound as parameters
// (:dt1, :dt2, :id0, :id1, ...). Measure type 17 is left out without the option.
QString ExportSql(int idCount, bool withWoodMoisture);
// The same rows counted, for the progress bar.
QString ExportCountSql(int idCount, bool withWoodMoisture);
// Sets the statement and its parameters on a query (count or rows).
void BindExport(TpSQLQuery& query, const QString& sql, const ExportChoice& choice);
// The values BindExport binds, by parameter name.
std::vector<std::pair<QString, QVariant>> ExportParams(const ExportChoice& choice);

// The dialog, however it is shown: nullopt when it was not accepted.
using ShowExportDialogFn = std::function<std::optional<ExportChoice>(ExportDialogModel&)>;

// Reads the stored range, shows the dialog on the loaded sensors, and opens the export
// query on it (closed first, read forward only). False when the dialog was not accepted.
// A query that fails to open is logged ("errExpOpeningDSetIs") and true is still given:
// the export then writes no rows. The accepted choice goes to *choice.
bool PrepareExport(TpSQLConnection& connection, TpSQLQuery& query, const QList<ExportSensor>& loaded,
                   const QDateTime& now, const ShowExportDialogFn& showDialog, ExportChoice* choice = nullptr,
                   QString* openError = nullptr);

} // namespace cvx
