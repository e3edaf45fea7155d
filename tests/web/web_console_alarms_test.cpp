// The console's alarm pages, audit page and sign-in limit over real HTTPS on a real
// database: the history's filters and pages, bulk acknowledgement with the standard
// comments, shelving, one alarm's timeline and the way back to it after signing in,
// the audit trail and its CSV for administrators only, and the per-address limit of
// sign-in attempts on the console's virtual clock.

#include "web_console_fixture.h"

#include "export/export_audit.h"
#include "store/alarm_escalation.h"
#include "store/audit_query.h"
#include "store/settings.h"
#include "web/console_html.h"
#include "web/console_rate_limit.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>

#include <algorithm>

namespace cvx::test {
namespace {

// Adds an engineer (emil) and an administrator (adam) next to the base fixture's users. Role
// checks can then cover all four roles.
class WebConsoleAlarms : public WebConsoleTest {
protected:
    void SetUp() override
    {
        WebConsoleTest::SetUp();
        // Stops if the base setup failed, since the connection and clock would not be ready.
        if (HasFatalFailure())
            return;
        // Accounts stamps changes with the console's clock in UTC and hashes passwords at the
        // minimum cost, which keeps setup fast.
        Accounts accounts(*c, [this] { return time.localNow().toUTC(); }, password::MinimumCost());
        QString error;
        ASSERT_TRUE(accounts.AddUser(QStringLiteral("emil"), {}, Role::Engineer, Good, false, &error)) << error.toStdString();
        ASSERT_TRUE(accounts.AddUser(QStringLiteral("adam"), {}, Role::Administrator, Good, false, &error))
            << error.toStdString();
    }

    // An alarm of the past: started `hoursAgo`, cleared after ten minutes, and
    // acknowledged by `ackBy` when given.
    qint64 pastAlarm(int eventId, const QString& name, int sensorId, int hoursAgo, const QString& ackBy = QString())
    {
        // The record is opened through AlarmTable, which fills a.id for the acknowledgement and
        // clearing below.
        AlarmRecord a;
        a.eventId = eventId;
        a.eventName = name;
        a.sensorId = sensorId;
        a.sensorIds = QString::number(sensorId);
        // The start is hoursAgo hours before the console clock, so the test can place alarms on
        // today or yesterday.
        a.started = time.localNow().toUTC().addSecs(-3600 * qint64(hoursAgo));
        a.needsAck = true;
        QString error;
        EXPECT_TRUE(AlarmTable(*c).Open(a, &error)) << error.toStdString();
        // Acknowledged one minute after the start, over the desktop channel, by the given user.
        // The web filter by acknowledger can then find it.
        if (!ackBy.isEmpty()) {
            AuditActor who = LocalActor(AuditChannel::Desktop);
            who.user = ackBy;
            int n = 0;
            EXPECT_TRUE(AlarmTable(*c).Acknowledge({a.id}, QStringLiteral("ok"), who, a.started.addSecs(60), &n, &error));
        }
        // Cleared 600 s after the start with value 20.0. With an acknowledgement the alarm ends up
        // closed; without one it stays cleared, as the state filters below show.
        EXPECT_TRUE(AlarmTable(*c).Clear(a.id, a.started.addSecs(600), 20.0, &error)) << error.toStdString();
        return a.id;
    }

    // The event names of the history's table on a page.
    static QStringList historyNames(const QString& page)
    {
        // Only links inside the history table count, so alarm links elsewhere on the page are not
        // picked up. A page without the table yields an empty list.
        const qsizetype at = page.indexOf(QStringLiteral("<table class=\"history\">"));
        const qsizetype end = page.indexOf(QStringLiteral("</table>"), at);
        // Captures the text of each /alarms/<id> link, which the history table fills with the
        // event name.
        static const QRegularExpression link(QStringLiteral("<a href=\"/alarms/[0-9]+\">([^<]*)</a>"));
        QStringList out;
        if (at < 0)
            return out;
        for (auto m = link.globalMatch(page.mid(at, end - at)); m.hasNext();)
            out << m.next().captured(1);
        return out;
    }

    // Counts the audit rows of the given object kind across the whole trail.
    int auditRowsFor(const QString& kind)
    {
        int n = 0;
        for (const AuditRow& r : trail())
            n += r.objectKind == kind;
        return n;
    }
};

// ------------------------------------------------------------------ history

TEST_F(WebConsoleAlarms, TheHistoryIsFilteredByTimeEventSensorStateAndWhoAcknowledged)
{
    // Three past alarms, 30 h, 5 h and 50 h old. Together with the fixture's active alarm on
    // sensor 7, the history has four rows.
    pastAlarm(11, QStringLiteral("Pince"), 7, 30, QStringLiteral("anna"));
    pastAlarm(12, QStringLiteral("Padlás"), 8, 5, QStringLiteral("vera"));
    pastAlarm(12, QStringLiteral("Padlás"), 8, 50);
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    // TODAY and YESTERDAY in the cases are replaced by the console clock's local dates.
    const QString today = time.localNow().date().toString(QStringLiteral("yyyy-MM-dd"));
    const QString yesterday = time.localNow().date().addDays(-1).toString(QStringLiteral("yyyy-MM-dd"));
    // Each query with the event names it must list, newest first. The unfiltered list runs from
    // the active alarm to the 50-hour-old one.
    const struct {
        const char* query;
        QStringList names;   // newest first
    } cases[] = {
        {"", {"Szerverterem meleg", "Padlás", "Pince", "Padlás"}},
        {"event=12", {"Padlás", "Padlás"}},
        {"sensor=7", {"Szerverterem meleg", "Pince"}},
        {"state=closed", {"Padlás", "Pince"}},
        {"state=cleared", {"Padlás"}},
        {"state=active", {"Szerverterem meleg"}},
        {"ack=vera", {"Padlás"}},
        {"ack=vera&sensor=7", {}},
        {"from=TODAY", {"Szerverterem meleg", "Padlás"}},
        {"to=YESTERDAY", {"Pince", "Padlás"}},
        {"from=YESTERDAY&to=YESTERDAY", {"Pince"}},
    };
    for (const auto& k : cases) {
        QString query = QString::fromUtf8(k.query);
        query.replace(QStringLiteral("TODAY"), today).replace(QStringLiteral("YESTERDAY"), yesterday);
        auto r = get("/alarms?" + query.toStdString(), anna.cookie);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << k.query;
        EXPECT_EQ(historyNames(body(r)), k.names) << k.query;
    }
    // A filter that is not understood is named, and nothing is listed under it.
    for (const char* bad : {"from=yesterday", "event=x", "state=burning", "page=0", "sensor=-3"}) {
        // Each bad value is malformed: a word as a date, a non-numeric event, an unknown state,
        // page 0, and a negative sensor.
        auto r = get(std::string("/alarms?") + bad, anna.cookie);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
        // The error names the parameter before the '=' through the bad-request text, escaped the
        // same way as on the page.
        EXPECT_TRUE(body(r).contains(Fmt("webBadRequest", QString::fromLatin1(bad).section(u'=', 0, 0)).toHtmlEscaped()))
            << bad;
        EXPECT_TRUE(historyNames(body(r)).isEmpty());
    }
}

TEST_F(WebConsoleAlarms, TheHistoryComesAPageAtATimeAndThePagerKeepsTheFilter)
{
    // Two full pages plus seven more rows, so there are three pages and the last one holds 7.
    const int count = 2 * WebConsole::HistoryRows + 7;
    // Alarm i starts i+1 hours ago, so Raktár 0 is the newest and heads page 1.
    for (int i = 0; i < count; ++i)
        pastAlarm(20, QStringLiteral("Raktár %1").arg(i), 8, i + 1);
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    const struct {
        int page;
        int rows;
        QString first;
    } cases[] = {{1, WebConsole::HistoryRows, QStringLiteral("Raktár 0")},
                 {2, WebConsole::HistoryRows, QStringLiteral("Raktár %1").arg(WebConsole::HistoryRows)},
                 {3, 7, QStringLiteral("Raktár %1").arg(2 * WebConsole::HistoryRows)}};
    for (const auto& k : cases) {
        const QString page = body(get("/alarms?event=20&page=" + std::to_string(k.page), vera.cookie));
        const QStringList names = historyNames(page);
        ASSERT_EQ(names.size(), k.rows) << k.page;
        EXPECT_EQ(names.first(), k.first) << k.page;
        // The pager states the page, the page count of 3 and the total count.
        EXPECT_TRUE(page.contains(Fmt("labAlarmPageOf", k.page, 3, count).toHtmlEscaped())) << k.page;
        // Only pages 1 and 2 link to a next page. The link keeps event=20, escapes its & as &amp;
        // and ends in the #history anchor.
        EXPECT_EQ(page.contains(QStringLiteral("href=\"/alarms?event=20&amp;page=%1#history\"").arg(k.page + 1)), k.page < 3)
            << "the next page's link keeps the filter";
    }
}

// ------------------------------------------------------------------ acknowledging

TEST_F(WebConsoleAlarms, SeveralAlarmsAreAcknowledgedWithOneCommentFromTheStandardOnes)
{
    // A second alarm, one minute old, that needs acknowledgement next to the fixture's alarm.
    AlarmRecord second;
    second.eventId = 9;
    second.eventName = QStringLiteral("Hűtő");
    second.started = time.localNow().toUTC().addSecs(-60);
    second.needsAck = true;
    QString error;
    ASSERT_TRUE(AlarmTable(*c).Open(second, &error));
    AuditActor admin = LocalActor(AuditChannel::Desktop);
    admin.user = QStringLiteral("adam");
    // The administrator sets the standard comments. One of them contains markup, to check it is
    // offered as escaped text.
    ASSERT_TRUE(AlarmTable(*c).SetAckComments({QStringLiteral("Ajtó nyitva"), QStringLiteral("Karbantartás <b>")}, admin,
                                              time.localNow().toUTC(), &error));
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    const QString page = body(get("/alarms", anna.cookie));
    EXPECT_TRUE(page.contains(QStringLiteral("<option value=\"Ajtó nyitva\">")));
    EXPECT_TRUE(page.contains(QStringLiteral("<option value=\"Karbantartás &lt;b&gt;\">"))) << "offered as text";

    // Two id values in one form acknowledge both alarms with the same comment.
    httplib::Params p{{"csrf", anna.csrf.toStdString()}, {"comment", "Ajtó nyitva"}};
    p.emplace("id", std::to_string(alarmId));
    p.emplace("id", std::to_string(second.id));
    auto r = post("/alarms/ack", anna.cookie, p);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(body(r).contains(Fmt("webAckDone", 2).toHtmlEscaped()));
    for (qint64 id : {alarmId, second.id}) {
        const AlarmRecord a = *AlarmTable(*c).Find(id);
        EXPECT_EQ(a.state, AlarmState::Acknowledged);
        EXPECT_EQ(a.ackComment, QStringLiteral("Ajtó nyitva"));
        // ackChannel records that the acknowledgement came over the web.
        EXPECT_EQ(a.ackChannel, QStringLiteral("web"));
    }
    int rows = 0;
    for (const AuditRow& row : trail())
        rows += row.objectKind == QLatin1String("Alarm") && row.user == QLatin1String("anna")
            && row.channel == QLatin1String("web");
    // GE rather than EQ leaves room for further Alarm rows that the acknowledgement may write.
    EXPECT_GE(rows, 2) << "each alarm's acknowledgement is in the trail";
}

// ------------------------------------------------------------------ shelving

TEST_F(WebConsoleAlarms, AnOperatorShelvesAnAlarmOrItsEventWithAReasonUntilATimeWithinTheMaximum)
{
    // Caps shelving at 8 hours for this test.
    WriteGlobalSetting(*c, ShelveMaxHoursSetting, QStringLiteral("8"));
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    const Signed vera = signIn(QStringLiteral("vera"));
    const QDateTime local = time.localNow();
    // A local date-time at minute precision, the given number of minutes from the console's now. A
    // negative number gives the past.
    auto until = [&](int minutes) { return local.addSecs(60 * minutes).toString(QStringLiteral("yyyy-MM-ddTHH:mm")).toStdString(); };
    auto shelve = [&](const Signed& who, const std::string& scope, const std::string& end, const std::string& reason) {
        return post("/alarms/shelve", who.cookie,
                    {{"csrf", who.csrf.toStdString()}, {"id", std::to_string(alarmId)}, {"scope", scope}, {"until", end},
                     {"reason", reason}});
    };
    // Each refusal must name its reason: a reason of blanks only, a missing end, an end in the
    // past, an end one minute past the 8-hour cap, or an unknown scope.
    const struct {
        const char* name;
        std::string scope, end, reason;
        int status;
        QString says;
    } refused[] = {
        {"no reason", "alarm", until(60), "  ", 400, Msg("webShelveNeedsReason")},
        {"no end", "alarm", "", "Karbantartás", 400, Msg("webShelveNeedsEnd")},
        {"an end in the past", "alarm", until(-5), "Karbantartás", 400, Msg("webShelveNeedsEnd")},
        {"beyond the maximum", "alarm", until(8 * 60 + 1), "Karbantartás", 400, Fmt("webShelveTooLong", 8)},
        {"an unknown scope", "sensor", until(60), "Karbantartás", 400, Fmt("webBadRequest", QStringLiteral("scope"))},
    };
    for (const auto& k : refused) {
        auto r = shelve(anna, k.scope, k.end, k.reason);
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name;
        EXPECT_TRUE(body(r).contains(k.says.toHtmlEscaped())) << k.name << body(r).toStdString();
    }
    // A viewer may not shelve: 403.
    auto viewer = shelve(vera, "alarm", until(60), "Karbantartás");
    EXPECT_EQ(viewer->status, 403);
    // After all refusals there is no shelf for event 4 and this alarm, queried with null bounds,
    // and no shelf audit row.
    EXPECT_TRUE(EscalationTable(*c).ShelvesOf(4, alarmId, QDateTime(), QDateTime()).isEmpty()) << "nothing was shelved";
    EXPECT_EQ(auditRowsFor(QStringLiteral("Alarm_shelf")), 0);

    auto ok = shelve(anna, "alarm", until(90), "Karbantartás a teremben");
    ASSERT_EQ(ok->status, 200) << ok->body;
    // Scope event shelves the whole of event 4 for exactly the 8-hour maximum, which is allowed.
    auto whole = shelve(anna, "event", until(8 * 60), "Szerelés");
    ASSERT_EQ(whole->status, 200) << whole->body;
    const QList<AlarmShelf> shelves = EscalationTable(*c).ShelvesInForce(time.localNow().toUTC());
    ASSERT_EQ(shelves.size(), 2);
    EXPECT_EQ(shelves[0].alarmId, alarmId);
    EXPECT_EQ(shelves[0].eventId, 4);
    // The local end the form gave is stored as UTC.
    EXPECT_EQ(shelves[0].until, time.localNow().addSecs(90 * 60).toUTC());
    EXPECT_EQ(shelves[0].reason, QStringLiteral("Karbantartás a teremben"));
    EXPECT_EQ(shelves[0].user, QStringLiteral("anna"));
    // The event-wide shelf is stored with alarmId 0 rather than the alarm it was posted from.
    EXPECT_EQ(shelves[1].alarmId, 0) << "the whole event";
    int audited = 0;
    for (const AuditRow& r : trail())
        if (r.objectKind == QLatin1String("Alarm_shelf") && r.field == QLatin1String("Reason")) {
            ++audited;
            EXPECT_EQ(r.channel, QStringLiteral("web"));
            EXPECT_EQ(r.user, QStringLiteral("anna"));
            // Each shelf's Reason audit row carries the reason both as the new value and as the
            // change's reason.
            EXPECT_EQ(r.reason, r.newValue) << "the shelving's reason is the change's reason";
        }
    EXPECT_EQ(audited, 2);
}

TEST_F(WebConsoleAlarms, AnOperatorTakesAShelfDownBeforeItsTimeAndOnlyAShelfInForceOverThatAlarm)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    const Signed vera = signIn(QStringLiteral("vera"));
    // An end one hour ahead, in the form's minute precision.
    const std::string end = time.localNow().addSecs(3600).toString(QStringLiteral("yyyy-MM-ddTHH:mm")).toStdString();
    auto shelved = post("/alarms/shelve", anna.cookie,
                        {{"csrf", anna.csrf.toStdString()}, {"id", std::to_string(alarmId)}, {"scope", "alarm"},
                         {"until", end}, {"reason", "Karbantartás"}});
    ASSERT_EQ(shelved->status, 200) << shelved->body;
    const QList<AlarmShelf> inForce = EscalationTable(*c).ShelvesInForce(time.localNow().toUTC());
    ASSERT_EQ(inForce.size(), 1);
    // The unshelve form posts this id.
    const std::string shelf = std::to_string(inForce.first().id);
    // An operator's alarm page offers the unshelve form. The viewer's page below does not.
    EXPECT_TRUE(body(get("/alarms/" + std::to_string(alarmId), anna.cookie)).contains(QStringLiteral("action=\"/alarms/unshelve\"")));
    EXPECT_FALSE(body(get("/alarms/" + std::to_string(alarmId), vera.cookie)).contains(QStringLiteral("/alarms/unshelve")));

    // Another alarm, unshelved: the first alarm's shelf is not its to take down.
    AlarmRecord other;
    // A second open alarm of event 5 on sensor 7 with no shelf. It is used to try taking down the
    // first alarm's shelf through another alarm.
    other.eventId = 5;
    other.eventName = QStringLiteral("Raktár hideg");
    other.sensorId = 7;
    other.started = time.localNow().toUTC().addSecs(-60);
    other.startValue = 1.5;
    QString error;
    ASSERT_TRUE(AlarmTable(*c).Open(other, &error)) << error.toStdString();

    // The failed checks in turn: role (403), CSRF (403), a non-numeric shelf (400 naming shelf),
    // an unknown shelf, another alarm's shelf, and an alarm id that doesn't exist (404).
    const struct {
        const char* name;
        const Signed& who;
        std::string csrf, id, shelf;
        int status;
        QString says;
    } refused[] = {
        {"a viewer", vera, vera.csrf.toStdString(), std::to_string(alarmId), shelf, 403, Msg("webUnshelveNotAllowed")},
        {"no CSRF token", anna, "", std::to_string(alarmId), shelf, 403, Msg("webForbiddenCsrf")},
        {"no shelf", anna, anna.csrf.toStdString(), std::to_string(alarmId), "x", 400, Fmt("webBadRequest", QStringLiteral("shelf"))},
        {"an unknown shelf", anna, anna.csrf.toStdString(), std::to_string(alarmId), "999", 400, Msg("webUnshelveNotInForce")},
        {"another alarm's shelf", anna, anna.csrf.toStdString(), std::to_string(other.id), shelf, 400, Msg("webUnshelveNotInForce")},
        {"an unknown alarm", anna, anna.csrf.toStdString(), "987654", shelf, 404, Msg("webAlarmNotFound")},
    };
    for (const auto& k : refused) {
        auto r = post("/alarms/unshelve", k.who.cookie, {{"csrf", k.csrf}, {"id", k.id}, {"shelf", k.shelf}});
        ASSERT_TRUE(r) << k.name;
        EXPECT_EQ(r->status, k.status) << k.name;
        EXPECT_TRUE(body(r).contains(k.says.toHtmlEscaped())) << k.name << body(r).toStdString();
    }
    EXPECT_EQ(EscalationTable(*c).ShelvesInForce(time.localNow().toUTC()).size(), 1) << "still shelved";

    // One minute later, so the shelf's end differs from its start and can be compared exactly.
    time.advance(60 * 1000);
    auto ok = post("/alarms/unshelve", anna.cookie, {{"csrf", anna.csrf.toStdString()}, {"id", std::to_string(alarmId)}, {"shelf", shelf}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
    EXPECT_TRUE(body(ok).contains(Msg("webUnshelved").toHtmlEscaped()));
    EXPECT_TRUE(body(ok).contains(Msg("webTimelineUnshelved").toHtmlEscaped())) << "on the alarm's timeline";
    EXPECT_TRUE(EscalationTable(*c).ShelvesInForce(time.localNow().toUTC()).isEmpty());
    const QList<AlarmShelf> all = EscalationTable(*c).ShelvesOf(4, alarmId, QDateTime(), QDateTime());
    ASSERT_EQ(all.size(), 1);
    // Ended is set to the console's now in UTC, which is earlier than the planned end.
    EXPECT_EQ(all.first().ended, time.localNow().toUTC());
    int audited = 0;
    for (const AuditRow& r : trail())
        if (r.objectKind == QLatin1String("Alarm_shelf") && r.field == QLatin1String("Ended")) {
            ++audited;
            EXPECT_EQ(r.channel, QStringLiteral("web"));
            EXPECT_EQ(r.user, QStringLiteral("anna"));
        }
    EXPECT_EQ(audited, 1);

    // A second take-down of the same shelf is refused, because it is no longer in force.
    auto twice = post("/alarms/unshelve", anna.cookie, {{"csrf", anna.csrf.toStdString()}, {"id", std::to_string(alarmId)}, {"shelf", shelf}});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 400);
    EXPECT_TRUE(body(twice).contains(Msg("webUnshelveNotInForce").toHtmlEscaped()));
}

// ------------------------------------------------------------------ one alarm

TEST_F(WebConsoleAlarms, AnAlarmsPageTellsItsTimelineInOrder)
{
    QString error;
    const QDateTime started = alarm().started;
    EscalationTable e(*c);
    qint64 row = 0;
    // Three notification rows for this alarm, at +1 s, +300 s and +301 s. The third has no outcome
    // text, so it shows as pending. Task 3 has no Task row, so only its number appears.
    ASSERT_TRUE(e.Record({alarmId, started.addSecs(1), 0, 1, QStringLiteral("activation"), NotificationAccepted}, &error, &row));
    ASSERT_TRUE(e.Record({alarmId, started.addSecs(300), 1, 2, QStringLiteral("escalation"), NotificationSmsFailed + QStringLiteral(" (7)")},
                         &error));
    ASSERT_TRUE(e.Record({alarmId, started.addSecs(301), 1, 3, QStringLiteral("escalation"), QString()}, &error));
    AuditActor anna = LocalActor(AuditChannel::Desktop);
    anna.user = QStringLiteral("anna");
    const QDateTime shelvedAt = started.addSecs(400);
    // Shelved at +400 s until +1000 s, for event 4 and this alarm.
    ASSERT_TRUE(e.Shelve(4, alarmId, QStringLiteral("Szerverterem meleg"), shelvedAt.addSecs(600), QStringLiteral("Szellőztetés"),
                         anna, shelvedAt, nullptr, &error))
        << error.toStdString();
    int n = 0;
    // Acknowledged at +500 s and cleared at +550 s with 24.5, so the alarm is closed.
    ASSERT_TRUE(AlarmTable(*c).Acknowledge({alarmId}, QStringLiteral("Megyek"), anna, started.addSecs(500), &n, &error));
    ASSERT_TRUE(AlarmTable(*c).Clear(alarmId, started.addSecs(550), 24.5, &error));
    // Another alarm's notification and another event's shelf are not this alarm's.
    ASSERT_TRUE(e.Record({alarmId + 100, started.addSecs(2), 0, 1, QStringLiteral("activation"), NotificationRefused}, &error));
    ASSERT_TRUE(e.Shelve(5, 0, QStringLiteral("Más"), shelvedAt.addSecs(600), QStringLiteral("Másik"), anna, shelvedAt, nullptr,
                         &error));
    // The task names label the notification lines. The one containing <e-mail> must come out
    // escaped.
    db->exec(QStringLiteral("INSERT INTO Task (Task_id, Task_name, Task_type_code) VALUES (1, 'Ügyelet <e-mail>', 1), "
                            "(2, 'Főnök SMS', 2)"));
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    auto r = get("/alarms/" + std::to_string(alarmId), vera.cookie);
    ASSERT_EQ(r->status, 200) << r->body;
    const QString page = body(r);
    const qsizetype at = page.indexOf(QStringLiteral("<table class=\"timeline\">"));
    ASSERT_GT(at, 0);
    // Takes the second and third cells of each timeline row: what happened and its detail.
    static const QRegularExpression cells(QStringLiteral("<tr><td>[^<]*</td><td>([^<]*)</td><td>([^<]*)</td></tr>"));
    QStringList line;
    for (auto m = cells.globalMatch(page.mid(at)); m.hasNext();) {
        const auto x = m.next();
        line << x.captured(1) + QStringLiteral(" | ") + x.captured(2);
    }
    // In time order: raised with its start value, each notification or escalation with its task
    // and outcome, then the shelf, the acknowledgement and the clearing.
    const QStringList expected = {
        Msg("webTimelineRaised") + QStringLiteral(" | 31.50"),
        Msg("webTimelineNotification") + QStringLiteral(": Ügyelet &lt;e-mail&gt; | ") + Msg("webOutcomeAccepted"),
        Fmt("webTimelineEscalation", 1) + QStringLiteral(": Főnök SMS | ") + Msg("webOutcomeSmsFailed") + QStringLiteral(" (7)"),
        Fmt("webTimelineEscalation", 1) + QStringLiteral(": 3 | ") + Msg("webOutcomePending"),
        Fmt("webTimelineShelved", QStringLiteral("anna"), console::timeText(shelvedAt.addSecs(600))).toHtmlEscaped()
            + QStringLiteral(" | Szellőztetés"),
        Fmt("webTimelineAcknowledged", QStringLiteral("anna")) + QStringLiteral(" | Megyek"),
        Msg("webTimelineCleared") + QStringLiteral(" | 24.50"),
    };
    EXPECT_EQ(line, expected) << page.mid(at).toStdString();
    // The other event's shelf reason does not appear on this alarm's page.
    EXPECT_FALSE(page.contains(QStringLiteral("Másik")));
    EXPECT_FALSE(page.contains(QStringLiteral("action=\"/alarms/shelve\""))) << "a closed alarm offers no shelving";

    EXPECT_EQ(get("/alarms/999999", vera.cookie)->status, 404);
    // A non-numeric id also gets 404, not 400.
    EXPECT_EQ(get("/alarms/12x", vera.cookie)->status, 404);
}

TEST_F(WebConsoleAlarms, ALinkToAnAlarmAsksForSignInThenReturnsToItAndOffersTheAcknowledgement)
{
    start();
    const std::string target = "/alarms/" + std::to_string(alarmId);
    // A signed-out request for an alarm redirects to sign-in and carries the path in next.
    auto first = get(target);
    ASSERT_EQ(first->status, 303);
    EXPECT_EQ(first->get_header_value("Location"), "/login?next=" + target);
    auto form = get("/login?next=" + target);
    ASSERT_EQ(form->status, 200);
    EXPECT_TRUE(body(form).contains(QStringLiteral("name=\"next\" value=\"%1\"").arg(QString::fromStdString(target))));
    // The sign-in form sets its own cookie, which the POST must send back together with the form's
    // CSRF token.
    const QString loginCookie = cookieOf(form, WebConsole::LoginCookie);
    auto in = post("/login", loginCookie,
                   {{"csrf", csrfOf(body(form)).toStdString()}, {"user", "anna"}, {"password", Good.toStdString()}, {"next", target}});
    ASSERT_EQ(in->status, 303);
    EXPECT_EQ(in->get_header_value("Location"), target);
    const QString cookie = cookieOf(in, WebConsole::SessionCookie);
    auto page = get(target, cookie);
    ASSERT_EQ(page->status, 200);
    const QString csrf = csrfOf(body(page));
    // The form's back=alarm field brings the acknowledgement's answer back to the alarm page.
    EXPECT_TRUE(body(page).contains(QStringLiteral("name=\"back\" value=\"alarm\""))) << "the acknowledgement is offered";
    auto ack = post("/alarms/ack", cookie,
                    {{"csrf", csrf.toStdString()}, {"id", std::to_string(alarmId)}, {"back", "alarm"}, {"comment", "Láttam"}});
    ASSERT_EQ(ack->status, 200);
    EXPECT_TRUE(body(ack).contains(QStringLiteral("<table class=\"timeline\">"))) << "back on the alarm's page";
    EXPECT_EQ(alarm().ackComment, QStringLiteral("Láttam"));
    EXPECT_FALSE(body(ack).contains(QStringLiteral("name=\"back\" value=\"alarm\""))) << "nothing more to acknowledge";

    // Only the console's own pages are places to return to.
    for (const char* next : {"//evil.example/", "https://evil.example/", "/alarms/1/../../x", "/logout", "/api/v1/values"}) {
        // Each next value leads off the console, climbs with .., or names a page not meant as a
        // destination. All of them fall back to /overview.
        auto f = get("/login");
        auto r = post("/login", cookieOf(f, WebConsole::LoginCookie),
                      {{"csrf", csrfOf(body(f)).toStdString()}, {"user", "anna"}, {"password", Good.toStdString()}, {"next", next}});
        ASSERT_EQ(r->status, 303) << next;
        EXPECT_EQ(r->get_header_value("Location"), "/overview") << next;
    }
}

// ------------------------------------------------------------------ audit

TEST_F(WebConsoleAlarms, OnlyAnAdministratorSeesTheAuditTrail)
{
    start();
    const struct {
        const char* user;
        int status;
    } cases[] = {{"vera", 403}, {"anna", 403}, {"emil", 403}, {"adam", 200}};
    // Only adam, the administrator, gets 200. The other three users get 403 on both the page and
    // the CSV.
    for (const auto& k : cases) {
        const Signed who = signIn(QString::fromLatin1(k.user));
        for (const char* path : {"/audit", "/audit.csv"}) {
            auto r = get(path, who.cookie);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, k.status) << k.user << " " << path;
            if (k.status == 403) {
                EXPECT_TRUE(body(r).contains(Msg("webAuditNotAllowed").toHtmlEscaped()));
            }
        }
        // The navigation links to the audit page only for the user who may open it.
        EXPECT_EQ(body(get("/overview", who.cookie)).contains(QStringLiteral("href=\"/audit\"")), k.status == 200)
            << k.user << ": the navigation offers it to administrators only";
    }
}

TEST_F(WebConsoleAlarms, TheAuditPageFiltersAndItsCsvIsTheTrailsExport)
{
    start();
    // Sign-ins by vera and anna leave login rows to filter on.
    signIn(QStringLiteral("vera"));
    signIn(QStringLiteral("anna"));
    const Signed adam = signIn(QStringLiteral("adam"));
    auto page = get("/audit?user=vera", adam.cookie);
    ASSERT_EQ(page->status, 200);
    static const QRegularExpression rows(QStringLiteral("<tr><td>"));
    // One table row: vera's single sign-in.
    EXPECT_EQ(body(page).count(rows), 1) << "vera's sign-in alone";
    EXPECT_TRUE(body(page).contains(AuditActionText(QStringLiteral("login")).toHtmlEscaped()));
    EXPECT_TRUE(body(page).contains(QStringLiteral("href=\"/audit.csv?user=vera\"")));
    // A word given as a date is refused.
    EXPECT_EQ(get("/audit?from=tomorrow", adam.cookie)->status, 400);

    // The download is what the desktop's export writes for the same filter.
    for (const std::string query : {"", "?user=anna", "?kind=User"}) {
        // Each query matches the AuditFilter built below. The download must equal the desktop
        // export for that filter byte for byte.
        auto csv = get("/audit.csv" + query, adam.cookie);
        ASSERT_EQ(csv->status, 200) << query;
        EXPECT_EQ(csv->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
        EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
        AuditFilter f;
        if (query == "?user=anna")
            f.user = QStringLiteral("anna");
        if (query == "?kind=User")
            f.objectKind = QStringLiteral("User");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.csv"));
        ASSERT_EQ(ExportAuditTrail(*c, f, ExportFormat::Csv, path, time.localNow()).outcome, ExportOutcome::Done);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray expected = file.readAll();
        EXPECT_EQ(QByteArray::fromStdString(csv->body), expected) << query;
        qint64 count = 0;
        QString error;
        ASSERT_TRUE(CountAuditRows(*c, f, &count, &error));
        EXPECT_GT(count, 0) << query;
        // Lines end in CRLF: one heading line plus one line per row, so 5 rows give 6.
        EXPECT_EQ(QByteArray::fromStdString(csv->body).count("\r\n"), count + 1) << query << ": a title line and each row";
    }
}

TEST_F(WebConsoleAlarms, TheAuditCsvReadInPagesIsTheExportWhateverThePageSize)
{
    // A trail of some hundred rows whose texts need quoting, from two people.
    QString error;
    // 120 rows, where i%3 non-zero goes to anna: 80 for anna and 40 for vera. The texts contain
    // commas, quotes and line breaks that the CSV has to quote.
    for (int i = 0; i < 120; ++i) {
        AuditActor actor{i % 3 ? QStringLiteral("anna") : QStringLiteral("vera"), QStringLiteral("operator"),
                         QStringLiteral("pc-%1").arg(i % 5), AuditChannel::Desktop, QStringLiteral("ok, \"why\"\nnot"), {}};
        ASSERT_TRUE(RecordAudit(*c, actor, time.localNow().toUTC().addSecs(i),
                                {{QStringLiteral("update"), QStringLiteral("Probe"), QString::number(i),
                                  QStringLiteral("Szonda, \"%1\"").arg(i), QStringLiteral("Probe_name"), QStringLiteral("a"),
                                  QStringLiteral("b\r\nc")}},
                                &error))
            << error.toStdString();
    }
    start();
    const Signed adam = signIn(QStringLiteral("adam"));
    AuditFilter anna;
    anna.user = QStringLiteral("anna");
    qint64 annas = 0;
    ASSERT_TRUE(CountAuditRows(*c, anna, &annas, &error));
    ASSERT_EQ(annas, 80);
    // The page sizes include 1, 7, exactly anna's 80 so the last page is full, and 5000 so
    // everything fits on one page.
    const struct {
        const char* name;
        int pageRows;
        std::string query;
        AuditFilter filter;
    } cases[] = {
        {"a row a page", 1, "", {}},
        {"pages of 7", 7, "", {}},
        {"pages of 7, one person", 7, "?user=anna", anna},
        {"the last page full", int(annas), "?user=anna", anna},
        {"one page for all", 5000, "", {}},
    };
    for (const auto& k : cases) {
        // Whatever the page size, the bytes must equal the one-pass export, so no row is lost or
        // repeated at a page edge.
        console.AuditCsvPageRows = k.pageRows;
        auto csv = get("/audit.csv" + k.query, adam.cookie);
        ASSERT_TRUE(csv) << k.name;
        ASSERT_EQ(csv->status, 200) << k.name;
        // A chunked answer shows the CSV is sent page by page as it is read.
        EXPECT_EQ(csv->get_header_value("Transfer-Encoding"), "chunked") << k.name << ": sent as it is read";
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("x.csv"));
        ASSERT_EQ(ExportAuditTrail(*c, k.filter, ExportFormat::Csv, path, time.localNow()).outcome, ExportOutcome::Done);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray expected = file.readAll();
        // At least 80 Szonda texts show the export actually holds the rows for either filter.
        EXPECT_GT(expected.count("Szonda"), 79) << k.name;
        EXPECT_EQ(QByteArray::fromStdString(csv->body), expected) << k.name;
    }
}

// ------------------------------------------------------------------ sign-in limit

TEST_F(WebConsoleAlarms, OneAddressGetsABurstOfSignInsThenOneEverySoManySeconds)
{
    start();
    // A burst of failed sign-ins under made-up names. Each gets 401 and is audited as a failed
    // login.
    for (int i = 0; i < WebConsole::SignInBurst; ++i) {
        auto r = tryLogin(QStringLiteral("nobody%1").arg(i), QStringLiteral("guess"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << i;
    }
    auto failedSignIns = [this] {
        const QList<AuditRow> rows = trail();
        return std::count_if(rows.begin(), rows.end(), [](const AuditRow& r) { return r.action == QLatin1String("login failed"); });
    };
    const auto failedBefore = failedSignIns();
    EXPECT_EQ(failedBefore, WebConsole::SignInBurst);
    // The next attempt is refused with 429 and a Retry-After of the refill seconds, even with the
    // right password.
    auto limited = tryLogin(QStringLiteral("anna"), Good);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->get_header_value("Retry-After"), std::to_string(WebConsole::SignInRefillSeconds));
    EXPECT_TRUE(body(limited).contains(Fmt("webTooManySignIns", WebConsole::SignInRefillSeconds).toHtmlEscaped()));
    EXPECT_TRUE(cookieOf(limited, WebConsole::SessionCookie).isEmpty()) << "not even the right password gets in";
    // No new failed-login row: the limit is checked before the password is.
    EXPECT_EQ(failedSignIns(), failedBefore) << "the password was not even looked at";

    // One second short of the refill it is still 429. At the refill exactly one attempt returns,
    // the 303 uses it, and the next is 429 again.
    time.setLocalNow(time.localNow().addSecs(WebConsole::SignInRefillSeconds - 1));
    EXPECT_EQ(tryLogin(QStringLiteral("anna"), Good)->status, 429);
    time.setLocalNow(time.localNow().addSecs(1));
    EXPECT_EQ(tryLogin(QStringLiteral("anna"), Good)->status, 303) << "one more attempt after the refill time";
    EXPECT_EQ(tryLogin(QStringLiteral("anna"), Good)->status, 429);
}

TEST(SignInLimiter, EachAddressHasItsOwnBucketAndFullOnesAreForgotten)
{
    // As the checks below show, this limiter allows 3 attempts and refills one every 10 s.
    SignInLimiter limiter(3, 10);
    const QDateTime t0(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.Take(QStringLiteral("10.0.0.1"), t0));
    int retry = 0;
    // Empty at t0, retry reports 10 s. At t0+6 it reports the remaining 4 s.
    EXPECT_FALSE(limiter.Take(QStringLiteral("10.0.0.1"), t0, &retry));
    EXPECT_EQ(retry, 10);
    EXPECT_FALSE(limiter.Take(QStringLiteral("10.0.0.1"), t0.addSecs(6), &retry));
    EXPECT_EQ(retry, 4);
    EXPECT_TRUE(limiter.Take(QStringLiteral("10.0.0.2"), t0)) << "another address is not held up";
    // A time earlier than the last one refills nothing.
    EXPECT_FALSE(limiter.Take(QStringLiteral("10.0.0.1"), t0.addSecs(-3600))) << "a clock set back gives nothing back";
    // At t0+10 one attempt has refilled.
    EXPECT_TRUE(limiter.Take(QStringLiteral("10.0.0.1"), t0.addSecs(10)));

    // Many addresses, each with one attempt: once they are full again they go.
    for (int i = 0; i <= SignInLimiter::PruneAbove; ++i)
        limiter.Take(QStringLiteral("10.1.%1.%2").arg(i / 256).arg(i % 256), t0.addSecs(20));
    // PruneAbove+1 new addresses, each with one attempt taken, push the count past the pruning
    // limit.
    EXPECT_GT(limiter.Remembered(), SignInLimiter::PruneAbove);
    // By t0+60 those addresses have refilled to full, so this Take forgets them. At most two
    // addresses stay remembered.
    EXPECT_TRUE(limiter.Take(QStringLiteral("10.9.9.9"), t0.addSecs(60)));
    EXPECT_LE(limiter.Remembered(), 2) << "only the addresses still short of attempts";
}

} // namespace
} // namespace cvx::test
