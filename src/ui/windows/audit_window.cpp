/*
 * Builds the audit trail window: filter fields, a table over an AuditLogModel that reads on a
 * connection cloned from the main one, and a status line. The constructor opens the cloned
 * connection and builds the whole layout either way, but fills the table only when the open
 * succeeded; otherwise it shows the error and disables filtering and export. FieldFilter turns the
 * ticked date boxes and the trimmed texts into an AuditFilter. ApplyFilter hands that filter to
 * the model and refreshes the status, and rowsInserted keeps the row count in the status current
 * as the model grows. ExportRows passes the model's own export to the shared export delivery.
 */
#include "audit_window.h"
#include "date_time_picker.h"

#include "shell/catalogue.h"
#include "store/sql_connection.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace cvx {

AuditWindow::AuditWindow(const TpSQLConnection& mainConnection, TimeService& time, const ExportUi& exportUi,
                         QWidget* parent)
    : QDialog(parent), connection_(mainConnection.Clone()), time_(time), exportUi_(exportUi)
{
    setObjectName(QStringLiteral("AuditWindow"));
    setWindowTitle(Msg("labAuditCaption"));
    resize(1000, 520);
    QString error;
    // The result of the open is kept and acted on only after the layout is built, so a window
    // whose connection failed still shows its fields next to the error.
    const bool opened = connection_->Open(&error);
    // The model reads through *connection_, so it must not outlive it; the destructor removes it
    // explicitly for that reason.
    model_ = std::make_unique<AuditLogModel>(*connection_, this);

    const QDateTime now = QDateTime::currentDateTime();
    fromBox_ = new QCheckBox(Msg("labAuditFrom"), this);
    // The default period runs from midnight 30 days ago to 23:59 today. Both edits start disabled
    // and stay so until their box is ticked; FieldFilter ignores an unticked end.
    from_ = new QDateTimeEdit(QDateTime(now.date().addDays(-30), QTime(0, 0)), this);
    untilBox_ = new QCheckBox(Msg("labAuditUntil"), this);
    until_ = new QDateTimeEdit(QDateTime(now.date(), QTime(23, 59)), this);
    for (QDateTimeEdit* e : {from_, until_}) {
        SetUpDateTimePicker(*e);
        e->setEnabled(false);
    }
    connect(fromBox_, &QCheckBox::toggled, from_, &QWidget::setEnabled);
    connect(untilBox_, &QCheckBox::toggled, until_, &QWidget::setEnabled);
    user_ = new QLineEdit(this);
    kind_ = new QLineEdit(this);
    object_ = new QLineEdit(this);
    user_->setPlaceholderText(Msg("labAuditAnyone"));
    kind_->setPlaceholderText(Msg("labAuditAnyKind"));
    object_->setPlaceholderText(Msg("labAuditAnyObject"));
    filter_ = new QPushButton(Msg("labAuditFilter"), this);
    filter_->setDefault(true);
    export_ = new QPushButton(Msg("labAuditExport"), this);
    auto* close = new QPushButton(Msg("labAuditClose"), this);
    status_ = new QLabel(this);

    auto* fields = new QGridLayout;
    fields->addWidget(fromBox_, 0, 0);
    fields->addWidget(from_, 0, 1);
    fields->addWidget(new QLabel(Msg("labAuditUser"), this), 0, 2);
    fields->addWidget(user_, 0, 3);
    fields->addWidget(new QLabel(Msg("labAuditKind"), this), 0, 4);
    fields->addWidget(kind_, 0, 5);
    fields->addWidget(untilBox_, 1, 0);
    fields->addWidget(until_, 1, 1);
    fields->addWidget(new QLabel(Msg("labAuditObject"), this), 1, 2);
    fields->addWidget(object_, 1, 3, 1, 3);
    fields->setColumnStretch(3, 1);
    fields->setColumnStretch(5, 1);

    table_ = new QTableView(this);
    // What the trail holds is stored data (table and field names among it), not interface text.
    table_->setProperty("storedData", true);
    // Every field of a change, old and new: read by scrolling sideways.
    table_->setProperty("scrollsSideways", true);
    table_->setModel(model_.get());
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    // Rows are only 6 pixels taller than a line of the table's font, so a long trail shows many
    // rows per screen.
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    // Sized by the header and the first page only: measuring every row of a long trail
    // would make scrolling slow.
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table_->horizontalHeader()->setStretchLastSection(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(status_, 1);
    buttons->addWidget(filter_);
    buttons->addWidget(export_);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addWidget(table_, 1);
    layout->addLayout(buttons);

    connect(filter_, &QPushButton::clicked, this, &AuditWindow::ApplyFilter);
    for (QLineEdit* e : {user_, kind_, object_})
        connect(e, &QLineEdit::returnPressed, this, &AuditWindow::ApplyFilter);
    connect(export_, &QPushButton::clicked, this, [this] { ExportRows(); });
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    // The model can add rows after a filter is applied, so the count and the "more"/"all" wording
    // in the status are refreshed on every insertion.
    connect(model_.get(), &QAbstractItemModel::rowsInserted, this, &AuditWindow::showStatus);

    // On a failed open the filter is never applied, so the table stays empty and only the error is
    // shown.
    if (!opened) {
        status_->setText(Fmt("errAuditRead", error));
        filter_->setEnabled(false);
        export_->setEnabled(false);
        return;
    }
    ApplyFilter();
    // Columns are measured once, after the first filter has filled the table. Every column except
    // the last is then capped at 320 pixels (one measured at 500 becomes 320), and the last column
    // stretches into the remaining width.
    table_->resizeColumnsToContents();
    for (int c = 0; c < AuditColumnCount - 1; ++c)
        table_->setColumnWidth(c, std::min(table_->columnWidth(c), 320));
}

AuditWindow::~AuditWindow()
{
    // The model reads on the connection: it goes first.
    table_->setModel(nullptr);
    // The view is detached first, so it stops asking the model for data before the model goes
    // away.
    model_.reset();
}

AuditFilter AuditWindow::FieldFilter() const
{
    AuditFilter f;
    if (fromBox_->isChecked())
        f.from = from_->dateTime();
    if (untilBox_->isChecked())
        f.until = until_->dateTime().addSecs(60);
    // Surrounding spaces are dropped, so a field holding only spaces yields an empty text, just
    // like an empty field.
    f.user = user_->text().trimmed();
    f.objectKind = kind_->text().trimmed();
    f.objectText = object_->text().trimmed();
    return f;
}

void AuditWindow::ApplyFilter()
{
    model_->SetFilter(FieldFilter());
    showStatus();
}

void AuditWindow::showStatus()
{
    // A read error takes the status line over; the row count is shown only when the model reports
    // no error.
    if (!model_->LastError().isEmpty())
        status_->setText(Fmt("errAuditRead", model_->LastError()));
    else
        status_->setText(Fmt(model_->AtEnd() ? "labAuditRowsAll" : "labAuditRowsMore",
                             QString::number(model_->rowCount())));
}

WindowExportResult AuditWindow::ExportRows()
{
    // The timestamp is taken once, before the format dialog runs, so every part of one export
    // carries the same time.
    const QDateTime now = QDateTime::currentDateTime();
    return DeliverWindowExport(time_, exportUi_, this,
                               [&](ExportFormat f, const QString& file, const ExportCallbacks& callbacks) {
                                   return model_->Export(f, file, now, callbacks);
                               });
}

} // namespace cvx
