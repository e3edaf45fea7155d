/*
 * Renders a stored configuration block as a report of lines separated by CRLF. BlockReader pads a
 * short block with 0xFF, so missing fields read as 255 or -1 and print as "not set". The text
 * helpers map raw bytes and codes to catalogue messages. ReportText walks the mode byte, the
 * polled sensor addresses, each event (event 0 being the watchdog) and each task with its phone
 * numbers and SMS text.
 */
#include "ds_block.h"

#include "binary_params.h"
#include "field_list.h"

#include "shell/catalogue.h"
#include "shell/conventions.h"
#include "shell/measure_types.h"

#include <QStringDecoder>
#include <QStringList>

namespace cvx::dsblock {

namespace {

QString notSet() { return Msg("labDsNotSet"); }

// Raw value = value x factor for the measure types 1..20; the two DAC outputs (21, 22)
// are plain numbers.
int measureFactor(int code) { return isValidMeasureType(code) ? measureType(code).factor : 1; }

// The report reads a block that may be shorter than a whole one (a failed read of a
// device that never had one) as "not set" beyond its end.
class BlockReader {
public:
    explicit BlockReader(const QByteArray& block) : b_(block)
    {
        // A 10-byte block gets BlockSize-10 bytes of 0xFF appended, while a longer block is kept
        // whole.
        if (b_.size() < BlockSize)
            b_.append(BlockSize - b_.size(), char(0xFF));
    }
    int byte(int offset) const { return quint8(b_.at(offset)); }
    // Both integer reads are signed, so an all-0xFF field reads as -1.
    qint64 int32(int offset) const { return ParamToIntAt(b_, offset, 4, IntSign::Signed); }
    qint64 int16(int offset) const { return ParamToIntAt(b_, offset, 2, IntSign::Signed); }
    QByteArray bytes(int offset, int length) const { return b_.mid(offset, length); }

private:
    QByteArray b_;
};

// Right-aligns n in two characters padded with a space, for example " 7".
QString twoDigits(int n) { return QStringLiteral("%1").arg(n, 2); }

} // namespace

// 0xFF throughout is the block's "nothing set" state, matching the reader's padding.
QByteArray EmptyBlock() { return QByteArray(BlockSize, char(0xFF)); }

QString NumberText(qint64 value)
{
    // Negative values and 255 both mean unset, which covers an erased 32-bit field (-1) and an
    // erased byte (255).
    if (value < 0 || value == 255)
        return notSet();
    return QString::number(value);
}

QString MeasureTypeText(int code)
{
    // The watchdog code is tested before the 0..22 range, so it gets its own label wherever it
    // lies.
    if (code == WatchdogMeasureType)
        return Msg("labDsWatchdogAlarm");
    if (code < 0 || code > 22)
        return notSet();
    return Msg(QStringLiteral("labDsMeasure%1").arg(code));
}

QString ThresholdText(qint64 raw, int measureType)
{
    // The watchdog alarm has no thresholds.
    if (measureType < 1 || measureType > 22 || measureType == WatchdogMeasureType)
        return notSet();
    // The raw value is divided by the type's factor: with a factor of 10, raw 255 gives 25.5, and
    // the DAC outputs divide by 1.
    return ShortestDecimalText(double(raw) / measureFactor(measureType));
}

QString ThresholdTypeText(int code)
{
    QString text;
    switch (code) {
    case 1: text = Msg("labDsThresholdLow"); break;
    case 2: text = Msg("labDsThresholdHigh"); break;
    case 3: text = Msg("labDsThresholdAboveNormal"); break;
    case 4: text = Msg("labDsThresholdBelowNormal"); break;
    default: text = Msg("labDsThresholdUnknown"); break;
    }
    // The code and a closing parenthesis follow every label, the unknown one included.
    return text + QString::number(code) + QLatin1Char(')');
}

QString TaskTypeText(int code)
{
    switch (code) {
    case 0: return Msg("labDsTaskSms");
    case 1: return Msg("labDsTaskRelay");
    default: return notSet();
    }
}

QString StoredText(const QByteArray& bytes)
{
    QByteArray kept;
    // NUL and 0xFF bytes are dropped wherever they occur, not only at the end, before decoding.
    for (char c : bytes)
        if (c != '\0' && c != char(0xFF))
            kept += c;
    // Device texts are single-byte Central European.
    QStringDecoder cp1250("windows-1250");
    const QString text = (cp1250.isValid() ? cp1250.decode(kept) : QString::fromLatin1(kept)).trimmed();
    // A text that is empty after trimming reads as not set.
    return text.isEmpty() ? notSet() : text;
}

QString ReportText(const QByteArray& block)
{
    const BlockReader b(block);
    QStringList lines;

    lines << Msg("labDsMode")
            + (b.byte(ModeOffset) == 0 ? Msg("labDsModeDependent")
                                       : Msg("labDsModeIndependent"));

    lines << Msg("labDsSensorsHeading");
    // Sensors are numbered from 1, while the events and tasks below are numbered from 0.
    for (int n = 1; n <= SensorCount; ++n)
        lines << twoDigits(n) + Msg("labDsPolledSensor")
                + NumberText(b.int32(SensorAddressOffset(n - 1)));

    lines << Msg("labDsEventsHeading");
    for (int k = 0; k < EventCount; ++k) {
        const int e = EventOffset(k);
        // The leading CRLF plus the join separator leave a blank line before each event, and tasks
        // do the same.
        lines << QStringLiteral("\r\n") + twoDigits(k) + Msg("labDsEvent");
        if (k == 0)
            lines << Msg("labDsEventWatchdog");
        // Only a byte of exactly 1 counts as enabled, so 0xFF padding reads as disabled.
        const bool enabled = b.byte(e + event::Enabled) == 1;
        if (enabled && k == 0) {
            lines << Msg("labDsWatchdogInterval")
                    + QString::number(b.byte(WatchdogCheckIntervalOffset));
            lines << Msg("labDsWatchdogFailures")
                    + QString::number(b.byte(WatchdogFailuresOffset));
            // Integer division by 60 applies here, so a stored 90 shows as 1.
            lines << Msg("labDsWatchdogPause")
                    + QString::number(b.byte(WatchdogPauseMinutesOffset) / 60);
            lines << Msg("labDsWatchdogTask");
        } else if (enabled) {
            const int mt = b.byte(e + event::MeasureType);
            lines << Msg("labDsAddress") + NumberText(b.int32(e + event::Address));
            lines << Msg("labDsMeasureType") + MeasureTypeText(mt);
            lines << Msg("labDsActivating") + ThresholdText(b.int32(e + event::Threshold), mt);
            // The closing threshold is only two bytes, read signed, against the four bytes of the
            // activating threshold.
            lines << Msg("labDsClosing") + ThresholdText(b.int16(e + event::CloseThreshold), mt);
            lines << Msg("labDsLimitType") + ThresholdTypeText(b.byte(e + event::ThresholdType));
            lines << Msg("labDsGrace") + NumberText(b.byte(e + event::GraceMinutes));
            lines << Msg("labDsRepeat") + NumberText(b.byte(e + event::RepeatMinutes));
            lines << Msg("labDsTaskOnActivate")
                    + NumberText(b.byte(e + event::TaskOnActivate));
            lines << Msg("labDsTaskOnClose")
                    + NumberText(b.byte(e + event::TaskOnClose));
        }
        lines << (enabled ? Msg("labDsEventEnabled")
                          : Msg("labDsEventDisabled"));
    }

    lines << Msg("labDsTasksHeading");
    for (int k = 0; k < TaskCount; ++k) {
        const int t = TaskOffset(k);
        lines << QStringLiteral("\r\n") + twoDigits(k) + Msg("labDsTask");
        lines << Msg("labDsTaskType") + TaskTypeText(b.byte(t + task::Type));
        for (int p = 0; p < task::PhoneCount; ++p)
            lines << Fmt("labDsPhone", p + 1)
                    + StoredText(b.bytes(t + task::Phone1 + p * task::PhoneSize, task::PhoneSize));
        lines << Msg("labDsSmsText") + StoredText(b.bytes(t + task::SmsText, task::SmsTextSize));
    }

    // Lines are joined with CRLF, and the report also ends with one.
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

} // namespace cvx::dsblock
