#include "qt_time_service.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QTimeZone>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <vector>
#include <memory>

namespace cvx {
namespace {

// All timers of a thread in one binary heap ordered by deadline, driven by a single
// precise QTimer armed for the earliest deadline. Qt keeps its timers in a list with
// linear insertion; a master restarts a few timers per device answer on every
// interface, so with hundreds of interfaces each restart would walk hundreds of
// entries. Each entry knows its place in the heap: arming, re-arming and stopping are
// O(log n) and allocate nothing once the heap has grown to the thread's timer count.
class TimerSet {
public:
    struct Key {
        qint64 deadline;
        quint64 seq; // ties fire in the order they were armed, as Qt's do
        bool operator<(const Key& o) const { return deadline != o.deadline ? deadline < o.deadline : seq < o.seq; }
    };

    class Entry {
    public:
        virtual ~Entry() = default;
        virtual void due() = 0;
        static constexpr size_t NotArmed = size_t(-1);
        Key key{0, 0};
        size_t slot = NotArmed; // index in the heap
        bool armed() const { return slot != NotArmed; }
    };

    TimerSet()
    {
        driver_.setTimerType(Qt::PreciseTimer);
        driver_.setSingleShot(true);
        QObject::connect(&driver_, &QTimer::timeout, [this] { fireDue(); });
    }

    static qint64 nowMs() { return QDeadlineTimer::current(Qt::PreciseTimer).deadline(); }

    // A timer belongs to the thread it was made on, as a QTimer does: started or stopped from
    // another thread it is refused with a warning, never shared between two threads' sets.
    bool onOwnThread(const char* what) const
    {
        if (QThread::currentThread() == driver_.thread())
            return true;
        qWarning("A timer cannot be %s from another thread than the one it was made on", what);
        return false;
    }

    void arm(Entry& e, qint64 deadline)
    {
        e.key = Key{deadline, nextSeq_++};
        if (e.armed()) {
            // A new key is never earlier in the tie order, but may be earlier in time.
            siftUp(e.slot);
            siftDown(e.slot);
        } else {
            e.slot = heap_.size();
            heap_.push_back(&e);
            siftUp(e.slot);
        }
        // The driver's own state decides, not only the remembered one: a driver that is not
        // running while a deadline waits would leave every timer of the thread silent.
        if (!driverArmed_ || deadline < driverDeadline_ || !driver_.isActive())
            armDriver();
    }

    void disarm(Entry& e)
    {
        if (!e.armed())
            return;
        removeAt(e.slot);
        // The driver may go off early for nothing; it re-arms itself then.
    }

    // The thread's set, made when its first timer is.
    static std::shared_ptr<TimerSet> forThisThread()
    {
        thread_local std::weak_ptr<TimerSet> current;
        auto set = current.lock();
        if (!set) {
            set = std::make_shared<TimerSet>();
            current = set;
        }
        return set;
    }

private:
    void place(size_t i, Entry* e)
    {
        heap_[i] = e;
        e->slot = i;
    }

    void siftUp(size_t i)
    {
        Entry* e = heap_[i];
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (!(e->key < heap_[parent]->key))
                break;
            place(i, heap_[parent]);
            i = parent;
        }
        place(i, e);
    }

    void siftDown(size_t i)
    {
        Entry* e = heap_[i];
        const size_t n = heap_.size();
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n)
                break;
            if (child + 1 < n && heap_[child + 1]->key < heap_[child]->key)
                ++child;
            if (!(heap_[child]->key < e->key))
                break;
            place(i, heap_[child]);
            i = child;
        }
        place(i, e);
    }

    void removeAt(size_t i)
    {
        Entry* gone = heap_[i];
        Entry* last = heap_.back();
        heap_.pop_back();
        gone->slot = Entry::NotArmed;
        if (last == gone)
            return;
        place(i, last);
        siftUp(i);
        siftDown(last->slot);
    }

    void armDriver()
    {
        if (heap_.empty()) {
            driver_.stop();
            driverArmed_ = false;
            return;
        }
        driverDeadline_ = heap_.front()->key.deadline;
        driverArmed_ = true;
        driver_.start(int(std::clamp<qint64>(driverDeadline_ - nowMs(), 0, std::numeric_limits<int>::max())));
    }

    void fireDue()
    {
        driverArmed_ = false;
        // Only what was due when this pass began: a timer re-armed while firing waits
        // for the next pass, even at interval 0, as on Qt's own timer list.
        const qint64 now = nowMs();
        const quint64 pass = nextSeq_;
        while (!heap_.empty()) {
            Entry* e = heap_.front();
            if (e->key.deadline > now || e->key.seq >= pass)
                break;
            removeAt(0);
            e->due(); // may re-arm, stop or delete any timer, this one included
        }
        if (!driverArmed_)
            armDriver();
    }

    std::vector<Entry*> heap_;
    quint64 nextSeq_ = 0;
    QTimer driver_;
    bool driverArmed_ = false;
    qint64 driverDeadline_ = 0;
};

class QtTimer final : public Timer, private TimerSet::Entry {
public:
    QtTimer() : set_(TimerSet::forThisThread()) {}
    ~QtTimer() override { set_->disarm(*this); }

    void setInterval(int ms) override
    {
        interval_ = qMax(0, ms);
        if (armed())
            start();
    }
    int interval() const override { return interval_; }
    void setSingleShot(bool s) override { singleShot_ = s; }
    bool isSingleShot() const override { return singleShot_; }
    void start() override
    {
        if (!set_->onOwnThread("started"))
            return;
        deadline_ = TimerSet::nowMs() + interval_;
        set_->arm(*this, deadline_);
    }
    void stop() override
    {
        if (armed() && !set_->onOwnThread("stopped"))
            return;
        set_->disarm(*this);
    }
    bool isActive() const override { return armed(); }

private:
    void due() override
    {
        if (!singleShot_) {
            // A repeating timer keeps its rhythm; one that fell behind starts afresh.
            const qint64 now = TimerSet::nowMs();
            deadline_ += interval_;
            if (deadline_ < now || interval_ == 0)
                deadline_ = now + interval_;
            set_->arm(*this, deadline_);
        }
        fire();
    }

    std::shared_ptr<TimerSet> set_;
    int interval_ = 0;
    bool singleShot_ = false;
    qint64 deadline_ = 0;
};

} // namespace

QtTimeService::QtTimeService() { monotonic_.start(); }

std::unique_ptr<Timer> QtTimeService::createTimer(Timer::Callback onTimeout)
{
    auto t = std::make_unique<QtTimer>();
    t->setCallback(std::move(onTimeout));
    return t;
}

qint64 QtTimeService::tickMs() const { return monotonic_.elapsed(); }

QDateTime QtTimeService::localNow() const { return QDateTime::currentDateTime(); }

QDateTime QtTimeService::localNowFixedOffset() const
{
    struct Offset {
        qint64 fromMs = 0;
        qint64 untilMs = 0; // exclusive
        int seconds = 0;
    };
    thread_local Offset cached;
    const qint64 utcMs = QDateTime::currentMSecsSinceEpoch();
    if (utcMs < cached.fromMs || utcMs >= cached.untilMs) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(utcMs, Qt::LocalTime);
        cached.seconds = local.offsetFromUtc();
        cached.fromMs = utcMs;
        // A second at most, so that a changed zone setting shows soon; never across a
        // transition of the zone.
        cached.untilMs = utcMs + 1000;
        const QTimeZone zone = QTimeZone::systemTimeZone();
        if (zone.isValid() && zone.hasTransitions()) {
            const QTimeZone::OffsetData next = zone.nextTransition(QDateTime::fromMSecsSinceEpoch(utcMs, Qt::UTC));
            if (next.atUtc.isValid())
                cached.untilMs = qMin(cached.untilMs, next.atUtc.toMSecsSinceEpoch());
        }
    }
    return QDateTime::fromMSecsSinceEpoch(utcMs, Qt::OffsetFromUTC, cached.seconds);
}

namespace {
TimeService* g_processTime = nullptr;
}

TimeService& processTime()
{
    static QtTimeService qtTime;
    return g_processTime ? *g_processTime : qtTime;
}

void setProcessTime(TimeService* service) { g_processTime = service; }

} // namespace cvx
