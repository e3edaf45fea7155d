/*
 * Shows the lines returned by MainWindowModel::InfoLines in a fixed-size, stay-on-top dialog. The
 * constructor builds every widget once: a bold mode line, a wrapping spool line, six labelled rows
 * whose first value is a read-only line edit, one masters row and two web-console rows. After
 * that, refresh only rewrites texts and row visibility. refresh runs at construction, on each
 * show, on a language change, and on a shell title change while the dialog is visible. The
 * accessors read back what the widgets currently hold.
 */
#include "info_panel_window.h"

#include "skinning.h"

#include "app/shell_controller.h"
#include "ui/models/main_window_model.h"
#include "shell/catalogue.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace cvx {

// The fixed-size hint, together with the SetFixedSize layout constraint set below, makes the
// dialog's size follow its content rather than the user.
InfoPanelWindow::InfoPanelWindow(MainWindowModel& model, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint), model_(model)
{
    setObjectName(QStringLiteral("TfInfoPanel"));
    mode_ = new QLabel;
    QFont bold = mode_->font();
    bold.setBold(true);
    mode_->setFont(bold);
    dataSource_ = new QLineEdit;
    dataSource_->setReadOnly(true);
    dataSource_->setMinimumWidth(360);
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight);
    // Row 0 takes dataSource_ as its value, so values_ ends up with five labels and refresh writes
    // entry i into values_[i - 1].
    for (int i = 0; i < 6; ++i) {
        auto* label = new QLabel;
        labels_.append(label);
        if (i == 0) {
            // The data source is a read-only line edit at least 360 pixels wide, so a long value
            // can be scrolled and selected instead of widening the dialog.
            form->addRow(label, dataSource_);
        } else {
            auto* value = new QLabel;
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            values_.append(value);
            form->addRow(label, value);
        }
    }
    // The masters sharing the database, shown when there are several.
    mastersLabel_ = new QLabel;
    mastersValue_ = new QLabel;
    mastersValue_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(mastersLabel_, mastersValue_);
    // The web console's lines, shown while it runs.
    for (int i = 0; i < 2; ++i) {
        auto* label = new QLabel;
        auto* value = new QLabel;
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        webLabels_.append(label);
        webValues_.append(value);
        form->addRow(label, value);
    }
    form_ = form;
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(mode_);
    spooling_ = new QLabel;
    spooling_->setWordWrap(true);
    spooling_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(spooling_);
    layout->addLayout(form);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(&model_, &MainWindowModel::languageChanged, this, &InfoPanelWindow::refresh);
    // Title changes while the dialog is hidden are ignored; the refresh in showEvent brings the
    // texts up to date when it appears again.
    connect(&model_.Shell(), &ShellController::titleChanged, this, [this] {
        if (isVisible())
            refresh();
    });
    RegisterSkinManager(this, model_.Skins());
    refresh();
}

void InfoPanelWindow::refresh()
{
    setWindowTitle(Msg("labInfoPanelCaption"));
    const InfoPanelLines lines = model_.InfoLines();
    mode_->setText(lines.mode);
    spooling_->setText(lines.spooling);
    spooling_->setVisible(!lines.spooling.isEmpty());
    const auto labelled = lines.labelled();
    // Entries map to rows by position: entry 0 goes to the line edit, and every later entry goes
    // to the label that matches it.
    for (int i = 0; i < labelled.size(); ++i) {
        labels_[i]->setText(labelled[i].first);
        if (i == 0)
            dataSource_->setText(labelled[i].second);
        else
            values_[i - 1]->setText(labelled[i].second);
    }
    const auto masters = lines.mastersLines();
    // Only the first masters entry is shown; an empty list clears both texts and hides the row.
    mastersLabel_->setText(masters.isEmpty() ? QString() : masters[0].first);
    mastersValue_->setText(masters.isEmpty() ? QString() : masters[0].second);
    // setRowVisible with the field widget hides that row's label as well.
    form_->setRowVisible(mastersValue_, !masters.isEmpty());
    const auto web = lines.webConsoleLines();
    // Both web rows are always visited; a list with one entry shows the address row and hides the
    // fingerprint row with empty texts.
    for (int i = 0; i < webLabels_.size(); ++i) {
        webLabels_[i]->setText(i < web.size() ? web[i].first : QString());
        webValues_[i]->setText(i < web.size() ? web[i].second : QString());
        form_->setRowVisible(webValues_[i], i < web.size());
    }
}

QStringList InfoPanelWindow::webConsoleValues() const
{
    QStringList out;
    // Empty labels are skipped, so hidden rows add nothing and the result holds zero, one or two
    // entries.
    for (const QLabel* v : webValues_)
        if (!v->text().isEmpty())
            out << v->text();
    return out;
}

QString InfoPanelWindow::mastersLine() const { return mastersValue_->text(); }

QString InfoPanelWindow::modeLine() const { return mode_->text(); }

// isHidden reflects the label's own flag, so the answer does not depend on whether the dialog
// itself is on screen.
QString InfoPanelWindow::spoolingLine() const { return spooling_->isHidden() ? QString() : spooling_->text(); }

QStringList InfoPanelWindow::values() const
{
    // The line edit's text comes first, followed by the five labels, giving the six values in row
    // order.
    QStringList out{dataSource_->text()};
    for (const QLabel* v : values_)
        out << v->text();
    return out;
}

QStringList InfoPanelWindow::labels() const
{
    QStringList out;
    for (const QLabel* l : labels_)
        out << l->text();
    return out;
}

void InfoPanelWindow::showEvent(QShowEvent* event)
{
    // Refreshing before the base handler means the dialog appears with current texts and a fixed
    // size already computed from them.
    refresh();
    QDialog::showEvent(event);
}

} // namespace cvx
