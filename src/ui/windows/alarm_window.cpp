/*
 * Builds the alarm window on AlarmWindowModel: a tab of active alarms, a history tab with filters
 * and paging, and under a splitter the timeline of the row current in the visible tab. Buttons for
 * acknowledge, shelve, standard comments, purge and export gather input through dialogs, hand it
 * to the model and show any error text it returns. Most of those actions call followRole first, so
 * buttons follow the model's permissions at that moment. The askComment, confirmPurge and askShelf
 * hooks, when set, replace the built-in dialogs. A SystemAlarmSound owned by the window goes to
 * the model unless the services already bring a sound.
 */
#include "alarm_window.h"
#include "date_time_picker.h"

#include "platform/sound_player.h"
#include "shell/catalogue.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace cvx {

namespace {

// Shared setup of the active and history tables: whole rows selected, read-only cells, no row
// numbers.
QTableView* newTable(QAbstractItemModel* model, QWidget* parent)
{
    auto* t = new QTableView(parent);
    // A dozen columns of times, names and comments: read by scrolling sideways.
    t->setProperty("scrollsSideways", true);
    t->setModel(model);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Several rows may be selected, so SelectedIds can hand a batch to acknowledge or shelve in
    // one go.
    t->setSelectionMode(QAbstractItemView::ExtendedSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->verticalHeader()->hide();
    // Columns as wide as their headers and texts, in either language.
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The comment comes last: stretched it would be squeezed to the least width when the
    // other columns fill the window; sized to its text it scrolls instead.
    t->horizontalHeader()->setStretchLastSection(false);
    // Widths from the first rows only: measuring every row of a long list costs seconds.
    t->horizontalHeader()->setResizeContentsPrecision(200);
    return t;
}

// The event's sound file through this computer's player, or the beep.
class SystemAlarmSound final : public AlarmSound {
public:
    bool PlayFile(const QString& path) override
    {
        // The player is made on the first play, so a window that never sounds never creates one.
        if (!player_)
            player_ = createSystemSoundPlayer();
        // While a sound is still playing a new request returns true without starting another;
        // otherwise the result of play is returned.
        return player_->isPlaying() || player_->play(path, nullptr);
    }
    void Beep() override { QApplication::beep(); }

private:
    std::unique_ptr<SoundPlayer> player_;
};

AlarmWindowModel::Services withSound(AlarmWindowModel::Services s, AlarmSound* sound)
{
    // A sound already in the services wins; the window's own player is only a fallback.
    if (!s.sound)
        s.sound = sound;
    return s;
}

} // namespace

AlarmWindow::AlarmWindow(AlarmWindowModel::Services services, QWidget* parent)
    : QDialog(parent), sound_(std::make_unique<SystemAlarmSound>()), model_(withSound(std::move(services), sound_.get()), this)
{
    setObjectName(QStringLiteral("AlarmWindow"));
    setWindowTitle(Msg("labAlarmsCaption"));
    resize(1100, 680);

    pages_ = new QTabWidget(this);
    activeTable_ = newTable(&model_.Active(), this);
    activeTable_->setObjectName(QStringLiteral("tblActiveAlarms"));
    pages_->addTab(activeTable_, Msg("labAlarmsActiveTab"));

    auto* history = new QWidget(this);
    auto* filters = new QGridLayout;
    useFrom_ = new QCheckBox(Msg("labAlarmFrom"), history);
    from_ = new QDateTimeEdit(history);
    SetUpDateTimePicker(*from_);
    useTo_ = new QCheckBox(Msg("labAlarmTo"), history);
    to_ = new QDateTimeEdit(history);
    SetUpDateTimePicker(*to_);
    // Default period of the date filters, from a week ago to tomorrow; it only counts when the
    // matching box is checked.
    const QDateTime now = QDateTime::currentDateTime();
    from_->setDateTime(now.addDays(-7));
    to_->setDateTime(now.addDays(1));
    event_ = new QComboBox(history);
    event_->setObjectName(QStringLiteral("cbAlarmEvent"));
    // The first entry means any; its data 0 is passed to the filter as no event, and the same
    // holds for sensors.
    event_->addItem(Msg("labAlarmAny"), 0);
    for (const auto& [id, name] : model_.Events())
        event_->addItem(name, id);
    sensor_ = new QComboBox(history);
    sensor_->addItem(Msg("labAlarmAny"), 0);
    for (const auto& [id, name] : model_.Sensors())
        sensor_->addItem(name, id);
    state_ = new QComboBox(history);
    state_->setObjectName(QStringLiteral("cbAlarmState"));
    // Any has -1 here because ApplyFilter leaves the state unset only for negative values.
    state_->addItem(Msg("labAlarmAny"), -1);
    for (AlarmState s : {AlarmState::Active, AlarmState::Acknowledged, AlarmState::Cleared, AlarmState::Closed})
        state_->addItem(AlarmRowsModel::StateText(s), int(s));
    ackUser_ = new QComboBox(history);
    // An empty string stands for any user in the filter.
    ackUser_->addItem(Msg("labAlarmAny"), QString());
    for (const QString& u : model_.AckUsers())
        ackUser_->addItem(u, u);
    auto* apply = new QPushButton(Msg("labAlarmFilter"), history);
    filters->addWidget(useFrom_, 0, 0);
    filters->addWidget(from_, 0, 1);
    filters->addWidget(useTo_, 0, 2);
    filters->addWidget(to_, 0, 3);
    filters->addWidget(new QLabel(Msg("labAlarmEvent"), history), 0, 4);
    filters->addWidget(event_, 0, 5);
    filters->addWidget(new QLabel(Msg("labAlarmSensor"), history), 1, 0);
    filters->addWidget(sensor_, 1, 1);
    filters->addWidget(new QLabel(Msg("labAlarmState"), history), 1, 2);
    filters->addWidget(state_, 1, 3);
    filters->addWidget(new QLabel(Msg("labAlarmAckUser"), history), 1, 4);
    filters->addWidget(ackUser_, 1, 5);
    filters->addWidget(apply, 1, 6);
    // Column 5, the event and user boxes, takes the spare width.
    filters->setColumnStretch(5, 1);
    historyTable_ = newTable(&model_.History(), history);
    historyTable_->setObjectName(QStringLiteral("tblAlarmHistory"));
    auto* pager = new QHBoxLayout;
    prev_ = new QPushButton(Msg("labAlarmPrevPage"), history);
    next_ = new QPushButton(Msg("labAlarmNextPage"), history);
    page_ = new QLabel(history);
    pager->addWidget(prev_);
    pager->addWidget(page_, 1);
    pager->addWidget(next_);
    auto* hl = new QVBoxLayout(history);
    hl->addLayout(filters);
    hl->addWidget(historyTable_, 1);
    hl->addLayout(pager);
    pages_->addTab(history, Msg("labAlarmsHistoryTab"));

    timelineBox_ = new QGroupBox(Msg("labAlarmTimeline"), this);
    timelineTable_ = new QTableView(timelineBox_);
    timelineTable_->setObjectName(QStringLiteral("tblAlarmTimeline"));
    timelineTable_->setModel(&model_.Timeline());
    timelineTable_->setSelectionMode(QAbstractItemView::NoSelection);
    timelineTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    timelineTable_->verticalHeader()->hide();
    timelineTable_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    timelineTable_->horizontalHeader()->setStretchLastSection(true);
    timelineNone_ = new QLabel(Msg("labAlarmTimelineNone"), timelineBox_);
    auto* tl = new QVBoxLayout(timelineBox_);
    tl->addWidget(timelineNone_);
    tl->addWidget(timelineTable_, 1);
    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(pages_);
    split->addWidget(timelineBox_);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    split->setChildrenCollapsible(false);
    // Room for an alarm's usual story (half a dozen lines) without scrolling.
    timelineTable_->verticalHeader()->setDefaultSectionSize(timelineTable_->fontMetrics().height() + 6);
    // The lower pane is sized to the header, seven rows and 40 pixels of margin; for example a 24
    // pixel header and 22 pixel rows give 24 + 154 + 40 = 218 against 360 for the tabs.
    split->setSizes({360, timelineTable_->horizontalHeader()->sizeHint().height()
                              + 7 * timelineTable_->verticalHeader()->defaultSectionSize() + 40});

    ack_ = new QPushButton(Msg("labAlarmAcknowledge"), this);
    ack_->setObjectName(QStringLiteral("buttAlarmAck"));
    shelve_ = new QPushButton(Msg("labAlarmShelve"), this);
    shelve_->setObjectName(QStringLiteral("buttAlarmShelve"));
    comments_ = new QPushButton(Msg("labAlarmComments"), this);
    export_ = new QPushButton(Msg("labAlarmExport"), this);
    purge_ = new QPushButton(Msg("labAlarmPurge"), this);
    purge_->setObjectName(QStringLiteral("buttAlarmPurge"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(ack_);
    buttons->addWidget(shelve_);
    buttons->addWidget(comments_);
    buttons->addStretch(1);
    buttons->addWidget(purge_);
    buttons->addWidget(export_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(split, 1);
    layout->addLayout(buttons);

    connect(apply, &QPushButton::clicked, this, &AlarmWindow::ApplyFilter);
    // Paging only moves the page number; showPage disables the buttons at either end so the page
    // stays in range.
    connect(prev_, &QPushButton::clicked, this, [this] { model_.SetHistoryPage(model_.HistoryPage() - 1); });
    connect(next_, &QPushButton::clicked, this, [this] { model_.SetHistoryPage(model_.HistoryPage() + 1); });
    // Every history change refreshes the page label and the paging buttons.
    connect(&model_, &AlarmWindowModel::historyChanged, this, &AlarmWindow::showPage);
    connect(ack_, &QPushButton::clicked, this, &AlarmWindow::acknowledge);
    connect(shelve_, &QPushButton::clicked, this, &AlarmWindow::shelveSelected);
    for (QTableView* t : {activeTable_, historyTable_}) {
        connect(t->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &AlarmWindow::followSelection);
        // A list read again keeps no current row: the timeline then shows nothing.
        connect(t->model(), &QAbstractItemModel::modelReset, this, &AlarmWindow::followSelection);
    }
    connect(pages_, &QTabWidget::currentChanged, this, &AlarmWindow::followSelection);
    connect(comments_, &QPushButton::clicked, this, &AlarmWindow::editComments);
    connect(export_, &QPushButton::clicked, this, &AlarmWindow::exportHistory);
    connect(purge_, &QPushButton::clicked, this, &AlarmWindow::PurgePeriod);
    // Export and purge act on the history tab (index 1) only; they start disabled because the
    // window opens on the active tab.
    connect(pages_, &QTabWidget::currentChanged, this, [this] {
        export_->setEnabled(pages_->currentIndex() == 1);
        purge_->setEnabled(pages_->currentIndex() == 1);
    });
    export_->setEnabled(false);
    purge_->setEnabled(false);
    // Sets the initial page label, role-dependent buttons and timeline before the window is first
    // shown.
    showPage();
    followRole();
    followSelection();
}

AlarmWindow::~AlarmWindow() = default;

void AlarmWindow::followSelection()
{
    // The timeline follows the current row of whichever tab is visible.
    const QTableView* t = pages_->currentIndex() == 0 ? activeTable_ : historyTable_;
    const QModelIndex current = t->selectionModel()->currentIndex();
    // The alarm id is the UserRole data of column 0 in the current row; with no current row it is
    // 0.
    const qint64 id = current.isValid() ? current.siblingAtColumn(0).data(Qt::UserRole).toLongLong() : 0;
    // The timeline is read again only when the alarm changes, so moving within the same row costs
    // no query.
    if (id != model_.TimelineAlarm())
        model_.ShowTimeline(id);
    // For id 0 the "none" label replaces the empty table.
    timelineNone_->setVisible(id == 0);
    timelineTable_->setVisible(id != 0);
}

void AlarmWindow::followRole()
{
    ack_->setEnabled(model_.CanAcknowledge());
    shelve_->setEnabled(model_.CanShelve());
    comments_->setVisible(model_.CanEditAckComments());
    purge_->setVisible(model_.CanPurge());
}

void AlarmWindow::PurgePeriod()
{
    followRole();
    // Filter widgets are applied first, so the purge uses exactly the period shown even if Filter
    // was not pressed.
    ApplyFilter();
    const AlarmFilter& f = model_.Filter();
    // Both ends must be set: a purge only runs over a bounded period.
    if (!f.fromUtc.isValid() || !f.toUtc.isValid()) {
        QMessageBox::information(this, windowTitle(), Msg("errAlarmPurgeNeedsPeriod"));
        return;
    }
    const int n = model_.PurgeCount(f.fromUtc, f.toUtc);
    if (n == 0) {
        QMessageBox::information(this, windowTitle(), Msg("msgAlarmPurgeNothing"));
        return;
    }
    // The confirmPurge hook decides when set; otherwise a Yes/No question with the count.
    const bool sure = confirmPurge ? confirmPurge(n)
                                   : QMessageBox::question(this, windowTitle(), Fmt("msgAlarmPurgeConfirm", n))
                                       == QMessageBox::Yes;
    if (!sure)
        return;
    const QString error = model_.Purge(f.fromUtc, f.toUtc);
    if (!error.isEmpty())
        QMessageBox::warning(this, windowTitle(), error);
}

void AlarmWindow::showPage()
{
    // The page is shown counted from 1; for example page 0 of 3 shows 1, disables previous and
    // enables next since 0 + 1 < 3.
    page_->setText(Fmt("labAlarmPageOf", model_.HistoryPage() + 1, model_.HistoryPages(), model_.HistoryTotal()));
    prev_->setEnabled(model_.HistoryPage() > 0);
    next_->setEnabled(model_.HistoryPage() + 1 < model_.HistoryPages());
}

void AlarmWindow::ApplyFilter()
{
    AlarmFilter f;
    // An unchecked box leaves the bound invalid; checked values are local times converted to UTC.
    if (useFrom_->isChecked())
        f.fromUtc = from_->dateTime().toUTC();
    if (useTo_->isChecked())
        f.toUtc = to_->dateTime().toUTC();
    f.eventId = event_->currentData().toInt();
    f.sensorId = sensor_->currentData().toInt();
    const int s = state_->currentData().toInt();
    // Any (-1) leaves the state unset.
    if (s >= 0)
        f.state = AlarmState(s);
    f.ackUser = ackUser_->currentData().toString();
    model_.SetFilter(f);
}

QList<qint64> AlarmWindow::SelectedIds() const
{
    const QTableView* t = pages_->currentIndex() == 0 ? activeTable_ : historyTable_;
    QList<qint64> ids;
    // selectedRows returns column 0 of each fully selected row, whose UserRole data is the alarm
    // id.
    for (const QModelIndex& i : t->selectionModel()->selectedRows())
        ids.append(i.data(Qt::UserRole).toLongLong());
    return ids;
}

void AlarmWindow::acknowledge()
{
    followRole();
    const QList<qint64> ids = SelectedIds();
    if (ids.isEmpty()) {
        QMessageBox::information(this, windowTitle(), Msg("errAlarmAckNoneSelected"));
        return;
    }
    acknowledgeIds(ids);
}

void AlarmWindow::AcknowledgeAllWaiting()
{
    followRole();
    // Switches to the active tab; the ids come from the model's waiting list, not from the
    // selection.
    pages_->setCurrentIndex(0);
    const QList<qint64> ids = model_.WaitingForAcknowledgement();
    if (ids.isEmpty()) {
        QMessageBox::information(this, windowTitle(), Msg("errAlarmAckNoneWaiting"));
        return;
    }
    acknowledgeIds(ids);
}

void AlarmWindow::acknowledgeIds(const QList<qint64>& ids)
{
    const QStringList standard = model_.AckComments();
    QString comment;
    // The askComment hook replaces the dialog when set.
    if (askComment) {
        comment = askComment(standard);
    } else {
        bool ok = false;
        // The box is editable, so a free comment can be typed; the first standard comment is
        // preselected.
        comment = QInputDialog::getItem(this, windowTitle(), Msg("labAlarmAckPrompt"), standard, 0, true, &ok);
        if (!ok)
            return;
    }
    // A null comment counts as cancelled; an empty but non-null one still goes to the model.
    if (comment.isNull())
        return;
    const QString error = model_.Acknowledge(ids, comment);
    if (!error.isEmpty())
        QMessageBox::warning(this, windowTitle(), error);
}

std::optional<ShelfRequest> AlarmWindow::askShelfDialog(int maxHours)
{
    QDialog d(this);
    d.setWindowTitle(Msg("labAlarmShelveCaption"));
    auto* one = new QRadioButton(Msg("labAlarmShelveThisAlarm"), &d);
    auto* all = new QRadioButton(Msg("labAlarmShelveWholeEvent"), &d);
    one->setChecked(true);
    auto* reason = new QLineEdit(&d);
    auto* until = new QDateTimeEdit(&d);
    SetUpDateTimePicker(*until);
    const QDateTime now = QDateTime::currentDateTime();
    // The end lies between now and maxHours ahead, one hour ahead by default; for example maxHours
    // 8 allows at most 28800 seconds.
    until->setMinimumDateTime(now);
    until->setMaximumDateTime(now.addSecs(qint64(maxHours) * 3600));
    until->setDateTime(now.addSecs(3600));
    auto* note = new QLabel(Msg("labAlarmShelveNote"), &d);
    note->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
    connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    auto* form = new QFormLayout;
    form->addRow(Msg("labAlarmShelveReason"), reason);
    form->addRow(Fmt("labAlarmShelveUntil", maxHours), until);
    auto* l = new QVBoxLayout(&d);
    l->addWidget(one);
    l->addWidget(all);
    l->addLayout(form);
    l->addWidget(note);
    l->addWidget(buttons);
    // 480 pixels wide, as high as the contents need.
    d.resize(480, d.sizeHint().height());
    if (d.exec() != QDialog::Accepted)
        return std::nullopt;
    // wholeEvent is true when the second radio button was chosen.
    return ShelfRequest{all->isChecked(), until->dateTime().toUTC(), reason->text()};
}

void AlarmWindow::shelveSelected()
{
    followRole();
    const QList<qint64> ids = SelectedIds();
    if (ids.isEmpty()) {
        // The same message as for acknowledging without a selection.
        QMessageBox::information(this, windowTitle(), Msg("errAlarmAckNoneSelected"));
        return;
    }
    const int maxHours = model_.ShelveMaxHours();
    const std::optional<ShelfRequest> r = askShelf ? askShelf(maxHours) : askShelfDialog(maxHours);
    if (!r)
        return;
    const QString error = model_.Shelve(ids, r->wholeEvent, r->untilUtc, r->reason);
    if (!error.isEmpty())
        QMessageBox::warning(this, windowTitle(), error);
}

void AlarmWindow::editComments()
{
    bool ok = false;
    // The standard comments are edited one per line and split back on newlines; empty lines are
    // passed on as they are.
    const QString text = QInputDialog::getMultiLineText(this, windowTitle(), Msg("labAlarmCommentsPrompt"),
                                                        model_.AckComments().join(QLatin1Char('\n')), &ok);
    if (!ok)
        return;
    const QString error = model_.SetAckComments(text.split(QLatin1Char('\n')));
    if (!error.isEmpty())
        QMessageBox::warning(this, windowTitle(), error);
}

void AlarmWindow::exportHistory()
{
    QStringList filters;
    for (int i = 0; i < ExportFormatCount; ++i)
        filters << ExportFormatName(ExportFormat(i)) + QStringLiteral(" (*") + ExportFormatExtension(ExportFormat(i))
                       + QLatin1Char(')');
    // The default format's filter is preselected.
    QString chosen = filters.value(int(DefaultExportFormat));
    const QString path = QFileDialog::getSaveFileName(this, windowTitle(), QString(), filters.join(QStringLiteral(";;")),
                                                      &chosen);
    if (path.isEmpty())
        return;
    // The chosen filter's position gives the format; if it is not found (-1) the first format is
    // used.
    ExportFormat format = ExportFormat(std::max<int>(0, int(filters.indexOf(chosen))));
    QString target = path;
    // When the file name does not yield a format, the chosen format's extension is appended.
    if (!ExportFormatFromFileName(path, &format))
        target += ExportFormatExtension(format);
    const QString error = model_.ExportHistory(format, target);
    if (!error.isEmpty())
        QMessageBox::warning(this, windowTitle(), error);
}

} // namespace cvx
