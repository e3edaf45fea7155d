// Loading events and tasks from a database and the report of hourly minimum and maximum
// values, on the local file and on PostgreSQL.

#include "event_database_fixture.h"
#include "store/data_module.h"
#include "store/measure_cipher.h"
#include "store/settings.h"
#include "store_test_support.h"

using namespace cvx;
using namespace cvx::test;

namespace {

using Database = EventDatabaseTest;

// Reads back every field of a task and of an event as ReloadEvents loads them. It covers trimming,
// list parsing, default thresholds and timers, then what a client and FreeAll leave behind.
TEST_P(Database, ReloadEventsReadsEventsThresholdsAndTasks)
{
    db->exec(
        "INSERT INTO Threshold (Measure_type_code, Threshold_value, Threshold_type_code) VALUES (2, 65.5, 1);"
        "INSERT INTO Threshold (Measure_type_code, Threshold_value, Threshold_type_code) VALUES (1, 18, 2);"
        "INSERT INTO Task (Task_name, Task_type_code, Relay_list, Message_destination, Message_text, exec_cmd, "
        "exec_params, report_data_count) VALUES (' Riasztás ', 1, '', ' ops@corvalux.test ', ' Párás: %f ', ' /x ', ' -a ', 12);"
        "INSERT INTO Task (Task_name, Task_type_code, Relay_list) VALUES ('Relé', 6, '20,21');"
        "INSERT INTO Event (Event_name, Event_is_used, Condition_type_code, Condition_type_code2, Threshold_id, "
        "Threshold_id2, Sustain, Sustain2, Sensor_list, Sensor_list2, Task_list, Task_list2, rate_count, Limit_enabled, "
        "EvLimit, Limit_interval, Period, Delay, Limit_time, week_days, hours, minutes, use_week_days, use_hours, "
        "use_minutes, Sound_enabled, SndFile) VALUES (' Páratartalom ', 1, 1, 1, 1, 2, 5, 3, '1, 2', '2', '1,2', '', "
        "7, 1, 3, 30, 1, 0, 1, 'XXXXX  ', '08,09', '00,30', 1, 1, 0, 0, ' riaszt.wav ');"
        "INSERT INTO Event (Event_name, Condition_type_code, Condition_type_code2, Period, Sensor_list) "
        "VALUES ('Óránként', 3, 4, 60, '3');");
    open();
    TProbe& iface = addInterface(100, false);
    TProbe& relay = addRelay(20, iface);
    // A stale hold, to show the reload drops holds from before.
    relay.RelayLocks.insert("99", RelayLockEntry{99, "old"});
    // Only a master loads events; the client case follows at the end.
    shellState().MasterMode = true;
    engine->ReloadEvents();

    EXPECT_TRUE(relay.RelayLocks.isEmpty()) << "holds live only until the next reload";
    ASSERT_EQ(engine->Tasks.size(), 2u);
    const TTask& mail = *engine->Tasks[0];
    EXPECT_EQ(mail.Task_name, "Riasztás");
    EXPECT_EQ(mail.Task_type_code, ttEMail);
    EXPECT_EQ(mail.Message_destination, "ops@corvalux.test");
    EXPECT_EQ(mail.Message_text, "Párás: %f");
    // Names, addresses and message texts are trimmed, the command is not.
    EXPECT_EQ(mail.exec_cmd, " /x ") << "kept untrimmed";
    EXPECT_EQ(mail.report_data_count, 12);
    EXPECT_EQ(engine->Tasks[1]->Relay_list.texts(), (QStringList{"20", "21"}));

    ASSERT_EQ(engine->Events.size(), 2u);
    const TEvent& e = *engine->Events[0];
    EXPECT_EQ(e.Event_name, "Páratartalom");
    EXPECT_TRUE(e.Event_is_used);
    EXPECT_EQ(e.Threshold1Value, 65.5);
    EXPECT_EQ(e.Threshold1Type, 1);
    EXPECT_EQ(e.Threshold1MeasureType, 2);
    EXPECT_EQ(e.Threshold2Value, 18);
    EXPECT_EQ(e.Threshold2Type, 2);
    EXPECT_EQ(e.Threshold2MeasureType, 1);
    EXPECT_EQ(e.Sustain, 5);
    EXPECT_EQ(e.Sustain2, 3);
    // The list "1, 2" is split on commas and each entry trimmed.
    EXPECT_EQ(e.Sensor_list.texts(), (QStringList{"1", "2"}));
    EXPECT_EQ(e.rate_count, 7);
    EXPECT_TRUE(e.Limit_enabled);
    EXPECT_EQ(e.EvLimit, 3);
    EXPECT_EQ(e.Limit_interval, 30);
    EXPECT_TRUE(e.Limit_time);
    EXPECT_EQ(e.week_days, "XXXXX  ");
    EXPECT_EQ(e.hours, (QStringList{"08", "09"}));
    EXPECT_EQ(e.minutes, (QStringList{"00", "30"}));
    EXPECT_TRUE(e.use_week_days && e.use_hours && !e.use_minutes);
    EXPECT_EQ(e.SndFile, "riaszt.wav");
    // The first event, condition type 1, leaves its period timer stopped even though its Period is
    // 1.
    EXPECT_FALSE(e.PeriodTimer->isActive());

    const TEvent& hourly = *engine->Events[1];
    // The second event has no threshold ids, so it gets 100 for threshold 1 and 99 of type 2 for
    // threshold 2.
    EXPECT_EQ(hourly.Threshold1Value, 100) << "no threshold row: the defaults";
    EXPECT_EQ(hourly.Threshold2Value, 99);
    EXPECT_EQ(hourly.Threshold2Type, 2);
    EXPECT_TRUE(hourly.PeriodTimer->isActive());
    // Period 60 runs as 60 × 60 000 = 3 600 000 ms.
    EXPECT_EQ(hourly.PeriodTimer->interval(), 3600000);
    EXPECT_EQ(hourly.DelayTimer->interval(), 1) << "a delay of 0 s is 1 ms";

    EXPECT_TRUE(engine->Scheduler().isActive());
    // Sensor 2 is in both lists of the first event but counts once; sensor 3 belongs to the
    // second.
    EXPECT_EQ(engine->EventsOfSensor(2).size(), 1u);
    EXPECT_EQ(engine->EventsOfSensor(3).size(), 1u);
    // The event log is named from the event id padded to three digits and the trimmed name.
    EXPECT_TRUE(QFileInfo::exists(home.file("001 Páratartalom.eventlog")));

    // A client loads nothing and keeps the scheduler stopped.
    shellState().MasterMode = false;
    // In client mode the reload stops the scheduler.
    engine->ReloadEvents();
    EXPECT_FALSE(engine->Scheduler().isActive());
    shellState().MasterMode = true;
    engine->FreeAll();
    EXPECT_TRUE(engine->Events.empty());
    EXPECT_TRUE(engine->Tasks.empty());
}

// 2024 is a leap year: on 1 March the report lists the hours of 29 February.
TEST_P(Database, ReportOnTheFirstOfMarchListsTheLastDayOfFebruary)
{
    // Values are stored in hundredths: 2150 is 21,5, -120 is -1,2, 980 is 9,8. The row "xyz" is
    // not a number and is left out. Type 2 holds the humidity readings, and the 1 March row lies
    // on the report's own day.
    db->exec(
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
        "('3000', 1, 1, '2024-02-28 23:30:00');"
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
        "('2150', 1, 1, '2024-02-29 10:05:00');"
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
        "('980', 1, 1, '2024-02-29 10:40:00');"
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
        "('-120', 1, 1, '2024-02-29 10:50:00');"
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
        "('xyz', 1, 1, '2024-02-29 10:55:00');"
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
        "('2400', 1, 1, '2024-02-29 11:10:00');"
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
        "('455', 1, 2, '2024-02-29 11:20:00');"
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
        "('2000', 1, 1, '2024-03-01 00:10:00');"
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
        "('2200', 2, 1, '2024-02-29 09:00:00');");
    open();
    addSensor(1, stTempHumidity);
    addSensor(2, stCabledTemperature);
    addSensor(3, stTemperature);
    // At 06:00 on 1 March the report covers 29 February. The 28 February 23:30 row and the 1 March
    // 00:10 row fall outside it.
    time.setLocalNow(QDateTime(QDate(2024, 3, 1), QTime(6, 0)));
    bool ok = false;
    // Per sensor and measure type, the hours run newest first, each with its minimum and maximum
    // and a blank line after the group. Hour 10 of sensor 1 gives min -1,2 and max 21,5 from three
    // readings.
    EXPECT_EQ(engine->BuildReportBody(24, &ok),
              "\r\nCorvalux jelentés\r\n2024-03-01 06:00\r\n\r\n"
              "2024-02-29 11:00\tsensor1\thőmérséklet\t24\t24\r\n"
              "2024-02-29 10:00\tsensor1\thőmérséklet\t-1,2\t21,5\r\n"
              "\r\n"
              "2024-02-29 11:00\tsensor1\tpáratartalom\t45,5\t45,5\r\n"
              "\r\n"
              "2024-02-29 09:00\tsensor2\thőmérséklet\t22\t22\r\n"
              "\r\n");
    EXPECT_TRUE(ok);
    // A count of 1 keeps only the newest hour of each group.
    EXPECT_EQ(engine->BuildReportBody(1),
              "\r\nCorvalux jelentés\r\n2024-03-01 06:00\r\n\r\n"
              "2024-02-29 11:00\tsensor1\thőmérséklet\t24\t24\r\n"
              "\r\n"
              "2024-02-29 11:00\tsensor1\tpáratartalom\t45,5\t45,5\r\n"
              "\r\n"
              "2024-02-29 09:00\tsensor2\thőmérséklet\t22\t22\r\n"
              "\r\n");
    // On another day: yesterday and today of the same month.
    time.setLocalNow(QDateTime(QDate(2024, 2, 29), QTime(23, 0)));
    // At 23:00 on 29 February the 28 February 23:30 reading of 3000 shows as 30 under its hour.
    EXPECT_TRUE(engine->BuildReportBody(24).contains("2024-02-28 23:00\tsensor1\thőmérséklet\t30\t30\r\n"));
}

// A report task mails the report body and logs the send in the event log, the subject being the
// body flattened to one line.
TEST_P(Database, ReportTaskMailsTheReportAndLogsItInItsPlace)
{
    db->exec("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
             "('2150', 1, 1, '2024-05-19 10:05:00');");
    open();
    addSensor(1, stCabledTemperature);
    addTask(1, ttReport, [](TTask& t) {
        t.Message_destination = "boss@corvalux.test";
        t.report_data_count = 24;
    });
    TEvent& e = addEvent(1, [](TEvent& ev) {
        ev.Condition_type_code = CTC_EVENT_TRIGGERED;
        ev.Task_list.setCommaText("1");
    });
    // Activating the event runs task 1, which builds the report and queues the mail.
    e.SetActive(true);
    ASSERT_TRUE(waitFor([&] { return engine->Mail().outstanding() == 0; }, 10000));
    const auto sent = smtp.taken();
    ASSERT_EQ(sent.size(), 1u);
    const QString body = sent[0].message.body;
    EXPECT_TRUE(body.contains("2024-05-19 10:00\tsensor1\thőmérséklet\t21,5\t21,5\r\n"));
    // The subject is built from the prefix and the whole body through PlainSubjectText, which
    // leaves no newline in it.
    EXPECT_EQ(sent[0].message.subject, PlainSubjectText("Üzenet az Corvaluxtól: " + body));
    EXPECT_FALSE(sent[0].message.subject.contains(u'\n'));
    const QStringList lines = eventLogLines(e);
    const auto line = std::find_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith("  EMail küldése. Cím: boss@corvalux.test Üzenet: ");
    });
    ASSERT_NE(line, lines.end()) << lines.join("\n").toStdString();
    EXPECT_TRUE(line->endsWith(" - Elküldve."));
    EXPECT_TRUE(line->contains("Corvalux jelentés"));
}

// With the Measure table gone the report cannot be built. Its task fails and logs the SQL error,
// and the command task after it still runs.
TEST_P(Database, AReportTheDatabaseCannotGiveFailsItsTaskButNotTheOthers)
{
    open();
    addSensor(1, stCabledTemperature);
    // The table is dropped after open(), so the report's query is the first to fail.
    db->exec("DROP TABLE Measure");
    addTask(1, ttReport, [](TTask& t) { t.Message_destination = "boss@corvalux.test"; });
    addTask(2, ttCommand, [](TTask& t) { t.exec_cmd = "/bin/after"; });
    TEvent& e = addEvent(1, [](TEvent& ev) {
        ev.Condition_type_code = CTC_EVENT_TRIGGERED;
        ev.Task_list.setCommaText("1,2");
    });
    e.SetActive(true);
    // The single launch is task 2's command.
    EXPECT_EQ(launcher.calls.size(), 1u) << "the next task still runs";
    EXPECT_TRUE(e.Active);
    ASSERT_TRUE(waitFor([&] { return engine->Mail().outstanding() == 0; }, 5000));
    EXPECT_TRUE(smtp.taken().empty()) << "an incomplete report is not sent";
    EXPECT_TRUE(log.contains("Hiba történt egy SQL-művelet végrehajtása közben: "));
    const QStringList lines = eventLogLines(e);
    const auto line = std::find_if(lines.begin(), lines.end(),
                                   [](const QString& l) { return l.startsWith("  EMail küldése. Cím: boss@corvalux.test"); });
    ASSERT_NE(line, lines.end());
    EXPECT_TRUE(line->endsWith(" - Hiba történt az email elküldésekor!"));
    // The failed mail is logged before the command's result, in the order of the task list.
    EXPECT_LT(line - lines.begin(), lines.indexOf("  A(z) \"/bin/after\" parancs sikeresen végrehajtva. Eredménykód: 4242"));
}

INSTANTIATE_TEST_SUITE_P(Engines, Database, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

// With an enciphered database password in the settings, measures are stored enciphered, and the
// report still shows them as numbers.
TEST_F(EventTest, EncipheredValuesAreReportedDeciphered)
{
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok());
    BuildFresh(db);
    // A DBPasswd setting enciphered with the built-in passphrase is what turns encryption on for
    // the connection.
    WriteGlobalSetting(*db.open(), QStringLiteral("DBPasswd"), TDESCipher(BuiltInPassPhrase()).Encipher("titok"));
    auto dm = std::make_unique<TfDM>(time);
    ASSERT_TRUE(dm->OpenMainConnection(db.connectionString()));
    shellState().DbConnected = true;
    ASSERT_TRUE(dm->EncryptionInUse());
    const QDateTime day(QDate(2024, 5, 19), QTime(10, 0));
    // Readings of 21,5, 9,8 and 10,05 at 10:05, 10:10 and 10:15 all fall in the 10:00 hour.
    dm->StoreMeasure("2150", 1, 1, day.addSecs(300));
    dm->StoreMeasure("980", 1, 1, day.addSecs(600));
    dm->StoreMeasure("1005", 1, 1, day.addSecs(900));
    // The stored measures are written only on the flush, and the report reads from the database.
    ASSERT_TRUE(dm->FlushMeasurements());
    rebuildEngine(&smtp, &launcher, dm.get());
    addSensor(1, stCabledTemperature);
    const QString body = engine->BuildReportBody(24);
    // Min 9,8 and max 21,5 can only come from deciphered values.
    EXPECT_TRUE(body.contains("2024-05-19 10:00\tsensor1\thőmérséklet\t9,8\t21,5\r\n")) << body.toStdString();
    // The engine goes first, while the connection it uses is still open.
    engine.reset();
    dm->CloseMainConnection();
    shellState().DbConnected = false;
}

} // namespace
