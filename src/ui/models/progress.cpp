/*
 * Holds what the progress window shows and calls changed after every update so a window can redraw
 * from the public fields. Set and Stop rewrite those fields, and StepBy moves the bar and wraps
 * it. CountSeconds drives StepBy from the timer made once in the constructor until its step count
 * runs out, then runs the caller's done callback.
 */
#include "progress.h"

#include "platform/time_service.h"
#include "shell/catalogue.h"

namespace cvx {

ProgressModel::ProgressModel(TimeService& time) : time_(time)
{
    stopCaption = Msg("labProgressStopCaption");
    countTimer_ = time_.createTimer(CountStepMs, false, [this] {
        StepBy(1);
        if (--stepsLeft_ <= 0) {
            countTimer_->stop();
            // The callback is moved out before it runs, so it runs only once and may itself start
            // a new count.
            if (auto done = std::move(countDone_))
                done();
        }
    });
}

ProgressModel::~ProgressModel() = default;

void ProgressModel::Set(const QString& c, const QString& t, int mx, int mn, bool withStopButton)
{
    caption = c;
    text = t;
    min = mn;
    max = mx;
    position = mn;
    stopButtonVisible = withStopButton;
    stopButtonEnabled = true;
    stopCaption = Msg("labProgressStopCaption");
    stopped = false;
    notify();
}

void ProgressModel::Stop()
{
    stopped = true;
    stopCaption = Msg("msgProgressBarDefaultMessage");
    stopButtonEnabled = false;
    position = max;
    notify();
}

void ProgressModel::CountSeconds(const QString& t, int seconds, std::function<void()> done)
{
    text = t;
    // Each second gives five steps; for 2 seconds the timer fires 10 times.
    stepsLeft_ = 5 * seconds;
    countDone_ = std::move(done);
    notify();
    // Zero or negative seconds run done at once and never start the timer.
    if (stepsLeft_ <= 0) {
        if (auto d = std::move(countDone_))
            d();
        return;
    }
    countTimer_->start();
}

bool ProgressModel::counting() const { return countTimer_->isActive(); }

void ProgressModel::StepBy(int n)
{
    // A bar that reached its end starts again, as a stepped bar does.
    position += n;
    // With min 0 and max 100, StepBy(1) at position 100 gives 101, which wraps to 0.
    if (position > max)
        position = min;
    notify();
}

void ProgressModel::notify()
{
    if (changed)
        changed();
}

} // namespace cvx
