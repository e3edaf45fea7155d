/*
 * Keeps the rows of one SELECT in memory as an editable grid and writes the edits back to one
 * table through an audited batch. Each Row holds its values by field index, the set of changed
 * indexes and the first original value of each changed cell. Deleted rows leave rows_ and live on
 * as keys, with their names, until written. Reload reads the query again and lays the pending
 * edits and deletions over the fresh rows, matched by the integer key. ApplyUpdates writes through
 * RunDesktopChange and clears the pending state only on success. The sort order is remembered and
 * reapplied after each reload.
 */
#include "edit_rows.h"

#include "text_order.h"

#include "change_approval.h"
#include "store/audit_trail.h"
#include "store/sql_connection.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"

#include <algorithm>
#include <map>

namespace cvx {

EditRows::EditRows(QString table, QString keyField, QString selectSql)
    : table_(std::move(table)), key_(std::move(keyField)), select_(std::move(selectSql))
{
}

bool EditRows::Reload(TpSQLConnection& c, QString* error)
{
    // Pending edits by key, to lay over the rows read.
    std::map<int, std::map<QString, QVariant>> pending;
    for (const Row& r : rows_) {
        if (r.changed.isEmpty())
            continue;
        // Pending edits are keyed by the integer key and the lower-cased field name, so they still
        // match after the columns are read again in another order.
        auto& m = pending[r.values[size_t(fieldIndex(key_))].toInt()];
        for (int f : r.changed)
            m[fields_[f].toLower()] = r.values[size_t(f)];
    }
    std::unique_ptr<TpSQLQuery> q = NewPlainQuery(c, select_);
    QString err;
    if (!q->Open(&err)) {
        if (error)
            *error = err;
        return false;
    }
    // index_ is rebuilt to map each lower-cased field name to its position in the new read.
    fields_ = q->FieldNames();
    index_.clear();
    for (int i = 0; i < fields_.size(); ++i)
        index_.insert(fields_[i].toLower(), i);
    rows_.clear();
    const int keyIndex = fieldIndex(key_);
    QList<int> stillDeleted;
    while (!q->Eof()) {
        Row r;
        r.values.reserve(size_t(fields_.size()));
        for (int i = 0; i < fields_.size(); ++i)
            r.values.push_back(q->Value(i));
        q->Next();
        // Without a key field every row gets key -1.
        const int key = keyIndex >= 0 ? r.values[size_t(keyIndex)].toInt() : -1;
        // A row deleted here but still in the database stays hidden. A deleted key that is no
        // longer read is dropped below, because its row is already gone.
        if (deleted_.contains(key)) {
            stillDeleted << key;
            continue;
        }
        if (auto it = pending.find(key); it != pending.end())
            for (const auto& [name, value] : it->second)
                if (const int f = fieldIndex(name); f >= 0 && r.values[size_t(f)] != value) {
                    r.original.insert(f, r.values[size_t(f)]);
                    r.values[size_t(f)] = value;
                    r.changed.insert(f);
                }
        rows_.push_back(std::move(r));
    }
    deleted_ = stillDeleted;
    // Names are kept only for keys that are still deleted.
    for (auto it = deletedNames_.begin(); it != deletedNames_.end();)
        it = stillDeleted.contains(it.key()) ? std::next(it) : deletedNames_.erase(it);
    // The rows arrive in query order, so the remembered sort is applied again.
    if (!sortOrder_.isEmpty())
        SetSortOrder(sortOrder_);
    return true;
}

bool EditRows::ApplyUpdates(TpSQLConnection& c, QString* error)
{
    if (!HasPendingChanges())
        return true;
    // On cancel or failure the pending edits stay, so the save can be retried.
    if (!RunDesktopChange(c, [&](AuditBatch& b, QString* e) { return WriteUpdates(b, e); }, error))
        return false;
    UpdatesWritten();
    return true;
}

bool EditRows::WriteUpdates(AuditBatch& batch, QString* error) const
{
    // Deletions are written before updates, and the first failing call stops the batch.
    for (int key : deleted_)
        if (!batch.DeleteRow(table_, key_, key, deletedNames_.value(key), error))
            return false;
    const int nameIndex = NameField.isEmpty() ? -1 : fieldIndex(NameField);
    for (const Row& r : rows_) {
        if (r.changed.isEmpty())
            continue;
        // The changed indexes are sorted, so the field changes are listed in column order.
        QList<int> changed(r.changed.begin(), r.changed.end());
        std::sort(changed.begin(), changed.end());
        QList<AuditBatch::FieldChange> changes;
        for (int f : changed)
            changes.append({fields_[f], r.original.value(f), r.values[size_t(f)]});
        const QString name = nameIndex >= 0 ? r.values[size_t(nameIndex)].toString() : QString();
        if (!batch.UpdateRow(table_, key_, r.values[size_t(fieldIndex(key_))], name, changes, error))
            return false;
    }
    return true;
}

void EditRows::UpdatesWritten()
{
    deleted_.clear();
    deletedNames_.clear();
    for (Row& r : rows_) {
        r.changed.clear();
        r.original.clear();
    }
}

// Deleted rows were erased from rows_, and edited cells keep their new values; only a reload shows
// the originals again.
void EditRows::CancelUpdates()
{
    // The originals are in the database: the caller re-reads them.
    for (Row& r : rows_) {
        r.changed.clear();
        r.original.clear();
    }
    deleted_.clear();
    deletedNames_.clear();
}

bool EditRows::HasPendingChanges() const
{
    if (!deleted_.isEmpty())
        return true;
    return std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return !r.changed.isEmpty(); });
}

QVariant EditRows::Value(int row, const QString& field) const
{
    const int f = fieldIndex(field);
    if (row < 0 || row >= RowCount() || f < 0)
        return {};
    return rows_[size_t(row)].values[size_t(f)];
}

QString EditRows::Text(int row, const QString& field) const
{
    const QVariant v = Value(row, field);
    return v.isNull() ? QString() : v.toString();
}

int EditRows::Int(int row, const QString& field, int def) const
{
    const QVariant v = Value(row, field);
    bool ok = false;
    const int n = v.toInt(&ok);
    // A null or non-numeric value gives def.
    return v.isNull() || !ok ? def : n;
}

void EditRows::SetValue(int row, const QString& field, const QVariant& value)
{
    const int f = fieldIndex(field);
    if (row < 0 || row >= RowCount() || f < 0)
        return;
    Row& r = rows_[size_t(row)];
    QVariant& cell = r.values[size_t(f)];
    // An identical value, with the same nullness, is no edit. A null and an empty string count as
    // different.
    if (cell.isNull() == value.isNull() && cell == value)
        return;
    // Only the first original is kept, so editing A, then B, then C records A. Setting the cell
    // back to A still leaves it marked changed.
    if (!r.original.contains(f))
        r.original.insert(f, cell);
    cell = value;
    r.changed.insert(f);
}

int EditRows::RowOfKey(int key) const
{
    for (int i = 0; i < RowCount(); ++i)
        if (Key(i) == key)
            return i;
    return -1;
}

void EditRows::DeleteRow(int row)
{
    if (row < 0 || row >= RowCount())
        return;
    // The key is recorded before the row is erased; every later row index then shifts down by one.
    deleted_ << Key(row);
    if (!NameField.isEmpty())
        deletedNames_.insert(Key(row), Text(row, NameField));
    rows_.erase(rows_.begin() + row);
}

void EditRows::AddComputedField(const QString& name, std::function<QVariant(int)> value)
{
    // Stored under the lower-cased name, keeping the given spelling for the remembered sort order.
    computed_[name.toLower()] = {name, std::move(value)};
}

void EditRows::Sort(const QString& field, bool ascending)
{
    QString name;
    std::vector<QVariant> keys;
    keys.reserve(rows_.size());
    if (auto it = computed_.find(field.toLower()); it != computed_.end()) {
        name = it->second.first;
        // Computed values are taken by row index before any reordering.
        for (int i = 0; i < RowCount(); ++i)
            keys.push_back(it->second.second(i));
    } else {
        const int f = fieldIndex(field);
        if (f < 0)
            return;
        name = fields_[f];
        for (const Row& r : rows_)
            keys.push_back(r.values[size_t(f)]);
    }
    const QCollator collator = InterfaceCollator();
    std::vector<size_t> order(rows_.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const QVariant& x = keys[a];
        const QVariant& y = keys[b];
        // Null or empty values sort first when ascending and last when descending; two empty
        // values compare equal, so the stable sort keeps their order.
        const bool xn = x.isNull() || x.toString().isEmpty(), yn = y.isNull() || y.toString().isEmpty();
        if (xn || yn)
            return ascending ? (xn && !yn) : (!xn && yn);
        bool nx = false, ny = false;
        const double dx = x.toDouble(&nx), dy = y.toDouble(&ny);
        // Numeric when both values parse. For example "9" sorts before "10" when ascending, while
        // "10" against "x" falls back to the interface collator.
        const int c = nx && ny ? (dx < dy ? -1 : dx > dy ? 1 : 0) : collator.compare(x.toString(), y.toString());
        return ascending ? c < 0 : c > 0;
    });
    std::vector<Row> sorted;
    sorted.reserve(rows_.size());
    for (size_t i : order)
        sorted.push_back(std::move(rows_[i]));
    rows_ = std::move(sorted);
    // Remembered as, e.g., "Name DESC", the form SetSortOrder reads back.
    sortOrder_ = name + (ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC"));
}

void EditRows::SetSortOrder(const QString& order)
{
    // The first word is the field. "DESC" anywhere in the text, in any case, sorts descending, and
    // an empty order clears the sort.
    const QString field = order.section(u' ', 0, 0);
    if (field.isEmpty()) {
        sortOrder_.clear();
        return;
    }
    Sort(field, !order.contains(QStringLiteral("DESC"), Qt::CaseInsensitive));
}

} // namespace cvx
