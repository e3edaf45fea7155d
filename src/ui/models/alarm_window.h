#pragma once
// The window "Riasztások" without the window: the alarms that still need someone (not
// closed), the history a page at a time under a filter, the acknowledgement with a
// comment for one or several alarms, the administrator's standard comments, and the
// history's export. It reads the table the master writes, on a timer, so a client
// instance sees what the master raised.

#include "export/export_writers.h"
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

// Rows of alarms as the window's tables show them, coloured by state; alarms waiting for
// an acknowledgement stand out in bold.
class AlarmRowsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        StartedColumn, EventColumn, SensorColumn, StartValueColumn, ClearedColumn, ClearValueColumn, StateColumn,
        AckUserColumn, AckTimeColumn, AckCommentColumn, ColumnCount
    };

    explicit AlarmRowsModel(const QHash<int, QString>& sensorNames, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Replaces the rows; nothing happens (the selection stays) when they are the same.
    void SetRows(QList<AlarmRecord> rows);
    const QList<AlarmRecord>& Rows() const { return rows_; }
    const AlarmRecord& Row(int row) const { return rows_.at(row); }

    // The texts of a row's cells as the table and the export show them.
    QString CellText(const AlarmRecord& alarm, int column) const;

    static QString StateText(AlarmState state);
    // Background of a row in its state (invalid: the table's own).
    static QColor StateColor(AlarmState state);
    static bool WaitsForAck(const AlarmRecord& alarm);

private:
    const QHash<int, QString>& sensorNames_;
    QList<AlarmRecord> rows_;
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
    };

    // How often the lists are read again.
    static constexpr int RefreshMs = 5000;
    // The history's rows at a time.
    static constexpr int HistoryPageSize = 500;

    explicit AlarmWindowModel(Services services, QObject* parent = nullptr);
    ~AlarmWindowModel() override;

    AlarmRowsModel& Active() { return active_; }
    AlarmRowsModel& History() { return history_; }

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
    int LastAcknowledged() const { return lastAcknowledged_; }

    QStringList AckComments() const;
    bool CanEditAckComments() const;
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

    Services services_;
    QHash<int, QString> sensorNames_;
    AlarmRowsModel active_;
    AlarmRowsModel history_;
    std::unique_ptr<Timer> timer_;
    AlarmFilter filter_;
    qint64 total_ = 0;
    int page_ = 0;
    QList<QPair<int, QString>> events_;
    QStringList ackUsers_;
    QSet<qint64> seen_;
    bool firstRead_ = true;
    int lastAcknowledged_ = 0;
    QString lastError_;
};

} // namespace cvx

Q_DECLARE_METATYPE(cvx::AlarmRecord)
