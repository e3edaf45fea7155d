/*
 * Answers a history request. It validates the sensor, type, from, to and optional buckets
 * parameters and finds the sensor's name through the lookup callback. The read runs on one of a
 * pool of database readers, picked round robin, and the result is turned into compact JSON with
 * buckets and gaps. Bad parameters give 400, an unknown sensor 404, and a failed read 503, each
 * with an error text.
 */
#include "web/history_api.h"

#include "shell/catalogue.h"
#include "shell/measure_types.h"
#include "store/measure_history.h"
#include "web/console_database.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace cvx {

namespace {

QString param(const httplib::Request& req, const char* name)
{
    return req.has_param(name) ? QString::fromStdString(req.get_param_value(name)) : QString();
}

bool wholeNumber(const QString& text, int low, int high, int* out)
{
    bool ok = false;
    // The range is inclusive. `out` is left untouched when the text is no number or falls outside
    // it.
    const int v = text.trimmed().toInt(&ok);
    if (!ok || v < low || v > high)
        return false;
    *out = v;
    return true;
}

QDateTime isoTime(const QString& text)
{
    const QString t = text.trimmed();
    // Date and time at least: a bare date or a number is no point in time here.
    if (t.size() < 16 || t[10] != u'T')
        return QDateTime();
    return QDateTime::fromString(t, Qt::ISODateWithMs);
}

void answer(httplib::Response& res, int status, const QJsonObject& o)
{
    res.status = status;
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json; charset=utf-8");
}

void refuse(httplib::Response& res, int status, const QString& text)
{
    QJsonObject o;
    o[QStringLiteral("error")] = text;
    answer(res, status, o);
}

// Means carry two decimals more than the type's values: enough for a plot, no noise.
double rounded(double v, int decimals)
{
    // For example, with v 21.23456 and 3 decimals, the scale is 1000, so 21234.56 rounds to 21235
    // and the result is 21.235.
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

QString utcText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

} // namespace

HistoryReaders::HistoryReaders(const TpSQLConnection& prototype, int count)
{
    // At least one reader is made even for a count of zero or less, so the modulo in Run never
    // divides by zero.
    for (int i = 0; i < std::max(1, count); ++i)
        readers_.push_back(std::make_unique<ConsoleDatabase>(prototype, true));
}

HistoryReaders::~HistoryReaders() = default;

// Two to four readers, whatever the machine reports.
int HistoryReaders::DefaultCount() { return std::clamp(QThread::idealThreadCount(), 2, 4); }

bool HistoryReaders::Run(const std::function<void(TpSQLConnection&)>& job, QString* error)
{
    // The atomic counter spreads concurrent requests round robin; its wrap-around keeps the modulo
    // valid.
    return readers_[next_.fetch_add(1) % readers_.size()]->Run(job, error);
}

std::optional<HistoryQuery> ParseHistoryQuery(const httplib::Request& req, QString* reason)
{
    HistoryQuery q;
    // Sets the reason and yields an empty result, so `reason` must not be null.
    auto bad = [&](const char* name, const QString& wants) {
        *reason = Fmt("webHistoryBadParameter", QString::fromLatin1(name), wants);
        return std::nullopt;
    };
    if (!wholeNumber(param(req, "sensor"), 1, std::numeric_limits<int>::max(), &q.sensorId))
        return bad("sensor", Msg("webHistoryWantsSensor"));
    if (!wholeNumber(param(req, "type"), 1, MeasureTypeCount, &q.measureType))
        return bad("type", Fmt("webHistoryWantsType", MeasureTypeCount));
    q.from = isoTime(param(req, "from"));
    if (!q.from.isValid())
        return bad("from", Msg("webHistoryWantsTime"));
    q.to = isoTime(param(req, "to"));
    if (!q.to.isValid())
        return bad("to", Msg("webHistoryWantsTime"));
    // Both times are converted to UTC, so inputs with different offsets compare as instants. Equal
    // times are refused.
    q.from = q.from.toUTC();
    q.to = q.to.toUTC();
    if (q.from >= q.to)
        return bad("to", Msg("webHistoryWantsOrder"));
    // The buckets parameter is optional; when it is absent, HistoryQuery's own default stays.
    if (req.has_param("buckets") && !wholeNumber(param(req, "buckets"), 1, MaxHistoryBuckets, &q.buckets))
        return bad("buckets", Fmt("webHistoryWantsBuckets", MaxHistoryBuckets));
    return q;
}

void ServeHistory(const httplib::Request& req, httplib::Response& res, HistoryReaders& db, const SensorLookup& sensor)
{
    QString reason;
    const std::optional<HistoryQuery> q = ParseHistoryQuery(req, &reason);
    if (!q)
        return refuse(res, 400, reason);
    // A missing lookup callback is treated like an unknown sensor.
    const std::optional<QString> name = sensor ? sensor(q->sensorId) : std::nullopt;
    if (!name)
        return refuse(res, 404, Fmt("webHistoryNoSensor", q->sensorId));
    MeasureHistory h;
    QString readError, dbError;
    // `read` stays false if the job never ran. The database error is then preferred over the read
    // error in the answer.
    bool read = false;
    db.Run(
        [&](TpSQLConnection& c) {
            HistoryRequest r;
            r.sensorId = q->sensorId;
            r.measureType = q->measureType;
            r.from = q->from;
            r.to = q->to;
            r.buckets = q->buckets;
            r.dbPassword = ReadMeasurePassword(c);
            read = ReadMeasureHistory(c, r, &h, &readError);
        },
        &dbError);
    if (!read)
        return refuse(res, 503, Fmt("webDatabaseUnavailable", dbError.isEmpty() ? readError : dbError));

    const MeasureTypeInfo& type = measureType(q->measureType);
    // For example, a type with one decimal gets averages rounded to three.
    const int decimals = type.decimals + 2;
    QJsonArray buckets;
    for (const HistoryBucket& b : h.buckets) {
        QJsonObject o;
        o[QStringLiteral("t")] = b.startMs;
        o[QStringLiteral("count")] = b.count;
        // An empty bucket carries only its gap flag; a filled one carries its statistics.
        if (b.count == 0) {
            o[QStringLiteral("gap")] = b.gap;
        } else {
            o[QStringLiteral("first")] = b.first;
            o[QStringLiteral("min")] = b.min;
            o[QStringLiteral("max")] = b.max;
            o[QStringLiteral("last")] = b.last;
            o[QStringLiteral("avg")] = rounded(b.mean, decimals);
        }
        buckets.append(o);
    }
    QJsonArray gaps;
    for (const HistoryGap& g : h.gaps)
        gaps.append(QJsonObject{{QStringLiteral("from"), g.fromMs}, {QStringLiteral("to"), g.toMs}});
    QJsonObject o;
    o[QStringLiteral("sensor")] = q->sensorId;
    o[QStringLiteral("name")] = *name;
    o[QStringLiteral("type")] = q->measureType;
    o[QStringLiteral("unit")] = QString::fromUtf8(type.unit);
    // The times come from the read result, as the store resolved them, not from the query text.
    o[QStringLiteral("from")] = utcText(h.fromMs);
    o[QStringLiteral("to")] = utcText(h.toMs);
    o[QStringLiteral("bucketMs")] = h.bucketMs;
    o[QStringLiteral("buckets")] = buckets;
    o[QStringLiteral("gaps")] = gaps;
    o[QStringLiteral("rows")] = h.rows;
    o[QStringLiteral("skipped")] = h.skipped;
    answer(res, 200, o);
}

} // namespace cvx
