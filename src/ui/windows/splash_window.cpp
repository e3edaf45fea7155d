/*
 * Shows the splash window and leaves its closing to SplashModel. The constructor stacks the
 * picture, the description and the version line, sizes the window to fit and centres it on the
 * primary screen. On show, the model gets a closeView callback and is told that the window is
 * shown. Every close, whether from the model, a click or a key, passes through closeEvent, which
 * tells the model. WA_DeleteOnClose deletes the window after it closes, and the destructor clears
 * closeView so the model cannot call into it afterwards.
 */
#include "splash_window.h"

#include "icons.h"

#include "ui/models/splash.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace cvx {

SplashWindow::SplashWindow(SplashModel& model, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), model_(model)
{
    setObjectName(QStringLiteral("TfSplash"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    picture_ = new QLabel;
    picture_->setPixmap(SplashPicture(QSize(440, 180)));
    auto* description = new QLabel(Msg("labAboutDescription"));
    description->setStyleSheet(QStringLiteral("color: #F2F6FA; font-size: 15px;"));
    description->setAlignment(Qt::AlignLeft);
    version_ = new QLabel(Fmt("labVersionIs", shellState().ProgramVersion));
    version_->setAlignment(Qt::AlignRight);
    version_->setStyleSheet(QStringLiteral("color: #F2F6FA;"));
    setStyleSheet(QStringLiteral("SplashWindow, QWidget#TfSplash { background-color: #0E2A47; }"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(0x14, 0x3F, 0x66));
    setPalette(p);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->addWidget(picture_);
    auto* descriptionRow = new QHBoxLayout;
    descriptionRow->setContentsMargins(140, 0, 0, 0);
    descriptionRow->addWidget(description);
    layout->addLayout(descriptionRow);
    auto* versionRow = new QHBoxLayout;
    versionRow->setContentsMargins(0, 0, 10, 0);
    versionRow->addWidget(version_);
    layout->addLayout(versionRow);
    adjustSize();
    // Centred only when a primary screen exists; otherwise the window stays where Qt places it.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

SplashWindow::~SplashWindow() { model_.closeView = nullptr; }

QString SplashWindow::versionLine() const { return version_->text(); }

void SplashWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // closeView is set from the first show on, so before that the model has nothing to close.
    model_.closeView = [this] { close(); };
    model_.Shown();
}

void SplashWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    model_.Close();
}

void SplashWindow::mousePressEvent(QMouseEvent*) { close(); }
void SplashWindow::keyPressEvent(QKeyEvent*) { close(); }

} // namespace cvx
