#pragma once
// The window "Riasztások": the active alarms and the history with its filters over
// AlarmWindowModel; acknowledgement of the selected alarms with a comment picked from
// the standard ones or typed, shelving, the timeline of the selected alarm below the
// lists, and the history's export.

#include "ui/models/alarm_window.h"

#include <QDateTime>
#include <QDialog>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableView;
class QGroupBox;

namespace cvx {

// What the shelving dialog asks.
struct ShelfRequest {
    bool wholeEvent = false;
    QDateTime untilUtc;
    QString reason;
};

class AlarmWindow : public QDialog {
    Q_OBJECT
public:
    explicit AlarmWindow(AlarmWindowModel::Services services, QWidget* parent = nullptr);
    ~AlarmWindow() override;

    AlarmWindowModel& Model() { return model_; }
    QTabWidget* Pages() const { return pages_; }
    QTableView* ActiveTable() const { return activeTable_; }
    QTableView* HistoryTable() const { return historyTable_; }
    QPushButton* AckButton() const { return ack_; }
    QPushButton* ShelveButton() const { return shelve_; }
    QTableView* TimelineTable() const { return timelineTable_; }
    QComboBox* EventChoice() const { return event_; }
    QComboBox* StateChoice() const { return state_; }

    // The filter the controls show, applied to the history.
    void ApplyFilter();
    // The ids selected in the table of the page shown.
    QList<qint64> SelectedIds() const;
    // Acknowledges, with one comment, every alarm waiting for it (the warning panel's
    // button): the list shown, the comment asked as for a selection.
    void AcknowledgeAllWaiting();

    // What asks for the comment; a dialog unless replaced (tests). Empty: cancelled.
    std::function<QString(const QStringList& standard)> askComment;
    // What confirms a purge of count alarms; a question unless replaced (tests).
    std::function<bool(int count)> confirmPurge;
    QPushButton* PurgeButton() const { return purge_; }
    QCheckBox* FromChoice() const { return useFrom_; }
    QDateTimeEdit* FromEdit() const { return from_; }
    QCheckBox* ToChoice() const { return useTo_; }
    QDateTimeEdit* ToEdit() const { return to_; }
    // Purges the closed alarms of the history filter's period (both ends ticked).
    void PurgePeriod();
    // What asks how to shelve; a dialog unless replaced (tests). None: cancelled.
    std::function<std::optional<ShelfRequest>(int maxHours)> askShelf;

private:
    void acknowledge();
    void acknowledgeIds(const QList<qint64>& ids);
    void shelveSelected();
    std::optional<ShelfRequest> askShelfDialog(int maxHours);
    void followSelection();
    void editComments();
    void exportHistory();
    void followRole();
    void showPage();

    std::unique_ptr<AlarmSound> sound_;
    AlarmWindowModel model_;
    QTabWidget* pages_;
    QTableView* activeTable_;
    QTableView* historyTable_;
    QCheckBox* useFrom_;
    QDateTimeEdit* from_;
    QCheckBox* useTo_;
    QDateTimeEdit* to_;
    QComboBox* event_;
    QComboBox* sensor_;
    QComboBox* state_;
    QComboBox* ackUser_;
    QLabel* page_;
    QPushButton* prev_;
    QPushButton* next_;
    QPushButton* ack_;
    QPushButton* purge_ = nullptr;
    QPushButton* shelve_;
    QGroupBox* timelineBox_;
    QTableView* timelineTable_;
    QLabel* timelineNone_;
    QPushButton* comments_;
    QPushButton* export_;
};

} // namespace cvx
