// Alarms of a recording master as a real process against the simulator and a real mail
// server: an excursion a data logger recorded while the master was away becomes one
// retrospective alarm with the logger's times, told once, never twice for the same
// records; and an alarm active when the master reloads or restarts stays the same alarm
// (no second mail, the activation limit kept). Real time: the test waits for real output.
#include "../store/store_test_support.h"

#include "shell/conventions.h"
#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "store/db_check.h"
#include "corvalux_process.h"
#include "installation_rows.h"
#include "smtp_capture.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// One control command to the simulator; true when it said "ok".
bool Control(VbtsimProcess& sim, const QString& line)
{
    const QStringList out = sim.control(line);
    return !out.isEmpty() && out.last() == QStringLiteral("ok");
}

// The master's e-mails, as the mail server received them: recipient, then the body.
QStringList Received(const SmtpCapture& mail)
{
    QStringList out;
    for (const QJsonObject& m : mail.messages())
        out << m["rcpt_tos"].toArray().first().toString() + QStringLiteral(": ") + m["body"].toString().trimmed();
    return out;
}

// ------------------------------------------------------------------ retrospective

const char* kLoggerScenario = R"({
  "name": "retro",
  "interfaces": [
    {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
      {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}}]},
    {"name": "bridge", "protocol": "VBTW", "tcp": {"port": 0}, "devices": [
      {"name": "cold", "address": 5, "type": 1, "values": {"T": 4.0}},
      {"name": "logger", "kind": "logger", "address": 249, "interval": 254, "sensors": ["cold"],
       "capacity": 500, "prefill": 2}]}
  ]})";

class RetrospectiveAlarmEndToEnd : public ::testing::TestWithParam<DbEngine> {};

TEST_P(RetrospectiveAlarmEndToEnd, AnExcursionTheLoggerKeptWhileTheMasterWasAwayIsOneAlarmWithTheLoggersTimes)
{
    CVX_REQUIRE_ENGINE(GetParam());
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(kLoggerScenario)) << sim.stderrText().toStdString();
    SmtpCapture mail;
    const int smtpPort = mail.start();
    ASSERT_GT(smtpPort, 0) << "python3-aiosmtpd is needed";
    // The cold room: above 8 °C raises the alarm, below 6 °C clears it. The rack beside it
    // only shows, line by line, that the master is polling.
    db.exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port("room"), .pollMs = 500}),
                  Interface({.id = 2, .name = "Bridge", .port = sim.port("bridge"), .serverType = 3, .protocol = 4,
                             .pollMs = 2000, .address = 249}),
                  Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4, .recordingMs = 1000, .samplingMs = 500}),
                  Sensor({.id = 2, .name = "Hűtőkamra", .interfaceId = 2, .address = 5, .sensorType = 1,
                          .recordingMs = 0, .samplingMs = 2000}),
                  Setting("CSV_Log", "-1"), Setting("SMTP_Server", "127.0.0.1"),
                  Setting("SMTP_Port", QString::number(smtpPort)), Setting("SMTP_Sender", "corvalux@corvalux.test")}));
    db.exec(QStringLiteral(
        "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES (1, 1, 8, 1);"
        "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES (2, 1, 6, 2);"
        "INSERT INTO Task (Task_id, Task_name, Task_type_code, Relay_list, Event_list, Message_destination, "
        "Message_text) VALUES (1, 'Ügyelet', 1, '', '', 'ops@corvalux.test', 'Meleg a hűtőkamrában: %f');"
        "INSERT INTO Event (Event_id, Event_name, Event_is_used, Condition_type_code, Condition_type_code2, "
        "Threshold_id, Threshold_id2, Sustain, Sustain2, Sensor_list, Sensor_list2, Task_list, Task_list2, "
        "Limit_enabled, EvLimit, Limit_interval, Sound_enabled, Limit_time) VALUES "
        "(1, 'Hűtőkamra melegszik', 1, 1, 1, 1, 2, 0, 0, '2', '2', '1', '', 0, 2, 60, 0, 0)"));
    auto c = db.open();

    CorvaluxProcess master(db.connectionString());
    // The logger reports each record as it stores it; one that does not follow the last
    // the database holds makes the master download what lies between.
    const auto loggerRecordsOneAndDownloaded = [&] {
        const int downloads = int(master.output().count("új rekord letöltve."));
        return master.waitFor("Rack ", 3) && Control(sim, QStringLiteral("measure logger"))
            && master.waitFor("új rekord letöltve.", downloads + 1);
    };
    ASSERT_TRUE(master.start());
    // The two records the logger held at the start and the new one.
    ASSERT_TRUE(loggerRecordsOneAndDownloaded()) << master.output().toStdString();
    const auto pointer = [&] { return Scalar(*c, "SELECT Last_RecID FROM Probe_type WHERE Probe_type_id=2").toLongLong(); };
    // Written a moment after the download ended.
    ASSERT_TRUE(waitFor([&] { return pointer() == 3; }, 10000)) << pointer();
    const qint64 pointerBefore = pointer();
    master.kill9();

    // Two hours ago by the logger's clock, while nobody listened: a minute a record, the
    // cold room warmed up to 10 °C and cooled down again.
    const QDateTime t0 = QDateTime(QDate::currentDate(), QTime(QTime::currentTime().hour(), 0)).addSecs(-2 * 3600);
    const double values[] = {4.0, 9.5, 10.25, 5.0, 4.0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(Control(sim, QStringLiteral("set cold T %1").arg(values[i])));
        ASSERT_TRUE(Control(sim, QStringLiteral("clock logger %1").arg(t0.addSecs(60 * i).toString(Qt::ISODate))));
        ASSERT_TRUE(Control(sim, QStringLiteral("measure logger")));
    }
    ASSERT_TRUE(Control(sim, QStringLiteral("set cold T 4")));

    const auto alarms = [&] { return AlarmTable(*c).Between(QDateTime(), QDateTime()); };
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(loggerRecordsOneAndDownloaded()) << master.output().toStdString();
    ASSERT_TRUE(waitFor([&] { return alarms().size() == 1; }, 20000)) << master.output().toStdString();
    ASSERT_TRUE(waitFor([&] { return mail.messages().size() == 1; }, 20000)) << master.output().toStdString();
    const AlarmRecord a = alarms().first();
    EXPECT_TRUE(a.retrospective);
    EXPECT_EQ(a.eventId, 1);
    EXPECT_EQ(a.sensorId, 2);
    EXPECT_EQ(a.started, t0.addSecs(60).toUTC()) << a.started.toString(Qt::ISODate).toStdString();
    EXPECT_EQ(a.startValue, 9.5);
    EXPECT_EQ(a.cleared, t0.addSecs(180).toUTC()) << a.cleared.toString(Qt::ISODate).toStdString();
    EXPECT_EQ(a.clearValue, 5.0);
    EXPECT_TRUE(AlarmTable(*c).OpenAlarms().isEmpty()) << "nothing is active now";
    const QString body = Received(mail).first();
    EXPECT_TRUE(body.startsWith(QStringLiteral("ops@corvalux.test: Utólagos riasztás: \"Hűtőkamra melegszik\"")))
        << body.toStdString();
    EXPECT_TRUE(body.contains(FormatDateTimeText(t0.addSecs(60)))) << body.toStdString();
    EXPECT_TRUE(body.contains(FormatDateTimeText(t0.addSecs(180)))) << body.toStdString();
    EXPECT_TRUE(mail.messages().front()["subject"].toString().contains("Utolagos riasztas"));
    ASSERT_TRUE(waitFor(
        [&] {
            const QList<AlarmNotification> n = EscalationTable(*c).Notifications(a.id);
            return n.size() == 1 && !n[0].outcome.isEmpty();
        },
        20000));
    const AlarmNotification told = EscalationTable(*c).Notifications(a.id).first();
    EXPECT_EQ(told.kind, "retrospective");
    EXPECT_EQ(told.outcome, NotificationAccepted);
    master.stop();
    ASSERT_EQ(master.exitCode(), 0);

    // The pointer is lost: the same records come down again.
    ASSERT_EQ(pointer(), 9) << "the five records of the excursion and the one reported after the start";
    db.exec(QStringLiteral("UPDATE Probe_type SET Last_RecID = %1 WHERE Probe_type_id = 2").arg(pointerBefore));
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(loggerRecordsOneAndDownloaded()) << master.output().toStdString();
    // The records are judged as they are taken in; a few polls later all is said.
    ASSERT_TRUE(master.waitFor("Rack ", int(master.output().count("Rack ")) + 3)) << master.output().toStdString();
    EXPECT_EQ(alarms().size(), 1) << "no second alarm for the same records";
    EXPECT_EQ(EscalationTable(*c).Notifications(a.id).size(), 1);
    EXPECT_EQ(mail.messages().size(), 1u) << Received(mail).join('\n').toStdString();
    master.stop();
    EXPECT_EQ(master.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, RetrospectiveAlarmEndToEnd,
                         ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

// ------------------------------------------------------------------ reload and restart

enum class Again { SettingsReload, Restart, KilledAndStarted };

struct RestartCase {
    DbEngine engine;
    Again again;
};

std::string RestartCaseName(const ::testing::TestParamInfo<RestartCase>& info)
{
    const char* how = info.param.again == Again::SettingsReload ? "SettingsReload"
                      : info.param.again == Again::Restart      ? "Restart"
                                                                : "KilledAndStarted";
    return std::string(EngineName(info.param.engine)) + how;
}

class ActiveAlarmAcrossARestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(ActiveAlarmAcrossARestart, IsTheSameAlarmWithNoSecondMailAndItsLimitKept)
{
    CVX_REQUIRE_ENGINE(GetParam().engine);
    TestDatabase db(GetParam().engine);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(R"({"name": "restart", "interfaces": [
      {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
        {"name": "rack", "address": 5, "type": 4, "values": {"T": 31.5, "H": 40.0}}]}]})"))
        << sim.stderrText().toStdString();
    SmtpCapture mail;
    const int smtpPort = mail.start();
    ASSERT_GT(smtpPort, 0) << "python3-aiosmtpd is needed";
    // Above 30 °C raises it, below 25 °C clears it; once an hour at most.
    db.exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port("room"), .pollMs = 500}),
                  Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4, .recordingMs = 1000, .samplingMs = 500}),
                  Setting("CSV_Log", "-1"), Setting("SMTP_Server", "127.0.0.1"),
                  Setting("SMTP_Port", QString::number(smtpPort)), Setting("SMTP_Sender", "corvalux@corvalux.test")}));
    db.exec(QStringLiteral(
        "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES (1, 1, 30, 1);"
        "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES (2, 1, 25, 2);"
        "INSERT INTO Task (Task_id, Task_name, Task_type_code, Relay_list, Event_list, Message_destination, "
        "Message_text) VALUES (1, 'Ügyelet', 1, '', '', 'ops@corvalux.test', 'Meleg van: %f');"
        "INSERT INTO Event (Event_id, Event_name, Event_is_used, Condition_type_code, Condition_type_code2, "
        "Threshold_id, Threshold_id2, Sustain, Sustain2, Sensor_list, Sensor_list2, Task_list, Task_list2, "
        "Limit_enabled, EvLimit, Limit_interval, Sound_enabled, Limit_time) VALUES "
        "(1, 'Szerverterem', 1, 1, 1, 1, 2, 0, 0, '1', '1', '1', '', 1, 1, 60, 0, 0)"));
    auto c = db.open();
    const auto alarms = [&] { return AlarmTable(*c).Between(QDateTime(), QDateTime()); };
    // The master's measurement lines so far: each one an answer it evaluated.
    CorvaluxProcess master(db.connectionString());
    const auto polledAgain = [&](int lines) {
        return master.waitFor("Rack ", int(master.output().count("Rack ")) + lines);
    };

    ASSERT_TRUE(master.start());
    ASSERT_TRUE(waitFor([&] { return alarms().size() == 1; }, 30000)) << master.output().toStdString();
    ASSERT_TRUE(waitFor([&] { return mail.messages().size() == 1; }, 20000)) << master.output().toStdString();
    const qint64 id = alarms().first().id;
    EXPECT_EQ(alarms().first().state, AlarmState::Active);
    ASSERT_TRUE(polledAgain(2));

    switch (GetParam().again) {
    case Again::SettingsReload:
        // What a settings window or an import signals: everything is read again.
        master.hangUp();
        ASSERT_TRUE(master.waitFor("szenzor beolvasva.", 2)) << master.output().toStdString();
        break;
    case Again::Restart:
        master.stop();
        ASSERT_EQ(master.exitCode(), 0);
        ASSERT_TRUE(master.start());
        break;
    case Again::KilledAndStarted:
        master.kill9();
        ASSERT_TRUE(master.start());
        break;
    }
    // Evaluated again, several times over, with the rack still above the threshold.
    ASSERT_TRUE(master.waitFor("Rack ", GetParam().again == Again::SettingsReload
                                            ? int(master.output().count("Rack ")) + 4
                                            : 4))
        << master.output().toStdString();
    ASSERT_EQ(alarms().size(), 1) << "the same alarm";
    EXPECT_EQ(alarms().first().id, id);
    EXPECT_EQ(alarms().first().state, AlarmState::Active);
    EXPECT_EQ(EscalationTable(*c).Notifications(id).size(), 1) << "the activation's mail is not sent again";
    EXPECT_EQ(mail.messages().size(), 1u) << Received(mail).join('\n').toStdString();

    // It clears; a new excursion within the hour is held back by the limit the alarm
    // carried through the restart.
    ASSERT_TRUE(Control(sim, "set rack T 22"));
    ASSERT_TRUE(waitFor([&] { return alarms().first().cleared.isValid(); }, 20000)) << master.output().toStdString();
    ASSERT_TRUE(Control(sim, "set rack T 32"));
    ASSERT_TRUE(master.waitFor("T32", 3)) << master.output().toStdString();
    EXPECT_EQ(alarms().size(), 1) << "the limit of one an hour";
    EXPECT_EQ(mail.messages().size(), 1u) << Received(mail).join('\n').toStdString();
    master.stop();
    EXPECT_EQ(master.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, ActiveAlarmAcrossARestart,
                         ::testing::Values(RestartCase{DbEngine::LocalFile, Again::SettingsReload},
                                           RestartCase{DbEngine::LocalFile, Again::Restart},
                                           RestartCase{DbEngine::LocalFile, Again::KilledAndStarted},
                                           RestartCase{DbEngine::PostgreSql, Again::SettingsReload},
                                           RestartCase{DbEngine::PostgreSql, Again::Restart},
                                           RestartCase{DbEngine::PostgreSql, Again::KilledAndStarted}),
                         RestartCaseName);

} // namespace
