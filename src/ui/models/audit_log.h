#pragma once
// The window "Napló (audit)": the audit trail newest first, filtered by time, person and
// object, a page at a time as the view scrolls (a page costs the same on a million rows
// as on a hundred), and the filtered rows exported in the export's formats. It only
// reads: nothing here changes or deletes a row of the trail.

#include "export/export_audit.h"

#include <QAbstractTableModel>

namespace cvx {

class AuditLogModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int PageSize = 500;
    // Texts longer than this show cut in the cell and whole in the tooltip.
    static constexpr int CellTextLimit = 200;

    // Reads through connection, which must be open and outlive the model.
    explicit AuditLogModel(TpSQLConnection& connection, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // Applies the filter and reads its first page. False with LastError on a database error
    // (the list is then empty).
    bool SetFilter(const AuditFilter& filter);
    const AuditFilter& Filter() const { return filter_; }
    bool Reload() { return SetFilter(filter_); }
    const QString& LastError() const { return error_; }
    const AuditRow& Row(int row) const { return rows_.at(row); }
    bool AtEnd() const { return atEnd_; }

    // The cell text of a row's column (the time in local time; a long or many-line value
    // cut to its first line).
    static QString CellText(const AuditRow& row, int column);

    // Writes every row of the filter (not only those read so far), oldest first, on a
    // connection of its own so that the list's reading is not disturbed.
    ExportResult Export(ExportFormat format, const QString& target, const QDateTime& created,
                        const ExportCallbacks& callbacks = {});

private:
    bool readPage();

    TpSQLConnection& c_;
    AuditFilter filter_;
    QList<AuditRow> rows_;
    bool atEnd_ = true;
    QString error_;
};

} // namespace cvx
