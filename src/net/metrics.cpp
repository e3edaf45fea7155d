/*
 * Renders current sensor values, sensor health, per-interface poll counters and optional extra
 * sources as Prometheus text or OpenMetrics, and answers HTTP scrape requests with it. Each value
 * is turned back into the integer the database stores, rounded half-even with its measure type's
 * factor, then written as decimal text with the metric's decimal shift or sector scale. Answer
 * checks the Authorization header against the value SetAuthentication derived, has Build run on
 * the thread of context_, and waits for the text at most MainThreadWaitMs.
 */
#include "net/metrics.h"

#include "acquisition/code_tables.h"
#include "acquisition/measure_decode.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "shell/measure_types.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <vector>
#include <future>

namespace cvx {

namespace {

// By measure type 1..20. Base units with the unit in the name, as Prometheus asks;
// relative humidity stays in percent: the devices measure and store percent, every
// dashboard and Home Assistant shows percent, and a ratio would only move the digits.
const MetricOfMeasureType kMetrics[21] = {
    {},
    {"corvalux_temperature_celsius", "Temperature in degrees Celsius.", 0, 1},
    {"corvalux_relative_humidity_percent", "Relative humidity in percent.", 0, 1},
    // Stored in kilopascals; hectopascals are what weather and room pressure are read in.
    {"corvalux_pressure_hectopascals", "Air pressure in hectopascals.", 1, 1},
    {"corvalux_air_speed_meters_per_second", "Air speed in metres per second.", 0, 1},
    {"corvalux_relay_state", "Relay state as the device reports it (0: off).", 0, 1},
    {"corvalux_moisture_state", "Moisture (water) sensor state (0: none).", 0, 1},
    {"corvalux_voltage_volts", "Voltage in volts.", 0, 1},
    {"corvalux_outdoor_temperature_celsius", "Outdoor temperature in degrees Celsius.", 0, 1},
    {"corvalux_outdoor_relative_humidity_percent", "Outdoor relative humidity in percent.", 0, 1},
    {"corvalux_wind_speed_meters_per_second", "Wind speed in metres per second.", 0, 1},
    // Stored as a sector of 22.5 degrees.
    {"corvalux_wind_direction_degrees", "Wind direction in degrees.", -1, 225},
    {"corvalux_wind_chill_celsius", "Wind chill in degrees Celsius.", 0, 1},
    {"corvalux_dew_point_celsius", "Dew point in degrees Celsius.", 0, 1},
    {"corvalux_rain_last_hour_millimeters", "Rain in the last hour in millimetres.", 0, 1},
    {"corvalux_rain_last_day_millimeters", "Rain in the last 24 hours in millimetres.", 0, 1},
    {"corvalux_rain_total_millimeters", "Rain since the station's reset in millimetres.", 0, 1},
    {"corvalux_equilibrium_moisture_content_percent", "Equilibrium moisture content of wood in percent.", 0, 1},
    {"corvalux_temperature_average_celsius", "Average temperature of the averaging window in degrees Celsius.", 0, 1},
    {"corvalux_temperature_minimum_celsius", "Lowest temperature of the averaging window in degrees Celsius.", 0, 1},
    {"corvalux_temperature_maximum_celsius", "Highest temperature of the averaging window in degrees Celsius.", 0, 1},
};

// Works on the UTF-8 bytes, so multibyte characters pass unchanged; only backslash, double quote
// and newline are escaped, as label values in the exposition format need.
void appendEscaped(QByteArray& out, const QString& value)
{
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

// Writes the HELP and TYPE lines that open a metric family.
void appendHeader(QByteArray& out, const char* name, const char* help, const char* type)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Builds a label set such as {sensor_id="7",sensor="Hall",interface="Bus 1"}; without an owning
// interface the interface label is empty.
QByteArray sensorLabels(const TProbe& s)
{
    QByteArray l = "{sensor_id=\"" + QByteArray::number(s.Id) + "\",sensor=\"";
    appendEscaped(l, s.Name);
    l += "\",interface=\"";
    if (const TProbe* i = s.OwningInterface())
        appendEscaped(l, i->Name);
    l += "\"}";
    return l;
}

// Fresh: used, its interface up, not found lost, and with a value.
bool fresh(const TProbe& s)
{
    // Any one carried measure type with a value is enough.
    if (!s.IsUsed || s.Inactive || !s.IsActive())
        return false;
    for (int l = 1; l <= MeasureTypeCount; ++l)
        if (sensorCarries(s.SensorType, l) && s.HasValue(l))
            return true;
    return false;
}

// Three decimals, then trailing zeros and a bare point are removed: 1700000000.5 gives
// "1700000000.5" and 2.0 gives "2".
std::string numberText(double v)
{
    QByteArray t = QByteArray::number(v, 'f', 3);
    while (t.endsWith('0'))
        t.chop(1);
    if (t.endsWith('.'))
        t.chop(1);
    return t.toStdString();
}

} // namespace

const MetricOfMeasureType& metricOfMeasureType(int code)
{
    static const MetricOfMeasureType none{};
    // Codes outside 1..20 get the empty entry, whose null name makes Build skip them.
    return code >= 1 && code <= 20 ? kMetrics[code] : none;
}

namespace {

// Writes an integer of digits as a decimal with that many places. A negative count appends zeros
// (5 with -1 gives "50"); short numbers are padded with leading zeros (5 with 2 gives "0.05");
// trailing zeros and a bare point are removed (120 with 2 gives "1.2", 0 with 2 gives "0").
std::string decimalText(qint64 digits, int decimals)
{
    while (decimals < 0) {
        digits *= 10;
        ++decimals;
    }
    const bool negative = digits < 0;
    std::string text = std::to_string(negative ? -digits : digits);
    if (decimals > 0) {
        if (int(text.size()) <= decimals)
            text.insert(0, size_t(decimals + 1 - int(text.size())), '0');
        text.insert(text.size() - size_t(decimals), 1, '.');
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    return negative ? "-" + text : text;
}

} // namespace

std::string MetricValueText(qint64 raw, int code)
{
    const MetricOfMeasureType& m = metricOfMeasureType(code);
    // For wind direction, raw sector 3 gives 3 × 225 = 675, written with one decimal as "67.5".
    if (m.scaleTimes != 1)
        return decimalText(raw * m.scaleTimes, 1); // sectors × 22.5: one decimal
    // The shift moves the decimal point: if pressure were stored with 3 decimals, raw 101325 would
    // give 101.325 kPa, and with 3 − 1 = 2 decimals it is written as 1013.25 hPa.
    return decimalText(raw, measureType(code).decimals - m.shift);
}

// The stored integer with the measure type's own decimals and no unit change.
std::string StoredDecimalText(qint64 raw, int code) { return decimalText(raw, measureType(code).decimals); }

TMetricsExporter::TMetricsExporter(const ProbeLists& probes) : probes_(probes), context_(std::make_unique<QObject>()) {}

// Makes an Answer still waiting in its polling loop return 503 instead of waiting out its
// deadline.
TMetricsExporter::~TMetricsExporter() { stopping_ = true; }

void TMetricsExporter::SetAuthentication(const QString& bearerToken, const QString& user, const QString& password)
{
    // A bearer token takes precedence over user and password; with neither set, the expected value
    // is empty and every request is authorised.
    if (!bearerToken.isEmpty())
        expectedAuthorization_ = "Bearer " + bearerToken.toStdString();
    else if (!user.isEmpty())
        expectedAuthorization_ = "Basic " + (user + u':' + password).toUtf8().toBase64().toStdString();
    else
        expectedAuthorization_.clear();
}

// A header of the wrong length is refused at once; headers of the right length are XOR-compared
// over every byte.
bool TMetricsExporter::authorised(const std::string& header) const
{
    if (expectedAuthorization_.empty())
        return true;
    // Compared in full whatever the first difference, so the time tells nothing.
    if (header.size() != expectedAuthorization_.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < header.size(); ++i)
        diff |= static_cast<unsigned char>(header[i] ^ expectedAuthorization_[i]);
    return diff == 0;
}

QByteArray TMetricsExporter::Build(bool openMetrics) const
{
    QByteArray out;
    out.reserve(int(probes_.Sensors.size()) * 480 + 4096);
    // Each sensor's labels and health once; every family below repeats them.
    const size_t n = probes_.Sensors.size();
    std::vector<QByteArray> labels(n);
    std::vector<char> isFresh(n);
    for (size_t i = 0; i < n; ++i) {
        if (!probes_.Sensors[i]->IsUsed)
            continue;
        labels[i] = sensorLabels(*probes_.Sensors[i]);
        isFresh[i] = fresh(*probes_.Sensors[i]);
    }

    // Values: one family per measure type, the sensors that have a current value.
    for (int l = 1; l <= MeasureTypeCount; ++l) {
        const MetricOfMeasureType& m = metricOfMeasureType(l);
        // A family's HELP and TYPE lines are written only once a sensor actually has a sample for
        // it, so no family appears without samples.
        if (!m.name)
            continue;
        bool header = false;
        for (size_t i = 0; i < n; ++i) {
            const TProbe& s = *probes_.Sensors[i];
            if (!isFresh[i] || !sensorCarries(s.SensorType, l) || !s.HasValue(l))
                continue;
            if (!header) {
                appendHeader(out, m.name, m.help, "gauge");
                header = true;
            }
            out += m.name;
            out += labels[i];
            out += ' ';
            // The value as the database holds it.
            out += MetricValueText(RoundHalfEven(s.Values[size_t(l)] * measureType(l).factor), l);
            out += '\n';
        }
    }

    appendHeader(out, "corvalux_sensor_up", "1 when the sensor answers with current values, 0 when silent or lost.",
                 "gauge");
    for (size_t i = 0; i < n; ++i) {
        if (!probes_.Sensors[i]->IsUsed)
            continue;
        out += "corvalux_sensor_up";
        out += labels[i];
        // Every sensor in use gets a sample here, including those that are not fresh.
        out += isFresh[i] ? " 1\n" : " 0\n";
    }
    appendHeader(out, "corvalux_sensor_last_measurement_timestamp_seconds",
                 "Time of the sensor's last measurement, seconds since the epoch.", "gauge");
    for (size_t i = 0; i < n; ++i) {
        const TProbe& s = *probes_.Sensors[i];
        const QDateTime t = s.ValueTime();
        // Sensors with no valid value time are left out instead of being given 0.
        if (!s.IsUsed || !t.isValid())
            continue;
        out += "corvalux_sensor_last_measurement_timestamp_seconds";
        out += labels[i];
        out += ' ';
        out += numberText(double(t.toMSecsSinceEpoch()) / 1000.0);
        out += '\n';
    }

    const char* counterType = "counter";
    auto counterName = [openMetrics](const char* total) {
        // OpenMetrics names the family without the _total of its sample.
        QByteArray n(total);
        if (openMetrics)
            n.chop(6);
        return n;
    };
    appendHeader(out, counterName("corvalux_poll_answers_total").constData(), "Device answers by interface.",
                 counterType);
    for (const auto& ip : probes_.Interfaces) {
        out += "corvalux_poll_answers_total{interface=\"";
        appendEscaped(out, ip->Name);
        out += "\"} " + QByteArray::number(ip->PollAnswers) + '\n';
    }
    appendHeader(out, counterName("corvalux_poll_failures_total").constData(),
                 "Device requests without a valid answer, by interface.", counterType);
    for (const auto& ip : probes_.Interfaces) {
        out += "corvalux_poll_failures_total{interface=\"";
        appendEscaped(out, ip->Name);
        out += "\"} " + QByteArray::number(ip->PollFailures) + '\n';
    }
    // Each optional source is exported only when its callback is set.
    if (sources_.storedMeasurements) {
        appendHeader(out, counterName("corvalux_measurements_stored_total").constData(),
                     "Measure rows recorded since the start.", counterType);
        out += "corvalux_measurements_stored_total " + QByteArray::number(sources_.storedMeasurements()) + '\n';
    }
    if (sources_.alarms) {
        appendHeader(out, "corvalux_alarm_active", "1 while the event is active.", "gauge");
        for (const MetricsSources::Alarm& a : sources_.alarms()) {
            out += "corvalux_alarm_active{event=\"";
            appendEscaped(out, a.event);
            out += a.active ? "\"} 1\n" : "\"} 0\n";
        }
    }
    if (sources_.gauges)
        for (const MetricsSources::Gauge& g : sources_.gauges()) {
            appendHeader(out, g.name.constData(), g.help.constData(), "gauge");
            out += g.name + ' ' + QByteArray::fromStdString(numberText(g.value)) + '\n';
        }
    appendHeader(out, "corvalux_build_info", "The running program's version.", "gauge");
    out += "corvalux_build_info{version=\"" CVX_VERSION "\"} 1\n";
    // OpenMetrics requires this terminator as the last line.
    if (openMetrics)
        out += "# EOF\n";
    return out;
}

HttpServer::Answer TMetricsExporter::Answer(const HttpServer::Request& request)
{
    HttpServer::Answer a;
    a.contentType = "text/plain; charset=utf-8";
    // Without a header accessor the header is empty, which passes only when no authorization is
    // configured.
    if (!authorised(request.header ? request.header("Authorization") : std::string())) {
        a.status = 401;
        // The challenge matches the configured scheme: Bearer when the expected value starts with
        // "Bearer", Basic otherwise.
        a.headers.emplace_back("WWW-Authenticate", expectedAuthorization_.rfind("Bearer", 0) == 0
                                                       ? "Bearer realm=\"corvalux\""
                                                       : "Basic realm=\"corvalux\"");
        a.body = std::make_shared<const std::string>("Unauthorized\n");
        return a;
    }
    const std::string accept = request.header ? request.header("Accept") : std::string();
    // A plain substring search of the Accept header; anything else gets the Prometheus text
    // format.
    const bool openMetrics = accept.find("application/openmetrics-text") != std::string::npos;
    // The promise is shared so the queued call holds its own reference and can still set the value
    // after Answer has already returned 503.
    auto built = std::make_shared<std::promise<QByteArray>>();
    std::future<QByteArray> future = built->get_future();
    // Build reads the probe lists, so it runs on the thread that owns context_: directly when
    // already there, otherwise queued through that thread's event loop.
    if (QThread::currentThread() == context_->thread()) {
        built->set_value(Build(openMetrics));
    } else {
        QMetaObject::invokeMethod(
            context_.get(), [this, built, openMetrics] { built->set_value(Build(openMetrics)); },
            Qt::QueuedConnection);
    }
    // The event loop may be busy for a moment; a stopping server does not wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MainThreadWaitMs);
    // Polls every 20 ms so that stopping_ is noticed quickly; it answers 503 once stopping_ is set
    // or the deadline has passed.
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (stopping_ || std::chrono::steady_clock::now() > deadline) {
            a.status = 503;
            a.body = std::make_shared<const std::string>("The values are not available now.\n");
            return a;
        }
    }
    const QByteArray text = future.get();
    a.contentType = openMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                : "text/plain; version=0.0.4; charset=utf-8";
    a.body = std::make_shared<const std::string>(text.constData(), size_t(text.size()));
    // Thousands of sensors repeat the same names: a scraper asking for gzip gets a tenth.
    a.compress = true;
    return a;
}

} // namespace cvx
