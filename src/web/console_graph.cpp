/*
 * Builds the graph page from the request and the sensors' JSON. Every `id.type` curve the sensors
 * offer is collected, then the chosen curves (`s`) and the time range are validated, and the
 * window's from and to are worked out. Each problem becomes a message at the top, and the page is
 * still drawn with a fallback. The `#graph` div carries UTC bounds, the chosen series as JSON and
 * the status texts, for the graph script to draw from. GraphAsset serves that script, its style
 * and the plotting library from Qt resources.
 */
#include "web/console_graph.h"

#include "net/page_producer.h"
#include "shell/catalogue.h"
#include "shell/measure_types.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <httplib.h>

#include <array>
#include <map>

namespace cvx {

namespace {

QString h(const QString& text) { return HtmlEscaped(text); }

// `key` is both the query value and the option value; `caption` is a message key.
struct Range {
    const char* key;
    const char* caption;
    qint64 seconds;  // 0: the form's own from and to
};

constexpr std::array<Range, 7> Ranges{{
    {"1h", "webGraphRange1h", 3600},
    {"6h", "webGraphRange6h", 6 * 3600},
    {"1d", "webGraphRange1d", 86400},
    {"7d", "webGraphRange7d", 7 * 86400},
    {"30d", "webGraphRange30d", 30 * 86400},
    {"365d", "webGraphRange365d", 365 * 86400},
    {"custom", "webGraphRangeCustom", 0},
}};
// Used when `range` is missing or unknown.
constexpr const char* DefaultRange = "1d";

// The form's own times: what a datetime-local field sends, in the master's local time.
QDateTime formTime(const QString& text)
{
    // Accepts the form's value with or without seconds. With no zone in the text, Qt reads it as
    // local time.
    for (const char* format : {"yyyy-MM-ddTHH:mm", "yyyy-MM-ddTHH:mm:ss"}) {
        const QDateTime t = QDateTime::fromString(text.trimmed(), QString::fromLatin1(format));
        if (t.isValid())
            return t;
    }
    return QDateTime();
}

// Written back to the minute, so seconds from a hand-made query are dropped in the form.
QString formText(const QDateTime& t) { return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm")); }
QString isoUtc(const QDateTime& t) { return t.toUTC().toString(Qt::ISODate); }

// Gives the sensor name, a dash and the type's text, then the unit in brackets only when the type
// has one.
QString curveLabel(const QString& name, int type)
{
    const QString unit = QString::fromUtf8(measureType(type).unit);
    return name + QStringLiteral(" – ") + measureTypeText(type)
        + (unit.isEmpty() ? QString() : QStringLiteral(" (") + unit + QStringLiteral(")"));
}

} // namespace

QString GraphPageBody(const httplib::Request& req, const QJsonArray& sensors, const QDateTime& nowUtc)
{
    QStringList problems;
    // Every curve the sensors offer, "id.type", in the sensors' order.
    std::map<QString, QString> labels;
    QStringList order;
    for (const QJsonValue& v : sensors) {
        const QJsonObject o = v.toObject();
        const int id = o.value(QStringLiteral("id")).toInt();
        for (const QJsonValue& t : o.value(QStringLiteral("types")).toArray()) {
            const QString key = QStringLiteral("%1.%2").arg(id).arg(t.toInt());
            labels[key] = curveLabel(o.value(QStringLiteral("name")).toString(), t.toInt());
            order << key;
        }
    }
    QStringList chosen;
    // Keeps the request's order. Unknown keys are reported; repeats are dropped silently.
    for (size_t i = 0, n = req.get_param_value_count("s"); i < n; ++i) {
        const QString key = QString::fromStdString(req.get_param_value("s", i)).trimmed();
        if (!labels.count(key))
            problems << Fmt("webGraphUnknownCurve", key);
        else if (!chosen.contains(key))
            chosen << key;
    }
    // Only the first MaxGraphCurves distinct keys are kept, and the cut is reported.
    if (chosen.size() > MaxGraphCurves) {
        problems << Fmt("webGraphTooManyCurves", MaxGraphCurves);
        chosen = chosen.mid(0, MaxGraphCurves);
    }
    // Defaults to the first curve only when the request has no `s` at all. If every `s` given was
    // unknown, nothing is chosen and the notice below shows.
    if (chosen.isEmpty() && req.get_param_value_count("s") == 0 && !order.isEmpty())
        chosen << order.first();

    QString range = req.has_param("range") ? QString::fromStdString(req.get_param_value("range")) : QString();
    const Range* picked = nullptr;
    // If several ranges shared a key, the last one would win; an unknown key is reported and
    // replaced by the default.
    for (const Range& r : Ranges)
        if (range == QLatin1String(r.key))
            picked = &r;
    if (!picked) {
        if (!range.isEmpty())
            problems << Fmt("webGraphUnknownRange", range);
        range = QLatin1String(DefaultRange);
        for (const Range& r : Ranges)
            if (range == QLatin1String(r.key))
                picked = &r;
    }
    QDateTime to = nowUtc, from;
    const QString fromField = req.has_param("from") ? QString::fromStdString(req.get_param_value("from")) : QString();
    const QString toField = req.has_param("to") ? QString::fromStdString(req.get_param_value("to")) : QString();
    // A custom range needs both fields to parse and from to be earlier than to. Otherwise the
    // window falls back to the day before now: to = now, and from is set below.
    if (picked->seconds == 0) {
        from = formTime(fromField);
        to = formTime(toField);
        if (!from.isValid() || !to.isValid() || from >= to) {
            problems << Msg("webGraphBadCustomRange");
            to = nowUtc;
            from = QDateTime();
        }
    }
    // For a preset, from = to minus its seconds; 6h gives to minus 21600 seconds. A custom range
    // that failed gets 86400 seconds.
    if (!from.isValid())
        from = to.addSecs(-(picked->seconds ? picked->seconds : 86400));

    // Scripts load by `src` with `defer`, so they run once the document, including the `#graph`
    // div, has been parsed.
    QString body = QStringLiteral("<link rel=\"stylesheet\" href=\"/static/graph/uPlot.min.css\">"
                                  "<link rel=\"stylesheet\" href=\"/static/graph/graph.css\">"
                                  "<script src=\"/static/graph/uPlot.iife.min.js\" defer></script>"
                                  "<script src=\"/static/graph/graph.js\" defer></script>");
    for (const QString& p : problems)
        body += QStringLiteral("<p class=\"error\">") + h(p) + QStringLiteral("</p>");
    // The plot first, where a phone shows it without scrolling; the form below it.
    QString form = QStringLiteral("<form method=\"get\" action=\"/graph\" class=\"graph-form\"><label>") + h(Msg("webGraphCurves"))
        + QStringLiteral("<select name=\"s\" multiple size=\"5\">");
    for (const QString& key : order)
        form += QStringLiteral("<option value=\"") + h(key) + (chosen.contains(key) ? QStringLiteral("\" selected>") : QStringLiteral("\">"))
            + h(labels[key]) + QStringLiteral("</option>");
    form += QStringLiteral("</select></label><label>") + h(Msg("webGraphRange")) + QStringLiteral("<select name=\"range\">");
    // The range actually used is marked as selected, which is "1d" after a fallback.
    for (const Range& r : Ranges)
        form += QStringLiteral("<option value=\"%1\"%2>").arg(QLatin1String(r.key),
                                                              range == QLatin1String(r.key) ? QStringLiteral(" selected") : QString())
            + h(Msg(r.caption)) + QStringLiteral("</option>");
    // From and to are always filled with the effective window, so submitting as custom reproduces
    // it to the minute.
    form += QStringLiteral("</select></label><label>") + h(Msg("webGraphFrom"))
        + QStringLiteral("<input type=\"datetime-local\" name=\"from\" value=\"") + h(formText(from))
        + QStringLiteral("\"></label><label>") + h(Msg("webGraphTo"))
        + QStringLiteral("<input type=\"datetime-local\" name=\"to\" value=\"") + h(formText(to))
        + QStringLiteral("\"></label><button type=\"submit\">") + h(Msg("webGraphShow")) + QStringLiteral("</button></form>");

    QJsonArray curves;
    // Each key is split back into its sensor id and type as integers.
    for (const QString& key : chosen)
        curves.append(QJsonObject{{QStringLiteral("sensor"), key.section(u'.', 0, 0).toInt()},
                                  {QStringLiteral("type"), key.section(u'.', 1, 1).toInt()},
                                  {QStringLiteral("label"), labels[key]}});
    if (curves.isEmpty())
        body += QStringLiteral("<p class=\"notice\">") + h(Msg("webGraphNothingChosen")) + QStringLiteral("</p>");
    // The status line starts hidden. The loading, failure and no-data texts travel as data
    // attributes, so the page supplies them in the console's language.
    body += QStringLiteral("<p id=\"graph-status\" class=\"notice\" hidden></p><div id=\"graph\" data-from=\"")
        + h(isoUtc(from)) + QStringLiteral("\" data-to=\"") + h(isoUtc(to)) + QStringLiteral("\" data-series=\"")
        + h(QString::fromUtf8(QJsonDocument(curves).toJson(QJsonDocument::Compact)))
        + QStringLiteral("\" data-text-loading=\"") + h(Msg("webGraphLoading"))
        + QStringLiteral("\" data-text-failed=\"") + h(Msg("webGraphFailed"))
        + QStringLiteral("\" data-text-no-data=\"") + h(Msg("webGraphNoData"))
        + QStringLiteral("\"></div><ul id=\"graph-legend\"></ul>") + form;
    return body;
}

// The path must match a listed one exactly. An unknown path, or a resource that cannot be opened,
// returns false and leaves both outputs untouched. Each call reads the whole resource into memory.
bool GraphAsset(const std::string& path, std::string* content, std::string* contentType)
{
    static const std::map<std::string, std::pair<QString, const char*>> files{
        {"/static/graph/uPlot.iife.min.js", {QStringLiteral(":/web/uplot/uPlot.iife.min.js"), "text/javascript; charset=utf-8"}},
        {"/static/graph/uPlot.min.css", {QStringLiteral(":/web/uplot/uPlot.min.css"), "text/css; charset=utf-8"}},
        {"/static/graph/LICENSE", {QStringLiteral(":/web/uplot/LICENSE"), "text/plain; charset=utf-8"}},
        {"/static/graph/graph.js", {QStringLiteral(":/web/graph.js"), "text/javascript; charset=utf-8"}},
        {"/static/graph/graph.css", {QStringLiteral(":/web/graph.css"), "text/css; charset=utf-8"}},
    };
    const auto it = files.find(path);
    if (it == files.end())
        return false;
    QFile f(it->second.first);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    *content = f.readAll().toStdString();
    *contentType = it->second.second;
    return true;
}

} // namespace cvx
