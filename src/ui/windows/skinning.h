#pragma once
// The skin manager of one window: registered with the skin model while the window
// lives, it gives the window (and everything inside it) the palette of the style.

class QWidget;

namespace cvx {

class SkinModel;

void ApplySkin(QWidget* window, int style);
// Registers the window's manager; it is removed when the window is destroyed.
void RegisterSkinManager(QWidget* window, SkinModel& skins);

} // namespace cvx
