// The conditions of an event: thresholds with their sustain times, lost sensors, the
// rate of change, the activation limit, the time window and the schedule.

#include "acquisition/probe.h"
#include "event.h"
#include "event_engine.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"

#include <algorithm>
#include <limits>

namespace cvx {

namespace {

// "HH"/"NN" of now against a list of two-digit texts; "8" counts as "08".
bool listHas(const QStringList& list, int value)
{
    // Each entry is trimmed and parsed as an integer, and entries that do not parse are skipped.
    // So "8", " 08" and "08" all match 8, and an empty list never matches.
    for (const QString& t : list) {
        bool ok = false;
        const int v = t.trimmed().toInt(&ok);
        if (ok && v == value)
            return true;
    }
    return false;
}

// Qt numbers the days from 1 (Monday) to 7, which index weekDays[0..6]. A day past the end of a
// shorter string counts as unmarked, and "x" marks a day just as "X" does.
bool dayMarked(const QString& weekDays, int dayOfWeek)
{
    return dayOfWeek >= 1 && dayOfWeek <= weekDays.size() && weekDays[dayOfWeek - 1].toUpper() == u'X';
}

// The wall-clock minute as a plain value, free of time-zone ambiguity.
QDateTime minuteOf(const QDateTime& t)
{
    // Seconds and milliseconds are dropped, so 14:07:42 and 14:07:05 give the same value. That
    // lets two ticks within one minute compare equal.
    return QDateTime(t.date(), QTime(t.time().hour(), t.time().minute()), Qt::UTC);
}

// Minutes of missed scheduler ticks (a main thread held up) that are still examined.
constexpr int ScheduleCatchUpMinutes = 10;

} // namespace

bool TEvent::SustainPassed(int minutes) const
{
    // Whole minutes by integer division: 119 s elapsed counts as 1 minute, so a Sustain of 2 needs
    // at least 120000 ms since SetPending. A Sustain of 0 passes at once.
    const qint64 elapsed = engine_.Time().tickMs() - pendingSinceTick_;
    return elapsed / 60000 >= minutes;
}

void TEvent::SetPending()
{
    // The wall-clock time is kept for display, and the tick is what SustainPassed measures
    // against.
    Pending = true;
    PendingSince = engine_.Time().localNow();
    pendingSinceTick_ = engine_.Time().tickMs();
}

bool TEvent::CheckActivationLimit(bool logRefusalOnce)
{
    // Minutes since the last activation on the monotonic tick. Before any activation the value is
    // the maximum, so the first activation always opens a new window.
    const qint64 m = everActivated_ ? (engine_.Time().tickMs() - lastActivationTick_) / 60000
                                    : std::numeric_limits<qint64>::max();
    // Strictly more than Limit_interval minutes have passed: the window restarts at ordinal 1 and
    // the activation is allowed whether or not the limit is enabled. For example, with an interval
    // of 60, a last activation 61 minutes ago gives 61 > 60.
    if (m > Limit_interval) {
        ActivationCount = 1;
        Pending = false;
        if (Limit_enabled)
            Log(Fmt("msgEventActivated", Limit_interval, EvLimit, ActivationCount));
        return true;
    }
    // Within the window, the activation is refused only when the limit is on and the ordinal
    // exceeds EvLimit. With EvLimit 2, ordinals 1 and 2 pass and 3 is refused. Pending is left
    // set, so the next evaluation tries again.
    if (Limit_enabled && ActivationCount > EvLimit) {
        // With logRefusalOnce, the refusal is logged once until RefusalLogged is cleared, which
        // happens when the condition stops holding. The rate check passes false and so logs every
        // refusal.
        if (!logRefusalOnce || !RefusalLogged) {
            Log(Fmt("msgNoMoreActivationsAllowed", Limit_interval, EvLimit, ActivationCount));
            RefusalLogged = true;
        }
        return false;
    }
    // Allowed inside the window: the ordinal is kept as it is and the pending state ends.
    Pending = false;
    if (Limit_enabled)
        Log(Fmt("msgEventActivated", Limit_interval, EvLimit, ActivationCount));
    return true;
}

bool TEvent::CheckThreshold(TProbe& s)
{
    const int mt = Threshold1MeasureType;
    // The opening threshold is not examined while active, or for a sensor outside the list,
    // inactive or unused. It is also skipped outside the time window, for an invalid measure type,
    // or when the raw value carries the no-value marker.
    if (Active || !Sensor_list.contains(s.Id) || s.Inactive || !s.IsUsed || !TimeLimitAllows()
        || !isValidMeasureType(mt) || s.RawValues[mt] == NoValueMarker)
        return false;
    const double v = s.Values[mt];
    // Back on the safe side: a message is logged only if the condition had been pending. Clearing
    // RefusalLogged lets a later refusal be logged again.
    if (!ThresholdHolds(v, Threshold1Value, Threshold1Type)) {
        if (Pending)
            Log(Fmt(Threshold1Type == ThresholdUpper ? "msgValueIsLowerThanThreshold" : "msgValueIsHigherThanThreshold",
                    NowTimeText(), v, Threshold1Value));
        Pending = false;
        RefusalLogged = false;
        return false;
    }
    // Only the first holding reading starts the sustain clock. Later readings keep the original
    // start.
    if (!Pending) {
        SetPending();
        Log(Fmt("msgThresholdReached", NowTimeText(), s.Name, v,
                Msg(Threshold1Type == ThresholdUpper ? "labHigherThan" : "labLowerThan"), Threshold1Value));
    }
    if (!SustainPassed(Sustain))
        return false;
    return CheckActivationLimit(true);
}

bool TEvent::CheckConnectionLost(TProbe& s)
{
    if (Active || !Sensor_list.contains(s.Id) || !s.IsUsed || !TimeLimitAllows())
        return false;
    // Here the sensor's Inactive flag is the condition itself. A reappearance resets the pending
    // state the way a value falling back does.
    if (!s.Inactive) {
        if (Pending)
            Log(Fmt("msgSensorReappeared", NowTimeText(), s.Name));
        Pending = false;
        RefusalLogged = false;
        return false;
    }
    if (!Pending) {
        SetPending();
        Log(Fmt("msgSensorDisappeared", NowTimeText(), s.Name));
    }
    if (!SustainPassed(Sustain))
        return false;
    return CheckActivationLimit(true);
}

bool TEvent::CheckRateOfChange(TProbe& s)
{
    const int mt = Threshold1MeasureType;
    if (Active || !Sensor_list.contains(s.Id) || s.Recent.size() < 2 || s.Inactive || !s.IsUsed
        || !isValidMeasureType(mt))
        return false;
    double lo = 0, hi = 0;
    int taken = 0;
    // At most rate_count + 1 recent rows are taken (i runs up to rate_count inclusive), and rows
    // with NoValue are skipped. With rate_count 10, rows 0 through 10 are examined. The casts make
    // a negative rate_count take nothing.
    for (size_t i = 0; i < s.Recent.size() && qint64(i) <= qint64(rate_count); ++i) {
        const double v = s.Recent[i][mt];
        if (v == NoValue)
            continue;
        // The first valid value seeds both lo and hi.
        lo = taken ? std::min(lo, v) : v;
        hi = taken ? std::max(hi, v) : v;
        ++taken;
    }
    if (taken < 2)
        return false;
    // The spread (max − min) is tested, not a signed change. Samples 20.1, 20.5 and 19.8 give d =
    // 0.7.
    const double d = hi - lo;
    if (!ThresholdHolds(d, Threshold1Value, Threshold1Type))
        return false;
    // The logged window length is the poll interval in seconds times rate_count. It shows 0 when
    // the sensor has no parent interface.
    const double poll = s.ParentInterface ? double(s.ParentInterface->PollInterval) : 0.0;
    Log(Fmt("msgRateChangeThresholdReached", NowTimeText(), rate_count, poll / 1000.0 * rate_count, s.Name,
            Threshold1Value, Msg(Threshold1Type == ThresholdUpper ? "labAbove" : "labBelow"), d));
    // No sustain time and no pending state apply to the rate check; a spread that holds goes
    // straight to the limit check.
    return CheckActivationLimit(false);
}

bool TEvent::CheckClosingThreshold(TProbe& s)
{
    const int mt = Threshold2MeasureType;
    // The closing half uses the second threshold set and is examined only while active. Neither
    // the sensor's Inactive flag nor the time window is consulted.
    if (!Sensor_list2.contains(s.Id) || !s.IsUsed || !Active || !isValidMeasureType(mt)
        || s.RawValues[mt] == NoValueMarker)
        return false;
    const double v = s.Values[mt];
    if (ThresholdHolds(v, Threshold2Value, Threshold2Type)) {
        if (!Pending) {
            SetPending();
            Log(Fmt("msgThresholdReached", NowTimeText(), s.Name, v,
                    Msg(Threshold2Type == ThresholdUpper ? "labHigherThan" : "labLowerThan"), Threshold2Value));
        }
        // Once the closing value has held for Sustain2 minutes, the pending state ends and true
        // reports that the event should close.
        if (SustainPassed(Sustain2)) {
            Pending = false;
            return true;
        }
        return false;
    }
    // The log line is prefixed with the sensor's name and id, because the closing list may hold
    // several sensors.
    if (Pending)
        Log(SafeFormat(QStringLiteral("\"%s\" [%.3d]: "), s.Name, s.Id)
            + Fmt(Threshold2Type == ThresholdUpper ? "msgValueIsLowerThanThreshold" : "msgValueIsHigherThanThreshold",
                  NowTimeText(), v, Threshold2Value));
    Pending = false;
    return false;
}

bool TEvent::TimeLimitAllows() const { return TimeLimitAllowsAt(engine_.Time().localNow()); }

bool TEvent::TimeLimitAllowsAt(const QDateTime& now) const
{
    // With the time window on, each part in use must match and parts not in use are ignored. If no
    // part is in use, every moment is allowed.
    if (!Limit_time)
        return true;
    if (use_week_days && !dayMarked(week_days, now.date().dayOfWeek()))
        return false;
    if (use_hours && !listHas(hours, now.time().hour()))
        return false;
    if (use_minutes && !listHas(minutes, now.time().minute()))
        return false;
    return true;
}

bool TEvent::ScheduleMatches(const QDateTime& t) const
{
    const int hour = t.time().hour();
    const int minute = t.time().minute();
    const bool minuteOk = listHas(minutes, minute);
    // Parts not in use never restrict the result. With only hours {8} in use, the event fires at
    // 08:00. With only week days in use and Monday marked, it fires at Monday 00:00.
    bool hourOk = listHas(hours, hour);
    bool dayOk = dayMarked(week_days, t.date().dayOfWeek());
    // A schedule without minutes fires at minute 0; one without hours at midnight.
    if (hourOk && !use_minutes)
        hourOk = minute == 0;
    // With week days in use but no hours, the day matches at 00:00, or at a listed minute of hour
    // 0 when minutes are in use.
    if (dayOk && !use_hours)
        dayOk = hour == 0 && (minute == 0 || minuteOk);
    return !((use_week_days && !dayOk) || (use_hours && !hourOk) || (use_minutes && !minuteOk));
}

// Each local minute is examined once, on the first tick within it. Ticks missed while the
// main thread was held up are caught up for a few minutes back; a minute that already
// fired the event does not fire it again when the clock is set back over it.
void TEvent::CheckSchedule()
{
    // A disabled or active event leaves lastExaminedMinute_ untouched. Once it is enabled again,
    // missed minutes are still caught up if the gap is at most ten minutes.
    if (!IsEnabled() || Active)
        return;
    const QDateTime now = engine_.Time().localNow();
    const QDateTime minute = minuteOf(now);
    if (lastExaminedMinute_.isValid() && minute == lastExaminedMinute_)
        return;
    QList<QDateTime> examine;
    // A forward gap of at most ten minutes examines every minute after the last one through now: a
    // last minute of 10:03 and now 10:06 give 10:04, 10:05 and 10:06. The first tick, a longer
    // gap, or a clock set back examines only the current minute.
    if (lastExaminedMinute_.isValid() && minute > lastExaminedMinute_
        && lastExaminedMinute_.secsTo(minute) <= ScheduleCatchUpMinutes * 60) {
        for (QDateTime m = lastExaminedMinute_.addSecs(60); m <= minute; m = m.addSecs(60))
            examine << m;
    } else {
        examine << minute;
    }
    // The minute is recorded before the loop, so a minute that fires is not examined again on the
    // next tick.
    lastExaminedMinute_ = minute;
    LastActivation = now;
    for (const QDateTime& m : examine) {
        // lastFiredMinute_ keeps a clock set back onto the fired minute from firing it twice. It
        // only remembers the latest fired minute.
        if (m == lastFiredMinute_ || !ScheduleMatches(m))
            continue;
        lastFiredMinute_ = m;
        // In the log, each schedule part that is not in use carries the "ignored" label.
        const QString ignored = QStringLiteral("(") + Msg("labIgnored") + QStringLiteral(") ");
        auto mark = [&](bool set) { return set ? QString() : ignored; };
        Log(Fmt("msgSchEventActMessage", week_days, mark(use_week_days), hours.join(u','), mark(use_hours),
                minutes.join(u','), mark(use_minutes)));
        // Only the first matching minute fires; the event is now active, and the remaining minutes
        // are not examined.
        SetActive(true);
        return;
    }
}

} // namespace cvx
