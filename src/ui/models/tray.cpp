/*
 * TrayModel keeps the tray items' enabled flags and the animation frame. Window and service events
 * set the flags, and each such change goes out through the changed hook. Click and the items act
 * only through the hooks, and do nothing while a modal window is open.
 */
#include "tray.h"

#include "platform/time_service.h"
#include "shell/shell_state.h"

namespace cvx {

// A frameCount below 1 is taken as 1, so the modulo never divides by zero. FirstFrame wraps too:
// with 2 frames the icon starts at frame 0.
TrayModel::TrayModel(TimeService& time, int frameCount) : time_(time), frameCount_(frameCount > 0 ? frameCount : 1)
{
    frame_ = FirstFrame % frameCount_;
    animation_ = time_.createTimer(AnimationIntervalMs, false, [this] {
        // With 3 frames the frame runs 2, 0, 1, 2.
        frame_ = (frame_ + 1) % frameCount_;
        changed();
    });
}

TrayModel::~TrayModel() = default;

bool TrayModel::Animating() const { return animation_->isActive(); }
void TrayModel::StartAnimation() { animation_->setEnabled(true); }
void TrayModel::StopAnimation() { animation_->stop(); }

void TrayModel::Click()
{
    // Showing the window may open a dialog whose event loop delivers the next click
    // while this one is still being handled.
    if (shellState().ModalOpen || inClick_)
        return;
    inClick_ = true;
    // A missing windowVisible hook counts as a hidden window, so the click shows it.
    if (hooks_.windowVisible && hooks_.windowVisible()) {
        if (hooks_.hideWindow)
            hooks_.hideWindow();
    } else if (hooks_.showWindow) {
        hooks_.showWindow();
    }
    inClick_ = false;
}

void TrayModel::ShowItem()
{
    if (!shellState().ModalOpen && show_ && hooks_.showWindow)
        hooks_.showWindow();
}

void TrayModel::HideItem()
{
    if (!shellState().ModalOpen && hide_ && hooks_.hideWindow)
        hooks_.hideWindow();
}

void TrayModel::CloseItem()
{
    if (!shellState().ModalOpen && close_ && hooks_.closeWindow)
        hooks_.closeWindow();
}

void TrayModel::WindowShown()
{
    show_ = false;
    // Hide stays off while a service start is pending; Started enables it.
    hide_ = !startPending_;
    changed();
}

void TrayModel::WindowHidden()
{
    show_ = true;
    hide_ = false;
    changed();
}

void TrayModel::ServiceStartPending()
{
    startPending_ = true;
    hide_ = false;
    close_ = false;
    changed();
}

void TrayModel::Started()
{
    startPending_ = false;
    close_ = true;
    // Started sets show and hide from the window's real visibility, not from the last WindowShown
    // or WindowHidden.
    const bool visible = hooks_.windowVisible && hooks_.windowVisible();
    show_ = !visible;
    hide_ = visible;
    changed();
}

void TrayModel::Closing()
{
    show_ = hide_ = close_ = false;
    changed();
}

void TrayModel::changed()
{
    if (hooks_.changed)
        hooks_.changed();
}

} // namespace cvx
