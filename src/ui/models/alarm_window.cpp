/*
 * Supplies the alarm window's Qt models: a table of alarm rows (used both for outstanding alarms
 * and for the filtered history), a table of timeline entries for one alarm, and AlarmWindowModel,
 * which owns them and fills them from the database. When a time service is given, a timer calls
 * Refresh, which reads shelves, then outstanding alarms, then the current history page, then the
 * timeline, so row colours and tooltips use the shelves read in the same pass. Outstanding rows
 * load lazily through a page reader set in the constructor, while history is paged with SetFilter
 * and SetHistoryPage. Actions (acknowledge, shelve, purge, edit comments) check the role, write
 * with an audit actor, then Refresh, and return an empty string on success or a translated
 * message.
 */
#include "alarm_window.h"

#include "export/export_run.h"
#include "platform/time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QColor>
#include <QFileInfo>
#include <QFont>

#include <algorithm>

namespace cvx {

namespace {

// An invalid time gives an empty cell, so an unset cleared or acknowledgement time shows blank; a
// valid one is shown in this computer's local time.
QString timeText(const QDateTime& utc)
{
    return utc.isValid() ? utc.toLocalTime().toString(QStringLiteral("yyyy.MM.dd. HH:mm:ss")) : QString();
}

// Two decimals, so 3.14159 shows as "3.14"; a missing value shows blank.
QString valueText(std::optional<double> v) { return v ? QString::number(*v, 'f', 2) : QString(); }

// What decides whether a row changed on screen.
bool sameRows(const QList<AlarmRecord>& a, const QList<AlarmRecord>& b)
{
    // Rows are compared pairwise in order, by id, state, cleared time and ack time only; when none
    // of these differ, SetRows keeps the current list.
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].state != b[i].state || a[i].cleared != b[i].cleared
            || a[i].ackTime != b[i].ackTime)
            return false;
    return true;
}

} // namespace

// ------------------------------------------------------------------ rows

AlarmRowsModel::AlarmRowsModel(const QHash<int, QString>& sensorNames, QObject* parent)
    : QAbstractTableModel(parent), sensorNames_(sensorNames)
{
}

// A flat table: a valid parent has no children.
int AlarmRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int AlarmRowsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

// The final return covers a value outside the four enumerators.
QString AlarmRowsModel::StateText(AlarmState state)
{
    switch (state) {
    case AlarmState::Active: return Msg("labAlarmStateActive");
    case AlarmState::Acknowledged: return Msg("labAlarmStateAcknowledged");
    case AlarmState::Cleared: return Msg("labAlarmStateCleared");
    case AlarmState::Closed: return Msg("labAlarmStateClosed");
    }
    return QString();
}

// Closed gives an invalid QColor, which data() turns into no background and no forced text colour,
// so the view's own colours show.
QColor AlarmRowsModel::StateColor(AlarmState state)
{
    switch (state) {
    case AlarmState::Active: return QColor(0xff, 0xb4, 0xb4);       // raised, nobody answered
    case AlarmState::Acknowledged: return QColor(0xff, 0xe0, 0x9a); // someone is on it
    case AlarmState::Cleared: return QColor(0xc8, 0xd8, 0xff);      // over, still unanswered
    case AlarmState::Closed: return QColor();
    }
    return QColor();
}

// Used in place of the state colour for every row ShelfOf finds a shelf for.
QColor AlarmRowsModel::ShelvedColor() { return QColor(0xd9, 0xd9, 0xd9); } // on hold, nobody is called

// Splits shelves into those for one alarm (alarmId > 0), keyed by alarm id, and those for a whole
// event, keyed by event id.
void AlarmRowsModel::SetShelves(const QList<AlarmShelf>& shelves)
{
    QHash<qint64, AlarmShelf> alarms;
    QHash<int, AlarmShelf> events;
    for (const AlarmShelf& s : shelves) {
        // Of several, the one that lasts longest is what people wait for.
        if (s.alarmId > 0) {
            // Example: two shelves for alarm 7, until 10:00 and until 12:00, keep the 12:00 one
            // whichever comes first.
            if (!alarms.contains(s.alarmId) || alarms[s.alarmId].until < s.until)
                alarms.insert(s.alarmId, s);
        } else if (!events.contains(s.eventId) || events[s.eventId].until < s.until) {
            events.insert(s.eventId, s);
        }
    }
    // When the same keys map to the same shelf ids as before, nothing visible changed, so no
    // dataChanged is sent and a refresh tick repaints nothing.
    if (alarms.keys() == alarmShelves_.keys() && events.keys() == eventShelves_.keys()) {
        bool same = true;
        for (auto it = alarms.cbegin(); same && it != alarms.cend(); ++it)
            same = alarmShelves_[it.key()].id == it->id;
        for (auto it = events.cbegin(); same && it != events.cend(); ++it)
            same = eventShelves_[it.key()].id == it->id;
        if (same)
            return;
    }
    alarmShelves_ = std::move(alarms);
    eventShelves_ = std::move(events);
    // Every cell is signalled because any row's colour, tooltip or shelf column may change; with
    // no rows the index range would be invalid, so it is skipped.
    if (!rows_.isEmpty())
        Q_EMIT dataChanged(index(0, 0), index(int(rows_.size()) - 1, ColumnCount - 1));
}

// A cleared alarm is never shown as shelved; a shelf on the alarm itself wins over one on its
// event.
const AlarmShelf* AlarmRowsModel::ShelfOf(const AlarmRecord& a) const
{
    if (a.cleared.isValid())
        return nullptr;
    if (const auto it = alarmShelves_.constFind(a.id); it != alarmShelves_.cend())
        return &*it;
    if (const auto it = eventShelves_.constFind(a.eventId); it != eventShelves_.cend())
        return &*it;
    return nullptr;
}

QColor AlarmRowsModel::rowColor(const AlarmRecord& a) const { return ShelfOf(a) ? ShelvedColor() : StateColor(a.state); }

// Active and Cleared are the states nobody has acknowledged yet; data() draws these rows bold.
bool AlarmRowsModel::WaitsForAck(const AlarmRecord& a)
{
    return a.state == AlarmState::Active || a.state == AlarmState::Cleared;
}

// ExportHistory also uses this, so an export carries the same text as the screen.
QString AlarmRowsModel::CellText(const AlarmRecord& a, int column) const
{
    switch (column) {
    case StartedColumn: return timeText(a.started);
    case EventColumn: return a.eventName;
    case SensorColumn:
        // A non-positive sensor id means no single sensor; the stored sensorIds text is shown
        // instead, and an id without a known name shows as its number.
        if (a.sensorId <= 0)
            return a.sensorIds;
        return sensorNames_.value(a.sensorId, QString::number(a.sensorId));
    case StartValueColumn: return valueText(a.startValue);
    case ClearedColumn: return timeText(a.cleared);
    case ClearValueColumn: return valueText(a.clearValue);
    case StateColumn: return StateText(a.state);
    case AckUserColumn: return a.ackUser;
    case AckTimeColumn: return timeText(a.ackTime);
    case AckCommentColumn: return a.ackComment;
    case ShelvedColumn:
        if (const AlarmShelf* shelf = ShelfOf(a))
            return timeText(shelf->until);
        return QString();
    default: return QString();
    }
}

QVariant AlarmRowsModel::data(const QModelIndex& index, int role) const
{
    // Guards against an index past the rows, which can be asked for while rows are replaced.
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    const AlarmRecord& a = rows_[index.row()];
    switch (role) {
    case Qt::DisplayRole: return CellText(a, index.column());
    // No background for an invalid colour, that is a closed row without a shelf.
    case Qt::BackgroundRole: {
        const QColor c = rowColor(a);
        return c.isValid() ? QVariant(c) : QVariant();
    }
    case Qt::ForegroundRole:
        // Dark text on the light state colours, whatever the skin's text colour is.
        return rowColor(a).isValid() ? QVariant(QColor(Qt::black)) : QVariant();
    case Qt::ToolTipRole:
        if (const AlarmShelf* shelf = ShelfOf(a))
            return Fmt("labAlarmTlShelfDetail", timeText(shelf->until), shelf->user, shelf->reason);
        return {};
    case Qt::FontRole:
        if (WaitsForAck(a)) {
            QFont f;
            f.setBold(true);
            return f;
        }
        return {};
    case Qt::TextAlignmentRole:
        if (index.column() == StartValueColumn || index.column() == ClearValueColumn)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    // The alarm id under UserRole lets a view map a selected row back to its record.
    case Qt::UserRole: return a.id;
    default: return {};
    }
}

QVariant AlarmRowsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // The keys follow the column order, and ColumnCount bounds the index so no key past the table
    // is read.
    static const char* keys[] = {"labAlarmStarted", "labAlarmEvent",   "labAlarmSensor",  "labAlarmStartValue",
                                 "labAlarmCleared", "labAlarmClearValue", "labAlarmState", "labAlarmAckUser",
                                 "labAlarmAckTime", "labAlarmAckComment", "labAlarmShelvedUntil"};
    return section >= 0 && section < ColumnCount ? Msg(keys[section]) : QVariant();
}

// Only a model given a page reader fetches more, and only until the rows reach the total last set
// with SetTotal; the constructor gives a reader to the outstanding list alone.
bool AlarmRowsModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && reader_ && rows_.size() < total_;
}

void AlarmRowsModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent))
        return;
    QString error;
    // Pages continue from the rows held: with 100 rows loaded, the next ActivePageSize rows are
    // asked for from offset 100.
    const QList<AlarmRecord> more = reader_(AlarmWindowModel::ActivePageSize, int(rows_.size()), &error);
    if (!error.isEmpty() || more.isEmpty()) {
        // What was counted is gone meanwhile: the next reading counts again.
        total_ = rows_.size();
        return;
    }
    // New rows go after the last, so the range runs from the old count to the old count plus the
    // added rows, minus one.
    beginInsertRows({}, int(rows_.size()), int(rows_.size() + more.size()) - 1);
    rows_.append(more);
    endInsertRows();
}

void AlarmRowsModel::SetRows(QList<AlarmRecord> rows)
{
    // A reset drops the view's selection and scroll position; skipping it when rows match keeps
    // them across periodic refreshes.
    if (sameRows(rows_, rows))
        return;
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// ------------------------------------------------------------------ timeline

int AlarmTimelineModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(entries_.size()); }
int AlarmTimelineModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

// The tooltip carries the same text as the cell, so a long detail can be read whole.
QVariant AlarmTimelineModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= entries_.size() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    const AlarmTimelineEntry& e = entries_[index.row()];
    switch (index.column()) {
    case TimeColumn: return timeText(e.at);
    case WhatColumn: return e.what;
    case DetailColumn: return e.detail;
    default: return {};
    }
}

QVariant AlarmTimelineModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char* keys[] = {"labAlarmTlTime", "labAlarmTlWhat", "labAlarmTlDetail"};
    return section >= 0 && section < ColumnCount ? Msg(keys[section]) : QVariant();
}

void AlarmTimelineModel::SetEntries(QList<AlarmTimelineEntry> entries)
{
    // Equal entries skip the reset, keeping the view's selection and scroll.
    if (entries == entries_)
        return;
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

// ------------------------------------------------------------------ the window's model

AlarmWindowModel::AlarmWindowModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), active_(sensorNames_, this), history_(sensorNames_, this)
{
    // Sensor id to name map used for the sensor column and the timeline's sensor text.
    for (const auto& [id, name] : services_.sensors)
        sensorNames_.insert(id, name);
    // The reader runs the same outstanding-alarm query readActive uses, so fetchMore continues the
    // list readActive started.
    active_.SetPageReader([this](int limit, int offset, QString* error) {
        return AlarmTable(*services_.connection).Outstanding(limit, offset, error);
    });
    // Without a time service there is no timer; the models then change only through the
    // constructor's Refresh and the actions.
    if (services_.time) {
        timer_ = services_.time->createTimer(RefreshMs, false, [this] { Refresh(); });
        timer_->start();
    }
    // Event names, ack users and task names are read once here; ack users are also re-read after
    // an acknowledgement.
    readChoices();
    Refresh();
}

AlarmWindowModel::~AlarmWindowModel() = default;

// Each read that fails stores its message in lastError_ and the later reads still run, so a later
// failure overwrites an earlier message.
void AlarmWindowModel::Refresh()
{
    lastError_.clear();
    readShelves();
    readActive();
    readHistory();
    readTimeline();
}

QDateTime AlarmWindowModel::nowUtc() const
{
    // Without a time service the system clock's UTC time is used.
    return services_.time ? services_.time->localNow().toUTC() : QDateTime::currentDateTimeUtc();
}

void AlarmWindowModel::readShelves()
{
    // Shelves live in optional tables; without them the row models keep the shelves they had, none
    // at first.
    if (!HasEscalationTables(*services_.connection))
        return;
    QString error;
    QList<AlarmShelf> shelves = EscalationTable(*services_.connection).ShelvesInForce(nowUtc(), &error);
    // On a failed read the previous shelves stay in force on screen.
    if (!error.isEmpty()) {
        lastError_ = error;
        return;
    }
    shelves_ = std::move(shelves);
    active_.SetShelves(shelves_);
    history_.SetShelves(shelves_);
}

void AlarmWindowModel::readActive()
{
    AlarmTable t(*services_.connection);
    QString error;
    // What appeared since the last reading and is still active is new; the first reading
    // only marks where that starts.
    const qint64 last = t.LastAlarmId(&error);
    QList<AlarmRecord> raised;
    // Example: lastSeenId_ 40 and last 45 look for alarms between these ids that are still active;
    // on the first reading raised stays empty, so alarms already present at start-up make no
    // sound.
    if (error.isEmpty() && !firstRead_ && last > lastSeenId_)
        raised = t.ActiveBetweenIds(lastSeenId_, last, &error);
    // Not closed: still active, or over and waiting for someone to acknowledge it; as
    // many rows as the view has taken so far, at least a page.
    const qint64 total = error.isEmpty() ? t.CountOutstanding(&error) : 0;
    QList<AlarmRecord> rows;
    if (error.isEmpty())
        rows = t.Outstanding(std::max<int>(ActivePageSize, active_.rowCount()), 0, &error);
    // On any error nothing is updated, neither firstRead_ nor lastSeenId_, so the same new alarms
    // are looked for again on the next tick.
    if (!error.isEmpty()) {
        lastError_ = error;
        return;
    }
    firstRead_ = false;
    // Taking the maximum keeps the marker from going back if LastAlarmId reports a lower id.
    lastSeenId_ = std::max(lastSeenId_, last);
    active_.SetTotal(total);
    active_.SetRows(std::move(rows));
    // Sounds and alarmRaised come only after the models hold the new rows.
    for (const AlarmRecord& a : raised) {
        sound(a);
        Q_EMIT alarmRaised(a);
    }
}

void AlarmWindowModel::sound(const AlarmRecord& a)
{
    // The master's engine plays the event's sound as it raises the alarm; a second one
    // from the window would only talk over it.
    if (!services_.sound || services_.eventsSoundHere || a.retrospective)
        return;
    // Read per raised alarm so a change to the event's sound setting counts at once.
    TpSQLQuery q(services_.connection, QStringLiteral("SELECT Sound_enabled, SndFile FROM Event WHERE Event_id = :id"));
    q.Logged = false;
    q.SetParam(QStringLiteral("id"), a.eventId);
    // A missing event row or Sound_enabled 0 keeps the alarm silent.
    if (!q.Open() || q.Eof() || q.Value(0).toInt() == 0)
        return;
    const QString stored = q.Value(1).toString().trimmed();
    // A relative stored path is taken beside the program; an absolute one is used as it stands.
    const QString file = stored.isEmpty() || QFileInfo(stored).isAbsolute() ? stored : AppPaths::besideProgram(stored);
    // The event asks for a sound: its file where this computer has it, else at least a beep.
    if (!file.isEmpty() && QFileInfo(file).isFile() && services_.sound->PlayFile(file))
        return;
    // Only a missing file is logged; a file that exists but fails to play just falls through to
    // the beep.
    if (!file.isEmpty() && !QFileInfo(file).isFile())
        LogLine(Fmt("msgSoundFileNotFound", stored));
    // The beep also sounds when the event stores no file name.
    services_.sound->Beep();
}

void AlarmWindowModel::readHistory()
{
    AlarmTable t(*services_.connection);
    QString error;
    const qint64 total = t.CountHistory(filter_, &error);
    if (!error.isEmpty()) {
        lastError_ = error;
        return;
    }
    total_ = total;
    page_ = std::clamp(page_, 0, HistoryPages() - 1);
    QList<AlarmRecord> rows = t.History(filter_, HistoryPageSize, page_ * HistoryPageSize, &error);
    if (!error.isEmpty()) {
        lastError_ = error;
        return;
    }
    history_.SetRows(std::move(rows));
    // Sent after every successful read, even when the rows did not change, so page counts can
    // follow the total.
    Q_EMIT historyChanged();
}

// A failed query leaves that list empty; no error is recorded.
void AlarmWindowModel::readChoices()
{
    events_.clear();
    TpSQLQuery q(services_.connection, QStringLiteral("SELECT Event_id, Event_name FROM Event ORDER BY Event_name"));
    q.Logged = false;
    if (q.Open())
        for (; !q.Eof(); q.Next())
            events_.append({q.Value(0).toInt(), q.Value(1).toString()});
    ackUsers_ = AlarmTable(*services_.connection).AckUsers();
    taskNames_.clear();
    TpSQLQuery t(services_.connection, QStringLiteral("SELECT Task_id, Task_name FROM Task"));
    t.Logged = false;
    if (t.Open())
        for (; !t.Eof(); t.Next())
            taskNames_.insert(t.Value(0).toInt(), t.Value(1).toString());
}

// A new filter always starts again at the first page.
void AlarmWindowModel::SetFilter(const AlarmFilter& filter)
{
    filter_ = filter;
    page_ = 0;
    readHistory();
}

// Ceiling division, at least one page: with a page size of 50, 101 rows give 3 pages and 0 rows
// give 1.
int AlarmWindowModel::HistoryPages() const
{
    return int(std::max<qint64>(1, (total_ + HistoryPageSize - 1) / HistoryPageSize));
}

void AlarmWindowModel::SetHistoryPage(int page)
{
    page_ = std::clamp(page, 0, HistoryPages() - 1);
    readHistory();
}

// No role function, or one that gives no role, allows it; otherwise Operator or any role ordered
// above it in the enum.
bool AlarmWindowModel::CanAcknowledge() const
{
    const std::optional<Role> r = services_.role ? services_.role() : std::nullopt;
    return !r || int(*r) >= int(Role::Operator);
}

// Without a role everyone may edit; with one, only Administrator.
bool AlarmWindowModel::CanEditAckComments() const
{
    const std::optional<Role> r = services_.role ? services_.role() : std::nullopt;
    return !r || *r == Role::Administrator;
}

QString AlarmWindowModel::Acknowledge(const QList<qint64>& ids, const QString& comment)
{
    // Reset first so a failed or refused call never leaves the count of an earlier one.
    lastAcknowledged_ = 0;
    if (!CanAcknowledge())
        return Msg("errAlarmAckNotAllowed");
    if (ids.isEmpty())
        return Msg("errAlarmAckNoneSelected");
    if (comment.trimmed().isEmpty())
        return Msg("errAlarmAckNeedsComment");
    // Without an actor provider the desktop session is audited as the actor.
    const AuditActor actor = services_.actor ? services_.actor() : SessionActor(AuditChannel::Desktop);
    const QDateTime now = nowUtc();
    QString error;
    if (!AlarmTable(*services_.connection).Acknowledge(ids, comment, actor, now, &lastAcknowledged_, &error))
        return Fmt("errAlarmAckFailed", error);
    // Re-read so the history filter's user choices include whoever has just acknowledged.
    ackUsers_ = AlarmTable(*services_.connection).AckUsers();
    Refresh();
    return QString();
}

// Counts the closed alarms of the period through the history count, with the same bounds Purge is
// given.
int AlarmWindowModel::PurgeCount(const QDateTime& fromUtc, const QDateTime& toUtc) const
{
    AlarmFilter f;
    f.fromUtc = fromUtc;
    f.toUtc = toUtc;
    f.state = AlarmState::Closed;
    return int(AlarmTable(*services_.connection).CountHistory(f));
}

QString AlarmWindowModel::Purge(const QDateTime& fromUtc, const QDateTime& toUtc, int* count)
{
    if (!CanPurge())
        return Msg("errAlarmPurgeNotAllowed");
    // The period must be valid and non-empty: equal from and to are refused.
    if (!fromUtc.isValid() || !toUtc.isValid() || !(fromUtc < toUtc))
        return Msg("errAlarmPurgeNeedsPeriod");
    const AuditActor actor = services_.actor ? services_.actor() : SessionActor(AuditChannel::Desktop);
    QString error;
    if (!AlarmTable(*services_.connection).Purge(fromUtc, toUtc, actor, nowUtc(), count, &error))
        return Fmt("errAlarmPurgeFailed", error);
    Refresh();
    return QString();
}

// Ids of every unacknowledged alarm in the table, not just the rows loaded so far.
QList<qint64> AlarmWindowModel::WaitingForAcknowledgement() const
{
    QList<qint64> ids;
    for (const AlarmRecord& a : AlarmTable(*services_.connection).Unacknowledged())
        ids.append(a.id);
    return ids;
}

int AlarmWindowModel::ShelveMaxHours() const { return EscalationTable(*services_.connection).MaxShelveHours(); }

// Checks run in order (permission, selection, reason, end time, length), and the first failure is
// returned before anything is written.
QString AlarmWindowModel::Shelve(const QList<qint64>& ids, bool wholeEvent, const QDateTime& untilUtc,
                                 const QString& reason)
{
    if (!CanShelve())
        return Msg("errAlarmShelveNotAllowed");
    if (ids.isEmpty())
        return Msg("errAlarmAckNoneSelected");
    if (reason.trimmed().isEmpty())
        return Msg("errAlarmShelveNeedsReason");
    const QDateTime now = nowUtc();
    if (!untilUtc.isValid() || untilUtc <= now)
        return Msg("errAlarmShelveNeedsEnd");
    const int maxHours = ShelveMaxHours();
    // Example: with a maximum of 8 hours at 10:00, an end at 18:00 is accepted and 18:00:01 is
    // refused.
    if (untilUtc > now.addSecs(qint64(maxHours) * 3600))
        return Fmt("errAlarmShelveTooLong", maxHours);
    AlarmTable alarms(*services_.connection);
    QList<AlarmRecord> chosen;
    QSet<int> events;
    for (qint64 id : ids) {
        QString error;
        // Any id not found, or already cleared, stops the call before any shelf is written.
        const std::optional<AlarmRecord> a = alarms.Find(id, &error);
        if (!a)
            return Fmt("errAlarmShelveFailed", error);
        if (a->cleared.isValid())
            return Msg("errAlarmShelveOnlyActive");
        // With wholeEvent, several selected alarms of one event give a single event shelf.
        if (wholeEvent && events.contains(a->eventId))
            continue;
        events.insert(a->eventId);
        chosen.append(*a);
    }
    const AuditActor actor = services_.actor ? services_.actor() : SessionActor(AuditChannel::Desktop);
    EscalationTable shelves(*services_.connection);
    for (const AlarmRecord& a : chosen) {
        QString error;
        // Alarm id 0 makes the shelf cover the whole event rather than this alarm.
        if (!shelves.Shelve(a.eventId, wholeEvent ? 0 : a.id, a.eventName, untilUtc, reason, actor, now, nullptr,
                            &error)) {
            // Shelves written before the failure stay in force; Refresh shows them.
            Refresh();
            return Fmt("errAlarmShelveFailed", error);
        }
    }
    Refresh();
    return QString();
}

void AlarmWindowModel::ShowTimeline(qint64 alarmId)
{
    // An id of zero or less clears the timeline on the next read.
    timelineAlarm_ = alarmId;
    readTimeline();
}

void AlarmWindowModel::readTimeline()
{
    if (timelineAlarm_ <= 0) {
        timeline_.SetEntries({});
        return;
    }
    TpSQLConnection& c = *services_.connection;
    QString error;
    const std::optional<AlarmRecord> a = AlarmTable(c).Find(timelineAlarm_, &error);
    // When the alarm can't be read the timeline is emptied, and the error isn't stored.
    if (!a) {
        timeline_.SetEntries({});
        return;
    }
    QList<AlarmTimelineEntry> out;
    const QString sensor = a->sensorId > 0 ? sensorNames_.value(a->sensorId, QString::number(a->sensorId)) : a->sensorIds;
    auto valued = [](const QString& who, std::optional<double> v) {
        return v ? QStringLiteral("%1: %2").arg(who, valueText(v)) : who;
    };
    // The first entry is the raising, marked late for a retrospective alarm, with the sensor and
    // its start value.
    out.append({a->started, Msg(a->retrospective ? "labAlarmTlRaisedLate" : "labAlarmTlRaised"),
                valued(sensor, a->startValue)});
    // What the people did comes before what was sent about it at the same moment.
    if (a->ackTime.isValid())
        out.append({a->ackTime, Msg("labAlarmTlAcknowledged"),
                    a->ackComment.isEmpty() ? a->ackUser : QStringLiteral("%1: %2").arg(a->ackUser, a->ackComment)});
    if (a->cleared.isValid())
        out.append({a->cleared, Msg("labAlarmTlCleared"), valued(sensor, a->clearValue)});
    if (HasEscalationTables(c)) {
        EscalationTable escalation(c);
        const QDateTime now = nowUtc();
        // Shelves on the event or on this alarm, looked up with the alarm's start and cleared
        // times.
        for (const AlarmShelf& s : escalation.ShelvesOf(a->eventId, a->id, a->started, a->cleared, &error)) {
            out.append({s.from, Msg(s.alarmId > 0 ? "labAlarmTlShelved" : "labAlarmTlEventShelved"),
                        Fmt("labAlarmTlShelfDetail", timeText(s.until), s.user, s.reason)});
            // A shelf ended early gets an end entry; one whose end has passed gets an expiry
            // entry; one still running gets neither.
            if (s.ended.isValid() && s.ended < s.until)
                out.append({s.ended, Msg("labAlarmTlShelfEnded"), QString()});
            else if (s.until <= now)
                out.append({s.until, Msg("labAlarmTlShelfExpired"), QString()});
        }
        // Notification kinds not matched below count as an activation.
        for (const AlarmNotification& n : escalation.Notifications(a->id, &error)) {
            QString what;
            if (n.kind == QLatin1String("escalation"))
                what = Fmt("labAlarmTlEscalation", n.level);
            else if (n.kind == QLatin1String("acknowledged"))
                what = Msg("labAlarmTlAckNotice");
            else if (n.kind == QLatin1String("all clear"))
                what = Msg("labAlarmTlAllClearNotice");
            else if (n.kind == QLatin1String("retrospective"))
                what = Msg("labAlarmTlRetroNotice");
            else
                what = Msg("labAlarmTlActivation");
            // Stored outcome texts and the labels they are shown with.
            static const std::pair<const QString*, const char*> outcomes[] = {
                {&NotificationAccepted, "labAlarmTlAccepted"}, {&NotificationRefused, "labAlarmTlRefused"},
                {&NotificationHanded, "labAlarmTlHanded"},     {&NotificationSmsFailed, "labAlarmTlSmsFailed"},
                {&NotificationSwitched, "labAlarmTlSwitched"}, {&NotificationRelayFailed, "labAlarmTlRelayFailed"},
                {&NotificationShelved, "labAlarmTlNotSentShelved"}};
            // A task's own result text (a program's exit, say) is shown as it came.
            QString outcome = n.outcome.isEmpty() ? Msg("labAlarmTlOutcomePending") : n.outcome;
            // A stored outcome found in the table is replaced by its label; any other text stays,
            // and an empty one shows as pending.
            for (const auto& [stored, key] : outcomes)
                if (n.outcome == *stored)
                    outcome = Msg(key);
            out.append({n.sent, what,
                        QStringLiteral("%1: %2").arg(taskNames_.value(n.taskId, QString::number(n.taskId)), outcome)});
        }
    }
    // An error from either escalation read is kept, yet the entries read are still shown.
    if (!error.isEmpty())
        lastError_ = error;
    // In time order; what happened at one moment keeps the order above.
    std::stable_sort(out.begin(), out.end(),
                     [](const AlarmTimelineEntry& x, const AlarmTimelineEntry& y) { return x.at < y.at; });
    // stable_sort keeps the order of appending among equal times: raising, acknowledgement,
    // clearing, shelves, then notifications.
    timeline_.SetEntries(std::move(out));
}

QStringList AlarmWindowModel::AckComments() const { return AlarmTable(*services_.connection).AckComments(); }

QString AlarmWindowModel::SetAckComments(const QStringList& comments)
{
    if (!CanEditAckComments())
        return Msg("errAlarmCommentsNotAllowed");
    const AuditActor actor = services_.actor ? services_.actor() : SessionActor(AuditChannel::Desktop);
    // The same time nowUtc gives, computed inline.
    const QDateTime now = services_.time ? services_.time->localNow().toUTC() : QDateTime::currentDateTimeUtc();
    QString error;
    if (!AlarmTable(*services_.connection).SetAckComments(comments, actor, now, &error))
        return Fmt("errAlarmAckFailed", error);
    return QString();
}

QString AlarmWindowModel::ExportHistory(ExportFormat format, const QString& path)
{
    // Local time, not UTC, goes into the export document's header.
    const QDateTime now = services_.time ? services_.time->localNow() : QDateTime::currentDateTime();
    ExportDocument doc = MakeExportDocument(now);
    doc.headerLine = Msg("labAlarmExportHeader");
    doc.fields.clear();
    // Export columns are the history columns with their headers; the two value columns are typed
    // Real, the rest Text.
    for (int c = 0; c < AlarmRowsModel::ColumnCount; ++c) {
        const bool number = c == AlarmRowsModel::StartValueColumn || c == AlarmRowsModel::ClearValueColumn;
        doc.fields.append({history_.headerData(c, Qt::Horizontal).toString(),
                           number ? ExportFieldType::Real : ExportFieldType::Text});
    }
    AlarmTable t(*services_.connection);
    // The count runs without an error pointer; the source reports errors from its own reads.
    const qint64 total = t.CountHistory(filter_);
    // A page at a time, so a long history never sits in memory whole.
    const ExportCellSource source = [&](const std::function<bool(const QStringList&)>& each, QString* error) {
        for (int offset = 0;; offset += HistoryPageSize) {
            QString e;
            const QList<AlarmRecord> rows = t.History(filter_, HistoryPageSize, offset, &e);
            if (!e.isEmpty()) {
                *error = e;
                return false;
            }
            for (const AlarmRecord& a : rows) {
                QStringList cells;
                for (int c = 0; c < AlarmRowsModel::ColumnCount; ++c)
                    cells << history_.CellText(a, c);
                // A false from the consumer stops the export early, and the source still reports
                // success.
                if (!each(cells))
                    return true;
            }
            // A short page means the end; when the total is an exact multiple of the page size,
            // one more read returns no rows and ends it.
            if (rows.size() < HistoryPageSize)
                return true;
        }
    };
    std::unique_ptr<ExportWriter> writer = MakeExportWriter(format);
    const ExportResult r = WriteExportCells(source, total, *writer, path, doc);
    // Any outcome other than Done returns the export's error text.
    return r.outcome == ExportOutcome::Done ? QString() : r.error;
}

} // namespace cvx
