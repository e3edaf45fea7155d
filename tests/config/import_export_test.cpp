// Export and import on both engines: the demo's round trip, engine to engine, the dry
// run, a second import, removal of sensors with stored measurements, secrets, and
// values that SQL text would break.
#include "config_fixture.h"
#include "store/measure_rollup.h"
#include "store/schema_additions.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// The tables Rows compares, in this order.
const char* kManagedTables[] = {"Probe_type", "Probe", "Threshold", "Task", "Event", "Grafikonok"};

// Every row of the configuration tables and the settings, as text, comparable across
// engines (PostgreSQL pads char columns and returns typed dates).
QStringList Rows(TpSQLConnection& c)
{
    QStringList out;
    for (const char* table : kManagedTables) {
        // ORDER BY 1 sorts by the first column, so both engines return rows in the same order.
        TpSQLQuery q(&c, QStringLiteral("SELECT * FROM %1 ORDER BY 1").arg(QLatin1String(table)));
        EXPECT_TRUE(q.Open()) << q.LastError().toStdString();
        const QStringList names = q.FieldNames();
        for (; !q.Eof(); q.Next()) {
            QStringList cells;
            for (int i = 0; i < names.size(); ++i) {
                const QVariant v = q.Value(i);
                // Nulls become <null>, and a date the engine returns typed is written in one fixed
                // format with milliseconds.
                QString t = v.isNull() ? QStringLiteral("<null>")
                    : v.typeId() == QMetaType::QDateTime ? v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                                                          : v.toString();
                // Strips the padding PostgreSQL adds to char columns; trailing blanks of any
                // stored text are removed as well.
                while (t.endsWith(QLatin1Char(' ')))
                    t.chop(1);
                // Column names are lowercased because PostgreSQL reports unquoted names in lower
                // case.
                cells << names[i].toLower() + QLatin1Char('=') + t;
            }
            out << QLatin1String(table) + QLatin1Char(' ') + cells.join(QLatin1Char('|'));
        }
    }
    // Config_generation is left out because each writing import moves it, so two databases would
    // never compare equal on it.
    TpSQLQuery s(&c, QStringLiteral("SELECT Cfg_key, Cfg_value FROM Global_settings WHERE Cfg_key <> 'Config_generation' "
                                    "ORDER BY Cfg_key"));
    EXPECT_TRUE(s.Open());
    for (; !s.Eof(); s.Next())
        out << QStringLiteral("setting %1=%2").arg(s.Value(0).toString(), s.Value(1).toString());
    return out;
}

// Reads the value that each writing import moves; the dry-run test compares it before and after.
QString Generation(TpSQLConnection& c)
{
    return Scalar(c, QStringLiteral("SELECT Cfg_value FROM Global_settings WHERE Cfg_key = 'Config_generation'")).toString();
}

class ImportExport : public ConfigEngineTest {
protected:
    void SetUp() override
    {
        ConfigEngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
    }
    CommandRun importDemo()
    {
        const CommandRun r = RunImport(db->connectionString(), DemoFile());
        EXPECT_EQ(r.rc, 0) << r.err.toStdString();
        return r;
    }
    std::unique_ptr<TestDatabase> db;
};

TEST_P(ImportExport, DemoImportedIntoAnEmptyDatabaseExportsAsTheSameFile)
{
    importDemo();
    // The demo file is kept in the export's exact form, so an empty database filled from it
    // exports the same bytes.
    EXPECT_EQ(exported(*db), readFile(DemoFile()));
}

TEST_P(ImportExport, MqttSettingsRoundTripExactlyAndTheirRelaysListIsComparedByMeaning)
{
    QString text = readFile(DemoFile());
    const QString mqtt = QStringLiteral("  MQTT_CAFile: /etc/ssl/certs/broker-ca.pem\n"
                                        "  MQTT_ClientId: corvalux-demo\n"
                                        "  MQTT_CurrentValues: true\n"
                                        "  MQTT_Discovery: false\n"
                                        "  MQTT_Host: broker.example.com\n"
                                        "  MQTT_Port: 8883\n"
                                        "  MQTT_Prefix: szerverterem/corvalux\n"
                                        "  MQTT_RelayControl: true\n"
                                        "  MQTT_Relays: [3]\n"
                                        "  MQTT_Retain: true\n"
                                        "  MQTT_User: corvalux\n");
    // The MQTT keys go right after CSV_Log in key order, which is where the export writes them.
    // This matters because the export below is compared byte for byte.
    const int at = int(text.indexOf(QStringLiteral("  CSV_Log: true\n")));
    ASSERT_GT(at, 0);
    text.insert(at + int(strlen("  CSV_Log: true\n")), mqtt);
    const CommandRun r = RunImport(db->connectionString(), writeYaml(text));
    ASSERT_EQ(r.rc, 0) << r.err.toStdString();
    EXPECT_EQ(exported(*db), text);
    auto c = db->open();
    // The list [3] is held as "3", and true as "-1".
    EXPECT_EQ(Scalar(*c, "SELECT Cfg_value FROM Global_settings WHERE Cfg_key = 'MQTT_Relays'").toString(), "3");
    EXPECT_EQ(Scalar(*c, "SELECT Cfg_value FROM Global_settings WHERE Cfg_key = 'MQTT_Retain'").toString(), "-1");

    // A list the settings window stored with blanks is the same list: nothing to change.
    db->exec("UPDATE Global_settings SET Cfg_value = ' 3 ' WHERE Cfg_key = 'MQTT_Relays'");
    const CommandRun again = RunImport(db->connectionString(), writeYaml(text), true);
    ASSERT_EQ(again.rc, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains("0 új, 0 módosított, 0 törölt sor.")) << again.out.toStdString();
    text.replace(QStringLiteral("MQTT_Relays: [3]"), QStringLiteral("MQTT_Relays: []"));
    // This is still a dry run, so the stored " 3 " remains. The change line shows the stored value
    // as the list [3].
    const CommandRun emptied = RunImport(db->connectionString(), writeYaml(text), true);
    EXPECT_TRUE(emptied.out.contains("~ beállítás MQTT_Relays: [3] -> []")) << emptied.out.toStdString();
}

TEST_P(ImportExport, TaskListsAreStoredAsTheEventWindowWritesThem)
{
    importDemo();
    auto c = db->open();
    // The demo's event lists tasks [1, 2, 3] and closes with [4]: three digits each, as the
    // event window writes them.
    EXPECT_EQ(Scalar(*c, "SELECT Task_list FROM Event WHERE Event_id = 1").toString().trimmed(), "001,002,003");
    EXPECT_EQ(Scalar(*c, "SELECT Task_list2 FROM Event WHERE Event_id = 1").toString().trimmed(), "004");
    // The lists of sensors stay plain numbers, as the window writes those.
    EXPECT_EQ(Scalar(*c, "SELECT Sensor_list FROM Event WHERE Event_id = 1").toString().trimmed(), "1");

    // The database's own export, read again, changes nothing.
    const QString file = writeYaml(exported(*db));
    const CommandRun again = RunImport(db->connectionString(), file, true);
    ASSERT_EQ(again.rc, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains("0 új, 0 módosított, 0 törölt sor.")) << again.out.toStdString();

    // A list an older import wrote in the other form is written again in the window's.
    db->exec("UPDATE Event SET Task_list = '1,2,3' WHERE Event_id = 1");
    // This is a real import: the one changed row is the event, written again as "001,002,003".
    const CommandRun mended = RunImport(db->connectionString(), file);
    ASSERT_EQ(mended.rc, 0) << mended.err.toStdString();
    EXPECT_TRUE(mended.out.contains("0 új, 1 módosított, 0 törölt sor.")) << mended.out.toStdString();
    EXPECT_EQ(Scalar(*c, "SELECT Task_list FROM Event WHERE Event_id = 1").toString().trimmed(), "001,002,003");
}

TEST_P(ImportExport, SensorRelayAndEventListsAreStoredAsTheEventWindowsCheckListsWriteThem)
{
    // The event window writes a checked set in the order of its list, by id, each id
    // once; a graph's sensors are its channels, in their own order.
    QString text = readFile(DemoFile());
    // Replaces the first occurrence of from. A failed ASSERT leaves only the lambda, but it still
    // fails the test.
    const auto change = [&](const QString& from, const QString& to) {
        const int at = int(text.indexOf(from));
        ASSERT_GE(at, 0) << from.toStdString();
        text.replace(at, from.size(), to);
    };
    change(QStringLiteral("    sensors: [1]\n    tasks: [1, 2, 3]\n"), QStringLiteral("    sensors: [2, 1, 2]\n    tasks: [3, 1, 3]\n"));
    change(QStringLiteral("    closing_sensors: [1]\n"), QStringLiteral("    closing_sensors: [2, 1]\n"));
    change(QStringLiteral("    events: []\n    relays: [3]\n"), QStringLiteral("    events: [1, 1]\n    relays: [3, 3]\n"));
    change(QStringLiteral("    growing: true\n    sensors: [1, 2]\n"), QStringLiteral("    growing: true\n    sensors: [2, 1]\n"));
    const CommandRun r = RunImport(db->connectionString(), writeYaml(text));
    ASSERT_EQ(r.rc, 0) << r.err.toStdString();
    auto c = db->open();
    const auto stored = [&](const char* sql) { return Scalar(*c, QString::fromLatin1(sql)).toString().trimmed().toStdString(); };
    // The file's [2, 1, 2] becomes 1 and 2 in id order, with the repeated 2 dropped.
    EXPECT_EQ(stored("SELECT Sensor_list FROM Event WHERE Event_id = 1"), "1,2");
    EXPECT_EQ(stored("SELECT Sensor_list2 FROM Event WHERE Event_id = 1"), "1,2");
    // The lists [1, 1] and [3, 3] each fold to a single id.
    EXPECT_EQ(stored("SELECT Event_list FROM Task WHERE Task_id = 2"), "1");
    EXPECT_EQ(stored("SELECT Relay_list FROM Task WHERE Task_id = 2"), "3");
    // Task lists keep their execution order and repeats; graph channels their order.
    EXPECT_EQ(stored("SELECT Task_list FROM Event WHERE Event_id = 1"), "003,001,003");
    EXPECT_EQ(stored("SELECT Szenzorok FROM Grafikonok WHERE ID = 1"), "2,1");

    // Read again, the file changes nothing; a list in another order is written again.
    const CommandRun again = RunImport(db->connectionString(), writeYaml(text), true);
    ASSERT_EQ(again.rc, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains("0 új, 0 módosított, 0 törölt sor.")) << again.out.toStdString();
    // "2,1" names the same sensors, but the stored text is compared with the ordered form "1,2".
    // The import therefore counts the event as modified and writes it again.
    db->exec("UPDATE Event SET Sensor_list = '2,1' WHERE Event_id = 1");
    const CommandRun mended = RunImport(db->connectionString(), writeYaml(text));
    ASSERT_EQ(mended.rc, 0) << mended.err.toStdString();
    EXPECT_TRUE(mended.out.contains("0 új, 1 módosított, 0 törölt sor.")) << mended.out.toStdString();
    EXPECT_EQ(stored("SELECT Sensor_list FROM Event WHERE Event_id = 1"), "1,2");
}

TEST_P(ImportExport, ExportedFromOneEngineAndImportedIntoTheOtherGivesTheSameRows)
{
    // This test needs both engines. The local-file instance also requires PostgreSQL, and the
    // PostgreSQL instance already required its own engine in SetUp.
    if (engine() == DbEngine::LocalFile)
        CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    importDemo();
    const DbEngine otherEngine = engine() == DbEngine::LocalFile ? DbEngine::PostgreSql : DbEngine::LocalFile;
    TestDatabase other(otherEngine);
    ASSERT_TRUE(other.ok()) << other.error().toStdString();
    BuildFresh(other);
    const QString file = home.file(QStringLiteral("moved.yaml"));
    ASSERT_EQ(RunExport(db->connectionString(), file).rc, 0);
    const CommandRun r = RunImport(other.connectionString(), file);
    ASSERT_EQ(r.rc, 0) << r.err.toStdString();

    auto a = db->open();
    auto b = other.open();
    const QStringList rowsA = Rows(*a), rowsB = Rows(*b);
    // More than 20 rows rules out two empty sides comparing equal.
    EXPECT_GT(rowsA.size(), 20);
    EXPECT_EQ(rowsA, rowsB);
}

TEST_P(ImportExport, DryRunListsExactlyTheDifferencesAndWritesNothing)
{
    importDemo();
    auto c = db->open();
    const QStringList before = Rows(*c);
    // The generation before the dry run, which must not move it.
    const QString generation = Generation(*c);

    QString text = readFile(DemoFile());
    // Sensor 2 renamed, sensor 8 removed (no measurements), a new sensor 9, a setting changed.
    text.replace(QStringLiteral("name: Rack 2\n"), QStringLiteral("name: Rack 2 (hátsó)\n"));
    // Sensor 8 is the last sensor, so its block runs up to the thresholds key. The block is
    // swapped for a copy that becomes sensor 9, with another name and address 3.
    const int s8 = int(text.indexOf(QStringLiteral("  - id: 8\n")));
    const int s8end = int(text.indexOf(QStringLiteral("thresholds:"), s8));
    ASSERT_GT(s8, 0);
    const QString sensor8 = text.mid(s8, s8end - s8);
    QString sensor9 = sensor8;
    sensor9.replace(QStringLiteral("id: 8"), QStringLiteral("id: 9"))
        .replace(QStringLiteral("Műhely ajtó"), QStringLiteral("Műhely ablak"))
        .replace(QStringLiteral("address: 2\n"), QStringLiteral("address: 3\n"));
    text.replace(s8, s8end - s8, sensor9);
    text.replace(QStringLiteral("SMTP_Port: 47125"), QStringLiteral("SMTP_Port: 2525"));
    const QString file = writeYaml(text);

    const CommandRun dry = RunImport(db->connectionString(), file, true);
    ASSERT_EQ(dry.rc, 0) << dry.err.toStdString();
    const QStringList lines = dry.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The exact output, one line per difference: ~ for a change with old -> new, + for an
    // addition, - for a removal, and the setting after the rows. Then come the counts, where 2
    // modified includes the setting, and the dry run's closing line.
    EXPECT_EQ(lines, (QStringList{
                         "~ szenzor 2 \"Rack 2 (hátsó)\": name: \"Rack 2\" -> \"Rack 2 (hátsó)\"",
                         "+ szenzor 9 \"Műhely ablak\"",
                         "- szenzor 8 \"Műhely ajtó\"",
                         "~ beállítás SMTP_Port: 47125 -> 2525",
                         "1 új, 2 módosított, 1 törölt sor.",
                         "Próbafuttatás: semmit sem írtam az adatbázisba.",
                     }));
    EXPECT_EQ(Rows(*c), before);
    EXPECT_EQ(Generation(*c), generation);

    // The real import writes exactly that, and moves the generation once.
    const CommandRun real = RunImport(db->connectionString(), file);
    ASSERT_EQ(real.rc, 0) << real.err.toStdString();
    EXPECT_TRUE(real.out.contains("1 új, 2 módosított, 1 törölt sor.")) << real.out.toStdString();
    EXPECT_EQ(Scalar(*c, "SELECT Probe_name FROM Probe WHERE Probe_id = 2").toString(), "Rack 2 (hátsó)");
    EXPECT_EQ(Scalar(*c, "SELECT Probe_address FROM Probe WHERE Probe_id = 9").toInt(), 3);
    EXPECT_EQ(Scalar(*c, "SELECT COUNT(*) FROM Probe WHERE Probe_id = 8").toInt(), 0);
    EXPECT_EQ(Scalar(*c, "SELECT Cfg_value FROM Global_settings WHERE Cfg_key = 'SMTP_Port'").toString(), "2525");
    const QString moved = Generation(*c);
    EXPECT_NE(moved, generation);

    // The same file again changes nothing, not even the generation.
    const QStringList after = Rows(*c);
    const CommandRun again = RunImport(db->connectionString(), file);
    ASSERT_EQ(again.rc, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains("0 új, 0 módosított, 0 törölt sor.")) << again.out.toStdString();
    // An import with nothing to change prints an extra line besides the zero counts and writes
    // nothing.
    EXPECT_TRUE(again.out.contains("pontosan ezt tartalmazza")) << again.out.toStdString();
    EXPECT_EQ(Rows(*c), after);
    EXPECT_EQ(Generation(*c), moved);
}

TEST_P(ImportExport, ASensorWithStoredMeasurementsIsRemovedOnlyWithPrune)
{
    importDemo();
    // One measurement each for sensors 7 and 1.
    db->exec("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
             "('2150', 7, 1, '2026-12-01 10:00:00.000');"
             "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
             "('2200', 1, 1, '2026-12-01 10:00:00.000')");
    auto c = db->open();
    // Both sensors' hours rolled up, as the master keeps them.
    ASSERT_TRUE(UpgradeAdditions(*c));
    RollupReport rolled;
    QString rollError;
    // The cut-off lies after both measurements, so each sensor gets one rollup row; the assert
    // checks sensor 7's.
    ASSERT_TRUE(UpdateRollups(*c, QDateTime(QDate(2026, 12, 2), QTime(0, 0)).toMSecsSinceEpoch(), RollupOptions(),
                              &rolled, &rollError))
        << rollError.toStdString();
    ASSERT_EQ(Scalar(*c, "SELECT COUNT(*) FROM Measure_rollup WHERE Probe_id = 7").toInt(), 1);
    const QStringList before = Rows(*c);

    QString text = readFile(DemoFile());
    // Removes sensor 7's block, which runs up to sensor 8's.
    const int s7 = int(text.indexOf(QStringLiteral("  - id: 7\n")));
    const int s8 = int(text.indexOf(QStringLiteral("  - id: 8\n")));
    ASSERT_GT(s7, 0);
    text.remove(s7, s8 - s7);
    // Sensor 1 renamed in the same file: its measurements stay attached by id.
    text.replace(QStringLiteral("name: Rack 1\n"), QStringLiteral("name: Rack A\n"));
    const QString file = writeYaml(text);

    // Without prune, the import refuses to remove a sensor with stored measurements and names it
    // with its count. Nothing is written.
    const CommandRun refused = RunImport(db->connectionString(), file);
    EXPECT_EQ(refused.rc, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("a(z) 7. szenzornak (Műhely fal) 1 tárolt mérése van")))
        << refused.err.toStdString();
    EXPECT_EQ(Rows(*c), before);

    // With prune, the fourth argument, the sensor goes together with its measurements and rollups,
    // while sensor 1 keeps its rollup.
    const CommandRun pruned = RunImport(db->connectionString(), file, false, true);
    ASSERT_EQ(pruned.rc, 0) << pruned.err.toStdString();
    EXPECT_EQ(Scalar(*c, "SELECT COUNT(*) FROM Probe WHERE Probe_id = 7").toInt(), 0);
    EXPECT_EQ(Scalar(*c, "SELECT COUNT(*) FROM Measure WHERE Probe_id = 7").toInt(), 0);
    EXPECT_EQ(Scalar(*c, "SELECT COUNT(*) FROM Measure_rollup WHERE Probe_id = 7").toInt(), 0)
        << "a later sensor 7 draws nothing of the removed one's";
    EXPECT_EQ(Scalar(*c, "SELECT COUNT(*) FROM Measure_rollup WHERE Probe_id = 1").toInt(), 1);
    // Only sensor 1's measurement is left, and it joins by id to the new name.
    EXPECT_EQ(Scalar(*c, "SELECT p.Probe_name FROM Measure m JOIN Probe p ON p.Probe_id = m.Probe_id").toString(),
              "Rack A");
}

TEST_P(ImportExport, SecretsAreExportedOnlyWhenAskedAndAFileWithoutThemKeepsThem)
{
    importDemo();
    db->exec("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('SMTP_Password', 'p4ss')");
    db->exec("INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('MQTT_Password', 'br0ker')");
    // The plain export leaves out both passwords and the DBPasswd key, and says so in a comment
    // line.
    const QString plain = exported(*db);
    EXPECT_FALSE(plain.contains("SMTP_Password"));
    EXPECT_FALSE(plain.contains("MQTT_Password"));
    EXPECT_FALSE(plain.contains("br0ker"));
    EXPECT_FALSE(plain.contains("DBPasswd"));
    EXPECT_TRUE(plain.contains("# A levelezési jelszó, az MQTT-jelszó és az adatbázis-jelszó nincs a fájlban"));
    // With secrets, the passwords are written, and DBPasswd too, as an empty quoted text.
    const QString secret = exported(*db, true);
    EXPECT_TRUE(secret.contains("SMTP_Password: p4ss")) << secret.toStdString();
    EXPECT_TRUE(secret.contains("MQTT_Password: br0ker")) << secret.toStdString();
    EXPECT_TRUE(secret.contains("DBPasswd: \"\"")) << secret.toStdString();

    // Importing the export without secrets leaves the password alone.
    const CommandRun r = RunImport(db->connectionString(), writeYaml(plain));
    ASSERT_EQ(r.rc, 0) << r.err.toStdString();
    auto c = db->open();
    EXPECT_EQ(Scalar(*c, "SELECT Cfg_value FROM Global_settings WHERE Cfg_key = 'SMTP_Password'").toString(), "p4ss");
    EXPECT_EQ(Scalar(*c, "SELECT Cfg_value FROM Global_settings WHERE Cfg_key = 'MQTT_Password'").toString(), "br0ker");

    // The database password cannot be set under stored plain measurements.
    db->exec("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
             "('2150', 1, 1, '2026-12-01 10:00:00.000')");
    QString withPassword = secret;
    withPassword.replace(QStringLiteral("DBPasswd: \"\""), QStringLiteral("DBPasswd: c2VjcmV0"));
    const QString file = writeYaml(withPassword);
    const CommandRun refused = RunImport(db->connectionString(), file);
    EXPECT_EQ(refused.rc, 1);
    // The line of the DBPasswd key, counted from 1, is the number of newlines before it plus one.
    // Column 3 follows from the two-space indent of settings keys.
    const int line = int(withPassword.left(int(withPassword.indexOf("DBPasswd"))).count(QLatin1Char('\n'))) + 1;
    EXPECT_TRUE(refused.err.startsWith(QStringLiteral("%1:%2:3: ").arg(file).arg(line))) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("az adatbázis jelszava nem változhat")) << refused.err.toStdString();
    // The refused import leaves DBPasswd empty.
    EXPECT_EQ(Scalar(*c, "SELECT Cfg_value FROM Global_settings WHERE Cfg_key = 'DBPasswd'").toString(), "");
}

// A local file belongs to one computer: no other master could take over from it.
TEST_P(ImportExport, StandbyMastersAreRefusedOnALocalFileAndTakenOnAServer)
{
    QString text = readFile(DemoFile());
    const int at = int(text.indexOf(QStringLiteral("  CSV_Log: true\n")));
    ASSERT_GT(at, 0);
    // Both keys go after CSV_Log. On PostgreSQL they are taken; on a local file the whole file is
    // refused.
    text.insert(at + int(strlen("  CSV_Log: true\n")), QStringLiteral("  Failover_delay_s: 10\n  Standby_masters: true\n"));
    const QString file = writeYaml(text);
    const CommandRun r = RunImport(db->connectionString(), file);
    auto c = db->open();
    // Read before the engine branch; only the local-file branch checks it.
    const int stored = Scalar(*c, "SELECT COUNT(*) FROM Global_settings WHERE Cfg_key = 'Standby_masters'").toInt();
    if (engine() == DbEngine::PostgreSql) {
        ASSERT_EQ(r.rc, 0) << r.err.toStdString();
        EXPECT_EQ(Scalar(*c, "SELECT Cfg_value FROM Global_settings WHERE Cfg_key = 'Standby_masters'").toString(), "-1");
        EXPECT_EQ(Scalar(*c, "SELECT Cfg_value FROM Global_settings WHERE Cfg_key = 'Failover_delay_s'").toString(), "10");
        return;
    }
    EXPECT_EQ(r.rc, 1);
    // The error is reported at the Standby_masters key: its line counted from 1, column 3.
    const int line = int(text.left(int(text.indexOf("Standby_masters"))).count(QLatin1Char('\n'))) + 1;
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("%1:%2:3: ").arg(file).arg(line))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("készenléti adatrögzítő")) << r.err.toStdString();
    EXPECT_EQ(stored, 0) << "nothing of the file was taken";
}

TEST_P(ImportExport, FailoverDelayOutsideItsBoundsIsRefused)
{
    QString text = readFile(DemoFile());
    const int at = int(text.indexOf(QStringLiteral("  CSV_Log: true\n")));
    ASSERT_GT(at, 0);
    // A delay of 5 is refused, while the 10 in the standby test is taken; the error names the key.
    text.insert(at + int(strlen("  CSV_Log: true\n")), QStringLiteral("  Failover_delay_s: 5\n"));
    const CommandRun r = RunImport(db->connectionString(), writeYaml(text));
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(r.err.contains("Failover_delay_s")) << r.err.toStdString();
}

TEST_P(ImportExport, TextsWithQuotesBackslashesAndSemicolonsAreStoredExactly)
{
    importDemo();
    // The YAML below reads as exactly this text: inside single quotes a doubled quote is one
    // quote, and a backslash stays as it is.
    const QString nasty = QStringLiteral("O'Brien \"x\" \\ ; DROP TABLE Probe; --");
    QString text = readFile(DemoFile());
    text.replace(QStringLiteral("name: Rack 1\n"), QStringLiteral("name: 'O''Brien \"x\" \\ ; DROP TABLE Probe; --'\n"));
    // In the same way, the YAML text 'a\b''c' reads as a\b'c.
    text.replace(QStringLiteral("SMTP_Sender: corvalux@localhost"), QStringLiteral("SMTP_Sender: 'a\\b''c'"));
    const CommandRun r = RunImport(db->connectionString(), writeYaml(text));
    ASSERT_EQ(r.rc, 0) << r.err.toStdString();
    auto c = db->open();
    EXPECT_EQ(Scalar(*c, "SELECT Probe_name FROM Probe WHERE Probe_id = 1").toString(), nasty);
    EXPECT_EQ(Scalar(*c, "SELECT Cfg_value FROM Global_settings WHERE Cfg_key = 'SMTP_Sender'").toString(), "a\\b'c");
    // The demo's eight sensors all remain, because the name was stored as a value.
    EXPECT_EQ(Scalar(*c, "SELECT COUNT(*) FROM Probe").toInt(), 8);
    // And the export reads back as the same file.
    const QString out = exported(*db);
    // The export must quote such texts so they read back unchanged, which gives zero counts.
    const CommandRun again = RunImport(db->connectionString(), writeYaml(out));
    ASSERT_EQ(again.rc, 0) << again.err.toStdString();
    EXPECT_TRUE(again.out.contains("0 új, 0 módosított, 0 törölt sor.")) << again.out.toStdString();
}

TEST_P(ImportExport, RowsAddedLaterWithoutAnIdGetNewIds)
{
    importDemo();
    auto c = db->open();
    auto cmd = c->NewCommand(QStringLiteral("INSERT INTO Probe (Probe_name, Probe_type_id, Sensor_type_code) VALUES (:n, 1, 4)"));
    cmd->SetParam(QStringLiteral("n"), QStringLiteral("Új"));
    ASSERT_TRUE(cmd->Execute()) << cmd->LastError().toStdString();
    // The id generator continues past the imported ids, so the new row gets 9, one above the
    // demo's highest sensor id.
    EXPECT_EQ(Scalar(*c, "SELECT Probe_id FROM Probe WHERE Probe_name = 'Új'").toInt(), 9);
}

TEST_P(ImportExport, ACodeTheDatabaseHoldsOutOfRangeIsExportedAsItIsAndRefusedOnImport)
{
    importDemo();
    // 42 is outside the sensor types the check accepts, which the file check's cases give as
    // 1..15.
    db->exec("UPDATE Probe SET Sensor_type_code = 42 WHERE Probe_id = 3");
    const QString text = exported(*db);
    // The export writes the stored code as it is.
    EXPECT_TRUE(text.contains(QRegularExpression("type: 42\\n"))) << text.toStdString();
    const QString file = writeYaml(text);
    const CommandRun r = RunImport(db->connectionString(), file);
    EXPECT_EQ(r.rc, 1);
    // The import of that same export is refused at the sensor's type.
    EXPECT_TRUE(r.err.contains("sensors 3.type: a(z) 42 nem megengedett érték")) << r.err.toStdString();
}

// Both engines, each named by EngineParamName.
INSTANTIATE_TEST_SUITE_P(Engines, ImportExport,
                         ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql), EngineParamName);

} // namespace
