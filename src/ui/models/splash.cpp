/*
 * Drives the splash lifetime: the timer made at construction calls Close after ShowMs, Shown opens
 * the splash and arms that timer, and Close acts once per showing.
 */
#include "splash.h"

#include "platform/time_service.h"
#include "shell/shell_state.h"

namespace cvx {

SplashModel::SplashModel(TimeService& time, std::function<void()> closed) : time_(time), closed_(std::move(closed))
{
    timer_ = time_.createTimer(ShowMs, true, [this] { Close(); });
}

SplashModel::~SplashModel() = default;

void SplashModel::Shown()
{
    open_ = true;
    shellState().SplashClosed = false;
    timer_->start();
}

void SplashModel::Close()
{
    if (!open_)
        return;
    open_ = false;
    timer_->stop();
    if (closed_)
        closed_(); // sets SplashClosed and enables timUserSettingsLoad
    else
        shellState().SplashClosed = true;
    // closeView is moved out, so it runs at most once and is left empty.
    if (auto view = std::move(closeView))
        view();
}

} // namespace cvx
