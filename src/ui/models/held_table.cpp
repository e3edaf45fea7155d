/*
 * Reads one table into memory rows, optionally limited to the rows whose filter field equals
 * FilterValue, and ordered by the key field. Edits are held per row beside the values as read
 * until Save writes them as one audited change or Discard drops them. The table keeps a current
 * row and sorts its rows itself. Every wholesale change of the rows is bracketed by OnReset(true)
 * and OnReset(false). HeldTableModel's TableChanging turns such a pair into one model reset and
 * shows no rows in between. Open must come first, because Requery, Save and DeleteRow need its
 * connection.
 */
#include "held_table.h"

#include "change_approval.h"

#include "text_order.h"

#include "store/audit_trail.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <algorithm>

namespace cvx {

namespace {

// Orders values of one column: numbers as numbers, texts as the interface language orders
// them, nulls first.
bool lessValue(const QVariant& a, const QVariant& b, const QCollator& collator)
{
    // Nulls sort first: null against non-null is less, and two nulls are equal, so neither is less
    // than the other.
    if (a.isNull() || b.isNull())
        return a.isNull() && !b.isNull();
    bool okA = false, okB = false;
    const double x = a.toDouble(&okA), y = b.toDouble(&okB);
    // A value held as a string is ordered as text even when it parses as a number, so the strings
    // "10" and "9" go by the collator.
    if (okA && okB && a.typeId() != QMetaType::QString && b.typeId() != QMetaType::QString)
        return x < y;
    return collator.compare(a.toString(), b.toString()) < 0;
}

} // namespace

HeldTable::HeldTable(QString table, QString keyField, QString filterField)
    : table_(std::move(table)), key_(std::move(keyField)), filter_(std::move(filterField))
{
}

bool HeldTable::Open(TpSQLConnection& connection, QString* error)
{
    connection_ = &connection;
    // Requery refuses to run unless this first read succeeded.
    active_ = read(error);
    return active_;
}

void HeldTable::Close()
{
    // Close empties the rows inside the same begin and end pair that a re-read uses.
    if (OnReset)
        OnReset(true);
    rows_.clear();
    current_ = -1;
    active_ = false;
    if (OnReset)
        OnReset(false);
}

bool HeldTable::read(QString* error)
{
    if (!connection_)
        return false;
    QString sql = QStringLiteral("SELECT * FROM ") + table_;
    if (!filter_.isEmpty())
        sql += QStringLiteral(" WHERE ") + filter_ + QStringLiteral("=:filter");
    sql += QStringLiteral(" ORDER BY ") + key_;
    auto q = connection_->NewQuery(sql);
    if (!filter_.isEmpty())
        q->SetParam(QStringLiteral("filter"), FilterValue.isNull() ? QVariant(-1) : FilterValue);
    if (!q->Open(error))
        return false;
    // The current row's key is taken before the old rows are moved away, so it can be found again
    // among the new rows.
    const int keyBefore = CurrentKey();
    std::vector<Row> old;
    // If the query fails to open, the code has already returned, so the old rows and their edits
    // stay and no reset is signalled.
    old.swap(rows_);
    if (OnReset)
        OnReset(true);
    fields_ = q->FieldNames();
    for (; !q->Eof(); q->Next()) {
        Row r;
        for (int i = 0; i < fields_.size(); ++i)
            r.values.insert(fields_[i].toLower(), q->Value(i));
        rows_.push_back(std::move(r));
    }
    // Held edits survive a re-read of their row.
    const QString k = key_.toLower();
    // Edits follow their row by integer key; a row whose key is gone from the new read loses its
    // edits.
    for (const Row& o : old) {
        if (o.edits.isEmpty())
            continue;
        for (Row& r : rows_)
            if (r.values.value(k).toInt() == o.values.value(k).toInt())
                r.edits = o.edits;
    }
    applySort();
    const int pos = current_;
    // The current row keeps its key if that key is still present; otherwise the old position is
    // clamped, for example position 7 with 5 rows gives 4, and -1 gives 0.
    current_ = keyBefore >= 0 && RowOfKey(keyBefore) >= 0 ? RowOfKey(keyBefore)
                                                           : std::min(std::max(pos, 0), RowCount() - 1);
    if (rows_.empty())
        current_ = -1;
    if (OnReset)
        OnReset(false);
    return true;
}

bool HeldTable::Requery(QString* error)
{
    if (!active_)
        return false;
    return read(error);
}

void HeldTable::SetCurrent(int row)
{
    if (row < 0 || row >= RowCount())
        return;
    // The earlier scrolling_ is restored rather than cleared, so a call made while it is already
    // set leaves it set.
    const bool was = scrolling_;
    scrolling_ = true;
    current_ = row;
    scrolling_ = was;
}

int HeldTable::RowOfKey(int key) const
{
    for (int i = 0; i < RowCount(); ++i)
        if (Key(i) == key)
            return i;
    return -1;
}

bool HeldTable::Locate(int key)
{
    const int row = RowOfKey(key);
    if (row < 0)
        return false;
    SetCurrent(row);
    return true;
}

int HeldTable::Key(int row) const
{
    if (row < 0 || row >= RowCount())
        return -1;
    return rows_[row].values.value(key_.toLower()).toInt();
}

QVariant HeldTable::Value(int row, const QString& field) const
{
    if (row < 0 || row >= RowCount())
        return {};
    const Row& r = rows_[row];
    const QString f = field.toLower();
    const auto e = r.edits.constFind(f);
    return e != r.edits.cend() ? *e : r.values.value(f);
}

void HeldTable::SetValue(const QString& field, const QVariant& value)
{
    // The key field is never edited, and without a current row the call does nothing.
    if (current_ < 0 || current_ >= RowCount() || field.compare(key_, Qt::CaseInsensitive) == 0)
        return;
    Row& r = rows_[current_];
    const QString f = field.toLower();
    // Setting a field back to its read value, with the same nullness, removes the held edit, so
    // the row no longer counts as edited.
    if (r.values.value(f) == value && r.values.value(f).isNull() == value.isNull())
        r.edits.remove(f);
    else
        r.edits.insert(f, value);
    if (OnValueChanged)
        OnValueChanged(current_);
}

bool HeldTable::HasEdits() const
{
    return std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return !r.edits.isEmpty(); });
}

bool HeldTable::Save(QString* error)
{
    if (!connection_)
        return false;
    if (!HasEdits())
        return true;
    // Values are updated from the edits only after the whole change succeeded.
    if (!RunDesktopChange(
            *connection_, [&](AuditBatch& batch, QString* e) { return WriteEdits(batch, e); }, error))
        return false; // nothing was written: every edit stays held
    EditsWritten();
    return true;
}

bool HeldTable::WriteEdits(AuditBatch& batch, QString* error) const
{
    for (const Row& r : rows_) {
        if (r.edits.isEmpty())
            continue;
        // In the table's column order, so a save's rows read the same every time; the
        // field name comes from the table itself, never from typed text.
        QList<AuditBatch::FieldChange> changes;
        // Only fields returned by the query are written; a held edit under any other name is left
        // out.
        for (const QString& f : fields_) {
            const QString k = f.toLower();
            if (const auto it = r.edits.constFind(k); it != r.edits.cend())
                changes.append({f, r.values.value(k), *it});
        }
        // Each update carries the old value with the new one, and the row's name if NameField is
        // set; the first failure ends the batch.
        if (!batch.UpdateRow(table_, key_, r.values.value(key_.toLower()), rowName(r), changes, error))
            return false;
    }
    return true;
}

void HeldTable::EditsWritten()
{
    for (Row& r : rows_) {
        for (auto it = r.edits.cbegin(); it != r.edits.cend(); ++it)
            r.values.insert(it.key(), *it);
        r.edits.clear();
    }
}

QString HeldTable::rowName(const Row& r) const
{
    if (NameField.isEmpty())
        return QString();
    const QString f = NameField.toLower();
    return r.values.value(f).toString();
}

void HeldTable::Discard()
{
    for (Row& r : rows_)
        r.edits.clear();
    if (OnValueChanged)
        OnValueChanged(-1);
}

bool HeldTable::DeleteRow(int row, QString* error, const std::function<bool(AuditBatch&, QString*)>& alsoFirst)
{
    if (!connection_ || row < 0 || row >= RowCount())
        return false;
    const QString name = rowName(rows_[size_t(row)]);
    if (!RunDesktopChange(
            *connection_,
            [&](AuditBatch& batch, QString* e) {
                // alsoFirst writes into the same batch before the delete, and a false result from
                // it prevents the delete.
                return (!alsoFirst || alsoFirst(batch, e)) && batch.DeleteRow(table_, key_, Key(row), name, e);
            },
            error))
        return false;
    if (OnReset)
        OnReset(true);
    rows_.erase(rows_.begin() + row);
    // After the last row is deleted, current becomes -1.
    if (current_ >= RowCount())
        current_ = RowCount() - 1;
    if (OnReset)
        OnReset(false);
    return true;
}

void HeldTable::SortBy(const QString& field)
{
    QString order;
    // Choosing the sorted field again flips the direction, so "Name ASC" becomes "Name DESC"; any
    // other field starts ascending.
    if (sort_.startsWith(field, Qt::CaseInsensitive))
        order = field + (sort_.contains(QLatin1String("ASC"), Qt::CaseInsensitive) ? QStringLiteral(" DESC")
                                                                                   : QStringLiteral(" ASC"));
    else
        order = field + QStringLiteral(" ASC");
    SetSortOrder(order);
}

void HeldTable::SetSortOrder(const QString& order)
{
    const int key = CurrentKey();
    if (OnReset)
        OnReset(true);
    sort_ = order;
    applySort();
    // The current row follows its key through the re-sort; with no current key it is left as it
    // was.
    if (key >= 0)
        current_ = RowOfKey(key);
    if (OnReset)
        OnReset(false);
}

void HeldTable::applySort()
{
    // With no sort order set, rows keep the read order by key.
    if (sort_.isEmpty())
        return;
    const QStringList parts = sort_.split(u' ', Qt::SkipEmptyParts);
    const QString f = parts.value(0).toLower();
    // Only a second word equal to DESC sorts descending; anything else sorts ascending.
    const bool desc = parts.value(1).compare(QLatin1String("DESC"), Qt::CaseInsensitive) == 0;
    const QCollator collator = InterfaceCollator();
    // The sort is stable and uses held edits, so rows with equal values keep their relative order
    // and an edited value sorts where it will be saved.
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
        const QVariant x = a.edits.contains(f) ? a.edits.value(f) : a.values.value(f);
        const QVariant y = b.edits.contains(f) ? b.edits.value(f) : b.values.value(f);
        return desc ? lessValue(y, x, collator) : lessValue(x, y, collator);
    });
}

// ------------------------------------------------------------------ HeldTableModel

HeldTableModel::HeldTableModel(HeldTable& table, QList<Column> columns, QObject* parent)
    : QAbstractTableModel(parent), table_(table), columns_(std::move(columns))
{
}

void HeldTableModel::SetColumns(QList<Column> columns)
{
    beginResetModel();
    columns_ = std::move(columns);
    endResetModel();
}

void HeldTableModel::SetBooleanTexts(QString yes, QString no)
{
    yes_ = std::move(yes);
    no_ = std::move(no);
}

void HeldTableModel::TableChanging(bool aboutToChange)
{
    // resetting_ makes a repeated true or false call do nothing, so begin and end stay paired.
    if (aboutToChange && !resetting_) {
        resetting_ = true;
        beginResetModel();
    } else if (!aboutToChange && resetting_) {
        resetting_ = false;
        endResetModel();
    }
}

void HeldTableModel::RowChanged(int row)
{
    // While a reset is open, no change is reported, because the model shows no rows.
    if (resetting_ || columns_.isEmpty())
        return;
    if (row < 0) {
        // Row -1 refreshes every cell, which is what Discard asks for.
        if (rowCount() > 0)
            Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
        return;
    }
    if (row < rowCount())
        Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1));
}

int HeldTableModel::rowCount(const QModelIndex& parent) const
{
    // Views see zero rows between begin and end of a reset.
    return parent.isValid() || resetting_ ? 0 : table_.RowCount();
}

int HeldTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(columns_.size());
}

QVariant HeldTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount())
        return {};
    if (role != Qt::DisplayRole)
        return {};
    const Column& c = columns_[index.column()];
    const QVariant v = table_.Value(index.row(), c.field);
    // For a boolean column, null shows as empty, any non-zero number shows as the yes text, and 0
    // shows as the no text.
    if (c.boolean) {
        if (v.isNull())
            return QString();
        return v.toInt() != 0 ? yes_ : no_;
    }
    return v.isNull() ? QString() : v.toString().trimmed();
}

QVariant HeldTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columnCount())
        return columns_[section].title;
    return QAbstractTableModel::headerData(section, orientation, role);
}

} // namespace cvx
