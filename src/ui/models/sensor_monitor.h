#pragma once
// The sensor monitor's grid without widgets: one row per sensor of `Sensors`, 30 fixed
// columns, the row states and colours, the row filter and the sort order. Cell texts are
// made when the view asks for them; the rows only remember which sensor they show.
// Updates arriving within one event-loop turn become one ranged dataChanged.

#include <QAbstractTableModel>
#include <QCollator>
#include <QColor>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace cvx {

class ProbeLists;
class TProbe;
class TimeService;
class Timer;

enum class MonitorColumnKind { CheckBox, Text, Progress, DropDown };
enum class MonitorSortKind { Numeric, Alphabetic, Custom };

struct MonitorColumn {
    QString key;        // catalogue key; the header is its text
    MonitorColumnKind kind;
    int width;          // pixels
    MonitorSortKind sort;
    int measureType;    // 0 for the columns before the measure types
};

// The 30 columns in their order.
const std::vector<MonitorColumn>& MonitorColumns();

namespace monitor_col {
constexpr int Active = 0, Online = 1, Id = 2, Name = 3, Address = 4, Interface = 5, Ip = 6, Port = 7, LastData = 8,
              Progress = 9, FirstMeasure = 10;
} // namespace monitor_col

// The column of measure type m (1..20), -1 for an unknown type.
int MonitorColumnOfMeasureType(int measureType);

enum class MonitorRowState { NotUsed, Inactive, Normal };

const QColor& MonitorHeaderColor();   // RGB(191, 193, 227)
const QColor& MonitorNotUsedColor();  // RGB(160, 160, 164)
const QColor& MonitorLostColor();     // RGB(202, 119, 125)
// Each component reduced by 15 % of itself: the switchable relay cell.
QColor MonitorDarkened(const QColor& c);
// White on black and on the lost colour, black elsewhere.
QColor MonitorTextColor(const QColor& background);

// A relay sensor whose cell the user may switch (types 8, 9 and 13; 9 only shows).
bool IsRelaySensorType(int sensorType);
bool IsSwitchableRelayType(int sensorType);

// What picking `chosen` in the relay cell that shows `current` asks for: nullopt when
// nothing is to be sent (not a switchable relay, a "-----" cell, or the value already
// shown, compared on its first 11 characters), else whether to switch on.
std::optional<bool> RelayEditRequest(int sensorType, const QString& current, const QString& chosen);

class SensorMonitorModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit SensorMonitorModel(ProbeLists& lists, QObject* parent = nullptr);
    ~SensorMonitorModel() override;

    // Clears the rows and adds one per sensor, in list order.
    void BuildRows();
    // The headers again (the language changed), then the rows.
    void BuildColumns();
    // The sensor's row is redrawn at the end of this event-loop turn; several calls in
    // one turn give one dataChanged over the rows touched.
    void UpdateRow(int sensorIndex);
    void UpdateSensor(const TProbe& sensor);
    // Sends the pending dataChanged now (the event loop does it otherwise).
    void Flush();
    // Pending updates go out at most every intervalMs on the given clock instead of at
    // the end of each event-loop turn: a grid shown on screen repaints once per flush,
    // and a few repaints a second are all a reader can follow. 0: every turn.
    void SetFlushInterval(TimeService& time, int intervalMs);

    MonitorRowState RowState(int row) const;
    const TProbe* SensorAt(int row) const;
    QString CellText(int row, int column) const;
    QColor CellColor(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The relay column only: a switch request through switchRelay; the cell keeps its
    // text until the device reports the new state.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // Switches the sensor's relay; set by whoever knows the way to the device.
    std::function<void(TProbe& sensor, bool on)> switchRelay;

Q_SIGNALS:
    // The relay cell's text changed: an edit in progress must end.
    void relayTextChanged(int row);

private:
    ProbeLists& lists_;
    std::vector<TProbe*> rows_;
    std::unordered_map<int, int> rowOfId_;   // sensor id -> row
    std::vector<QString> relayTexts_;   // last relay text per row, to notice changes
    QStringList headers_;
    std::unique_ptr<Timer> flushTimer_;
    int dirtyFirst_ = -1;
    int dirtyLast_ = -1;
    bool flushQueued_ = false;
};

// Filter text as parts: "+" splits in and mode, else "/" in or mode; blanks split too,
// except inside double quotes (the quotes are dropped).
struct MonitorFilterParts {
    bool andMode = false;
    QStringList parts;
};
MonitorFilterParts SplitMonitorFilter(const QString& trimmedFilter);

struct MonitorFilterOptions {
    QString text;
    bool activeOnly = false;
    bool reachableOnly = false;
    bool inverse = false;
};
// texts: the text columns of one row.
bool MonitorRowMatches(const MonitorFilterOptions& options, const QStringList& texts, bool active, bool reachable);
// The same with the filter split beforehand (once per pass, not once per row) and the
// row's texts made only as far as the search needs them: textAt(i), i < textCount.
bool MonitorRowMatches(const MonitorFilterOptions& options, const MonitorFilterParts& parts, int textCount,
                       const std::function<QString(int)>& textAt, bool active, bool reachable);

// Numbers by value; when either text is not a number, the texts by the collation.
int MonitorCustomCompare(const QString& a, const QString& b, const QCollator& collator);
// The number a cell text stands for in that comparison (decimal comma or point), or
// nullopt for a text that is not a number.
std::optional<double> MonitorSortNumber(const QString& text);

class SensorMonitorProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit SensorMonitorProxy(QObject* parent = nullptr);
    void SetFilter(const MonitorFilterOptions& options);
    const MonitorFilterOptions& Filter() const { return options_; }
    // Each cell's text and number are made once per sort, not once per comparison.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    struct SortKey {
        QString text;
        double number = 0;      // as the column's sort reads the text
        bool isNumber = false;
        int check = 0;          // check-box columns
    };
    SortKey keyOf(const QModelIndex& sourceIndex) const;
    bool keyLess(int column, const SortKey& a, const SortKey& b) const;

    MonitorFilterOptions options_;
    MonitorFilterParts parts_;        // options_.text split, for every row of a pass
    QCollator collator_;
    std::vector<SortKey> sortKeys_;   // by source row, while sort() runs
    int sortKeysColumn_ = -1;
};

} // namespace cvx
