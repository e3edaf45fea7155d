// The recording master as a real process against the simulator: what it records, that
// a data logger's records missed while the master was down are stored exactly once, and
// the CSV log. Real processes and real time (the run waits for real I/O, never for a
// protocol timer of its own).
#include "../store/store_test_support.h"

#include "acquisition/measure_decode.h"
#include "shell/conventions.h"
#include "shell/measure_types.h"
#include "store/db_check.h"
#include "store/measure_cipher.h"
#include "store/settings.h"
#include "store/sql_query.h"
#include "corvalux_process.h"
#include "installation_rows.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace cvx;
using namespace cvx::test;

namespace {

const char* kScenario = R"({
  "name": "master-e2e",
  "interfaces": [
    {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
      {"name": "rack", "address": 5, "type": 4, "values": {"T": 21.5, "H": 40.0}}]},
    {"name": "bridge", "protocol": "VBTW", "tcp": {"port": 0}, "devices": [
      {"name": "store", "address": 5, "type": 1, "values": {"T": {"curve": "ramp", "from": -20.0, "to": -10.0, "period": 600}}},
      {"name": "logger", "kind": "logger", "address": 249, "interval": 2, "sensors": ["store"],
       "capacity": 500, "prefill": 8}]}
  ]})";

using MasterProcess = CorvaluxProcess;

class MasterEndToEnd : public ::testing::TestWithParam<DbEngine> {};

TEST_P(MasterEndToEnd, RecordsTheScenarioAndMissesNoLoggerRecordAcrossAKill)
{
    CVX_REQUIRE_ENGINE(GetParam());
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);

    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(kScenario)) << sim.stderrText().toStdString();
    db.exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port("room")}),
                  Interface({.id = 2, .name = "Bridge", .port = sim.port("bridge"), .serverType = 3, .protocol = 4,
                             .pollMs = 2000, .address = 249}),
                  Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4}),
                  Sensor({.id = 2, .name = "Store", .interfaceId = 2, .address = 5, .sensorType = 1, .recordingMs = 0,
                          .samplingMs = 2000}),
                  Setting("CSV_Log", "-1")}));

    MasterProcess master(db.connectionString());

    // First run: the logger's stored records are downloaded, live records follow.
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(master.waitFor("új rekord letöltve.")) << master.output().toStdString();
    // Two live records after the download.
    ASSERT_TRUE(master.waitFor("Store ", int(master.output().count("Store ")) + 2)) << master.output().toStdString();
    ASSERT_TRUE(master.waitFor("Rack ")) << master.output().toStdString();
    // The newest record of the simulated logger, from its status.
    const auto loggerLastRecord = [&sim] {
        static const QRegularExpression records(QStringLiteral("records \\d+\\.\\.(\\d+)"));
        for (const QString& line : sim.control(QStringLiteral("status")))
            if (const auto m = records.match(line); m.hasMatch())
                return m.captured(1).toInt();
        return -1;
    };
    const int atKill = loggerLastRecord();
    ASSERT_GT(atKill, 0);
    master.kill9();

    // The logger goes on recording on its own clock while nobody listens.
    ASSERT_TRUE(waitFor([&] { return loggerLastRecord() >= atKill + 3; }, 30000));

    // Second run: the gap is downloaded, then the master is stopped cleanly.
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(master.waitFor("új rekord letöltve.")) << master.output().toStdString();
    const int downloaded = int(master.output().count("Store "));
    ASSERT_TRUE(master.waitFor("Store ", downloaded + 2)) << master.output().toStdString();
    master.stop();
    // Only what was missed came down the second time.
    EXPECT_LT(downloaded, 8);
    EXPECT_EQ(master.exitCode(), 0);

    auto c = db.open();
    // The live sensor: its scenario values, raw.
    EXPECT_EQ(Scalar(*c, "SELECT Measure_value FROM Measure WHERE Probe_id=1 AND Measure_type_code=1").toString(),
              "2150");
    EXPECT_EQ(Scalar(*c, "SELECT Measure_value FROM Measure WHERE Probe_id=1 AND Measure_type_code=2").toString(),
              "400");
    // The logger's sensor: one row per record (record identifiers run 1, 2, ...), none twice.
    TpSQLQuery q(c.get(), "SELECT Measure_datetime FROM Measure WHERE Probe_id=2 AND Measure_type_code=1 "
                          "ORDER BY Measure_datetime");
    ASSERT_TRUE(q.Open());
    QList<QDateTime> times;
    for (; !q.Eof(); q.Next())
        times << q.AsDateTime("Measure_datetime");
    // The stored records of the first start and those made while the master was away.
    ASSERT_GE(times.size(), 8 + 3);
    QString all;
    for (const QDateTime& t : times)
        all += t.toString("hh:mm:ss.zzz ");
    SCOPED_TRACE(all.toStdString());
    SCOPED_TRACE(master.output().toStdString());
    for (int i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i - 1].msecsTo(times[i]), 1500) << "duplicate near " << times[i].toString().toStdString();
    EXPECT_EQ(Scalar(*c, "SELECT Last_RecID FROM Probe_type WHERE Probe_type_id=2").toLongLong(),
              qint64(times.size()));
    // The CSV log has the measurement lines.
    const QString csv = readFile(master.homeFile("corvalux.csv"));
    EXPECT_TRUE(csv.contains("Rack\t") && csv.contains("T21,5\tH40")) << csv.left(400).toStdString();
    EXPECT_TRUE(csv.contains("Store\t"));
}

// A database just made with createdb holds no table: the first start gives it the schema,
// and once configured the master records into it.
TEST_P(MasterEndToEnd, AnEmptyDatabaseGetsTheSchemaAtTheFirstStartAndIsRecordedInto)
{
    CVX_REQUIRE_ENGINE(GetParam());
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    if (GetParam() == DbEngine::LocalFile)
        db.exec(QStringLiteral("PRAGMA user_version = 5")); // a file that is a database, without tables
    ASSERT_TRUE(db.open()->Tables().isEmpty());

    MasterProcess master(db.connectionString());
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(master.waitFor(QStringLiteral("A táblák létrehozva."))) << master.output().toStdString();
    ASSERT_TRUE(master.waitFor(QStringLiteral("starting as master app"))) << master.output().toStdString();

    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(kScenario)) << sim.stderrText().toStdString();
    db.exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port("room")}),
                  Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4}), Setting("CSV_Log", "-1")}));
    // Configured behind its back: the restart a settings window would run.
    master.hangUp();
    ASSERT_TRUE(master.waitFor(QStringLiteral("Rack "))) << master.output().toStdString();
    master.stop();
    EXPECT_EQ(master.exitCode(), 0);
    auto c = db.open();
    EXPECT_EQ(StoredDbVersion(*c), 27);
    EXPECT_EQ(Scalar(*c, "SELECT Measure_value FROM Measure WHERE Probe_id=1 AND Measure_type_code=1").toString(),
              "2150");
}

// The CSV log and the log area write a sensor's values at the moment its rows are
// stored; until the sensor's next recording each newest row follows every later answer,
// time and value. So each value of a CSV line is exactly one Measure row, stored at the
// line's time or later but before the next line, holding the line's value or a later
// answer's. With a database password the rows keep the moment's values: the two agree.
struct CsvRun {
    DbEngine engine;
    bool password;
};
void PrintTo(const CsvRun& r, std::ostream* os) { *os << EngineName(r.engine) << (r.password ? " with a password" : ""); }

class MasterCsvLog : public ::testing::TestWithParam<CsvRun> {};

TEST_P(MasterCsvLog, EveryValueOfEveryLineIsOneMeasureRowUntilTheNextLine)
{
    CVX_REQUIRE_ENGINE(GetParam().engine);
    TestDatabase db(GetParam().engine);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    const QString password = QStringLiteral("titok");
    if (GetParam().password)
        WriteGlobalSetting(*db.open(), QStringLiteral("DBPasswd"), TDESCipher(BuiltInPassPhrase()).Encipher(password));
    // A rising temperature (a new value every answer) and a humidity missing 2.5 s of
    // every 5: recorded every 3 s, about every other line lacks it, and most such lines
    // are followed by an answer that has it again before the next line.
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(R"({"name": "csv", "interfaces": [
      {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
        {"name": "rack", "address": 5, "type": 4,
         "values": {"T": {"curve": "ramp", "from": 20.0, "to": 80.0, "period": 600},
                    "H": {"curve": "steps", "values": [40.0, null], "period": 2.5}}}]}]})"))
        << sim.stderrText().toStdString();
    // Polled every second, recorded every three: two answers between recordings.
    db.exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port("room")}),
                  Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4, .recordingMs = 3000}),
                  Setting("CSV_Log", "-1")}));
    MasterProcess master(db.connectionString());
    ASSERT_TRUE(master.start());
    // Ten lines in the log area (the sensor's name, then the date).
    ASSERT_TRUE(master.waitFor("Rack 20", 10, 60000)) << master.output().toStdString();
    master.stop();
    ASSERT_EQ(master.exitCode(), 0);

    struct Line {
        QString text;
        QDateTime time;                 // to the second
        std::map<int, qint64> raw;      // measure type -> raw value as written
    };
    std::map<QString, int> typeOfName;
    for (int l = 1; l <= MeasureTypeCount; ++l)
        typeOfName[QLatin1String(measureType(l).shortName)] = l;
    QList<Line> lines;
    for (const QString& text : readFile(master.homeFile("corvalux.csv")).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = text.split('\t');
        ASSERT_GE(f.size(), 3) << "a line with no value: " << text.toStdString();
        ASSERT_EQ(f[0], "Rack");
        Line line{text, QDateTime::fromString(f[1], "yyyy.MM.dd. hh:mm:ss"), {}};
        ASSERT_TRUE(line.time.isValid()) << text.toStdString();
        for (const QString& field : f.mid(2)) {
            // The short name, then the value: the longest name that fits ("TMin" before "T").
            int l = 0;
            for (const auto& [name, code] : typeOfName)
                if (field.startsWith(name) && (l == 0 || name.size() > QLatin1String(measureType(l).shortName).size()))
                    l = code;
            ASSERT_NE(l, 0) << field.toStdString();
            bool ok = false;
            const double v = field.mid(qstrlen(measureType(l).shortName)).replace(',', '.').toDouble(&ok);
            ASSERT_TRUE(ok) << field.toStdString();
            line.raw[l] = qRound64(v * measureType(l).factor);
            EXPECT_EQ(StoredValueText(line.raw[l], l), field.mid(qstrlen(measureType(l).shortName)));
        }
        lines.append(line);
    }
    ASSERT_GE(lines.size(), 8);

    // The log area shows the same lines, in the same order.
    const QStringList console = master.output().split('\n');
    qsizetype at = 0;
    for (const Line& line : lines) {
        const QString shown = QString(line.text).replace('\t', ' ');
        while (at < console.size() && !console[at].endsWith(' ' + shown))
            ++at;
        ASSERT_LT(at, console.size()) << "not in the log area, in order: " << shown.toStdString();
        ++at;
    }

    struct Row {
        qint64 id;
        QDateTime time;
        qint64 raw;
    };
    std::map<int, QList<Row>> rows; // per measure type, in the order stored
    auto c = db.open();
    TpSQLQuery q(c.get(), "SELECT Measure_id, Measure_type_code, Measure_datetime, Measure_value FROM Measure "
                          "WHERE Probe_id=1 ORDER BY Measure_id");
    ASSERT_TRUE(q.Open());
    for (; !q.Eof(); q.Next()) {
        const qint64 id = q.Value(0).toLongLong();
        QString value = q.Value(3).toString().trimmed();
        if (GetParam().password) {
            bool ok = false;
            value = DecipherMeasureValue(password, id, value, &ok);
            ASSERT_TRUE(ok) << "row " << id;
        }
        rows[q.Value(1).toInt()].append({id, q.AsDateTime("Measure_datetime"), value.toLongLong()});
    }

    int withoutH = 0, moved = 0;
    std::map<int, int> next; // per measure type: its next unrelated row
    for (qsizetype k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(lines[k].text.toStdString());
        withoutH += lines[k].raw.count(mtH) ? 0 : 1;
        std::map<int, Row> own;
        for (const auto& [l, raw] : lines[k].raw) {
            ASSERT_LT(next[l], rows[l].size()) << "no row for " << measureType(l).shortName;
            own[l] = rows[l][next[l]++];
        }
        ASSERT_TRUE(own.count(mtT));
        const Row& t = own[mtT];
        for (const auto& [l, row] : own) {
            SCOPED_TRACE(measureType(l).shortName);
            const QDateTime second = row.time.addMSecs(-row.time.time().msec());
            EXPECT_GE(second, lines[k].time);
            if (k + 1 < lines.size()) {
                EXPECT_LE(second, lines[k + 1].time);
            }
            if (GetParam().password || second == lines[k].time) {
                // Enciphered rows are never rewritten; an unmoved row is the line.
                EXPECT_EQ(second, lines[k].time);
                EXPECT_EQ(row.raw, lines[k].raw.at(l));
            }
            // The temperature is in every answer, so its row moved last: no row of the
            // line lies beyond it (one that did would have outlived the next line).
            EXPECT_LE(row.time, t.time);
        }
        if (t.time.addMSecs(-t.time.time().msec()) != lines[k].time) {
            ++moved;
            // The rising temperature: a later answer's value, not yet the next line's.
            EXPECT_GT(t.raw, lines[k].raw.at(mtT));
            if (k + 1 < lines.size()) {
                EXPECT_LT(t.raw, lines[k + 1].raw.at(mtT));
            }
        }
        // Rows moved by the same answer hold that answer's values together.
        if (own.count(mtTMax) && own[mtTMax].time == t.time) {
            EXPECT_EQ(own[mtTMax].raw, t.raw) << "the newest of a rising temperature is its maximum";
        }
        if (own.count(mtUe) && own.count(mtH) && own[mtUe].time == t.time && own[mtH].time == t.time) {
            EXPECT_EQ(own[mtUe].raw, RoundHalfEven(EquilibriumMoisture(t.raw / 100.0, own[mtH].raw / 10.0) *
                                                   measureType(mtUe).factor));
        }
    }
    // Nothing stored that the log does not show.
    for (const auto& [l, list] : rows)
        EXPECT_EQ(next[l], list.size()) << "rows without a line: " << measureType(l).shortName;
    // The run showed what it is about: lines without the humidity, and rows that moved
    // on (without a password) or none that did (with one).
    EXPECT_GT(withoutH, 0);
    EXPECT_LT(withoutH, lines.size());
    if (GetParam().password)
        EXPECT_EQ(moved, 0);
    else
        EXPECT_GT(moved, 0);
}

INSTANTIATE_TEST_SUITE_P(Runs, MasterCsvLog,
                         ::testing::Values(CsvRun{DbEngine::LocalFile, false}, CsvRun{DbEngine::PostgreSql, false},
                                           CsvRun{DbEngine::LocalFile, true}),
                         [](const auto& info) {
                             return std::string(EngineName(info.param.engine)) +
                                    (info.param.password ? "WithPassword" : "");
                         });

// An alarm from a threshold crossed in a running master: the e-mail task aside, the SMS
// leaves through the GSM device and the relay held by the event is switched on.
TEST(MasterAlarmEndToEnd, ThresholdCrossedSendsTheSmsAndHoldsTheRelay)
{
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    QTemporaryDir simDir;
    const QString smsFile = simDir.filePath("sms.jsonl");
    VbtsimProcess sim;
    ASSERT_TRUE(sim.start(QStringLiteral(R"({"name": "alarm", "interfaces": [
      {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
        {"name": "rack", "address": 5, "type": 4, "values": {"T": 31.25, "H": 40.0}},
        {"name": "relays", "address": 20, "type": 8, "relays": 4, "powerOn": [0, 0, 0, 0]}]},
      {"name": "gsmbox", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
        {"name": "gsm", "kind": "watchdog", "address": 249, "checkInterval": 60, "failures": 3,
         "enabled": false, "smsFile": "%1"}]}]})")
                              .arg(smsFile)
                              .toUtf8()))
        << sim.stderrText().toStdString();
    db.exec(Rows({Interface({.id = 1, .name = "Room", .port = sim.port("room")}),
                  Sensor({.id = 1, .name = "Rack", .address = 5, .sensorType = 4}),
                  Sensor({.id = 2, .name = "Spare cooling", .address = 20, .sensorType = 8, .relayNumber = 2})}));
    db.exec(QStringLiteral(
                "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES "
                "(1, 1, 25, 1);"
                "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES "
                "(2, 1, 24, 2);"
                "INSERT INTO Task (Task_id, Task_name, Task_type_code, Relay_list, Event_list, Message_destination, "
                "Message_text) VALUES (1, 'hold', 6, '2', '', '', '');"
                "INSERT INTO Task (Task_id, Task_name, Task_type_code, Relay_list, Event_list, Message_destination, "
                "Message_text) VALUES (2, 'sms', 2, '', '', '+36301234567', 'Rack: %f fok');"
                "INSERT INTO Event (Event_id, Event_name, Event_is_used, Condition_type_code, Condition_type_code2, "
                "Threshold_id, Threshold_id2, Sustain, Sustain2, Sensor_list, Sensor_list2, Task_list, Task_list2, "
                "Limit_enabled, EvLimit, Limit_interval, Sound_enabled, Limit_time) VALUES "
                "(1, 'Overheating', 1, 1, 1, 1, 2, 0, 0, '1', '1', '1,2', '', 0, 2, 60, 0, 0);"
                "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('Use_SMSHw', '-1');"
                "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('WatchdogType', '2');"
                "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('SMSTcpHost', '127.0.0.1');"
                "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('SMSTcpPort', '%1');"
                "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('SMSTcpAddr', '249')")
                .arg(sim.port("gsmbox")));
    MasterProcess master(db.connectionString());
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(master.waitFor("Rack ")) << master.output().toStdString();
    // The SMS reaches the device with the measured value in its text.
    QDeadlineTimer deadline(30000);
    QString sms;
    while (!deadline.hasExpired() && !sms.contains("Rack: 31,25 fok")) {
        master.waitFor("never printed", 1, 200);
        sms = readFile(smsFile);
    }
    EXPECT_TRUE(sms.contains("\"number\":\"+36301234567\"")) << sms.toStdString();
    EXPECT_TRUE(sms.contains("Rack: 31,25 fok")) << sms.toStdString() << master.output().toStdString();
    // The held relay (relay number 2) was switched on in the device: the master's own
    // panel polls read it back as on into the relay's newest row.
    auto c = db.open();
    auto relayOnRows = [&] {
        return Scalar(*c, "SELECT COUNT(*) FROM Measure WHERE Probe_id=2 AND Measure_type_code=5 AND "
                          "Measure_value='1'")
            .toInt();
    };
    QDeadlineTimer relayDeadline(30000);
    while (!relayDeadline.hasExpired() && relayOnRows() == 0)
        master.waitFor("never printed", 1, 200);
    EXPECT_GT(relayOnRows(), 0) << master.output().toStdString();
    master.stop();
    EXPECT_EQ(master.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, MasterEndToEnd, ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

} // namespace
