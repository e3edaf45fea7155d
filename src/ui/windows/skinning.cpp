/*
 * Applies a skin style to a window and keeps registered windows following the skin model.
 * ApplySkin sets the style's palette on the window. For a main window it also colours the menu bar
 * with a style sheet and each toolbar with a palette built from the same look. RegisterSkinManager
 * adds a callback that reapplies the skin and removes it by its handle when the window is
 * destroyed.
 */
#include "skinning.h"

#include "ui/models/skins.h"

#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QToolBar>
#include <QWidget>

namespace cvx {

void ApplySkin(QWidget* window, int style)
{
    const SkinLook look = SkinLookOf(style);
    window->setPalette(SkinPalette(style));
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        // The toolbar takes the menu bar's colour, opaque.
        const QString bar = QStringLiteral("background-color: %1; color: %2;")
                                .arg(look.menuBar.name(), look.menuText.name());
        // Menu bar items are transparent so the bar's colour shows through; only the selected item
        // takes the highlight colours.
        main->menuBar()->setStyleSheet(QStringLiteral("QMenuBar { %1 } QMenuBar::item { background: transparent; "
                                                      "padding: 3px 8px; } QMenuBar::item:selected { background: %2; "
                                                      "color: %3; }")
                                           .arg(bar, look.highlight.name(), look.highlightedText.name()));
        for (QToolBar* tb : main->findChildren<QToolBar*>()) {
            tb->setAutoFillBackground(true);
            QPalette p = tb->palette();
            p.setColor(QPalette::Window, look.menuBar);
            p.setColor(QPalette::Button, look.menuBar);
            p.setColor(QPalette::ButtonText, look.menuText);
            p.setColor(QPalette::WindowText, look.menuText);
            // A button whose window is not there must look unavailable on the bar too.
            QColor dim = look.menuText;
            // Disabled toolbar text is the menu text colour at 45 % opacity over the bar.
            dim.setAlphaF(0.45);
            p.setColor(QPalette::Disabled, QPalette::ButtonText, dim);
            p.setColor(QPalette::Disabled, QPalette::WindowText, dim);
            tb->setPalette(p);
        }
        main->menuBar()->update();
    }
}

void RegisterSkinManager(QWidget* window, SkinModel& skins)
{
    // The QPointer lets the callback skip a window that is already gone if the model calls it
    // before the removal has run.
    QPointer<QWidget> guard(window);
    const int handle = skins.AddManager([guard](int style) {
        if (guard)
            ApplySkin(guard, style);
    });
    // The skin model is captured by reference, so it must outlive every window registered with it.
    QObject::connect(window, &QObject::destroyed, [&skins, handle] { skins.RemoveManager(handle); });
}

} // namespace cvx
