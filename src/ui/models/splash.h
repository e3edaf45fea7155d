#pragma once
// The splash window's behaviour: shown at start, it closes itself after 3000 ms, or at
// once on a click or a key; its closing lets acquisition start.

#include <functional>
#include <memory>

namespace cvx {

class TimeService;
class Timer;

class SplashModel {
public:
    static constexpr int ShowMs = 3000;

    // closed runs once, when the splash closes (it enables timUserSettingsLoad).
    SplashModel(TimeService& time, std::function<void()> closed);
    ~SplashModel();

    void Shown();       // SplashClosed := false; the timer starts
    void Close();       // click, key or timer
    bool IsOpen() const { return open_; }
    // The window's own close, run when the timer closes the splash.
    std::function<void()> closeView;

private:
    TimeService& time_;
    std::function<void()> closed_;
    std::unique_ptr<Timer> timer_;
    bool open_ = false;
};

} // namespace cvx
