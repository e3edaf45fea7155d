#include "warning_panel_window.h"

#include "ui/models/main_window_model.h"
#include "shell/catalogue.h"
#include "shell/warnings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace cvx {

WarningPanelWindow::WarningPanelWindow(WarningPanel& panel, MainWindowModel& model, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowCloseButtonHint),
      panel_(panel), home_(parent)
{
    setObjectName(QStringLiteral("TfFigyelmezteto"));
    setModal(false);
    // Red on purpose, whatever the skin: it must catch the eye.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0xC8, 0x1E, 0x1E));
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);
    memo_ = new QPlainTextEdit;
    memo_->setObjectName(QStringLiteral("Memo1"));
    memo_->setReadOnly(true);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette mp = memo_->palette();
    mp.setColor(QPalette::Base, QColor(0xFF, 0xF4, 0xF4));
    mp.setColor(QPalette::Text, QColor(0xB0, 0x00, 0x00));
    memo_->setPalette(mp);
    QFont f = memo_->font();
    f.setBold(true);
    memo_->setFont(f);
    noAlerts_ = new QCheckBox;
    noAlerts_->setObjectName(QStringLiteral("chboxNoAlertsPlease"));
    dontDisappear_ = new QCheckBox;
    dontDisappear_->setObjectName(QStringLiteral("chboxAlertsDontDisappear"));
    ok_ = new QPushButton(QStringLiteral("OK"));
    ok_->setObjectName(QStringLiteral("Button1"));
    ackAlarms_ = new QPushButton;
    ackAlarms_->setObjectName(QStringLiteral("btAckAlarms"));
    ackAlarms_->hide();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ackAlarms_);
    buttons->addWidget(ok_);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(memo_, 1);
    layout->addWidget(noAlerts_);
    layout->addWidget(dontDisappear_);
    layout->addLayout(buttons);
    resize(336, 296);

    connect(noAlerts_, &QCheckBox::toggled, this, [this](bool on) {
        if (!syncing_)
            panel_.setChboxNoAlertsPlease(on);
    });
    connect(dontDisappear_, &QCheckBox::toggled, this, [this](bool on) {
        if (!syncing_)
            panel_.setChboxAlertsDontDisappear(on);
    });
    connect(ok_, &QPushButton::clicked, this, [this] { close(); });
    connect(ackAlarms_, &QPushButton::clicked, this, [this] {
        if (acknowledgeAlarms_)
            acknowledgeAlarms_();
    });
    connect(&model, &MainWindowModel::languageChanged, this, &WarningPanelWindow::retranslate);
    handle_ = panel_.addObserver([this] { sync(); });
    retranslate();
    sync();
}

WarningPanelWindow::~WarningPanelWindow()
{
    panel_.removeObserver(handle_);
    if (host_)
        host_->removeEventFilter(this);
}

void WarningPanelWindow::setAlarmAcknowledgement(std::function<void()> acknowledge)
{
    acknowledgeAlarms_ = std::move(acknowledge);
    ackAlarms_->setVisible(bool(acknowledgeAlarms_));
}

void WarningPanelWindow::retranslate()
{
    setWindowTitle(Msg("labWarningPanelCaption"));
    ackAlarms_->setText(Msg("labWarnAckAlarms"));
    noAlerts_->setText(Msg("labNoAlertsPleaseCaption"));
    dontDisappear_->setText(Msg("labAlertsDontDisappearCaption"));
}

void WarningPanelWindow::sync()
{
    syncing_ = true;
    noAlerts_->setChecked(panel_.chboxNoAlertsPlease());
    dontDisappear_->setChecked(panel_.chboxAlertsDontDisappear());
    const QString text = panel_.memo().join(QString()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (memo_->toPlainText() != text.trimmed()) {
        memo_->setPlainText(text.trimmed());
        memo_->verticalScrollBar()->setValue(memo_->verticalScrollBar()->maximum());
    }
    if (panel_.visible())
        place();
    else if (isVisible())
        hide();
    syncing_ = false;
}

void WarningPanelWindow::place()
{
    if (!panel_.visible())
        return;
    followModal();
    // A message box is read and answered at once: one the panel cannot keep clear of
    // is answered first, and the panel waits for it. Any other modal window may stay
    // open for long; the panel then stays over it, its button working.
    const bool wait = host_ && !keepClearOfHost() && qobject_cast<QMessageBox*>(host_.data());
    if (wait)
        hide();
    else if (!isVisible())
        show();
}

void WarningPanelWindow::followModal()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == this || modal == host_ || isAncestorOf(modal))
        return;
    if (host_)
        host_->removeEventFilter(this);
    host_ = modal;
    rechecks_ = 0;
    modal->installEventFilter(this);
    // Hidden by the new parent; place() shows it again where it may.
    const QPoint at = pos();
    setParent(modal, windowFlags());
    move(at);
}

bool WarningPanelWindow::keepClearOfHost()
{
    QScreen* screen = host_ ? host_->screen() : nullptr;
    if (!screen)
        return true;
    const QRect area = screen->availableGeometry();
    // Every window framed alike (one window manager draws them all), as the largest frame
    // known so far: one the manager has not drawn yet (a window just shown, or just given
    // a new parent) reads as none, the main window's is known.
    QMargins frame;
    for (const QWidget* w : {static_cast<const QWidget*>(host_.data()), static_cast<const QWidget*>(this),
                             home_ ? static_cast<const QWidget*>(home_->window()) : nullptr}) {
        if (!w)
            continue;
        const QRect f = w->frameGeometry(), g = w->geometry();
        frame = QMargins(std::max(frame.left(), g.left() - f.left()), std::max(frame.top(), g.top() - f.top()),
                         std::max(frame.right(), f.right() - g.right()), std::max(frame.bottom(), f.bottom() - g.bottom()));
    }
    const QRect hostFrame = host_->geometry().marginsAdded(frame);
    const QSize size = this->size().grownBy(frame);
    constexpr int Gap = 8;
    const QRect keepOff = hostFrame.adjusted(-Gap, -Gap, Gap, Gap);
    const QRect now(geometry().topLeft() - QPoint(frame.left(), frame.top()), size);
    if (!now.intersects(keepOff) && area.contains(now))
        return true;
    // Beside the host on each side, as near as possible to where the panel stands.
    const int x = std::max(area.left(), std::min(now.x(), area.right() + 1 - size.width()));
    const int y = std::max(area.top(), std::min(now.y(), area.bottom() + 1 - size.height()));
    const QPoint candidates[] = {{keepOff.right() + 1, y}, {keepOff.left() - size.width(), y},
                                 {x, keepOff.bottom() + 1}, {x, keepOff.top() - size.height()}};
    std::optional<QPoint> best;
    for (const QPoint& c : candidates) {
        const QRect r(c, size);
        if (!area.contains(r) || r.intersects(keepOff))
            continue;
        if (!best || (c - now.topLeft()).manhattanLength() < (*best - now.topLeft()).manhattanLength())
            best = c;
    }
    if (!best)
        return false;
    if (!before_)
        before_ = pos();
    move(*best);
    return true;
}

void WarningPanelWindow::goHome()
{
    if (host_)
        host_->removeEventFilter(this);
    host_ = nullptr;
    const bool shown = isVisible();
    // Back where it stood before it stepped aside for a modal window.
    const QPoint at = before_.value_or(pos());
    before_.reset();
    setParent(home_, windowFlags());
    move(at);
    if (shown)
        show();
}

void WarningPanelWindow::recheck()
{
    // A window manager places a window of a modal one as it likes (centred on it, say)
    // and moves the modal window itself: the panel looks again once either has moved,
    // a few times at most, so it never fights a manager that insists.
    if (!host_ || rechecks_ >= MaxRechecks)
        return;
    ++rechecks_;
    QMetaObject::invokeMethod(this, [this] { place(); }, Qt::QueuedConnection);
}

bool WarningPanelWindow::event(QEvent* event)
{
    // A modal window opened while the panel shows: follow it, or its button is dead.
    if (event->type() == QEvent::WindowBlocked && panel_.visible())
        QMetaObject::invokeMethod(this, [this] { place(); }, Qt::QueuedConnection);
    if (event->type() == QEvent::Move && isVisible())
        recheck();
    return QDialog::event(event);
}

bool WarningPanelWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Leave the modal window before it goes, so it never takes the panel with it; then
    // follow whichever modal window is still open under it.
    if (watched == host_ && (event->type() == QEvent::Hide || event->type() == QEvent::Close)) {
        goHome();
        if (panel_.visible())
            QMetaObject::invokeMethod(this, [this] { place(); }, Qt::QueuedConnection);
    } else if (watched == host_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        recheck();
    }
    return QDialog::eventFilter(watched, event);
}

void WarningPanelWindow::closeEvent(QCloseEvent* event)
{
    panel_.Close();
    QDialog::closeEvent(event);
}

void WarningPanelWindow::reject()
{
    panel_.Close();
    QDialog::reject();
}

} // namespace cvx
