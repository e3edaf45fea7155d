// The web console in a real browser: Selenium drives Debian's Chromium against a real
// master that polls the simulator and serves HTTPS with the certificate it made. A
// locked account stays out, a signed-in operator sees a new value arrive live and
// acknowledges the alarm it raised with a comment, which the database and the audit
// trail then hold; signing out makes the session's cookie worthless.
#include "../store/store_test_support.h"

#include "corvalux_process.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include "store/accounts.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "store/db_check.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// The browser script's next line of output; empty when it ended or said nothing in time.
QString nextLine(QProcess& p, int ms)
{
    // Waits only when no whole line is buffered, and stops early once the script has exited.
    if (!p.canReadLine())
        waitFor([&] { return p.canReadLine() || p.state() == QProcess::NotRunning; }, ms);
    // Lines are trimmed, so the prefixes checked below ignore the line ending.
    return p.canReadLine() ? QString::fromUtf8(p.readLine()).trimmed() : QString();
}

TEST(WebConsoleBrowser, ASignedInOperatorSeesLiveValuesAcknowledgesWithACommentAndSignsOut)
{
    // A fresh local-file database holds everything the master reads, built and checked first.
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    ASSERT_TRUE(CheckDatabase(db.connectionString()));
    {
        auto c = db.open();
        Accounts accounts(*c, [] { return QDateTime::currentDateTimeUtc(); }, password::MinimumCost());
        QString error;
        ASSERT_TRUE(accounts.AddUser(QStringLiteral("anna"), {}, Role::Operator, QStringLiteral("Korte-Alma-42"), false,
                                     &error))
            << error.toStdString();
        // bence is added as an ordinary operator. Nothing here locks him, so the lockout the audit
        // check expects at the end comes about during the browser run, which gets his password as
        // --locked-password.
        ASSERT_TRUE(accounts.AddUser(QStringLiteral("bence"), {}, Role::Operator, QStringLiteral("Szilva-Barack-7"),
                                     false, &error))
            << error.toStdString();
    }
    VbtsimProcess sim;
    // The rack device reports T and H. The relay device at address 20 has four relays, all off at
    // power-on, and probe 2 is set up on it.
    ASSERT_TRUE(sim.start(R"({"name": "browser", "interfaces": [
      {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
        {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}},
        {"name": "relays", "address": 20, "type": 8, "relays": 4, "powerOn": [0, 0, 0, 0]}]}]})"))
        << sim.stderrText().toStdString();
    // One free port serves as both WebConsolePort in the settings and the browser's URL.
    const quint16 port = FreeLoopbackPort();
    // Overheating above 25 degrees, over again below 24; it must be acknowledged.
    db.exec(QStringLiteral(
                "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, Port, "
                "Baudrate, Polling_interval, Probe_type_address, Is_used, Relekezeles, Last_RecID) VALUES "
                "(1, 'Room', 1, 1, '127.0.0.1', %1, 115200, 1000, 1, 1, 0, 0);"
                "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Recording_rate, "
                "Sampling_rate, Sensor_type_code, Relay_number) VALUES (1, 'Rack', 1, 5, 1, 60000, 1000, 4, 1);"
                "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Recording_rate, "
                "Sampling_rate, Sensor_type_code, Relay_number) VALUES (2, 'Spare cooling', 1, 20, 1, 60000, 1000, 8, 2);"
                "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES "
                "(1, 1, 25, 1);"
                "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES "
                "(2, 1, 24, 2);"
                "INSERT INTO Task (Task_id, Task_name, Task_type_code, Relay_list, Event_list, Message_destination, "
                "Message_text) VALUES (1, 'hold', 6, '2', '', '', '');"
                "INSERT INTO Event (Event_id, Event_name, Event_is_used, Condition_type_code, Condition_type_code2, "
                "Threshold_id, Threshold_id2, Sustain, Sustain2, Sensor_list, Sensor_list2, Task_list, Task_list2, "
                "Limit_enabled, EvLimit, Limit_interval, Sound_enabled, Limit_time) VALUES "
                "(1, 'Overheating', 1, 1, 1, 1, 2, 0, 0, '1', '1', '1', '', 0, 2, 60, 0, 0);"
                "INSERT INTO Event_alarm (Event_id, Needs_ack) VALUES (1, 1);"
                "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('WebConsolePort', '%2')")
                .arg(sim.port("room"))
                .arg(port));
    CorvaluxProcess master(db.connectionString());
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(master.waitFor(QStringLiteral("https://"))) << master.output().toStdString();

    // A comment with accented letters checks that the text reaches the database unchanged through
    // the browser form.
    const QString comment = QStringLiteral("Ajtó nyitva maradt, becsukva");
    QProcess browser;
    // The Selenium script lives in the source tree. It reports each step on its own line of
    // standard output, which the test reads in order.
    browser.setProgram(QStringLiteral("/usr/bin/python3"));
    browser.setArguments({sourceDir() + QStringLiteral("/tests/app/web_console_selenium.py"), QStringLiteral("--url"),
                          QStringLiteral("https://127.0.0.1:%1").arg(port), QStringLiteral("--user"),
                          QStringLiteral("anna"), QStringLiteral("--password"), QStringLiteral("Korte-Alma-42"),
                          QStringLiteral("--locked-user"), QStringLiteral("bence"), QStringLiteral("--locked-password"),
                          QStringLiteral("Szilva-Barack-7"), QStringLiteral("--comment"), comment});
    browser.start();
    ASSERT_TRUE(browser.waitForStarted());
    // Each line gets up to 120 s. A missing line comes back empty and fails the prefix check, with
    // the script's stderr printed.
    auto expectLine = [&](const QString& prefix) {
        const QString line = nextLine(browser, 120000);
        EXPECT_TRUE(line.startsWith(prefix)) << "expected " << prefix.toStdString() << ", got "
                                             << line.toStdString() << "\n"
                                             << browser.readAllStandardError().toStdString();
        return line;
    };
    // The script's lines come in a fixed order: locked, values, values after go, graph,
    // acknowledged, signed-out.
    expectLine(QStringLiteral("step locked"));
    const QString before = expectLine(QStringLiteral("values "));
    // The first values line shows the simulator's starting 21.5.
    EXPECT_TRUE(before.contains(QStringLiteral("21"))) << before.toStdString();
    // 26.5 is above the 25 threshold, so the master raises Overheating; go is written only after
    // the simulator was set.
    sim.control(QStringLiteral("set rack T 26.5"));
    browser.write("go\n");
    const QString after = expectLine(QStringLiteral("values "));
    EXPECT_TRUE(after.contains(QStringLiteral("26"))) << after.toStdString();
    // The graph line must name the probe Rack in its legend and carry points.
    const QString graph = expectLine(QStringLiteral("step graph"));
    EXPECT_TRUE(graph.contains(QStringLiteral("legend=Rack"))) << graph.toStdString();
    EXPECT_TRUE(graph.contains(QStringLiteral("points="))) << graph.toStdString();
    expectLine(QStringLiteral("step acknowledged"));
    expectLine(QStringLiteral("step signed-out"));
    // The script gets 60 s to end after signing out and is then killed; its exit code must be 0.
    if (!browser.waitForFinished(60000))
        browser.kill();
    EXPECT_EQ(browser.exitCode(), 0) << browser.readAllStandardError().toStdString();
    // The master stops before its database is read through a new connection named conAfter.
    master.stop();

    auto c = db.open(QStringLiteral("conAfter"));
    QString error;
    // Exactly one alarm must exist, acknowledged by anna from the web with the exact comment.
    const QList<AlarmRecord> alarms = AlarmTable(*c).History(AlarmFilter{}, 10, 0, &error);
    ASSERT_EQ(alarms.size(), 1) << error.toStdString();
    EXPECT_EQ(alarms[0].ackUser, QStringLiteral("anna"));
    EXPECT_EQ(alarms[0].ackComment, comment);
    EXPECT_EQ(alarms[0].ackChannel, QStringLiteral("web"));
    bool audited = false, lockedOut = false;
    // Every audit row is visited, since the callback always returns true. audited needs the
    // acknowledgement row for this alarm's id over web; lockedOut needs any row of bence whose
    // action contains lock.
    ASSERT_TRUE(ReadAuditRows(*c, 0, [&](const AuditRow& r) {
        audited = audited
            || (r.action == QLatin1String("alarm acknowledged") && r.user == QLatin1String("anna")
                && r.channel == QLatin1String("web") && r.objectId == QString::number(alarms[0].id));
        lockedOut = lockedOut || (r.user == QLatin1String("bence") && r.action.contains(QLatin1String("lock")));
        return true;
    }, &error)) << error.toStdString();
    EXPECT_TRUE(audited) << "the acknowledgement is in the audit trail with channel web";
    EXPECT_TRUE(lockedOut) << "the lockout is in the audit trail";
}

} // namespace
