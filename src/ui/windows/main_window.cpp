/*
 * Builds and runs the desktop program's main frame: a multiple-document area above a read-only log
 * in a vertical splitter, a toolbar, a status bar, and menus generated from the MainMenus and
 * MainMenuItems tables. Every action sends its MenuCommand to MainWindowModel, then refreshMenus
 * re-reads the enabled, visible and checked states from the model, so the widgets hold no rules of
 * their own. Model signals drive retranslation, the log area's visibility and the window-arranging
 * commands. The Window menu's list of child windows is rebuilt on each activation. Log lines are
 * queued and flushed once per event-loop turn, and close, show, hide and minimise events are
 * reported to the model.
 */
#include "main_window.h"

#include "icons.h"
#include "skinning.h"

#include "ui/models/main_window_model.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

#include <iterator>

namespace cvx {

namespace {

// A null key yields an empty string, so table entries without a caption or hint need no special
// case.
QString text(const char* key) { return key ? Msg(key) : QString(); }

QFont logFont()
{
    // "Courier New" where it exists; otherwise the system's fixed-width font.
    QFont f(QStringLiteral("Courier New"));
    f.setStyleHint(QFont::Monospace);
    // QFontInfo describes the font actually matched; if that substitute is not fixed-pitch, the
    // system's fixed font replaces it.
    if (!QFontInfo(f).fixedPitch())
        f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSize(9);
    return f;
}

} // namespace

MainWindow::MainWindow(MainWindowModel& model, QWidget* parent) : QMainWindow(parent), model_(model)
{
    setObjectName(QStringLiteral("TfFoablak"));
    setWindowTitle(QStringLiteral("Corvalux"));
    setWindowIcon(ProgramIcon());
    setMinimumSize(130, 50);

    mdi_ = new QMdiArea;
    mdi_->setObjectName(QStringLiteral("ClientArea"));
    mdi_->setBackground(QColor(0xE8, 0xE8, 0xE8));
    log_ = new QPlainTextEdit;
    log_->setObjectName(QStringLiteral("memoLog"));
    log_->setReadOnly(true);
    log_->setLineWrapMode(QPlainTextEdit::NoWrap);
    log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_->setMinimumHeight(1);
    log_->setFont(logFont());
    splitter_ = new QSplitter(Qt::Vertical);
    splitter_->setObjectName(QStringLiteral("Splitter1"));
    splitter_->setHandleWidth(5);
    // Non-collapsible panes keep the log at least its 1-pixel minimum height, so a drag cannot
    // make it disappear.
    splitter_->setChildrenCollapsible(false);
    splitter_->setStyleSheet(QStringLiteral("QSplitter::handle { background-color: #C9C9C9; }"));
    splitter_->addWidget(mdi_);
    splitter_->addWidget(log_);
    // On resize, extra height goes to the document area while the log keeps its height.
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    // The initial 89-pixel log height is the same one setLogAreaVisible restores.
    splitter_->setSizes({600, 89});
    setCentralWidget(splitter_);

    toolBar_ = new QToolBar;
    toolBar_->setObjectName(QStringLiteral("suiToolBar1"));
    toolBar_->setMovable(false);
    toolBar_->setFloatable(false);
    toolBar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolBar_->setIconSize(QSize(16, 16));
    addToolBar(Qt::TopToolBarArea, toolBar_);

    statusBar()->setObjectName(QStringLiteral("StatusBar"));
    statusBar()->setSizeGripEnabled(false);

    // buildMenus must run first: retranslate and refreshMenus look actions and menus up in maps,
    // where a missing key would give a null pointer.
    buildMenus();
    retranslate();
    refreshMenus();

    connect(&model_, &MainWindowModel::menusChanged, this, &MainWindow::refreshMenus);
    connect(&model_, &MainWindowModel::languageChanged, this, &MainWindow::retranslate);
    connect(&model_, &MainWindowModel::logAreaChanged, this, &MainWindow::setLogAreaVisible);
    connect(&model_, &MainWindowModel::windowCommand, this, &MainWindow::onWindowCommand);
    // Activation changes which entry is ticked in the Window menu's list, so the list is rebuilt.
    connect(mdi_, &QMdiArea::subWindowActivated, this, [this] { rebuildWindowList(); });
    RegisterSkinManager(this, model_.Skins());
}

MainWindow::~MainWindow() = default;

void MainWindow::buildMenus()
{
    for (const MenuSpec& m : MainMenus()) {
        QMenu* menu = menuBar()->addMenu(QString());
        menu->setObjectName(QString::fromLatin1(m.name));
        menu->setToolTipsVisible(false);
        // Menus are keyed by id so that items, retranslate and the window list can find them
        // later.
        menus_[m.id] = menu;
    }
    auto* skinGroup = new QActionGroup(this);
    for (const MenuItemSpec& item : MainMenuItems()) {
        auto* a = new QAction(this);
        a->setObjectName(QString::fromLatin1(item.name));
        a->setCheckable(item.checkable);
        if (item.shortcut) {
            a->setShortcut(QKeySequence(QString::fromLatin1(item.shortcut)));
            // With an application-wide context, the shortcut fires even while another window of
            // the program has focus.
            a->setShortcutContext(Qt::ApplicationShortcut);
        }
        const MenuCommand command = item.command;
        // The model decides the tick; the action only shows it.
        connect(a, &QAction::triggered, this, [this, command] {
            model_.Trigger(command);
            // Qt has already toggled a checkable action by this point; refreshMenus overwrites
            // that with the model's verdict right after Trigger.
            refreshMenus();
        });
        actions_[command] = a;
        if (item.toolbar) {
            // The four toolbar commands map to ToolbarIcon indices; any other toolbar command gets
            // the reconnect picture.
            const int index = command == MenuCommand::ToolMonitor ? 0
                : command == MenuCommand::ToolGraph               ? 1
                : command == MenuCommand::ToolExport              ? 2
                                                                  : 3;
            a->setIcon(ToolbarIcon(index));
            // Separators go between buttons, never before the first one.
            if (!toolBar_->actions().isEmpty())
                toolBar_->addSeparator();
            toolBar_->addAction(a);
            // widgetForAction returns the button the toolbar made for this action; each button is
            // at least 124 pixels wide.
            if (auto* b = qobject_cast<QToolButton*>(toolBar_->widgetForAction(a)))
                b->setMinimumWidth(124);
            // Toolbar items are not added to any menu.
            continue;
        }
        // item.menu has to be one of the menus built above, or value returns null.
        QMenu* menu = menus_.value(item.menu);
        if (item.separatorBefore)
            menu->addSeparator();
        menu->addAction(a);
        if (item.menu == MenuId::Skins)
            skinGroup->addAction(a);
    }
    skinGroup->setExclusive(false); // the model ticks the item
    // Child-window entries are appended at the end of the Window menu, so they land after this
    // separator.
    windowListSeparator_ = menus_[MenuId::Window]->addSeparator();
    languageGroup_ = new QActionGroup(this);
    buildLanguageMenu();
    // The height is fixed at no less than 22 pixels, so the toolbar does not change height later.
    toolBar_->setFixedHeight(qMax(22, toolBar_->sizeHint().height()));
}

void MainWindow::buildLanguageMenu()
{
    QMenu* menu = menus_[MenuId::Languages];
    // actions() returns a copy, so deleting while iterating is fine; clearing first keeps a second
    // call from duplicating entries.
    for (QAction* a : languageGroup_->actions()) {
        languageGroup_->removeAction(a);
        delete a;
    }
    const QList<LanguageItem> langs = model_.Languages();
    for (int i = 0; i < langs.size(); ++i) {
        auto* a = new QAction(langs[i].name, this);
        a->setObjectName(QStringLiteral("menuLanguage%1").arg(langs[i].id));
        a->setCheckable(true);
        languageGroup_->addAction(a);
        menu->addAction(a);
        // The slot captures the position, not the action, so SelectLanguage receives an index into
        // Languages(); the actions must stay in the same order as that list.
        connect(a, &QAction::triggered, this, [this, i] { model_.SelectLanguage(i); });
    }
}

QList<QAction*> MainWindow::languageActions() const { return languageGroup_->actions(); }

void MainWindow::retranslate()
{
    for (const MenuSpec& m : MainMenus()) {
        QMenu* menu = menus_.value(m.id);
        menu->setTitle(text(m.captionKey));
        menu->menuAction()->setStatusTip(text(m.hintKey));
    }
    for (const MenuItemSpec& item : MainMenuItems()) {
        QAction* a = actions_.value(item.command);
        a->setText(text(item.captionKey));
        a->setStatusTip(text(item.hintKey));
        // Without a hint key the tooltip falls back to the caption, trimmed.
        a->setToolTip(item.hintKey ? text(item.hintKey) : text(item.captionKey).trimmed());
    }
    const QList<LanguageItem> langs = model_.Languages();
    const QList<QAction*> la = languageGroup_->actions();
    // Only the common length is renamed; adding or removing languages is left to
    // buildLanguageMenu.
    for (int i = 0; i < la.size() && i < langs.size(); ++i)
        la[i]->setText(langs[i].name);
    // Qt names the items of a child window's system menu once, when the window is made.
    static const char* const systemItems[] = {"&Restore", "&Move", "&Size", "Mi&nimize", "Ma&ximize",
                                              "Stay on &Top", "&Close"};
    // Each existing child window's system menu is renamed item by item, in Qt's order.
    for (QMdiSubWindow* w : mdi_->subWindowList()) {
        QList<QAction*> items;
        if (QMenu* m = w->systemMenu())
            for (QAction* a : m->actions())
                if (!a->isSeparator())
                    items << a;
        // Only a menu with exactly seven non-separator items is renamed, so a menu of another
        // shape is left untouched rather than mislabelled.
        if (items.size() != int(std::size(systemItems)))
            continue;
        for (int i = 0; i < items.size(); ++i)
            items[i]->setText(QCoreApplication::translate("QMdiSubWindow", systemItems[i]));
    }
}

void MainWindow::refreshMenus()
{
    for (const MenuItemSpec& item : MainMenuItems()) {
        QAction* a = actions_.value(item.command);
        a->setEnabled(model_.Enabled(item.command));
        a->setVisible(model_.Visible(item.command));
        if (item.checkable)
            a->setChecked(model_.Checked(item.command));
    }
    const int current = model_.CheckedLanguage();
    const QList<QAction*> la = languageGroup_->actions();
    // Ticking is done by index; a current value outside the list, such as -1, leaves every
    // language unticked.
    for (int i = 0; i < la.size(); ++i)
        la[i]->setChecked(i == current);
    model_.SetChildWindowCount(int(mdi_->subWindowList().size()));
    rebuildWindowList();
}

void MainWindow::rebuildWindowList()
{
    QMenu* menu = menus_[MenuId::Window];
    // deleteLater rather than delete, because a triggered entry activates a window and
    // subWindowActivated brings control back here while that action's signal is still running.
    for (QAction* a : std::as_const(childActions_)) {
        menu->removeAction(a);
        a->deleteLater();
    }
    childActions_.clear();
    const QList<QMdiSubWindow*> windows = mdi_->subWindowList();
    for (int i = 0; i < windows.size(); ++i) {
        QMdiSubWindow* w = windows[i];
        // "&1 Title" makes the entry's leading number its mnemonic.
        auto* a = new QAction(QStringLiteral("&%1 %2").arg(i + 1).arg(w->windowTitle()), menu);
        a->setCheckable(true);
        a->setChecked(w == mdi_->activeSubWindow());
        connect(a, &QAction::triggered, this, [this, w] { mdi_->setActiveSubWindow(w); });
        menu->addAction(a);
        childActions_.append(a);
    }
    // The model receives the count so that its Enabled and Visible answers can depend on it.
    model_.SetChildWindowCount(int(windows.size()));
}

void MainWindow::onWindowCommand(MenuCommand command)
{
    switch (command) {
    case MenuCommand::Cascade: mdi_->cascadeSubWindows(); break;
    case MenuCommand::TileHorizontal: {
        // One below the other, each the full width.
        const QList<QMdiSubWindow*> ws = mdi_->subWindowList();
        // qMax avoids a division by zero when there are no windows. Example: a 600-pixel viewport
        // with three windows gives h = 200, placed at y 0, 200 and 400; any remainder pixels stay
        // unused.
        const int h = mdi_->viewport()->height() / qMax<qsizetype>(1, ws.size());
        for (int i = 0; i < ws.size(); ++i) {
            // showNormal comes first so that a minimised or maximised window accepts the new
            // geometry.
            ws[i]->showNormal();
            ws[i]->setGeometry(0, i * h, mdi_->viewport()->width(), h);
        }
        break;
    }
    case MenuCommand::TileVertical: {
        const QList<QMdiSubWindow*> ws = mdi_->subWindowList();
        // The same split as above, by width; for example 900 pixels over four windows gives 225
        // each.
        const int w = mdi_->viewport()->width() / qMax<qsizetype>(1, ws.size());
        for (int i = 0; i < ws.size(); ++i) {
            ws[i]->showNormal();
            ws[i]->setGeometry(i * w, 0, w, mdi_->viewport()->height());
        }
        break;
    }
    case MenuCommand::MinimizeAll:
        for (QMdiSubWindow* w : mdi_->subWindowList())
            w->showMinimized();
        break;
    case MenuCommand::ArrangeIcons: {
        // Minimised captions in a row along the bottom.
        int x = 0;
        // x accumulates widths, so minimised windows sit side by side from the left along the
        // bottom edge; other windows are not moved.
        for (QMdiSubWindow* w : mdi_->subWindowList()) {
            if (!w->isMinimized())
                continue;
            w->move(x, mdi_->viewport()->height() - w->height());
            x += w->width();
        }
        break;
    }
    default: break;
    }
}

void MainWindow::setLogAreaVisible(bool visible)
{
    log_->setVisible(visible);
    if (visible) {
        // The splitter sits 5 pixels above the log area again.
        QList<int> sizes = splitter_->sizes();
        const int total = sizes.value(0) + sizes.value(1);
        splitter_->setSizes({qMax(1, total - 89), 89});
    }
}

int MainWindow::logLineCount() const { return logLines_; }


void MainWindow::appendLogLine(const QString& line)
{
    // Lines only queue here; flushQueued_ ensures at most one queued flush per event-loop turn
    // however many lines arrive.
    pendingLog_.append(line);
    if (!flushQueued_) {
        flushQueued_ = true;
        QMetaObject::invokeMethod(this, &MainWindow::flushLog, Qt::QueuedConnection);
    }
}

void MainWindow::flushLog()
{
    // The flag is cleared first, so any later append schedules a new flush.
    flushQueued_ = false;
    if (pendingLog_.isEmpty())
        return;
    // The same emptying rule, applied to the burst: only what would still be shown
    // after it reaches the widget.
    bool cleared = false;
    QStringList tail;
    for (const QString& line : std::as_const(pendingLog_)) {
        if (logLines_ >= MaxLogLines) {
            cleared = true;
            tail.clear();
            logLines_ = 0;
        }
        tail.append(line);
        ++logLines_;
    }
    pendingLog_.clear();
    // After an emptying, the widget's content is replaced; otherwise the joined tail is appended
    // as one paragraph per line.
    if (cleared)
        log_->setPlainText(tail.join(u'\n'));
    else
        log_->appendPlainText(tail.join(u'\n'));
    // The view follows the newest line.
    log_->moveCursor(QTextCursor::End);
    log_->ensureCursorVisible();
}

void MainWindow::closeForGood()
{
    // Setting the flag before close makes closeEvent accept without asking FormClose and keeps
    // hideEvent from calling FormHide.
    closingForGood_ = true;
    close();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // FormClose(false) may refuse, in which case the event is ignored. On acceptance the flag is
    // set, so the hide that follows does not report FormHide, and closed() tells listeners the
    // program ends.
    if (closingForGood_ || model_.FormClose(false)) {
        closingForGood_ = true;
        event->accept();
        Q_EMIT closed();
        return;
    }
    event->ignore();
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // Spontaneous events come from the window system; only shows the program itself makes are
    // reported to the model.
    if (!event->spontaneous())
        model_.FormShow();
}

void MainWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    // The hide that accompanies a final close is not reported.
    if (!event->spontaneous() && !closingForGood_)
        model_.FormHide();
}

void MainWindow::changeEvent(QEvent* event)
{
    // The base handler runs first. HideWindow is queued, so the window is hidden after the state
    // change has been fully processed rather than from inside it.
    QMainWindow::changeEvent(event);
    // Minimising sends the window to the tray, where there is one.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && model_.TrayAvailable())
        QMetaObject::invokeMethod(this, [this] { model_.HideWindow(); }, Qt::QueuedConnection);
}

} // namespace cvx
