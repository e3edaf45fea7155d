/*
 * Puts the main window model's tray state on a system tray icon with a three-item menu. The menu
 * items and a plain click on the icon call into TrayModel. trayChanged makes refresh copy the
 * items' enabled states and pick the icon frame, and languageChanged retitles the items. The icon
 * is shown only when the platform has a system tray.
 */
#include "tray_icon.h"

#include "icons.h"
#include "skinning.h"

#include "ui/models/main_window_model.h"
#include "shell/catalogue.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace cvx {

TrayIcon::TrayIcon(MainWindowModel& model, QObject* parent) : QObject(parent), model_(model)
{
    frames_ = TrayFrames();
    // The menu has no parent widget, so the unique_ptr owns it; it is made before the icon that
    // uses it.
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName(QStringLiteral("PopupMenu1"));
    show_ = menu_->addAction(QString());
    show_->setObjectName(QStringLiteral("miShow"));
    hide_ = menu_->addAction(QString());
    hide_->setObjectName(QStringLiteral("miMinimize"));
    close_ = menu_->addAction(QString());
    close_->setObjectName(QStringLiteral("miClose"));
    TrayModel& tray = model_.Tray();
    connect(show_, &QAction::triggered, this, [&tray] { tray.ShowItem(); });
    connect(hide_, &QAction::triggered, this, [&tray] { tray.HideItem(); });
    connect(close_, &QAction::triggered, this, [&tray] { tray.CloseItem(); });
    // The popup takes the current skin each time it opens.
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { ApplySkin(menu_.get(), model_.Skins().SkinStyle()); });

    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setContextMenu(menu_.get());
    icon_->setToolTip(QStringLiteral("Corvalux"));
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [&tray](QSystemTrayIcon::ActivationReason r) {
        // Only a plain click reaches the model; other activations such as a double click are
        // ignored here.
        if (r == QSystemTrayIcon::Trigger)
            tray.Click();
    });
    connect(&model_, &MainWindowModel::trayChanged, this, &TrayIcon::refresh);
    connect(&model_, &MainWindowModel::languageChanged, this, &TrayIcon::retranslate);
    retranslate();
    refresh();
    if (Available())
        icon_->show();
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIcon::retranslate()
{
    show_->setText(Msg("labTrayShow"));
    hide_->setText(Msg("labTrayHide"));
    close_->setText(Msg("labTrayClose"));
}

void TrayIcon::refresh()
{
    const TrayModel& tray = model_.Tray();
    show_->setEnabled(tray.ShowEnabled());
    hide_->setEnabled(tray.HideEnabled());
    close_->setEnabled(tray.CloseEnabled());
    // The frame index wraps: with 4 frames, frame 6 shows frames_[2]. With no frames, the icon is
    // left as it is.
    if (!frames_.isEmpty())
        icon_->setIcon(frames_.value(tray.Frame() % frames_.size()));
}

} // namespace cvx
