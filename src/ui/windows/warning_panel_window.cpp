#include "warning_panel_window.h"

#include "ui/models/main_window_model.h"
#include "shell/catalogue.h"
#include "shell/warnings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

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
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(memo_, 1);
    layout->addWidget(noAlerts_);
    layout->addWidget(dontDisappear_);
    layout->addWidget(ok_, 0, Qt::AlignHCenter);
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

void WarningPanelWindow::retranslate()
{
    setWindowTitle(Msg("labWarningPanelCaption"));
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
    if (panel_.visible()) {
        followModal();
        if (!isVisible())
            show();
    } else if (isVisible()) {
        hide();
    }
    syncing_ = false;
}

void WarningPanelWindow::followModal()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == this || modal == host_ || isAncestorOf(modal))
        return;
    if (host_)
        host_->removeEventFilter(this);
    host_ = modal;
    modal->installEventFilter(this);
    const bool shown = isVisible();
    const QPoint at = pos();
    setParent(modal, windowFlags());
    move(at);
    if (shown)
        show();
}

void WarningPanelWindow::goHome()
{
    if (host_)
        host_->removeEventFilter(this);
    host_ = nullptr;
    const bool shown = isVisible();
    const QPoint at = pos();
    setParent(home_, windowFlags());
    move(at);
    if (shown)
        show();
}

bool WarningPanelWindow::event(QEvent* event)
{
    // A modal window opened while the panel shows: follow it, or its button is dead.
    if (event->type() == QEvent::WindowBlocked && panel_.visible())
        QMetaObject::invokeMethod(this, [this] { followModal(); }, Qt::QueuedConnection);
    return QDialog::event(event);
}

bool WarningPanelWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Leave the modal window before it goes, so it never takes the panel with it; then
    // follow whichever modal window is still open under it.
    if (watched == host_ && (event->type() == QEvent::Hide || event->type() == QEvent::Close)) {
        goHome();
        if (panel_.visible())
            QMetaObject::invokeMethod(this, [this] { followModal(); }, Qt::QueuedConnection);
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
