#include "sensor_monitor_window.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "ui/models/sensor_monitor.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

namespace cvx {

namespace {

// The download column as a bar; every other cell as the model paints it.
class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        p->fillRect(option.rect, index.data(Qt::BackgroundRole).value<QColor>());
        const int percent = qBound(0, index.data().toInt(), 100);
        QRect bar = option.rect.adjusted(2, 3, -2, -3);
        p->setPen(QColor(120, 120, 120));
        p->drawRect(bar);
        bar.setWidth(bar.width() * percent / 100);
        p->fillRect(bar.adjusted(1, 1, 0, 0), QColor(80, 160, 80));
        p->setPen(index.data(Qt::ForegroundRole).value<QColor>());
        p->drawText(option.rect, Qt::AlignCenter, QStringLiteral("%1 %").arg(percent));
    }
};

} // namespace

SensorMonitorWindow::SensorMonitorWindow(ProbeLists& lists, TimeService& time, QWidget* parent)
    : QWidget(parent),
      model_(std::make_unique<SensorMonitorModel>(lists)),
      proxy_(std::make_unique<SensorMonitorProxy>())
{
    setObjectName(QStringLiteral("SensorMonitor"));
    proxy_->setSourceModel(model_.get());
    filterTimer_ = time.createTimer([this] { ApplyFilter(); });
    filterTimer_->setSingleShot(true);
    filterTimer_->setInterval(FilterDelayMs);

    filterLabel_ = new QLabel;
    filterLabel_->setWordWrap(true);
    filter_ = new QLineEdit;
    filter_->setObjectName(QStringLiteral("RowFilter"));
    filter_->setClearButtonEnabled(true);
    activeOnly_ = new QCheckBox;
    reachableOnly_ = new QCheckBox;
    inverse_ = new QCheckBox;
    auto* boxes = new QHBoxLayout;
    boxes->addWidget(activeOnly_);
    boxes->addWidget(reachableOnly_);
    boxes->addWidget(inverse_);
    boxes->addStretch(1);

    grid_ = new QTableView;
    grid_->setObjectName(QStringLiteral("MonitorGrid"));
    grid_->setModel(proxy_.get());
    grid_->setSortingEnabled(true);
    grid_->sortByColumn(-1, Qt::AscendingOrder);
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->setWordWrap(false);
    grid_->horizontalHeader()->setSectionsMovable(true);
    grid_->horizontalHeader()->setHighlightSections(false);
    // Every header in the monitor's colour, whatever the style paints.
    grid_->horizontalHeader()->setStyleSheet(
        QStringLiteral("QHeaderView::section { background-color: %1; padding: 1px 2px; border: 1px solid #a0a0b0; }")
            .arg(MonitorHeaderColor().name()));
    // Thousands of rows: one fixed height, no measuring of contents.
    grid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    grid_->verticalHeader()->hide();
    grid_->setItemDelegateForColumn(monitor_col::Progress, new ProgressDelegate(grid_));
    const auto& cols = MonitorColumns();
    for (int c = 0; c < int(cols.size()); ++c)
        grid_->setColumnWidth(c, cols[c].width);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(filterLabel_);
    layout->addWidget(filter_);
    layout->addLayout(boxes);
    layout->addWidget(grid_, 1);

    connect(filter_, &QLineEdit::textChanged, this, [this] { filterEdited(); });
    for (QCheckBox* b : {activeOnly_, reachableOnly_, inverse_})
        connect(b, &QCheckBox::toggled, this, [this] { filterEdited(); });
    retranslate();
    resize(900, 420);
}

SensorMonitorWindow::~SensorMonitorWindow() = default;

void SensorMonitorWindow::retranslate()
{
    filterLabel_->setText(Msg("labMonFilterCaption"));
    activeOnly_->setText(Msg("labMonActiveOnly"));
    reachableOnly_->setText(Msg("labMonReachableOnly"));
    inverse_->setText(Msg("labMonInverseFilter"));
}

void SensorMonitorWindow::BuildColumns()
{
    retranslate();
    model_->BuildColumns();
    ApplyFilter();
}

void SensorMonitorWindow::SensorChanged(const TProbe& sensor) { model_->UpdateSensor(sensor); }

void SensorMonitorWindow::filterEdited() { filterTimer_->start(); }

void SensorMonitorWindow::ApplyFilter()
{
    filterTimer_->stop();
    grid_->setUpdatesEnabled(false);
    proxy_->SetFilter({filter_->text(), activeOnly_->isChecked(), reachableOnly_->isChecked(), inverse_->isChecked()});
    if (proxy_->rowCount() > 0)
        grid_->selectRow(0);
    grid_->setUpdatesEnabled(true);
}

} // namespace cvx
