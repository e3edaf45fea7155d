/*
 * Builds the sensor monitor window and keeps its grid, filter controls and column layout in step.
 * Rows come from SensorMonitorModel and pass through SensorMonitorProxy for filtering and sorting
 * into a QTableView. Two delegates draw the progress column as a bar and edit the relay column
 * with a drop-down. Each edit of the filter text or of a box restarts a single-shot timer, so
 * ApplyFilter runs once after the changes settle. Column order, widths, hiding and sort go through
 * MonitorLayout: CurrentLayout reads them from the header and ApplyLayout writes them back, and
 * syncChooser rebuilds the hidden-column list after each change.
 */
#include "sensor_monitor_window.h"

#include "acquisition/measure_pipe.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/dialogs.h"
#include "shell/logs.h"
#include "shell/measure_types.h"
#include "ui/models/sensor_monitor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace cvx {

namespace {

// The download column as a bar; every other cell as the model paints it.
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Fills the background from the model's BackgroundRole, then draws an outlined bar inset 2 px
    // at the sides and 3 px at top and bottom, fills it in proportion to the value, and centres
    // the percentage in the ForegroundRole colour. Example: a 104 px wide cell gives a 100 px bar,
    // and a value of 37 fills 37 px of it.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        p->fillRect(option.rect, index.data(Qt::BackgroundRole).value<QColor>());
        // Values outside 0..100 are clamped, so 150 is drawn as a full bar reading "100 %". A
        // value that is not a number reads as 0.
        const int percent = qBound(0, index.data().toInt(), 100);
        QRect bar = option.rect.adjusted(2, 3, -2, -3);
        p->setPen(QColor(120, 120, 120));
        p->drawRect(bar);
        // Integer division rounds down, so a value of 0 leaves only the outline and 1 % of a 50 px
        // bar fills nothing.
        bar.setWidth(bar.width() * percent / 100);
        p->fillRect(bar.adjusted(1, 1, 0, 0), QColor(80, 160, 80));
        p->setPen(index.data(Qt::ForegroundRole).value<QColor>());
        p->drawText(option.rect, Qt::AlignCenter, QStringLiteral("%1 %").arg(percent));
    }
};

// Rows looked at when widths are fitted to the contents: enough for a screenful.
constexpr int FitSampleRows = 200;
// Room for the sort arrow and the header's frame beside a header text.
constexpr int HeaderExtra = 22;
// Room added beside a cell's text when widths are fitted; the progress column gets it twice.
constexpr int CellExtra = 12;

} // namespace

// The relay column's drop-down: "bekapcsolva" / "kikapcsolva". Picking a value ends the
// edit at once; the model decides whether anything is sent.
class RelayCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Makes the combo box and records it in editor_ so closeActive can reach it later.
    // QComboBox::activated fires only on a user's pick, not on the setCurrentIndex in
    // setEditorData, so commit and close happen on the first real choice. The const_cast gives the
    // lambda a non-const delegate to emit from.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        auto* box = new QComboBox(parent);
        box->setObjectName(QStringLiteral("RelayEditor"));
        box->addItems({Msg("labOnCaption"), Msg("labOffCaption")});
        auto* self = const_cast<RelayCellDelegate*>(this);
        connect(box, &QComboBox::activated, self, [self, box] {
            Q_EMIT self->commitData(box);
            Q_EMIT self->closeEditor(box);
        });
        editor_ = box;
        return box;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        auto* box = static_cast<QComboBox*>(editor);
        // findText gives -1 when the cell's text matches neither caption, for example an empty
        // cell; the max falls back to the first item.
        const int i = box->findText(index.data().toString());
        box->setCurrentIndex(std::max(i, 0));
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        // The caption text is written, not the item's index, so the model has to understand the
        // same Msg captions that createEditor offers.
        model->setData(index, static_cast<QComboBox*>(editor)->currentText(), Qt::EditRole);
    }
    // Closes the open editor, if any, without applying it.
    void closeActive()
    {
        // editor_ is a QPointer, so it reads null once the combo box is deleted and no stale
        // editor is closed. RevertModelCache makes the view drop the edit without calling
        // setModelData.
        if (editor_)
            Q_EMIT closeEditor(editor_, QAbstractItemDelegate::RevertModelCache);
    }
    QComboBox* activeEditor() const { return editor_; }

private:
    // Mutable because createEditor is const but must record the editor it makes.
    mutable QPointer<QComboBox> editor_;
};

// hiddenWidths_ starts with one zero per table column; CurrentLayout turns a zero into the table's
// width.
SensorMonitorWindow::SensorMonitorWindow(ProbeLists& lists, TimeService& time, MonitorServices services,
                                         QWidget* parent)
    : QWidget(parent),
      model_(std::make_unique<SensorMonitorModel>(lists)),
      proxy_(std::make_unique<SensorMonitorProxy>()),
      actions_(std::make_unique<SensorMonitorActions>(lists, std::move(services))),
      layoutPath_(MonitorLayoutPath()),
      hiddenWidths_(MonitorColumns().size(), 0)
{
    setObjectName(QStringLiteral("SensorMonitor"));
    proxy_->setSourceModel(model_.get());
    model_->SetFlushInterval(time, RepaintIntervalMs);
    // The model reports a relay choice through this callback, and the window passes it on to the
    // actions object, which holds the services.
    model_->switchRelay = [this](TProbe& sensor, bool on) { actions_->SwitchRelay(sensor, on); };
    // Each filterEdited restarts this single-shot timer: typing "abc" quickly applies the filter
    // once, 600 ms after the "c".
    filterTimer_ = time.createTimer([this] { ApplyFilter(); });
    filterTimer_->setSingleShot(true);
    filterTimer_->setInterval(FilterDelayMs);
    refreshTimer_ = time.createTimer(RefreshDelayMs, true, [this] { Refresh(); });

    filterLabel_ = new QLabel;
    filterLabel_->setWordWrap(true);
    filter_ = new QLineEdit;
    filter_->setObjectName(QStringLiteral("RowFilter"));
    filter_->setClearButtonEnabled(true);
    activeOnly_ = new QCheckBox;
    reachableOnly_ = new QCheckBox;
    inverse_ = new QCheckBox;
    chooserBox_ = new QCheckBox;
    chooserBox_->setObjectName(QStringLiteral("ColumnChooserBox"));
    auto* boxes = new QHBoxLayout;
    boxes->addWidget(activeOnly_);
    boxes->addWidget(reachableOnly_);
    boxes->addWidget(inverse_);
    boxes->addWidget(chooserBox_);
    boxes->addStretch(1);

    saveLayout_ = new QPushButton;
    saveLayout_->setObjectName(QStringLiteral("SaveLayout"));
    averageLabel_ = new QLabel;
    averageBox_ = new QSpinBox;
    averageBox_->setObjectName(QStringLiteral("AverageMinutes"));
    averageBox_->setRange(1, 525600);
    // UpdateComputedValues reads the box's minutes; it opens on the current averaging interval.
    averageBox_->setValue(int(AverageWindowMinutes()));
    updateComputed_ = new QPushButton;
    updateComputed_->setObjectName(QStringLiteral("UpdateComputed"));
    auto* tools = new QHBoxLayout;
    tools->addWidget(saveLayout_);
    tools->addSpacing(16);
    tools->addWidget(averageLabel_);
    tools->addWidget(averageBox_);
    tools->addWidget(updateComputed_);
    tools->addStretch(1);

    grid_ = new QTableView;
    // More columns than any window shows at once: read by scrolling sideways.
    grid_->setProperty("scrollsSideways", true);
    grid_->setObjectName(QStringLiteral("MonitorGrid"));
    grid_->setModel(proxy_.get());
    grid_->setSortingEnabled(true);
    // Column -1 means unsorted: rows keep the source order until a header click or a loaded layout
    // sets a sort.
    grid_->sortByColumn(-1, Qt::AscendingOrder);
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Only the relay cells of switchable relays are editable (the model's flags).
    grid_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked
                           | QAbstractItemView::EditKeyPressed);
    grid_->setWordWrap(false);
    QHeaderView* header = grid_->horizontalHeader();
    header->setSectionsMovable(true);
    header->setHighlightSections(false);
    header->setMinimumSectionSize(16);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    // Every header in the monitor's colour, whatever the style paints.
    header->setStyleSheet(
        QStringLiteral("QHeaderView::section { background-color: %1; padding: 1px 4px; border: 1px solid #a0a0b0; }")
            .arg(MonitorHeaderColor().name()));
    // Thousands of rows: one fixed height, no measuring of contents.
    grid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Fixed mode measures nothing, so the row height is the font height plus 4 px.
    grid_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    grid_->verticalHeader()->hide();
    // Both delegates are parented to the grid, which deletes them. relayDelegate_ is kept so
    // EndEdit can close its editor.
    grid_->setItemDelegateForColumn(monitor_col::Progress, new ProgressDelegate(grid_));
    relayDelegate_ = new RelayCellDelegate(grid_);
    grid_->setItemDelegateForColumn(MonitorColumnOfMeasureType(mtRState), relayDelegate_);
    grid_->setContextMenuPolicy(Qt::CustomContextMenu);

    gridMenu_ = new QMenu(this);
    // The actions start with empty text; retranslate fills them in along with every label here.
    saveLook_ = gridMenu_->addAction(QString(), this, [this] { SaveLayout(); });
    showAll_ = gridMenu_->addAction(QString(), this, [this] { ShowAllColumns(); });

    chooser_ = new QGroupBox;
    chooser_->setObjectName(QStringLiteral("ColumnChooser"));
    hiddenList_ = new QListWidget;
    hiddenList_->setObjectName(QStringLiteral("HiddenColumns"));
    noHidden_ = new QLabel;
    noHidden_->setAlignment(Qt::AlignCenter);
    noHidden_->setWordWrap(true);
    auto* chooserLayout = new QVBoxLayout(chooser_);
    chooserLayout->setContentsMargins(4, 4, 4, 4);
    chooserLayout->addWidget(noHidden_);
    chooserLayout->addWidget(hiddenList_, 1);
    chooser_->setFixedWidth(200);
    chooser_->hide();

    auto* body = new QHBoxLayout;
    body->addWidget(grid_, 1);
    body->addWidget(chooser_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(filterLabel_);
    layout->addWidget(filter_);
    layout->addLayout(boxes);
    layout->addLayout(tools);
    layout->addLayout(body, 1);

    connect(filter_, &QLineEdit::textChanged, this, [this] { filterEdited(); });
    // The three boxes go through the same delay as the text, so a burst of clicks applies the
    // filter once.
    for (QCheckBox* b : {activeOnly_, reachableOnly_, inverse_})
        connect(b, &QCheckBox::toggled, this, [this] { filterEdited(); });
    connect(chooserBox_, &QCheckBox::toggled, chooser_, &QWidget::setVisible);
    connect(saveLayout_, &QPushButton::clicked, this, [this] { SaveLayout(); });
    connect(updateComputed_, &QPushButton::clicked, this, [this] { UpdateComputedValues(); });
    // The grid reports the position relative to its viewport, so it is mapped to the screen from
    // the viewport, not from the view.
    connect(grid_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { gridMenu_->popup(grid_->viewport()->mapToGlobal(pos)); });
    connect(header, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) { showHeaderMenu(pos); });
    // When the model's columns change, the hidden-column list is rebuilt to match.
    connect(header, &QHeaderView::sectionCountChanged, this, [this] { syncChooser(); });
    // The item's UserRole holds the logical column that syncChooser stored; showing that column
    // and resyncing takes it off the list.
    connect(hiddenList_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        grid_->horizontalHeader()->setSectionHidden(item->data(Qt::UserRole).toInt(), false);
        syncChooser();
    });
    connect(model_.get(), &SensorMonitorModel::relayTextChanged, this, [this](int row) {
        // Any open relay editor is closed without being applied before the new relay text is
        // shown.
        EndEdit();
        // The names of the events holding a relay arrive later than the columns were
        // fitted: the column grows to show them whole.
        const int c = MonitorColumnOfMeasureType(mtRState);
        QHeaderView* h = grid_->horizontalHeader();
        // Example: a 150 px text needs 162 px, so a 120 px column grows to 162 and a 200 px one
        // stays as it is. A hidden column is left alone.
        const int need = grid_->fontMetrics().horizontalAdvance(model_->CellText(row, c)) + CellExtra;
        if (!h->isSectionHidden(c) && h->sectionSize(c) < need)
            h->resizeSection(c, need);
    });

    // The order matters: headers get their text before widths are measured from it, and the saved
    // layout comes after fitting, so its widths override the fitted ones.
    retranslate();
    FitColumnWidths();
    LoadLayout();
    syncChooser();
    resize(900, 420);
    refreshTimer_->start();
}

SensorMonitorWindow::~SensorMonitorWindow() = default;

// Every caption comes from the message catalogue. syncChooser runs again because the hidden-column
// items show header texts.
void SensorMonitorWindow::retranslate()
{
    filterLabel_->setText(Msg("labMonFilterCaption"));
    activeOnly_->setText(Msg("labMonActiveOnly"));
    reachableOnly_->setText(Msg("labMonReachableOnly"));
    inverse_->setText(Msg("labMonInverseFilter"));
    chooserBox_->setText(Msg("labMonColumnChooser"));
    chooser_->setTitle(Msg("labMonChooseColumns"));
    noHidden_->setText(Msg("labMonNoHiddenColumns"));
    saveLayout_->setText(Msg("labMonSaveLayout"));
    averageLabel_->setText(Msg("labMonAverageInterval"));
    updateComputed_->setText(Msg("labMonUpdateComputed"));
    saveLook_->setText(Msg("labMonSaveLook"));
    showAll_->setText(Msg("labMonShowAllColumns"));
    syncChooser();
}

void SensorMonitorWindow::BuildColumns()
{
    retranslate();
    model_->BuildColumns();
    // The columns as they are made afresh: table order, all shown, widths for the new
    // headers; then the saved layout.
    QHeaderView* h = grid_->horizontalHeader();
    // Moving each logical column to its own visual index from left to right restores table order,
    // because later moves only touch positions to the right. The saved layout is then applied to a
    // clean grid.
    for (int c = 0; c < h->count(); ++c) {
        h->moveSection(h->visualIndex(c), c);
        h->setSectionHidden(c, false);
    }
    FitColumnWidths();
    LoadLayout();
    syncChooser();
    ApplyFilter();
}

void SensorMonitorWindow::BuildRows()
{
    model_->BuildRows();
    LoadLayout();
    ApplyFilter();
}

void SensorMonitorWindow::SensorChanged(const TProbe& sensor) { model_->UpdateSensor(sensor); }

void SensorMonitorWindow::filterEdited() { filterTimer_->start(); }

void SensorMonitorWindow::ApplyFilter()
{
    // Stopping the timer makes a direct call cancel a pending delayed one, so the filter is not
    // applied a second time.
    filterTimer_->stop();
    // Updates stay off while the proxy refilters and the first row is selected, so the grid
    // repaints only once.
    grid_->setUpdatesEnabled(false);
    proxy_->SetFilter({filter_->text(), activeOnly_->isChecked(), reachableOnly_->isChecked(), inverse_->isChecked()});
    // An empty result leaves the grid with no selection.
    if (proxy_->rowCount() > 0)
        grid_->selectRow(0);
    grid_->setUpdatesEnabled(true);
}

void SensorMonitorWindow::EndEdit() { relayDelegate_->closeActive(); }

void SensorMonitorWindow::Refresh()
{
    EndEdit();
    actions_->Refresh();
}

void SensorMonitorWindow::UpdateComputedValues()
{
    // The spin box's minutes go to the actions object; BuildRows then remakes the rows and
    // reapplies the layout and the filter, so the recomputed values show.
    actions_->UpdateComputedValues(averageBox_->value());
    BuildRows();
}

// ------------------------------------------------------------------ columns

void SensorMonitorWindow::FitColumnWidths()
{
    // Each width is the largest of the table's width, the header text plus HeaderExtra, and, for
    // text columns, the widest of the sampled cells plus CellExtra. Example: a table width of 60,
    // a 70 px header giving 92 and a widest cell of 85 px giving 97 yield 97. Check-box columns
    // skip their cells, and progress columns measure "100 %" instead of their cells.
    const auto& cols = MonitorColumns();
    const QFontMetrics headerFm = grid_->horizontalHeader()->fontMetrics();
    const QFontMetrics cellFm = grid_->fontMetrics();
    // With 5000 rows only the first 200 are measured, so a longer text further down may be cut
    // off.
    const int rows = std::min(model_->rowCount(), FitSampleRows);
    for (int c = 0; c < int(cols.size()); ++c) {
        int width = std::max(cols[c].width, headerFm.horizontalAdvance(model_->headerData(c, Qt::Horizontal).toString())
                                                + HeaderExtra);
        if (cols[c].kind == MonitorColumnKind::Progress)
            width = std::max(width, cellFm.horizontalAdvance(QStringLiteral("100 %")) + 2 * CellExtra);
        else if (cols[c].kind != MonitorColumnKind::CheckBox)
            for (int r = 0; r < rows; ++r)
                width = std::max(width, cellFm.horizontalAdvance(model_->CellText(r, c)) + CellExtra);
        grid_->horizontalHeader()->resizeSection(c, width);
    }
}

MonitorLayout SensorMonitorWindow::CurrentLayout() const
{
    const QHeaderView* h = grid_->horizontalHeader();
    MonitorLayout layout;
    // One entry per logical column: its visual position, width and hidden flag. A hidden column
    // takes its width from hiddenWidths_, and any width still 0 falls back to the table's width,
    // so a saved layout holds no zero widths.
    for (int c = 0; c < h->count(); ++c) {
        const bool hidden = h->isSectionHidden(c);
        int width = hidden ? hiddenWidths_.at(size_t(c)) : h->sectionSize(c);
        if (width <= 0)
            width = MonitorColumns()[size_t(c)].width;
        layout.columns.push_back({h->visualIndex(c), width, hidden});
    }
    // A sort section outside the header's range is stored as -1, meaning unsorted.
    layout.sortColumn = h->sortIndicatorSection() < h->count() ? h->sortIndicatorSection() : -1;
    layout.sortOrder = h->sortIndicatorOrder();
    return layout;
}

void SensorMonitorWindow::ApplyLayout(const MonitorLayout& layout)
{
    QHeaderView* h = grid_->horizontalHeader();
    // A layout made for a different number of columns is ignored completely.
    if (int(layout.columns.size()) != h->count())
        return;
    // byPosition inverts the layout, mapping each visual position to the logical column that
    // belongs there. Example: positions [2, 0, 1] for columns 0..2 give byPosition [1, 2, 0]. A
    // position that no column claims stays -1 and is skipped.
    std::vector<int> byPosition(layout.columns.size(), -1);
    for (int c = 0; c < int(layout.columns.size()); ++c)
        byPosition[size_t(layout.columns[size_t(c)].position)] = c;
    // Filling positions from left to right means each move only shifts sections to the right, and
    // those are placed later.
    for (int pos = 0; pos < int(byPosition.size()); ++pos)
        if (byPosition[size_t(pos)] >= 0)
            h->moveSection(h->visualIndex(byPosition[size_t(pos)]), pos);
    for (int c = 0; c < int(layout.columns.size()); ++c) {
        const MonitorLayout::Column& col = layout.columns[size_t(c)];
        // A hidden section reports size 0: size it while shown.
        h->setSectionHidden(c, false);
        h->resizeSection(c, col.width);
        // hiddenWidths_ records every width, so CurrentLayout can save it back even for a column
        // hidden here.
        hiddenWidths_[size_t(c)] = col.width;
        h->setSectionHidden(c, col.hidden);
    }
    if (layout.sortColumn >= 0) {
        grid_->sortByColumn(layout.sortColumn, layout.sortOrder);
    } else {
        // With no sort, the indicator is cleared and the proxy's sort(-1) returns the rows to
        // source order.
        h->setSortIndicator(-1, Qt::AscendingOrder);
        proxy_->sort(-1);
    }
    syncChooser();
}

bool SensorMonitorWindow::SaveLayout()
{
    QString error;
    // The user is told either way, and a failure's reason from SaveMonitorLayout goes into the
    // message.
    if (!SaveMonitorLayout(layoutPath_, CurrentLayout(), &error)) {
        ShowMessageBox(Fmt("msgDesktopSaveError", error));
        return false;
    }
    ShowMessageBox(Msg("msgDesktopSaved"));
    return true;
}

bool SensorMonitorWindow::LoadLayout()
{
    QString why;
    const std::optional<MonitorLayout> layout = LoadMonitorLayout(layoutPath_, &why);
    // Only a failure that comes with a reason is logged; an empty reason passes silently.
    if (!layout) {
        // A layout the user cannot use is no reason to keep the window from opening.
        if (!why.isEmpty())
            LogLine(QStringLiteral("%1: ignored (%2)").arg(layoutPath_, why));
        return false;
    }
    ApplyLayout(*layout);
    return true;
}

void SensorMonitorWindow::ShowAllColumns()
{
    QHeaderView* h = grid_->horizontalHeader();
    for (int c = 0; c < h->count(); ++c)
        h->setSectionHidden(c, false);
    syncChooser();
}

void SensorMonitorWindow::HideColumn(int logicalColumn)
{
    // Example: with 3 columns and 2 hidden, 3 - 2 leaves 1, so hiding the last shown column is
    // refused.
    QHeaderView* h = grid_->horizontalHeader();
    // One column stays: a grid without columns cannot be given any back by its header.
    if (h->count() - h->hiddenSectionCount() <= 1 || h->isSectionHidden(logicalColumn))
        return;
    // The early return for a column already hidden matters here: its size would read 0 and
    // overwrite the width kept for it.
    hiddenWidths_[size_t(logicalColumn)] = h->sectionSize(logicalColumn);
    h->setSectionHidden(logicalColumn, true);
    syncChooser();
}

void SensorMonitorWindow::syncChooser()
{
    // Does nothing if either widget has not been made yet.
    if (!hiddenList_ || !grid_)
        return;
    const QHeaderView* h = grid_->horizontalHeader();
    hiddenList_->clear();
    // Walking the visual positions lists hidden columns in the order they sit in the grid, not in
    // table order.
    for (int v = 0; v < h->count(); ++v) {
        const int c = h->logicalIndex(v);
        if (!h->isSectionHidden(c))
            continue;
        auto* item = new QListWidgetItem(model_->headerData(c, Qt::Horizontal).toString(), hiddenList_);
        item->setData(Qt::UserRole, c);
    }
    // Either the list or the "no hidden columns" label is shown, never both.
    const bool none = hiddenList_->count() == 0;
    noHidden_->setVisible(none);
    hiddenList_->setVisible(!none);
}

void SensorMonitorWindow::showHeaderMenu(const QPoint& pos)
{
    QHeaderView* h = grid_->horizontalHeader();
    // logicalIndexAt gives -1 past the last section, so a click on empty header space offers only
    // the two shared actions.
    const int column = h->logicalIndexAt(pos);
    QMenu menu(this);
    menu.addAction(saveLook_);
    menu.addAction(showAll_);
    if (column >= 0) {
        menu.addSeparator();
        menu.addAction(Msg("labMonHideColumn"), this, [this, column] { HideColumn(column); });
    }
    // exec blocks until the menu closes. The menu itself is local, and the shared actions stay
    // owned by gridMenu_.
    menu.exec(h->mapToGlobal(pos));
}

} // namespace cvx
