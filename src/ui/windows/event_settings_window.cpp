/*
 * Builds the modal event settings dialog as a thin view over EventSettingsModel, with three tabs
 * for events, thresholds and tasks, each holding a row grid beside a settings area and its
 * buttons. Every widget writes user edits straight into the model and hands after() a lambda that
 * reads its state back from the model. refresh() runs the stored refreshers with refreshing_ set,
 * and it is called on the model's changed signal and on grid resets. Handlers whose signals also
 * fire on programmatic changes return early while refreshing_ is set, so a refresh never writes
 * back into the model. RunEventSettingsWindow builds the model, then the window over it, and runs
 * it; every way out passes through done() and the model's Exit.
 */
#include "event_settings_window.h"

#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/dialogs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace cvx {

namespace {

// Index into the stack built by buildActivationPages: 0 is the empty page, then threshold, rate of
// change, schedule, period, another event and connection lost, in the order they are added there.
// Any other condition shows the empty page.
int activationStackIndex(ConditionPage p)
{
    switch (p) {
    case ConditionPage::Threshold: return 1;
    case ConditionPage::RateOfChange: return 2;
    case ConditionPage::Schedule: return 3;
    case ConditionPage::Period: return 4;
    case ConditionPage::EventDriven: return 5;
    case ConditionPage::ConnectionLost: return 6;
    default: return 0;
    }
}

// Index into the stack built by buildClosingPages: 0 empty, then closing threshold, delay, another
// event and connection restored. The two orders must change together.
int closingStackIndex(ConditionPage p)
{
    switch (p) {
    case ConditionPage::ClosingThreshold: return 1;
    case ConditionPage::Delay: return 2;
    case ConditionPage::ClosingEventDriven: return 3;
    case ConditionPage::ConnectionRestored: return 4;
    default: return 0;
    }
}

// The sub-page's numeric value is the index, so the enum's order must follow the order
// buildTasksPage adds pages: none, mail, SMS, relays, events, report, command.
int taskStackIndex(TaskSubPage p) { return int(p); }

// A null field shows as an empty text rather than whatever the null variant would convert to.
QString variantText(const QVariant& v) { return v.isNull() ? QString() : v.toString(); }

// Turns the suggestion values into combo items; for example {10, 20, 60, 120} gives "10", "20",
// "60", "120".
QStringList numbers(std::initializer_list<int> values)
{
    QStringList out;
    for (int v : values)
        out << QString::number(v);
    return out;
}

// setText moves the cursor to the end, so an unchanged value is left alone and the cursor stays
// where the user is typing. setText does not emit textEdited, so writing here never echoes back
// into the model.
void setTextIfDifferent(QLineEdit* e, const QString& text)
{
    if (e->text() != text)
        e->setText(text);
}

// Items are rebuilt only when the count differs; otherwise each item's text and check state are
// updated in place, so the scroll position and the current item survive a refresh. Each
// setCheckState emits itemChanged, which the callers ignore while refreshing_ is set. checked is
// asked once for each index from 0 up to names.size() - 1.
void fillChecks(QListWidget* list, const QStringList& names, const std::function<bool(int)>& checked)
{
    if (list->count() != names.size()) {
        list->clear();
        for (const QString& n : names) {
            auto* item = new QListWidgetItem(n, list);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked); // shows the box
        }
    }
    for (int i = 0; i < names.size(); ++i) {
        QListWidgetItem* item = list->item(i);
        if (item->text() != names[i])
            item->setText(names[i]);
        const Qt::CheckState s = checked(i) ? Qt::Checked : Qt::Unchecked;
        if (item->checkState() != s)
            item->setCheckState(s);
    }
}

// An unchanged list is left untouched. Otherwise it is refilled, and the old current row is
// restored when it still exists: row 3 is kept if the new list has at least four entries,
// otherwise no row is current.
void fillList(QListWidget* list, const QStringList& entries)
{
    QStringList current;
    for (int i = 0; i < list->count(); ++i)
        current << list->item(i)->text();
    if (current == entries)
        return;
    const int row = list->currentRow();
    list->clear();
    list->addItems(entries);
    if (row >= 0 && row < list->count())
        list->setCurrentRow(row);
}

} // namespace

EventSettingsWindow::EventSettingsWindow(EventSettingsModel& model, QWidget* parent) : QDialog(parent), model_(model)
{
    setWindowTitle(Msg("labEvsCaption"));
    setObjectName(QStringLiteral("TfRiasztasbeall"));
    // The model must be set up first, because the page builders below read its choice lists, grids
    // and selector models while they create the widgets.
    model_.FormCreate();
    tabs_ = new QTabWidget(this);
    // The tabs must be added in EvsPage order, since the tab index is compared with and set from
    // int(EvsPage) values elsewhere in this class.
    tabs_->addTab(buildEventsPage(), Msg("labEvsPageEvents"));
    tabs_->addTab(buildThresholdsPage(), Msg("labEvsPageThresholds"));
    tabs_->addTab(buildTasksPage(), Msg("labEvsPageTasks"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    // Rows the new buttons wrote at once are named here, so that no one takes them for
    // edits that the exit could still drop.
    notice_ = new QLabel;
    notice_->setObjectName(QStringLiteral("notice"));
    notice_->setWordWrap(true);
    notice_->hide();
    layout->addWidget(notice_);
    // The notice is hidden whenever the model has nothing to report, so the layout gives it no
    // room.
    after([this] {
        notice_->setText(model_.Notice());
        notice_->setVisible(!model_.Notice().isEmpty());
    });
    // Only buttons that already exist are found by findChildren, so this loop has to run after all
    // three pages have been built.
    resize(1240, 780);
    // Return in a field finishes the field; it must not press a button of the dialog.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    // Every model change redraws the whole dialog through the refreshers.
    connect(&model_, &EventSettingsModel::changed, this, [this] { refresh(); });
    // Setting the same current row again makes the model redo its selection work for that page.
    // The page index is matched against the EvsPage values, so any page other than events and
    // thresholds counts as tasks.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int page) {
        if (refreshing_)
            return;
        // Showing a page refreshes its settings, as a click on its grid does.
        if (page == int(EvsPage::Events))
            model_.SetCurrentEvent(model_.CurrentEvent());
        else if (page == int(EvsPage::Thresholds))
            model_.SetCurrentThreshold(model_.CurrentThreshold());
        else
            model_.SetCurrentTask(model_.CurrentTask());
    });
}

void EventSettingsWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Only the first show runs the model's show and activate steps; showing the dialog again after
    // it was hidden does not repeat them.
    if (shown_)
        return;
    shown_ = true;
    model_.FormShow();
    // The events tab is selected between FormShow and FormActivate.
    tabs_->setCurrentIndex(int(EvsPage::Events));
    model_.FormActivate();
    // After the page's own layout has placed the grid.
    QTimer::singleShot(0, this, &EventSettingsWindow::fitEventColumns);
}

// The events' eight columns are wider than the grid's share of the default width: the
// window opens wider by what they lack, less what the settings can spare, so that no
// column is cut at the grid's edge.
void EventSettingsWindow::fitEventColumns()
{
    // Sizes every column to its contents first, so that the header length below is the full width
    // the eight columns need.
    QTableView* grid = grids_[int(EvsPage::Events)];
    grid->horizontalHeader()->resizeSections(QHeaderView::ResizeToContents);
    // Worked numbers: a header of 900 px, a 1 px frame and a 15 px scroll bar give need = 917; in
    // a 700 px grid that leaves extra = 217.
    const int need = grid->horizontalHeader()->length() + 2 * grid->frameWidth()
        + grid->verticalScrollBar()->sizeHint().width();
    const int extra = need - grid->width();
    if (extra <= 0)
        return;
    // The settings give back what they hold beyond their widest panel (shown or not).
    QWidget* settings = panelBodies_.front()->parentWidget();
    int content = 0;
    for (QToolButton* title : panelTitles_)
        content = std::max(content, title->sizeHint().width());
    for (QWidget* body : panelBodies_)
        content = std::max(content, body->minimumSizeHint().width());
    const QMargins m = settings->layout()->contentsMargins();
    // For example, with settings 500 px wide, widest content 380 px and margins 9 + 9, spare is
    // 102. Clamped to 0..217, the window grows by only 217 - 102 = 115 px.
    const int spare = settings->width() - (content + m.left() + m.right());
    // The minimum width stops the layout from giving the columns' room back to the settings once
    // the window has been widened.
    grid->setMinimumWidth(need);
    resize(width() + extra - std::clamp(spare, 0, extra), height());
}

void EventSettingsWindow::showPage(EvsPage page) { tabs_->setCurrentIndex(int(page)); }

// QDialog::reject, Escape and the close box all end up here, so every way out asks the model
// first. When Exit returns false the dialog stays open.
void EventSettingsWindow::done(int result)
{
    // Leaving by the close box is leaving by "Kilépés".
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool leave = model_.Exit();
    QApplication::restoreOverrideCursor();
    if (leave)
        QDialog::done(result);
}

// The ids are the caption indexes given in buildEventsPage; an index with no button gives nullptr.
QAbstractButton* EventSettingsWindow::activationRadio(int index) const { return activation_->button(index); }
QAbstractButton* EventSettingsWindow::closingRadio(int index) const { return closing_->button(index); }

// ---------------------------------------------------------------- building blocks

QLabel* EventSettingsWindow::note(const char* key)
{
    auto* l = new QLabel(Msg(key));
    l->setWordWrap(true);
    return l;
}

// textEdited fires only on user edits, never on the refresher's setText, so this handler needs no
// refreshing_ guard.
QLineEdit* EventSettingsWindow::eventText(const QString& field)
{
    auto* e = new QLineEdit;
    connect(e, &QLineEdit::textEdited, this, [this, field](const QString& t) { model_.SetEventField(field, t); });
    after([this, e, field] { setTextIfDifferent(e, variantText(model_.EventValue(field))); });
    return e;
}

QCheckBox* EventSettingsWindow::eventCheck(const char* captionKey, const QString& field)
{
    auto* c = new QCheckBox(Msg(captionKey));
    // toggled also fires on the refresher's setChecked, hence the guard. The field is stored as 1
    // or 0.
    connect(c, &QCheckBox::toggled, this, [this, field](bool on) {
        if (refreshing_)
            return;
        model_.SetEventField(field, on ? 1 : 0);
        // The limit fields and the sound fields follow their boxes.
        model_.SetCurrentEvent(model_.CurrentEvent());
    });
    after([this, c, field] { c->setChecked(model_.EventFlag(field)); });
    return c;
}

// Editable number combo: the list holds suggestions and anything typed can also be entered.
// NoInsert keeps typed values out of the list.
QComboBox* EventSettingsWindow::numberField(const QString& field, const QStringList& suggestions)
{
    auto* c = new QComboBox;
    c->setEditable(true);
    c->addItems(suggestions);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->setMinimumContentsLength(6);
    auto store = [this, field](const QString& t) {
        if (refreshing_)
            return;
        // Text that does not parse as an integer, such as an empty field or "12a", is not stored,
        // so the model keeps its previous value.
        bool ok = false;
        const int n = t.trimmed().toInt(&ok);
        if (ok)
            model_.SetEventField(field, n);
    };
    // editTextChanged fires on every keystroke and also on setEditText, which is why store checks
    // refreshing_.
    connect(c, &QComboBox::editTextChanged, this, store);
    after([this, c, field] {
        const QString t = variantText(model_.EventValue(field));
        // Compared before writing, so a refresh does not reset the edit text and cursor while the
        // user types.
        if (c->currentText() != t)
            c->setEditText(t);
    });
    return c;
}

QListWidget* EventSettingsWindow::sensorList(SensorListId list)
{
    auto* w = new QListWidget;
    connect(w, &QListWidget::itemChanged, this, [this, w, list](QListWidgetItem* item) {
        if (refreshing_)
            return;
        // The row in the list is the index into SensorNames, because fillChecks builds the items
        // in that order.
        model_.SetSensorChecked(list, w->row(item), item->checkState() == Qt::Checked);
    });
    after([this, w, list] {
        fillChecks(w, model_.SensorNames(), [this, list](int i) { return model_.SensorChecked(list, i); });
    });
    return w;
}

QComboBox* EventSettingsWindow::thresholdChooser(const QString& field)
{
    auto* c = new QComboBox;
    c->setMinimumContentsLength(30);
    // activated fires only on a user choice, not on the clear and setCurrentIndex of the
    // refresher. The item data is the threshold id stored in the field.
    connect(c, &QComboBox::activated, this, [this, c, field](int i) {
        if (refreshing_)
            return;
        model_.SetEventField(field, c->itemData(i));
        // Reselects the current event so the dependent read-only threshold fields are filled for
        // the new id.
        model_.SetCurrentEvent(model_.CurrentEvent());
    });
    after([this, c, field] {
        const QStringList texts = model_.ThresholdChoices();
        const QList<int> ids = model_.ThresholdChoiceIds();
        // The list is rebuilt on every refresh, taking ids[i] for each text, so ThresholdChoiceIds
        // must be at least as long as ThresholdChoices.
        c->clear();
        for (int i = 0; i < texts.size(); ++i)
            c->addItem(texts[i], ids[i]);
        const QVariant id = model_.EventValue(field);
        // A null field, or an id that is not among the choices (findData gives -1), leaves nothing
        // selected.
        c->setCurrentIndex(id.isNull() ? -1 : c->findData(id.toInt()));
    });
    return c;
}

// Read-only view of the threshold chosen for the event; closing picks the closing threshold's data
// instead of the activation one, and the box hides when the model marks it not visible.
QWidget* EventSettingsWindow::thresholdFields(bool closing)
{
    auto* box = new QGroupBox(Msg("labEvsChosenThreshold"));
    auto* g = new QGridLayout(box);
    auto* measure = new QLineEdit;
    auto* kind = new QLineEdit;
    auto* value = new QLineEdit;
    for (QLineEdit* e : {measure, kind, value})
        e->setReadOnly(true);
    g->addWidget(new QLabel(Msg("labEvsMeasureType")), 0, 0);
    g->addWidget(measure, 0, 1);
    g->addWidget(new QLabel(Msg("labEvsUpperLower")), 1, 0);
    g->addWidget(kind, 1, 1);
    g->addWidget(new QLabel(Msg("labEvsThresholdValue")), 2, 0);
    g->addWidget(value, 2, 1);
    after([this, box, measure, kind, value, closing] {
        const ThresholdInfo info = closing ? model_.ClosingThreshold() : model_.ActivationThreshold();
        box->setVisible(info.visible);
        measure->setText(info.measureType);
        kind->setText(info.upperLower);
        value->setText(info.value);
    });
    return box;
}

// Built once for each condition page that has an "other" tab, so several copies edit the same
// Limit_interval and EvLimit fields; each copy is refreshed from those fields.
QWidget* EventSettingsWindow::limitGroup()
{
    auto* w = new QWidget;
    auto* v = new QVBoxLayout(w);
    v->addWidget(eventCheck("labEvsLimitEnabled", QStringLiteral("Limit_enabled")));
    auto* row = new QHBoxLayout;
    auto* a = new QLabel(Msg("labEvsLimitSentence1"));
    QComboBox* interval = numberField(QStringLiteral("Limit_interval"), numbers({10, 20, 60, 120}));
    auto* b = new QLabel(Msg("labEvsLimitSentence2"));
    QComboBox* count = numberField(QStringLiteral("EvLimit"), numbers({1, 2, 3, 4, 5, 10}));
    auto* c = new QLabel(Msg("labEvsLimitSentence3"));
    row->addWidget(a);
    row->addWidget(interval);
    row->addWidget(b);
    row->addWidget(count);
    row->addWidget(c);
    row->addStretch();
    v->addLayout(row);
    v->addStretch();
    after([this, a, interval, b, count, c] {
        // The sentence around the two numbers is enabled only when the model allows limiting, as
        // is the number fields' editing.
        const bool on = model_.LimitFieldsEnabled();
        for (QWidget* x : std::initializer_list<QWidget*>{a, interval, b, count, c})
            x->setEnabled(on);
    });
    return w;
}

QWidget* EventSettingsWindow::timeWindowFrame(TimeWindowId id)
{
    // The lambdas below hold tw by reference. It belongs to the model, which
    // RunEventSettingsWindow declares before the window, so it outlives every widget here.
    TimeWindowModel& tw = model_.TimeWindow(id);
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);

    auto* daysBox = new QVBoxLayout;
    daysBox->addWidget(eventCheck("labEvsUseWeekDays", QStringLiteral("use_week_days")));
    auto* days = new QListWidget;
    // The row is the day index, since fillChecks builds the day items in DayNames order.
    connect(days, &QListWidget::itemChanged, this, [this, days, &tw](QListWidgetItem* item) {
        if (refreshing_)
            return;
        tw.SetDay(days->row(item), item->checkState() == Qt::Checked);
    });
    after([days, &tw] { fillChecks(days, TimeWindowModel::DayNames(), [&tw](int i) { return tw.Day(i); }); });
    daysBox->addWidget(days);
    h->addLayout(daysBox);

    // One column per list: its box, the chooser with "+" and "–", the list, "A lista törlése".
    auto listColumn = [this, h](const char* key, const QString& field, QWidget* chooser, auto add, auto remove,
                                auto clear, auto entries) {
        auto* col = new QVBoxLayout;
        col->addWidget(eventCheck(key, field));
        auto* row = new QHBoxLayout;
        row->addWidget(chooser);
        auto* plus = new QPushButton(QStringLiteral("+"));
        auto* minus = new QPushButton(QStringLiteral("–"));
        for (QPushButton* b : {plus, minus})
            b->setFixedWidth(32);
        row->addWidget(plus);
        row->addWidget(minus);
        row->addStretch();
        col->addLayout(row);
        auto* list = new QListWidget;
        col->addWidget(list);
        auto* clearButton = new QPushButton(Msg("labEvsClearList"));
        col->addWidget(clearButton);
        h->addLayout(col);
        connect(plus, &QPushButton::clicked, this, add);
        connect(minus, &QPushButton::clicked, this, [list, remove] { remove(list->currentRow()); });
        connect(clearButton, &QPushButton::clicked, this, clear);
        after([list, entries] { fillList(list, entries()); });
    };
    auto* hour = new QComboBox;
    hour->addItems(TimeWindowModel::HourChoices());
    // The hour chooser starts on the model's default hour rather than the first item.
    hour->setCurrentText(QString::fromLatin1(TimeWindowModel::DefaultHour));
    listColumn(
        "labEvsUseHours", QStringLiteral("use_hours"), hour,
        [this, hour, &tw] {
            tw.AddHour(hour->currentText());
            refresh();
        },
        [this, &tw](int i) {
            tw.RemoveHour(i);
            refresh();
        },
        [this, &tw] {
            tw.ClearHours();
            refresh();
        },
        [&tw] { return tw.Hours(); });
    auto* minute = new QLineEdit(QString::fromLatin1(TimeWindowModel::DefaultMinute));
    minute->setMaxLength(2);
    minute->setFixedWidth(48);
    listColumn(
        "labEvsUseMinutes", QStringLiteral("use_minutes"), minute,
        [this, minute, &tw] {
            // A minute the time window refuses empties the field; an accepted one stays there for
            // the next add.
            if (!tw.AddMinute(minute->text()))
                minute->clear();
            // Each of these actions calls refresh() directly so the lists show the change at once.
            refresh();
        },
        [this, &tw](int i) {
            tw.RemoveMinute(i);
            refresh();
        },
        [this, &tw] {
            tw.ClearMinutes();
            refresh();
        },
        [&tw] { return tw.Minutes(); });
    auto* outer = new QWidget;
    auto* v = new QVBoxLayout(outer);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(w, 1);
    v->addWidget(note("labEvsTimeWindowNote"));
    return outer;
}

QWidget* EventSettingsWindow::taskSelector(TaskSelectorModel& selector, const char* explanationKey)
{
    auto* w = new QWidget;
    auto* v = new QVBoxLayout(w);
    v->addWidget(note(explanationKey));
    auto* h = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    left->addWidget(new QLabel(Msg("labEvsAllTasks")));
    auto* all = new QListWidget;
    left->addWidget(all);
    h->addLayout(left, 1);
    auto* buttons = new QVBoxLayout;
    auto* add = new QPushButton(Msg("labEvsAddTask"));
    auto* up = new QPushButton(Msg("labEvsTaskUp"));
    auto* down = new QPushButton(Msg("labEvsTaskDown"));
    auto* remove = new QPushButton(Msg("labEvsTaskRemove"));
    buttons->addStretch();
    for (QPushButton* b : {add, up, down, remove})
        buttons->addWidget(b);
    buttons->addStretch();
    h->addLayout(buttons);
    auto* right = new QVBoxLayout;
    right->addWidget(new QLabel(Msg("labEvsChosenTasks")));
    auto* chosen = new QListWidget;
    right->addWidget(chosen);
    h->addLayout(right, 1);
    v->addLayout(h, 1);
    // Adds the task at the left list's current row (-1 when none) to the selection.
    connect(add, &QPushButton::clicked, this, [this, all, &selector] {
        selector.Add(all->currentRow());
        refresh();
    });
    connect(up, &QPushButton::clicked, this, [this, chosen, &selector] {
        // Up and Down return the moved task's new row, or a negative value when nothing moved.
        // fillList keeps the old row, so the selection is then set to follow the task: moving row
        // 2 up returns 1 and row 1 becomes current.
        const int at = selector.Up(chosen->currentRow());
        refresh();
        if (at >= 0)
            chosen->setCurrentRow(at);
    });
    connect(down, &QPushButton::clicked, this, [this, chosen, &selector] {
        const int at = selector.Down(chosen->currentRow());
        refresh();
        if (at >= 0)
            chosen->setCurrentRow(at);
    });
    connect(remove, &QPushButton::clicked, this, [this, chosen, &selector] {
        selector.Remove(chosen->currentRow());
        refresh();
    });
    after([all, chosen, &selector] {
        fillList(all, selector.AllTasks());
        fillList(chosen, selector.Selected());
    });
    return w;
}

QLineEdit* EventSettingsWindow::taskText(const QString& field)
{
    auto* e = new QLineEdit;
    connect(e, &QLineEdit::textEdited, this, [this, field](const QString& t) { model_.SetTaskField(field, t); });
    after([this, e, field] { setTextIfDifferent(e, variantText(model_.TaskValue(field))); });
    return e;
}

// ---------------------------------------------------------------- pages

QWidget* EventSettingsWindow::buildPageShell(EvsPage page, QWidget* settings)
{
    const int p = int(page);
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    auto* grid = new QTableView;
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setDefaultSectionSize(22);
    grid->horizontalHeader()->setSectionsClickable(true);
    grid->horizontalHeader()->setHighlightSections(false);
    // Every column as wide as its header and cells. The events' eight columns are wider
    // than their grid: a stretched last one would be squeezed below its header there,
    // so they scroll instead; the short lists fill their grid.
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // Stretching the last section is turned off for events only; the other pages keep their last
    // column stretched to the grid's edge.
    grid->horizontalHeader()->setStretchLastSection(page != EvsPage::Events);
    EvsGridModel& gm = page == EvsPage::Events ? model_.EventGrid()
                       : page == EvsPage::Thresholds ? model_.ThresholdGrid()
                                                     : model_.TaskGrid();
    grid->setModel(&gm);
    grids_[p] = grid;
    connect(grid->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this, page](int column) { model_.SortGrid(page, column); });
    connect(grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this, page](const QModelIndex& current) {
                // The refresher's own setCurrentIndex also emits currentRowChanged, and an invalid
                // index comes with a cleared selection; neither must move the model's current row.
                if (refreshing_ || !current.isValid())
                    return;
                if (page == EvsPage::Events)
                    model_.SetCurrentEvent(current.row());
                else if (page == EvsPage::Thresholds)
                    model_.SetCurrentThreshold(current.row());
                else
                    model_.SetCurrentTask(current.row());
            });
    // A reset grid loses its selection model's current row: the model's row is shown again.
    connect(&gm, &QAbstractItemModel::modelReset, this, [this] { refresh(); });
    // Events give the grid 3 parts of the width against 7 for the settings; the other pages use 4
    // to 6.
    h->addWidget(grid, page == EvsPage::Events ? 3 : 4);

    auto* right = new QVBoxLayout;
    auto* stack = new QStackedWidget;
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(settings);
    stack->addWidget(scroll);
    auto* ph = new QLabel;
    ph->setAlignment(Qt::AlignCenter);
    ph->setWordWrap(true);
    stack->addWidget(ph);
    placeholders_[p] = ph;
    areas_[p] = stack;
    right->addWidget(stack, 1);
    auto* buttons = new QHBoxLayout;
    const char* newKey = page == EvsPage::Events ? "labEvsNewEvent" : page == EvsPage::Thresholds ? "labEvsNewThreshold" : "labEvsNewTask";
    const char* delKey = page == EvsPage::Events ? "labEvsDeleteEvent"
                         : page == EvsPage::Thresholds ? "labEvsDeleteThreshold"
                                                       : "labEvsDeleteTask";
    new_[p] = new QPushButton(Msg(newKey));
    delete_[p] = new QPushButton(Msg(delKey));
    save_[p] = new QPushButton(Msg("labEvsSave"));
    exit_[p] = new QPushButton(Msg("labEvsExit"));
    buttons->addWidget(new_[p]);
    buttons->addWidget(delete_[p]);
    buttons->addStretch();
    buttons->addWidget(save_[p]);
    buttons->addWidget(exit_[p]);
    right->addLayout(buttons);
    h->addLayout(right, page == EvsPage::Events ? 7 : 6);

    connect(new_[p], &QPushButton::clicked, this, [this, page] {
        if (page == EvsPage::Events)
            model_.NewEvent();
        else if (page == EvsPage::Thresholds)
            model_.NewThreshold();
        else
            model_.NewTask();
    });
    connect(delete_[p], &QPushButton::clicked, this, [this, page] {
        if (page == EvsPage::Events)
            model_.DeleteEvent();
        else if (page == EvsPage::Thresholds)
            model_.DeleteThreshold();
        else
            model_.DeleteTask();
    });
    connect(save_[p], &QPushButton::clicked, this, [this] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        model_.Save();
        QApplication::restoreOverrideCursor();
    });
    // reject() passes through done(), so the exit button gets the same Exit check as the close
    // box.
    connect(exit_[p], &QPushButton::clicked, this, [this] { reject(); });
    after([this, p, page, grid, stack, ph] {
        new_[p]->setEnabled(model_.NewEnabled());
        save_[p]->setEnabled(model_.SaveEnabled());
        delete_[p]->setEnabled(model_.DeleteEnabled(page));
        ph->setText(model_.Placeholder(page));
        // The settings area shows only when the model says so; otherwise the placeholder text from
        // the model is shown.
        stack->setCurrentIndex(model_.AreaVisible(page) ? 0 : 1);
        const int row = page == EvsPage::Events ? model_.CurrentEvent()
                        : page == EvsPage::Thresholds ? model_.CurrentThreshold()
                                                      : model_.CurrentTask();
        // A negative model row leaves the grid's selection as it is; a different row is made
        // current in column 0.
        if (row >= 0 && grid->currentIndex().row() != row)
            grid->setCurrentIndex(grid->model()->index(row, 0));
    });
    return w;
}

QWidget* EventSettingsWindow::buildActivationPages()
{
    auto* stack = new QStackedWidget;
    activationPages_ = stack;
    // Index 0, the empty page, is shown for a condition that has no settings.
    stack->addWidget(new QWidget); // no page

    // Threshold condition.
    thresholdTabs_ = new QTabWidget;
    {
        auto* t = new QWidget;
        auto* g = new QGridLayout(t);
        g->addWidget(new QLabel(Msg("labEvsChooseThreshold")), 0, 0);
        // The threshold chooser, the sustain field and the "other" and time tabs are built again
        // on later pages for the same fields, as separate widgets that each refresh from the
        // model.
        g->addWidget(thresholdChooser(QStringLiteral("Threshold_id")), 0, 1);
        g->addWidget(new QLabel(Msg("labEvsSustain")), 1, 0);
        g->addWidget(numberField(QStringLiteral("Sustain"), numbers({1, 5, 10, 20, 40, 60})), 1, 1, Qt::AlignLeft);
        g->addWidget(note("labEvsSustainNote"), 2, 0, 1, 2);
        g->addWidget(thresholdFields(false), 3, 0, 1, 2);
        g->setRowStretch(4, 1);
        g->setColumnStretch(1, 1);
        thresholdTabs_->addTab(t, Msg("labEvsTabThreshold"));
        thresholdTabs_->addTab(limitGroup(), Msg("labEvsTabOther"));
        thresholdTabs_->addTab(sensorList(SensorListId::Threshold), Msg("labEvsTabSensors"));
        auto* time = new QWidget;
        auto* v = new QVBoxLayout(time);
        v->addWidget(eventCheck("labEvsLimitTime", QStringLiteral("Limit_time")));
        v->addWidget(timeWindowFrame(TimeWindowId::Threshold), 1);
        thresholdTabs_->addTab(time, Msg("labEvsTabTime"));
    }
    stack->addWidget(thresholdTabs_);

    // Rate of change.
    {
        auto* tabs = new QTabWidget;
        auto* t = new QWidget;
        auto* g = new QGridLayout(t);
        g->addWidget(new QLabel(Msg("labEvsChooseThreshold")), 0, 0);
        g->addWidget(thresholdChooser(QStringLiteral("Threshold_id")), 0, 1);
        g->addWidget(new QLabel(Msg("labEvsRateCount")), 1, 0);
        rateCount_ = new QComboBox;
        rateCount_->setEditable(true);
        rateCount_->setInsertPolicy(QComboBox::NoInsert);
        rateCount_->addItems(numbers({1, 5, 10, 20, 40, 60}));
        // The count goes to the model only when editing ends or an item is picked. The model
        // returns the text to show, which replaces what was typed.
        auto apply = [this] {
            if (refreshing_)
                return;
            const QString shown = model_.SetRateCountText(rateCount_->currentText());
            rateCount_->setEditText(shown);
        };
        connect(rateCount_->lineEdit(), &QLineEdit::editingFinished, this, apply);
        connect(rateCount_, &QComboBox::activated, this, apply);
        after([this] {
            const QString t = variantText(model_.EventValue(QStringLiteral("rate_count")));
            // While the field has focus the refresher leaves it alone, so a refresh during typing
            // does not overwrite it.
            if (!rateCount_->lineEdit()->hasFocus() && rateCount_->currentText() != t)
                rateCount_->setEditText(t);
        });
        g->addWidget(rateCount_, 1, 1, Qt::AlignLeft);
        g->addWidget(note("labEvsRateNote"), 2, 0, 1, 2);
        g->addWidget(thresholdFields(false), 3, 0, 1, 2);
        g->setRowStretch(4, 1);
        g->setColumnStretch(1, 1);
        tabs->addTab(t, Msg("labEvsTabThresholdLimit"));
        tabs->addTab(limitGroup(), Msg("labEvsTabOthers"));
        tabs->addTab(sensorList(SensorListId::Rate), Msg("labEvsTabSensorsEn"));
        stack->addWidget(tabs);
    }

    // Schedule.
    {
        auto* w = new QWidget;
        auto* v = new QVBoxLayout(w);
        v->addWidget(timeWindowFrame(TimeWindowId::Schedule), 1);
        v->addWidget(note("labEvsScheduleNote"));
        stack->addWidget(w);
    }
    // Period.
    {
        auto* w = new QWidget;
        auto* v = new QVBoxLayout(w);
        v->addWidget(new QLabel(Msg("labEvsPeriod")));
        v->addWidget(numberField(QStringLiteral("Period"), numbers({1, 5, 10, 20, 40, 60})), 0, Qt::AlignLeft);
        v->addStretch();
        stack->addWidget(w);
    }
    // Another event.
    {
        auto* w = new QWidget;
        auto* v = new QVBoxLayout(w);
        v->addWidget(note("labEvsActByEventNote"));
        v->addStretch();
        stack->addWidget(w);
    }
    // Connection lost.
    {
        auto* tabs = new QTabWidget;
        auto* t = new QWidget;
        auto* v = new QVBoxLayout(t);
        v->addWidget(new QLabel(Msg("labEvsSustain")));
        v->addWidget(numberField(QStringLiteral("Sustain"), numbers({1, 5, 10, 20, 40, 60})), 0, Qt::AlignLeft);
        v->addWidget(note("labEvsSustainNote"));
        v->addStretch();
        tabs->addTab(t, Msg("labEvsTabGrace"));
        tabs->addTab(sensorList(SensorListId::Lost), Msg("labEvsTabSensors"));
        tabs->addTab(limitGroup(), Msg("labEvsTabOther"));
        auto* time = new QWidget;
        auto* tv = new QVBoxLayout(time);
        tv->addWidget(eventCheck("labEvsLimitTime", QStringLiteral("Limit_time")));
        tv->addWidget(timeWindowFrame(TimeWindowId::Lost), 1);
        tabs->addTab(time, Msg("labEvsTabTime"));
        stack->addWidget(tabs);
    }
    // The shown condition page follows the model's activation page through activationStackIndex.
    after([this] { activationPages_->setCurrentIndex(activationStackIndex(model_.ActivationPage())); });
    return stack;
}

QWidget* EventSettingsWindow::buildClosingPages()
{
    auto* stack = new QStackedWidget;
    closingPages_ = stack;
    // Index 0 is the empty page for a closing condition with no settings; the order of the pages
    // that follow must match closingStackIndex.
    stack->addWidget(new QWidget);
    {
        auto* tabs = new QTabWidget;
        auto* t = new QWidget;
        auto* g = new QGridLayout(t);
        g->addWidget(new QLabel(Msg("labEvsChooseThreshold")), 0, 0);
        g->addWidget(thresholdChooser(QStringLiteral("Threshold_id2")), 0, 1);
        g->addWidget(new QLabel(Msg("labEvsSustain")), 1, 0);
        g->addWidget(numberField(QStringLiteral("Sustain2"), numbers({1, 5, 10, 20, 40, 60})), 1, 1, Qt::AlignLeft);
        g->addWidget(thresholdFields(true), 2, 0, 1, 2);
        g->setRowStretch(3, 1);
        g->setColumnStretch(1, 1);
        tabs->addTab(t, Msg("labEvsTabThresholdLimit"));
        tabs->addTab(sensorList(SensorListId::ClosingThreshold), Msg("labEvsTabSensorsEn"));
        stack->addWidget(tabs);
    }
    {
        auto* w = new QWidget;
        auto* v = new QVBoxLayout(w);
        v->addWidget(new QLabel(Msg("labEvsDelay")));
        v->addWidget(numberField(QStringLiteral("Delay"), numbers({1, 5, 10, 20, 40, 60})), 0, Qt::AlignLeft);
        v->addStretch();
        stack->addWidget(w);
    }
    {
        auto* w = new QWidget;
        auto* v = new QVBoxLayout(w);
        v->addWidget(note("labEvsCloseByEventNote"));
        v->addStretch();
        stack->addWidget(w);
    }
    {
        auto* w = new QWidget;
        auto* v = new QVBoxLayout(w);
        v->addWidget(new QLabel(Msg("labEvsChooseSensors")));
        v->addWidget(sensorList(SensorListId::Restored), 1);
        stack->addWidget(w);
    }
    // The shown closing page follows the model's closing page through closingStackIndex.
    after([this] { closingPages_->setCurrentIndex(closingStackIndex(model_.ClosingPage())); });
    return stack;
}

QWidget* EventSettingsWindow::buildAlarmPanel()
{
    // Page 0 holds the acknowledgement and escalation settings; page 1 is the note shown when the
    // model reports no alarm settings available.
    alarmPanel_ = new QStackedWidget;
    auto* w = new QWidget;
    auto* l = new QVBoxLayout(w);
    needsAck_ = new QCheckBox(Msg("labEvsNeedsAck"));
    connect(needsAck_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_)
            model_.SetNeedsAck(on);
    });
    after([this] { needsAck_->setChecked(model_.NeedsAck()); });
    l->addWidget(needsAck_);
    retroNotify_ = new QCheckBox(Msg("labEvsRetroNotify"));
    retroNotify_->setObjectName(QStringLiteral("cbRetroNotify"));
    connect(retroNotify_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_)
            model_.SetRetroNotify(on);
    });
    after([this] { retroNotify_->setChecked(model_.RetroNotify()); });
    l->addWidget(retroNotify_);
    l->addWidget(note("labEvsEscalationNote"));

    auto* row = new QHBoxLayout;
    stepGrid_ = new QTableView;
    stepGrid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    stepGrid_->setSelectionMode(QAbstractItemView::SingleSelection);
    stepGrid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    stepGrid_->verticalHeader()->hide();
    stepGrid_->verticalHeader()->setDefaultSectionSize(22);
    stepGrid_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    stepGrid_->horizontalHeader()->setStretchLastSection(true);
    stepGrid_->setModel(&model_.StepGrid());
    // Room for a handful of steps; more scroll.
    stepGrid_->setMinimumHeight(stepGrid_->horizontalHeader()->sizeHint().height() + 4 * 22 + 4);
    stepGrid_->setMaximumHeight(stepGrid_->minimumHeight());
    connect(stepGrid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (!refreshing_ && current.isValid())
                    model_.SetCurrentStep(current.row());
            });
    // A reset step grid loses its current row, so the model's step is selected again by the
    // refresher.
    connect(&model_.StepGrid(), &QAbstractItemModel::modelReset, this, [this] { refresh(); });
    row->addWidget(stepGrid_, 1);
    auto* buttons = new QVBoxLayout;
    newStep_ = new QPushButton(Msg("labEvsNewStep"));
    deleteStep_ = new QPushButton(Msg("labEvsDeleteStep"));
    buttons->addWidget(newStep_);
    buttons->addWidget(deleteStep_);
    buttons->addStretch();
    row->addLayout(buttons);
    l->addLayout(row);
    connect(newStep_, &QPushButton::clicked, this, [this] { model_.AddStep(); });
    connect(deleteStep_, &QPushButton::clicked, this, [this] { model_.DeleteStep(); });

    auto* fields = new QGridLayout;
    const char* labels[3] = {"labEvsStepAfter", "labEvsStepRepeatMinutes", "labEvsStepRepeatCount"};
    QLabel* fieldLabels[3];
    for (int i = 0; i < 3; ++i) {
        // StepField(i) must follow the order of labels: time before the step, repeat minutes,
        // repeat count.
        const auto field = StepField(i);
        auto* spin = new QSpinBox;
        // Minutes up to a year; repeats up to a thousand.
        spin->setRange(0, field == StepField::RepeatCount ? 1000 : 525600);
        // valueChanged also fires on the refresher's setValue, and on the clamp to the range,
        // which is why it is ignored while refreshing_ is set.
        connect(spin, &QSpinBox::valueChanged, this, [this, field](int v) {
            if (!refreshing_)
                model_.SetStepValue(field, v);
        });
        fieldLabels[i] = new QLabel(Msg(labels[i]));
        fields->addWidget(fieldLabels[i], i, 0);
        fields->addWidget(spin, i, 1, Qt::AlignLeft);
        stepFields_[i] = spin;
    }
    fields->setColumnStretch(1, 1);
    l->addLayout(fields);
    QWidget* tasks = taskSelector(model_.StepTasks(), "labEvsStepTasksNote");
    l->addWidget(tasks, 1);
    stepProblem_ = new QLabel;
    stepProblem_->setObjectName(QStringLiteral("stepProblem"));
    stepProblem_->setWordWrap(true);
    stepProblem_->setStyleSheet(QStringLiteral("color: #b00020;"));
    l->addWidget(stepProblem_);
    // fieldLabels is a local array, but capturing it by value copies the three pointers into the
    // lambda, so the lambda stays valid after this function returns.
    after([this, tasks, fieldLabels] {
        const int step = model_.CurrentStep();
        if (step >= 0 && stepGrid_->currentIndex().row() != step)
            stepGrid_->setCurrentIndex(stepGrid_->model()->index(step, 0));
        const bool master = model_.Master();
        const bool has = step >= 0;
        // Changes are possible only when model_.Master() is true; the step fields and step tasks
        // also need a current step, while the field labels depend only on there being a step.
        needsAck_->setEnabled(master);
        retroNotify_->setEnabled(master);
        newStep_->setEnabled(master);
        deleteStep_->setEnabled(master && has);
        for (int i = 0; i < 3; ++i) {
            stepFields_[i]->setValue(model_.StepValue(StepField(i)));
            stepFields_[i]->setEnabled(master && has);
            fieldLabels[i]->setEnabled(has);
        }
        tasks->setEnabled(master && has);
        stepProblem_->setText(model_.StepProblemText());
        // The problem line takes room only when the model reports a problem with the steps.
        stepProblem_->setVisible(!stepProblem_->text().isEmpty());
        alarmPanel_->setCurrentIndex(model_.AlarmSettingsAvailable() ? 0 : 1);
    });
    alarmPanel_->addWidget(w);
    alarmPanel_->addWidget(note("labEvsNoAlarmTables"));
    return alarmPanel_;
}

QWidget* EventSettingsWindow::buildEventsPage()
{
    auto* settings = new QWidget;
    auto* v = new QVBoxLayout(settings);
    v->setSpacing(2);
    // The six panels are accordion sections: each has a title button and a body, and only the body
    // of the model's open panel is visible.
    constexpr int panels = EventSettingsModel::PanelCount;
    const char* titles[panels] = {"labEvsPanel1", "labEvsPanel2", "labEvsPanel3",
                                  "labEvsPanel4", "labEvsPanel5", "labEvsPanel6"};
    QWidget* bodies[panels];

    // 1: name, enabled, what an event is.
    {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->addWidget(new QLabel(Msg("labEvsEventName")));
        l->addWidget(eventText(QStringLiteral("Event_name")));
        l->addWidget(eventCheck("labEvsEventIsUsed", QStringLiteral("Event_is_used")));
        l->addWidget(note("labEvsExplanation"));
        l->addStretch();
        bodies[0] = w;
    }
    // 2: activation.
    {
        // The items in two columns above the condition page: the page keeps the width.
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        auto* box = new QGroupBox(Msg("labEvsWhenActivate"));
        auto* bl = new QGridLayout(box);
        activation_ = new QButtonGroup(this);
        const QStringList captions = EventSettingsModel::ActivationCaptions();
        // Half the captions per column, rounded up: 7 captions give rows = 4, so indexes 0 to 3
        // fill column 0 and 4 to 6 fill column 1.
        const int rows = int((captions.size() + 1) / 2);
        for (int i = 0; i < captions.size(); ++i) {
            auto* r = new QRadioButton(captions[i]);
            activation_->addButton(r, i);
            bl->addWidget(r, i % rows, i / rows);
        }
        connect(activation_, &QButtonGroup::idClicked, this, [this](int id) {
            if (!refreshing_)
                model_.ChooseActivation(id);
        });
        after([this] {
            const int i = model_.ActivationIndex();
            // An exclusive group cannot have all its buttons unchecked, so exclusivity is dropped
            // while the states are set; this way no radio is checked when the model's index
            // matches none.
            activation_->setExclusive(false);
            for (QAbstractButton* b : activation_->buttons())
                b->setChecked(activation_->id(b) == i);
            activation_->setExclusive(true);
        });
        l->addWidget(box);
        l->addWidget(buildActivationPages(), 1);
        bodies[1] = w;
    }
    // 3: activation tasks and sound.
    {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->addWidget(taskSelector(model_.ActivationTasks(), "labEvsActTasksNote"), 1);
        QCheckBox* sound = eventCheck("labEvsSound", QStringLiteral("Sound_enabled"));
        l->addWidget(sound);
        auto* row = new QHBoxLayout;
        auto* fileLabel = new QLabel(Msg("labEvsSoundFile"));
        QLineEdit* file = eventText(QStringLiteral("SndFile"));
        auto* choose = new QPushButton(QStringLiteral("..."));
        choose->setFixedWidth(32);
        row->addWidget(fileLabel);
        row->addWidget(file, 1);
        row->addWidget(choose);
        l->addLayout(row);
        connect(choose, &QPushButton::clicked, this, [this] {
            // A cancelled file dialog returns an empty path, which is passed to the model as it
            // is.
            const QString path = QFileDialog::getOpenFileName(this, Msg("labEvsSoundFile"), QString(),
                                                              QStringLiteral("*.wav *.mp3 *.ogg;;*"));
            model_.ChooseSoundFile(path);
        });
        after([this, fileLabel, file, choose] {
            // The file label, field and chooser are enabled only when the model allows sound.
            const bool on = model_.SoundFieldsEnabled();
            fileLabel->setEnabled(on);
            file->setEnabled(on);
            choose->setEnabled(on);
        });
        bodies[2] = w;
    }
    // 4: closing.
    {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        auto* box = new QGroupBox(Msg("labEvsWhenClose"));
        auto* bl = new QGridLayout(box);
        closing_ = new QButtonGroup(this);
        const QStringList captions = EventSettingsModel::ClosingCaptions();
        const int rows = int((captions.size() + 1) / 2);
        for (int i = 0; i < captions.size(); ++i) {
            auto* r = new QRadioButton(captions[i]);
            closing_->addButton(r, i);
            bl->addWidget(r, i % rows, i / rows);
        }
        connect(closing_, &QButtonGroup::idClicked, this, [this](int id) {
            if (!refreshing_)
                model_.ChooseClosing(id);
        });
        after([this] {
            const int i = model_.ClosingIndex();
            closing_->setExclusive(false);
            for (QAbstractButton* b : closing_->buttons())
                b->setChecked(closing_->id(b) == i);
            closing_->setExclusive(true);
        });
        l->addWidget(box);
        l->addWidget(buildClosingPages(), 1);
        bodies[3] = w;
    }
    // 5: closing tasks.
    bodies[4] = taskSelector(model_.ClosingTasks(), "labEvsCloseTasksNote");
    // 6: acknowledgement and escalation.
    bodies[5] = buildAlarmPanel();

    for (int i = 0; i < panels; ++i) {
        auto* title = new QToolButton;
        title->setText(Msg(titles[i]));
        title->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        // A long title (or its translation) must not widen the settings beyond the window.
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        title->setToolTip(Msg(titles[i]));
        title->setCheckable(true);
        title->setStyleSheet(QStringLiteral("QToolButton { text-align: left; font-weight: bold; padding: 4px; }"));
        // A click only asks the model to toggle the panel; the title's check state and arrow are
        // then set from OpenPanel by the refresher.
        connect(title, &QToolButton::clicked, this, [this, i] { model_.TogglePanel(i); });
        v->addWidget(title);
        v->addWidget(bodies[i], 1);
        panelTitles_.push_back(title);
        panelBodies_.push_back(bodies[i]);
    }
    auto* splitRow = new QHBoxLayout;
    split_ = new QPushButton(Msg("labEvsSplit"));
    auto* help = new QPushButton(Msg("labEvsSplitHelp"));
    splitRow->addWidget(split_);
    splitRow->addWidget(help);
    splitRow->addStretch();
    v->addLayout(splitRow);
    // Splitting is run by the model under the wait cursor and is enabled only when the model
    // allows it.
    connect(split_, &QPushButton::clicked, this, [this] {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        model_.Split();
        QApplication::restoreOverrideCursor();
    });
    connect(help, &QPushButton::clicked, this, [this] {
        QMessageBox::information(this, EventSettingsModel::SplitHelpCaption(), EventSettingsModel::SplitHelpText());
    });
    after([this] {
        split_->setEnabled(model_.SplitEnabled());
        for (int i = 0; i < EventSettingsModel::PanelCount; ++i) {
            const bool open = model_.OpenPanel() == i;
            panelTitles_[size_t(i)]->setChecked(open);
            panelTitles_[size_t(i)]->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            panelBodies_[size_t(i)]->setVisible(open);
        }
    });
    return buildPageShell(EvsPage::Events, settings);
}

QWidget* EventSettingsWindow::buildThresholdsPage()
{
    auto* settings = new QWidget;
    auto* g = new QGridLayout(settings);
    auto* measure = new QComboBox;
    // The measure type and threshold type combos are filled once; each item's data is the code
    // stored in the threshold row.
    for (const auto& [code, text] : model_.MeasureTypeChoices())
        measure->addItem(text, code);
    auto* value = new QLineEdit;
    auto* kind = new QComboBox;
    for (const auto& [code, text] : model_.ThresholdTypeChoices())
        kind->addItem(text, code);
    g->addWidget(new QLabel(Msg("labEvsMeasureType")), 0, 0);
    g->addWidget(measure, 0, 1);
    g->addWidget(new QLabel(Msg("labEvsThresholdValue")), 1, 0);
    g->addWidget(value, 1, 1);
    g->addWidget(new QLabel(Msg("labEvsUpperLower")), 2, 0);
    g->addWidget(kind, 2, 1);
    g->addWidget(note("labEvsThresholdNote"), 3, 0, 1, 2);
    g->setRowStretch(4, 1);
    g->setColumnStretch(1, 1);
    connect(measure, &QComboBox::activated, this, [this, measure](int i) {
        model_.SetThresholdField(QStringLiteral("Measure_type_code"), measure->itemData(i));
    });
    connect(kind, &QComboBox::activated, this, [this, kind](int i) {
        model_.SetThresholdField(QStringLiteral("Threshold_type_code"), kind->itemData(i));
    });
    connect(value, &QLineEdit::textEdited, this, [this](const QString& t) {
        double d = 0;
        // Text that ParseDecimal rejects is not stored, so a half-typed value leaves the model
        // unchanged.
        if (ParseDecimal(t, &d))
            model_.SetThresholdField(QStringLiteral("Threshold_value"), d);
    });
    after([this, measure, value, kind] {
        measure->setCurrentIndex(measure->findData(model_.ThresholdValue(QStringLiteral("Measure_type_code")).toInt()));
        kind->setCurrentIndex(kind->findData(model_.ThresholdValue(QStringLiteral("Threshold_type_code")).toInt()));
        const QVariant v = model_.ThresholdValue(QStringLiteral("Threshold_value"));
        double shown = 0;
        // While the user types, text that parses to the stored value is kept as typed (for example
        // "2.50" while the model holds 2.5). Otherwise it is rewritten in the shortest decimal
        // form, or emptied for a null value.
        if (!value->hasFocus() || !ParseDecimal(value->text(), &shown) || shown != v.toDouble())
            setTextIfDifferent(value, v.isNull() ? QString() : ShortestDecimalText(v.toDouble()));
    });
    return buildPageShell(EvsPage::Thresholds, settings);
}

QWidget* EventSettingsWindow::buildTasksPage()
{
    auto* settings = new QWidget;
    auto* v = new QVBoxLayout(settings);
    v->addWidget(new QLabel(Msg("labEvsTaskName")));
    v->addWidget(taskText(QStringLiteral("Task_name")));
    v->addWidget(new QLabel(Msg("labEvsTaskType")));
    auto* type = new QComboBox;
    type->setMaxVisibleItems(20);
    for (const auto& [code, text] : model_.TaskTypeChoices())
        type->addItem(text, code);
    v->addWidget(type);
    connect(type, &QComboBox::activated, this, [this, type](int i) {
        model_.SetTaskField(QStringLiteral("Task_type_code"), type->itemData(i));
        // Reselecting the task lets the model switch to the sub-page that matches the new type.
        model_.SetCurrentTask(model_.CurrentTask());
    });
    after([this, type] {
        const QVariant code = model_.TaskValue(QStringLiteral("Task_type_code"));
        // A null type code leaves no item selected; a code that is not in the list does the same
        // through findData's -1.
        type->setCurrentIndex(code.isNull() ? -1 : type->findData(code.toInt()));
    });

    taskPages_ = new QStackedWidget;
    taskPages_->addWidget(new QWidget); // None
    // Used for both the mail and the SMS page; each copy has its own destination and text widgets
    // bound to the same task fields.
    auto messagePage = [this](const char* destKey, const char* noteKey) {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(new QLabel(Msg(destKey)));
        l->addWidget(taskText(QStringLiteral("Message_destination")));
        l->addWidget(new QLabel(Msg("labEvsMessageText")));
        auto* text = new QPlainTextEdit;
        connect(text, &QPlainTextEdit::textChanged, this, [this, text] {
            if (refreshing_)
                return;
            QString t = text->toPlainText();
            // The text is cut to 4000 characters and the editor is refilled. That setPlainText
            // emits textChanged again, and the nested call, now at the limit, stores the cut text
            // before this one stores it too.
            if (t.size() > 4000) {
                t.truncate(4000);
                text->setPlainText(t);
            }
            model_.SetTaskField(QStringLiteral("Message_text"), t);
        });
        after([this, text] {
            const QString t = variantText(model_.TaskValue(QStringLiteral("Message_text")));
            if (text->toPlainText() != t)
                text->setPlainText(t);
        });
        l->addWidget(text, 1);
        l->addWidget(note(noteKey));
        return w;
    };
    taskPages_->addWidget(messagePage("labEvsMailAddresses", "labEvsMailNote"));
    taskPages_->addWidget(messagePage("labEvsPhone", "labEvsSmsNote"));
    auto checkPage = [this](const char* key, bool relays) {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(new QLabel(Msg(key)));
        auto* list = new QListWidget;
        l->addWidget(list, 1);
        // The row is the relay or event index, as fillChecks builds the items in name order.
        connect(list, &QListWidget::itemChanged, this, [this, list, relays](QListWidgetItem* item) {
            if (refreshing_)
                return;
            const bool on = item->checkState() == Qt::Checked;
            if (relays)
                model_.SetRelayChecked(list->row(item), on);
            else
                model_.SetEventChecked(list->row(item), on);
        });
        after([this, list, relays] {
            if (relays)
                fillChecks(list, model_.RelayNames(), [this](int i) { return model_.RelayChecked(i); });
            else
                fillChecks(list, model_.EventNames(), [this](int i) { return model_.EventChecked(i); });
        });
        return w;
    };
    taskPages_->addWidget(checkPage("labEvsChooseRelays", true));
    taskPages_->addWidget(checkPage("labEvsChooseEvents", false));
    {
        auto* w = new QWidget;
        auto* g = new QGridLayout(w);
        g->setContentsMargins(0, 0, 0, 0);
        g->addWidget(new QLabel(Msg("labEvsMailAddresses")), 0, 0, 1, 3);
        g->addWidget(taskText(QStringLiteral("Message_destination")), 1, 0, 1, 3);
        g->addWidget(new QLabel(Msg("labEvsReportHours")), 2, 0);
        auto* hours = new QSpinBox;
        // A null or zero stored value reads as 0 and is shown as 1 by the range; the valueChanged
        // from that clamp comes during refresh and is not written back.
        hours->setRange(1, 24);
        connect(hours, &QSpinBox::valueChanged, this, [this](int n) {
            if (!refreshing_)
                model_.SetTaskField(QStringLiteral("report_data_count"), n);
        });
        after([this, hours] { hours->setValue(model_.TaskValue(QStringLiteral("report_data_count")).toInt()); });
        g->addWidget(hours, 2, 1);
        auto* test = new QPushButton(Msg("labEvsTest"));
        // The test is started by the model for the current task.
        connect(test, &QPushButton::clicked, this, [this] { model_.TestReport(); });
        g->addWidget(test, 2, 2, Qt::AlignLeft);
        g->setRowStretch(3, 1);
        g->setColumnStretch(2, 1);
        taskPages_->addWidget(w);
    }
    {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(note("labEvsExecCmd"));
        l->addWidget(taskText(QStringLiteral("exec_cmd")));
        l->addWidget(note("labEvsExecParams"));
        l->addWidget(taskText(QStringLiteral("exec_params")));
        l->addStretch();
        taskPages_->addWidget(w);
    }
    v->addWidget(taskPages_, 1);
    // The shown sub-page follows the model's sub-page through taskStackIndex.
    after([this] { taskPages_->setCurrentIndex(taskStackIndex(model_.SubPage())); });
    return buildPageShell(EvsPage::Tasks, settings);
}

void EventSettingsWindow::refresh()
{
    // A refresh asked for while one is running, for example by a grid reset during a refresher, is
    // dropped; the outer pass is already writing every widget.
    if (refreshing_)
        return;
    refreshing_ = true;
    // Runs every refresher in the order the widgets were built, with refreshing_ set so the
    // widgets' own signals do not write back into the model.
    for (const auto& r : refreshers_)
        r();
    refreshing_ = false;
}

void RunEventSettingsWindow(EventSettingsServices services, QWidget* parent)
{
    // The wait cursor covers the model's FormCreate and the building of all pages, and is removed
    // before the dialog runs.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Declared before the window, so it is destroyed after it; the window and its time window and
    // selector lambdas hold references into it.
    EventSettingsModel model(std::move(services));
    EventSettingsWindow window(model, parent);
    QApplication::restoreOverrideCursor();
    window.exec();
}

} // namespace cvx
