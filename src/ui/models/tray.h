#pragma once
// The tray icon's behaviour: the three items with their enabled states, the click that
// toggles the main window (never while a modal window is open, never twice inside one
// handler) and the animation frame stepped every 400 ms on the time service.

#include <functional>
#include <memory>

namespace cvx {

class TimeService;
class Timer;

class TrayModel {
public:
    static constexpr int AnimationIntervalMs = 400;
    static constexpr int FirstFrame = 2;

    struct Hooks {
        std::function<bool()> windowVisible;
        std::function<void()> showWindow;
        std::function<void()> hideWindow;
        std::function<void()> closeWindow;
        std::function<void()> changed; // items or frame changed
    };

    TrayModel(TimeService& time, int frameCount);
    ~TrayModel();
    void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    bool ShowEnabled() const { return show_; }
    bool HideEnabled() const { return hide_; }
    bool CloseEnabled() const { return close_; }
    int Frame() const { return frame_; }
    bool Animating() const;
    void StartAnimation();
    void StopAnimation();

    // The icon was clicked: hides a visible window, shows a hidden one.
    void Click();
    void ShowItem();     // "A program ablakának &megnyitása"
    void HideItem();     // "A program ablakának &elrejtése"
    void CloseItem();    // "Kilépés"

    // Enabled states kept in step with the window.
    void WindowShown();
    void WindowHidden();
    void ServiceStartPending(); // exit and hide wait for the start delay
    void Started();
    void Closing();             // every item off

private:
    void changed();
    TimeService& time_;
    Hooks hooks_;
    int frameCount_;
    int frame_ = FirstFrame;
    bool show_ = false;
    bool hide_ = true;
    bool close_ = true;
    bool inClick_ = false;
    bool startPending_ = false;
    std::unique_ptr<Timer> animation_;
};

} // namespace cvx
