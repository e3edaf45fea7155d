/*
 * Builds the Qt windows of the measurement export and runs one export through them. ExportDialog
 * mirrors an ExportDialogModel: each control writes its change into the model at once, showChecks
 * redraws the sensor checks from the model, and done() turns an accepted close into the model's
 * ExportChoice. WindowExportUi wraps the export dialog, ExportFormatDialog and the save dialog as
 * replaceable callbacks. RunWindowExport opens a cloned connection and lets PrepareExport drive
 * the export dialog. It then hands a writer to DeliverWindowExport, which asks for format and
 * target and writes into the chosen file or a temporary directory under a progress window. Finally
 * it keeps the file, opens an ExportViewer or fills the clipboard.
 */
#include "export_windows.h"

#include "progress_window.h"

#include "export/export_run.h"
#include "shell/catalogue.h"
#include "shell/dialogs.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "store/history_route.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTreeView>
#include <QStyle>
#include <QHeaderView>
#include <QSplitter>
#include <QTimer>
#include <QListView>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace cvx {

namespace {

// ModalOpen stays set while a window of the export is modal.
QLabel* buddyLabel(const QString& text, QWidget* buddy)
{
    // The buddy makes the label's mnemonic move keyboard focus to the given widget.
    auto* l = new QLabel(text);
    l->setBuddy(buddy);
    return l;
}

// Decides whether the written bytes can serve as the clipboard's plain text themselves, or whether
// a separate Text export has to be written beside them.
bool isTextFormat(ExportFormat f) { return f != ExportFormat::Excel && f != ExportFormat::Word; }

// Gives the MIME type under which a format's bytes go on the clipboard; Text falls out of the
// switch to the text/plain default.
QString mimeOf(ExportFormat f)
{
    switch (f) {
    case ExportFormat::Html: return QStringLiteral("text/html");
    case ExportFormat::Excel: return QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    case ExportFormat::Word:
        return QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    case ExportFormat::Rtf: return QStringLiteral("text/rtf");
    case ExportFormat::Csv: return QStringLiteral("text/csv");
    case ExportFormat::Text: break;
    }
    return QStringLiteral("text/plain");
}

} // namespace

// ------------------------------------------------------------------ the export dialog

ExportDialog::ExportDialog(ExportDialogModel& model, QWidget* parent) : QDialog(parent), model_(model)
{
    setObjectName(QStringLiteral("frmExport"));
    setWindowTitle(Msg("labExpDialogCaption"));
    setModal(true);

    // Both range fields only display the model's text and are never written back.
    earliest_ = new QLineEdit(model_.earliestText());
    earliest_->setReadOnly(true);
    latest_ = new QLineEdit(model_.latestText());
    latest_->setReadOnly(true);

    list_ = new QListWidget;
    list_->setObjectName(QStringLiteral("clbProbes"));
    // One checkable row per sensor in the model's order, so a list row equals a model entry index;
    // the itemChanged handler and showChecks rely on that. No check state is set here: showChecks
    // below gives each row its first state.
    for (int i = 0; i < model_.sensors().count(); ++i) {
        auto* item = new QListWidgetItem(model_.sensors().entry(i).sensor.name, list_);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    }
    // The model's current entry is selected before currentRowChanged is connected, so this initial
    // selection is not echoed back into the model.
    list_->setCurrentRow(model_.sensors().current());
    selectAll_ = new QPushButton(Msg("labExpSelectAll"));
    clearAll_ = new QPushButton(Msg("labExpClearAll"));

    // The date in the form of the interface language ("2026. december 13." or "13 December 2026").
    QString dateFormat = Msg("labExpDatePickerFormat");
    // An empty translation falls back to the built-in format, so the pickers always get a display
    // format.
    if (dateFormat.isEmpty())
        dateFormat = QString::fromLatin1(ExportDatePickerFormat);
    const QString timeFormat = QString::fromLatin1(ExportTimePickerFormat);
    // The month name in the pickers follows the language of the captions, not the system's.
    const QLocale pickerLocale(Msg("labExpPickerLocale"));
    // The date is set again after the range is widened, so a start or end date outside the
    // editor's default range is not left clamped by the constructor.
    auto makeDate = [&](const QDate& d) {
        auto* e = new QDateEdit(d);
        e->setLocale(pickerLocale);
        e->setDisplayFormat(dateFormat);
        e->setCalendarPopup(true);
        e->setMinimumDate(QDate(100, 1, 1)); // no range limit worth the name
        e->setMaximumDate(QDate(9999, 12, 31));
        e->setDate(d);
        return e;
    };
    // Time editors keep the default locale and a fixed, untranslated format.
    auto makeTime = [&](const QTime& t) {
        auto* e = new QTimeEdit(t);
        e->setDisplayFormat(timeFormat);
        return e;
    };
    // The editors start from the model's own start and end, so accepting an untouched dialog keeps
    // exactly what the model proposed.
    startDate_ = makeDate(model_.startDate);
    startTime_ = makeTime(model_.startTime);
    endDate_ = makeDate(model_.endDate);
    endTime_ = makeTime(model_.endTime);

    moisture_ = new QCheckBox(Msg("labExpWithMoisture"));
    moisture_->setChecked(model_.withWoodMoisture);
    ok_ = new QPushButton(Msg("labExpOk"));
    // As the default button, Enter in a field accepts the dialog, which then goes through done().
    ok_->setDefault(true);
    exit_ = new QPushButton(Msg("labExpExit"));

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(Msg("labExpEarliest")), 0, 0);
    grid->addWidget(earliest_, 0, 1, 1, 2);
    grid->addWidget(new QLabel(Msg("labExpLatest")), 1, 0);
    grid->addWidget(latest_, 1, 1, 1, 2);
    grid->addWidget(buddyLabel(Msg("labExpSensors"), list_), 2, 0, 1, 3);
    grid->addWidget(list_, 3, 0, 1, 3);
    auto* listButtons = new QHBoxLayout;
    listButtons->addWidget(selectAll_);
    listButtons->addWidget(clearAll_);
    listButtons->addStretch();
    grid->addLayout(listButtons, 4, 0, 1, 3);
    grid->addWidget(buddyLabel(Msg("labExpStart"), startDate_), 5, 0);
    grid->addWidget(startDate_, 5, 1);
    grid->addWidget(startTime_, 5, 2);
    grid->addWidget(buddyLabel(Msg("labExpEnd"), endDate_), 6, 0);
    grid->addWidget(endDate_, 6, 1);
    grid->addWidget(endTime_, 6, 2);
    grid->addWidget(moisture_, 7, 0, 1, 3);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(exit_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    // The checks are drawn before any handler is connected. After that, the model's onChanged
    // redraws them whenever the model changes its check set, for example after selectAll or
    // clearAll.
    showChecks();
    // The callback holds a raw this, which is why done() clears it before the dialog closes.
    model_.sensors().onChanged = [this](int) { showChecks(); };
    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { model_.sensors().setCurrent(row); });
    connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        // showing_ is true while showChecks writes states, so those programmatic changes are not
        // sent back as user clicks; without it every redraw would re-enter setChecked.
        if (showing_)
            return;
        model_.sensors().setChecked(list_->row(item), item->checkState() == Qt::Checked);
        showChecks(); // the model may have kept the entry checked
    });
    connect(selectAll_, &QPushButton::clicked, this, [this] { model_.sensors().selectAll(); });
    connect(clearAll_, &QPushButton::clicked, this, [this] { model_.sensors().clearAll(); });
    // Each editor writes into the model as it changes and the dialog keeps no copy, so done()
    // reads the model alone.
    connect(startDate_, &QDateEdit::dateChanged, this, [this](const QDate& d) { model_.startDate = d; });
    connect(startTime_, &QTimeEdit::timeChanged, this, [this](const QTime& t) { model_.startTime = t; });
    connect(endDate_, &QDateEdit::dateChanged, this, [this](const QDate& d) { model_.endDate = d; });
    connect(endTime_, &QTimeEdit::timeChanged, this, [this](const QTime& t) { model_.endTime = t; });
    connect(moisture_, &QCheckBox::toggled, this, [this](bool on) { model_.withWoodMoisture = on; });
    // Both accept and reject end in done(), where the outcome is taken.
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(exit_, &QPushButton::clicked, this, &QDialog::reject);
}

void ExportDialog::showChecks()
{
    showing_ = true;
    // Bounded by both counts, so a list and a model of different sizes never index past either.
    for (int i = 0; i < list_->count() && i < model_.sensors().count(); ++i)
        list_->item(i)->setCheckState(model_.sensors().isChecked(i) ? Qt::Checked : Qt::Unchecked);
    showing_ = false;
}

void ExportDialog::done(int result)
{
    // Detached first, since the model can outlive the dialog and would otherwise call showChecks
    // on a destroyed window.
    model_.sensors().onChanged = nullptr;
    // Only an accepted close asks the model for its choice; a reject or plain close clears any
    // earlier outcome.
    if (result == QDialog::Accepted)
        outcome_ = model_.accept();
    else
        outcome_.reset();
    QDialog::done(result);
}

std::optional<ExportChoice> ShowExportDialog(ExportDialogModel& model, QWidget* parent)
{
    // The guard is scoped to this function, so it spans the whole of exec() and ends when the
    // outcome is returned.
    ModalGuard modal;
    ExportDialog dialog(model, parent);
    dialog.exec();
    return dialog.outcome();
}

// ------------------------------------------------------------------ the format dialog

ExportFormatDialog::ExportFormatDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmExportFormat"));
    setWindowTitle(Msg("labExpFormatCaption"));
    setModal(true);
    formats_ = new QListWidget;
    // Row i is format i: choice() casts the current row straight back to ExportFormat, so the list
    // must be filled in enumeration order.
    for (int i = 0; i < ExportFormatCount; ++i)
        formats_->addItem(ExportFormatName(ExportFormat(i)));
    formats_->setCurrentRow(int(DefaultExportFormat));
    toFile_ = new QRadioButton(Msg("labExpToFile"));
    view_ = new QRadioButton(Msg("labExpViewOnly"));
    clipboard_ = new QRadioButton(Msg("labExpToClipboard"));
    // File is preselected; choice() also falls back to File when neither the view nor the
    // clipboard button is checked.
    toFile_->setChecked(true);
    export_ = new QPushButton(Msg("labExpExport"));
    export_->setDefault(true);
    cancel_ = new QPushButton(Msg("labExpCancel"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(buddyLabel(Msg("labExpFormatPrompt"), formats_));
    layout->addWidget(formats_);
    layout->addWidget(toFile_);
    layout->addWidget(view_);
    layout->addWidget(clipboard_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(export_);
    buttons->addWidget(cancel_);
    layout->addLayout(buttons);
    connect(export_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    // A double-click accepts with whatever target is currently checked.
    connect(formats_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
}

ExportFormatChoice ExportFormatDialog::choice() const
{
    ExportFormatChoice c;
    const int row = formats_->currentRow();
    // A row outside 0..ExportFormatCount-1, such as -1 with nothing selected, yields the default
    // format.
    c.format = row >= 0 && row < ExportFormatCount ? ExportFormat(row) : DefaultExportFormat;
    c.target = view_->isChecked() ? ExportTarget::View
               : clipboard_->isChecked() ? ExportTarget::Clipboard
                                         : ExportTarget::File;
    return c;
}

// ------------------------------------------------------------------ the viewer

ExportViewer::ExportViewer(const QString& html, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmExportViewer"));
    setWindowTitle(Msg("labExpViewerCaption"));
    // The viewer deletes itself when closed, so a pointer kept to it (out.viewer) does not stay
    // valid past that close.
    setAttribute(Qt::WA_DeleteOnClose);
    browser_ = new QTextBrowser;
    browser_->setHtml(html);
    auto* close = new QPushButton(Msg("labExpViewerClose"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(browser_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    resize(820, 560);
}

// ------------------------------------------------------------------ the run

ExportUi WindowExportUi(QWidget* parent)
{
    ExportUi ui;
    // Each callback captures parent by value and opens its dialog over it only when called.
    ui.showDialog = [parent](ExportDialogModel& m) { return ShowExportDialog(m, parent); };
    ui.chooseFormat = [parent]() -> std::optional<ExportFormatChoice> {
        ModalGuard modal;
        ExportFormatDialog d(parent);
        // Cancel or closing the window gives nullopt, which DeliverWindowExport treats as no
        // export at all.
        if (d.exec() != QDialog::Accepted)
            return std::nullopt;
        return d.choice();
    };
    ui.chooseFile = [parent](ExportFormat f) {
        ModalGuard modal;
        // The unique_ptr deletes the dialog when the lambda returns, although it also has a
        // parent. The single-shot call queued by NewExportFileDialog uses d as its context, so it
        // is dropped along with the dialog.
        std::unique_ptr<QFileDialog> d(NewExportFileDialog(f, parent));
        // Only the first selected file is used; value(0) gives an empty string when there is none,
        // which the caller reads as cancelled.
        return d->exec() == QDialog::Accepted ? d->selectedFiles().value(0) : QString();
    };
    return ui;
}

QFileDialog* NewExportFileDialog(ExportFormat format, QWidget* parent)
{
    // The filter reads "<format name> (*<extension>)"; the extension carries its leading dot, as
    // the scratch names "view" and "copy" plus extension below also assume.
    auto* d = new QFileDialog(parent, Msg("labExpSaveTitle"), QDir::homePath(),
                              QStringLiteral("%1 (*%2)").arg(ExportFormatName(format), ExportFormatExtension(format)));
    // Qt's own dialog everywhere: it speaks the interface's language, a desktop's may not.
    d->setOption(QFileDialog::DontUseNativeDialog);
    // Save mode with AnyFile, so a name that does not exist yet can be typed.
    d->setAcceptMode(QFileDialog::AcceptSave);
    d->setFileMode(QFileDialog::AnyFile);
    // Qt sizes the detail columns for English headers; translated ones may be longer.
    if (auto* tree = d->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* h = tree->header();
        const int margin = h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
        for (int c = 0; h->model() && c < h->count(); ++c) {
            // Each column needs its header text, four header margins and the sort-mark size. For
            // example, text of 80 px, a margin of 4 and a mark of 16 need 112 px. Columns are only
            // widened, never narrowed.
            const int need = h->fontMetrics().horizontalAdvance(h->model()->headerData(c, Qt::Horizontal).toString())
                + 4 * margin + h->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, h);
            if (h->sectionSize(c) < need)
                h->resizeSection(c, need);
        }
    }
    // The places beside the files as wide as their names ("Számítógép" is no "Szá…"),
    // once the dialog is shown and its splitter has its sizes.
    QTimer::singleShot(0, d, [d] {
        auto* places = d->findChild<QListView*>(QStringLiteral("sidebar"));
        auto* split = d->findChild<QSplitter*>(QStringLiteral("splitter"));
        // Only a sidebar plus exactly two splitter panes is handled; any other layout is left
        // alone.
        if (places && places->model() && split && split->count() == 2) {
            int need = 0;
            for (int r = 0; r < places->model()->rowCount(); ++r)
                need = std::max(need, places->fontMetrics().horizontalAdvance(places->model()->index(r, 0).data().toString()));
            // Uses the view's icon width, or the style's small-icon size when no valid icon size
            // is set.
            const int icon = places->iconSize().isValid() ? places->iconSize().width()
                                                          : places->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, places);
            // For example, a widest name of 90 px, an icon of 16 and a frame of 1 give 90 + 16 + 4
            // + 2 + 16 = 128.
            need += icon + 4 + 2 * places->frameWidth() + 16;
            const QList<int> sizes = split->sizes();
            if (sizes.value(0) < need)
                split->setSizes({need, std::max(0, sizes.value(0) + sizes.value(1) - need)});
        }
    });
    return d;
}

WindowExportResult DeliverWindowExport(TimeService& time, const ExportUi& ui, QWidget* parent,
                                       const ExportWriteFn& write)
{
    // started stays false on every return before the progress window opens, so callers can tell
    // "nothing ran" from a failed run.
    WindowExportResult out;
    // Without a chooseFormat callback the default choice, default format to a file, is used
    // without asking.
    const std::optional<ExportFormatChoice> format =
        ui.chooseFormat ? ui.chooseFormat() : std::optional<ExportFormatChoice>(ExportFormatChoice{});
    if (!format)
        return out;

    // The temporary directory holds the view and clipboard files and is removed with its contents
    // when this function returns, after their bytes have been read below.
    QTemporaryDir scratch;
    QString target;
    // written can differ from the chosen format: View always writes HTML, whatever was picked.
    ExportFormat written = format->format;
    switch (format->target) {
    case ExportTarget::File:
        // An empty path, whether from cancelling or from a missing chooseFile callback, ends the
        // export before anything is written.
        target = ui.chooseFile ? ui.chooseFile(format->format) : QString();
        if (target.isEmpty())
            return out;
        // A name without any suffix gets the format's extension, so "data" becomes "data.csv" for
        // a format whose extension is ".csv". A name with any suffix, even a different one, is
        // kept as typed.
        if (QFileInfo(target).suffix().isEmpty())
            target += ExportFormatExtension(format->format);
        break;
    case ExportTarget::View:
        written = ExportFormat::Html; // the viewer shows the HTML document
        target = scratch.filePath(QStringLiteral("view") + ExportFormatExtension(written));
        break;
    case ExportTarget::Clipboard:
        // The clipboard keeps the chosen format, Excel and Word included.
        target = scratch.filePath(QStringLiteral("copy") + ExportFormatExtension(written));
        break;
    }

    out.started = true;
    QPointer<ProgressWindow> progress =
        ShowProgress(time, Msg("labExpFormatCaption"), Msg("labExpProgress"), 1000, 0, true, parent);
    ExportCallbacks callbacks;
    callbacks.progress = [&progress](qint64 done, qint64 total) {
        if (progress)
            progress->bar()->setValue(total > 0 ? int(std::min<qint64>(1000, done * 1000 / total)) : 0);
        // The stop button must be clickable while the rows stream.
        QCoreApplication::processEvents();
    };
    // A vanished progress window counts as not stopped, so the export carries on.
    callbacks.cancelRequested = [&progress] { return progress && progress->Stopped(); };
    // Both writes share the same callbacks, so the stop button cancels either pass.
    auto run = [&](ExportFormat f, const QString& file) { return write(f, file, callbacks); };
    out.result = run(written, target);
    if (out.result.outcome == ExportOutcome::Done && format->target == ExportTarget::Clipboard
        && !isTextFormat(written)) {
        // A spreadsheet or document goes as itself, with the rows as plain text beside it.
        const QString text = scratch.filePath(QStringLiteral("copy.txt"));
        // The text export is a second full pass over the rows; its failure or cancellation
        // replaces the first result, so the clipboard is filled only when both passes succeed.
        const ExportResult plain = run(ExportFormat::Text, text);
        if (plain.outcome != ExportOutcome::Done)
            out.result = plain;
    }
    // Closed before any message box, viewer or clipboard change, whatever the outcome.
    if (progress)
        progress->close();

    if (out.result.outcome != ExportOutcome::Done) {
        // A cancel stays silent; any other failure shows its error text unless that text is empty.
        if (out.result.outcome != ExportOutcome::Cancelled && !out.result.error.isEmpty())
            ShowMessageBox(out.result.error);
        return out;
    }
    // An unreadable file gives empty bytes rather than an error, so the viewer or clipboard then
    // receives empty content.
    auto readAll = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    switch (format->target) {
    case ExportTarget::File:
        // The export stays where it was written, and only its path is reported.
        out.file = target;
        break;
    case ExportTarget::View: {
        // The viewer has a parent but is not modal; viewerShown lets tests or automation reach it.
        auto* viewer = new ExportViewer(QString::fromUtf8(readAll(target)), parent);
        viewer->show();
        out.viewer = viewer;
        if (ui.viewerShown)
            ui.viewerShown(viewer);
        break;
    }
    case ExportTarget::Clipboard: {
        auto* mime = new QMimeData;
        const QByteArray bytes = readAll(target);
        // Raw bytes go under the format's MIME type, and HTML is also set as rich text. Plain text
        // always gets a textual form: the written bytes for text formats, otherwise the copy.txt
        // written beside them.
        mime->setData(mimeOf(written), bytes);
        if (written == ExportFormat::Html)
            mime->setHtml(QString::fromUtf8(bytes));
        mime->setText(QString::fromUtf8(isTextFormat(written) ? bytes : readAll(scratch.filePath(QStringLiteral("copy.txt")))));
        // The clipboard takes ownership of mime.
        QGuiApplication::clipboard()->setMimeData(mime);
        ShowMessageBox(Msg("msgExpCopied"));
        break;
    }
    }
    return out;
}

WindowExportResult RunWindowExport(const TpSQLConnection& mainConnection, const QString& dbPassword,
                                   TimeService& time, const ExportUi& ui, QWidget* parent)
{
    WindowExportResult out;
    // The clone is owned here and lives until this function returns, which covers both the dialog
    // and the whole delivery, since the writer lambda below uses it.
    std::unique_ptr<TpSQLConnection> connection = mainConnection.Clone();
    QString error;
    // A failure is reported both in a message box and in out.result.error, with started still
    // false.
    if (!OpenHistoryReader(*connection, &error)) {
        ShowMessageBox(Fmt("errExpDatabase", error));
        out.result.error = error;
        return out;
    }
    const QList<ExportSensor> loaded = ReadProbeList(*connection);
    ExportChoice choice;
    // One timestamp is passed to both PrepareExport and ExportMeasurements, so the dialog and the
    // written rows agree on the current time.
    const QDateTime now = QDateTime::currentDateTime();
    {
        TpSQLQuery query(connection.get());
        // A false return ends the run without a message and with started still false.
        if (!PrepareExport(*connection, query, loaded, now, ui.showDialog, &choice))
            return out;
        // The rows are read again, streaming, by the export below.
        query.Close();
    }
    // Checked after the dialog closes, so a stop that began while it was open still refuses the
    // export.
    if (shellState().Stopping) {
        LogLine(Msg("errExpStopping"));
        out.result.outcome = ExportOutcome::Refused;
        out.result.error = Msg("errExpStopping");
        return out;
    }
    // The writer captures the connection, the choice and the loaded list by reference; all of them
    // outlive DeliverWindowExport, which returns before this function does.
    WindowExportResult delivered = DeliverWindowExport(
        time, ui, parent, [&](ExportFormat f, const QString& file, const ExportCallbacks& callbacks) {
            return ExportMeasurements(*connection, choice, loaded, dbPassword, f, file, now, callbacks);
        });
    return delivered;
}

} // namespace cvx
