/*
 * Builds the graph set-up dialog and keeps it in step with GraphSetupModel. Each user action
 * follows one path: takeFields copies the name, start, end and step into the model, a model method
 * runs, then refresh rewrites every control from the model. While refresh runs, refreshing_ is
 * set, so the signals fired by its own setText, setChecked and setCurrentRow calls are ignored
 * instead of feeding back into the model. RunGraphSetupDialog runs the dialog modally and returns
 * the model's result only on accept.
 */
#include "graph_setup_dialog.h"

#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "ui/models/graph_setup.h"
#include "ui/models/main_window_model.h"

#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace cvx {

namespace {

using List = GraphSetupModel::List;

// Turns the 0/1 index used by the check-list loop into a model list: 0 means sensors, and any
// other value means measure types.
List listOf(int which) { return which == 0 ? List::Sensors : List::Types; }

// Both the start and end editors come from here, so they share one display format and the calendar
// popup.
QDateTimeEdit* dateTimeEdit()
{
    auto* e = new QDateTimeEdit;
    e->setDisplayFormat(QStringLiteral("yyyy.MM.dd. HH:mm:ss"));
    e->setCalendarPopup(true);
    return e;
}

} // namespace

GraphSetupDialog::GraphSetupDialog(GraphSetupModel& model, QWidget* parent) : QDialog(parent), model_(model)
{
    setObjectName(QStringLiteral("TfGrafikonBeallitas"));
    setWindowTitle(Msg("labGrSetupCaption"));

    // Saved graphs.
    auto* savedBox = new QGroupBox(Msg("labGrSaved"));
    saved_ = new QListWidget;
    saved_->setObjectName(QStringLiteral("lbSavedGraphs"));
    auto* newB = new QPushButton(Msg("labGrNew"));
    auto* saveB = new QPushButton(Msg("labGrSave"));
    auto* deleteB = new QPushButton(Msg("labGrDelete"));
    newB->setObjectName(QStringLiteral("buttNew"));
    saveB->setObjectName(QStringLiteral("buttSave"));
    deleteB->setObjectName(QStringLiteral("buttDelete"));
    auto* savedButtons = new QHBoxLayout;
    savedButtons->addWidget(newB);
    savedButtons->addWidget(saveB);
    savedButtons->addWidget(deleteB);
    auto* savedLayout = new QVBoxLayout(savedBox);
    savedLayout->addWidget(saved_);
    savedLayout->addLayout(savedButtons);

    // Name, range, step, kind.
    auto* fields = new QGridLayout;
    name_ = new QLineEdit;
    name_->setMaxLength(50);
    first_ = new QLabel;
    last_ = new QLabel;
    start_ = dateTimeEdit();
    end_ = dateTimeEdit();
    step_ = new QSpinBox;
    // A QSpinBox clamps setValue to this range, so a model step outside 1 to 1000000 shows up
    // clamped, and takeFields then writes the clamped value back.
    step_->setRange(1, 1000000);
    int row = 0;
    fields->addWidget(new QLabel(Msg("labGrName")), row, 0);
    fields->addWidget(name_, row++, 1);
    fields->addWidget(new QLabel(Msg("labGrFirstStored")), row, 0);
    fields->addWidget(first_, row++, 1);
    fields->addWidget(new QLabel(Msg("labGrLastStored")), row, 0);
    fields->addWidget(last_, row++, 1);
    auto* startLabel = new QLabel(Msg("labGrStart"));
    startLabel->setBuddy(start_);
    fields->addWidget(startLabel, row, 0);
    fields->addWidget(start_, row++, 1);
    endLabel_ = new QLabel(Msg("labGrEnd"));
    endLabel_->setBuddy(end_);
    fields->addWidget(endLabel_, row, 0);
    fields->addWidget(end_, row++, 1);
    auto* stepLabel = new QLabel(Msg("labGrStep"));
    stepLabel->setWordWrap(true);
    fields->addWidget(stepLabel, row, 0);
    fields->addWidget(step_, row++, 1);
    auto* kindBox = new QGroupBox(Msg("labGrType"));
    growing_ = new QRadioButton(Msg("labGrGrowing"));
    static_ = new QRadioButton(Msg("labGrStatic"));
    auto* kindLayout = new QVBoxLayout(kindBox);
    kindLayout->addWidget(growing_);
    kindLayout->addWidget(static_);
    recount_ = new QPushButton(Msg("labGrRecount"));
    recount_->setObjectName(QStringLiteral("buttRecount"));
    rowCount_ = new QLabel;
    rowCount_->setObjectName(QStringLiteral("labRowCount"));
    auto* countRow = new QHBoxLayout;
    auto* countLabel = new QLabel(Msg("labGrRowCount"));
    countLabel->setWordWrap(true);
    countRow->addWidget(countLabel, 1);
    countRow->addWidget(rowCount_);
    countRow->addWidget(recount_);
    auto* middle = new QVBoxLayout;
    middle->addLayout(fields);
    middle->addWidget(kindBox);
    middle->addLayout(countRow);
    middle->addStretch(1);

    // The two check lists.
    auto* lists = new QVBoxLayout;
    // Both check lists are built in one loop. The captured `which` later picks the matching model
    // list through listOf.
    for (int which = 0; which < 2; ++which) {
        auto* box = new QGroupBox(Msg(which == 0 ? "labGrSensors" : "labGrTypes"));
        QListWidget* list = makeCheckList();
        (which == 0 ? sensors_ : types_) = list;
        list->setObjectName(which == 0 ? QStringLiteral("clbSensors") : QStringLiteral("clbMeasureTypes"));
        auto* none = new QPushButton(Msg("labGrUncheckAll"));
        auto* all = new QPushButton(Msg("labGrCheckAll"));
        none->setObjectName(which == 0 ? QStringLiteral("buttUncheckSensors") : QStringLiteral("buttUncheckTypes"));
        all->setObjectName(which == 0 ? QStringLiteral("buttCheckSensors") : QStringLiteral("buttCheckTypes"));
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(none);
        buttons->addWidget(all);
        auto* l = new QVBoxLayout(box);
        l->addWidget(list);
        l->addLayout(buttons);
        lists->addWidget(box);
        connect(list, &QListWidget::itemChanged, this,
                [this, list, which](QListWidgetItem* item) { checkChanged(list, which, item); });
        connect(none, &QPushButton::clicked, this, [this, list, which] {
            // The list's current row goes to the model as well; it is -1 when no row is current.
            model_.UncheckAll(listOf(which), list->currentRow());
            refresh();
        });
        connect(all, &QPushButton::clicked, this, [this, which] {
            model_.CheckAll(listOf(which));
            refresh();
        });
    }

    auto* top = new QHBoxLayout;
    top->addWidget(savedBox, 2);
    top->addLayout(middle, 3);
    top->addLayout(lists, 3);

    open_ = new QPushButton(Msg("labGrOpen"));
    open_->setObjectName(QStringLiteral("buttOpen"));
    open_->setDefault(true);
    auto* exit = new QPushButton(Msg("labGrExit"));
    exit->setObjectName(QStringLiteral("buttExit"));
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(open_);
    bottom->addWidget(exit);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(bottom);

    // refresh clears and refills this list, which fires currentRowChanged. The refreshing_ check
    // stops that from reselecting a graph, and r < 0 skips the -1 sent when the list is empty or
    // nothing is current.
    connect(saved_, &QListWidget::currentRowChanged, this, [this](int r) {
        if (refreshing_ || r < 0)
            return;
        model_.Select(r);
        refresh();
    });
    connect(newB, &QPushButton::clicked, this, [this] {
        // Copies the on-screen values into the model first, so New and Save see them.
        takeFields();
        model_.New();
        refresh();
    });
    connect(saveB, &QPushButton::clicked, this, [this] {
        takeFields();
        model_.Save();
        refresh();
    });
    connect(deleteB, &QPushButton::clicked, this, [this] {
        // No takeFields here: deleting acts on the selected graph alone.
        model_.Delete();
        refresh();
    });
    // One handler serves all four value editors. The name edit uses textEdited, which Qt fires
    // only for user edits, so refresh's setText never triggers it.
    auto changed = [this] {
        if (refreshing_)
            return;
        takeFields();
        model_.Changed();
        refresh();
    };
    connect(name_, &QLineEdit::textEdited, this, changed);
    connect(start_, &QDateTimeEdit::dateTimeChanged, this, changed);
    connect(end_, &QDateTimeEdit::dateTimeChanged, this, changed);
    // qOverload picks the int form of valueChanged for the connection.
    connect(step_, qOverload<int>(&QSpinBox::valueChanged), this, changed);
    // Only growing_ is connected. Both radio buttons share kindBox as parent, so they are
    // auto-exclusive: picking static_ toggles growing_ off and SetGrowing(false) runs.
    connect(growing_, &QRadioButton::toggled, this, [this](bool on) {
        if (refreshing_)
            return;
        takeFields();
        model_.SetGrowing(on);
        refresh();
    });
    connect(recount_, &QPushButton::clicked, this, [this] {
        takeFields();
        model_.Recount();
        refresh();
    });
    connect(open_, &QPushButton::clicked, this, [this] {
        takeFields();
        // CanOpen is checked after taking the on-screen values. If it fails, the dialog just stays
        // open.
        if (model_.CanOpen())
            accept();
    });
    connect(exit, &QPushButton::clicked, this, &QDialog::reject);
    // Fills every control from the model before the dialog is first shown.
    refresh();
    resize(1080, 560);
}

QListWidget* GraphSetupDialog::makeCheckList()
{
    auto* list = new QListWidget;
    list->setMinimumHeight(140);
    return list;
}

void GraphSetupDialog::fillCheckList(QListWidget* list, int which)
{
    const auto& items = model_.Items(listOf(which));
    // Items are rebuilt only when the count differs from the model's. With 5 items on both sides
    // only the check states are rewritten, so the existing items and their text are kept.
    if (list->count() != int(items.size())) {
        list->clear();
        for (const GraphCheckItem& i : items) {
            auto* item = new QListWidgetItem(i.text, list);
            // ItemIsEditable is left out, so the user can tick an item but not rename it.
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        }
    }
    for (int r = 0; r < list->count(); ++r)
        list->item(r)->setCheckState(items[size_t(r)].checked ? Qt::Checked : Qt::Unchecked);
}

void GraphSetupDialog::checkChanged(QListWidget* list, int which, QListWidgetItem* item)
{
    if (refreshing_)
        return;
    // The row in the widget is used as the index into the model list, which relies on
    // fillCheckList keeping both in the same order.
    model_.SetChecked(listOf(which), list->row(item), item->checkState() == Qt::Checked);
    refresh();
}

void GraphSetupDialog::takeFields()
{
    // Only these four values are copied. The kind and the check states reach the model through
    // their own calls.
    model_.name = name_->text();
    model_.start = start_->dateTime();
    model_.end = end_->dateTime();
    model_.step = step_->value();
}

void GraphSetupDialog::refresh()
{
    refreshing_ = true;
    saved_->clear();
    for (const TGraphProperties& d : model_.Saved())
        saved_->addItem(d.Nev);
    // Re-marks the model's selected graph after the list has been refilled.
    saved_->setCurrentRow(model_.Selected());
    fillCheckList(sensors_, 0);
    fillCheckList(types_, 1);
    // Comparing first avoids setText, which would move the cursor to the end while the user is
    // typing in the field.
    if (name_->text() != model_.name)
        name_->setText(model_.name);
    first_->setText(FormatDateTimeText(model_.FirstStored()));
    last_->setText(FormatDateTimeText(model_.LastStored()));
    start_->setDateTime(model_.start);
    end_->setDateTime(model_.end);
    end_->setVisible(model_.EndVisible());
    endLabel_->setVisible(model_.EndVisible());
    step_->setValue(model_.step);
    growing_->setChecked(model_.Growing());
    static_->setChecked(!model_.Growing());
    recount_->setEnabled(model_.RecountEnabled());
    // A negative row count means there is no count to show, so "-" is displayed instead.
    rowCount_->setText(model_.RowCount() < 0 ? QStringLiteral("-") : QString::number(model_.RowCount()));
    open_->setEnabled(model_.CanOpen());
    refreshing_ = false;
}

std::optional<TGraphProperties> RunGraphSetupDialog(GraphSetupModel& model, QWidget* parent)
{
    ModalGuard modal;
    GraphSetupDialog dialog(model, parent);
    // The dialog lives on the stack, and the result is read from the model only after acceptance;
    // rejecting or closing returns nothing.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return model.Result();
}

} // namespace cvx
