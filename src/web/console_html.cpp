/*
 * Holds what the console's pages share. It converts between httplib's std::string and Qt's
 * QString, builds the HTML page frame with its navigation and sign-out form, and writes HTML or
 * JSON responses. It also renders alarm records as JSON and as table text. A handler builds a
 * body, wraps it with page and sends it with html, while API answers go through json.
 */
#include "web/console_html.h"

#include "net/page_producer.h"
#include "shell/catalogue.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <httplib.h>

#include <algorithm>

namespace cvx::console {

// page and ackText pass each message or record text through h before it enters markup. The body
// handed to page is inserted as it is, so whoever builds it must escape its parts.
QString h(const QString& text) { return HtmlEscaped(text); }
// The explicit length keeps a string whole even when it holds NUL bytes.
QString q(const std::string& text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
std::string s(const QString& text) { return text.toStdString(); }

QString timeText(const QDateTime& utc)
{
    // A time that was never set gives an empty string, so its cell stays blank.
    return utc.isValid() ? utc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

QString param(const httplib::Request& req, const char* name)
{
    // A missing parameter and an empty one both give an empty string.
    return req.has_param(name) ? q(req.get_param_value(name)) : QString();
}

void redirectTo(httplib::Response& res, const std::string& path)
{
    // With 303 the browser follows with a GET, so reloading the next page does not post the form
    // again.
    res.status = 303;
    res.set_header("Location", path);
}

QString page(const QString& title, const QString& body, const WebSession* session, const UserRecord* user)
{
    QString nav;
    // Navigation appears only with both a session and a user; passing null for either gives the
    // bare frame.
    if (session && user) {
        nav = QStringLiteral("<nav><a href=\"/overview\">") + h(Msg("webNavOverview"))
            + QStringLiteral("</a><a href=\"/graph\">") + h(Msg("webNavGraph"))
            + QStringLiteral("</a><a href=\"/alarms\">") + h(Msg("webNavAlarms"))
            + QStringLiteral("</a><a href=\"/tokens\">") + h(Msg("webNavTokens")) + QStringLiteral("</a>");
        // This only hides the link from other roles.
        if (user->role == Role::Administrator)
            nav += QStringLiteral("<a href=\"/audit\">") + h(Msg("webNavAudit")) + QStringLiteral("</a>");
        // The hidden csrf field carries the session's token with the sign-out post.
        nav += QStringLiteral("<span class=\"who\">") + h(Fmt("webSignedInAs", user->name, RoleName(user->role)))
            + QStringLiteral("</span><form method=\"post\" action=\"/logout\"><input type=\"hidden\" name=\"csrf\" value=\"")
            + h(session->csrfToken) + QStringLiteral("\"><button type=\"submit\">") + h(Msg("webSignOut"))
            + QStringLiteral("</button></form></nav>");
    }
    return QStringLiteral("<!DOCTYPE html><html lang=\"") + h(Msg("webLanguageCode"))
        + QStringLiteral("\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
                         "initial-scale=1\"><title>")
        + h(title) + QStringLiteral(" – Corvalux</title><link rel=\"stylesheet\" href=\"/static/console.css\">"
                                    "<script src=\"/static/console.js\" defer></script></head><body>")
        + nav + QStringLiteral("<main><h1>") + h(title) + QStringLiteral("</h1>") + body
        + QStringLiteral("</main></body></html>");
}

void html(httplib::Response& res, int status, const QString& text)
{
    res.status = status;
    res.set_content(s(text), "text/html; charset=utf-8");
}

void json(httplib::Response& res, int status, const QJsonValue& value)
{
    res.status = status;
    // Only arrays are written as arrays; any other value goes through toObject and is written as
    // an object.
    const QByteArray body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                            : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    res.set_content(body.toStdString(), "application/json; charset=utf-8");
}

QJsonObject alarmJson(const AlarmRecord& a)
{
    QJsonObject o;
    o[QStringLiteral("id")] = a.id;
    o[QStringLiteral("event")] = a.eventName;
    o[QStringLiteral("eventId")] = a.eventId;
    o[QStringLiteral("sensorId")] = a.sensorId;
    o[QStringLiteral("state")] = AlarmStateName(a.state);
    o[QStringLiteral("started")] = StoredUtcText(a.started);
    o[QStringLiteral("cleared")] = StoredUtcText(a.cleared);
    o[QStringLiteral("needsAck")] = a.needsAck;
    o[QStringLiteral("ackUser")] = a.ackUser;
    o[QStringLiteral("ackTime")] = StoredUtcText(a.ackTime);
    o[QStringLiteral("ackComment")] = a.ackComment;
    return o;
}

QString alarmStateText(AlarmState state)
{
    switch (state) {
    case AlarmState::Active: return Msg("labAlarmStateActive");
    case AlarmState::Acknowledged: return Msg("labAlarmStateAcknowledged");
    case AlarmState::Cleared: return Msg("labAlarmStateCleared");
    case AlarmState::Closed: return Msg("labAlarmStateClosed");
    }
    // Reached only for a value outside the four states; it gives empty text.
    return QString();
}

QString ackText(const AlarmRecord& a)
{
    // With no acknowledging user the cell is empty; otherwise user, time and comment are each
    // escaped.
    if (a.ackUser.isEmpty())
        return QString();
    return h(a.ackUser) + QStringLiteral(" – ") + h(timeText(a.ackTime)) + QStringLiteral("<br>") + h(a.ackComment);
}

// The alarms a person may still act on: not yet cleared, or cleared but waiting for
// the acknowledgement its event asks for; oldest first.
QList<AlarmRecord> activeAlarms(TpSQLConnection& c, QString* error)
{
    AlarmTable t(c);
    QList<AlarmRecord> list = t.OpenAlarms(error);
    // An alarm both open and unacknowledged is added only once, matched by id.
    for (const AlarmRecord& a : t.Unacknowledged(error))
        if (std::none_of(list.begin(), list.end(), [&](const AlarmRecord& b) { return b.id == a.id; }))
            list << a;
    // std::sort is not stable, so alarms with the same start time come in no set order.
    std::sort(list.begin(), list.end(), [](const AlarmRecord& a, const AlarmRecord& b) { return a.started < b.started; });
    return list;
}

} // namespace cvx::console
