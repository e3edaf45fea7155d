/*
 * Converts between protocol parameter bytes and numbers or time stamps. Integers are read
 * little-endian from at most four bytes, optionally after reversing the field, and are written as
 * their two or four low bytes. The "At" variants first cut a field out of a whole answer, so a
 * field outside it becomes empty and then either throws or yields the default. Time stamps pack
 * into six big-endian bytes.
 */
#include "binary_params.h"

#include "devproto_error.h"

#include "shell/catalogue.h"

#include <algorithm>

namespace cvx {

EmptyParameterError::EmptyParameterError()
    : DevProtoError(Msg("errEmptyParameterString"))
{
}

namespace {

QByteArray cut(const QByteArray& answer, qsizetype offset, qsizetype length)
{
    // Any offset outside the answer, or a length that is not positive, gives an empty field. A
    // field running past the end is shortened: size 10, offset 8 and length 4 give two bytes.
    if (offset < 0 || length <= 0 || offset >= answer.size())
        return {};
    return answer.mid(offset, std::min(length, answer.size() - offset));
}

QByteArray lowBytes(qint64 value, int count, bool reversed)
{
    // Byte i carries bits 8i..8i+7, placed from the front or, when reversed, from the back. Higher
    // bytes are dropped, so 0x12345 in two bytes becomes 45 23.
    QByteArray out(count, '\0');
    for (int i = 0; i < count; ++i)
        out[reversed ? count - 1 - i : i] = char((quint64(value) >> (8 * i)) & 0xFF);
    return out;
}

} // namespace

qint64 ParamToInt(const QByteArray& param, IntSign sign, bool reversed)
{
    if (param.isEmpty())
        throw EmptyParameterError();
    QByteArray bytes = param;
    if (reversed)
        std::reverse(bytes.begin(), bytes.end());
    // Only the first four bytes after any reversal count, so longer fields are truncated.
    const int n = int(std::min<qsizetype>(bytes.size(), 4));
    quint64 raw = 0;
    for (int i = 0; i < n; ++i)
        raw |= quint64(quint8(bytes[i])) << (8 * i);
    if (sign == IntSign::Unsigned)
        return qint64(raw);
    // The sign comes from the top bit of the bytes actually read: one byte FF gives -1, and the
    // two bytes FF 7F give 32767.
    const int bits = 8 * n;
    const quint64 signBit = quint64(1) << (bits - 1);
    return (raw & signBit) ? qint64(raw) - (qint64(1) << bits) : qint64(raw);
}

qint64 ParamToIntDef(const QByteArray& param, qint64 defaultValue, IntSign sign, bool reversed)
{
    return param.isEmpty() ? defaultValue : ParamToInt(param, sign, reversed);
}

qint64 ParamToIntAt(const QByteArray& answer, qsizetype offset, qsizetype length, IntSign sign, bool reversed)
{
    return ParamToInt(cut(answer, offset, length), sign, reversed);
}

qint64 ParamToIntAtDef(const QByteArray& answer, qsizetype offset, qsizetype length, qint64 defaultValue,
                       IntSign sign, bool reversed)
{
    return ParamToIntDef(cut(answer, offset, length), defaultValue, sign, reversed);
}

QByteArray IntToParam2(qint64 value, bool reversed) { return lowBytes(value, 2, reversed); }

QByteArray IntToParam4(qint64 value, bool reversed) { return lowBytes(value, 4, reversed); }

QByteArray EncodePackedDateTime(const QDateTime& dt)
{
    if (!dt.isValid())
        return QByteArray(6, '\0');
    const QDate d = dt.date();
    const QTime t = dt.time();
    quint64 v = 0;
    // Bit layout from the top: 15 bits year, 4 month, 5 day, 5 hour, 6 minute, 6 second and 7
    // hundredths, 48 bits in all, with each field masked to its width.
    v |= quint64(d.year() & 0x7FFF) << 33;
    v |= quint64(d.month() & 0x0F) << 29;
    v |= quint64(d.day() & 0x1F) << 24;
    v |= quint64(t.hour() & 0x1F) << 19;
    v |= quint64(t.minute() & 0x3F) << 13;
    v |= quint64(t.second() & 0x3F) << 7;
    v |= quint64((t.msec() / 10) & 0x7F);
    QByteArray out(6, '\0');
    for (int i = 0; i < 6; ++i)
        out[i] = char((v >> (8 * (5 - i))) & 0xFF);
    return out;
}

QDateTime DecodePackedDateTime(const QByteArray& bytes, qsizetype offset)
{
    // Needs six bytes from offset. Without them, or when the fields form no valid date and time,
    // it returns an invalid QDateTime.
    if (offset < 0 || bytes.size() - offset < 6)
        return {};
    quint64 v = 0;
    for (int i = 0; i < 6; ++i)
        v = (v << 8) | quint8(bytes[offset + i]);
    const int year = int((v >> 33) & 0x7FFF);
    const int month = int((v >> 29) & 0x0F);
    const int day = int((v >> 24) & 0x1F);
    const int hour = int((v >> 19) & 0x1F);
    const int minute = int((v >> 13) & 0x3F);
    int second = int((v >> 7) & 0x3F);
    const int hundredths = int(v & 0x7F);
    // A second of 60..63 reads as 0 instead of rejecting the stamp, while hundredths above 99
    // still fail QTime validation.
    if (second >= 60)
        second = 0;
    if (!QDate::isValid(year, month, day) || !QTime::isValid(hour, minute, second, hundredths * 10))
        return {};
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, hundredths * 10));
}

} // namespace cvx
