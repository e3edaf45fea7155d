/*
 * SkinModel keeps the current style and the ticked item, and passes the style to every registered
 * manager whenever ChangeSkin or RestoreStyle runs. AddManager hands a new manager the current
 * style at once and returns a handle that RemoveManager takes back. SkinLookOf maps a style number
 * to its colours, and SkinPalette turns those colours into a QPalette.
 */
#include "skins.h"

#include "main_menu.h"

namespace cvx {

// Outside 1-5 both fields stay as they were, but apply still runs, so ChangeSkin(0) just sends the
// current style to every manager again.
void SkinModel::ChangeSkin(int item)
{
    if (item >= 1 && item <= 5) {
        checkedItem_ = item;
        style_ = SkinStyleOfItem(item);
    }
    apply();
}

// The style is stored as given, even outside 1-5; SkinLookOf still maps such a style to the start
// look.
void SkinModel::RestoreStyle(int style)
{
    style_ = style;
    checkedItem_ = SkinItemOfStyle(style);
    apply();
}

// The manager runs before it is stored, so a window is styled even if apply never runs again.
// Handles count up from 1 and are never reused: the first call returns 1, the next 2.
int SkinModel::AddManager(Manager manager)
{
    manager(style_);
    managers_[nextHandle_] = std::move(manager);
    return nextHandle_++;
}

// Erasing a handle that is not registered leaves the map as it was.
void SkinModel::RemoveManager(int handle) { managers_.erase(handle); }

void SkinModel::apply()
{
    // A manager may remove itself (its window closes while restyled).
    const auto copy = managers_;
    for (const auto& [handle, manager] : copy)
        manager(style_);
}

SkinLook SkinLookOf(int style)
{
    // The fields are name, window, base, alternateBase, text, button, buttonText, highlight,
    // highlightedText, menuBar, menuText. Case 3 shares the default branch, so any unknown number
    // gets style 3's look.
    switch (style) {
    case 1: // "Mac OS": light and airy
        return {QStringLiteral("Mac OS"), QColor(0xEC, 0xEC, 0xEC), Qt::white, QColor(0xF5, 0xF5, 0xF7),
                QColor(0x1D, 0x1D, 0x1F), QColor(0xE3, 0xE3, 0xE6), QColor(0x1D, 0x1D, 0x1F), QColor(0x3A, 0x82, 0xF7),
                Qt::white, QColor(0xE8, 0xE8, 0xE8), QColor(0x1D, 0x1D, 0x1F)};
    case 2: // "Windows XP": beige buttons, blue highlight
        return {QStringLiteral("Windows XP"), QColor(0xEC, 0xE9, 0xD8), Qt::white, QColor(0xF4, 0xF2, 0xE8),
                Qt::black, QColor(0xEC, 0xE9, 0xD8), Qt::black, QColor(0x31, 0x6A, 0xC5), Qt::white,
                QColor(0xE8, 0xE8, 0xE8), Qt::black};
    case 4: // "Lila fények": purple lights
        return {QStringLiteral("Lila fények"), QColor(0xE9, 0xE2, 0xF2), Qt::white, QColor(0xF4, 0xEF, 0xFA),
                QColor(0x2A, 0x1A, 0x3D), QColor(0xD9, 0xCC, 0xEC), QColor(0x2A, 0x1A, 0x3D), QColor(0x7B, 0x3F, 0xBF),
                Qt::white, QColor(0xDC, 0xCF, 0xEE), QColor(0x2A, 0x1A, 0x3D)};
    case 5: // "Üveggolyó": glassy cyan
        return {QStringLiteral("Üveggolyó"), QColor(0xE4, 0xF1, 0xF6), Qt::white, QColor(0xF0, 0xF8, 0xFB),
                QColor(0x10, 0x2A, 0x36), QColor(0xCF, 0xE7, 0xF0), QColor(0x10, 0x2A, 0x36), QColor(0x1F, 0x9C, 0xC4),
                Qt::white, QColor(0xD4, 0xEB, 0xF3), QColor(0x10, 0x2A, 0x36)};
    case 3:
    default: // "Tengermély": deep-sea blue frame, light work areas
        return {QStringLiteral("Tengermély"), QColor(0xDD, 0xE6, 0xEE), Qt::white, QColor(0xEE, 0xF3, 0xF7),
                QColor(0x0E, 0x1E, 0x2E), QColor(0xC9, 0xD8, 0xE5), QColor(0x0E, 0x1E, 0x2E), QColor(0x1B, 0x4F, 0x7A),
                Qt::white, QColor(0x1B, 0x3A, 0x57), QColor(0xF2, 0xF6, 0xFA)};
    }
}

// The menu-bar colours are not put in the palette. The Disabled group uses one fixed grey in every
// style.
QPalette SkinPalette(int style)
{
    const SkinLook l = SkinLookOf(style);
    QPalette p;
    p.setColor(QPalette::Window, l.window);
    p.setColor(QPalette::WindowText, l.text);
    p.setColor(QPalette::Base, l.base);
    p.setColor(QPalette::AlternateBase, l.alternateBase);
    p.setColor(QPalette::Text, l.text);
    p.setColor(QPalette::Button, l.button);
    p.setColor(QPalette::ButtonText, l.buttonText);
    p.setColor(QPalette::Highlight, l.highlight);
    p.setColor(QPalette::HighlightedText, l.highlightedText);
    p.setColor(QPalette::ToolTipBase, l.base);
    p.setColor(QPalette::ToolTipText, l.text);
    // lighter(180) gives the text colour at 180 % brightness, for hint text in empty fields.
    p.setColor(QPalette::PlaceholderText, l.text.lighter(180));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x88, 0x88, 0x88));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x88, 0x88, 0x88));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x88, 0x88, 0x88));
    return p;
}

} // namespace cvx
