#pragma once
// TfFoablak: the frame of the desktop program. Child windows live in its multiple-
// document area; the menus and the toolbar are built from the command tables and every
// click goes to the MainWindowModel, which holds the rules. The log area shows the main
// log, bounded as the main log is.

#include "ui/models/main_menu.h"

#include <QMainWindow>
#include <QMap>

class QAction;
class QActionGroup;
class QLabel;
class QMdiArea;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QToolBar;

namespace cvx {

class MainWindowModel;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int MaxLogLines = 200;

    explicit MainWindow(MainWindowModel& model, QWidget* parent = nullptr);
    ~MainWindow() override;

    MainWindowModel& model() { return model_; }
    QMdiArea* mdiArea() const { return mdi_; }
    QPlainTextEdit* logArea() const { return log_; }
    QSplitter* splitter() const { return splitter_; }
    QToolBar* toolBar() const { return toolBar_; }
    QAction* action(MenuCommand command) const { return actions_.value(command); }
    QMenu* menu(MenuId id) const { return menus_.value(id); }
    QList<QAction*> languageActions() const;
    QList<QAction*> childWindowActions() const { return childActions_; }
    int logLineCount() const;

    // A line of the main log: when the area already holds MaxLogLines entries it is
    // emptied first, as the main log is. Lines of one event-loop turn reach the
    // widget together (flushLog), so a burst costs one layout, not one per line.
    void appendLogLine(const QString& line);
    void flushLog();
    // The window closes for good (service stop, program end): FormClose is not asked.
    void closeForGood();

    void retranslate();
    void refreshMenus();

Q_SIGNALS:
    // The window closed for good: the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildMenus();
    void buildLanguageMenu();
    void rebuildWindowList();
    void onWindowCommand(MenuCommand command);
    void setLogAreaVisible(bool visible);

    MainWindowModel& model_;
    QMdiArea* mdi_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    QAction* windowListSeparator_ = nullptr;
    QActionGroup* languageGroup_ = nullptr;
    QMap<MenuCommand, QAction*> actions_;
    QMap<MenuId, QMenu*> menus_;
    QList<QAction*> childActions_;
    int logLines_ = 0;
    QStringList pendingLog_;
    bool flushQueued_ = false;
    bool closingForGood_ = false;
};

} // namespace cvx
