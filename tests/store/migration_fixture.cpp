/*
 * Builds the rows and files that the migration tests start from. Configuration rows go in as one
 * multi-statement script through TestDatabase::exec. Measurement rows are written over a raw
 * SQLite handle, with one prepared statement inside one transaction. The DevHub tables get an id
 * column that suits the engine, and connection files are written in either of two forms. Bulk
 * times and values depend only on the row id, so a test can recompute any expected row by calling
 * BulkMeasureTime and BulkMeasureValue itself.
 */
#include "migration_fixture.h"

#include "store/measure_cipher.h"
#include "store/sql_ops.h"

#include <QFile>
#include <QStringEncoder>

#include <sqlite3.h>

namespace cvx::test {

QDateTime BulkMeasureTime(qint64 i)
{
    // The base is built once and shared by every call. For example, i = 2 gives 2024-03-01
    // 00:02:00.002.
    static const QDateTime base(QDate(2024, 3, 1), QTime(0, 0));
    // Each row lies one minute after the previous one, plus i % 1000 milliseconds, so the stored
    // text carries a varying .zzz part. For example, i = 1000 gives 1000 minutes and 0 ms.
    return base.addMSecs(i * 60'000 + (i % 1000));
}

QString BulkMeasureValue(qint64 i)
{
    // The result stays within 2000..3499. For example, i = 1 gives 2037, and i = 41 gives 1517 %
    // 1500 = 17, which becomes 2017.
    return QString::number(2000 + (i * 37) % 1500);
}

void AddConfiguration(const TestDatabase& db)
{
    // Quotes are doubled in SQL, so 'it''s cold' is stored as it's cold, and the C++ "\\" puts a
    // single backslash into the task text. Probe 15 and Probe_type 7 leave some columns out, so
    // those columns take their defaults.
    db.exec(QStringLiteral(
        "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, IP, Port, Polling_interval, Server_type_code, "
        "Protocol_type_code, Is_used, Last_Rec) VALUES (3, 'Raktár', '10.0.0.5', 1001, 6000, 2, 1, 1, 'rec');"
        "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, IP, Port, Polling_interval, Server_type_code, "
        "Protocol_type_code, Is_used) VALUES (7, 'Pince', '10.0.0.6', 23, 10000, 1, 2, 1);"
        "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Sensor_type_code, "
        "Recording_rate, Graph_amp, ws_hist_ts) VALUES (11, 'it''s cold', 3, 4, 1, 5, 300000, 1.5, '2024-02-03 04:05:06.789');"
        "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Sensor_type_code, "
        "Recording_rate, Graph_amp) VALUES (12, 'Hűtő', 7, 3, 1, 4, 60000, 0.1);"
        "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Sensor_type_code) "
        "VALUES (15, 'Relé', 3, 9, 1, 8);"
        "INSERT INTO Threshold (Threshold_id, Measure_type_code, Threshold_value, Threshold_type_code) VALUES (4, 1, 1.5, 1);"
        "INSERT INTO Event (Event_id, Event_name, Threshold_id, Sensor_list, Task_list) VALUES (6, 'Túl meleg', 4, '11,12', '2');"
        "INSERT INTO Task (Task_id, Task_name, Message_text) VALUES (2, 'Levél', 'it''s hot \\ there');"
        "INSERT INTO Grafikonok (ID, Nev, KezdoDatum, SpanX) VALUES (5, 'Heti', '2024-01-01 00:00:00.000', 1.5);"
        "INSERT INTO Global_settings (Cfg_key, cfg_value) VALUES ('SMTP_Sender', 'it''s me');"
        "INSERT INTO User_settings (User_id, Cfg_key, Cfg_value) VALUES ('tester', 'main_posx', '12')"));
}

void AddBulkMeasures(const TestDatabase& db, qint64 first, qint64 count, const QString& password)
{
    // Only the local file works here, because the rows are written by opening db.path() directly
    // with sqlite3.
    ASSERT_EQ(db.engine(), DbEngine::LocalFile);
    if (!password.isEmpty()) {
        // The password is stored enciphered under the built-in pass phrase, not as plain text.
        const QString stored = TDESCipher(BuiltInPassPhrase()).Encipher(password);
        auto c = db.open();
        // Deleting the old setting first means repeated calls leave exactly one DBPasswd row.
        ExecuteSql(*c, QStringLiteral("DELETE FROM Global_settings WHERE Cfg_key = 'DBPasswd'"), QString());
        ASSERT_EQ(ExecuteSql(*c, QStringLiteral("INSERT INTO Global_settings (Cfg_key, cfg_value) VALUES ('DBPasswd', :v)"),
                             QString(), {{QStringLiteral("v"), stored}}),
                  0);
    }
    // This handle is separate from the one opened above. The busy timeout lets it wait up to 5 s
    // for locks held by any other connection.
    sqlite3* s = nullptr;
    ASSERT_EQ(sqlite3_open(db.path().toUtf8().constData(), &s), SQLITE_OK);
    sqlite3_busy_timeout(s, 5000);
    // With one transaction for all rows, only the final COMMIT writes to disk; without it, every
    // step would be a commit of its own.
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // The statement is prepared once and reset after each row, so a million-row call does not
    // parse SQL a million times.
    ASSERT_EQ(sqlite3_prepare_v2(s,
                                 "INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                 "Measure_datetime) VALUES (?, ?, ?, ?, ?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    for (qint64 i = first; i < first + count; ++i) {
        QString value = BulkMeasureValue(i);
        // The cipher uses both the password and the row id i, so equal plain values give different
        // stored texts.
        if (!password.isEmpty())
            value = EncipherMeasureValue(password, i, value);
        const QByteArray v = value.toUtf8();
        const QByteArray t = BulkMeasureTime(i).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
        sqlite3_bind_int64(st, 1, i);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which is required because v and t are
        // destroyed at the end of each iteration.
        sqlite3_bind_text(st, 2, v.constData(), int(v.size()), SQLITE_TRANSIENT);
        // Even ids go to probe 11 and odd ids to probe 12, and the measure type cycles through 1,
        // 2 and 3. For example, i = 5 gives probe 12 and type 3.
        sqlite3_bind_int(st, 3, 11 + int(i % 2));
        sqlite3_bind_int(st, 4, 1 + int(i % 3));
        sqlite3_bind_text(st, 5, t.constData(), int(t.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // The COMMIT result is checked, because a failed commit would leave none of the rows in place.
    ASSERT_EQ(sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(s);
}

void BuildDevHubTables(const TestDatabase& db)
{
    // Both column forms generate an id when an insert leaves it out. The one site inserted below
    // therefore gets id 1, which the DevHub tests expect in id_telephely.
    const QString id = db.engine() == DbEngine::PostgreSql ? QStringLiteral("id SERIAL PRIMARY KEY")
                                                            : QStringLiteral("id INTEGER PRIMARY KEY AUTOINCREMENT");
    // arg fills every %1 in the script, so all four tables get the same id column.
    db.exec(QStringLiteral(
                "CREATE TABLE telephelyek (%1, nev VARCHAR(100));"
                "CREATE TABLE kommcsatornak (%1, IPCim VARCHAR(100), Port INTEGER, Nev VARCHAR(100), vbt INTEGER);"
                "CREATE TABLE hardvereszkozok (%1, nev VARCHAR(200), id_kommcsatorna INTEGER, vbtcim INTEGER, "
                "id_hardvertipus INTEGER, id_telephely INTEGER);"
                "CREATE TABLE szenzorok (%1, megnevezes VARCHAR(200), szenzorsorszam INTEGER, hardvercim INTEGER, "
                "corvalux_id INTEGER, lekerdezes_surusege_sec INTEGER, tarolas_surusege_sec INTEGER, "
                "id_hardvereszkoz INTEGER, id_szenzortipus INTEGER);"
                "INSERT INTO telephelyek (nev) VALUES ('Központ')")
                .arg(id));
}

void WriteUdl(const QString& path, const QString& connectionString, bool dataLinkForm)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The plain form is the connection string as UTF-8 followed by a single newline.
    if (!dataLinkForm) {
        f.write(connectionString.toUtf8() + "\n");
        return;
    }
    // The data-link form has a header line, a comment line, then the string itself, each ending in
    // CRLF.
    const QString text = QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n") + connectionString
        + QStringLiteral("\r\n");
    // The data-link form is encoded as UTF-16 little-endian with a byte-order mark in front.
    QStringEncoder enc(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    f.write(enc.encode(text));
}

} // namespace cvx::test
