#pragma once
// TfFigyelmezteto: the warning panel's window over the process's WarningPanel model. It
// shows itself when a warning arrives, and its two boxes are the model's, so they never
// disagree with the two menu items that say the same in opposite words.

#include <QDialog>
#include <QPoint>
#include <QPointer>

#include <functional>
#include <optional>

class QCheckBox;
class QPlainTextEdit;
class QPushButton;

namespace cvx {

class MainWindowModel;
class WarningPanel;

class WarningPanelWindow : public QDialog {
    Q_OBJECT
public:
    WarningPanelWindow(WarningPanel& panel, MainWindowModel& model, QWidget* parent = nullptr);
    ~WarningPanelWindow() override;

    QCheckBox* noAlertsBox() const { return noAlerts_; }
    QCheckBox* dontDisappearBox() const { return dontDisappear_; }
    QPlainTextEdit* memo() const { return memo_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* ackAlarmsButton() const { return ackAlarms_; }
    // Offers "acknowledge the alarms" on the panel; it calls this (none: not offered).
    void setAlarmAcknowledgement(std::function<void()> acknowledge);
    void retranslate();
    void sync();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WarningPanel& panel_;
    QPlainTextEdit* memo_;
    QCheckBox* noAlerts_;
    QCheckBox* dontDisappear_;
    QPushButton* ok_;
    QPushButton* ackAlarms_;
    std::function<void()> acknowledgeAlarms_;
    // A modal window blocks every window but its own children: while one is open the
    // panel is made a window of the topmost modal one, and goes home when that closes.
    // Shown exactly when the model shows it, unless it waits for a message box.
    void place();
    void followModal();
    void goHome();
    // Moves the panel off the host where the screen has room; false when it has none.
    bool keepClearOfHost();
    // place() again, soon, after the panel or its host moved.
    void recheck();
    static constexpr int MaxRechecks = 4;

    QPointer<QWidget> home_;
    QPointer<QWidget> host_;
    // Where the panel stood before it stepped aside for its host.
    std::optional<QPoint> before_;
    int rechecks_ = 0;
    int handle_ = 0;
    bool syncing_ = false;
};

} // namespace cvx
