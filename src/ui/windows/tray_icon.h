#pragma once
// The tray icon: the animated icon and its popup menu over the TrayModel. Where the
// desktop has no notification area it is not shown, and the main window alone shows,
// hides and ends the program.

#include <QList>
#include <QObject>

#include <memory>

class QAction;
class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace cvx {

class MainWindowModel;

class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(MainWindowModel& model, QObject* parent = nullptr);
    ~TrayIcon() override;

    static bool Available();
    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_.get(); }
    QAction* showAction() const { return show_; }
    QAction* hideAction() const { return hide_; }
    QAction* closeAction() const { return close_; }
    void retranslate();
    void refresh();

private:
    MainWindowModel& model_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QList<QIcon> frames_;
    QAction* show_;
    QAction* hide_;
    QAction* close_;
};

} // namespace cvx
