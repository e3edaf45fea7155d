#pragma once
// The window "Riasztások" without the window: the alarms that still need someone (not
// closed), the history a page at a time under a filter, the acknowledgement with a
// comment for one or several alarms, shelving, the timeline of one alarm, the
// administrator's standard comments, and the history's export. It reads the tables the
// master writes, on a timer, so a client instance sees what the master raised.

#include "export/export_writers.h"
#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/users.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QObject>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>

namespace cvx {

class TimeService;
class Timer;
class TpSQLConnection;

// What sounds a new alarm: its event's sound file, or the computer's beep.
class AlarmSound {
public:
    virtual ~AlarmSound() = default;
    // False when the file could not be played.
    virtual bool PlayFile(const QString& path) = 0;
    virtual void Beep() = 0;
};

// Rows of alarms as the window's tables show them, coloured by state (a shelved one
// greyed); alarms waiting for an acknowledgement stand out in bold.
class AlarmRowsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        StartedColumn, EventColumn, SensorColumn, StartValueColumn, ClearedColumn, ClearValueColumn, StateColumn,
        AckUserColumn, AckTimeColumn, AckCommentColumn, ShelvedColumn, ColumnCount
    };

    explicit AlarmRowsModel(const QHash<int, QString>& sensorNames, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Replaces the rows; nothing happens (the selection stays) when they are the same.
    void SetRows(QList<AlarmRecord> rows);
    // A long list is read a page at a time: the rows shown are the first ones of all
    // there are, and the view asks for the next page as it scrolls to the end.
    using PageReader = std::function<QList<AlarmRecord>(int limit, int offset, QString* error)>;
    void SetPageReader(PageReader reader) { reader_ = std::move(reader); }
    void SetTotal(qint64 total) { total_ = total; }
    qint64 Total() const { return total_; }
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    const QList<AlarmRecord>& Rows() const { return rows_; }
    const AlarmRecord& Row(int row) const { return rows_.at(row); }

    // The shelves in force; rows they cover change at once.
    void SetShelves(const QList<AlarmShelf>& shelves);
    // The shelf in force over an alarm still active (its own before its event's).
    const AlarmShelf* ShelfOf(const AlarmRecord& alarm) const;

    // The texts of a row's cells as the table and the export show them.
    QString CellText(const AlarmRecord& alarm, int column) const;

    static QString StateText(AlarmState state);
    // Background of a row in its state (invalid: the table's own).
    static QColor StateColor(AlarmState state);
    static QColor ShelvedColor();
    static bool WaitsForAck(const AlarmRecord& alarm);

private:
    QColor rowColor(const AlarmRecord& alarm) const;

    const QHash<int, QString>& sensorNames_;
    QList<AlarmRecord> rows_;
    PageReader reader_;
    qint64 total_ = 0;
    QHash<qint64, AlarmShelf> alarmShelves_; // by alarm id
    QHash<int, AlarmShelf> eventShelves_;    // by event id
};

// One thing that happened to an alarm.
struct AlarmTimelineEntry {
    QDateTime at; // UTC
    QString what;
    QString detail;
    bool operator==(const AlarmTimelineEntry&) const = default;
};

// The timeline of one alarm, oldest first: raised, each notification and its outcome,
// escalations, shelving, acknowledgement, clear.
class AlarmTimelineModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { TimeColumn, WhatColumn, DetailColumn, ColumnCount };
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Replaces the entries; nothing happens when they are the same.
    void SetEntries(QList<AlarmTimelineEntry> entries);
    const QList<AlarmTimelineEntry>& Entries() const { return entries_; }

private:
    QList<AlarmTimelineEntry> entries_;
};

class AlarmWindowModel : public QObject {
    Q_OBJECT
public:
    struct Services {
        TpSQLConnection* connection = nullptr;
        TimeService* time = nullptr;
        // The signed-in person's role; none in an installation without accounts.
        std::function<std::optional<Role>()> role;
        // On whose behalf acknowledgements are written.
        std::function<AuditActor()> actor;
        // Sensor ids and names for the filter and the rows.
        QList<QPair<int, QString>> sensors;
        // What sounds a new alarm as its event says; none: silence.
        AlarmSound* sound = nullptr;
        // The events run in this process (the master), which sounds them itself.
        bool eventsSoundHere = false;
    };

    // How often the lists are read again.
    static constexpr int RefreshMs = 5000;
    // The history's rows at a time.
    static constexpr int HistoryPageSize = 500;
    // The active list's rows read at a time.
    static constexpr int ActivePageSize = 200;

    explicit AlarmWindowModel(Services services, QObject* parent = nullptr);
    ~AlarmWindowModel() override;

    AlarmRowsModel& Active() { return active_; }
    AlarmRowsModel& History() { return history_; }
    AlarmTimelineModel& Timeline() { return timeline_; }

    // Reads both lists again (the timer does it every RefreshMs).
    void Refresh();
    const QString& LastError() const { return lastError_; }

    const AlarmFilter& Filter() const { return filter_; }
    void SetFilter(const AlarmFilter& filter);
    // Alarms under the filter, and the page shown.
    qint64 HistoryTotal() const { return total_; }
    int HistoryPage() const { return page_; }
    int HistoryPages() const;
    void SetHistoryPage(int page);

    // The filter's choices: the events (id, name), the sensors, the people who
    // acknowledged.
    const QList<QPair<int, QString>>& Events() const { return events_; }
    const QList<QPair<int, QString>>& Sensors() const { return services_.sensors; }
    const QStringList& AckUsers() const { return ackUsers_; }

    // Operators and above once accounts exist; anybody without them.
    bool CanAcknowledge() const;
    // Acknowledges the alarms with one comment: the error text, empty on success.
    QString Acknowledge(const QList<qint64>& ids, const QString& comment);
    // Every alarm waiting for an acknowledgement its event asks for, oldest first.
    QList<qint64> WaitingForAcknowledgement() const;
    int LastAcknowledged() const { return lastAcknowledged_; }

    // Shelving: the same people as acknowledgement.
    bool CanShelve() const { return CanAcknowledge(); }
    int ShelveMaxHours() const;
    // Shelves the alarms, or with wholeEvent every alarm of their events, until the time
    // with the reason: the error text, empty on success. Only alarms still active.
    QString Shelve(const QList<qint64>& ids, bool wholeEvent, const QDateTime& untilUtc, const QString& reason);
    const QList<AlarmShelf>& Shelves() const { return shelves_; }

    // The alarm whose timeline is shown (0: none); it is read again with the lists.
    void ShowTimeline(qint64 alarmId);
    qint64 TimelineAlarm() const { return timelineAlarm_; }

    QStringList AckComments() const;
    bool CanEditAckComments() const;
    // Administrators (anybody without accounts) purge the closed alarms of a period.
    bool CanPurge() const { return CanEditAckComments(); }
    // The closed alarms that started in [fromUtc, toUtc), as Purge would take them.
    int PurgeCount(const QDateTime& fromUtc, const QDateTime& toUtc) const;
    // Deletes them, audited: the error text, empty on success.
    QString Purge(const QDateTime& fromUtc, const QDateTime& toUtc, int* count = nullptr);
    QString SetAckComments(const QStringList& comments);

    // Writes the whole history under the filter in the format; the error text, empty on
    // success. The file appears only when everything was written.
    QString ExportHistory(ExportFormat format, const QString& path);

Q_SIGNALS:
    // An alarm appeared in the active list since the last reading.
    void alarmRaised(const AlarmRecord& alarm);
    void historyChanged();

private:
    void readActive();
    void readHistory();
    void readChoices();
    void readShelves();
    void readTimeline();
    void sound(const AlarmRecord& alarm);
    QDateTime nowUtc() const;

    Services services_;
    QHash<int, QString> sensorNames_;
    AlarmRowsModel active_;
    AlarmRowsModel history_;
    AlarmTimelineModel timeline_;
    QList<AlarmShelf> shelves_;
    qint64 timelineAlarm_ = 0;
    QHash<int, QString> taskNames_;
    std::unique_ptr<Timer> timer_;
    AlarmFilter filter_;
    qint64 total_ = 0;
    int page_ = 0;
    QList<QPair<int, QString>> events_;
    QStringList ackUsers_;
    qint64 lastSeenId_ = 0; // the highest alarm id at the last reading
    bool firstRead_ = true;
    int lastAcknowledged_ = 0;
    QString lastError_;
};

} // namespace cvx

Q_DECLARE_METATYPE(cvx::AlarmRecord)
