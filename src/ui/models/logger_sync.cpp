/*
 * Fills a data logger's parameter block from the configured sensors, events and SMS tasks, writing
 * fixed-size records at dsblock offsets and building a confirmation text as it goes.
 * SyncLoggerSensors rewrites the polled-sensor table. SyncLoggerEvents clears event and task
 * records from record 1 and resets every task's LoggerSlot and LoggerPhones. It then places the
 * events in list order, giving each SMS task a record the first time it is met. Task records are
 * written only after all events, because only then is each task's slot and phone list known.
 */
#include "logger_sync.h"

#include "acquisition/probe_lists.h"
#include "devproto/ds_block.h"
#include "events/event.h"
#include "events/task.h"
#include "link/vbt_comms.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/measure_types.h"

#include <QStringEncoder>

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace cvx {

namespace {

namespace ev = dsblock::event;
namespace tk = dsblock::task;

void put8(QByteArray& b, int at, int v) { b[at] = char(quint8(v)); }
// Writes the low bytes of v, least significant first. Negatives go in two's complement, so
// putLe(b, at, -2, 2) writes FE FF.
void putLe(QByteArray& b, int at, qint64 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + i] = char(quint8((quint64(v) >> (8 * i)) & 0xFF));
}

// A device text: single-byte code page, cut to size - 1 and padded with zero bytes.
QByteArray deviceText(const QString& text, int size)
{
    // The second cut keeps the encoded length at most size - 1 whatever the encoder yields, so the
    // last byte is always zero. With size 5, "abcdef" gives "abcd" and one zero byte.
    QStringEncoder enc("windows-1250");
    QByteArray bytes = enc.encode(text.left(size - 1));
    bytes = bytes.left(size - 1);
    bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

// The text as the device will hold it after the cut and encoding, read back through StoredText, so
// the confirmation shows what is written.
QString textField(const QString& text, int size) { return dsblock::StoredText(deviceText(text, size)); }

// A linked sensor is addressed through its link's VBT address; otherwise it uses its own address.
quint32 vbtAddressOf(const TProbe& sensor) { return sensor.Link ? sensor.Link->VBTAddress : quint32(sensor.Address); }

// Only the entry at index is looked at. The result is null when the list is shorter, the id is
// unknown or the task is not an SMS task.
TTask* smsTask(const std::function<TTask*(int)>& findTask, const IdList& list, int index)
{
    const std::vector<int> ids = list.ids();
    if (index >= int(ids.size()))
        return nullptr;
    TTask* t = findTask(ids[index]);
    return t && t->Task_type_code == ttSms ? t : nullptr;
}

QString label(const char* key) { return QStringLiteral("  ") + Msg(key) + QLatin1Char(' '); }

} // namespace

// The caller's rounding mode is saved and restored, so nothing outside this call changes. A
// product of 2.5 gives 2, and 3.5 gives 4.
qint64 RoundedRaw(double value, int mt)
{
    // nearbyint rounds in the current mode: a half goes to the even neighbour.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(value * cvx::measureType(mt).factor);
    std::fesetround(saved);
    return qint64(r);
}

void SyncLoggerSensors(QByteArray& block, const QString& pollSecondsText, const ProbeLists& lists,
                       const TProbe* iface)
{
    if (block.size() < dsblock::BlockSize)
        block.append(QByteArray(dsblock::BlockSize - block.size(), char(0xFF)));
    block.replace(dsblock::SensorAddressesOffset, dsblock::SensorCount * dsblock::SensorAddressSize,
                  QByteArray(dsblock::SensorCount * dsblock::SensorAddressSize, char(0xFF)));
    bool ok = false;
    // Only the low byte is stored, so 300 seconds is written as 44. An empty or non-numeric text
    // gives 5.
    int seconds = pollSecondsText.trimmed().toInt(&ok);
    if (!ok)
        seconds = 5;
    put8(block, dsblock::PollIntervalOffset, seconds & 0xFF);
    int n = 0;
    for (const auto& s : lists.Sensors) {
        if (n >= dsblock::SensorCount)
            break;
        // Interfaces are compared by pointer. A sensor skipped here does not use up a slot, so n
        // counts only the sensors written.
        if (s->ParentInterface != iface || !s->IsUsed || isRelaySensorType(s->SensorType))
            continue;
        put8(block, dsblock::SensorTypesOffset + n, s->SensorType);
        putLe(block, dsblock::SensorAddressOffset(n), vbtAddressOf(*s), 4);
        ++n;
    }
}

EventSyncResult SyncLoggerEvents(QByteArray& block, const std::vector<std::unique_ptr<TEvent>>& events,
                                 const std::vector<std::unique_ptr<TTask>>& tasks,
                                 const std::function<TTask*(int id)>& findTask, const ProbeLists& lists,
                                 const TProbe* iface)
{
    if (block.size() < dsblock::BlockSize)
        block.append(QByteArray(dsblock::BlockSize - block.size(), char(0xFF)));
    // Clearing starts at record 1, so record 0 of the event and task areas keeps what the block
    // already held.
    constexpr int LastEvent = dsblock::EventCount - 1;   // 15
    constexpr int LastTask = dsblock::TaskCount - 1;     // 7
    block.replace(dsblock::EventOffset(1), LastEvent * dsblock::EventRecordSize,
                  QByteArray(LastEvent * dsblock::EventRecordSize, char(0xFF)));
    block.replace(dsblock::TaskOffset(1), LastTask * dsblock::TaskRecordSize,
                  QByteArray(LastTask * dsblock::TaskRecordSize, char(0xFF)));

    EventSyncResult r;
    QStringList& out = r.lines;
    out << Msg("msgSyncPreparing") << QString(28, u'-') << QString() << Msg("msgSyncSelectingEvents")
        << QString(49, u'-') << Msg("msgSyncWatchdogEvent");

    // place treats LoggerSlot -1 as not yet placed, so every task is reset before the first event.
    // A slot from an earlier call does not carry over.
    for (const auto& t : tasks) {
        t->LoggerSlot = -1;
        t->LoggerPhones.clear();
    }
    int nextTask = 1, nextEvent = 1;

    // Gives a task its record and its telephone list, built from the list it heads.
    const auto place = [&](TTask* task, const IdList& list, const QString& name) {
        // If there is no task, or it is already placed, nothing is done, so a task shared by
        // several events takes one record.
        if (!task || task->LoggerSlot != -1)
            return true;
        if (nextTask > LastTask) {
            out << Fmt("msgSyncNoTaskRoom", name);
            return false;
        }
        task->LoggerSlot = nextTask++;
        // The task's own destination comes first, then those of the other SMS tasks in the list
        // from entry 1, without repeats and up to PhoneCount. The sort afterwards may move the
        // task's own number from the front.
        QStringList phones{task->Message_destination};
        const std::vector<int> ids = list.ids();
        for (size_t k = 1; k < ids.size() && phones.size() < tk::PhoneCount; ++k) {
            const TTask* other = findTask(ids[k]);
            if (other && other->Task_type_code == ttSms && !phones.contains(other->Message_destination))
                phones << other->Message_destination;
        }
        phones.sort();
        task->LoggerPhones = phones;
        return true;
    };

    for (size_t i = 0; i < events.size(); ++i) {
        const TEvent& e = *events[i];
        const QString& name = e.Event_name;
        if (e.Condition_type_code != CTC_MEASURED || e.Condition_type_code2 != CTC_MEASURED) {
            LogLine(QStringLiteral("Event%1 (%2): ctypecode or ctypecode2 <> CTC_MEASURED").arg(i).arg(name), true);
            out << Fmt("msgSyncUnsupportedEvent", name);
            continue;
        }
        TTask* a = smsTask(findTask, e.Task_list, 0);
        TTask* c = smsTask(findTask, e.Task_list2, 0);
        // Both tasks are placed before the checks below, so a closing task keeps its record when
        // the event is then skipped for another reason. A failed placement skips the event.
        if (!place(a, e.Task_list, name) || !place(c, e.Task_list2, name))
            continue;
        if (!a) {
            out << Fmt("msgSyncNoOfflineTask", name);
            LogLine(QStringLiteral("Event%1 (%2): No compatible task found.").arg(i).arg(name), true);
            continue;
        }
        // The first sensor in the list that exists among the installed sensors is taken, and only
        // that one is checked against the interface.
        TProbe* s = nullptr;
        for (int id : e.Sensor_list.ids())
            if ((s = lists.FindSensor(id)))
                break;
        if (!s) {
            LogLine(QStringLiteral("Event%1 (%2): No installed sensors found.").arg(i).arg(name), true);
            out << Fmt("msgSyncNoSensor", name);
            continue;
        }
        if (s->ParentInterface != iface) {
            LogLine(QStringLiteral("Event%1 (%2): Not connected sensor skipped: %3").arg(i).arg(name, s->Name), true);
            out << Fmt("msgSyncForeignSensor", name);
            continue;
        }

        const int at = dsblock::EventOffset(nextEvent);
        const int mt = e.Threshold1MeasureType;
        // Each threshold is scaled with its own measure type, while the record stores only the
        // first one's.
        const qint64 open = RoundedRaw(e.Threshold1Value, mt);
        const qint64 close = RoundedRaw(e.Threshold2Value, e.Threshold2MeasureType);
        // Sustain 0 becomes 1 and 300 becomes 240. The repeat interval keeps its low byte, and is
        // 0 when the limit is off.
        const int grace = std::clamp(e.Sustain, 1, 240);
        const int repeat = e.Limit_enabled ? int(e.Limit_interval) & 0xFF : 0;
        putLe(block, at + ev::Address, vbtAddressOf(*s), 4);
        put8(block, at + ev::MeasureType, mt);
        putLe(block, at + ev::Threshold, open, 4);
        // Threshold1Type 1 is stored as 2; every other value is stored as 1.
        put8(block, at + ev::ThresholdType, e.Threshold1Type == 1 ? 2 : 1);
        put8(block, at + ev::GraceMinutes, grace);
        put8(block, at + ev::RepeatMinutes, repeat);
        put8(block, at + ev::TaskOnActivate, a->LoggerSlot);
        if (c)
            put8(block, at + ev::TaskOnClose, c->LoggerSlot);
        putLe(block, at + ev::CloseThreshold, close, 2);
        put8(block, at + ev::Enabled, 1);

        // The confirmation decodes the thresholds from the record's own bytes instead of reusing
        // open and close: bytes 5 to 8 as a signed 32-bit value and bytes 14 to 15 as a signed
        // 16-bit value, least significant first.
        const auto rec = [&](int off) { return quint8(block.at(at + off)); };
        const qint32 storedOpen = qint32(quint32(rec(5)) | quint32(rec(6)) << 8 | quint32(rec(7)) << 16
                                         | quint32(rec(8)) << 24);
        const qint16 storedClose = qint16(quint16(rec(14)) | quint16(rec(15)) << 8);
        out << Fmt("msgSyncEventPlaced", nextEvent, name)
            << label("labSyncSensorAddress") + dsblock::NumberText(vbtAddressOf(*s))
            << label("labSyncMeasureType") + dsblock::MeasureTypeText(mt)
            << label("labSyncOpenThreshold") + dsblock::ThresholdText(storedOpen, mt)
            << label("labSyncCloseThreshold") + dsblock::ThresholdText(storedClose, mt)
            << label("labSyncThresholdType") + dsblock::ThresholdTypeText(rec(ev::ThresholdType))
            << label("labSyncGraceMinutes") + dsblock::NumberText(grace)
            << label("labSyncRepeatMinutes") + dsblock::NumberText(repeat);
        const auto taskLine = [&](const char* key, const TTask* t) {
            out << QStringLiteral("  ")
                       + Fmt(key, textField(t->Message_text, tk::SmsTextSize),
                             textField(t->LoggerPhones.join(u','), tk::SmsTextSize), t->LoggerSlot);
        };
        taskLine("msgSyncActivationSms", a);
        if (c)
            taskLine("msgSyncClosingSms", c);
        out << QStringLiteral("  ") + Msg("msgSyncSmsNote");
        r.placedEvents << e.Event_id;
        ++nextEvent;
        // After the 15th placed event the loop stops, and later events are neither placed nor
        // reported one by one.
        if (nextEvent > LastEvent) {
            out << Msg("msgSyncNoMoreEvents");
            break;
        }
    }

    out << QString(31, u'-') << Msg("msgSyncEventsDone") << QString() << Msg("msgSyncSelectingTasks")
        << QString(61, u'-') << Msg("msgSyncWatchdogTask");
    for (const auto& t : tasks) {
        // Only tasks given a slot in this call have one, since all slots were reset above.
        const int k = t->LoggerSlot;
        if (k < 1 || k > LastTask)
            continue;
        out << Fmt("msgSyncTaskPlaced", k, t->Task_name, t->LoggerPhones.join(u','), t->Message_text);
        const int at = dsblock::TaskOffset(k);
        put8(block, at + tk::Type, 0);
        // The four bytes after the record's first byte are zeroed.
        block.replace(at + 1, 4, QByteArray(4, '\0'));
        block.replace(at + tk::SmsText, tk::SmsTextSize, deviceText(t->Message_text, tk::SmsTextSize));
        // Phone fields beyond the task's list keep the 0xFF they were cleared to.
        for (int w = 0; w < t->LoggerPhones.size() && w < tk::PhoneCount; ++w)
            block.replace(at + tk::Phone1 + tk::PhoneSize * w, tk::PhoneSize,
                          deviceText(t->LoggerPhones[w], tk::PhoneSize));
    }
    out << QString(31, u'-') << Msg("msgSyncTasksDone") << QString() << Msg("msgSyncPrepared");
    return r;
}

} // namespace cvx
