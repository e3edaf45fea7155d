// From an answer to measurements: decoding, plausibility, derived values, recording at
// the recording rate with updates of the newest rows in between, the text log, the
// relay latch, the views and the event engine.

#include "acquisition.h"

#include "measure_decode.h"

#include "devproto/commands.h"
#include "link/vbt_comms.h"
#include "platform/qt_time_service.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/logs.h"
#include "shell/safe_format.h"
#include "shell/shell_state.h"
#include "store/measure_reader.h"
#include "store/measure_store.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <QFileDevice>
#include <QIODevice>

#include <array>
#include <cmath>
#include <unordered_map>

namespace cvx {

namespace {

// Shortest decimal text with the process decimal separator ("22,45").
// The same moment with its UTC offset fixed. Times of the hot path are kept this way:
// comparing and subtracting local times asks the C library for the time zone at every
// step (and glibc looks at /etc/localtime each time), a fixed offset is arithmetic.
// The wall-clock reading, which is what the database stores, is unchanged.
QDateTime fixedOffset(const QDateTime& t)
{
    if (!t.isValid() || t.timeSpec() != Qt::LocalTime)
        return t;
    // One conversion through the time-zone rules instead of two (offsetFromUtc would
    // repeat toMSecsSinceEpoch's): the offset is the wall clock minus the instant.
    const qint64 epochMs = t.toMSecsSinceEpoch();
    const qint64 wallMs = QDateTime(t.date(), t.time(), Qt::UTC).toMSecsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::OffsetFromUTC, int((wallMs - epochMs) / 1000));
}

// The answer as text in the string it replaces, whose storage is reused unless someone
// still shares it.
void assignLatin1(QString& to, const QByteArray& from)
{
    to.resize(from.size());
    QChar* d = to.data();
    for (qsizetype i = 0; i < from.size(); ++i)
        d[i] = QChar(uchar(from[i]));
}

bool hasMnemonic(const QByteArray& answer, const char* mnemonic)
{
    return answer.startsWith(QByteArrayView(mnemonic, MnemonicLength));
}

// The derived values 17..20 of one pass; false when the value cannot be computed.
bool derivedValue(const TProbe& s, int l, double* value)
{
    if (!sensorCarries(s.SensorType, l))
        return false;
    if (l == mtUe) {
        // Without a valid temperature and humidity there is no moisture to compute.
        if (!s.HasValue(mtT) || !s.HasValue(mtH))
            return false;
        *value = EquilibriumMoisture(s.Values[mtT], s.Values[mtH]);
        return std::isfinite(*value);
    }
    // An empty window has no average (its extremes are out of range anyway).
    if (s.TempWindow.Count() == 0)
        return false;
    *value = l == mtTAv ? s.TempWindow.Average() : l == mtTMin ? s.TempWindow.Minimum() : s.TempWindow.Maximum();
    return true;
}

} // namespace

void Acquisition::HandleAnswer(TProbe& sensor, const QByteArray& answer, quint16 code)
{
    if (TProbe* iface = sensor.OwningInterface())
        ++(code == 0 ? iface->PollAnswers : iface->PollFailures);
    if (code != 0 || sensor.isInterface())
        return;
    if (sensor.SensorType == stWeatherStation && hasMnemonic(answer, cmd::AWSRM)) {
        QByteArray synthesized;
        if (weatherStep(sensor, answer, &synthesized))
            processAnswer(sensor, synthesized);
        return;
    }
    processAnswer(sensor, answer);
}

void Acquisition::processAnswer(TProbe& sensor, const QByteArray& answer)
{
    if (hasMnemonic(answer, cmd::EELDL)) {
        // The record's pointer (saved by the sequence check) and its rows: one commit.
        AtomicWriteGroup atomic(store_);
        QByteArray data;
        QDateTime time;
        if (loggerSequenceCheck(sensor, answer, &data, &time))
            measure(sensor, answer, data, time, Source::LoggerEvent);
        return;
    }
    measure(sensor, answer, answer.mid(MnemonicLength), currentTime(), Source::Live);
}

QDateTime Acquisition::currentTime() const
{
    // The Qt clock has a cheaper way to the same value than a local-time conversion.
    if (const auto* qt = dynamic_cast<const QtTimeService*>(&time_))
        return qt->localNowFixedOffset();
    return fixedOffset(time_.localNow());
}

void Acquisition::measure(TProbe& s, const QByteArray& answer, const QByteArray& received,
                          const QDateTime& measuredAt, Source source)
{
    const QDateTime time = fixedOffset(measuredAt);
    const QDateTime now = source == Source::Live ? time : currentTime();
    const TProbe* iface = s.ParentInterface;
    const bool inSync = iface && iface->InSync;

    // Empty logger records: the logger could not reach the sensor. The record's own
    // data is checked, not the zero padding added for the computed moisture.
    if (source == Source::LoggerEvent || (source == Source::LoggerRecord && inSync)) {
        bool empty = !received.isEmpty();
        for (char c : received)
            empty = empty && quint8(c) == 0xFF;
        if (empty) {
            if (++s.EmptyRecordCount >= shellState().INACTIVITY_FACTOR)
                s.Inactive = true;
            return;
        }
        s.EmptyRecordCount = 0;
    }
    if (!hasMnemonic(answer, cmd::EELDL) && !hasMnemonic(answer, cmd::AITGD) && !hasMnemonic(answer, cmd::ARLGS))
        return;

    const bool broken = IsBrokenMeasurementData(received);
    QByteArray data = received;
    if (sensorCarries(s.SensorType, mtUe))
        data.append(2, '\0');

    s.PollPending = false;
    if (source == Source::LoggerRecord)
        s.LastAnswer = QString::fromLatin1(QByteArray(cmd::AITGD) + data);
    else
        assignLatin1(s.LastAnswer, answer);
    s.MeasureGap = s.LastMeasureTime.isValid() ? s.LastMeasureTime.msecsTo(time) : 0;
    s.LastMeasureTime = time;

    QDateTime& recordedAt = source == Source::LoggerRecord ? s.LastLoggerRecordTime : s.LastRecordTime;
    const bool recordNow = !recordedAt.isValid() || recordedAt.msecsTo(time) >= s.RecordingRate;
    const bool isMaster = master();
    const bool textLog = isMaster && recordNow && csv_;
    const bool storing = store_ && !loading_;
    QString line;
    if (textLog)
        line = s.Name + u'\t' + FormatDateTimeText(time);
    bool recorded = false;
    std::array<bool, MeasureTypeCount + 1> storedNow{};

    for (int l = 1; l <= MeasureTypeCount; ++l) {
        qint64 raw = NoValueMarker;
        double value = NoValue;
        if (l <= mtRainTot || source == Source::LoggerRecord) {
            // Measured values come from what the device sent: a short answer must not
            // read the moisture's zero padding as a humidity of 0 %.
            const QByteArray& from = l == mtUe ? data : received;
            if (broken || !DecodeValue(s, from, l, &raw, &value)) {
                s.SetInvalid(l);
                continue;
            }
        }
        if (l == mtT && sensorCarries(s.SensorType, mtT))
            s.TempWindow.Add(time, value, now, AverageWindowMinutes());
        // An answer without a single valid value yields no derived one either: the
        // window's average of earlier answers is not a measurement of this one.
        if (broken) {
            s.SetInvalid(l);
            continue;
        }
        if (l >= mtUe) {
            if (!derivedValue(s, l, &value)) {
                s.SetInvalid(l);
                continue;
            }
            raw = RoundHalfEven(value * measureType(l).factor);
        }
        s.RawValues[l] = raw;
        s.Values[l] = value;
        if (!isPlausibleRaw(l, raw)) {
            s.SetInvalid(l);
            continue;
        }

        if (isMaster && recordNow && (s.AveragesReady || l < mtTAv)) {
            if (storing) {
                const qint64 id = store_->StoreMeasure(valueText(raw), s.Id, l, time);
                ++StoredMeasurements;
                if (source != Source::LoggerRecord)
                    s.LastRowIds[l] = id;
                storedNow[size_t(l)] = true;
            }
            recordedAt = time;
            recorded = true;
            if (textLog) {
                line += u'\t';
                line += QLatin1String(measureType(l).shortName);
                // The value as stored (a computed value at its stored precision).
                line += StoredValueText(raw, l);
            }
        } else if (source != Source::LoggerRecord && s.LastRowIds[l] != 0) {
            if (storing)
                store_->UpdateMeasureRow(s.LastRowIds[l], valueText(raw), l, s.Id, time);
        }

        if (isMaster && l == mtRState && raw != 1 && !s.RelayLocks.isEmpty() && source != Source::LoggerRecord)
            relayLatch(s);
    }

    s.Recent.push_front(s.Values);
    if (s.Recent.size() > size_t(TProbe::RecentLimit))
        s.Recent.pop_back();

    if (recorded && source != Source::LoggerRecord) {
        // A recording ends the following of the rows before it, also for the types it
        // lacks: a row then always lies between its own log line and the next one.
        for (int l = 1; l <= MeasureTypeCount; ++l)
            if (!storedNow[size_t(l)])
                s.LastRowIds[l] = 0;
    }
    // A pass that stored nothing was no recording: it has no line.
    if (textLog && recorded)
        writeLogLine(line);

    if (source != Source::LoggerRecord && s.Inactive) {
        s.MeasureGap = isMaster ? (iface ? iface->PollInterval : s.PollInterval) : ClientRefreshPeriodMs;
        if (Hooks.CloseOutdatedWarning)
            Hooks.CloseOutdatedWarning();
        s.Inactive = false;
    }

    ++answersHandled_;
    NotifyViews(s, source == Source::LoggerRecord ? true : recordNow);

    if (isMaster) {
        if (source != Source::LoggerRecord) {
            if (Hooks.StartClientReplyTimer)
                Hooks.StartClientReplyTimer();
            if (Hooks.EvaluateEvents)
                Hooks.EvaluateEvents(s);
        } else if (inSync) {
            if (Hooks.EvaluateEvents)
                Hooks.EvaluateEvents(s);
        } else if (Hooks.EvaluateLate) {
            Hooks.EvaluateLate(s, time);
        }
    }
}

const QString& Acquisition::valueText(qint64 raw)
{
    if (raw < ValueTextLow || raw >= ValueTextHigh) {
        valueTextScratch_ = QString::number(raw);
        return valueTextScratch_;
    }
    if (valueTexts_.empty())
        valueTexts_.resize(size_t(ValueTextHigh - ValueTextLow));
    QString& text = valueTexts_[size_t(raw - ValueTextLow)];
    if (text.isNull())
        text = QString::number(raw);
    return text;
}

void Acquisition::relayLatch(TProbe& s)
{
    TProbe* iface = s.ParentInterface;
    if (!iface || !iface->Link)
        return;
    if (s.SensorType == stSerialRelay) {
        iface->Link->SetLine(s.RelayIndex + 1, true);
        return;
    }
    SendTagged(iface->Link.get(), CmdRelay(cmd::CRLSO, s.RelayIndex), quint32(s.Address), 0, 0, nullptr, nullptr,
               QByteArray());
}

void Acquisition::writeLogLine(const QString& line)
{
    // Write errors are ignored: the database is the record; the text log is a copy.
    csv_->write((line + u'\n').toUtf8());
    if (auto* file = qobject_cast<QFileDevice*>(csv_))
        file->flush();
}

// ------------------------------------------------------------------------ client side

void Acquisition::SetRemoteValue(TProbe& s, int l, const QDateTime& time, double value, bool active, bool online,
                                 bool recorded)
{
    s.MeasureGap = s.LastMeasureTime.isValid() ? s.LastMeasureTime.msecsTo(time) : 0;
    s.LastMeasureTime = time;
    for (int m = 1; m <= MeasureTypeCount; ++m)
        if (!sensorCarries(s.SensorType, m))
            s.SetInvalid(m);
    if (isValidMeasureType(l)) {
        if (value == NoValue) {
            s.SetInvalid(l);
        } else {
            s.Values[l] = value;
            s.RawValues[l] = RoundHalfEven(value * measureType(l).factor);
        }
    }
    if (sensorCarries(s.SensorType, mtUe)) {
        double ue = NoValue;
        if (derivedValue(s, mtUe, &ue)) {
            s.Values[mtUe] = ue;
            s.RawValues[mtUe] = RoundHalfEven(ue * measureType(mtUe).factor);
        } else {
            s.SetInvalid(mtUe);
        }
    }
    s.RemoteActive = active;
    s.RemoteOnline = online;
    if (s.Inactive) {
        if (Hooks.CloseOutdatedWarning)
            Hooks.CloseOutdatedWarning();
        s.Inactive = false;
    }
    NotifyViews(s, recorded);
}

void Acquisition::NotifyViews(TProbe& s, bool recorded)
{
    if (observers_.empty())
        return;
    qint64 period = ClientRefreshPeriodMs;
    if (master())
        period = s.ParentInterface ? s.ParentInterface->PollInterval : s.PollInterval;
    // An observer may remove observers (itself included) while it is told.
    ++notifying_;
    for (auto it = observers_.begin(); it != observers_.end(); ++it)
        if (it->second)
            it->second(s, recorded, period);
    if (--notifying_ == 0 && removedWhileNotifying_) {
        removedWhileNotifying_ = false;
        std::erase_if(observers_, [](const auto& entry) { return !entry.second; });
    }
}

// -------------------------------------------------------------------- temperature window

void Acquisition::FillTempWindow(TProbe& s)
{
    s.AveragesReady = false;
    if (!s.IsUsed || !sensorCarries(s.SensorType, mtTAv))
        return;
    s.TempWindow.Clear();
    const QDateTime now = currentTime();
    qint64 openMs = 0;
    qint64 readMs = 0;
    bool ok = true;
    if (db_) {
        MeasureDecipher decipher;
        if (store_ && store_->EncryptionInUse())
            decipher = [this](qint64 id, const QString& text, bool* ok) {
                return store_->PlainMeasureValue(id, text, ok);
            };
        // The window holds what was measured after its start; the reader includes both
        // ends, so the start itself is left out here.
        const QDateTime from = now.addSecs(-60 * AverageWindowMinutes());
        QDateTime previous;
        bool first = true;
        const qint64 t0 = time_.tickMs();
        qint64 t1 = -1;
        QString error;
        ok = ReadMeasureRange(
            *db_, s.Id, mtT, from, now, decipher,
            [&](const MeasurePoint& p) {
                if (first) {
                    t1 = time_.tickMs();
                    first = false;
                }
                if (!p.time.isValid() || p.time <= from || (previous.isValid() && p.time == previous))
                    return true;
                previous = p.time;
                s.TempWindow.Add(p.time, double(p.raw) / measureType(mtT).factor, now, AverageWindowMinutes());
                return true;
            },
            &error);
        const qint64 t2 = time_.tickMs();
        if (t1 < 0)
            t1 = t2;
        openMs = t1 - t0;
        readMs = t2 - t1;
        if (!ok)
            LogLine(Fmt("errGrOpeningDSetIs", error));
    }
    if (ok)
        finishTempWindow(s);
    LogLine(SafeFormat(QStringLiteral("Average temp. calculated for probe %s. TOpen: %u TRead: %u Record count: %d"),
                       s.Name, unsigned(openMs), unsigned(readMs), s.TempWindow.Count()));
}

void Acquisition::finishTempWindow(TProbe& s)
{
    for (int l = mtTAv; l <= mtTMax; ++l) {
        double value = NoValue;
        const qint64 raw = derivedValue(s, l, &value) ? RoundHalfEven(value * measureType(l).factor) : NoValueMarker;
        if (raw == NoValueMarker || !isPlausibleRaw(l, raw)) {
            s.SetInvalid(l);
        } else {
            s.RawValues[l] = raw;
            s.Values[l] = value;
        }
    }
    s.AveragesReady = true;
}

void Acquisition::RefillAllTempWindows()
{
    if (!db_) {
        for (const auto& s : lists_.Sensors)
            FillTempWindow(*s);
        return;
    }
    std::unordered_map<int, TProbe*> windows;
    for (const auto& s : lists_.Sensors) {
        s->AveragesReady = false;
        if (!s->IsUsed || !sensorCarries(s->SensorType, mtTAv))
            continue;
        s->TempWindow.Clear();
        windows.emplace(s->Id, s.get());
    }
    if (windows.empty())
        return;
    const QDateTime now = currentTime();
    MeasureDecipher decipher;
    if (store_ && store_->EncryptionInUse())
        decipher = [this](qint64 id, const QString& text, bool* ok) { return store_->PlainMeasureValue(id, text, ok); };
    // As for one sensor: what was measured after the window's start, each moment once.
    const QDateTime from = now.addSecs(-60 * AverageWindowMinutes());
    TProbe* current = nullptr;
    int currentId = 0;
    bool first = true;
    QDateTime previous;
    const qint64 t0 = time_.tickMs();
    qint64 t1 = -1;
    QString error;
    QList<int> ids;
    ids.reserve(qsizetype(windows.size()));
    for (const auto& entry : windows)
        ids << entry.first;
    const bool ok = ReadMeasureRangeOfProbes(
        *db_, ids, mtT, from, now, decipher,
        [&](int probeId, const MeasurePoint& p) {
            if (t1 < 0)
                t1 = time_.tickMs();
            if (first || probeId != currentId) {
                first = false;
                currentId = probeId;
                previous = QDateTime();
                const auto it = windows.find(probeId);
                current = it == windows.end() ? nullptr : it->second;
            }
            if (!current || !p.time.isValid() || p.time <= from || (previous.isValid() && p.time == previous))
                return true;
            previous = p.time;
            current->TempWindow.Add(p.time, double(p.raw) / measureType(mtT).factor, now, AverageWindowMinutes());
            return true;
        },
        &error);
    const qint64 t2 = time_.tickMs();
    if (t1 < 0)
        t1 = t2;
    if (!ok)
        LogLine(Fmt("errGrOpeningDSetIs", error));
    // Each sensor's line as a fill of its own writes it, in the installation's order: the
    // shared read's open and read times stand for every sensor's.
    for (const auto& s : lists_.Sensors) {
        if (windows.find(s->Id) == windows.end())
            continue;
        if (ok)
            finishTempWindow(*s);
        LogLine(SafeFormat(QStringLiteral("Average temp. calculated for probe %s. TOpen: %u TRead: %u Record count: %d"),
                           s->Name, unsigned(t1 - t0), unsigned(t2 - t1), s->TempWindow.Count()));
    }
}

} // namespace cvx
