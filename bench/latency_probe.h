#pragma once
// How late the event loop runs timers: a 10 ms precise one-shot timer re-armed at every
// firing, its lateness kept while recording (from the start unless told otherwise).

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace cvx::bench {

class LatencyProbe {
public:
    explicit LatencyProbe(bool recording = true) : recording_(recording)
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 late = clock_.nsecsElapsed() - expected_;
            if (recording_)
                lateNs_.push_back(std::max<qint64>(0, late));
            arm();
        });
        clock_.start();
        arm();
    }
    void record(bool on) { recording_ = on; }
    double percentileMs(double p) const
    {
        if (lateNs_.empty())
            return 0;
        std::vector<qint64> v = lateNs_;
        const size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1)));
        std::nth_element(v.begin(), v.begin() + qsizetype(k), v.end());
        return double(v[k]) / 1e6;
    }
    double maxMs() const
    {
        return lateNs_.empty() ? 0 : double(*std::max_element(lateNs_.begin(), lateNs_.end())) / 1e6;
    }
    size_t samples() const { return lateNs_.size(); }

private:
    void arm()
    {
        expected_ = clock_.nsecsElapsed() + 10'000'000;
        timer_.start(10);
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 expected_ = 0;
    bool recording_;
    std::vector<qint64> lateNs_;
};

} // namespace cvx::bench
