#include "alarm_window.h"

#include "export/export_run.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QColor>
#include <QFont>

#include <algorithm>

namespace cvx {

namespace {

QString timeText(const QDateTime& utc)
{
    return utc.isValid() ? utc.toLocalTime().toString(QStringLiteral("yyyy.MM.dd. HH:mm:ss")) : QString();
}

QString valueText(std::optional<double> v) { return v ? QString::number(*v, 'f', 2) : QString(); }

// What decides whether a row changed on screen.
bool sameRows(const QList<AlarmRecord>& a, const QList<AlarmRecord>& b)
{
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

int AlarmRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int AlarmRowsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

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

bool AlarmRowsModel::WaitsForAck(const AlarmRecord& a)
{
    return a.state == AlarmState::Active || a.state == AlarmState::Cleared;
}

QString AlarmRowsModel::CellText(const AlarmRecord& a, int column) const
{
    switch (column) {
    case StartedColumn: return timeText(a.started);
    case EventColumn: return a.eventName;
    case SensorColumn:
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
    default: return QString();
    }
}

QVariant AlarmRowsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    const AlarmRecord& a = rows_[index.row()];
    switch (role) {
    case Qt::DisplayRole: return CellText(a, index.column());
    case Qt::BackgroundRole: {
        const QColor c = StateColor(a.state);
        return c.isValid() ? QVariant(c) : QVariant();
    }
    case Qt::ForegroundRole:
        // Dark text on the light state colours, whatever the skin's text colour is.
        return StateColor(a.state).isValid() ? QVariant(QColor(Qt::black)) : QVariant();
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
    case Qt::UserRole: return a.id;
    default: return {};
    }
}

QVariant AlarmRowsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char* keys[] = {"labAlarmStarted", "labAlarmEvent",   "labAlarmSensor",  "labAlarmStartValue",
                                 "labAlarmCleared", "labAlarmClearValue", "labAlarmState", "labAlarmAckUser",
                                 "labAlarmAckTime", "labAlarmAckComment"};
    return section >= 0 && section < ColumnCount ? Msg(keys[section]) : QVariant();
}

void AlarmRowsModel::SetRows(QList<AlarmRecord> rows)
{
    if (sameRows(rows_, rows))
        return;
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// ------------------------------------------------------------------ the window's model

AlarmWindowModel::AlarmWindowModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), active_(sensorNames_, this), history_(sensorNames_, this)
{
    for (const auto& [id, name] : services_.sensors)
        sensorNames_.insert(id, name);
    if (services_.time) {
        timer_ = services_.time->createTimer(RefreshMs, false, [this] { Refresh(); });
        timer_->start();
    }
    readChoices();
    Refresh();
}

AlarmWindowModel::~AlarmWindowModel() = default;

void AlarmWindowModel::Refresh()
{
    lastError_.clear();
    readActive();
    readHistory();
}

void AlarmWindowModel::readActive()
{
    AlarmTable t(*services_.connection);
    QString error;
    // Not closed: still active, or over and waiting for someone to acknowledge it.
    QList<AlarmRecord> rows = t.OpenAlarms(&error);
    if (error.isEmpty()) {
        QSet<qint64> ids;
        for (const AlarmRecord& a : rows)
            ids.insert(a.id);
        for (const AlarmRecord& a : t.Unacknowledged(&error))
            if (!ids.contains(a.id))
                rows.append(a);
    }
    if (!error.isEmpty()) {
        lastError_ = error;
        return;
    }
    std::sort(rows.begin(), rows.end(), [](const AlarmRecord& a, const AlarmRecord& b) {
        return a.started != b.started ? a.started > b.started : a.id > b.id;
    });
    QList<AlarmRecord> raised;
    for (const AlarmRecord& a : rows)
        if (!seen_.contains(a.id) && (a.state == AlarmState::Active || a.state == AlarmState::Acknowledged)) {
            seen_.insert(a.id);
            if (!firstRead_)
                raised.append(a);
        }
    firstRead_ = false;
    active_.SetRows(std::move(rows));
    for (const AlarmRecord& a : raised)
        Q_EMIT alarmRaised(a);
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
    Q_EMIT historyChanged();
}

void AlarmWindowModel::readChoices()
{
    events_.clear();
    TpSQLQuery q(services_.connection, QStringLiteral("SELECT Event_id, Event_name FROM Event ORDER BY Event_name"));
    q.Logged = false;
    if (q.Open())
        for (; !q.Eof(); q.Next())
            events_.append({q.Value(0).toInt(), q.Value(1).toString()});
    ackUsers_ = AlarmTable(*services_.connection).AckUsers();
}

void AlarmWindowModel::SetFilter(const AlarmFilter& filter)
{
    filter_ = filter;
    page_ = 0;
    readHistory();
}

int AlarmWindowModel::HistoryPages() const
{
    return int(std::max<qint64>(1, (total_ + HistoryPageSize - 1) / HistoryPageSize));
}

void AlarmWindowModel::SetHistoryPage(int page)
{
    page_ = std::clamp(page, 0, HistoryPages() - 1);
    readHistory();
}

bool AlarmWindowModel::CanAcknowledge() const
{
    const std::optional<Role> r = services_.role ? services_.role() : std::nullopt;
    return !r || int(*r) >= int(Role::Operator);
}

bool AlarmWindowModel::CanEditAckComments() const
{
    const std::optional<Role> r = services_.role ? services_.role() : std::nullopt;
    return !r || *r == Role::Administrator;
}

QString AlarmWindowModel::Acknowledge(const QList<qint64>& ids, const QString& comment)
{
    lastAcknowledged_ = 0;
    if (!CanAcknowledge())
        return Msg("errAlarmAckNotAllowed");
    if (ids.isEmpty())
        return Msg("errAlarmAckNoneSelected");
    if (comment.trimmed().isEmpty())
        return Msg("errAlarmAckNeedsComment");
    const AuditActor actor = services_.actor ? services_.actor() : SessionActor(AuditChannel::Desktop);
    const QDateTime now = services_.time ? services_.time->localNow().toUTC() : QDateTime::currentDateTimeUtc();
    QString error;
    if (!AlarmTable(*services_.connection).Acknowledge(ids, comment, actor, now, &lastAcknowledged_, &error))
        return Fmt("errAlarmAckFailed", error);
    ackUsers_ = AlarmTable(*services_.connection).AckUsers();
    Refresh();
    return QString();
}

QStringList AlarmWindowModel::AckComments() const { return AlarmTable(*services_.connection).AckComments(); }

QString AlarmWindowModel::SetAckComments(const QStringList& comments)
{
    if (!CanEditAckComments())
        return Msg("errAlarmCommentsNotAllowed");
    const AuditActor actor = services_.actor ? services_.actor() : SessionActor(AuditChannel::Desktop);
    const QDateTime now = services_.time ? services_.time->localNow().toUTC() : QDateTime::currentDateTimeUtc();
    QString error;
    if (!AlarmTable(*services_.connection).SetAckComments(comments, actor, now, &error))
        return Fmt("errAlarmAckFailed", error);
    return QString();
}

QString AlarmWindowModel::ExportHistory(ExportFormat format, const QString& path)
{
    const QDateTime now = services_.time ? services_.time->localNow() : QDateTime::currentDateTime();
    ExportDocument doc = MakeExportDocument(now);
    doc.headerLine = Msg("labAlarmExportHeader");
    doc.fields.clear();
    for (int c = 0; c < AlarmRowsModel::ColumnCount; ++c) {
        const bool number = c == AlarmRowsModel::StartValueColumn || c == AlarmRowsModel::ClearValueColumn;
        doc.fields.append({history_.headerData(c, Qt::Horizontal).toString(),
                           number ? ExportFieldType::Real : ExportFieldType::Text});
    }
    AlarmTable t(*services_.connection);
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
                if (!each(cells))
                    return true;
            }
            if (rows.size() < HistoryPageSize)
                return true;
        }
    };
    std::unique_ptr<ExportWriter> writer = MakeExportWriter(format);
    const ExportResult r = WriteExportCells(source, total, *writer, path, doc);
    return r.outcome == ExportOutcome::Done ? QString() : r.error;
}

} // namespace cvx
