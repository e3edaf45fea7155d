// An alarm that nobody answers climbs its escalation steps in a whole recording master:
// the shell's start sequence and the program's wiring in this process on virtual time,
// against the simulator (a rack sensor and the GSM device), a real mail server and a
// real database. Minutes pass on virtual time; only the real I/O (polls, SMS, mails) takes
// real time. A separate master process cannot be used here: its timers run on the wall
// clock, and a test would wait a quarter of an hour for the second step.
#include "../store/store_test_support.h"

#include "app/app_wiring.h"
#include "app/shell_controller.h"
#include "events/alarm_book.h"
#include "events/event_engine.h"
#include "events/mail_sender.h"
#include "events/watchdog.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "installation_rows.h"
#include "link_wait.h"
#include "smtp_capture.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// The simulator scenario has two VBT interfaces with port 0, so the tests read the actual ports
// with sim.port("room") and sim.port("gsmbox"). The rack at address 5 starts at T 21.5, below the
// 30 raise threshold, so no alarm exists until raise(). The GSM device at address 249 writes the
// texts it sends into sms.jsonl, which sms() reads.
const char* kScenario = R"({
  "name": "escalation",
  "interfaces": [
    {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
      {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}}]},
    {"name": "gsmbox", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
      {"name": "gsm", "kind": "watchdog", "address": 249, "checkInterval": 60, "failures": 3,
       "enabled": false, "smsFile": "sms.jsonl"}]}
  ]})";

// The three destinations fill %1, %2 and %3 of the Task rows. Task 1 reaches the desk, task 2 the
// on-call engineer and task 3 the manager, so mails() and sms() show which task reached whom.
const QString DeskMail = QStringLiteral("desk@corvalux.test");       // the event's own e-mail
const QString OnCallMail = QStringLiteral("oncall@corvalux.test");   // escalation step 1
const QString ManagerPhone = QStringLiteral("+36301234567");         // escalation step 2

// SetUp builds a whole recording master for each engine: the simulator, the mail capture, the
// database rows, the ini file, then the shell and its wiring on virtual time.
class AlarmEscalationEndToEnd : public ::testing::TestWithParam<DbEngine> {
protected:
    void SetUp() override
    {
        CVX_REQUIRE_ENGINE(GetParam());
        // The shell state and the warning panel live for the whole process, so they are reset here
        // and again in TearDown. Without this, one test's state would carry into the next.
        resetShellState();
        warningPanel().reset();
        // The expected texts ("megszűnt", "Meleg van: 31,50") are the Hungarian ones, so the
        // catalogue is chosen before anything renders a message.
        Catalogue::instance().select(Catalogue::Hungarian);
        qputenv("CORVALUX_LOCK_DIR", locks.path().toUtf8());
        // The simulator and the SMTP capture must be running before the rows are written, because
        // their ports go into the Interface row and the SMTP and SMS settings.
        ASSERT_TRUE(sim.start(kScenario)) << sim.stderrText().toStdString();
        const int smtpPort = mail.start();
        ASSERT_GT(smtpPort, 0) << "python3-aiosmtpd is needed";

        db = std::make_unique<TestDatabase>(GetParam());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        // Above 30 °C raises it, 25 °C or below clears it. Step 1 mails the on-call engineer
        // after 5 minutes, step 2 texts the manager through the GSM device after 15.
        db->exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port("room"), .pollMs = 2000}),
                       Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4, .samplingMs = 2000}),
                       Setting("SMTP_Server", "127.0.0.1"), Setting("SMTP_Port", QString::number(smtpPort)),
                       Setting("SMTP_Sender", "corvalux@corvalux.test"), Setting("Use_SMSHw", "-1"),
                       Setting("WatchdogType", "2"), Setting("SMSTcpHost", "127.0.0.1"),
                       Setting("SMSTcpPort", QString::number(sim.port("gsmbox"))), Setting("SMSTcpAddr", "249")}));
        // Task type 1 mails and type 2 texts, as the assertions below show. Event 1 raises on
        // threshold 1 and clears on threshold 2, both for sensor 1, with no sustain. Its
        // activation list runs task 1, and its closing list is empty. Message_text '%f' is the
        // measured value: 31.5 arrives as "Meleg van: 31,50". .arg replaces only %1 to %3, so %f
        // survives for the engine.
        db->exec(QStringLiteral(
                     "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) "
                     "VALUES (1, 1, 30, 1);"
                     "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) "
                     "VALUES (2, 1, 25, 2);"
                     "INSERT INTO Task (Task_id, Task_name, Task_type_code, Relay_list, Event_list, "
                     "Message_destination, Message_text) VALUES (1, 'Ügyelet', 1, '', '', '%1', 'Meleg van: %f');"
                     "INSERT INTO Task (Task_id, Task_name, Task_type_code, Relay_list, Event_list, "
                     "Message_destination, Message_text) VALUES (2, 'Készenlét', 1, '', '', '%2', 'Senki sem válaszolt');"
                     "INSERT INTO Task (Task_id, Task_name, Task_type_code, Relay_list, Event_list, "
                     "Message_destination, Message_text) VALUES (3, 'Vezető', 2, '', '', '%3', 'Szerverterem forró');"
                     "INSERT INTO Event (Event_id, Event_name, Event_is_used, Condition_type_code, Condition_type_code2, "
                     "Threshold_id, Threshold_id2, Sustain, Sustain2, Sensor_list, Sensor_list2, Task_list, Task_list2, "
                     "Limit_enabled, EvLimit, Limit_interval, Sound_enabled, Limit_time) VALUES "
                     "(1, 'Szerverterem', 1, 1, 1, 1, 2, 0, 0, '1', '1', '1', '', 0, 2, 60, 0, 0)")
                     .arg(DeskMail, OnCallMail, ManagerPhone));
        // The alarm tables, as the start sequence would add them.
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        {
            // The setup connection lives only inside this block, so it is gone before the shell
            // opens its own.
            auto c = db->open(QStringLiteral("conSetup"));
            QString error;
            // The steps are written through an audited batch. Level 1 after 5 minutes runs task
            // list "2" and level 2 after 15 minutes runs "3". secondsToNotification later looks
            // for exactly these level/task pairs.
            ASSERT_TRUE(RunAudited(*c, LocalActor(AuditChannel::Desktop), QDateTime::currentDateTimeUtc(),
                                   [&](AuditBatch& b, QString* e) {
                                       return EscalationTable::ReplaceSteps(
                                           b, 1, "Szerverterem", {{1, 1, 5, "2", 0, 0}, {1, 2, 15, "3", 0, 0}}, e);
                                   },
                                   &error))
                << error.toStdString();
            // Because the event needs an acknowledgement, the first test can acknowledge the alarm
            // and so stop step 2. In the second test a cleared but unanswered alarm stays Cleared
            // rather than Closed.
            ASSERT_TRUE(AlarmTable(*c).SetEventNeedsAck(1, "Szerverterem", true, LocalActor(AuditChannel::Desktop),
                                                        QDateTime::currentDateTimeUtc(), &error))
                << error.toStdString();
        }

        // The ini file in the temporary home points the start sequence at this test database.
        writeFile(home.iniPath(), QStringLiteral("[others]\none_instance_allowed=0\nLANGUAGE_ID=1038\n"
                                                 "[CONNECTION]\nCONNECTION_STRING=%1\n")
                                      .arg(db->connectionString())
                                      .toUtf8());
        shellState().LogFolder = home.path();
        // The shell runs on the virtual clock. The wiring takes a reference to the shell, so it is
        // built after it, and TearDown destroys it first.
        shell = std::make_unique<ShellController>(time, ShellController::Options{{QStringLiteral("corvalux")}, true});
        wiring = std::make_unique<AppWiring>(time, *shell);
        // ProgramEntry and then FormCreate follow the shell's start order. The start sequence
        // itself runs only while pump drives the clock.
        ASSERT_TRUE(shell->ProgramEntry());
        shell->FormCreate();
        ASSERT_TRUE(pump([this] { return shellState().Initialised && shell->Probes().Sensors.size() == 1; }))
            << "the start sequence did not run";
        // Both tests rely on this process being the recording master that runs the events and the
        // escalation.
        ASSERT_TRUE(shellState().MasterMode);
        ASSERT_EQ(wiring->Events().Events.size(), 1u);
        ASSERT_TRUE(pump([this] { return wiring->Watchdog().WatchdogLink() && wiring->Watchdog().WatchdogLink()->Connected(); }))
            << "the GSM device is not connected";
        // The scenario's T of 21.5 appears in RawValues[1] as 2150, so the rack is being polled
        // and its value arrives in hundredths.
        ASSERT_TRUE(pump([this] { return shell->Probes().Sensors.front()->RawValues[1] == 2150; }))
            << "the rack is not measured";
    }
    void TearDown() override
    {
        // Shutdown runs while both objects still exist. The wiring is reset before the shell
        // because it refers to it.
        if (shell)
            shell->Shutdown();
        wiring.reset();
        shell.reset();
        qunsetenv("CORVALUX_LOCK_DIR");
        resetShellState();
        warningPanel().reset();
    }

    EventEngine& engine() { return wiring->Events(); }
    TpSQLConnection& connection() { return shell->DataModule().conMainConnection; }

    // A device or the mail server is being waited for: virtual time follows the wall clock.
    bool onTheLine()
    {
        for (const auto& i : shell->Probes().Interfaces)
            if (waitingOnDevice(i->Link.get()))
                return true;
        WatchdogDevice& wd = wiring->Watchdog();
        return waitingOnDevice(wd.WatchdogPortLink()) || waitingOnDevice(wd.WatchdogClientLink())
            || waitingOnDevice(wd.WatchdogLink()) || engine().Mail().outstanding() > 0;
    }
    // pump returns false when done is not reached within realLimitMs of wall-clock time, and
    // callers assert on that.
    bool pump(const std::function<bool()>& done, int realLimitMs = 30000)
    {
        return pumpVirtualTime(time, [this] { return onTheLine(); }, done, realLimitMs);
    }
    // Runs the master until the alarm is that many minutes old.
    void runUntilMinute(double minute)
    {
        // The deadline counts from startTick, for example minute 5.2 is startTick + 312000 ms. The
        // larger real limit allows for the real I/O along the way.
        const qint64 due = startTick + qint64(minute * 60000);
        ASSERT_TRUE(pump([&] { return time.tickMs() >= due; }, 120000)) << "at minute " << minute;
    }
    void setRack(double t)
    {
        const QStringList out = sim.control(QStringLiteral("set rack T %1").arg(t));
        // The simulator's last reply line must be "ok", or the value was not set.
        ASSERT_TRUE(!out.isEmpty() && out.last() == QStringLiteral("ok")) << out.join('\n').toStdString();
    }

    // Raises the alarm; its id.
    qint64 raise()
    {
        // 31.5 is above the 30 raise threshold. With no sustain, the next measurement opens the
        // alarm.
        setRack(31.5);
        qint64 id = 0;
        // OpenAlarmOf returns 0 while event 1 has no open alarm, so the predicate captures the
        // first positive id. startTick is taken when the test sees the alarm, so minutes are
        // counted from that point.
        EXPECT_TRUE(pump([&] { return (id = engine().Alarms().OpenAlarmOf(1)) > 0; })) << "no alarm";
        startTick = time.tickMs();
        return id;
    }

    // The mails received: recipient, then the body.
    QStringList mails() const
    {
        QStringList out;
        // Only the first recipient is kept. The "who: body" form is what mailsTo matches by
        // prefix.
        for (const QJsonObject& m : mail.messages())
            out << m["rcpt_tos"].toArray().first().toString() + QStringLiteral(": ") + m["body"].toString().trimmed();
        return out;
    }
    int mailsTo(const QString& who, const QString& containing = {}) const
    {
        int n = 0;
        // The bool adds 0 or 1. With the default empty containing, every mail to that recipient
        // counts.
        for (const QString& m : mails())
            n += m.startsWith(who + QStringLiteral(": ")) && m.contains(containing);
        return n;
    }
    // The SMS the GSM device sent: number, then the text.
    QStringList sms() const
    {
        QStringList out;
        QFile f(sim.dir() + QStringLiteral("/sms.jsonl"));
        // No file yet means no SMS has been sent.
        if (!f.open(QIODevice::ReadOnly))
            return out;
        // The file holds one JSON object per line, and blank lines are skipped.
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) {
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                out << o["number"].toString() + QStringLiteral(": ") + o["text"].toString();
            }
        return out;
    }
    QList<AlarmNotification> notifications(qint64 alarm)
    {
        // The notifications are read through the shell's main connection, in the order the store
        // returns them. Both tests compare that order.
        return EscalationTable(connection()).Notifications(alarm);
    }
    // The notifications as kind/level/task, and whether each one's outcome is known.
    QStringList sent(qint64 alarm)
    {
        QStringList out;
        for (const AlarmNotification& n : notifications(alarm))
            out << QStringLiteral("%1/%2/%3").arg(n.kind).arg(n.level).arg(n.taskId);
        return out;
    }
    bool outcomesKnown(qint64 alarm)
    {
        // An empty outcome means the send has not finished, so the final comparisons wait for all
        // outcomes.
        for (const AlarmNotification& n : notifications(alarm))
            if (n.outcome.isEmpty())
                return false;
        return true;
    }
    // Seconds from the start of the alarm to the notification of that level and task.
    qint64 secondsToNotification(qint64 alarm, const QDateTime& started, int level, int task)
    {
        // Only escalation rows count. -1 means that level and task was never notified.
        for (const AlarmNotification& n : notifications(alarm))
            if (n.level == level && n.taskId == task && n.kind == QStringLiteral("escalation"))
                return started.secsTo(n.sent);
        return -1;
    }

    TempHome home;
    QTemporaryDir locks;
    VirtualProcessTime vt;
    // time refers into vt, so vt must be declared before it, and destroyed after it.
    ManualTimeService& time = vt.time();
    CapturedMainLog log;
    VbtsimProcess sim;
    SmtpCapture mail;
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<ShellController> shell;
    std::unique_ptr<AppWiring> wiring;
    qint64 startTick = 0;
};

TEST_P(AlarmEscalationEndToEnd, AnAcknowledgementAtTwelveMinutesStopsStepTwoAndIsMailedToThoseNotified)
{
    const qint64 alarm = raise();
    ASSERT_GT(alarm, 0);
    const QDateTime started = AlarmTable(connection()).Find(alarm)->started;
    // The activation task mails the desk at once, and the 31.5 reading is rendered in the
    // Hungarian format.
    ASSERT_TRUE(pump([&] { return mailsTo(DeskMail) == 1; })) << mails().join('\n').toStdString();
    EXPECT_TRUE(mails()[0].contains("Meleg van: 31,50")) << mails()[0].toStdString();

    // At 4.9 minutes step 1 has not fired. By 5.2 minutes it must have fired.
    runUntilMinute(4.9);
    EXPECT_EQ(mailsTo(OnCallMail), 0) << "not before 5 minutes";
    runUntilMinute(5.2);
    ASSERT_TRUE(pump([&] { return mailsTo(OnCallMail) == 1; })) << mails().join('\n').toStdString();
    EXPECT_EQ(mailsTo(OnCallMail, "Senki sem válaszolt"), 1);
    const qint64 step1 = secondsToNotification(alarm, started, 1, 2);
    EXPECT_GE(step1, 300);
    // Step 1 is due at 300 s. It may come up to one scheduler interval later, plus two seconds of
    // slack.
    EXPECT_LE(step1, 300 + EventEngine::SchedulerIntervalMs / 1000 + 2) << "on the scheduler's next tick";

    // At 12 minutes the operator on duty answers, through the store operation the alarm
    // window uses.
    runUntilMinute(12);
    AuditActor anna = LocalActor(AuditChannel::Desktop);
    anna.user = QStringLiteral("anna");
    int count = 0;
    QString error;
    const QString comment = QStringLiteral("A klíma újraindítva, figyelem");
    // The acknowledgement is stamped with virtual time, so it falls at minute 12 of the alarm.
    ASSERT_TRUE(AlarmTable(connection()).Acknowledge({alarm}, comment, anna, time.localNow().toUTC(), &count, &error))
        << error.toStdString();
    ASSERT_EQ(count, 1);
    // The acknowledgement, with its comment and its author, goes to each task already notified:
    // the desk from activation and the on-call engineer from step 1.
    ASSERT_TRUE(pump([&] { return mailsTo(OnCallMail, comment) == 1 && mailsTo(DeskMail, comment) == 1; }))
        << mails().join('\n').toStdString();
    EXPECT_EQ(mailsTo(OnCallMail, "anna"), 1) << "who answered";

    runUntilMinute(20);
    EXPECT_EQ(secondsToNotification(alarm, started, 2, 3), -1) << "step 2 never comes";
    EXPECT_TRUE(sms().isEmpty()) << sms().join('\n').toStdString();

    // 22 is at or below the 25 clear threshold, so the alarm clears.
    setRack(22);
    ASSERT_TRUE(pump([&] { return engine().Alarms().OpenAlarmOf(1) == 0; }));
    // The all-clear goes to task 2 from the escalation. The event's closing list is empty, so the
    // desk gets no all-clear.
    ASSERT_TRUE(pump([&] { return mailsTo(OnCallMail, "megszűnt") == 1; })) << mails().join('\n').toStdString();
    ASSERT_TRUE(pump([&] { return outcomesKnown(alarm); }));
    // Acknowledged and cleared, the alarm ends Closed. Compare Cleared in the unanswered test.
    EXPECT_EQ(AlarmTable(connection()).Find(alarm)->state, AlarmState::Closed);
    EXPECT_EQ(mailsTo(DeskMail, "megszűnt"), 0) << "the event's own people hear its closing tasks (none here)";
    EXPECT_TRUE(sms().isEmpty());
    EXPECT_EQ(sent(alarm), (QStringList{"activation/0/1", "escalation/1/2", "acknowledged/0/1", "acknowledged/0/2",
                                        "all clear/0/2"}));
    for (const AlarmNotification& n : notifications(alarm))
        EXPECT_EQ(n.outcome, NotificationAccepted) << n.kind.toStdString() << " " << n.taskId;
    // Five mails in total: the activation, step 1, two acknowledgements and the all-clear.
    EXPECT_EQ(mails().size(), 5) << mails().join('\n').toStdString();
}

TEST_P(AlarmEscalationEndToEnd, UnansweredItTextsTheManagerAtFifteenMinutesAndTheAllClearReachesEveryLevel)
{
    const qint64 alarm = raise();
    ASSERT_GT(alarm, 0);
    const QDateTime started = AlarmTable(connection()).Find(alarm)->started;
    runUntilMinute(5.2);
    ASSERT_TRUE(pump([&] { return mailsTo(OnCallMail) == 1; })) << mails().join('\n').toStdString();

    // At 14.9 minutes there is no SMS yet. By 15.2 minutes step 2 must have texted the manager.
    runUntilMinute(14.9);
    EXPECT_TRUE(sms().isEmpty()) << "not before 15 minutes";
    runUntilMinute(15.2);
    ASSERT_TRUE(pump([&] { return sms().size() == 1; })) << sim.stderrText().toStdString();
    EXPECT_TRUE(sms()[0].startsWith(ManagerPhone + ": ")) << sms()[0].toStdString();
    EXPECT_TRUE(sms()[0].contains("Szerverterem forró")) << sms()[0].toStdString();
    const qint64 step2 = secondsToNotification(alarm, started, 2, 3);
    EXPECT_GE(step2, 900);
    EXPECT_LE(step2, 900 + EventEngine::SchedulerIntervalMs / 1000 + 2);
    // Step 1 fires once even though the alarm stays open past it.
    EXPECT_EQ(mailsTo(OnCallMail), 1) << "step 1 does not repeat";

    setRack(22);
    ASSERT_TRUE(pump([&] { return engine().Alarms().OpenAlarmOf(1) == 0; }));
    // The all-clear reaches every level notified: a mail to the on-call engineer and a second SMS
    // to the manager.
    ASSERT_TRUE(pump([&] { return mailsTo(OnCallMail, "megszűnt") == 1 && sms().size() == 2; }))
        << mails().join('\n').toStdString() << "\n" << sms().join('\n').toStdString();
    EXPECT_TRUE(sms()[1].startsWith(ManagerPhone + ": ")) << sms()[1].toStdString();
    EXPECT_TRUE(sms()[1].contains("megszűnt")) << sms()[1].toStdString();
    // The alarm is cleared but never acknowledged, so it stays Cleared.
    EXPECT_EQ(AlarmTable(connection()).Find(alarm)->state, AlarmState::Cleared) << "still waiting for an answer";

    ASSERT_TRUE(pump([&] { return outcomesKnown(alarm); }));
    EXPECT_EQ(sent(alarm), (QStringList{"activation/0/1", "escalation/1/2", "escalation/2/3", "all clear/0/2",
                                        "all clear/0/3"}));
    QStringList outcomes;
    for (const AlarmNotification& n : notifications(alarm))
        outcomes << n.outcome;
    // The two SMS rows (escalation/2/3 and all clear/0/3) end as NotificationHanded. The mail rows
    // end as NotificationAccepted.
    EXPECT_EQ(outcomes, (QStringList{NotificationAccepted, NotificationAccepted, NotificationHanded,
                                     NotificationAccepted, NotificationHanded}));
}

// Both suites run on the local file engine and on PostgreSQL, each named by its engine.
INSTANTIATE_TEST_SUITE_P(Engines, AlarmEscalationEndToEnd, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

} // namespace
