// Alarms as the engine records them: a row per activation, its clear, its
// acknowledgement; and an active alarm that stays the same alarm through a settings
// reload, a reconnect and a restart, on both engines and on virtual time.

#include "event_database_fixture.h"
#include "events/alarm_book.h"
#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "store/db_check.h"
#include "store_fixture.h"

using namespace cvx;
using namespace cvx::test;

namespace {

// Fixture with one event on sensor 1 already in the database before the engine opens, so every
// test starts with that event loaded and ready to fire, on each database engine the suite is
// instantiated with.
class Alarms : public EventDatabaseTest {
protected:
    void SetUp() override
    {
        EventDatabaseTest::SetUp();
        // A fatal failure in the base SetUp leaves no database to insert into, so the rest of the
        // setup is skipped.
        if (HasFatalFailure())
            return;
        // Two thresholds for measure type 1 (30 as threshold 1, 25 as threshold 2), three tasks
        // (the marker program, relay 20, the closing program) and one event on sensor 1. The event
        // runs tasks 1 and 2 on activation and task 3 on the clear, with a limit of one activation
        // in 60 minutes. The tests activate it with readings above 30 and clear it with 24.
        db->exec("INSERT INTO Threshold (Measure_type_code, Threshold_value, Threshold_type_code) VALUES (1, 30, 1);"
                 "INSERT INTO Threshold (Measure_type_code, Threshold_value, Threshold_type_code) VALUES (1, 25, 2);"
                 "INSERT INTO Task (Task_name, Task_type_code, exec_cmd) VALUES ('Jelez', 12, '/bin/marker');"
                 "INSERT INTO Task (Task_name, Task_type_code, Relay_list) VALUES ('Hűtés', 6, '20');"
                 "INSERT INTO Task (Task_name, Task_type_code, exec_cmd) VALUES ('Vége', 12, '/bin/closing');"
                 "INSERT INTO Event (Event_name, Event_is_used, Condition_type_code, Condition_type_code2, Threshold_id, "
                 "Threshold_id2, Sensor_list, Sensor_list2, Task_list, Task_list2, Limit_enabled, EvLimit, "
                 "Limit_interval, Sustain, Sustain2) VALUES ('Szerverterem', 1, 1, 1, 1, 2, '1', '1', '1,2', '3', 1, 1, 60, 0, 0);");
        // The installation had its event before it was upgraded to alarms.
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        // Probes are added only after the connection is open, and ReloadEvents runs last so the
        // event is bound to the sensor and the relay that now exist.
        open();
        iface = &addInterface(100, false);
        sensor = &addSensor(1);
        relay = &addRelay(20, *iface);
        engine->ReloadEvents();
        ASSERT_EQ(engine->Events.size(), 1u);
    }
    // The single event of the fixture; only valid while Events is not empty.
    TEvent& event() { return *engine->Events.front(); }
    // A new table object over the main connection on each call, so every check reads what the
    // database holds at that moment.
    AlarmTable alarms() { return AlarmTable(dm->conMainConnection); }
    // Counts the launches of the activation program, which tells whether the activation tasks ran
    // again.
    int markers() const
    {
        int n = 0;
        for (const auto& c : launcher.calls)
            n += c.program == "/bin/marker";
        return n;
    }
    // Counts the launches of the program on the clear's task list.
    int closings() const
    {
        int n = 0;
        for (const auto& c : launcher.calls)
            n += c.program == "/bin/closing";
        return n;
    }

    // Set in SetUp; they stay null if SetUp stopped on a fatal failure.
    TProbe* iface = nullptr;
    TProbe* sensor = nullptr;
    TProbe* relay = nullptr;
};

TEST_P(Alarms, AnActivationIsOneRowItsClearClosesIt)
{
    // 31.5 is above threshold 1 (30), so a single reading activates the event, as Sustain is 0.
    measure(*sensor, mtT, 31.5);
    ASSERT_TRUE(event().Active) << eventLogLines(event()).join("\n").toStdString();
    QList<AlarmRecord> open = alarms().OpenAlarms();
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(open[0].eventId, event().Event_id);
    EXPECT_EQ(open[0].eventName, "Szerverterem");
    EXPECT_EQ(open[0].sensorId, 1);
    EXPECT_EQ(open[0].startValue, 31.5);
    EXPECT_EQ(open[0].state, AlarmState::Active);
    // The start time is the virtual clock's local now, stored as UTC.
    EXPECT_EQ(open[0].started, time.localNow().toUTC());
    // The event existed when CheckDatabase upgraded the schema, so its alarms do not ask for an
    // acknowledgement; an id one higher stands for any event created later.
    EXPECT_FALSE(open[0].needsAck) << "events made before alarms came in do not ask";
    EXPECT_TRUE(alarms().EventNeedsAck(event().Event_id + 1)) << "events made afterwards do";

    // Three virtual minutes before the clearing reading, so the alarm should last 180 seconds.
    advanceMinutes(3);
    // 24 is below threshold 2 (25), which clears the event and, with no acknowledgement needed,
    // closes its alarm at once.
    measure(*sensor, mtT, 24);
    EXPECT_FALSE(event().Active);
    EXPECT_TRUE(alarms().OpenAlarms().isEmpty());
    const std::optional<AlarmRecord> done = alarms().Find(open[0].id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, AlarmState::Closed);
    EXPECT_EQ(done->clearValue, 24);
    EXPECT_EQ(open[0].started.secsTo(done->cleared), 180);
}

// How the events are read again while an alarm is active.
enum class Reload { SettingsSave, Reconnect, Restart };

// Runs the three kinds of reload in turn on one fixture. Each must keep the same open alarm, the
// relay hold and the activation limit, without running the activation tasks again.
TEST_P(Alarms, AnActiveAlarmIsTheSameAlarmAfterAReload)
{
    const struct {
        Reload how;
        const char* name;
    } cases[] = {{Reload::SettingsSave, "settings save"}, {Reload::Reconnect, "reconnect"}, {Reload::Restart, "restart"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh activation window for each case.
        advanceMinutes(120);
        const int markersBefore = markers();
        const int closingsBefore = closings();
        measure(*sensor, mtT, 32);
        ASSERT_TRUE(event().Active);
        ASSERT_EQ(markers(), markersBefore + 1);
        // The engine's own idea of the open alarm, compared after the reload with what it reads
        // back.
        const qint64 alarmId = engine->Alarms().OpenAlarmOf(event().Event_id);
        ASSERT_GT(alarmId, 0);
        // The activation's relay task holds relay 20 under key "1".
        ASSERT_TRUE(relay->RelayLocks.contains("1"));
        advanceMinutes(2);

        switch (c.how) {
        case Reload::SettingsSave: engine->ReloadEvents(); break;
        case Reload::Reconnect:
            engine->FreeAll();
            engine->ReloadEvents();
            break;
        case Reload::Restart:
            // A new process: nothing in memory but what the database kept.
            relay->RelayLocks.clear();
            rebuildEngine(&smtp, &launcher, dm.get());
            engine->ReloadEvents();
            break;
        }

        ASSERT_EQ(engine->Events.size(), 1u);
        EXPECT_TRUE(event().Active);
        // A reload that treated the still-active event as new would launch the marker program a
        // second time.
        EXPECT_EQ(markers(), markersBefore + 1) << "the activation tasks do not run again";
        EXPECT_EQ(engine->Alarms().OpenAlarmOf(event().Event_id), alarmId);
        EXPECT_EQ(alarms().OpenAlarms().size(), 1);
        EXPECT_TRUE(relay->RelayLocks.contains("1")) << "the relay stays held for the alarm";

        // A reading still above 30 keeps the event active and must not count as a new activation.
        measure(*sensor, mtT, 33);
        EXPECT_EQ(markers(), markersBefore + 1);
        // The clear after the reload runs the clear's task once, closes the same alarm and
        // releases the relay.
        measure(*sensor, mtT, 24);
        EXPECT_FALSE(event().Active);
        EXPECT_EQ(closings(), closingsBefore + 1);
        EXPECT_EQ(alarms().Find(alarmId)->state, AlarmState::Closed);
        EXPECT_FALSE(relay->RelayLocks.contains("1"));

        // The limit (one activation an hour) carries on: a new excursion within the hour
        // is refused as it would have been without the reload.
        advanceMinutes(5);
        // Five minutes after the clear is about seven minutes after the activation. With EvLimit 1
        // per 60 minutes this excursion is refused, so the limit must have been carried across the
        // reload.
        measure(*sensor, mtT, 34);
        EXPECT_FALSE(event().Active);
        EXPECT_EQ(markers(), markersBefore + 1);
    }
}

// An event switched off while its alarm is open is not left with an alarm that can never clear.
TEST_P(Alarms, AnOpenAlarmOfAnEventNoLongerUsedIsClosedAtTheReload)
{
    measure(*sensor, mtT, 31);
    const qint64 id = engine->Alarms().OpenAlarmOf(event().Event_id);
    // Switching the event off in the database alone changes nothing until the reload reads it.
    db->exec("UPDATE Event SET Event_is_used = 0");
    engine->ReloadEvents();
    // The event is still in the list after the reload but no longer active; its alarm gets a clear
    // time and is closed.
    EXPECT_FALSE(event().Active);
    EXPECT_EQ(alarms().Find(id)->state, AlarmState::Closed);
    EXPECT_TRUE(alarms().Find(id)->cleared.isValid());
}

// Walks both paths through the states once acknowledgement is required: Active → Acknowledged →
// Closed, and Active → Cleared → Closed. It then checks the three audit rows left behind.
TEST_P(Alarms, AcknowledgementFollowsTheStatesAndIsAudited)
{
    AuditActor anna;
    anna.user = "anna";
    anna.role = "operator";
    anna.channel = AuditChannel::Desktop;
    QString error;
    // Turning on the acknowledgement for the event is itself audited and is the first of the three
    // rows checked at the end.
    ASSERT_TRUE(alarms().SetEventNeedsAck(event().Event_id, event().Event_name, true, anna,
                                          time.localNow().toUTC(), &error))
        << error.toStdString();

    // Acknowledged while active, then cleared: closed.
    measure(*sensor, mtT, 31);
    const qint64 first = engine->Alarms().OpenAlarmOf(event().Event_id);
    EXPECT_TRUE(alarms().Find(first)->needsAck);
    int count = 0;
    // A comment of blanks counts as none, so the call fails and the alarm stays Active.
    EXPECT_FALSE(alarms().Acknowledge({first}, "  ", anna, time.localNow().toUTC(), &count, &error))
        << "a comment is required";
    EXPECT_EQ(alarms().Find(first)->state, AlarmState::Active);
    // The count receives how many alarms changed state, here 1.
    ASSERT_TRUE(alarms().Acknowledge({first}, "A klíma újraindítva", anna, time.localNow().toUTC(), &count, &error))
        << error.toStdString();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(alarms().Find(first)->state, AlarmState::Acknowledged);
    EXPECT_EQ(alarms().Find(first)->ackUser, "anna");
    // Clearing an acknowledged alarm closes it straight away.
    measure(*sensor, mtT, 24);
    EXPECT_EQ(alarms().Find(first)->state, AlarmState::Closed);

    // Cleared before anybody acknowledged it: listed until acknowledged.
    advanceMinutes(120);
    // The first activation was more than an hour ago, so the limit lets this one through.
    measure(*sensor, mtT, 31);
    const qint64 second = engine->Alarms().OpenAlarmOf(event().Event_id);
    measure(*sensor, mtT, 24);
    // Cleared before anyone acknowledged it, so it stays Cleared and listed as unacknowledged.
    EXPECT_EQ(alarms().Find(second)->state, AlarmState::Cleared);
    ASSERT_EQ(alarms().Unacknowledged().size(), 1);
    EXPECT_EQ(alarms().Unacknowledged()[0].id, second);
    // The closed first alarm is passed again; only the cleared one changes, so count is 1 and no
    // audit row is added for the first.
    ASSERT_TRUE(alarms().Acknowledge({first, second}, "Éjszakai ajtónyitás", anna, time.localNow().toUTC(), &count,
                                     &error));
    EXPECT_EQ(count, 1) << "the closed one is left as it was";
    EXPECT_EQ(alarms().Find(second)->state, AlarmState::Closed);
    EXPECT_TRUE(alarms().Unacknowledged().isEmpty());

    QList<AuditRow> rows;
    // Reads the audit from the start, the callback appending each row it is given.
    ASSERT_TRUE(ReadAuditRows(dm->conMainConnection, 0, [&](const AuditRow& r) { rows.append(r); return true; }, &error));
    // Three rows: the Needs_ack change, the acknowledgement while active, and the acknowledgement
    // that moved the second alarm from cleared to closed.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].field, "Needs_ack");
    EXPECT_EQ(rows[1].action, "alarm acknowledged");
    EXPECT_EQ(rows[1].reason, "A klíma újraindítva");
    EXPECT_EQ(rows[1].newValue, "acknowledged");
    EXPECT_EQ(rows[2].objectId, QString::number(second));
    EXPECT_EQ(rows[2].oldValue, "cleared");
    EXPECT_EQ(rows[2].newValue, "closed");
    EXPECT_EQ(rows[2].user, "anna");
}

// Adds a mail server, two mail tasks and a two-step escalation for event 1 to the alarm fixture.
class Escalation : public Alarms {
protected:
    void SetUp() override
    {
        Alarms::SetUp();
        if (HasFatalFailure())
            return;
        // Without a server and sender in the settings the mail tasks would have nowhere to send.
        settings["SMTP_Server"] = "127.0.0.1";
        settings["SMTP_Sender"] = "alarm@corvalux.test";
        // These get task ids 4 and 5 after the fixture's three; the escalation steps refer to them
        // by those ids.
        db->exec("INSERT INTO Task (Task_name, Task_type_code, Message_destination, Message_text) "
                 "VALUES ('Ügyelet', 1, 'ops@corvalux.test', 'Meleg van');"
                 "INSERT INTO Task (Task_name, Task_type_code, Message_destination, Message_text) "
                 "VALUES ('Főnök', 1, 'chief@corvalux.test', 'Nagyon meleg van');");
        QString error;
        // The steps are written inside an audited batch, as a change made from the desktop.
        ASSERT_TRUE(RunAudited(dm->conMainConnection, LocalActor(AuditChannel::Desktop), time.localNow().toUTC(),
                               [&](AuditBatch& b, QString* e) {
                                   // The tests expect step 1 to mail task 4 five minutes after the
                                   // activation and once more four minutes later, and step 2 to
                                   // mail task 5 at 15 minutes.
                                   return EscalationTable::ReplaceSteps(
                                       b, 1, "Szerverterem",
                                       {{1, 1, 5, "4", 4, 1}, {1, 2, 15, "5", 0, 0}}, e);
                               },
                               &error))
            << error.toStdString();
        // Reloaded so the engine picks up the new tasks and steps.
        engine->ReloadEvents();
    }
    // Mails sent so far: recipient and body.
    QStringList mails()
    {
        // Mail is sent asynchronously; waiting up to 10 seconds for the queue to drain keeps the
        // counts from depending on timing.
        EXPECT_TRUE(waitFor([&] { return engine->Mail().outstanding() == 0; }, 10000));
        QStringList out;
        for (const auto& m : smtp.taken())
            out << m.message.recipients.join(",") + ": " + m.message.body;
        return out;
    }
    // An empty text matches every mail, so the default counts all mails to the recipient.
    int mailsTo(const QString& who, const QString& containing = {})
    {
        int n = 0;
        for (const QString& m : mails())
            n += m.startsWith(who) && m.contains(containing);
        return n;
    }
};

TEST_P(Escalation, AnAcknowledgementStopsTheNextStepAndIsToldToThoseNotified)
{
    measure(*sensor, mtT, 32);
    const qint64 alarm = engine->Alarms().OpenAlarmOf(1);
    ASSERT_GT(alarm, 0);
    // 4.9 minutes is just short of step 1's 5 minutes; the next 0.2 takes it to 5.1.
    advanceMinutes(4.9);
    EXPECT_EQ(mailsTo("ops@"), 0) << "not yet";
    advanceMinutes(0.2);
    EXPECT_EQ(mailsTo("ops@"), 1) << "step 1 after 5 minutes";
    EXPECT_EQ(engine->Alarms().LevelOf(alarm), 1);
    // At 9.1 minutes the one repeat, due at 9, has gone.
    advanceMinutes(4);
    EXPECT_EQ(mailsTo("ops@"), 2) << "step 1 once more after 4 minutes";
    // At 13.1 minutes there is still no third mail, as the step repeats only once.
    advanceMinutes(4);
    EXPECT_EQ(mailsTo("ops@"), 2) << "and no more";

    // Acknowledged at 13 minutes from another desk.
    int count = 0;
    QString error;
    AuditActor bob = LocalActor(AuditChannel::ClientInstance);
    bob.user = "bob";
    // Acknowledged from another instance through a separate table object, not through the engine.
    // The engine still has to notice it and tell task 4.
    ASSERT_TRUE(AlarmTable(dm->conMainConnection).Acknowledge({alarm}, "Klíma javítva", bob, time.localNow().toUTC(), &count, &error));
    // A tenth of a minute lets the engine's next tick send the acknowledgement mail.
    advanceMinutes(0.1);
    // The mail carries the comment and the acknowledging user.
    EXPECT_EQ(mailsTo("ops@", "Klíma javítva"), 1) << mails().join("\n").toStdString();
    EXPECT_EQ(mailsTo("ops@", "bob"), 1);

    // At about 18 minutes step 2, due at 15, would have fired had the acknowledgement not stopped
    // it.
    advanceMinutes(5);
    EXPECT_EQ(mailsTo("chief@"), 0) << "step 2 never comes";
    // The all-clear goes only to the tasks the alarm reached, so task 5 gets nothing.
    measure(*sensor, mtT, 24);
    EXPECT_EQ(mailsTo("ops@", "megszűnt"), 1) << "the all-clear to the level reached";
    EXPECT_EQ(mailsTo("chief@"), 0);

    const QList<AlarmNotification> sent = EscalationTable(dm->conMainConnection).Notifications(alarm);
    QStringList kinds;
    for (const AlarmNotification& n : sent)
        kinds << QStringLiteral("%1/%2/%3").arg(n.kind).arg(n.level).arg(n.taskId);
    // Each entry is kind/level/task: the two activation tasks at level 0, task 4's two escalation
    // mails at level 1, then the acknowledgement and the all-clear to task 4.
    EXPECT_EQ(kinds, (QStringList{"activation/0/1", "activation/0/2", "escalation/1/4", "escalation/1/4",
                                  "acknowledged/0/4", "all clear/0/4"}));
}

// Whenever the acknowledgement comes, those the alarm reached hear it once: after the
// clear (the alarm stays listed, waiting), also when the master restarted meanwhile, and
// when it lands between the last tick and the clear (told before the all-clear).
TEST_P(Escalation, AnAcknowledgementOfAClearedAlarmIsToldOnceToThoseNotified)
{
    enum class When { AfterTheClear, AfterTheClearAndARestart, JustBeforeTheClear };
    const struct {
        When when;
        const char* name;
    } cases[] = {{When::AfterTheClear, "after the clear"},
                 {When::AfterTheClearAndARestart, "after the clear and a restart"},
                 {When::JustBeforeTheClear, "between the last tick and the clear"}};
    AuditActor anna = LocalActor(AuditChannel::Desktop);
    anna.user = "anna";
    QString error;
    ASSERT_TRUE(alarms().SetEventNeedsAck(1, "Szerverterem", true, anna, time.localNow().toUTC(), &error))
        << error.toStdString();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        advanceMinutes(120); // a fresh activation window
        const QString comment = QStringLiteral("Ajtó becsukva (%1)").arg(QLatin1String(c.name));
        // Mails from earlier cases are still held, so only those after this index belong to this
        // case.
        const int before = mails().size();
        measure(*sensor, mtT, 32);
        const qint64 alarm = engine->Alarms().OpenAlarmOf(1);
        ASSERT_GT(alarm, 0);
        // 5.1 minutes passes step 1's 5 minutes so task 4 has been reached. The activation tasks
        // here send no mail, so the case's first mail is step 1.
        advanceMinutes(5.1);
        // This case's mails to the on-call engineer, those holding the text.
        const auto toOps = [&](const QString& containing) {
            int n = 0;
            for (const QString& m : mails().mid(before))
                n += m.startsWith("ops@") && m.contains(containing);
            return n;
        };
        ASSERT_EQ(toOps({}), 1) << "step 1";
        int count = 0;
        // Acknowledged while still active, so the clear that follows closes the alarm directly.
        if (c.when == When::JustBeforeTheClear) {
            ASSERT_TRUE(alarms().Acknowledge({alarm}, comment, anna, time.localNow().toUTC(), &count, &error));
        }
        measure(*sensor, mtT, 24);
        if (c.when == When::AfterTheClearAndARestart) {
            // Draining the queue first makes sure the all-clear went out from the engine about to
            // be replaced.
            mails(); // the all-clear has gone before the master stops
            rebuildEngine(&smtp, &launcher, dm.get());
            engine->ReloadEvents();
        }
        // In the two other cases the clear leaves the alarm Cleared; a minute passes to show no
        // acknowledgement mail goes out on its own.
        if (c.when != When::JustBeforeTheClear) {
            EXPECT_EQ(alarms().Find(alarm)->state, AlarmState::Cleared) << "listed until acknowledged";
            advanceMinutes(1);
            EXPECT_EQ(toOps(comment), 0) << "nobody answered yet";
            ASSERT_TRUE(alarms().Acknowledge({alarm}, comment, anna, time.localNow().toUTC(), &count, &error));
        }
        EXPECT_EQ(alarms().Find(alarm)->state, AlarmState::Closed);
        // One tick for the acknowledgement mail, then ten more minutes to show it is not sent a
        // second time.
        advanceMinutes(0.1);
        EXPECT_EQ(toOps(comment), 1) << mails().join("\n").toStdString();
        advanceMinutes(10);
        EXPECT_EQ(toOps(comment), 1) << "once";

        QStringList mine = mails().mid(before);
        // Step 1, the acknowledgement and the all-clear; for the acknowledgement before the clear
        // the order is checked as well.
        EXPECT_EQ(mine.size(), 3) << mine.join("\n").toStdString();
        if (c.when == When::JustBeforeTheClear && mine.size() == 3) {
            EXPECT_TRUE(mine[1].contains(comment)) << "the acknowledgement, then the all-clear";
            EXPECT_TRUE(mine[2].contains("megszűnt"));
        }
        QStringList kinds;
        for (const AlarmNotification& n : EscalationTable(dm->conMainConnection).Notifications(alarm))
            if (n.kind == "acknowledged")
                kinds << QStringLiteral("%1/%2").arg(n.kind).arg(n.taskId);
        // Only one acknowledgement notification is recorded, to task 4, whichever way the case
        // ran.
        EXPECT_EQ(kinds, QStringList{"acknowledged/4"});
    }
}

TEST_P(Escalation, UnansweredItClimbsThroughARestartAndTheAllClearReachesEveryLevel)
{
    measure(*sensor, mtT, 32);
    const qint64 alarm = engine->Alarms().OpenAlarmOf(1);
    // At 7 minutes step 1 has been sent but its repeat, due at 9, has not.
    advanceMinutes(7);
    EXPECT_EQ(mailsTo("ops@"), 1);

    // A restart at 7 minutes: step 1 is not sent again, its repeat comes when due.
    rebuildEngine(&smtp, &launcher, dm.get());
    engine->ReloadEvents();
    ASSERT_EQ(engine->Alarms().OpenAlarmOf(1), alarm);
    EXPECT_EQ(engine->Alarms().LevelOf(alarm), 1);
    advanceMinutes(1);
    // At 8 minutes nothing new; at 9.5 the repeat has come, timed from the original step, not from
    // the restart.
    EXPECT_EQ(mailsTo("ops@"), 1);
    advanceMinutes(1.5);
    EXPECT_EQ(mailsTo("ops@"), 2) << "the repeat at 9 minutes";

    // At 15.5 minutes step 2 reaches task 5.
    advanceMinutes(6);
    EXPECT_EQ(mailsTo("chief@"), 1) << "step 2 after 15 minutes";
    // The all-clear goes to both levels reached.
    measure(*sensor, mtT, 24);
    EXPECT_EQ(mailsTo("ops@", "megszűnt"), 1);
    EXPECT_EQ(mailsTo("chief@", "megszűnt"), 1);
}

// A shelf on the whole event suppresses its mails but not its programs, relays or alarm records.
// When the shelf ends, the mails and the escalation start as for a new activation.
TEST_P(Escalation, AShelvedEventCallsNobodyAndIsRaisedAgainWhenTheShelvingEnds)
{
    // Adding task 4 to the activation list gives the activation a mail of its own to suppress.
    db->exec("UPDATE Event SET Task_list = '1,2,4'");
    engine->ReloadEvents();
    EscalationTable shelf(dm->conMainConnection);
    AuditActor anna = LocalActor(AuditChannel::Desktop);
    anna.user = "anna";
    const QDateTime now = time.localNow().toUTC();
    QString error;
    // Each of these shelvings must be refused with an error: a blank reason, no end, an end
    // already past, and 25 hours, beyond what the settings allow.
    const struct {
        const char* name;
        QDateTime until;
        const char* reason;
    } refused[] = {{"no reason", now.addSecs(1800), "  "},
                   {"open-ended", QDateTime(), "Karbantartás"},
                   {"in the past", now.addSecs(-60), "Karbantartás"},
                   {"longer than the setting allows", now.addSecs(25 * 3600), "Karbantartás"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        error.clear();
        EXPECT_FALSE(shelf.Shelve(1, 0, "Szerverterem", r.until, r.reason, anna, now, nullptr, &error));
        EXPECT_FALSE(error.isEmpty());
    }
    qint64 id = 0;
    // Alarm id 0 shelves the whole event; this shelf lasts 30 minutes.
    ASSERT_TRUE(shelf.Shelve(1, 0, "Szerverterem", now.addSecs(1800), "Karbantartás", anna, now, &id, &error))
        << error.toStdString();
    // A tick so the shelf is in force before the activation.
    advanceMinutes(0.1);

    measure(*sensor, mtT, 32);
    ASSERT_TRUE(event().Active);
    EXPECT_EQ(markers(), 1) << "programs and relays still run";
    EXPECT_TRUE(relay->RelayLocks.contains("1"));
    // At 20 minutes both the activation mail and step 1, due at 5, would have gone without the
    // shelf.
    advanceMinutes(20);
    EXPECT_EQ(mails().size(), 0) << "neither the activation's mail nor the escalation";
    EXPECT_EQ(alarms().OpenAlarms().size(), 1) << "the alarm is recorded all the same";

    // At about 30.1 minutes the shelf has ended and the activation mail is sent, without running
    // the program again.
    advanceMinutes(10);
    EXPECT_EQ(mailsTo("ops@", "Meleg van"), 1) << "raised again when the shelving ended";
    EXPECT_EQ(markers(), 1);
    // Step 1 is timed from the end of the shelf: 5.1 minutes later.
    advanceMinutes(5.1);
    EXPECT_EQ(mailsTo("ops@"), 2) << "the escalation starts over";

    QList<AuditRow> rows;
    ASSERT_TRUE(ReadAuditRows(dm->conMainConnection, 0, [&](const AuditRow& r) { rows.append(r); return true; }, &error));
    // At least one audit row records the shelving with its reason and user.
    int shelving = 0;
    for (const AuditRow& r : rows)
        shelving += r.objectKind == "Alarm_shelf" && r.reason == "Karbantartás" && r.user == "anna";
    EXPECT_GT(shelving, 0);
}

// A shelf on one alarm holds its mails back and raises it again when the shelf ends, unless it
// cleared meanwhile. A shelf on one alarm does not cover the next.
TEST_P(Escalation, AShelvedAlarmIsRaisedAgainWhenItsShelfEndsAndNotOnceItCleared)
{
    db->exec("UPDATE Event SET Task_list = '1,2,4'");
    engine->ReloadEvents();
    AuditActor anna = LocalActor(AuditChannel::Desktop);
    anna.user = "anna";
    QString error;
    measure(*sensor, mtT, 32);
    const qint64 first = engine->Alarms().OpenAlarmOf(1);
    ASSERT_GT(first, 0);
    // The activation mail has gone before the shelf is set, so only what comes later is held back.
    EXPECT_EQ(mailsTo("ops@", "Meleg van"), 1) << "the activation's mail";
    // This alarm only, for ten minutes.
    ASSERT_TRUE(EscalationTable(dm->conMainConnection)
                    .Shelve(1, first, "Szerverterem", time.localNow().toUTC().addSecs(600), "Szerelő úton", anna,
                            time.localNow().toUTC(), nullptr, &error))
        << error.toStdString();
    // At 9.9 minutes step 1, due at 5, is still held by the ten-minute shelf.
    advanceMinutes(9.9);
    EXPECT_EQ(mailsTo("ops@"), 1) << "step 1 at 5 minutes waits on the shelf";
    // At 10.1 minutes the shelf has ended and the activation mail is sent again.
    advanceMinutes(0.2);
    EXPECT_EQ(mailsTo("ops@", "Meleg van"), 2) << "raised again when its shelf ended";
    EXPECT_EQ(markers(), 1) << "programs and relays ran once";
    // Step 1 follows five minutes after the shelf's end, at 15.1.
    advanceMinutes(5);
    EXPECT_EQ(mailsTo("ops@"), 3) << "the escalation starts over";
    measure(*sensor, mtT, 24);
    // The count after the first alarm's all-clear, against which the second alarm is measured.
    const int afterFirst = int(mails().size());

    // The next alarm, shelved and cleared on the shelf: nothing is raised when it ends.
    advanceMinutes(120);
    measure(*sensor, mtT, 32);
    const qint64 second = engine->Alarms().OpenAlarmOf(1);
    ASSERT_NE(second, first);
    // The second alarm gets its activation mail although the first alarm's shelf was in the
    // database.
    EXPECT_EQ(int(mails().size()), afterFirst + 1) << "a shelf of another alarm does not cover it";
    ASSERT_TRUE(EscalationTable(dm->conMainConnection)
                    .Shelve(1, second, "Szerverterem", time.localNow().toUTC().addSecs(1800), "Szerelő úton", anna,
                            time.localNow().toUTC(), nullptr, &error))
        << error.toStdString();
    // Cleared three minutes into a 30-minute shelf; 40 minutes later the shelf has long ended and
    // nothing more is sent.
    advanceMinutes(3);
    measure(*sensor, mtT, 24);
    EXPECT_TRUE(alarms().Find(second)->cleared.isValid());
    advanceMinutes(40);
    EXPECT_EQ(int(mails().size()), afterFirst + 1) << mails().join("\n").toStdString();
}

// The shelves listed for alarm 17 of event 1 are its own and event 1's whole-event ones. Another
// alarm's shelf and another event's shelf are left out.
TEST_P(Escalation, AnAlarmsShelvesAreItsOwnAndItsEventsWholeOnesNotOthers)
{
    EscalationTable shelf(dm->conMainConnection);
    AuditActor anna = LocalActor(AuditChannel::Desktop);
    anna.user = "anna";
    const QDateTime now = time.localNow().toUTC();
    QString error;
    qint64 own = 0, whole = 0;
    ASSERT_TRUE(shelf.Shelve(1, 17, "Szerverterem", now.addSecs(600), "Saját", anna, now, &own, &error)) << error.toStdString();
    // The whole-event shelf starts a minute after the alarm's own, and is listed after it.
    ASSERT_TRUE(shelf.Shelve(1, 0, "Szerverterem", now.addSecs(900), "Egész", anna, now.addSecs(60), &whole, &error));
    ASSERT_TRUE(shelf.Shelve(1, 18, "Szerverterem", now.addSecs(600), "Másik riasztás", anna, now, nullptr, &error));
    ASSERT_TRUE(shelf.Shelve(2, 0, "Pince", now.addSecs(600), "Másik esemény", anna, now, nullptr, &error));
    // Unshelving two minutes in keeps the shelf but records when it ended.
    ASSERT_TRUE(shelf.Unshelve(own, anna, now.addSecs(120), &error)) << error.toStdString();
    const QList<AlarmShelf> shelves = shelf.ShelvesOf(1, 17, now, QDateTime(), &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // Two of the four shelves: the own one and the whole-event one.
    ASSERT_EQ(shelves.size(), 2);
    EXPECT_EQ(shelves[0].id, own);
    EXPECT_EQ(shelves[0].reason, "Saját");
    EXPECT_EQ(shelves[0].user, "anna");
    EXPECT_EQ(shelves[0].from, now);
    EXPECT_EQ(shelves[0].until, now.addSecs(600));
    EXPECT_EQ(shelves[0].ended, now.addSecs(120)) << "taken down early, and it says when";
    EXPECT_EQ(shelves[1].id, whole);
    EXPECT_EQ(shelves[1].alarmId, 0);
    EXPECT_FALSE(shelves[1].ended.isValid());
}

// Both fixtures run on the local file and on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Engines, Escalation, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         EngineParamName);

INSTANTIATE_TEST_SUITE_P(Engines, Alarms, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         EngineParamName);

} // namespace
