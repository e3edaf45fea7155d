// Running tasks: messages, SMS, relays, locking and activating other events, programs,
// and the outcome callbacks of commands queued on device links.

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "event_engine.h"
#include "store/alarm_escalation.h"
#include "store/data_module.h"
#include "link/kuldendo.h"
#include "link/vbt_comms.h"
#include "platform/process_launcher.h"
#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/logs.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "warning_calls.h"
#include "watchdog.h"

#include <QStringEncoder>

namespace cvx {

namespace {

// One fixed-width text field of an SMS command: the text, a zero character, cut and
// padded with blanks to the width; the device reads single-byte Central European text.
QByteArray smsField(const QString& text, int width)
{
    // The zero is appended before cutting. With width 20, "+36" becomes "+36", a zero and 16
    // blanks. A text of 20 or more characters loses the zero and keeps only its first 20.
    QString t = text + QChar(0);
    t = t.left(width);
    t = t.leftJustified(width, u' ');
    // Encoded after padding, so the byte count equals the width only while each character takes
    // one byte in this code page.
    QStringEncoder enc("windows-1250");
    QByteArray bytes = enc.encode(t);
    return bytes;
}

} // namespace

QByteArray SmsCommand(const QString& destination, const QString& message)
{
    // The five-letter prefix is followed by a 20-character destination field and a 120-character
    // message field, 145 bytes in all for single-byte text.
    return QByteArrayLiteral("CGSSM") + smsField(destination, 20) + smsField(message, 120);
}

QString EventEngine::RunTask(TTask& task, TEvent& event)
{
    // Among several masters only the lease holder runs tasks, and only under the epoch it
    // recorded in: a master that lost its lease sends no mail, no SMS and switches nothing.
    QString refused;
    // A refused run is logged with the reason dm_ gave and returns an empty text. Without dm_,
    // every task runs.
    if (dm_ && !dm_->TaskRunAllowed(task.Task_id, event.Event_id, &refused)) {
        LogLine(Fmt("errTaskRunRefused", task.Task_name, event.Event_name, refused), true);
        return QString();
    }
    // Messages and relays tell their outcome when the device or the server answered;
    // other tasks are done when they return.
    const qint64 row = notifying_;
    QString result;
    switch (task.Task_type_code) {
    case ttEMail:
    // These cases return at once without noteOutcome here; their own code or callbacks record the
    // outcome.
    case ttSms: return runMessageTask(task, event);
    case ttRelayOn:
    case ttRelayOff:
    case ttRelayToggle:
    case ttRelayHold: return runRelayTask(task, event);
    case ttReport: return runReportTask(task, event);
    case ttUnlockEvents:
    case ttLockEvents: result = runLockTask(task, event); break;
    case ttActivateEvents:
    case ttCloseEvents: result = runActivateTask(task, event); break;
    case ttCommand: result = runCommandTask(task, event); break;
    default: break;
    }
    // Lock, activate and command tasks are finished when they return, so their text is recorded as
    // the outcome. An unknown type records an empty text.
    noteOutcome(row, result);
    return result;
}

QString EventEngine::messageText(TTask& task, TEvent& event) const
{
    const TProbe* s = event.LastSensor();
    const QString name = s ? s->Name : QString();
    if (event.Condition_type_code != CTC_MEASURED)
        return Fmt("labMailMsgGlobal", event.Event_name, name, task.Message_text);
    const int mt = event.Threshold1MeasureType;
    QString caption;
    if (mt == mtT)
        caption = Msg("labMailTemperatureCaption");
    else if (mt == mtH)
        caption = Msg("labMailHumid");
    else
        caption = measureTypeText(mt);
    const QString limit =
        Fmt(event.Threshold1Type == ThresholdLower ? "labMailLowLimit" : "labMailHighLimitIs",
            ShortestDecimalText(event.Threshold1Value));
    // The value is 0.0 when the event has no last sensor or the measure type is not a valid index
    // into Values.
    const double value = s && isValidMeasureType(mt) ? s->Values[mt] : 0.0;
    // The user's own text: filled when it fits, otherwise used as written.
    const QString user = FormatChecked(task.Message_text, {value}).value_or(task.Message_text);
    return Fmt("labMailMsg", name, caption, limit, user);
}

QString EventEngine::runMessageTask(TTask& task, TEvent& event) { return SendTaskMessage(task, event, messageText(task, event)); }

QString EventEngine::SendTaskMessage(TTask& task, TEvent& event, const QString& message)
{
    warningPanel().setMenuAlertsDisappear(false);
    ShowWarning(message);

    const qint64 row = notifying_;
    if (task.Task_type_code == ttEMail) {
        const QString head = Fmt("msgSendingEMail", task.Message_destination, message);
        std::shared_ptr<EventLog> log = event.Log_;
        const bool logging = shellState().LOG_EVENTS;
        // A log slot is reserved now, only while event logging is on, so the result line takes
        // this place in the log even though the server answers later. The shared_ptr copy keeps
        // the log alive until the callback runs.
        const quint64 slot = logging ? log->reserve() : 0;
        SendEMail(
            task.Message_destination, message,
            [this, log, slot, head, row](bool ok) {
                noteOutcome(row, ok ? NotificationAccepted : NotificationRefused);
                if (slot)
                    log->fill(slot, QStringLiteral("  ") + head + QStringLiteral(" - ")
                                        + Msg(ok ? "msgMessageSent" : "msgSendingEMailFailed"));
            },
            AlarmLinkLine(notifyingAlarm_));
        // The outcome and the log line for e-mail come from the callback, so an empty text is
        // returned here.
        return QString();
    }

    // SMS through the watchdog device.
    if (!watchdog_ || !watchdog_->WatchdogEnabled() || !watchdog_->WatchdogLink()) {
        noteOutcome(row, NotificationSmsFailed);
        return QString();
    }
    TVBTComms* link = watchdog_->WatchdogLink();
    const QString result = Fmt("msgSendingSMS", task.Message_destination, message, int(link->VBTAddress));
    const TOnIncoming_tagged cb = TOnIncoming_tagged::keyed(&task, "OnSmsResult", [this, row](const QByteArray&, quint16 code, int tag) {
        // Code 0 means the device took the SMS. Any other code is noted with its number: code 3
        // gives the failure text followed by " (3)".
        noteOutcome(row, code == 0 ? NotificationHanded : NotificationSmsFailed + QStringLiteral(" (%1)").arg(code));
        OnSmsResult(code, tag);
    });
    // Tagged with the event, so that a failure lands in its log too.
    SendTagged(link, SmsCommand(task.Message_destination, message), link->VBTAddress, 15000, event.Event_id, cb, cb,
               QByteArray());
    return result;
}

QString EventEngine::AlarmLinkLine(qint64 alarmId) const
{
    // Trailing slashes are stripped, so "host/console//" with alarm 42 gives
    // "host/console/alarms/42". An id of zero or less, or an empty setting, gives an empty text.
    QString base = ReadSetting(QStringLiteral("WebConsoleUrl")).trimmed();
    if (alarmId <= 0 || base.isEmpty())
        return QString();
    while (base.endsWith(u'/'))
        base.chop(1);
    return Fmt("msgAlarmLink", base + QStringLiteral("/alarms/") + QString::number(alarmId));
}

QString EventEngine::runRelayTask(TTask& task, TEvent& event)
{
    const int type = task.Task_type_code;
    // Holds are keyed by the event's id, so an event holds a relay at most once and can release
    // only its own hold.
    const QString key = QString::number(event.Event_id);
    const qint64 row = notifying_;
    const TOnIncoming_tagged cb = TOnIncoming_tagged::keyed(&task, "OnRelayResult", [this, row](const QByteArray&, quint16 code, int tag) {
        noteOutcome(row, code == 0 ? NotificationSwitched : NotificationRelayFailed + QStringLiteral(" (%1)").arg(code));
        OnRelayResult(code, tag);
    });
    QString result;
    bool handled = false;
    // Ids that are not relay sensors are skipped. result keeps the text of the last relay handled,
    // while each relay notes its own outcome on the same row.
    for (int id : task.Relay_list.ids()) {
        TProbe* s = probes_.FindSensor(id);
        if (!s || !isRelaySensorType(s->SensorType))
            continue;
        handled = true;
        const bool held = s->RelayLocks.contains(key);
        // Toggle switches on when the raw state is 0. Otherwise it switches off only when no event
        // holds the relay, and it leaves the holds untouched.
        bool on = type == ttRelayOn || type == ttRelayHold || (type == ttRelayToggle && s->RawValues[mtRState] == 0);
        bool off = false;
        // Off first removes this event's own hold, then switches off only if no other event still
        // holds the relay.
        if (type == ttRelayOff) {
            if (held)
                s->RelayLocks.remove(key);
            off = s->RelayLocks.isEmpty();
        }
        if (type == ttRelayToggle && !on)
            off = s->RelayLocks.isEmpty();
        // Hold switches on like On and also records this event as a holder, so Off and Toggle
        // tasks of other events leave the relay on.
        if (type == ttRelayHold)
            s->RelayLocks.insert(key, RelayLockEntry{event.Event_id, event.Event_name});

        const int address = s->Address;
        if (on)
            result = type == ttRelayHold ? Fmt("msgRelayHeldOn", s->Name, address, s->RelayIndex, s->RelayStateText())
                                         : Fmt("msgRelayOn", s->Name, address, s->RelayIndex, QString());
        else if (off)
            result = Fmt("msgRelayOff", s->Name, address, s->RelayIndex);
        else
            result = Fmt("msgRelayHeldCannotBeSwitchedOff", s->Name, address, s->RelayIndex, s->RelayStateText());
        // A held relay that cannot go off is only reported; no command is sent to it.
        if (!on && !off) {
            noteOutcome(row, result);
            continue;
        }

        TVBTComms* link = s->ParentInterface ? s->ParentInterface->Link.get() : nullptr;
        if (!link) {
            noteOutcome(row, NotificationRelayFailed);
            // Reported with rcNotActive and tagged with the event, so the failure also reaches the
            // event's log.
            OnRelayResult(vbt::rcNotActive, event.Event_id);
            continue;
        }
        if (s->SensorType == stSerialRelay) {
            // Serial relays are set directly on line RelayIndex + 1 and count as switched at once.
            link->SetLine(s->RelayIndex + 1, on);
            noteOutcome(row, NotificationSwitched);
        } else {
            // The open or close command is followed by the relay index as one byte, and only one
            // callback is given.
            SendTagged(link, QByteArray(on ? "CRLSO" : "CRLSC") + char(s->RelayIndex), quint32(address), 0,
                       event.Event_id, cb, nullptr, QByteArray());
        }
    }
    if (!handled) {
        result = Msg("msgSpecifiedRelaysDontExist");
        noteOutcome(row, NotificationRelayFailed);
    }
    return result;
}

QString EventEngine::runLockTask(TTask& task, TEvent& event)
{
    QString result;
    const bool unlock = task.Task_type_code == ttUnlockEvents;
    // The running event is included and passed as the one that locks or releases. result describes
    // the last match, with its active state as it was before the change.
    for (size_t i = 0; i < Events.size(); ++i) {
        TEvent& e = *Events[i];
        if (!task.Event_list.contains(e.Event_id))
            continue;
        result = Fmt("msgEventWillBeX", e.Event_name, Msg(e.Active ? "labNowActive" : "labNowInactive"),
                     Msg(unlock ? "labReleased" : "labLocked"));
        if (unlock)
            e.Unlock(event);
        else
            e.Lock(event);
    }
    return result;
}

QString EventEngine::runActivateTask(TTask& task, TEvent& event)
{
    QString result;
    const bool activate = task.Task_type_code == ttActivateEvents;
    for (size_t i = 0; i < Events.size(); ++i) {
        TEvent& e = *Events[i];
        // The running event itself is skipped, so a task never activates or closes its own event.
        if (&e == &event || !task.Event_list.contains(e.Event_id))
            continue;
        const QString state = Msg(e.Active ? "labNowActive" : "labNowInactive");
        // For a target that is not enabled, only the message changes: SetActive is still called in
        // both cases.
        if (e.IsEnabled())
            result = Fmt("msgEventWillBeX", e.Event_name, state, Msg(activate ? "labActivated" : "labDisactivated"));
        else
            result = Fmt("msgEventShouldBeXButLocked", e.Event_name, state,
                         Msg(activate ? "labToBeActivated" : "labToBeDisactivated"));
        e.SetActive(activate);
    }
    return result;
}

QString EventEngine::runCommandTask(TTask& task, TEvent&)
{
    const LaunchResult r =
        launcher_->startDetached(task.exec_cmd.trimmed(), SplitCommandArguments(task.exec_params));
    const QString shown = (task.exec_cmd + u' ' + task.exec_params).trimmed();
    return Fmt(r.started ? "msgExecuteCmdSuccess" : "msgExecuteCmdFail", shown, r.code);
}

void EventEngine::reportLinkFailure(const char* key, quint16 code, int tag)
{
    // Code 0 means success and reports nothing.
    if (code == 0)
        return;
    warningPanel().setMenuAlertsDisappear(false);
    const QString text = Fmt(key, int(code));
    // The tag is an event id. When it names an event, the failure is written to that event's log;
    // either way it is shown or logged as a warning.
    if (TEvent* e = FindEvent(tag))
        e->Log(text);
    ShowOrLogWarning(text);
}

void EventEngine::OnSmsResult(quint16 code, int tag) { reportLinkFailure("msgSendingSMSFailed", code, tag); }

void EventEngine::OnRelayResult(quint16 code, int tag) { reportLinkFailure("msgSwitchingRelayFailed", code, tag); }

} // namespace cvx
