#pragma once
// "Információs panel": the seven lines of the running configuration; refreshed when it is
// shown, when the language changes and when the shell sets the title while it is visible.

#include <QDialog>

class QFormLayout;
class QLabel;
class QLineEdit;

namespace cvx {

class MainWindowModel;

class InfoPanelWindow : public QDialog {
    Q_OBJECT
public:
    InfoPanelWindow(MainWindowModel& model, QWidget* parent = nullptr);
    void refresh();
    QString modeLine() const;
    // The spool's line; hidden while measurements reach the database.
    QString spoolingLine() const;
    // The values of the six labelled lines, in order.
    QStringList values() const;
    QStringList labels() const;
    // The web console's address and fingerprint; empty while it is off (the lines hidden).
    QStringList webConsoleValues() const;
    // The masters' line as shown (empty while hidden).
    QString mastersLine() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    MainWindowModel& model_;
    QLabel* mode_;
    QLabel* spooling_;
    QList<QLabel*> labels_;
    QLineEdit* dataSource_;
    QList<QLabel*> values_; // database, master, start, interfaces, sensors
    QFormLayout* form_;
    QList<QLabel*> webLabels_;
    QLabel* mastersLabel_ = nullptr;
    QLabel* mastersValue_ = nullptr;
    QList<QLabel*> webValues_; // address, fingerprint
};

} // namespace cvx
