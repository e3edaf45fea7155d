/*
 * Implements the audit trail's table model. SetFilter empties the rows and reads the first page,
 * and the view's fetchMore calls readPage for each further page while atEnd_ is false. A page is
 * asked for by the id of the last row already held, passed to ReadAuditPage as before, not by a
 * row offset. CellText makes the cell text that data shows, and data offers the whole value as a
 * tooltip only when the cell was cut. Export reads through a clone of the connection, so the
 * paging connection is not touched.
 */
#include "audit_log.h"

#include "export/export_writers.h"
#include "shell/catalogue.h"
#include "store/sql_connection.h"

namespace cvx {

AuditLogModel::AuditLogModel(TpSQLConnection& connection, QObject* parent)
    : QAbstractTableModel(parent), c_(connection)
{
}

int AuditLogModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int AuditLogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : AuditColumnCount; }

QString AuditLogModel::CellText(const AuditRow& row, int column)
{
    // Column 0 is the row's time converted to local time; an invalid time gives an empty cell.
    if (column == 0)
        return row.time.isValid() ? ExportDateTimeText(row.time.toLocalTime()) : QString();
    const QVariant v = AuditRowValues(row).value(column);
    QString s = v.toString();
    // A value with a newline or longer than CellTextLimit is cut at whichever comes first and
    // marked with " …": a 300-character single line keeps 200 characters, and "a\nb" becomes "a
    // …".
    const qsizetype lineEnd = s.indexOf(u'\n');
    if (lineEnd >= 0 || s.size() > CellTextLimit)
        s = s.left(std::min<qsizetype>(lineEnd < 0 ? s.size() : lineEnd, CellTextLimit)) + QStringLiteral(" …");
    return s;
}

QVariant AuditLogModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size() || index.column() >= AuditColumnCount)
        return {};
    const AuditRow& r = rows_[index.row()];
    if (role == Qt::DisplayRole)
        return CellText(r, index.column());
    if (role == Qt::ToolTipRole && index.column() > 0) {
        const QString whole = AuditRowValues(r).value(index.column()).toString();
        // Null when nothing was cut, so uncut cells get no tooltip; the tooltip itself is capped
        // at 4000 characters.
        return whole == CellText(r, index.column()) ? QVariant() : QVariant(whole.left(4000));
    }
    return {};
}

QVariant AuditLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= AuditColumnCount)
        return {};
    return AuditColumnTitles().value(section);
}

bool AuditLogModel::canFetchMore(const QModelIndex& parent) const { return !parent.isValid() && !atEnd_; }

void AuditLogModel::fetchMore(const QModelIndex& parent)
{
    if (canFetchMore(parent))
        readPage();
}

bool AuditLogModel::SetFilter(const AuditFilter& filter)
{
    beginResetModel();
    filter_ = filter;
    rows_.clear();
    atEnd_ = false;
    error_.clear();
    endResetModel();
    return readPage();
}

bool AuditLogModel::readPage()
{
    QList<AuditRow> page;
    // 0 when nothing has been read yet, otherwise the id of the last row held.
    const qint64 before = rows_.isEmpty() ? 0 : rows_.last().id;
    if (!ReadAuditPage(c_, filter_, before, PageSize, page, &error_)) {
        // On a database error the view stops asking for more pages, and error_ keeps the message
        // for LastError.
        atEnd_ = true;
        return false;
    }
    // A short page ends the list. A page of exactly PageSize leaves one more read, which comes
    // back empty and is handled by the early return.
    atEnd_ = page.size() < PageSize;
    if (page.isEmpty())
        return true;
    beginInsertRows({}, int(rows_.size()), int(rows_.size() + page.size() - 1));
    rows_.append(page);
    endInsertRows();
    return true;
}

ExportResult AuditLogModel::Export(ExportFormat format, const QString& target, const QDateTime& created,
                                   const ExportCallbacks& callbacks)
{
    // A cloned connection of its own, opened here, so a long export does not share c_ with the
    // list's paging.
    std::unique_ptr<TpSQLConnection> own = c_.Clone();
    ExportResult result;
    if (!own->Open(&result.error)) {
        result.error = Fmt("errExpDatabase", result.error);
        return result;
    }
    return ExportAuditTrail(*own, filter_, format, target, created, callbacks);
}

} // namespace cvx
