// Late measurements (logger records downloaded after the master was away) judged as if
// they had arrived in time: a retrospective alarm with the records' own times, told once,
// never twice for the same records, and the event's live state left alone. And the
// outcome of every notification an alarm sends, on both engines and on virtual time.

#include "event_database_fixture.h"
#include "events/alarm_book.h"
#include "events/retro_alarms.h"
#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "platform/smtp_client.h"
#include "shell/conventions.h"
#include "smtp_capture.h"
#include "store/db_check.h"
#include "store_fixture.h"

using namespace cvx;
using namespace cvx::test;

namespace {

class RetroAlarms : public EventDatabaseTest {
protected:
    void SetUp() override
    {
        EventDatabaseTest::SetUp();
        // A fatal failure in the base SetUp stops here, before any rows are inserted.
        if (HasFatalFailure())
            return;
        settings["SMTP_Server"] = "127.0.0.1";
        settings["SMTP_Sender"] = "alarm@corvalux.test";
        // Above 30 for 2 minutes raises it, 25 or below clears it; once an hour at most.
        db->exec("INSERT INTO Threshold (Measure_type_code, Threshold_value, Threshold_type_code) VALUES (1, 30, 1);"
                 "INSERT INTO Threshold (Measure_type_code, Threshold_value, Threshold_type_code) VALUES (1, 25, 2);"
                 "INSERT INTO Task (Task_name, Task_type_code, exec_cmd) VALUES ('Jelez', 12, '/bin/marker');"
                 "INSERT INTO Task (Task_name, Task_type_code, Message_destination, Message_text) "
                 "VALUES ('Ügyelet', 1, 'ops@corvalux.test', 'Meleg van');"
                 "INSERT INTO Event (Event_name, Event_is_used, Condition_type_code, Condition_type_code2, Threshold_id, "
                 "Threshold_id2, Sensor_list, Sensor_list2, Task_list, Task_list2, Limit_enabled, EvLimit, "
                 "Limit_interval, Sustain, Sustain2) VALUES ('Hűtőkamra', 1, 1, 1, 1, 2, '1', '1', '1,2', '', 1, 1, 60, 2, 0);");
        // The seeded database must pass CheckDatabase before the data module connects to it.
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        open();
        // The logger is an interface with no link, so its records arrive only through download().
        logger = &addInterface(100, false);
        sensor = &addSensor(1, stTempHumidity, logger);
        engine->ReloadEvents();
        // ReloadEvents reads the seeded event from the database, and exactly one must load.
        ASSERT_EQ(engine->Events.size(), 1u);
    }
    TEvent& event() { return *engine->Events.front(); }
    AlarmTable alarms() { return AlarmTable(dm->conMainConnection); }
    EscalationTable notifications() { return EscalationTable(dm->conMainConnection); }

    // A logger's records of the sensor, one a minute from `from`, handed over late.
    void download(const QDateTime& from, const QList<double>& values, bool complete = true)
    {
        // Each value becomes the current one and is judged at its own record time: value i at from
        // plus i minutes.
        for (int i = 0; i < values.size(); ++i) {
            setValue(*sensor, mtT, values[i]);
            engine->EvaluateLate(*sensor, from.addSecs(60 * i));
        }
        // The first test checks that a download that calls this leaves no time line behind for the
        // logger.
        if (complete)
            engine->LateRecordsEnded(*logger);
    }
    QStringList mails()
    {
        // Waits for every mail to settle first. Each entry is "recipients: body" for every message
        // sent so far.
        EXPECT_TRUE(waitFor([&] { return engine->Mail().outstanding() == 0; }, 10000));
        QStringList out;
        for (const auto& m : smtp.taken())
            out << m.message.recipients.join(",") + ": " + m.message.body;
        return out;
    }
    int markers() const
    {
        // Counts launches of /bin/marker, the program of task 1.
        int n = 0;
        for (const auto& c : launcher.calls)
            n += c.program == "/bin/marker";
        return n;
    }
    // Null bounds on both sides are used here to fetch every alarm row.
    QList<AlarmRecord> all() { return alarms().Between(QDateTime(), QDateTime()); }

    TProbe* logger = nullptr;
    TProbe* sensor = nullptr;
};

// Three hours ago the cold room warmed up for a while; nobody heard it then.
const QList<double> Excursion = {4, 5, 31, 32, 33, 34, 33, 26, 24, 5, 4};

TEST_P(RetroAlarms, ALateExcursionIsOneRetrospectiveAlarmWithTheRecordsTimesToldOnce)
{
    const QDateTime from = time.localNow().addSecs(-3 * 3600);
    const EventRuntime before = event().SaveRuntime();
    download(from, Excursion);

    const QList<AlarmRecord> rows = all();
    ASSERT_EQ(rows.size(), 1);
    const AlarmRecord& a = rows[0];
    EXPECT_TRUE(a.retrospective);
    EXPECT_EQ(a.eventId, event().Event_id);
    EXPECT_EQ(a.sensorId, 1);
    // Above 30 from minute 2 and held for 2 minutes, the alarm starts at minute 4 with 33. The 26
    // at minute 7 is still above 25, and the 24 at minute 8 clears it.
    EXPECT_EQ(a.started, from.addSecs(4 * 60).toUTC()) << "above 30 from minute 2, sustained 2 minutes";
    EXPECT_EQ(a.startValue, 33);
    EXPECT_EQ(a.cleared, from.addSecs(8 * 60).toUTC()) << "24 at minute 8 clears it";
    EXPECT_EQ(a.clearValue, 24);
    EXPECT_EQ(a.state, AlarmState::Closed);

    const QStringList sent = mails();
    ASSERT_EQ(sent.size(), 1) << sent.join("\n").toStdString();
    EXPECT_TRUE(sent[0].startsWith("ops@corvalux.test: Utólagos riasztás")) << sent[0].toStdString();
    EXPECT_TRUE(sent[0].contains("Hűtőkamra"));
    EXPECT_TRUE(sent[0].contains(FormatDateTimeText(from.addSecs(4 * 60))));
    EXPECT_EQ(markers(), 0) << "a program is not started for an alarm that is over";
    // A single notification, for task 2 only: task 1 never ran for this alarm.
    const QList<AlarmNotification> told = notifications().Notifications(a.id);
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told[0].kind, "retrospective");
    EXPECT_EQ(told[0].taskId, 2);
    EXPECT_EQ(told[0].outcome, NotificationAccepted);

    // The live state is as it was: not active, nothing pending, the limit untouched.
    const EventRuntime after = event().SaveRuntime();
    EXPECT_FALSE(event().Active);
    EXPECT_EQ(after.activationCount, before.activationCount);
    EXPECT_EQ(after.pending, before.pending);
    EXPECT_EQ(after.everActivated, before.everActivated);
    EXPECT_EQ(engine->Alarms().OpenAlarmOf(event().Event_id), 0);
    EXPECT_EQ(engine->Late().Lines(), 0u) << "a complete download leaves no time line behind";

    // The same records downloaded again (the pointer was lost): nothing new.
    download(from, Excursion);
    // Neither a second alarm row nor a second mail.
    EXPECT_EQ(all().size(), 1);
    EXPECT_EQ(mails().size(), 1);

    // The late alarm took nothing from the live limit: an excursion now raises at once.
    measure(*sensor, mtT, 31);
    // Two minutes above 30 on the live path raise the event now, run the marker and add a second
    // alarm row.
    advanceMinutes(2);
    measure(*sensor, mtT, 31);
    EXPECT_TRUE(event().Active);
    EXPECT_EQ(markers(), 1);
    EXPECT_EQ(all().size(), 2);
}

TEST_P(RetroAlarms, WhatTheLateRecordsShowDecidesTheAlarm)
{
    // In the spike case, values above 30 last only from minute 1 to minute 2, short of the 2
    // minutes needed. In the double case, the first excursion raises at minute 3 and clears at 4;
    // the second would raise at 7, but the limit of one per hour stops it. In the warm case, the
    // alarm raises at minute 3 and ends at minute 5, the last record.
    const struct {
        const char* name;
        QList<double> values;
        bool notify;          // the event's choice
        int alarms;
        int mails;
        int clearedAtMinute;  // of the one alarm, -1: none
    } cases[] = {
        {"a short spike does not sustain", {4, 31, 32, 20, 4}, true, 0, 0, -1},
        {"record only", Excursion, false, 1, 0, 8},
        {"two excursions within the hour: the limit lets one through", {4, 31, 31, 31, 20, 31, 31, 31, 20}, true, 1, 1, 4},
        {"still warm at the last record: it ends there", {4, 31, 32, 33, 34, 35}, true, 1, 1, 5},
    };
    AuditActor anna = LocalActor(AuditChannel::Desktop);
    anna.user = "anna";
    QString error;
    // needs-ack is switched on once, so the end of the test can show that changing the other
    // switch left it alone.
    ASSERT_TRUE(alarms().SetEventNeedsAck(event().Event_id, event().Event_name, true, anna, time.localNow().toUTC(), &error))
        << error.toStdString();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The notify choice is written before each case as true, false, true, true. Only the
        // switch to false and back is a change, which matches the two audit rows checked at the
        // end.
        ASSERT_TRUE(alarms().SetEventNotifiesRetrospective(event().Event_id, event().Event_name, c.notify, anna,
                                                           time.localNow().toUTC(), &error))
            << error.toStdString();
        EXPECT_EQ(alarms().EventNotifiesRetrospective(event().Event_id), c.notify);
        // Each case a day further back, so that none covers another.
        const QDateTime from = time.localNow().addDays(-1 - n++);
        // Counts are compared as differences, because earlier cases leave their rows and mails
        // behind.
        const int alarmsBefore = all().size();
        const int mailsBefore = mails().size();
        download(from, c.values);
        const QList<AlarmRecord> rows = all();
        ASSERT_EQ(rows.size(), alarmsBefore + c.alarms);
        EXPECT_EQ(mails().size(), mailsBefore + c.mails);
        if (c.clearedAtMinute >= 0) {
            // Only this case's hour is read; the other cases' alarms lie on other days.
            const QList<AlarmRecord> mine = alarms().Between(from.toUTC(), from.addSecs(3600).toUTC());
            ASSERT_EQ(mine.size(), 1);
            EXPECT_TRUE(mine[0].retrospective);
            EXPECT_EQ(mine[0].cleared, from.addSecs(60 * c.clearedAtMinute).toUTC());
        }
    }
    EXPECT_TRUE(alarms().EventNeedsAck(event().Event_id)) << "the other switch kept its value";
    QList<AuditRow> changed;
    // The callback keeps only Retro_notify rows and returns true to keep reading.
    ASSERT_TRUE(ReadAuditRows(
        dm->conMainConnection, 0,
        [&](const AuditRow& r) {
            if (r.field == "Retro_notify")
                changed.append(r);
            return true;
        },
        &error));
    ASSERT_EQ(changed.size(), 2) << "each change of the choice is audited (off, on again)";
    // The first change's old value equals the second change's new value: off, then on again.
    EXPECT_EQ(changed[0].oldValue, changed[1].newValue);
    EXPECT_NE(changed[0].oldValue, changed[0].newValue);
    EXPECT_EQ(changed[0].user, "anna");
}

TEST_P(RetroAlarms, AnExcursionALiveAlarmCoveredMakesNoSecondAlarmAndTheLiveAlarmGoesOn)
{
    measure(*sensor, mtT, 31);
    advanceMinutes(2);
    measure(*sensor, mtT, 32);
    ASSERT_TRUE(event().Active);
    const qint64 live = engine->Alarms().OpenAlarmOf(event().Event_id);
    ASSERT_GT(live, 0);
    const EventRuntime before = event().SaveRuntime();
    advanceMinutes(30);

    // Records of the same half hour arrive late (the logger was out of step): covered.
    download(time.localNow().addSecs(-20 * 60), Excursion);
    // Records from 20 minutes ago fall within the open live alarm, so no row is added.
    EXPECT_EQ(all().size(), 1);
    // Records of the morning: a retrospective alarm of its own.
    download(time.localNow().addSecs(-5 * 3600), Excursion);
    // Records from five hours back lie before the live alarm began, so they get an alarm of their
    // own.
    EXPECT_EQ(all().size(), 2);

    const EventRuntime after = event().SaveRuntime();
    EXPECT_TRUE(event().Active);
    EXPECT_EQ(engine->Alarms().OpenAlarmOf(event().Event_id), live);
    EXPECT_EQ(after.activationCount, before.activationCount);
    // lastActivationTick is unchanged as well, so the late records touched none of the live
    // counters.
    EXPECT_EQ(after.lastActivationTick, before.lastActivationTick);
    EXPECT_EQ(markers(), 1);
    // 24 is at or below the clearing threshold of 25.
    measure(*sensor, mtT, 24);
    EXPECT_FALSE(event().Active) << "the live alarm clears as it would have";
    EXPECT_EQ(alarms().Find(live)->state, AlarmState::Closed);
}

TEST_P(RetroAlarms, EveryNotificationOfAnAlarmRecordsItsOutcome)
{
    const struct {
        const char* name;
        bool serverAccepts;
        QString mailOutcome;
    } cases[] = {{"accepted", true, NotificationAccepted}, {"refused", false, NotificationRefused}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two hours between cases keep the one-per-hour limit from blocking the second activation.
        advanceMinutes(120);
        // The fake's preset result decides which outcome the mail notification records.
        smtp.result = SmtpResult{c.serverAccepts, c.serverAccepts ? QString() : QStringLiteral("550 no such user")};
        measure(*sensor, mtT, 31);
        advanceMinutes(2);
        measure(*sensor, mtT, 31);
        const qint64 alarm = engine->Alarms().OpenAlarmOf(event().Event_id);
        ASSERT_GT(alarm, 0);
        // Called only for its wait on outstanding mail; the list it returns is not used.
        mails();
        // The mail's outcome is written after the send ends, so the test waits for the second
        // notification to carry one.
        ASSERT_TRUE(waitFor(
            [&] {
                const QList<AlarmNotification> n = notifications().Notifications(alarm);
                return n.size() == 2 && !n[1].outcome.isEmpty();
            },
            10000));
        const QList<AlarmNotification> n = notifications().Notifications(alarm);
        // Notifications follow task order: the marker command first, whose outcome names the
        // program, then the mail.
        EXPECT_EQ(n[0].kind, "activation");
        EXPECT_EQ(n[0].taskId, 1);
        EXPECT_TRUE(n[0].outcome.contains("/bin/marker")) << n[0].outcome.toStdString();
        EXPECT_EQ(n[1].taskId, 2);
        EXPECT_EQ(n[1].outcome, c.mailOutcome);
        // 20 clears the alarm, so the next case starts from an inactive event.
        measure(*sensor, mtT, 20);
        ASSERT_FALSE(event().Active);
    }
}

// The same through the real mail client and a real mail server.
class RetroAlarmsRealMail : public RetroAlarms {
protected:
    // The engine is rebuilt over a real SMTP client and the same data module, and ReloadEvents
    // runs again for the new engine.
    void SetUp() override
    {
        RetroAlarms::SetUp();
        if (HasFatalFailure())
            return;
        curl = createCurlSmtpClient();
        rebuildEngine(curl.get(), &launcher, dm.get());
        engine->Mail().setServerTimeoutMs(1000);
        engine->ReloadEvents();
    }
    std::unique_ptr<SmtpClient> curl;
};

TEST_P(RetroAlarmsRealMail, TheMailSaysItIsRetrospectiveAndWhatBecameOfItIsRecorded)
{
    const struct {
        const char* name;
        QStringList serverArgs;
        QString outcome;
        int messages;
    } cases[] = {{"accepted", {}, NotificationAccepted, 1}, {"refused", {"--refuse"}, NotificationRefused, 0}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpCapture server;
        const int port = server.start(c.serverArgs);
        ASSERT_GT(port, 0);
        settings["SMTP_Port"] = QString::number(port);
        // Each case lies a day further back, so their hours do not overlap.
        const QDateTime from = time.localNow().addDays(-1 - n++);
        download(from, Excursion);
        const QList<AlarmRecord> mine = alarms().Between(from.toUTC(), from.addSecs(3600).toUTC());
        ASSERT_EQ(mine.size(), 1);
        EXPECT_TRUE(mine[0].retrospective);
        ASSERT_TRUE(waitFor([&] { return engine->Mail().outstanding() == 0; }, 30000));
        // The outcome is filled in once the mail ends, so the test waits for it instead of reading
        // it once.
        ASSERT_TRUE(waitFor(
            [&] {
                const QList<AlarmNotification> told = notifications().Notifications(mine[0].id);
                return told.size() == 1 && !told[0].outcome.isEmpty();
            },
            10000));
        EXPECT_EQ(notifications().Notifications(mine[0].id)[0].outcome, c.outcome);
        const auto msgs = server.messages();
        // A refusing server keeps no message.
        ASSERT_EQ(int(msgs.size()), c.messages);
        if (c.messages) {
            const QString body = msgs[0]["body"].toString();
            // The body opens with the heading and the event name, and contains the start time at
            // minute 4 of the records.
            EXPECT_TRUE(body.startsWith(QStringLiteral("Utólagos riasztás: \"Hűtőkamra\""))) << body.toStdString();
            EXPECT_TRUE(body.contains(FormatDateTimeText(from.addSecs(4 * 60)))) << body.toStdString();
            EXPECT_TRUE(msgs[0]["subject"].toString().contains("Utolagos riasztas")) << "the subject says so too";
        }
    }
}

TEST_P(RetroAlarmsRealMail, AnAlarmsMailLinksToItsPageInTheWebConsoleOnceItsAddressIsSet)
{
    const struct {
        const char* name;
        QString url;
        QString expected;   // the base the link starts with; empty: no link
    } cases[] = {{"no address", QString(), QString()},
                 {"an address", QStringLiteral("https://monitor.example:8443"), QStringLiteral("https://monitor.example:8443")},
                 {"an address ending in a slash", QStringLiteral(" https://monitor.example/console/ "),
                  QStringLiteral("https://monitor.example/console")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpCapture server;
        const int port = server.start({});
        ASSERT_GT(port, 0);
        settings["SMTP_Port"] = QString::number(port);
        settings["WebConsoleUrl"] = c.url;
        // A live excursion: above 30 for two minutes.
        advanceMinutes(61);
        measure(*sensor, mtT, 31);
        advanceMinutes(2);
        measure(*sensor, mtT, 31);
        ASSERT_TRUE(event().Active);
        const qint64 alarm = engine->Alarms().OpenAlarmOf(event().Event_id);
        ASSERT_GT(alarm, 0);
        ASSERT_TRUE(waitFor([&] { return engine->Mail().outstanding() == 0 && server.messages().size() == 1; }, 30000));
        const auto msgs = server.messages();
        const QString body = msgs[0]["body"].toString();
        // The expected link is built with the msgAlarmLink template from the base without spaces
        // or a trailing slash, followed by /alarms/ and the alarm id.
        const QString link = Fmt("msgAlarmLink", c.expected + QStringLiteral("/alarms/") + QString::number(alarm));
        EXPECT_TRUE(body.contains(QStringLiteral("Meleg van"))) << body.toStdString();
        if (c.expected.isEmpty()) {
            EXPECT_FALSE(body.contains(QStringLiteral("/alarms/"))) << body.toStdString();
        } else {
            // The link has to be the last text of the body.
            EXPECT_TRUE(body.trimmed().endsWith(link)) << body.toStdString();
        }
        EXPECT_FALSE(msgs[0]["subject"].toString().contains(QStringLiteral("/alarms/"))) << "the subject stays the message's";
        // The alarm is cleared so the next case can open a new one.
        measure(*sensor, mtT, 20);
        ASSERT_FALSE(event().Active);
    }
}

// Each suite runs once per engine, with test names from EngineParamName.
INSTANTIATE_TEST_SUITE_P(Engines, RetroAlarmsRealMail, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         EngineParamName);

INSTANTIATE_TEST_SUITE_P(Engines, RetroAlarms, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         EngineParamName);

} // namespace
