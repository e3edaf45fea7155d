#pragma once
// A table read whole into memory whose edits are held until saved: the settings
// windows change rows freely and the database sees them only on Save, each row as
// one UPDATE with bound values. Field names compare without regard to case (a
// server returns them in lower case). Sorting is done here, in memory.

#include <QAbstractTableModel>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <vector>

namespace cvx {

class TpSQLConnection;
class AuditBatch;

class HeldTable {
public:
    // keyField: the integer primary key; filterField: when set, only rows whose field
    // equals FilterValue are read.
    HeldTable(QString table, QString keyField, QString filterField = {});

    // Reads every row. False with the error text; the table is then closed.
    bool Open(TpSQLConnection& connection, QString* error = nullptr);
    void Close();
    bool Active() const { return active_; }
    // Reads again; pending edits of rows that are still there stay, the current row
    // follows its key (else keeps its position).
    bool Requery(QString* error = nullptr);
    QVariant FilterValue;
    // The field that names a row in the audit trail (Probe_name, ...); empty: none.
    QString NameField;

    int RowCount() const { return int(rows_.size()); }
    int Current() const { return current_; }
    // Moves the current row; the scrolling mark is set meanwhile.
    void SetCurrent(int row);
    bool Scrolling() const { return scrolling_; }
    // The scrolling mark, set by whoever moves the row from outside (a list view).
    void SetScrolling(bool on) { scrolling_ = on; }
    int RowOfKey(int key) const;
    bool Locate(int key);
    int Key(int row) const;
    int CurrentKey() const { return Key(current_); }

    QVariant Value(int row, const QString& field) const;
    QVariant CurrentValue(const QString& field) const { return Value(current_, field); }
    // Changes a field of the current row; held until Save. No-op without a row.
    void SetValue(const QString& field, const QVariant& value);
    bool HasEdits() const;
    // Writes the held edits as one audited change, field by field with the old and the
    // new value. All or nothing: after a failure (or a cancelled reason or signature)
    // every edit stays held. False with the error, empty when the person cancelled.
    bool Save(QString* error = nullptr);
    // Save's two halves, for a change that writes more than one table: the statements and
    // rows inside the caller's audited change, then, once it committed, the edits become
    // the values.
    bool WriteEdits(AuditBatch& batch, QString* error) const;
    void EditsWritten();
    void Discard();
    // Deletes a row in the database at once, audited, and drops it here (its held edits go too).
    // also: more statements of the same change (the row's dependants), run first.
    bool DeleteRow(int row, QString* error = nullptr,
                   const std::function<bool(AuditBatch&, QString*)>& alsoFirst = {});

    // Sort text "Field ASC" / "Field DESC"; empty: as read.
    const QString& SortOrder() const { return sort_; }
    // A click on the column title of field.
    void SortBy(const QString& field);
    // Applies a sort text directly.
    void SetSortOrder(const QString& order);

    // Told before and after the rows change (requery, sort, delete) and after a value
    // changed (row, -1 for a whole-table change).
    std::function<void(bool aboutToChange)> OnReset;
    std::function<void(int row)> OnValueChanged;

private:
    struct Row {
        QHash<QString, QVariant> values; // by lower-case field name
        QHash<QString, QVariant> edits;
    };
    bool read(QString* error);
    QString rowName(const Row& r) const;
    void applySort();

    QString table_, key_, filter_;
    TpSQLConnection* connection_ = nullptr;
    QStringList fields_; // as the database names them
    std::vector<Row> rows_;
    int current_ = -1;
    bool active_ = false;
    bool scrolling_ = false;
    QString sort_;
};

// A read-only list over a held table: one column per field with its title; booleans
// shown with the given texts.
class HeldTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Column {
        QString field;
        QString title;
        bool boolean = false;
    };
    HeldTableModel(HeldTable& table, QList<Column> columns, QObject* parent = nullptr);
    void SetColumns(QList<Column> columns);
    void SetBooleanTexts(QString yes, QString no);
    QString FieldOfColumn(int column) const { return columns_.value(column).field; }
    // Called by the table's OnReset / OnValueChanged.
    void TableChanging(bool aboutToChange);
    void RowChanged(int row);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    HeldTable& table_;
    QList<Column> columns_;
    QString yes_, no_;
    bool resetting_ = false;
};

} // namespace cvx
