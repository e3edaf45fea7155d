/*
 * Converts a calibration parameter between its signed two-byte raw form and the decimal value
 * shown, and drives the calibration window over the sensor's link. The constructor takes over the
 * interface's poll interval and every sensor's IsUsed flag, and Close gives both back from what it
 * saved. Requests go out through SendTagged with the measure type as tag, or 0 for the
 * restart-time read. Their answers reach onRead, onWritten or onError through handlers that first
 * check the shared alive flag. A write is followed by a fresh read of the same parameter, and
 * Restart's countdown ends with one as well.
 */
#include "calibration.h"

#include "acquisition/measure_decode.h"
#include "acquisition/probe_lists.h"
#include "devproto/binary_params.h"
#include "devproto/commands.h"
#include "link/kuldendo.h"
#include "link/vbt_comms.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/dialogs.h"
#include "shell/logs.h"
#include "shell/measure_types.h"

#include <cmath>

namespace cvx {

namespace {

// Returned by CalibrationParamAddress for any measure type outside temperature, humidity, pressure
// and air speed.
constexpr int NoCalibrationAddress = 255;
constexpr int RestartSecondsAddress = 1;
// CalibrationNumber rejects this exact value, so it can never be taken as a reference or a new
// parameter.
constexpr double NotANumber = -40000.0;

QString unitOf(int code) { return QString::fromUtf8(measureType(code).unit); }

// Rounds to the decimals, a half to the even neighbour. A decimal half that binary
// noise moved off the half (2.675 x 100 = 267.4999...) still counts as a half.
double roundToDecimals(double value, int decimals)
{
    // Example with 2 decimals: 2.675 × 100 is 267.4999…; rounding at a millionth gives 267.5,
    // which RoundHalfEven, per its comment, takes to 268, so the result is 2.68.
    const double scale = std::pow(10.0, decimals);
    const double scaled = std::round(value * scale * 1e6) / 1e6;
    return double(RoundHalfEven(scaled)) / scale;
}

} // namespace

int CalibrationParamAddress(int measureType)
{
    switch (measureType) {
    case mtT: return 10;
    case mtH: return 12;
    case mtP: return 8;
    case mtAV: return 14;
    default: return NoCalibrationAddress;
    }
}

QByteArray CalibrationReadCommand(int measureType)
{
    return CmdReadParams(CalibrationParamAddress(measureType), 2);
}

QByteArray CalibrationWriteCommand(int measureType, qint64 raw)
{
    return CmdWriteParams(CalibrationParamAddress(measureType), IntToParam2(raw));
}

qint64 CalibrationRawOfAnswer(const QByteArray& answer)
{
    return ParamToIntDef(answer.mid(AnswerParamOffset, 2), 0);
}

QString CalibrationValueText(qint64 raw, int measureType)
{
    const MeasureTypeInfo& m = cvx::measureType(measureType);
    return FormatDecimal(double(raw) / m.factor, m.decimals) + u' ' + unitOf(measureType);
}

bool CalibrationNumber(const QString& text, double* value)
{
    double v = 0;
    if (!ParseDecimal(text, &v) || !std::isfinite(v) || v == NotANumber)
        return false;
    if (value)
        *value = v;
    return true;
}

bool CalibrationRawOf(double value, int measureType, qint64* raw)
{
    // With a factor of 100: 0.29 × 100 is 28.999999999999996, which lies within 1e-9 × 29 of 29,
    // so r is 29. 1.239 × 100 = 123.9 is far from a whole number and truncates to 123, and -123.9
    // truncates to -123.
    const double scaled = value * cvx::measureType(measureType).factor;
    const double nearest = std::round(scaled);
    const double r = std::fabs(scaled - nearest) <= 1e-9 * std::max(1.0, std::fabs(scaled)) ? nearest
                                                                                              : std::trunc(scaled);
    // The parameter is two bytes: a larger value would arrive wrapped round.
    if (!(r >= -32768.0 && r <= 32767.0))
        return false;
    if (raw)
        *raw = qint64(r);
    return true;
}

double CalibrationSuggestion(double reference, double live, qint64 currentRaw, int measureType)
{
    const MeasureTypeInfo& m = cvx::measureType(measureType);
    // A raw equal to NoValueMarker counts as a parameter of 0. Example: reference 20.0, live 21.5,
    // current parameter -1.0 give an uncalibrated 22.5 and a suggestion of -2.5.
    const double current = currentRaw == NoValueMarker ? 0.0 : double(currentRaw) / m.factor;
    const double uncalibrated = live - current;
    return roundToDecimals(reference - uncalibrated, m.decimals);
}

// ---- the model ---------------------------------------------------------------------------

CalibrationModel::CalibrationModel(TimeService& time, ProbeLists& lists, TProbe& sensor, QObject* parent)
    : QObject(parent), time_(time), lists_(lists), sensor_(sensor), alive_(std::make_shared<bool>(true))
{
    // Show starts the live-value timer and Restart starts the restarter.
    showValues_ = time_.createTimer(ShowValuesInterval, false, [this] { showLiveValue(); });
    restarter_ = time_.createTimer(RestarterInterval, false, [this] { restarterTick(); });

    // Only a sensor whose parent interface has a link has its interval taken over. Otherwise
    // pollLink_ stays empty and Close restores no interval.
    if (TProbe* iface = sensor_.ParentInterface; iface && iface->Link) {
        pollLink_ = TLinkRef(iface->Link.get());
        savedPollInterval_ = iface->Link->PollTimerInterval;
        iface->Link->SetPollTimerInterval(CalibrationPollInterval);
    }
    // Each sensor's flag is saved with its pointer before being overwritten, so Close can put it
    // back.
    for (const auto& s : lists_.Sensors) {
        savedUse_.push_back({s.get(), s->IsUsed});
        s->IsUsed = s->Id == sensor_.Id;
    }
}

CalibrationModel::~CalibrationModel()
{
    // Close withdraws the queued requests and restores the settings while the object is whole. A
    // handler copy still held elsewhere then finds the flag false or the pointer expired, and does
    // nothing.
    Close();
    *alive_ = false;
}

QStringList CalibrationModel::MeasureTypeChoices()
{
    QStringList out;
    for (int l = 1; l <= MeasureTypeCount; ++l)
        out << measureTypeText(l);
    return out;
}

TVBTComms* CalibrationModel::sensorLink() const { return sensor_.Link.get(); }

TOnIncoming_tagged CalibrationModel::readHandler()
{
    std::weak_ptr<bool> alive = alive_;
    return TOnIncoming_tagged::keyed(this, "calibRead", [this, alive](const QByteArray& s, quint16 c, int tag) {
        if (const auto a = alive.lock(); a && *a)
            onRead(s, c, tag);
    });
}

TOnIncoming_tagged CalibrationModel::writtenHandler()
{
    std::weak_ptr<bool> alive = alive_;
    return TOnIncoming_tagged::keyed(this, "calibWritten", [this, alive](const QByteArray& s, quint16 c, int tag) {
        if (const auto a = alive.lock(); a && *a)
            onWritten(s, c, tag);
    });
}

TOnIncoming_tagged CalibrationModel::errorHandler()
{
    std::weak_ptr<bool> alive = alive_;
    return TOnIncoming_tagged::keyed(this, "calibError", [this, alive](const QByteArray& s, quint16 c, int tag) {
        if (const auto a = alive.lock(); a && *a)
            onError(s, c, tag);
    });
}

void CalibrationModel::Show()
{
    showValues_->start();
    showLiveValue();
    // Tag 0 marks the restart-time read; onRead keeps its byte in restartSeconds_.
    SendTagged(sensorLink(), CmdReadParams(RestartSecondsAddress, 1), 0, 0, 0, errorHandler(), readHandler(),
               cmd::ASYRE);
    if (measureType_ > 0)
        readParameter(measureType_);
}

void CalibrationModel::Close()
{
    if (closed_)
        return;
    closed_ = true;
    showValues_->stop();
    restarter_->stop();
    // Fresh handler copies are built here; they carry the same key of this object and name as the
    // ones sent with the requests.
    const TOnIncoming_tagged handlers[] = {readHandler(), writtenHandler(), errorHandler()};
    for (const auto& iface : lists_.Interfaces)
        if (iface->Link)
            for (const auto& h : handlers)
                iface->Link->ClearQueueByHandler(h);

    if (TVBTComms* link = pollLink_.get())
        link->SetPollTimerInterval(savedPollInterval_);
    // Saved flags are matched by pointer against the current list, so a sensor no longer in the
    // list is skipped.
    for (const SavedUse& u : savedUse_)
        for (const auto& s : lists_.Sensors)
            if (s.get() == u.sensor)
                s->IsUsed = u.used;
}

void CalibrationModel::SelectMeasureType(int measureType)
{
    // An invalid type becomes 0, meaning none. The read is attempted only while open, and an
    // exception from sending is logged here rather than passed on as in Show.
    measureType_ = isValidMeasureType(measureType) ? measureType : 0;
    if (measureType_ > 0 && !closed_) {
        try {
            readParameter(measureType_);
        } catch (const std::exception& e) {
            LogLine(QString::fromStdString(e.what()));
        }
    }
    showLiveValue();
    Q_EMIT changed();
}

void CalibrationModel::readParameter(int measureType)
{
    // The reference and the new value belong to the previous type, so they are cleared before the
    // new parameter arrives.
    reference_.clear();
    newParameter_.clear();
    setParameterText(Msg("msgReadingCalibValue"));
    SendTagged(sensorLink(), CalibrationReadCommand(measureType), 0, 0, measureType, errorHandler(), readHandler(),
               cmd::ASYRE);
}

void CalibrationModel::setParameterText(const QString& text)
{
    parameter_ = text;
    Q_EMIT changed();
}

void CalibrationModel::showLiveValue()
{
    const int l = measureType_;
    QString text;
    if (l > 0) {
        const double v = sensor_.Values[l];
        const QString number = v != NoValue ? FormatDecimal(v, cvx::measureType(l).decimals) : Msg("labNoData");
        text = Fmt("labMeasuredValue", number + u' ' + unitOf(l));
    }
    if (text != measured_) {
        measured_ = text;
        Q_EMIT changed();
    }
}

void CalibrationModel::onRead(const QByteArray& answer, quint16, int tag)
{
    // The restart-time answer: one byte taken as 0..255. A too-short answer keeps the previous
    // value, 5 by default.
    if (tag == 0) {
        if (answer.size() > AnswerParamOffset)
            restartSeconds_ = quint8(answer.at(AnswerParamOffset));
        return;
    }
    if (!isValidMeasureType(tag))
        return;
    // The raw is stored for its own type whatever is selected now, so Suggest later uses the value
    // the device reported.
    sensor_.CalibRaw[tag] = CalibrationRawOfAnswer(answer);
    // An answer for a type the user has left meanwhile is kept but not shown.
    if (tag == measureType_)
        setParameterText(Fmt("msgCalibValueIs", CalibrationValueText(sensor_.CalibRaw[tag], tag)));
}

void CalibrationModel::onWritten(const QByteArray&, quint16, int tag)
{
    // A confirmed write is read back, so the shown parameter is the device's and not the typed
    // one.
    if (isValidMeasureType(tag))
        readParameter(tag);
}

void CalibrationModel::onError(const QByteArray&, quint16 code, int)
{
    setParameterText(Msg("labNoData"));
    // Any error answer, to a read or a write, ends the "reading" text and shows the device's code.
    ShowMessageBox(Fmt("msgCalibrationNotSupported", int(code)));
}

void CalibrationModel::SetReferenceText(const QString& text)
{
    if (text == reference_)
        return;
    reference_ = text;
    Q_EMIT changed();
}

void CalibrationModel::SetNewParameterText(const QString& text)
{
    if (text == newParameter_)
        return;
    newParameter_ = text;
    Q_EMIT changed();
}

bool CalibrationModel::SuggestEnabled() const { return CalibrationNumber(reference_, nullptr); }

void CalibrationModel::Suggest()
{
    const int l = measureType_;
    if (l == 0) {
        SetNewParameterText(QStringLiteral("0"));
        return;
    }
    // Without a live value there is nothing to compare the reference with.
    if (sensor_.Values[l] == NoValue) {
        SetNewParameterText(QString());
        return;
    }
    double reference = 0;
    // A reference that does not parse counts as 0.
    if (!CalibrationNumber(reference_, &reference))
        reference = 0;
    SetNewParameterText(
        ShortestDecimalText(CalibrationSuggestion(reference, sensor_.Values[l], sensor_.CalibRaw[l], l)));
}

void CalibrationModel::Write()
{
    double value = 0;
    // The typed value is checked before the selected type, so a bad number is reported even when
    // no type is selected.
    if (!CalibrationNumber(newParameter_, &value)) {
        ShowMessageBox(Msg("labInvalidParameter"));
        return;
    }
    const int l = measureType_;
    if (l == 0) {
        ShowMessageBox(Msg("msgSelectMeasureTypeDialog"));
        return;
    }
    qint64 raw = 0;
    if (!CalibrationRawOf(value, l, &raw)) {
        ShowMessageBox(Msg("labInvalidParameter"));
        return;
    }
    setParameterText(Msg("labCalibrationInProgress"));
    try {
        // The written handler only triggers the read-back; the new value is shown once that read
        // answers.
        SendTagged(sensorLink(), CalibrationWriteCommand(l, raw), 0, WriteWaitTime, l, errorHandler(),
                   writtenHandler(), QByteArray());
    } catch (const std::exception& e) {
        LogLine(QString::fromStdString(e.what()));
    }
}

void CalibrationModel::Restart()
{
    try {
        SendTagged(sensorLink(), cmd::CSYRS, 0, 0, 0, nullptr, nullptr, QByteArray());
    } catch (const std::exception& e) {
        LogLine(QString::fromStdString(e.what()));
        // When sending throws, no countdown starts and the controls stay visible.
        return;
    }
    // Four seconds past the device's restart time: with the default 5, the panel counts down from
    // 9.
    countdown_ = restartSeconds_ + 4;
    controlsVisible_ = false;
    panelText_ = Fmt("msgRestartingDevice", countdown_);
    restarter_->start();
    Q_EMIT changed();
}

void CalibrationModel::restarterTick()
{
    --countdown_;
    // The restarter fires every RestarterInterval; at 9 the ninth tick reaches 0 and ends the
    // countdown.
    if (countdown_ > 0) {
        panelText_ = Fmt("msgRestartingDevice", countdown_);
        Q_EMIT changed();
        return;
    }
    panelText_.clear();
    controlsVisible_ = true;
    restarter_->stop();
    Q_EMIT changed();
    // The device has restarted, so the selected type's parameter is read again to show what it now
    // holds.
    if (measureType_ > 0) {
        try {
            readParameter(measureType_);
        } catch (const std::exception& e) {
            LogLine(QString::fromStdString(e.what()));
        }
    }
}

} // namespace cvx
