// The console's alarm pages: the active list with bulk acknowledgement, the history
// under a filter a page at a time, and one alarm's page with its timeline, its
// acknowledgement and its shelving. Every change goes through the store's audited
// operations for the person signed in, with the channel "web".

#include "shell/catalogue.h"
#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/settings.h"
#include "store/sql_connection.h"
#include "store/sql_query.h"
#include "web/console_database.h"
#include "web/console_html.h"

#include <QHash>
#include <QUrlQuery>

#include <httplib.h>

#include <algorithm>

namespace cvx {

using namespace console;

namespace {

// Upper bound on an acknowledgement comment after trimming; acknowledge refuses anything longer,
// and the forms below repeat the same limit as maxlength="500" so a browser stops typing there
// first.
constexpr int MaxCommentLength = 500;
// Upper bound on a shelving reason after trimming, checked in shelve and repeated as
// maxlength="1000" on the shelve form's reason field.
constexpr int MaxReasonLength = 1000;
const QString DateForm = QStringLiteral("yyyy-MM-dd");
// The form a datetime-local input exchanges; it is used both to parse a shelf's end and to write
// the min, max and value of that input, so the two sides always agree.
const QString MinuteForm = QStringLiteral("yyyy-MM-ddTHH:mm");

// Relies on the order of the Role enumerators: any role at or above Operator may acknowledge,
// shelve and unshelve. Both the pages, deciding which forms to draw, and the POST handlers,
// deciding whether to act, go through this one test.
bool mayAct(const UserRecord& user) { return int(user.role) >= int(Role::Operator); }

// An alarm is offered for acknowledgement only while it is flagged as needing one and is still
// Active or Cleared; an Acknowledged or Closed alarm never gets a checkbox or an acknowledge form.
bool waitsForAck(const AlarmRecord& a)
{
    return a.needsAck && (a.state == AlarmState::Active || a.state == AlarmState::Cleared);
}

// A local date ("2026-03-02") or minute ("2026-03-02T09:30") of a form; a date as an
// upper end covers its whole day.
std::optional<QDateTime> formTime(const QString& text, bool upperEnd)
{
    // The minute form is tried first, because a date alone never parses under it;
    // "2026-03-02T09:30" is read as local time and then converted to UTC.
    QDateTime t = QDateTime::fromString(text, MinuteForm);
    if (t.isValid())
        return t.toUTC();
    const QDate d = QDate::fromString(text, DateForm);
    // Text matching neither form yields no time, which historyQuery reports as a bad parameter.
    if (!d.isValid())
        return std::nullopt;
    return QDateTime(upperEnd ? d.addDays(1) : d, QTime(0, 0)).toUTC();
}

// The parsed history filter together with what is needed to redraw it: the page number, the
// accepted parameters and the first error.
struct HistoryQuery {
    AlarmFilter filter;
    int page = 1;
    QUrlQuery echo;   // the filter's own parameters, for the pager's links
    QString error;    // the first parameter that was not understood
};

// Each parameter is read independently, and an empty one means no constraint on that field. A bad
// value does not stop the parsing; it is left out of the filter and out of echo, and only the
// first one is reported.
HistoryQuery historyQuery(const httplib::Request& req)
{
    HistoryQuery out;
    // Keeps only the first complaint, so the message names the earliest bad parameter in the order
    // from, to, event, sensor, state, ack, page.
    auto bad = [&](const char* name) {
        if (out.error.isEmpty())
            out.error = Fmt("webBadRequest", QString::fromLatin1(name));
    };
    // Records an accepted value so that pagerLink can rebuild the same filter with another page
    // number.
    auto keep = [&](const char* name, const QString& value) {
        out.echo.addQueryItem(QString::fromLatin1(name), value);
    };
    const QString from = param(req, "from").trimmed();
    if (!from.isEmpty()) {
        if (const auto t = formTime(from, false)) {
            out.filter.fromUtc = *t;
            keep("from", from);
        } else {
            bad("from");
        }
    }
    const QString to = param(req, "to").trimmed();
    if (!to.isEmpty()) {
        if (const auto t = formTime(to, true)) {
            out.filter.toUtc = *t;
            keep("to", to);
        } else {
            bad("to");
        }
    }
    // A "0" is the value of the "any" option in the event and sensor selects, so it means no
    // filter rather than an error. For example, sensor=12 sets sensorId to 12 and echoes it, while
    // sensor=-3 or sensor=x becomes a bad "sensor".
    auto id = [&](const char* name, int* into) {
        const QString text = param(req, name).trimmed();
        if (text.isEmpty() || text == QLatin1String("0"))
            return;
        bool ok = false;
        const int v = text.toInt(&ok);
        if (!ok || v <= 0)
            return bad(name);
        *into = v;
        keep(name, text);
    };
    id("event", &out.filter.eventId);
    id("sensor", &out.filter.sensorId);
    const QString state = param(req, "state").trimmed();
    if (!state.isEmpty()) {
        // An empty optional from AlarmStateFromName marks an unknown state name; it also leaves
        // the filter without a state.
        out.filter.state = AlarmStateFromName(state);
        if (out.filter.state)
            keep("state", state);
        else
            bad("state");
    }
    const QString ack = param(req, "ack").trimmed();
    // An acknowledging user longer than 128 characters is refused rather than truncated; an empty
    // value is the "any" option of the ack select.
    if (ack.size() > 128)
        bad("ack");
    else if (!ack.isEmpty()) {
        out.filter.ackUser = ack;
        keep("ack", ack);
    }
    // A page that is not a number, or is below 1, falls back to 1 and is reported as bad. A page
    // beyond the last one is accepted here; alarms clamps it when drawing the pager.
    const QString page = param(req, "page").trimmed();
    if (!page.isEmpty()) {
        bool ok = false;
        out.page = page.toInt(&ok);
        if (!ok || out.page < 1) {
            out.page = 1;
            bad("page");
        }
    }
    return out;
}

// Both the value and the shown text are escaped with h; selected marks the option that matches the
// current filter.
QString option(const QString& value, const QString& text, bool selected)
{
    return QStringLiteral("<option value=\"") + h(value) + (selected ? QStringLiteral("\" selected>") : QStringLiteral("\">"))
        + h(text) + QStringLiteral("</option>");
}

// Turns a notification's stored kind into a line of the timeline, with a generic text for any kind
// not listed. The task's name comes from tasks and falls back to the task id as a number when the
// id is not in that map.
QString notificationText(const AlarmNotification& n, const QHash<int, QString>& tasks)
{
    QString what;
    if (n.kind == QLatin1String("escalation"))
        what = Fmt("webTimelineEscalation", n.level);
    else if (n.kind == QLatin1String("acknowledged"))
        what = Msg("webTimelineAckNotice");
    else if (n.kind == QLatin1String("all clear"))
        what = Msg("webTimelineAllClearNotice");
    else if (n.kind == QLatin1String("retrospective"))
        what = Msg("webTimelineRetroNotice");
    else
        what = Msg("webTimelineNotification");
    return what + QStringLiteral(": ") + tasks.value(n.taskId, QString::number(n.taskId));
}

// An empty outcome means pending. An exact match with a known stored text gives its translation. A
// known text followed by a space keeps the rest: stored text X plus " 17" gives the translation of
// X plus " 17", since mid keeps the leading space. Anything else is shown as stored.
QString outcomeText(const QString& stored)
{
    static const QList<QPair<QString, const char*>> known = {
        {NotificationAccepted, "webOutcomeAccepted"}, {NotificationRefused, "webOutcomeRefused"},
        {NotificationHanded, "webOutcomeHanded"},     {NotificationSmsFailed, "webOutcomeSmsFailed"},
        {NotificationSwitched, "webOutcomeSwitched"}, {NotificationRelayFailed, "webOutcomeRelayFailed"},
        {NotificationShelved, "webOutcomeShelved"}};
    if (stored.isEmpty())
        return Msg("webOutcomePending");
    for (const auto& [text, key] : known)
        if (stored == text)
            return Msg(key);
    // A failure carries its device code after the stored text.
    for (const auto& [text, key] : known)
        if (stored.startsWith(text + u' '))
            return Msg(key) + stored.mid(text.size());
    return stored;
}

QString valueText(std::optional<double> v) { return v ? QString::number(*v, 'f', 2) : QString(); }

struct TimelineEntry {
    QDateTime time;
    QString what;
    QString detail;
};

// Works on a copy of echo so the filter's own parameters are carried over, then adds the page. The
// whole query string passes through h because it sits in an href attribute, and #history scrolls
// the browser to the history heading.
QString pagerLink(const QUrlQuery& echo, int page, const QString& text)
{
    QUrlQuery q = echo;
    q.addQueryItem(QStringLiteral("page"), QString::number(page));
    return QStringLiteral("<a href=\"/alarms?") + h(q.toString(QUrl::FullyEncoded)) + QStringLiteral("#history\">")
        + h(text) + QStringLiteral("</a>");
}

} // namespace

// A single database run gathers everything. The page is still drawn when that run fails, with the
// error shown at the top. After a bad filter the page ends after the filter form with status 400,
// without history or pager.
void WebConsole::alarms(const httplib::Request& req, httplib::Response& res, const Caller& caller, const QString& message)
{
    const HistoryQuery query = historyQuery(req);
    QList<AlarmRecord> list, history;
    QStringList comments, ackUsers;
    QList<QPair<int, QString>> events;
    qint64 total = 0;
    QString dbError;
    db_->Run(
        [&](TpSQLConnection& c) {
            // Without an alarm table every list stays empty, so the page shows no active alarms
            // and an empty history, with no error.
            if (!HasAlarmTable(c))
                return;
            AlarmTable t(c);
            list = activeAlarms(c, &dbError);
            comments = t.AckComments();
            ackUsers = t.AckUsers(&dbError);
            // The event names fill the history's event select; a failed query leaves that select
            // with only "any" and puts the error in dbError.
            TpSQLQuery e(&c, QStringLiteral("SELECT Event_id, Event_name FROM Event ORDER BY Event_name"));
            e.Logged = false;
            if (e.Open(&dbError))
                for (; !e.Eof(); e.Next())
                    events.append({e.Value(0).toInt(), e.Value(1).toString()});
            // A bad filter skips only the two history queries; the active list and the select
            // contents above it are still loaded.
            if (!query.error.isEmpty())
                return;
            // total counts every matching row, and History fetches HistoryRows rows starting at
            // (page − 1) × HistoryRows; with 50 rows a page, page 3 starts at row 100.
            total = t.CountHistory(query.filter, &dbError);
            history = t.History(query.filter, HistoryRows, (query.page - 1) * HistoryRows, &dbError);
        },
        &dbError);
    const bool mayAck = mayAct(caller.user);
    QString body;
    if (!message.isEmpty())
        body += QStringLiteral("<p class=\"notice\">") + h(message) + QStringLiteral("</p>");
    if (!dbError.isEmpty())
        body += QStringLiteral("<p class=\"error\">") + h(Fmt("webDatabaseUnavailable", dbError)) + QStringLiteral("</p>");

    // The active ones, acknowledged together with one comment.
    body += QStringLiteral("<h2>") + h(Msg("webAlarmsActive")) + QStringLiteral("</h2>");
    if (list.isEmpty()) {
        body += QStringLiteral("<p>") + h(Msg("webNoActiveAlarms")) + QStringLiteral("</p>");
    } else {
        // The form, with its CSRF token as a hidden field, is opened only for callers who may act;
        // it posts to acknowledge.
        if (mayAck)
            body += QStringLiteral("<form method=\"post\" action=\"/alarms/ack\"><input type=\"hidden\" name=\"csrf\" value=\"")
                + h(caller.session.csrfToken) + QStringLiteral("\">");
        body += QStringLiteral("<table class=\"alarms\"><thead><tr><th></th><th>") + h(Msg("webColEvent"))
            + QStringLiteral("</th><th>") + h(Msg("webColStarted")) + QStringLiteral("</th><th>") + h(Msg("webColState"))
            + QStringLiteral("</th><th>") + h(Msg("webColAck")) + QStringLiteral("</th></tr></thead><tbody>");
        for (const AlarmRecord& a : list) {
            body += QStringLiteral("<tr class=\"al-%1\"><td>").arg(h(AlarmStateName(a.state)));
            // Every checkbox is named "id", so acknowledge receives one "id" value for each ticked
            // alarm; rows that do not wait for acknowledgement have an empty first cell.
            if (mayAck && waitsForAck(a))
                body += QStringLiteral("<input type=\"checkbox\" name=\"id\" value=\"%1\" aria-label=\"%2\">")
                            .arg(a.id)
                            .arg(h(a.eventName));
            body += QStringLiteral("</td><td><a href=\"/alarms/%1\">").arg(a.id) + h(a.eventName)
                + QStringLiteral("</a></td><td>") + h(timeText(a.started)) + QStringLiteral("</td><td>")
                + h(alarmStateText(a.state)) + QStringLiteral("</td><td>") + ackText(a) + QStringLiteral("</td></tr>");
        }
        body += QStringLiteral("</tbody></table>");
        // The comment is required and limited to 500 characters, in line with MaxCommentLength;
        // the datalist suggests the comments returned by AckComments.
        if (mayAck) {
            body += QStringLiteral("<label>") + h(Msg("webAckComment"))
                + QStringLiteral("<input name=\"comment\" list=\"ack-comments\" maxlength=\"500\" required></label>"
                                 "<datalist id=\"ack-comments\">");
            for (const QString& c : comments)
                body += QStringLiteral("<option value=\"") + h(c) + QStringLiteral("\">");
            body += QStringLiteral("</datalist><button type=\"submit\">") + h(Msg("webAckButton"))
                + QStringLiteral("</button></form>");
        } else {
            // Callers who may not act see the list without checkboxes, followed by this notice in
            // place of the form.
            body += QStringLiteral("<p class=\"notice\">") + h(Msg("errAlarmAckNotAllowed")) + QStringLiteral("</p>");
        }
    }

    // The history: its filter, a page of it, the pager.
    body += QStringLiteral("<h2 id=\"history\">") + h(Msg("webAlarmsHistory"))
        + QStringLiteral("</h2><form method=\"get\" action=\"/alarms\" class=\"filters\"><label>") + h(Msg("webFilterFrom"))
        + QStringLiteral("<input type=\"date\" name=\"from\" value=\"") + h(param(req, "from"))
        + QStringLiteral("\"></label><label>") + h(Msg("webFilterTo"))
        + QStringLiteral("<input type=\"date\" name=\"to\" value=\"") + h(param(req, "to"))
        + QStringLiteral("\"></label><label>") + h(Msg("labAlarmEvent")) + QStringLiteral("<select name=\"event\">")
        + option(QStringLiteral("0"), Msg("labAlarmAny"), query.filter.eventId == 0);
    // The selected option compares against filter.eventId, which stays 0 when the parameter was
    // missing or bad, so "any" is then selected.
    for (const auto& [id, name] : events)
        body += option(QString::number(id), name, query.filter.eventId == id);
    body += QStringLiteral("</select></label><label>") + h(Msg("labAlarmSensor")) + QStringLiteral("<select name=\"sensor\">")
        + option(QStringLiteral("0"), Msg("labAlarmAny"), query.filter.sensorId == 0);
    // Both the sensor select and the sensor column below use sensorNames, so a sensor that can be
    // picked also shows by name.
    for (const auto& [id, name] : sensorNames())
        body += option(QString::number(id), name, query.filter.sensorId == id);
    body += QStringLiteral("</select></label><label>") + h(Msg("labAlarmState")) + QStringLiteral("<select name=\"state\">")
        + option(QString(), Msg("labAlarmAny"), !query.filter.state);
    // Each option's value is AlarmStateName of a state, which historyQuery reads back with
    // AlarmStateFromName.
    for (AlarmState st : {AlarmState::Active, AlarmState::Acknowledged, AlarmState::Cleared, AlarmState::Closed})
        body += option(AlarmStateName(st), alarmStateText(st), query.filter.state == st);
    body += QStringLiteral("</select></label><label>") + h(Msg("labAlarmAckUser")) + QStringLiteral("<select name=\"ack\">")
        + option(QString(), Msg("labAlarmAny"), query.filter.ackUser.isEmpty());
    // The ack select offers only the users returned by AckUsers; a longer hand-written value still
    // reaches historyQuery and its 128-character check.
    for (const QString& u : ackUsers)
        body += option(u, u, query.filter.ackUser == u);
    body += QStringLiteral("</select></label><button type=\"submit\">") + h(Msg("labAlarmFilter"))
        + QStringLiteral("</button></form>");
    // The error is drawn under the form, which keeps the submitted values for correction, and the
    // function returns before the history table is drawn.
    if (!query.error.isEmpty()) {
        body += QStringLiteral("<p class=\"error\">") + h(query.error) + QStringLiteral("</p>");
        html(res, 400, page(Msg("webNavAlarms"), body, &caller.session, &caller.user));
        return;
    }
    body += QStringLiteral("<table class=\"history\"><thead><tr><th>") + h(Msg("webColEvent"))
        + QStringLiteral("</th><th>") + h(Msg("labAlarmSensor")) + QStringLiteral("</th><th>") + h(Msg("webColStarted"))
        + QStringLiteral("</th><th>") + h(Msg("webColCleared")) + QStringLiteral("</th><th>") + h(Msg("webColState"))
        + QStringLiteral("</th><th>") + h(Msg("webColAck")) + QStringLiteral("</th></tr></thead><tbody>");
    QHash<int, QString> names;
    for (const auto& [id, name] : sensorNames())
        names.insert(id, name);
    // The sensor column shows the sensor's name, or its number when it has no name; an alarm with
    // no positive sensorId shows its sensorIds text instead.
    for (const AlarmRecord& a : history)
        body += QStringLiteral("<tr class=\"al-%1\"><td><a href=\"/alarms/%2\">").arg(h(AlarmStateName(a.state))).arg(a.id)
            + h(a.eventName) + QStringLiteral("</a></td><td>")
            + h(a.sensorId > 0 ? names.value(a.sensorId, QString::number(a.sensorId)) : a.sensorIds)
            + QStringLiteral("</td><td>") + h(timeText(a.started)) + QStringLiteral("</td><td>") + h(timeText(a.cleared))
            + QStringLiteral("</td><td>") + h(alarmStateText(a.state)) + QStringLiteral("</td><td>") + ackText(a)
            + QStringLiteral("</td></tr>");
    body += QStringLiteral("</tbody></table>");
    // Number of pages rounded up and never below 1: with 50 rows a page, a total of 0 gives 1 page
    // and a total of 101 gives 3.
    const int pages = int(std::max<qint64>(1, (total + HistoryRows - 1) / HistoryRows));
    body += QStringLiteral("<p class=\"pager\">");
    // The previous link is clamped to the last page, so a request for page 9 of 3 links back to
    // page 3 rather than page 8.
    if (query.page > 1)
        body += pagerLink(query.echo, std::min(query.page - 1, pages), Msg("labAlarmPrevPage")) + QStringLiteral(" ");
    // The page shown is clamped the same way, so an out-of-range page reads as the last one while
    // its table stays empty.
    body += h(Fmt("labAlarmPageOf", std::min(query.page, pages), pages, int(total)));
    if (query.page < pages)
        body += QStringLiteral(" ") + pagerLink(query.echo, query.page + 1, Msg("labAlarmNextPage"));
    body += QStringLiteral("</p>");
    html(res, 200, page(Msg("webNavAlarms"), body, &caller.session, &caller.user));
}

// Also serves as the answer to acknowledge, shelve and unshelve, through the message and status
// parameters; a status of 400 or more shows the message as an error instead of a notice.
void WebConsole::alarmPage(const httplib::Request&, httplib::Response& res, const Caller& caller, qint64 id,
                           const QString& message, int status)
{
    std::optional<AlarmRecord> alarm;
    QList<AlarmNotification> told;
    QList<AlarmShelf> shelves;
    QHash<int, QString> tasks;
    QStringList comments;
    int maxHours = DefaultShelveMaxHours;
    QString dbError;
    db_->Run(
        [&](TpSQLConnection& c) {
            if (!HasAlarmTable(c))
                return;
            alarm = AlarmTable(c).Find(id); // not found and unreadable alike: no such alarm to show
            if (!alarm)
                return;
            comments = AlarmTable(c).AckComments();
            // The escalation tables are optional; without them the page shows no notifications or
            // shelves, and a shelf in force is not offered for removal.
            if (HasEscalationTables(c)) {
                told = EscalationTable(c).Notifications(id, &dbError);
                shelves = EscalationTable(c).ShelvesOf(alarm->eventId, id, alarm->started, alarm->cleared, &dbError);
            }
            // The task names feed notificationText; if this query fails, notifications show their
            // task ids instead.
            TpSQLQuery t(&c, QStringLiteral("SELECT Task_id, Task_name FROM Task"));
            t.Logged = false;
            if (t.Open(&dbError))
                for (; !t.Eof(); t.Next())
                    tasks.insert(t.Value(0).toInt(), t.Value(1).toString());
            bool ok = false;
            // The setting counts only as a positive integer; an empty, malformed or non-positive
            // value leaves DefaultShelveMaxHours.
            const int hours = ReadGlobalSetting(c, ShelveMaxHoursSetting).trimmed().toInt(&ok);
            if (ok && hours > 0)
                maxHours = hours;
        },
        &dbError);
    // An alarm that was not found with a database error answers 503; without an error, including
    // when there is no alarm table, it answers 404.
    if (!alarm) {
        if (!dbError.isEmpty())
            error(res, 503, Fmt("webDatabaseUnavailable", dbError));
        else
            error(res, 404, Msg("webAlarmNotFound"));
        return;
    }
    const AlarmRecord& a = *alarm;
    // The sensorIds text is the fallback, replaced by the sensor's name when sensorId matches one
    // from sensorNames.
    QString sensor = a.sensorIds;
    for (const auto& [sid, name] : sensorNames())
        if (sid == a.sensorId)
            sensor = name;
    const QString title = Fmt("webAlarmTitle", a.eventName);
    QString body;
    if (!message.isEmpty())
        body += QStringLiteral("<p class=\"") + (status >= 400 ? QStringLiteral("error") : QStringLiteral("notice"))
            + QStringLiteral("\">") + h(message) + QStringLiteral("</p>");
    if (!dbError.isEmpty())
        body += QStringLiteral("<p class=\"error\">") + h(Fmt("webDatabaseUnavailable", dbError)) + QStringLiteral("</p>");
    auto row = [](const QString& label, const QString& value) {
        return QStringLiteral("<tr><th>") + h(label) + QStringLiteral("</th><td>") + h(value) + QStringLiteral("</td></tr>");
    };
    body += QStringLiteral("<table class=\"details al-%1\"><tbody>").arg(h(AlarmStateName(a.state)))
        + row(Msg("labAlarmEvent"), a.eventName) + row(Msg("labAlarmSensor"), sensor)
        + row(Msg("labAlarmStarted"), timeText(a.started)) + row(Msg("labAlarmStartValue"), valueText(a.startValue))
        + row(Msg("labAlarmCleared"), timeText(a.cleared)) + row(Msg("labAlarmClearValue"), valueText(a.clearValue))
        + row(Msg("labAlarmState"), alarmStateText(a.state) + (a.retrospective ? QStringLiteral(" – ") + Msg("webRetrospective") : QString()));
    // The acknowledgement rows appear only once someone has acknowledged the alarm.
    if (!a.ackUser.isEmpty())
        body += row(Msg("labAlarmAckUser"), a.ackUser) + row(Msg("labAlarmAckTime"), timeText(a.ackTime))
            + row(Msg("labAlarmAckComment"), a.ackComment);
    body += QStringLiteral("</tbody></table>");

    // What happened to it, in order.
    QList<TimelineEntry> line;
    // The timeline collects the raise, the notifications, the shelves, the acknowledgement and the
    // clear, and the sort below puts them in order of time.
    line.append({a.started, Msg(a.retrospective ? "webTimelineRaisedLate" : "webTimelineRaised"), valueText(a.startValue)});
    for (const AlarmNotification& n : told)
        line.append({n.sent, notificationText(n, tasks), outcomeText(n.outcome)});
    // An alarm that has not cleared counts as running until now when its event's shelves are
    // matched against it.
    const QDateTime end = a.cleared.isValid() ? a.cleared : nowUtc();
    for (const AlarmShelf& s : shelves) {
        // An event's shelf belongs here only while it covered the alarm's life.
        if (s.alarmId == 0 && (s.until <= a.started || s.from > end))
            continue;
        line.append({s.from,
                     Fmt(s.alarmId == 0 ? "webTimelineEventShelved" : "webTimelineShelved", s.user, timeText(s.until)),
                     s.reason});
        // A shelf taken off early gets a second entry, at the time it ended.
        if (s.ended.isValid())
            line.append({s.ended, Msg("webTimelineUnshelved"), QString()});
    }
    if (a.ackTime.isValid())
        line.append({a.ackTime, Fmt("webTimelineAcknowledged", a.ackUser), a.ackComment});
    if (a.cleared.isValid())
        line.append({a.cleared, Msg("webTimelineCleared"), valueText(a.clearValue)});
    // stable_sort keeps the order of insertion for equal times, so a raise and a notification at
    // the same instant show the raise first.
    std::stable_sort(line.begin(), line.end(), [](const TimelineEntry& x, const TimelineEntry& y) { return x.time < y.time; });
    body += QStringLiteral("<h2>") + h(Msg("webTimeline")) + QStringLiteral("</h2><table class=\"timeline\"><thead><tr><th>")
        + h(Msg("webColTime")) + QStringLiteral("</th><th>") + h(Msg("webColWhat")) + QStringLiteral("</th><th>")
        + h(Msg("webColDetail")) + QStringLiteral("</th></tr></thead><tbody>");
    for (const TimelineEntry& e : line)
        body += QStringLiteral("<tr><td>") + h(timeText(e.time)) + QStringLiteral("</td><td>") + h(e.what)
            + QStringLiteral("</td><td>") + h(e.detail) + QStringLiteral("</td></tr>");
    body += QStringLiteral("</tbody></table>");

    // Escaped once here and reused by each form below.
    const QString csrf = h(caller.session.csrfToken);
    // A caller who may not act gets no forms, only a notice, and only when the alarm is waiting
    // for acknowledgement.
    if (!mayAct(caller.user)) {
        if (waitsForAck(a))
            body += QStringLiteral("<p class=\"notice\">") + h(Msg("errAlarmAckNotAllowed")) + QStringLiteral("</p>");
    } else {
        if (waitsForAck(a)) {
            // The hidden back=alarm, together with a single id, makes acknowledge answer with this
            // page rather than with the alarm list.
            body += QStringLiteral("<h2>") + h(Msg("webAckButton"))
                + QStringLiteral("</h2><form method=\"post\" action=\"/alarms/ack\"><input type=\"hidden\" name=\"csrf\" value=\"")
                + csrf + QStringLiteral("\"><input type=\"hidden\" name=\"id\" value=\"%1\"><input type=\"hidden\" "
                                        "name=\"back\" value=\"alarm\"><label>")
                             .arg(a.id)
                + h(Msg("webAckComment"))
                + QStringLiteral("<input name=\"comment\" list=\"ack-comments\" maxlength=\"500\" required></label>"
                                 "<datalist id=\"ack-comments\">");
            for (const QString& c : comments)
                body += QStringLiteral("<option value=\"") + h(c) + QStringLiteral("\">");
            body += QStringLiteral("</datalist><button type=\"submit\">") + h(Msg("webAckButton"))
                + QStringLiteral("</button></form>");
        }
        // The shelves holding it now, each to be taken off before its time.
        const QDateTime now = nowUtc();
        // A shelf counts as in force when it has not ended and from <= now < until; unshelve
        // checks the same condition again before acting, since the page may be stale when the form
        // is posted.
        for (const AlarmShelf& s : shelves) {
            if (s.ended.isValid() || s.from > now || s.until <= now)
                continue;
            body += QStringLiteral("<form class=\"shelf\" method=\"post\" action=\"/alarms/unshelve\"><p>")
                + h(Fmt("webShelfInForce", s.user, timeText(s.until), s.reason))
                + QStringLiteral("</p><input type=\"hidden\" name=\"csrf\" value=\"") + csrf
                + QStringLiteral("\"><input type=\"hidden\" name=\"id\" value=\"%1\"><input type=\"hidden\" name=\"shelf\" "
                                 "value=\"%2\"><button type=\"submit\">")
                      .arg(a.id)
                      .arg(s.id)
                + h(Msg("webUnshelveButton")) + QStringLiteral("</button></form>");
        }
        // Shelving is offered for any alarm that is not Closed, the same state that shelve
        // refuses.
        if (a.state != AlarmState::Closed) {
            // A datetime-local input takes local time. At 09:30 with maxHours 8, the field allows
            // 09:30 to 17:30 and proposes 10:30; shelve repeats the upper limit against its own
            // clock.
            const QDateTime local = nowUtc().toLocalTime();
            body += QStringLiteral("<h2>") + h(Msg("webShelveTitle")) + QStringLiteral("</h2><p>")
                + h(Fmt("webShelveExplained", maxHours))
                + QStringLiteral("</p><form method=\"post\" action=\"/alarms/shelve\"><input type=\"hidden\" name=\"csrf\" value=\"")
                + csrf + QStringLiteral("\"><input type=\"hidden\" name=\"id\" value=\"%1\"><label>").arg(a.id)
                + h(Msg("webShelveWhat")) + QStringLiteral("<select name=\"scope\">")
                + option(QStringLiteral("alarm"), Msg("webShelveThisAlarm"), true)
                + option(QStringLiteral("event"), Msg("webShelveWholeEvent"), false)
                + QStringLiteral("</select></label><label>") + h(Msg("webShelveUntil"))
                + QStringLiteral("<input type=\"datetime-local\" name=\"until\" required min=\"") + h(local.toString(MinuteForm))
                + QStringLiteral("\" max=\"") + h(local.addSecs(qint64(maxHours) * 3600).toString(MinuteForm))
                + QStringLiteral("\" value=\"") + h(local.addSecs(3600).toString(MinuteForm))
                + QStringLiteral("\"></label><label>") + h(Msg("webShelveReason"))
                + QStringLiteral("<input name=\"reason\" maxlength=\"1000\" required></label><button type=\"submit\">")
                + h(Msg("webShelveButton")) + QStringLiteral("</button></form>");
        }
    }
    // The status passes through, so a refused POST redraws this page with 400 while still showing
    // its forms.
    html(res, status, page(title, body, &caller.session, &caller.user));
}

// Every "id" value must be a positive number; a single bad one refuses the whole request with 400
// before anything is acknowledged.
void WebConsole::acknowledge(const httplib::Request& req, httplib::Response& res, const Caller& caller)
{
    if (!mayAct(caller.user)) {
        error(res, 403, Msg("errAlarmAckNotAllowed"));
        return;
    }
    QList<qint64> ids;
    for (size_t i = 0, n = req.get_param_value_count("id"); i < n; ++i) {
        bool ok = false;
        const qint64 id = q(req.get_param_value("id", i)).toLongLong(&ok);
        if (!ok || id <= 0) {
            error(res, 400, Fmt("webBadRequest", QStringLiteral("id")));
            return;
        }
        ids << id;
    }
    // From an alarm's own page the answer is that page again.
    const bool fromAlarm = param(req, "back") == QLatin1String("alarm") && ids.size() == 1;
    // alarms sets its own status, 200 or 400, so the requested status is written afterwards and
    // overrides it; alarmPage takes the status directly.
    auto answer = [&](const QString& message, int status) {
        if (fromAlarm) {
            alarmPage(req, res, caller, ids.first(), message, status);
            return;
        }
        alarms(req, res, caller, message);
        res.status = status;
    };
    const QString comment = param(req, "comment").trimmed();
    // An empty selection is reported before the comment, so ticking nothing gets that message even
    // when the comment is also empty.
    if (ids.isEmpty())
        return answer(Msg("errAlarmAckNoneSelected"), 400);
    // The comment is trimmed first, so one made only of spaces counts as missing.
    if (comment.isEmpty() || comment.size() > MaxCommentLength)
        return answer(Msg("errAlarmAckNeedsComment"), 400);
    const QDateTime now = nowUtc();
    int count = 0;
    QString ackError;
    QString dbError;
    // The store does the acknowledging for the caller's actor and reports in count how many alarms
    // it acknowledged, which the success message shows.
    db_->Run([&](TpSQLConnection& c) { AlarmTable(c).Acknowledge(ids, comment, caller.actor(), now, &count, &ackError); },
             &dbError);
    // A connection error is reported ahead of the store's own error, and either one answers 500.
    if (!dbError.isEmpty() || !ackError.isEmpty())
        return answer(Fmt("errAlarmAckFailed", dbError.isEmpty() ? ackError : dbError), 500);
    answer(Fmt("webAckDone", count), 200);
}

// The role, the id and the scope are checked before any database access. The reason and the end
// are checked only after the alarm is found, so an unknown alarm answers 404 even when the form is
// also incomplete.
void WebConsole::shelve(const httplib::Request& req, httplib::Response& res, const Caller& caller)
{
    if (!mayAct(caller.user)) {
        error(res, 403, Msg("webShelveNotAllowed"));
        return;
    }
    bool ok = false;
    const qint64 id = param(req, "id").toLongLong(&ok);
    if (!ok || id <= 0) {
        error(res, 400, Fmt("webBadRequest", QStringLiteral("id")));
        return;
    }
    const QString scope = param(req, "scope");
    if (scope != QLatin1String("alarm") && scope != QLatin1String("event")) {
        error(res, 400, Fmt("webBadRequest", QStringLiteral("scope")));
        return;
    }
    const QString reason = param(req, "reason").trimmed();
    // The end is read as local time, in the form the shelve form writes, and converted to UTC; a
    // value that does not parse is refused further down as having no end.
    const QDateTime until = QDateTime::fromString(param(req, "until").trimmed(), MinuteForm).toUTC();
    const QDateTime now = nowUtc();
    std::optional<AlarmRecord> alarm;
    QString refusal, dbError;
    int maxHours = DefaultShelveMaxHours;
    db_->Run(
        [&](TpSQLConnection& c) {
            // Without the alarm table or the escalation tables, alarm stays empty, which
            // answerOnAlarmPage reports as not found.
            if (!HasAlarmTable(c) || !HasEscalationTables(c))
                return;
            alarm = AlarmTable(c).Find(id); // not found and unreadable alike: no such alarm to show
            if (!alarm)
                return;
            const int hours = ReadGlobalSetting(c, ShelveMaxHoursSetting).trimmed().toInt(&ok);
            if (ok && hours > 0)
                maxHours = hours;
            // The checks run in this order, and only the first failure is reported. With maxHours
            // 8 and now at 09:00, an end of 17:00 is accepted and 17:01 is refused as too long.
            if (reason.isEmpty() || reason.size() > MaxReasonLength)
                refusal = Msg("webShelveNeedsReason");
            else if (!until.isValid() || until <= now)
                refusal = Msg("webShelveNeedsEnd");
            else if (until > now.addSecs(qint64(maxHours) * 3600))
                refusal = Fmt("webShelveTooLong", maxHours);
            else if (alarm->state == AlarmState::Closed)
                refusal = Msg("webShelveClosed");
            if (!refusal.isEmpty())
                return;
            QString shelveError;
            // The scope "alarm" passes the alarm's id; "event" passes 0, which alarmPage and
            // unshelve treat as a shelf of the whole event.
            if (!EscalationTable(c).Shelve(alarm->eventId, scope == QLatin1String("alarm") ? id : 0, alarm->eventName,
                                           until, reason, caller.actor(), now, nullptr, &shelveError))
                refusal = Fmt("webShelveFailed", shelveError);
        },
        &dbError);
    // The success message names the end through timeText(until); it is used only when there is
    // neither a refusal nor a missing alarm.
    answerOnAlarmPage(req, res, caller, id, alarm.has_value(), dbError, refusal,
                      Fmt(scope == QLatin1String("alarm") ? "webShelvedAlarm" : "webShelvedEvent", timeText(until)));
}

// Follows the same order as shelve: role, then the two ids, then the database.
void WebConsole::unshelve(const httplib::Request& req, httplib::Response& res, const Caller& caller)
{
    if (!mayAct(caller.user)) {
        error(res, 403, Msg("webUnshelveNotAllowed"));
        return;
    }
    bool ok = false;
    const qint64 id = param(req, "id").toLongLong(&ok);
    if (!ok || id <= 0) {
        error(res, 400, Fmt("webBadRequest", QStringLiteral("id")));
        return;
    }
    const qint64 shelfId = param(req, "shelf").toLongLong(&ok);
    if (!ok || shelfId <= 0) {
        error(res, 400, Fmt("webBadRequest", QStringLiteral("shelf")));
        return;
    }
    const QDateTime now = nowUtc();
    std::optional<AlarmRecord> alarm;
    QString refusal, dbError;
    db_->Run(
        [&](TpSQLConnection& c) {
            if (!HasAlarmTable(c) || !HasEscalationTables(c))
                return;
            alarm = AlarmTable(c).Find(id);
            if (!alarm)
                return;
            // Only a shelf in force over this very alarm: its own, or its event's.
            EscalationTable shelves(c);
            // Errors from reading the shelves go into dbError, which answerOnAlarmPage considers
            // only when the alarm itself is missing.
            const QList<AlarmShelf> own = shelves.ShelvesOf(alarm->eventId, id, alarm->started, alarm->cleared, &dbError);
            // The shelf must be among those listed for this alarm, still in force now, and either
            // the alarm's own or a shelf of its event; a shelf id from another alarm fails here.
            const auto it = std::find_if(own.begin(), own.end(), [&](const AlarmShelf& s) {
                return s.id == shelfId && !s.ended.isValid() && s.from <= now && s.until > now
                    && (s.alarmId == id || (s.alarmId == 0 && s.eventId == alarm->eventId));
            });
            // A shelf that has already ended, expired or not yet begun is refused with 400 on the
            // alarm's page, not with an error page.
            if (it == own.end()) {
                refusal = Msg("webUnshelveNotInForce");
                return;
            }
            QString unshelveError;
            if (!shelves.Unshelve(shelfId, caller.actor(), now, &unshelveError))
                refusal = Fmt("webUnshelveFailed", unshelveError);
        },
        &dbError);
    answerOnAlarmPage(req, res, caller, id, alarm.has_value(), dbError, refusal, Msg("webUnshelved"));
}

// Shared ending of shelve and unshelve: a missing alarm answers 503 when there was a database
// error and 404 otherwise; a refusal redraws the page with 400; otherwise the page is drawn with
// the success message.
void WebConsole::answerOnAlarmPage(const httplib::Request& req, httplib::Response& res, const Caller& caller,
                                   qint64 id, bool found, const QString& dbError, const QString& refusal,
                                   const QString& done)
{
    if (!found) {
        if (!dbError.isEmpty())
            error(res, 503, Fmt("webDatabaseUnavailable", dbError));
        else
            error(res, 404, Msg("webAlarmNotFound"));
        return;
    }
    if (!refusal.isEmpty()) {
        alarmPage(req, res, caller, id, refusal, 400);
        return;
    }
    // Called without a status, so the default from alarmPage's declaration applies.
    alarmPage(req, res, caller, id, done);
}

} // namespace cvx
