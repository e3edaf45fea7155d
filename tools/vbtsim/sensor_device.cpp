/*
 * Implements two simulated device kinds on top of Device. SensorDevice builds measurement frames
 * from one curve per measure, plus a calibration offset read from its parameter memory.
 * PanelDevice keeps relay states and power-on defaults, and answers the relay commands. Both read
 * their scenario settings in the constructor through JsonReader and report problems with cfg.fail.
 * Calibration bytes take effect only when loadCalibration runs, in the constructor and on
 * restarted(), so sensor status shows the value in effect beside the stored one. A panel restart
 * resets every relay to its power-on default.
 */
#include "sensor_device.h"

#include "json_reader.h"

#include <QJsonObject>

namespace cvx::vbtsim {

namespace {

// The starting value for each measure code before the scenario's "values" apply. Any code not
// listed starts at 0.
double defaultValue(int measure)
{
    switch (measure) {
    case 1: return 21.5;
    case 2: return 45.0;
    case 3: return 1013.25;
    case 4: return 0.5;
    case 7: return 230;
    case 8: return 10.0;
    case 9: return 60.0;
    case 10: return 3.0;
    case 11: return 4;
    case 12: return 8.0;
    case 13: return 5.0;
    case 15: return 1.2;
    case 16: return 250.0;
    default: return 0;
    }
}

// Reads a little-endian signed 16-bit value from two bytes at pos: the bytes 0x38 0xFF give -200.
qint16 le16(const QByteArray& a, int pos) { return qint16(quint8(a.at(pos)) | (quint8(a.at(pos + 1)) << 8)); }

// "R3", "relay3" or "input3" -> 3; 0 when the key names no relay.
int relayNumber(const QString& key)
{
    // Prefix order matters because the first matching prefix returns. If "r" came before "relay",
    // then "relay3" would become "elay3", fail to parse and give 0.
    for (const char* prefix : {"relay", "input", "r"}) {
        if (!key.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
            continue;
        bool ok = false;
        const int n = key.mid(int(qstrlen(prefix))).toInt(&ok);
        return ok ? n : 0;
    }
    return 0;
}

} // namespace

// The byte offset of each measure's two-byte calibration offset in parameter memory. Measure codes
// 1..4 use bytes 8..15 without overlap; any other code gives -1.
int calibrationAddress(int measureType)
{
    switch (measureType) {
    case 1: return 10;
    case 2: return 12;
    case 3: return 8;
    case 4: return 14;
    default: return -1;
    }
}

SensorDevice::SensorDevice(SimContext& ctx, JsonReader& cfg, int sensorType)
    : Device(ctx, cfg, sensorType), type_(sensorType)
{
    // Calibration offsets start at zero unless the scenario preset them.
    for (int m = 1; m <= 4; ++m) {
        const int at = calibrationAddress(m);
        // A pair still reading 0xFF 0xFF counts as not preset and is cleared to zero. Any other
        // value that the scenario's params wrote stays.
        if (quint8(params().at(at)) == 0xFF && quint8(params().at(at + 1)) == 0xFF) {
            params()[at] = 0;
            params()[at + 1] = 0;
        }
    }
    const QJsonObject values = cfg.object("values");
    // A humidity slot is requested only for types 2 and 3, and only when the scenario gives an "H"
    // value.
    const bool withHumidity = (type_ == 2 || type_ == 3) && values.contains(QLatin1String("H"));
    layout_ = sensorLayout(type_, withHumidity);
    // Every slot first gets a constant default, so a measure that "values" omits still sends a
    // value.
    for (const LayoutSlot& s : layout_)
        curves_[s.measure] = Curve::constant(defaultValue(s.measure));
    // A key must name a measure that the layout carries. A bad curve is reported together with its
    // key.
    for (auto it = values.begin(); it != values.end(); ++it) {
        const MeasureType* m = measureTypeByName(it.key());
        bool carried = false;
        for (const LayoutSlot& s : layout_)
            carried = carried || (m && s.measure == m->code);
        if (!carried)
            cfg.fail("values", QStringLiteral("sensor type %1 sends no \"%2\"").arg(type_).arg(it.key()));
        try {
            curves_[m->code] = Curve::fromJson(it.value());
        } catch (const std::runtime_error& e) {
            cfg.fail("values", QStringLiteral("\"%1\": %2").arg(it.key(), QString::fromStdString(e.what())));
        }
    }
    // The preset must be written before loadCalibration reads the bytes, so that a scenario
    // calibration is in effect from the start.
    presetCalibration(cfg);
    loadCalibration();
}

void SensorDevice::presetCalibration(JsonReader& cfg)
{
    // In the measure's own units, as the calibration window shows them; written into the
    // parameter memory over any "params" preset of the same bytes.
    const QJsonObject preset = cfg.object("calibration");
    for (auto it = preset.begin(); it != preset.end(); ++it) {
        const MeasureType* m = measureTypeByName(it.key());
        const int at = m ? calibrationAddress(m->code) : -1;
        if (at < 0)
            cfg.fail("calibration", QStringLiteral("\"%1\": only T, H, P and AV have a calibration parameter").arg(it.key()));
        if (!it.value().isDouble())
            cfg.fail("calibration", QStringLiteral("\"%1\": needs a number").arg(it.key()));
        // The value is scaled by the measure's factor and rounded. With a factor of 10, a preset
        // of -0.5 becomes -5, stored as 0xFB 0xFF.
        const qint64 raw = qRound64(it.value().toDouble() * m->factor);
        if (raw < -32768 || raw > 32767)
            cfg.fail("calibration", QStringLiteral("\"%1\": does not fit the two-byte parameter").arg(it.key()));
        // The low byte goes first, matching le16.
        params()[at] = char(raw & 0xFF);
        params()[at + 1] = char((raw >> 8) & 0xFF);
    }
}

void SensorDevice::loadCalibration()
{
    // The map is rebuilt from parameter memory. Only measures that are in the layout and have a
    // calibration address get an entry.
    calibration_.clear();
    for (const LayoutSlot& s : layout_) {
        const int at = calibrationAddress(s.measure);
        if (at >= 0)
            calibration_[s.measure] = le16(params(), at);
    }
}

// Parameter memory changed since the last load takes effect only here.
void SensorDevice::restarted() { loadCalibration(); }

std::optional<QByteArray> SensorDevice::dataAt(double t) const
{
    QByteArray data;
    for (const LayoutSlot& s : layout_) {
        const MeasureType& m = *measureType(s.measure);
        const std::optional<double> v = curves_.value(s.measure).valueAt(t);
        qint64 raw = rawFromValue(m, v);
        // The offset is added only when the curve yields a value, so the raw form for a missing
        // value is left untouched.
        if (v)
            raw += calibration_.value(s.measure, 0);
        putRaw(data, s.position, m.bytes, raw);
    }
    return data;
}

QString SensorDevice::setValue(const QString& key, const QString& text)
{
    const MeasureType* m = measureTypeByName(key);
    // Only measures in this device's layout have curves, so any other key is refused with a
    // message rather than applied.
    if (!m || !curves_.contains(m->code))
        return QStringLiteral("%1 (sensor type %2) sends no \"%3\"").arg(name()).arg(type_).arg(key);
    try {
        curves_[m->code] = Curve::fromText(text);
    } catch (const std::runtime_error& e) {
        return QString::fromStdString(e.what());
    }
    logInfo(QStringLiteral("%1 := %2").arg(QLatin1String(m->shortName), curves_[m->code].describe()));
    return {};
}

QStringList SensorDevice::statusLines() const
{
    QStringList out = Device::statusLines();
    // Values are shown at the current simulated time, with each curve's description.
    const double t = ctx_.seconds();
    QStringList values;
    for (const LayoutSlot& s : layout_) {
        const auto v = curves_.value(s.measure).valueAt(t);
        values << QStringLiteral("%1=%2 (%3)")
                      .arg(QLatin1String(measureType(s.measure)->shortName))
                      .arg(v ? QString::number(*v) : QStringLiteral("none"))
                      .arg(curves_.value(s.measure).describe());
    }
    out << QStringLiteral("    values: %1").arg(values.isEmpty() ? QStringLiteral("-") : values.join(QStringLiteral(", ")));
    // What is in effect, and what a restart would bring where the memory differs.
    QStringList calibration;
    for (auto it = calibration_.begin(); it != calibration_.end(); ++it) {
        const MeasureType& m = *measureType(it.key());
        // The stored bytes can differ from the offset in effect. The difference appears as "after
        // restart", since only a restart reloads them.
        const qint64 stored = le16(params(), calibrationAddress(it.key()));
        QString text = QStringLiteral("%1=%2").arg(QLatin1String(m.shortName)).arg(double(it.value()) / m.factor);
        if (stored != it.value())
            text += QStringLiteral(" (after restart %1)").arg(double(stored) / m.factor);
        calibration << text;
    }
    if (!calibration.isEmpty())
        out << QStringLiteral("    calibration: %1").arg(calibration.join(QStringLiteral(", ")));
    return out;
}

PanelDevice::PanelDevice(SimContext& ctx, JsonReader& cfg, int sensorType)
    : Device(ctx, cfg, sensorType), type_(sensorType)
{
    // The relay count comes from "relays": 8 when absent, bounded to 1..32 as cfg.integer is
    // given.
    const int count = cfg.integer("relays", 8, 1, 32);
    powerOn_ = QVector<bool>(count, false);
    const QJsonArray powerOn = cfg.array("powerOn");
    const QJsonArray states = cfg.array("states");
    if (powerOn.size() > count || states.size() > count)
        cfg.fail(QStringLiteral("\"powerOn\" and \"states\" may list at most %1 relays").arg(count));
    // An entry may be a number or a boolean, and nonzero or true means on. Relays beyond the list
    // stay off.
    for (int i = 0; i < powerOn.size(); ++i)
        powerOn_[i] = powerOn.at(i).toInt() != 0 || powerOn.at(i).toBool();
    // Current states start from the power-on defaults; "states" then overrides the entries it
    // lists.
    states_ = powerOn_;
    for (int i = 0; i < states.size(); ++i)
        states_[i] = states.at(i).toInt() != 0 || states.at(i).toBool();
}

QString PanelDevice::kindName() const
{
    return type_ == 9 ? QStringLiteral("input panel") : QStringLiteral("relay panel");
}

void PanelDevice::restarted() { states_ = powerOn_; }

std::optional<QByteArray> PanelDevice::dataAt(double) const
{
    // Only the first 8 relays fit the one-byte mask, and bit i is relay i+1. States 1, 0, 1 give
    // 0x05.
    quint8 mask = 0;
    for (int i = 0; i < qMin(8, int(states_.size())); ++i)
        if (states_[i])
            mask |= quint8(1u << i);
    return QByteArray(1, char(mask));
}

std::optional<Outcome> PanelDevice::executeOwn(const QByteArray& payload, const QByteArray& mnemonic,
                                               const ReplyRoute&)
{
    const bool known = mnemonic == "CRLGS" || mnemonic == "CRLSO" || mnemonic == "CRLSC" || mnemonic == "CRLGD"
                       || mnemonic == "CRLSD";
    // Returning nullopt leaves every other mnemonic unhandled here.
    if (!known)
        return std::nullopt;
    // Every command needs the relay index at payload byte 5; CRLSD also needs the state at byte 6.
    if (payload.size() < 6 || (mnemonic == "CRLSD" && payload.size() < 7))
        return Outcome::reject(StatusBadLength);
    // The relay index on the wire is zero-based; log lines show it plus one.
    const int relay = quint8(payload.at(5));
    if (relay >= states_.size())
        return Outcome::reject(StatusUnknown);
    if (mnemonic == "CRLGS")
        return Outcome::answer(QByteArrayLiteral("ARLGS") + char(states_[relay] ? 1 : 0));
    if (mnemonic == "CRLGD")
        return Outcome::answer(QByteArrayLiteral("ARLGD") + char(powerOn_[relay] ? 1 : 0));
    if (mnemonic == "CRLSD") {
        const int state = quint8(payload.at(6));
        if (state > 1)
            return Outcome::reject(StatusUnknown);
        // This changes only the power-on default; the current state stays until a restart.
        powerOn_[relay] = state == 1;
        logInfo(QStringLiteral("relay %1 power-on state %2").arg(relay + 1).arg(state ? "on" : "off"));
        return Outcome::nothing();
    }
    // Input panels (type 9) still answer reads and accept power-on changes, but they refuse
    // switching.
    if (type_ == 9)
        return Outcome::reject(StatusUnknown); // inputs cannot be switched
    const bool on = mnemonic == "CRLSO";
    // A log line is written only when the state changes, but the state is stored in every case.
    if (states_[relay] != on)
        logInfo(QStringLiteral("relay %1 switched %2").arg(relay + 1).arg(on ? "on" : "off"));
    states_[relay] = on;
    return Outcome::nothing();
}

QString PanelDevice::setValue(const QString& key, const QString& text)
{
    // Keys are one-based, so "R1" sets states_[0].
    const int n = relayNumber(key);
    if (n < 1 || n > states_.size())
        return QStringLiteral("%1 has relays R1..R%2").arg(name()).arg(states_.size());
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < 0 || v > 1)
        return QStringLiteral("a relay state is 0 or 1");
    // Only the current state changes; a restart brings back the power-on default.
    states_[n - 1] = v == 1;
    logInfo(QStringLiteral("relay %1 set %2").arg(n).arg(v ? "on" : "off"));
    return {};
}

QStringList PanelDevice::statusLines() const
{
    QStringList out = Device::statusLines();
    QString states, defaults;
    // Each relay gives one character, R1 first, for both the current states and the power-on
    // defaults.
    for (int i = 0; i < states_.size(); ++i) {
        states += states_[i] ? QLatin1Char('1') : QLatin1Char('0');
        defaults += powerOn_[i] ? QLatin1Char('1') : QLatin1Char('0');
    }
    out << QStringLiteral("    relays %1 power-on %2").arg(states, defaults);
    return out;
}

} // namespace cvx::vbtsim
