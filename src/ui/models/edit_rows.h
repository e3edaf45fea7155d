#pragma once
// Rows of one table read into memory and edited there until they are written back: the
// data sets of the settings windows. Field names are matched ignoring case (PostgreSQL
// folds them to lower case). Every write binds its values.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <map>
#include <vector>

namespace cvx {

class TpSQLConnection;
class AuditBatch;

class EditRows {
public:
    EditRows(QString table, QString keyField, QString selectSql);

    // Reads the rows again. Changes not yet written are kept for the rows that still
    // exist, so a re-read after a new or deleted row loses no edit.
    bool Reload(TpSQLConnection& c, QString* error = nullptr);
    // Writes the pending changes (deletions, updates of changed fields) as one audited
    // change: all or nothing, what was not written stays pending. False with the error,
    // empty when the person cancelled the reason or signature.
    bool ApplyUpdates(TpSQLConnection& c, QString* error = nullptr);
    // ApplyUpdates' two halves, for a save that spans tables: the statements and rows
    // inside the caller's change, then, once it committed, nothing is pending.
    bool WriteUpdates(AuditBatch& batch, QString* error) const;
    void UpdatesWritten();
    // The field that names a row in the audit trail; empty: none.
    QString NameField;
    // Forgets every pending change.
    void CancelUpdates();
    bool HasPendingChanges() const;

    int RowCount() const { return int(rows_.size()); }
    bool Empty() const { return rows_.empty(); }
    const QStringList& FieldNames() const { return fields_; }
    bool HasField(const QString& field) const { return index_.contains(field.toLower()); }
    QVariant Value(int row, const QString& field) const;
    QString Text(int row, const QString& field) const;
    int Int(int row, const QString& field, int def = 0) const;
    // Marks the field changed when the value differs.
    void SetValue(int row, const QString& field, const QVariant& value);
    int Key(int row) const { return Int(row, key_, -1); }
    int RowOfKey(int key) const;
    // Removes the row from view; ApplyUpdates deletes it.
    void DeleteRow(int row);

    // A field shown but not stored (a text looked up elsewhere), for sorting.
    void AddComputedField(const QString& name, std::function<QVariant(int row)> value);
    // Sorts the rows by a field: numbers numerically, texts by their letters.
    void Sort(const QString& field, bool ascending);
    // Undoes the deletions not yet written (the caller re-reads to see the rows again).
    void ForgetDeletions() { deleted_.clear(); }
    // The current sort order, as "FIELD ASC" or "FIELD DESC"; empty: as read.
    const QString& SortOrder() const { return sortOrder_; }
    void SetSortOrder(const QString& order);

    const QString& Table() const { return table_; }
    const QString& KeyField() const { return key_; }

private:
    struct Row {
        std::vector<QVariant> values;
        QSet<int> changed; // field indexes
        QHash<int, QVariant> original; // the values as read, of the changed fields
    };
    int fieldIndex(const QString& field) const { return index_.value(field.toLower(), -1); }

    QString table_, key_, select_;
    QStringList fields_;
    QHash<QString, int> index_;
    std::vector<Row> rows_;
    QList<int> deleted_; // keys
    QHash<int, QString> deletedNames_;
    QString sortOrder_;
    std::map<QString, std::pair<QString, std::function<QVariant(int)>>> computed_; // by lower-case name
};

} // namespace cvx
