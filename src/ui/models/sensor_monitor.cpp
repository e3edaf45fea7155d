/*
 * The sensor monitor's table: the column layout, colours, relay edit rules, a table model over the
 * sensors of ProbeLists, the filter text parser and a sort/filter proxy. BuildRows takes the
 * sensor pointers from the list. UpdateSensor and UpdateRow mark rows dirty and gather them into
 * one dataChanged, which Flush emits on the next event-loop turn or on the flush timer. Relay text
 * changes are signalled at once. The proxy filters rows through MonitorRowMatches over the text
 * columns and computes its sort keys once per sort.
 */
#include "sensor_monitor.h"

#include "text_order.h"

#include "acquisition/code_tables.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "link/vbt_comms.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/measure_types.h"

#include <QLocale>
#include <QSize>
#include <QTimer>

#include <algorithm>

namespace cvx {

namespace {

using K = MonitorColumnKind;
using S = MonitorSortKind;

// Sensor type codes handled apart: three relay types and the weather station. IsRelaySensorType
// takes all three relay types; IsSwitchableRelayType takes only the first and third.
constexpr int kRelayType1 = 8, kRelayType2 = 9, kRelayType3 = 13, kWeatherStationType = 12;

} // namespace

const std::vector<MonitorColumn>& MonitorColumns()
{
    // Built once on first use: ten fixed columns, then one column per measure type in the order
    // pushed (1, 2, 18, 19, 20, 17, 3, 4, 5, 6, 7 to 16). Column order is therefore not
    // measure-type order.
    static const std::vector<MonitorColumn> columns = [] {
        std::vector<MonitorColumn> c{
            {QStringLiteral("labSensorActiveCaption"), K::CheckBox, 25, S::Numeric, 0},
            {QStringLiteral("labSensorOnlineCaption"), K::CheckBox, 25, S::Numeric, 0},
            {QStringLiteral("labIDCaption"), K::Text, 30, S::Numeric, 0},
            {QStringLiteral("labNameCaption"), K::Text, 117, S::Alphabetic, 0},
            {QStringLiteral("labAddressCaption"), K::Text, 30, S::Numeric, 0},
            {QStringLiteral("labInterfaceCaption"), K::Text, 77, S::Alphabetic, 0},
            {QStringLiteral("labIPCaption"), K::Text, 85, S::Alphabetic, 0},
            {QStringLiteral("labPortCaption"), K::Text, 40, S::Numeric, 0},
            {QStringLiteral("labDatetimeOfLastData"), K::Text, 55, S::Custom, 0},
            {QStringLiteral("labWSDownloadProgress"), K::Progress, 65, S::Custom, 0},
        };
        // The header key is the measure number appended to "labMeasureTypeCode". A column is Text
        // with Custom sorting unless a kind and sort are given.
        const auto mt = [&](int m, int width, K kind = K::Text, S sort = S::Custom) {
            c.push_back({QStringLiteral("labMeasureTypeCode%1").arg(m), kind, width, sort, m});
        };
        for (int m : {1, 2, 18, 19, 20})
            mt(m, 70);
        for (int m : {17, 3, 4})
            mt(m, 65);
        // Measure type 5 is the only drop-down column, and 5 and 6 sort alphabetically.
        mt(5, 65, K::DropDown, S::Alphabetic);
        mt(6, 65, K::Text, S::Alphabetic);
        for (int m = 7; m <= 16; ++m)
            mt(m, 65);
        return c;
    }();
    return columns;
}

int MonitorColumnOfMeasureType(int measureType)
{
    // Reverse lookup from measure type to column index, built once. Example: types 1, 2, 18, 19,
    // 20 take columns 10 to 14, so type 17 maps to column 15.
    static const std::vector<int> byType = [] {
        std::vector<int> v(MeasureTypeCount + 1, -1);
        const auto& cols = MonitorColumns();
        for (int i = 0; i < int(cols.size()); ++i)
            if (cols[i].measureType > 0)
                v[cols[i].measureType] = i;
        return v;
    }();
    // Types outside 1..MeasureTypeCount, and types with no column, give -1.
    return measureType >= 1 && measureType <= MeasureTypeCount ? byType[measureType] : -1;
}

const QColor& MonitorHeaderColor()
{
    static const QColor c(191, 193, 227);
    return c;
}
const QColor& MonitorNotUsedColor()
{
    static const QColor c(160, 160, 164);
    return c;
}
const QColor& MonitorLostColor()
{
    static const QColor c(202, 119, 125);
    return c;
}

QColor MonitorDarkened(const QColor& c)
{
    // Integer arithmetic removes 15% of each channel: 200 becomes 170 and 191 becomes 163 (2865 /
    // 100 = 28).
    const auto d = [](int v) { return v - v * 15 / 100; };
    return QColor(d(c.red()), d(c.green()), d(c.blue()));
}

QColor MonitorTextColor(const QColor& background)
{
    // Only an exact match gets white text, so a darkened lost colour gets black text.
    return background == QColor(Qt::black) || background == MonitorLostColor() ? QColor(Qt::white) : QColor(Qt::black);
}

bool IsRelaySensorType(int t) { return t == kRelayType1 || t == kRelayType2 || t == kRelayType3; }
bool IsSwitchableRelayType(int t) { return t == kRelayType1 || t == kRelayType3; }

std::optional<bool> RelayEditRequest(int sensorType, const QString& current, const QString& chosen)
{
    // Only the first 11 characters are compared. Choosing the state the cell already shows gives
    // nullopt, as do non-switchable types and the "-----" cell. Otherwise the result is true
    // exactly when the choice is the "on" caption.
    constexpr int compared = 11;
    if (!IsSwitchableRelayType(sensorType) || current == QLatin1String("-----"))
        return std::nullopt;
    if (current.left(compared) == chosen.left(compared))
        return std::nullopt;
    return chosen == Msg("labOnCaption");
}

// ------------------------------------------------------------------ model

SensorMonitorModel::SensorMonitorModel(ProbeLists& lists, QObject* parent) : QAbstractTableModel(parent), lists_(lists)
{
    // The headers are built first; BuildColumns then builds the rows too.
    BuildColumns();
}

SensorMonitorModel::~SensorMonitorModel() = default;

void SensorMonitorModel::BuildColumns()
{
    // Translated through Msg, so calling BuildColumns again retranslates the headers and rebuilds
    // the rows.
    QStringList headers;
    for (const MonitorColumn& c : MonitorColumns())
        headers << Msg(c.key);
    headers_ = headers;
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, int(MonitorColumns().size()) - 1);
    BuildRows();
}

void SensorMonitorModel::BuildRows()
{
    // A full reset: rows_ holds plain pointers to the listed sensors, so the table reflects the
    // list as it was at the last BuildRows.
    beginResetModel();
    rows_.clear();
    rowOfId_.clear();
    relayTexts_.clear();
    rows_.reserve(lists_.Sensors.size());
    for (const auto& s : lists_.Sensors) {
        // A later sensor with the same id still gets a row, but UpdateSensor only ever reaches the
        // first one.
        rowOfId_.emplace(s->Id, int(rows_.size())); // the first row of an id wins
        rows_.push_back(s.get());
    }
    relayTexts_.resize(rows_.size());
    // Dirty marks from before the reset no longer apply to the new rows.
    dirtyFirst_ = dirtyLast_ = -1;
    endResetModel();
    // The relay texts are cached after the reset so that UpdateRow can tell when a relay cell's
    // text really changed.
    for (int r = 0; r < int(rows_.size()); ++r)
        relayTexts_[r] = CellText(r, MonitorColumnOfMeasureType(mtRState));
}

void SensorMonitorModel::UpdateRow(int sensorIndex)
{
    if (sensorIndex < 0 || sensorIndex >= int(rows_.size()))
        return;
    const int relayCol = MonitorColumnOfMeasureType(mtRState);
    const QString relay = CellText(sensorIndex, relayCol);
    // relayTextChanged fires at once and only on a real change; the cell redraw waits for Flush.
    if (relay != relayTexts_[sensorIndex]) {
        relayTexts_[sensorIndex] = relay;
        Q_EMIT relayTextChanged(sensorIndex);
    }
    // The dirty range only widens. Updates to rows 7 and then 3 give 3..7, and Flush redraws rows
    // 4 to 6 as well.
    if (dirtyFirst_ < 0) {
        dirtyFirst_ = dirtyLast_ = sensorIndex;
    } else {
        dirtyFirst_ = std::min(dirtyFirst_, sensorIndex);
        dirtyLast_ = std::max(dirtyLast_, sensorIndex);
    }
    // With a timer, a running timer is left alone, so a stream of updates flushes once per
    // interval. Without one, a single zero-delay call is queued per event-loop turn.
    if (flushTimer_) {
        if (!flushTimer_->isActive())
            flushTimer_->start();
    } else if (!flushQueued_) {
        flushQueued_ = true;
        QTimer::singleShot(0, this, [this] { Flush(); });
    }
}

void SensorMonitorModel::SetFlushInterval(TimeService& time, int intervalMs)
{
    // Pending rows are flushed before the timer is replaced, so their range is not lost. An
    // interval of zero or less goes back to the queued zero-delay flush.
    Flush();
    flushTimer_.reset();
    if (intervalMs > 0)
        flushTimer_ = time.createTimer(intervalMs, true, [this] { Flush(); });
}

void SensorMonitorModel::UpdateSensor(const TProbe& sensor)
{
    // The row whose "Szám" is the sensor's id.
    const auto it = rowOfId_.find(sensor.Id);
    if (it != rowOfId_.end())
        UpdateRow(it->second);
}

void SensorMonitorModel::Flush()
{
    // The flags are cleared first, so an update arriving during the emit schedules a new flush.
    flushQueued_ = false;
    if (flushTimer_)
        flushTimer_->stop();
    if (dirtyFirst_ < 0)
        return;
    // The end of the range is clamped to the current row count; if no rows are left, nothing is
    // emitted.
    const int first = dirtyFirst_, last = std::min(dirtyLast_, int(rows_.size()) - 1);
    dirtyFirst_ = dirtyLast_ = -1;
    if (last >= first)
        Q_EMIT dataChanged(index(first, 0), index(last, columnCount() - 1));
}

const TProbe* SensorMonitorModel::SensorAt(int row) const
{
    return row >= 0 && row < int(rows_.size()) ? rows_[row] : nullptr;
}

MonitorRowState SensorMonitorModel::RowState(int row) const
{
    // A missing or unused sensor counts as NotUsed; the Inactive flag only matters for used
    // sensors.
    const TProbe* s = SensorAt(row);
    if (!s || !s->IsUsed)
        return MonitorRowState::NotUsed;
    return s->Inactive ? MonitorRowState::Inactive : MonitorRowState::Normal;
}

QString SensorMonitorModel::CellText(int row, int column) const
{
    const TProbe* s = SensorAt(row);
    if (!s || column < 0 || column >= columnCount())
        return {};
    const MonitorRowState state = RowState(row);
    const MonitorColumn& col = MonitorColumns()[column];
    const TProbe* iface = s->ParentInterface;
    // The fixed columns are answered here; every measure column falls through to the code below
    // the switch.
    switch (column) {
    case monitor_col::Active:
    // The check-box columns show no text; data gives their state through CheckStateRole.
    case monitor_col::Online: return {};
    case monitor_col::Id: return QString::number(s->Id);
    case monitor_col::Name: return s->Name;
    case monitor_col::Address: return s->Link ? QString::number(s->Link->VBTAddress) : QString();
    case monitor_col::Interface: return iface ? iface->Name : QString();
    case monitor_col::Ip: return iface && iface->Link ? iface->Link->Host : QString();
    case monitor_col::Port: return iface && iface->Link ? QString::number(iface->Link->Port) : QString();
    case monitor_col::LastData: {
        if (state == MonitorRowState::NotUsed)
            return Msg("labSwitchedOff");
        if (state == MonitorRowState::Inactive)
            return {};
        const QDateTime t = s->ValueTime();
        return t.isValid() ? t.toString(QStringLiteral("yy-MM-dd HH:mm:ss")) : QString();
    }
    case monitor_col::Progress: {
        // A weather station downloads itself; other sensors show their interface's download.
        const TProbe* owner = s->SensorType == kWeatherStationType ? s : iface;
        // With no owner the cell reads 100.
        return QString::number(owner ? owner->Progress : 100);
    }
    default: break;
    }
    const int m = col.measureType;
    // Measure cells are blank for unused and inactive rows.
    if (state != MonitorRowState::Normal)
        return {};
    // "-----" marks a measure the sensor type does not carry; flags and RelayEditRequest treat
    // that cell as not editable.
    if (!sensorCarries(s->SensorType, m))
        return QStringLiteral("-----");
    if (s->RawValues[m] == NoValueMarker)
        return {};
    if (IsRelaySensorType(s->SensorType)) {
        // A relay shows the "off" caption for 0. Any other value shows the "on" caption, or the
        // lock names when locks are present.
        if (s->RawValues[m] == 0)
            return Msg("labOffCaption");
        return s->RelayLocks.isEmpty() ? Msg("labOnCaption") : s->RelayLockNames();
    }
    // The weather station's wind direction text comes from the catalogue key built with the raw
    // value.
    if (s->SensorType == kWeatherStationType && m == mtWndDir)
        return Msg(QStringLiteral("labWindDirName%1").arg(s->RawValues[m]));
    return StoredValueText(s->RawValues[m], m);
}

QColor SensorMonitorModel::CellColor(int row, int column) const
{
    QColor c(Qt::white);
    switch (RowState(row)) {
    case MonitorRowState::NotUsed: c = MonitorNotUsedColor(); break;
    case MonitorRowState::Inactive: c = MonitorLostColor(); break;
    case MonitorRowState::Normal: break;
    }
    const TProbe* s = SensorAt(row);
    // The relay cell of a switchable relay is darkened by 15% on top of the row colour.
    if (s && IsSwitchableRelayType(s->SensorType) && column == MonitorColumnOfMeasureType(mtRState))
        c = MonitorDarkened(c);
    return c;
}

int SensorMonitorModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int SensorMonitorModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(MonitorColumns().size());
}

QVariant SensorMonitorModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount())
        return {};
    const int row = index.row(), column = index.column();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        if (column == monitor_col::Active || column == monitor_col::Online)
            return {};
        return CellText(row, column);
    case Qt::CheckStateRole: {
        if (column != monitor_col::Active && column != monitor_col::Online)
            return {};
        const TProbe* s = SensorAt(row);
        bool on = false;
        // A check box is ticked only for a Normal row whose sensor reports active or online.
        if (s && RowState(row) == MonitorRowState::Normal)
            on = column == monitor_col::Active ? s->IsActive() : s->IsOnline();
        return on ? Qt::Checked : Qt::Unchecked;
    }
    case Qt::BackgroundRole: return CellColor(row, column);
    case Qt::ForegroundRole: return MonitorTextColor(CellColor(row, column));
    default: return {};
    }
}

QVariant SensorMonitorModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headers and sections out of range are left to the base class.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount())
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (role) {
    case Qt::DisplayRole: return headers_.value(section);
    case Qt::BackgroundRole: return MonitorHeaderColor();
    // The width comes from the column table; the height is always 20.
    case Qt::SizeHintRole: return QSize(MonitorColumns()[section].width, 20);
    default: return {};
    }
}

Qt::ItemFlags SensorMonitorModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == monitor_col::Active || index.column() == monitor_col::Online)
        f |= Qt::ItemIsUserCheckable;
    if (index.column() == MonitorColumnOfMeasureType(mtRState)) {
        const TProbe* s = SensorAt(index.row());
        // The relay cell is editable only for switchable relay types, and only when the cell is
        // not "-----".
        if (s && IsSwitchableRelayType(s->SensorType) && CellText(index.row(), index.column()) != QLatin1String("-----"))
            f |= Qt::ItemIsEditable;
    }
    return f;
}

bool SensorMonitorModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole || !index.isValid() || index.column() != MonitorColumnOfMeasureType(mtRState))
        return false;
    if (index.row() >= int(rows_.size()) || !(flags(index) & Qt::ItemIsEditable))
        return false;
    TProbe* s = rows_[index.row()];
    if (!s)
        return false;
    // The chosen text is turned into an on/off request and handed to switchRelay. setData always
    // returns false and stores nothing: the cell changes only after the sensor's values change and
    // its row is updated.
    const std::optional<bool> on = RelayEditRequest(s->SensorType, CellText(index.row(), index.column()), value.toString());
    if (on && switchRelay)
        switchRelay(*s, *on);
    return false;
}

// ------------------------------------------------------------------ filter

MonitorFilterParts SplitMonitorFilter(const QString& f)
{
    // Any '+' puts the parser in AND mode with '+' as the separator; otherwise '/' separates OR
    // parts. Whitespace also ends a part, and quotes keep spaces. Examples: "a//b" gives a, empty,
    // b; "a / b" gives a, b; "a/" gives a, empty; "\"x y\"" gives one part, x y.
    MonitorFilterParts out;
    out.andMode = f.contains(u'+');
    const QChar sep = out.andMode ? u'+' : u'/';
    QString cur;
    bool inQuotes = false;
    // An empty pair of quotes still counts as a part and yields an empty string.
    bool havePart = false;     // something (text or quotes) since the last break
    bool afterSep = true;      // a separator was the last break (or the start)
    int i = 0;
    const auto flush = [&] {
        if (havePart)
            out.parts << cur;
        cur.clear();
        havePart = false;
    };
    for (; i < f.size(); ++i) {
        const QChar ch = f[i];
        if (inQuotes) {
            if (ch == u'"')
                inQuotes = false;
            else
                cur += ch;
            continue;
        }
        if (ch == u'"') {
            inQuotes = true;
            havePart = true;
            afterSep = false;
        } else if (ch == sep) {
            // Two separators with nothing between them give an empty part.
            if (!havePart && afterSep)
                out.parts << QString();
            flush();
            afterSep = true;
        } else if (ch.isSpace()) {
            if (havePart) {
                flush();
                afterSep = false;
            }
        } else {
            cur += ch;
            havePart = true;
            afterSep = false;
        }
    }
    if (havePart)
        flush();
    else if (afterSep && !f.isEmpty() && f.back() == sep)
        out.parts << QString();
    return out;
}

bool MonitorRowMatches(const MonitorFilterOptions& o, const QStringList& texts, bool active, bool reachable)
{
    // This form splits the text on every call; the proxy splits once in SetFilter.
    return MonitorRowMatches(o, SplitMonitorFilter(o.text.trimmed()), int(texts.size()),
                             [&texts](int i) { return texts[i]; }, active, reachable);
}

bool MonitorRowMatches(const MonitorFilterOptions& o, const MonitorFilterParts& p, int textCount,
                       const std::function<QString(int)>& textAt, bool active, bool reachable)
{
    // The active and reachable checks come first; the text is tested only when the trimmed pattern
    // is not blank.
    bool match = (!o.activeOnly || active) && (!o.reachableOnly || reachable);
    if (match && !o.text.trimmed().isEmpty()) {
        // Each text is made once, when a part first looks at it.
        std::vector<std::optional<QString>> made(size_t(std::max(textCount, 0)));
        const auto text = [&](int i) -> const QString& {
            if (!made[size_t(i)])
                made[size_t(i)] = textAt(i);
            return *made[size_t(i)];
        };
        const auto found = [&](const QString& part) {
            // An empty part is found in every row.
            if (part.isEmpty())
                return true;
            for (int i = 0; i < textCount; ++i)
                if (text(i).contains(part, Qt::CaseInsensitive))
                    return true;
            return false;
        };
        // With no parts the row does not match.
        if (p.parts.isEmpty())
            match = false;
        else if (p.andMode)
            match = std::all_of(p.parts.begin(), p.parts.end(), found);
        else
            match = std::any_of(p.parts.begin(), p.parts.end(), found);
    }
    // Inverse flips the whole result, including the active and reachable checks.
    return o.inverse ? !match : match;
}

std::optional<double> MonitorSortNumber(const QString& t)
{
    // Values carry the decimal comma; a point is read as well.
    QString s = t.trimmed();
    // "12,5" becomes "12.5" and reads as 12.5; "-----" and blank text give nullopt.
    s.replace(u',', u'.');
    bool ok = false;
    const double v = s.toDouble(&ok);
    // A number that happens to be the "not a number" mark counts as text, as it always did.
    constexpr double notNumber = -200000;
    if (!ok || v == notNumber)
        return std::nullopt;
    return v;
}

int MonitorCustomCompare(const QString& a, const QString& b, const QCollator& collator)
{
    const std::optional<double> x = MonitorSortNumber(a), y = MonitorSortNumber(b);
    // Two numbers compare by value, so "9" sorts before "10". If either side is not a number, both
    // go through the collator.
    if (x && y)
        return *x < *y ? -1 : *x > *y ? 1 : 0;
    const int c = collator.compare(a, b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

SensorMonitorProxy::SensorMonitorProxy(QObject* parent)
    : QSortFilterProxyModel(parent), collator_(InterfaceCollator())
{
    // Rows are sorted and filtered again only by sort() and SetFilter, not on every dataChanged.
    setDynamicSortFilter(false);
}

void SensorMonitorProxy::SetFilter(const MonitorFilterOptions& options)
{
    options_ = options;
    parts_ = SplitMonitorFilter(options_.text.trimmed());
    invalidateFilter();
}

bool SensorMonitorProxy::filterAcceptsRow(int sourceRow, const QModelIndex&) const
{
    const auto* m = qobject_cast<const SensorMonitorModel*>(sourceModel());
    // Any other source model accepts every row.
    if (!m)
        return true;
    // Only Text columns are searched; the check-box, drop-down (measure 5) and progress columns
    // never match filter text.
    static const std::vector<int> textColumns = [] {
        std::vector<int> out;
        const auto& cols = MonitorColumns();
        for (int c = 0; c < int(cols.size()); ++c)
            if (cols[c].kind == MonitorColumnKind::Text)
                out.push_back(c);
        return out;
    }();
    // Active and reachable come from the check-box state, which is unchecked for every row that is
    // not Normal.
    const auto checked = [&](int col) {
        return m->data(m->index(sourceRow, col), Qt::CheckStateRole).toInt() == Qt::Checked;
    };
    return MonitorRowMatches(
        options_, parts_, int(textColumns.size()),
        [&](int i) { return m->CellText(sourceRow, textColumns[size_t(i)]); }, checked(monitor_col::Active),
        checked(monitor_col::Online));
}

SensorMonitorProxy::SortKey SensorMonitorProxy::keyOf(const QModelIndex& i) const
{
    const MonitorColumn& col = MonitorColumns()[size_t(i.column())];
    SortKey k;
    if (col.kind == MonitorColumnKind::CheckBox) {
        k.check = i.data(Qt::CheckStateRole).toInt();
        return k;
    }
    k.text = i.data().toString();
    if (col.sort == MonitorSortKind::Numeric) {
        k.number = k.text.toDouble(&k.isNumber);
    } else if (col.sort == MonitorSortKind::Custom) {
        const std::optional<double> n = MonitorSortNumber(k.text);
        k.isNumber = n.has_value();
        k.number = n.value_or(0);
    }
    return k;
}

bool SensorMonitorProxy::keyLess(int column, const SortKey& l, const SortKey& r) const
{
    const MonitorColumn& col = MonitorColumns()[size_t(column)];
    if (col.kind == MonitorColumnKind::CheckBox)
        return l.check < r.check;
    // Numbers by value in the numeric and custom columns; otherwise the texts.
    if (col.sort != MonitorSortKind::Alphabetic && l.isNumber && r.isNumber)
        return l.number < r.number;
    return collator_.compare(l.text, r.text) < 0;
}

void SensorMonitorProxy::sort(int column, Qt::SortOrder order)
{
    // The language may have changed since the last sort.
    collator_ = InterfaceCollator();
    QAbstractItemModel* m = sourceModel();
    if (m && column >= 0 && column < m->columnCount()) {
        const int rows = m->rowCount();
        sortKeys_.clear();
        // One key per source row is computed up front, so each comparison reads a stored key
        // instead of rebuilding the cell text.
        sortKeys_.reserve(size_t(rows));
        for (int r = 0; r < rows; ++r)
            sortKeys_.push_back(keyOf(m->index(r, column)));
        sortKeysColumn_ = column;
    }
    QSortFilterProxyModel::sort(column, order);
    // The keys are dropped after the sort; any later lessThan call computes its keys directly.
    sortKeys_.clear();
    sortKeysColumn_ = -1;
}

bool SensorMonitorProxy::lessThan(const QModelIndex& l, const QModelIndex& r) const
{
    const int column = l.column();
    // The stored keys are used only for the column they were made for and for rows inside their
    // range.
    if (column == sortKeysColumn_ && l.row() < int(sortKeys_.size()) && r.row() < int(sortKeys_.size()))
        return keyLess(column, sortKeys_[size_t(l.row())], sortKeys_[size_t(r.row())]);
    return keyLess(column, keyOf(l), keyOf(r));
}

} // namespace cvx
