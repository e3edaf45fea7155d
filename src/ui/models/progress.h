#pragma once
// The progress window's behaviour (ShowProgress, the stop button, CountSeconds): what the
// window shows, without the window. CountSeconds steps the bar on the time service, one
// step every 50 ms, so the event loop keeps running while the seconds pass.

#include <QString>

#include <functional>
#include <memory>

namespace cvx {

class TimeService;
class Timer;

class ProgressModel {
public:
    static constexpr int CountStepMs = 50;

    explicit ProgressModel(TimeService& time);
    ~ProgressModel();

    // ShowProgress: caption, label, range and position; the stop flag starts false.
    void Set(const QString& caption, const QString& text, int max, int min, bool withStopButton);
    // The stop button: sets the flag, relabels itself, disables itself, fills the bar.
    void Stop();
    // Shows the text and steps the bar 5 x seconds times, one step every 50 ms; done
    // runs after the last step.
    void CountSeconds(const QString& text, int seconds, std::function<void()> done = {});
    void StepBy(int n = 1);

    QString caption, text, stopCaption;
    int min = 0, max = 100, position = 0;
    bool stopButtonVisible = false;
    bool stopButtonEnabled = true;
    bool stopped = false;
    bool counting() const;

    std::function<void()> changed;

private:
    void notify();
    TimeService& time_;
    std::unique_ptr<Timer> countTimer_;
    int stepsLeft_ = 0;
    std::function<void()> countDone_;
};

} // namespace cvx
