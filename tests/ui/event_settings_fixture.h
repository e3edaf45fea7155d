/*
 * Builds a fresh database with three probes (sensors 3 and 7, relay 9), two thresholds, two tasks
 * and one event, then an EventSettingsModel over it for the event settings tests. prepare must
 * succeed before open, because open hands the model the connection that prepare makes. Each open
 * builds a new model whose services report back into the fixture: smtpServer answers the
 * SMTP_Server lookup, saves counts settingsChanged calls, and reports records each sendReport as
 * "address/hours" and answers success at once. stored reads one value through the same connection,
 * so a test can compare what the model holds with what is written.
 */
#pragma once
// A database with sensors, thresholds, tasks and one event, and the event settings model
// over it, for the model and window tests of the event settings.

#include "expected_dialogs.h"
#include "store_test_support.h"
#include "test_support.h"

#include <QFileInfo>

#include "shell/shell_state.h"
#include "store/sql_connection.h"
#include "ui/models/event_settings.h"

#include <functional>
#include <memory>

namespace cvx::test {

class EventSettingsFixture {
public:
    explicit EventSettingsFixture(DbEngine engine) : db(engine) {}

    // A fresh database with two sensors (3 and 7), a relay (9), two thresholds, two tasks
    // and one event watching both sensors.
    bool prepare()
    {
        // If the database could not be made, prepare returns false before anything runs.
        if (!db.ok())
            return false;
        BuildFresh(db);
        // The seed the tests rely on. Event 1 watches sensors 3 and 7 on both sides and runs tasks
        // 5 then 12 on activation and 12 on closing. It activates on threshold 1 (value 30) and
        // closes on threshold 2 (value 20.5), with Sustain 5, minutes 30 and hours 08.
        db.exec(
            "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, Port, "
            "Baudrate, Polling_interval, Probe_type_address, Is_used) VALUES (1, 'Szerver', 1, 1, '127.0.0.1', 9, "
            "115200, 1000, 1, 1);"
            "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Sensor_type_code) "
            "VALUES (3, 'Rack A', 1, 5, 1, 4);"
            "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Sensor_type_code) "
            "VALUES (7, 'Hűtő', 1, 6, 1, 4);"
            "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Sensor_type_code) "
            "VALUES (9, 'Ventilátor', 1, 20, 1, 8);"
            "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES "
            "(1, 1, 30, 1);"
            "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES "
            "(2, 2, 20.5, 2);"
            "INSERT INTO Task (Task_id, Task_name, Task_type_code, Message_destination) VALUES (5, 'Levél', 1, "
            "'ops@corvalux.test');"
            "INSERT INTO Task (Task_id, Task_name, Task_type_code, Relay_list) VALUES (12, 'Relé', 3, '9');"
            "INSERT INTO Event (Event_id, Event_name, Condition_type_code, Condition_type_code2, Threshold_id, "
            "Threshold_id2, Sustain, Sustain2, Sensor_list, Sensor_list2, Task_list, Task_list2, Limit_enabled, EvLimit, "
            "Limit_interval, Limit_time, week_days, hours, minutes, use_week_days, Sound_enabled, SndFile, rate_count) "
            "VALUES (1, 'Melegedés', 1, 1, 1, 2, 5, 3, '3,7', '3,7', '005,012', '012', 1, 3, 20, 1, 'X______', '08', "
            "'30', 1, 0, 'riaszt.wav', 10)");
        // The rows were inserted with explicit keys, so on PostgreSQL each sequence is moved to
        // 100 and keyless inserts get ids above the seed. The column name is lowercased because
        // PostgreSQL stores unquoted names in lowercase.
        if (db.engine() == DbEngine::PostgreSql) {
            // Rows inserted with their keys: the sequences go on after them.
            for (const char* t : {"Event", "Threshold", "Task"})
                db.execOne(QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', '%2_id'), 100)")
                               .arg(QString::fromLatin1(t), QString::fromLatin1(t).toLower()));
        }
        connection = db.open(QStringLiteral("conEvs"));
        // False when the connection could not be opened or is not connected.
        return connection && connection->Connected();
    }

    // MasterMode is set before the model is built, since master and client get different
    // behaviour; each call replaces the model.
    void open(bool master = true)
    {
        shellState().MasterMode = master;
        EventSettingsServices s;
        s.connection = connection.get();
        // Only SMTP_Server is answered; any other key reads as empty.
        s.readGlobalSetting = [this](const QString& key) { return key == "SMTP_Server" ? smtpServer : QString(); };
        s.settingsChanged = [this] { ++saves; };
        // Calls done at once with success, so a report test completes without a mail server.
        s.sendReport = [this](const QString& to, int hours, std::function<void(bool, const QString&)> done) {
            reports << QStringLiteral("%1/%2").arg(to).arg(hours);
            done(true, QStringLiteral("jelentés"));
        };
        model = std::make_unique<EventSettingsModel>(s);
        model->FormCreate();
        model->FormShow();
        model->FormActivate();
    }

    QVariant stored(const QString& sql) { return Scalar(*connection, sql); }
    int eventRow(int id) { return model->Events().RowOfKey(id); }

    TestDatabase db;
    std::unique_ptr<TpSQLConnection> connection;
    std::unique_ptr<EventSettingsModel> model;
    ExpectedDialogs dialogs;
    QString smtpServer = QStringLiteral("mail.corvalux.test");
    int saves = 0;
    QStringList reports;
};

} // namespace cvx::test
