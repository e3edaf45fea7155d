/*
 * Implements an event's life: a periodic timer for periodic events, a delay timer for delayed
 * closing, checks of each sensor handed over against the opening and closing conditions, and the
 * transitions that run task lists, play a sound and report to the engine's AlarmBook. SetActive is
 * where the state flips. Activation calls Raised before running tasks, so their notification rows
 * exist. Closing calls Cleared before the closing tasks and before relay holds and locks are
 * released. SaveRuntime, RestoreRuntime and ResumeActivation let the alarm book carry state across
 * reloads and restarts.
 */
#include "event.h"

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "alarm_book.h"
#include "event_engine.h"
#include "task.h"
#include "platform/sound_player.h"
#include "platform/time_service.h"
#include "shell/app_paths.h"
#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/shell_state.h"
#include "store/alarm_escalation.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <climits>

namespace cvx {

// Equality holds for both types. Value 5 against threshold 5 holds whether the type is lower or
// upper.
bool ThresholdHolds(double value, double threshold, int thresholdType)
{
    return thresholdType == ThresholdLower ? value <= threshold : value >= threshold;
}

// Only these three openings get alarm rows. Periodic and other events never do.
bool IsAlarmCondition(int code)
{
    return code == CTC_MEASURED || code == CTC_ON_SENSOR_DIE || code == CTC_ON_EXTREME_RATE;
}

namespace {

// This is the LastActivation value of an event that was never activated.
const QDateTime ZeroDate(QDate(1899, 12, 30), QTime(0, 0));

// Timer intervals are ints in milliseconds, so they are clamped to 1..INT_MAX. A Period of 0 gives
// 1 ms, and 40000 minutes gives 2.4e9 ms, which becomes INT_MAX.
int clampMs(qint64 ms) { return int(std::clamp<qint64>(ms, 1, INT_MAX)); }

QString boolText(bool b) { return b ? QStringLiteral("-1") : QStringLiteral("0"); }

} // namespace

// enabledFromSeq_ starts at the current sequence, so a hand-over made before this event existed is
// never taken as its last sensor.
TEvent::TEvent(EventEngine& engine)
    : LastActivation(ZeroDate), Log_(std::make_shared<EventLog>(&engine.Time())), engine_(engine)
{
    PeriodTimer = engine.Time().createTimer([this] { OnPeriodTimer(); });
    DelayTimer = engine.Time().createTimer([this] { OnDelayTimer(); });
    enabledFromSeq_ = engine.EvaluationSeq();
}

// Both timers, whose callbacks capture this, are released first.
TEvent::~TEvent()
{
    PeriodTimer.reset();
    DelayTimer.reset();
}

void TEvent::Prepare(const QString& logFolder)
{
    PeriodTimer->stop();
    DelayTimer->stop();
    PeriodTimer->setSingleShot(false);
    DelayTimer->setSingleShot(false);
    // Period is in minutes and Delay in seconds.
    PeriodTimer->setInterval(clampMs(qint64(Period) * 60000));
    DelayTimer->setInterval(clampMs(qint64(Delay) * 1000));
    // A period of no minutes would fire without pause; such an event never runs by period.
    if (Condition_type_code == CTC_PERIODIC && Period > 0)
        PeriodTimer->start();
    // wasEnabled_ starts from the settings just read.
    wasEnabled_ = IsEnabled();
    Log_->setIdentity(Event_id, Event_name);
    if (!logFolder.isEmpty())
        Log_->setFile(EventLogFileName(logFolder, Event_id, Event_name));
    LogSettings();
}

EventRuntime TEvent::SaveRuntime() const
{
    EventRuntime r;
    r.active = Active;
    r.pending = Pending;
    r.pendingSince = PendingSince;
    r.lastActivation = LastActivation;
    r.activationCount = ActivationCount;
    r.refusalLogged = RefusalLogged;
    r.pendingSinceTick = pendingSinceTick_;
    r.lastActivationTick = lastActivationTick_;
    r.everActivated = everActivated_;
    r.lastExaminedMinute = lastExaminedMinute_;
    r.lastFiredMinute = lastFiredMinute_;
    r.lockedBy = LockedBy;
    // Whether the delay timer was running is kept, so RestoreRuntime can start it again.
    r.delayRunning = DelayTimer && DelayTimer->isActive();
    return r;
}

void TEvent::RestoreRuntime(const EventRuntime& r)
{
    // The enabled state is read before LockedBy is replaced, so noteEnabledChange sees the change.
    const bool wasEnabled = IsEnabled();
    Active = r.active;
    Pending = r.pending;
    PendingSince = r.pendingSince;
    LastActivation = r.lastActivation;
    ActivationCount = r.activationCount;
    RefusalLogged = r.refusalLogged;
    pendingSinceTick_ = r.pendingSinceTick;
    lastActivationTick_ = r.lastActivationTick;
    everActivated_ = r.everActivated;
    lastExaminedMinute_ = r.lastExaminedMinute;
    lastFiredMinute_ = r.lastFiredMinute;
    LockedBy = r.lockedBy;
    noteEnabledChange(wasEnabled);
    // The delay restarts whole: closing a little late is better than never.
    if (Active && r.delayRunning && Condition_type_code2 == CTC_DELAYED)
        DelayTimer->setEnabled(true);
}

void TEvent::ResumeActivation(const QDateTime& started, qint32 activationCount)
{
    TimeService& time = engine_.Time();
    Active = true;
    Pending = false;
    ActivationCount = activationCount;
    LastActivation = started;
    // The tick is back-dated by the wall time since the start, at least 0. A start 90 s ago gives
    // tickMs − 90000. No tasks run, and Raised is not called, because the row is already open.
    const qint64 ago = std::max<qint64>(0, started.msecsTo(time.localNow()));
    lastActivationTick_ = time.tickMs() - ago;
    everActivated_ = true;
    if (Condition_type_code2 == CTC_DELAYED)
        DelayTimer->setEnabled(true);
    Log(SafeFormat(QStringLiteral("%s (%s)"), Msg("labActivated"), FormatLongTime(started.time())));
}

QString TEvent::NowTimeText() const { return FormatLongTime(engine_.Time().localNow().time()); }

void TEvent::Log(const QString& text)
{
    // With event logging off, nothing is written, the settings dump included.
    if (!shellState().LOG_EVENTS)
        return;
    Log_->write(text);
}

void TEvent::LogSettings()
{
    auto line = [this](const char* name, const QString& value) { Log(QString::fromLatin1(name) + value); };
    line("Event_id: ", QString::number(Event_id));
    line("Event_name: ", Event_name);
    line("Event_is_used: ", boolText(Event_is_used));
    line("Enabled: ", LockedBy.join(u','));
    line("Limit: ", QString::number(EvLimit));
    line("Limit_interval: ", QString::number(Limit_interval));
    line("Limit_enabled: ", boolText(Limit_enabled));
    line("Period: ", QString::number(Period));
    line("Delay: ", QString::number(Delay));
    line("CTypeCode: ", QString::number(Condition_type_code));
    line("Threshold: ", ShortestDecimalText(Threshold1Value));
    line("ThrTCode: ", QString::number(Threshold1Type));
    line("Sustain: ", QString::number(Sustain));
    line("MTypeCode: ", QString::number(Threshold1MeasureType));
    line("Sensor_list: ", Sensor_list.commaText());
    line("Task_list: ", Task_list.commaText());
    line("CTypeCode2: ", QString::number(Condition_type_code2));
    line("Threshold2: ", ShortestDecimalText(Threshold2Value));
    line("ThrtCode2: ", QString::number(Threshold2Type));
    line("Sustain2: ", QString::number(Sustain2));
    line("MTypeCode2: ", QString::number(Threshold2MeasureType));
    line("Sensor_list2: ", Sensor_list2.commaText());
    line("Task_list2: ", Task_list2.commaText());
}

// ---- LastSensor ---------------------------------------------------------------------------
//
// The engine hands a sensor only to the events whose lists name it, yet an event's
// LastSensor is the last sensor handed over while it was enabled, whichever it was. The
// engine counts its hand-overs and remembers the last sensor; an event that was enabled
// at the last hand-over takes that one, otherwise the one it remembered when it was
// last disabled (or was itself handed).

int TEvent::LastSensorId() const { return IsEnabled() ? lastSensorWhileEnabled() : ownLastSensor_; }

// The engine's last sensor is used only if a hand-over came after both the enabling and this
// event's own evaluation. With enabledFromSeq_ 10, own sequence 12 and engine sequence 15, it is
// the engine's. With engine sequence 12, it is this event's own.
int TEvent::lastSensorWhileEnabled() const
{
    const quint64 seq = engine_.EvaluationSeq();
    if (seq > enabledFromSeq_ && seq > ownSeq_)
        return engine_.LastEvaluatedSensor();
    return ownLastSensor_;
}

TProbe* TEvent::LastSensor() const
{
    const int id = LastSensorId();
    return id < 0 ? nullptr : engine_.Probes().FindSensor(id);
}

// On disabling, the current last sensor is frozen. On enabling, counting starts from the present
// sequence.
void TEvent::noteEnabledChange(bool wasEnabled)
{
    const bool now = IsEnabled();
    if (wasEnabled && !now) {
        ownLastSensor_ = lastSensorWhileEnabled();
    } else if (!wasEnabled && now) {
        enabledFromSeq_ = engine_.EvaluationSeq();
        ownSeq_ = enabledFromSeq_;
    }
    wasEnabled_ = now;
}

// ---- evaluation -----------------------------------------------------------------------------

void TEvent::Evaluate(TProbe& sensor)
{
    if (!IsEnabled())
        return;
    // The sensor is recorded before any condition check, so it counts as the last one even when
    // nothing changes.
    ownLastSensor_ = sensor.Id;
    ownSeq_ = engine_.EvaluationSeq();
    if (!Active) {
        bool activate = false;
        switch (Condition_type_code) {
        case CTC_MEASURED: activate = CheckThreshold(sensor); break;
        case CTC_ON_SENSOR_DIE: activate = CheckConnectionLost(sensor); break;
        case CTC_ON_EXTREME_RATE: activate = CheckRateOfChange(sensor); break;
        default: break;
        }
        if (activate)
            SetActive(true);
        return;
    }
    // While active only the closing condition is checked. Condition types without a case close
    // only by timer or by another event.
    switch (Condition_type_code2) {
    case CTC_MEASURED:
        if (CheckClosingThreshold(sensor))
            SetActive(false);
        break;
    case CTC_ON_SENSOR_REVIVAL:
        // Revival closes only for a listed sensor that is in use and not inactive.
        if (Sensor_list.contains(sensor.Id) && sensor.IsUsed && !sensor.Inactive)
            SetActive(false);
        break;
    default: break;
    }
}

// ---- state changes --------------------------------------------------------------------------

void TEvent::SetActive(bool on)
{
    if (!IsEnabled() || on == Active)
        return;
    // Events that activate and close each other in a circle would otherwise recurse
    // without end; an event changes state at most once within one chain of tasks.
    if (transition_) {
        Log(Msg("msgEventBusyNotChanged"));
        return;
    }
    // The guard is cleared at the end of both branches. It is set while the tasks run, so a
    // chained change of this event is refused.
    transition_ = true;
    TimeService& time = engine_.Time();
    if (on) {
        Active = true;
        ++ActivationCount;
        LastActivation = time.localNow();
        lastActivationTick_ = time.tickMs();
        everActivated_ = true;
        if (Condition_type_code2 == CTC_DELAYED)
            DelayTimer->setEnabled(true);
        Log(SafeFormat(QStringLiteral("%s (%s)"), Msg("labActivated"), NowTimeText()));
        // Raised runs before the tasks, so the activation rows exist for RunTasks to take. Shelved
        // is asked after it, so the shelves are matched against the new alarm.
        engine_.Alarms().Raised(*this);
        // Shelved: measuring, recording, relays and programs go on; people are not called.
        const bool shelved = engine_.Alarms().Shelved(*this);
        if (shelved)
            Log(Msg("msgAlarmShelvedQuiet"));
        RunTasks(Task_list, shelved ? TaskFilter::NoMessages : TaskFilter::All);
        PlaySound();
    } else {
        RefusalLogged = false;
        Active = false;
        DelayTimer->stop();
        Pending = false;
        Log(SafeFormat(QStringLiteral("%s (%s)"), Msg("labDisactivated"), NowTimeText()));
        // Cleared runs before the closing tasks, so during them OpenAlarmOf gives 0.
        engine_.Alarms().Cleared(*this);
        RunTasks(Task_list2);
        ReleaseHolds();
    }
    transition_ = false;
}

// Sends only the activation messages and the sound. It calls neither Raised nor SetActive, so the
// activation count is unchanged.
void TEvent::RaiseAgain()
{
    Log(SafeFormat(QStringLiteral("%s (%s)"), Msg("msgAlarmRaisedAgain"), NowTimeText()));
    RunTasks(Task_list, TaskFilter::MessagesOnly);
    PlaySound();
}

void TEvent::RunTasks(const IdList& tasks, TaskFilter filter)
{
    for (int id : tasks.ids()) {
        TTask* task = engine_.FindTask(id);
        if (!task)
            continue;
        const bool message = task->Task_type_code == ttEMail || task->Task_type_code == ttSms
            || task->Task_type_code == ttReport;
        // An activation's tasks each have their notification row in the alarm's record.
        const qint64 row = engine_.Alarms().TakeActivationRow(Event_id, id);
        // Reports count as messages here, although the alarm book's own lists hold only e-mail and
        // SMS.
        if ((filter == TaskFilter::NoMessages && message) || (filter == TaskFilter::MessagesOnly && !message)) {
            if (row && message)
                engine_.Alarms().Outcome(row, NotificationShelved);
            continue;
        }
        // The engine knows the row and the open alarm only while the task runs.
        engine_.SetNotificationRow(row, engine_.Alarms().OpenAlarmOf(Event_id));
        const QString result = engine_.RunTask(*task, *this);
        engine_.SetNotificationRow(0);
        if (!result.isEmpty())
            Log(QStringLiteral("  ") + result);
    }
}

void TEvent::PlaySound()
{
    if (!Sound_enabled)
        return;
    // A relative file name is looked for beside the program. An empty one fails the check below.
    const QString file = SndFile.isEmpty() || QFileInfo(SndFile).isAbsolute() ? SndFile
                                                                                : AppPaths::besideProgram(SndFile);
    if (file.isEmpty() || !QFileInfo(file).isFile()) {
        Log(Fmt("msgSoundFileNotFound", SndFile));
        return;
    }
    SoundPlayer& player = engine_.Sound();
    // A sound already playing is not interrupted, and the new one is dropped.
    if (player.isPlaying())
        return;
    QString error;
    if (!player.play(file, &error))
        Log(Fmt("msgPlayingSoundFailed", error));
}

void TEvent::Lock(TEvent& by)
{
    const bool wasEnabled = IsEnabled();
    const QString id = QString::number(by.Event_id);
    // The list has no duplicates and stays sorted, so the logged lock text is stable.
    if (!LockedBy.contains(id)) {
        LockedBy << id;
        LockedBy.sort();
    }
    noteEnabledChange(wasEnabled);
    Log(Fmt("msgEventWasLockedBy", by.Event_name, StateText()));
}

bool TEvent::Unlock(TEvent& by)
{
    const bool wasEnabled = IsEnabled();
    // Returns false, changing and logging nothing, when this event was not locked by the given
    // one.
    if (!LockedBy.removeOne(QString::number(by.Event_id)))
        return false;
    noteEnabledChange(wasEnabled);
    Log(Fmt("msgEventWasReleased", by.Event_name, StateText()));
    return true;
}

QString TEvent::StateText() const
{
    if (IsEnabled())
        return Msg("labEventStateReleased");
    return Fmt("labEventStateLockedBy", LockedBy.join(u','));
}

void TEvent::ReleaseHolds()
{
    const QString key = QString::number(Event_id);
    // Drops this event's hold from each relay sensor, then unlocks every event it had locked.
    for (const auto& s : engine_.Probes().Sensors) {
        if (!isRelaySensorType(s->SensorType) || !s->RelayLocks.contains(key))
            continue;
        s->RelayLocks.remove(key);
        Log(Fmt("msgRelayReleased", s->Name, s->RelayStateText()));
    }
    for (const auto& e : engine_.Events) {
        if (e->Unlock(*this))
            Log(Fmt("msgEventReleased", e->Event_name, e->StateText()));
    }
}

void TEvent::OnPeriodTimer()
{
    // Periodic firing is ignored while the shell is stopping.
    if (shellState().Stopping)
        return;
    if (IsEnabled() && !Active)
        SetActive(true);
}

void TEvent::OnDelayTimer()
{
    if (!IsEnabled())
        return;
    // The timer stops before closing, so the delay fires once per activation.
    DelayTimer->stop();
    if (Active)
        SetActive(false);
}

} // namespace cvx
