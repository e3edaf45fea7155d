#pragma once
// TfFigyelmezteto: the warning panel's window over the process's WarningPanel model. It
// shows itself when a warning arrives, and its two boxes are the model's, so they never
// disagree with the two menu items that say the same in opposite words.

#include <QDialog>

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
    void retranslate();
    void sync();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    WarningPanel& panel_;
    QPlainTextEdit* memo_;
    QCheckBox* noAlerts_;
    QCheckBox* dontDisappear_;
    QPushButton* ok_;
    int handle_ = 0;
    bool syncing_ = false;
};

} // namespace cvx
