/*
 * Turns a weather station's raw memory reads into fixed-size measurement slots and imports the
 * history the station has stored. Each poll answer goes through Acquisition::weatherStep, which
 * matches the echoed address to a read, decodes live reads with SlotValue into the probe's
 * WeatherStationState, and sets the next read command on the link. A settings read can switch the
 * state into history mode, in which blocks are requested one by one into HistoryBuffer. After the
 * last block, importWeatherHistory unpacks the buffer into nibbles, decodes records newest first,
 * filters them with Plausible and stores them. Once every slot holds a value, each step builds a
 * synthesized AITGD answer from the slots.
 */
#include "weather_station.h"

#include "acquisition.h"
#include "measure_decode.h"

#include "devproto/commands.h"
#include "link/vbt_comms.h"
#include "platform/time_service.h"
#include "shell/catalogue.h"
#include "shell/logs.h"
#include "shell/safe_format.h"
#include "store/measure_store.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"

#include <cmath>
#include <cstdlib>

namespace cvx {

namespace weather {

namespace {

// Address and byte count of each live read, indexed by read index; the entry at SettingsIndex is
// the history settings read, and SlotValue checks answer length against these counts.
constexpr Read LiveReads[SettingsIndex + 1] = {
    {0x0346, 2}, {0x03FB, 1}, {0x05E2, 3}, {0x0373, 2}, {0x0419, 1}, {0x0529, 2}, {0x052C, 1},
    {0x03A0, 2}, {0x03CE, 2}, {0x04B4, 3}, {0x0497, 3}, {0x04D2, 3}, {0x06B2, 10},
};

// Little-endian encoding in the given number of bytes, lowest first: le(0x1234, 2) gives 34 12,
// and a negative value keeps its two's-complement bytes, so le(-450, 2) gives 3E FE.
QByteArray le(qint64 value, int bytes)
{
    QByteArray out(bytes, '\0');
    for (int i = 0; i < bytes; ++i)
        out[i] = char((quint64(value) >> (8 * i)) & 0xFF);
    return out;
}

quint8 at(const QByteArray& data, int i) { return quint8(data[i]); }

// Two BCD bytes, with the high byte offset by 30: bytes 34 52 give (52 - 30) * 100 + 34 = 2234,
// and bytes 50 25 give -450.
qint64 temperature(const QByteArray& d) { return (Bcd(at(d, 1)) - 30) * 100 + Bcd(at(d, 0)); }
// Three BCD bytes, lowest first: bytes 45 23 01 give 12345.
qint64 rain(const QByteArray& d) { return Bcd(at(d, 2)) * 10000 + Bcd(at(d, 1)) * 100 + Bcd(at(d, 0)); }

} // namespace

// Packed BCD with the tens in the high nibble, so 0x42 gives 42; nibbles above 9 are not rejected,
// so 0xAF gives 115.
int Bcd(quint8 byte) { return (byte >> 4) * 10 + (byte & 0x0F); }

// Indexes 0..SettingsIndex come from LiveReads; any other index reads history block historyBlock,
// and the count is cut at HistoryEnd so the last block does not run past it.
Read ReadOf(int index, int historyBlock)
{
    if (index >= 0 && index <= SettingsIndex)
        return LiveReads[index];
    const int address = HistoryBase + HistoryStride * historyBlock;
    return {address, std::min(WeatherStationState::HistoryBlockBytes, HistoryEnd - address)};
}

QByteArray ReadCommand(int index, int historyBlock)
{
    const Read r = ReadOf(index, historyBlock);
    return CmdReadWeatherMemory(r.address, r.count);
}

// Re-encodes one live read as the slot's little-endian value; an unknown index or an answer
// shorter than the read's count gives an empty slot, which keeps weatherStep from building a
// synthesized answer.
QByteArray SlotValue(int index, const QByteArray& d)
{
    if (index < 0 || index >= WeatherStationState::SlotCount || d.size() < LiveReads[index].count)
        return {};
    switch (index) {
    case 0: // T indoor
    case 3: // T outdoor
    case 7: // wind chill
    case 8: // dew point
        return le(temperature(d), 2);
    case 1: // H indoor
    case 4: // H outdoor
        // Humidity is one BCD byte scaled by ten, so 0x45 gives 450.
        return le(Bcd(at(d, 0)) * 10, 2);
    case 2: // pressure
        // Only the low nibble of the top byte counts: bytes 25 13 01 give 1000000 + 130000 + 2500
        // = 1132500.
        return le(qint64(Bcd(at(d, 2) & 0x0F)) * 1000000 + Bcd(at(d, 1)) * 10000 + Bcd(at(d, 0)) * 100, 4);
    case 5: // wind speed
        // A 12-bit count from the low nibble of byte 1 and all of byte 0, times 3.6: bytes 00 01
        // give 921.6 before rounding.
        return le(RoundHalfEven(((at(d, 1) & 0x0F) * 256 + at(d, 0)) * 3.6), 2);
    case 6: // wind direction
        // The direction is the high nibble of byte 0, so it lies in 0..15.
        return le(at(d, 0) >> 4, 1);
    default: // rain of 1 h, 24 h, total
        return le(rain(d), 4);
    }
}

// Splits each byte into two nibbles, low nibble first, so 0xA7 gives 7 then 10; the result is
// always NibbleCount long, zero-filled past the buffer, and bytes beyond that length are dropped.
std::vector<quint8> UnpackNibbles(const QByteArray& buffer)
{
    std::vector<quint8> n(WeatherStationState::NibbleCount, 0);
    for (int i = 0; i < buffer.size() && 2 * i + 1 < int(n.size()); ++i) {
        n[2 * i] = quint8(buffer[i]) & 0x0F;
        n[2 * i + 1] = quint8(buffer[i]) >> 4;
    }
    return n;
}

namespace {

// Out-of-range indexes read as 0, so a record past the buffer decodes from zeros instead of
// failing.
quint8 nibble(const std::vector<quint8>& n, int i) { return i >= 0 && i < int(n.size()) ? n[i] : 0; }

} // namespace

// The nineteen nibbles of record k, one per byte, for the log.
QByteArray RecordNibbles(const std::vector<quint8>& n, int k)
{
    QByteArray out(19, '\0');
    for (int i = 0; i < 19; ++i)
        out[i] = char(nibble(n, 19 * k + i));
    return out;
}

// Record k spans nibbles 19k..19k+18, paired low-first into ten bytes c; all fields except outdoor
// humidity are plain binary sums of nibbles, not BCD.
WeatherHistoryRecord DecodeHistoryRecord(const std::vector<quint8>& n, int k)
{
    quint32 c[10];
    for (int j = 0; j < 10; ++j)
        c[j] = nibble(n, 19 * k + 2 * j) | (nibble(n, 19 * k + 2 * j + 1) << 4);
    // The nineteenth nibble is the record's last; its neighbour belongs to the next record.
    c[9] &= 0x0F;
    WeatherHistoryRecord r;
    r.Packed = QByteArray(10, '\0');
    for (int j = 0; j < 10; ++j)
        r.Packed[j] = char(c[j]);
    // Five nibbles form a. Its last three decimal digits give indoor temperature and the rest give
    // outdoor, both offset by 30: a = 523250 gives 25.0 - 30 = -5.0 indoor and 52.3 - 30 = 22.3
    // outdoor.
    const quint32 a = ((c[2] & 0x0F) << 16) + (c[1] << 8) + c[0];
    r.TIndoor = (a % 1000) / 10.0 - 30;
    r.TOutdoor = (a - a % 1000) / 10000.0 - 30;
    // The next five nibbles form b. Its last four decimal digits are pressure in tenths above 1000
    // and the rest is indoor humidity: b = 450132 gives 1013.2 and 45. A remainder of 9950 gives
    // 1995, which the check below turns into 995.
    const quint32 b = (c[2] >> 4) + ((c[3] & 0x0F) << 4) + ((c[3] >> 4) << 8) + ((c[4] & 0x0F) << 12)
        + ((c[4] >> 4) << 16);
    r.Pressure = (b % 10000) / 10.0 + 1000;
    if (r.Pressure > 1500)
        r.Pressure -= 1000;
    r.HIndoor = double((b - b % 10000) / 10000);
    r.HOutdoor = Bcd(quint8(c[5]));
    // Rain is a 12-bit count and wind speed a 12-bit value in tenths; the two share byte c[7], one
    // nibble each.
    r.RainCount = int(((c[7] & 0x0F) << 8) + c[6]);
    r.WindSpeed = ((c[7] >> 4) + ((c[8] & 0x0F) << 4) + ((c[8] >> 4) << 8)) / 10.0;
    r.WindDir = int(c[9] & 0x0F);
    return r;
}

// Bytes 3 to 7 of the settings hold BCD minute, hour, day, month and year after 2000. A short
// buffer or an impossible date or time gives an invalid QDateTime, which weatherStep takes as
// nothing to download.
QDateTime NewestRecordTime(const QByteArray& s)
{
    if (s.size() < 8)
        return {};
    const QDate date(2000 + Bcd(at(s, 7)), Bcd(at(s, 6)), Bcd(at(s, 5)));
    const QTime time(Bcd(at(s, 4)), Bcd(at(s, 3)));
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time);
}

// Each temperature and humidity must lie in its range and differ from the last accepted record by
// less than its step limit; pressure, wind and rain are not checked.
bool Plausible(const WeatherHistoryRecord& r, const WeatherHistoryRecord& last)
{
    return std::abs(r.TIndoor - last.TIndoor) < 20 && r.TIndoor > -40 && r.TIndoor < 45
        && std::abs(r.TOutdoor - last.TOutdoor) < 20 && r.TOutdoor > -40 && r.TOutdoor < 45
        && std::abs(r.HIndoor - last.HIndoor) < 40 && r.HIndoor > 5 && r.HIndoor < 100
        && std::abs(r.HOutdoor - last.HOutdoor) < 40 && r.HOutdoor > 10 && r.HOutdoor < 100;
}

} // namespace weather

// ------------------------------------------------------------------- the read cycle

bool Acquisition::weatherStep(TProbe& s, const QByteArray& a, QByteArray* synthesized)
{
    // State is created on the first answer and kept on the probe, so slots and download progress
    // survive between calls.
    if (!s.Weather)
        s.Weather = std::make_shared<WeatherStationState>();
    WeatherStationState& w = *s.Weather;
    // Picks the following read: the current history block while downloading, otherwise the next
    // live read, wrapping to 0 after SettingsIndex or from -1. The command only reaches the
    // station if the probe has a link.
    auto askNext = [&] {
        if (w.HistoryMode)
            w.ReadIndex = weather::HistoryIndex;
        else
            w.ReadIndex = (w.ReadIndex < 0 || w.ReadIndex >= weather::SettingsIndex) ? 0 : w.ReadIndex + 1;
        if (s.Link)
            s.Link->PollCmd = weather::ReadCommand(w.ReadIndex, w.HistoryBlock);
    };

    if (a.size() < 6)
        return false;
    // Byte 5 is the station's status. Outside a download a refusal returns before askNext, so
    // PollCmd is unchanged and the same read is asked again.
    if (a[5] != 0) {
        // A history block the station refused ends the download; the live cycle goes on.
        if (w.HistoryMode && w.ReadIndex == weather::HistoryIndex) {
            w.HistoryMode = false;
            askNext();
        }
        return false;
    }
    // Bytes 6 and 7 echo the read address, low byte first, and it is matched against every read,
    // with history at the current block. An unmatched address leaves -1, so nothing is stored and
    // the next read starts from 0 or the history block.
    w.ReadIndex = -1;
    if (a.size() >= 8) {
        const int address = quint8(a[6]) | (quint8(a[7]) << 8);
        for (int i = 0; i <= weather::HistoryIndex; ++i) {
            if (weather::ReadOf(i, w.HistoryBlock).address == address) {
                w.ReadIndex = i;
                break;
            }
        }
    }
    const QByteArray data = a.mid(8);

    if (w.ReadIndex >= 0 && w.ReadIndex < weather::SettingsIndex) {
        // Live reads do not depend on the block, so block 0 is passed; the data must hold the
        // whole read or the answer is ignored.
        const int count = weather::ReadOf(w.ReadIndex, 0).count;
        if (a.size() < 8 + count)
            return false;
        w.Slots[w.ReadIndex] = weather::SlotValue(w.ReadIndex, data.left(count));
    } else if (w.ReadIndex == weather::SettingsIndex) {
        // Eight header bytes plus the ten settings bytes.
        if (a.size() < 18)
            return false;
        w.HistorySettings = data.left(10);
        LogLine(QStringLiteral("WS history settings: ") + HexDump(w.HistorySettings));
        // Interval from byte 0 and the low nibble of byte 1, plus one, so 1D 00 gives 30;
        // importWeatherHistory steps back this many minutes per record.
        w.HistoryInterval = quint8(w.HistorySettings[0]) + 256 * (quint8(w.HistorySettings[1]) & 0x0F) + 1;
        const QDateTime newest = weather::NewestRecordTime(w.HistorySettings);
        // No stored records, or no valid time: no download; the live cycle goes on.
        if (quint8(w.HistorySettings[9]) != 0 && newest.isValid()) {
            w.NewestHistoryTime = newest;
            // A download starts only when none was done before or the station holds a record newer
            // than the last import. The buffer is zeroed so that a short block leaves zeros.
            w.HistoryMode = !w.LastHistoryTime.isValid() || w.NewestHistoryTime > w.LastHistoryTime;
            if (w.HistoryMode) {
                w.HistoryBlock = 0;
                w.HistoryBuffer = QByteArray(WeatherStationState::HistoryBlocks * WeatherStationState::HistoryBlockBytes,
                                             '\0');
            }
        }
    } else if (w.ReadIndex == weather::HistoryIndex && w.HistoryMode) {
        LogLine(QStringLiteral("WS history data #%1: ").arg(w.HistoryBlock) + HexDump(data));
        // Each block lands at its own offset in the buffer, whatever its length.
        const int offset = w.HistoryBlock * WeatherStationState::HistoryBlockBytes;
        const QByteArray block = data.left(WeatherStationState::HistoryBlockBytes);
        w.HistoryBuffer.replace(offset, block.size(), block);
        ++w.HistoryBlock;
        // After the last block the mode ends and the buffer is imported; live reads resume with
        // the next askNext.
        w.HistoryMode = w.HistoryBlock < WeatherStationState::HistoryBlocks;
        if (!w.HistoryMode)
            importWeatherHistory(s);
    }

    askNext();

    // Until each slot has been filled once, the answer is swallowed and only LastMeasureTime
    // moves. Slots are kept, so from then on every accepted answer yields a full one.
    for (const QByteArray& slot : w.Slots) {
        if (slot.isEmpty()) {
            s.LastMeasureTime = currentTime();
            return false;
        }
    }
    // During a download, progress is the share of blocks done, so 3 of 12 gives 25.
    s.Progress = w.HistoryMode ? w.HistoryBlock * 100 / WeatherStationState::HistoryBlocks : 100;
    // The synthesized answer is the AITGD command bytes followed by all slots in order.
    QByteArray answer(cmd::AITGD);
    for (const QByteArray& slot : w.Slots)
        answer += slot;
    *synthesized = answer;
    return true;
}

// ------------------------------------------------------------------ history import

void Acquisition::importWeatherHistory(TProbe& s)
{
    WeatherStationState& w = *s.Weather;
    w.Nibbles = weather::UnpackNibbles(w.HistoryBuffer);
    for (int k = 0; k < WeatherStationState::HistoryRecords; ++k)
        LogLine(SafeFormat(QStringLiteral("Rec#%.3d = %s"), k, DecimalDump(weather::RecordNibbles(w.Nibbles, k))));

    // Settings byte 8 is the ring index of the newest record and byte 9 is the number stored.
    const int newestIndex = w.HistorySettings.size() > 8 ? quint8(w.HistorySettings[8]) : 0;
    const int stored = w.HistorySettings.size() > 9 ? quint8(w.HistorySettings[9]) : 0;
    w.HistoryIndex = newestIndex;
    w.HistoryCount = 0;
    w.HistoryTime = w.NewestHistoryTime;
    // Measures are written only when there is a store, outside loading, and on the master.
    const bool storing = store_ && !loading_ && master();
    bool first = true;
    // Walks the ring backwards from the newest record, one interval earlier per step, until the
    // stored records are done or a time no newer than the last import is reached. With the newest
    // at 12:00, a 30-minute interval and the last import at 10:30, records for 12:00, 11:30 and
    // 11:00 are read.
    while (w.HistoryCount < stored && (!w.LastHistoryTime.isValid() || w.HistoryTime > w.LastHistoryTime)) {
        const WeatherHistoryRecord r = weather::DecodeHistoryRecord(w.Nibbles, w.HistoryIndex);
        // The newest record is its own reference, so only the range checks apply to it. Each
        // accepted record then becomes the reference for the next older one; a rejected one does
        // not.
        if (first) {
            w.LastAccepted = r;
            first = false;
        }
        const QString line = SafeFormat(
            QStringLiteral("%s %s (%s/%s): %.1f / %.1f %s (%s/%s): %.1f / %.1f %s: %d %s: %.1f %s: %s [Rec#%.3d = %s]"),
            w.HistoryTime.toString(QStringLiteral("yyyy-MM-dd HH:mm")), Msg("labMeasureTypeCode1"), Msg("labIndoor"),
            Msg("labOutdoor"), r.TIndoor, r.TOutdoor, Msg("labMeasureTypeCode2"), Msg("labIndoor"), Msg("labOutdoor"),
            r.HIndoor, r.HOutdoor, Msg("labMeasureTypeCode16"), r.RainCount, Msg("labMeasureTypeCode10"), r.WindSpeed,
            Msg("labMeasureTypeCode11"), Msg(QStringLiteral("labWindDirName%1").arg(r.WindDir)), w.HistoryIndex,
            HexDump(r.Packed));
        if (weather::Plausible(r, w.LastAccepted)) {
            LogLine(line);
            w.LastAccepted = r;
            if (storing) {
                const std::pair<int, double> rows[] = {
                    {mtT, r.TIndoor},       {mtH, r.HIndoor},       {mtP, r.Pressure},
                    {mtTOutd, r.TOutdoor},  {mtHOutd, r.HOutdoor},  {mtWndSp, r.WindSpeed},
                    {mtWndDir, r.WindDir},  {mtRainTot, double(r.RainCount)},
                };
                // History rows are kept apart from LastRowIds: the next live answer
                // must not rewrite an imported record with its own value and time.
                for (const auto& [mt, value] : rows) {
                    // Each value is scaled by its measure type's factor and rounded, then stored
                    // under the record's time, eight rows per accepted record.
                    store_->StoreMeasure(QString::number(RoundHalfEven(value * measureType(mt).factor)), s.Id, mt,
                                         w.HistoryTime);
                    ++StoredMeasurements;
                }
            }
        } else {
            // Rejected records are only logged, under a different prefix.
            LogLine(QStringLiteral("Eldobva: ") + line);
        }
        // Index 0 wraps to the last record of the ring.
        w.HistoryIndex = w.HistoryIndex == 0 ? WeatherStationState::HistoryRecords - 1 : w.HistoryIndex - 1;
        ++w.HistoryCount;
        w.HistoryTime = w.NewestHistoryTime.addSecs(-60LL * w.HistoryInterval * w.HistoryCount);
    }
    if (w.HistoryCount > 0)
        LogLine(Fmt("msgHistoryRecordsDownloaded", w.HistoryCount));

    // The mark moves to the newest record even when records were rejected or not stored, so they
    // are not read again. It is written to the probe row when a database is open on the master,
    // and a failed write is only logged.
    w.LastHistoryTime = w.NewestHistoryTime;
    if (db_ && master()) {
        auto c = db_->NewCommand(QStringLiteral("update probe set WS_Hist_TS = :wsts where Probe_id = :prid"));
        c->SetParam(QStringLiteral("wsts"), w.LastHistoryTime);
        c->SetParam(QStringLiteral("prid"), s.Id);
        QString error;
        if (!c->Execute(nullptr, &error))
            LogLine(Fmt("errSavingWeatherHistoryTimeIs", error));
    }
}

} // namespace cvx
