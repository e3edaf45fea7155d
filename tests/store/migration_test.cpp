// The two migration tools: connection files, the copy of the configuration tables and
// the DevHub transfer, on the local file and on a real PostgreSQL server.

#include "migration_fixture.h"

#include "shell/app_paths.h"
#include "store/devhub_migrate.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"
#include "store/sqlserver_migrate.h"
#include "store/table_transfer.h"
#include "store/udl_file.h"

#include <QDir>
#include <QStringEncoder>

namespace cvx::test {
namespace {

// ---------------------------------------------------------------- connection files

struct UdlCase {
    // Used as the name suffix of the generated test.
    const char* name;
    // The raw bytes of the file, as ConnectionStringOfUdl receives them.
    QByteArray content;
    // An empty string means no connection string should be found.
    QString expected;
};

// Prepends a byte-order mark in either byte order, so the parser has to detect the encoding from
// the mark.
QByteArray utf16(const QString& text, bool bigEndian)
{
    QStringEncoder enc(bigEndian ? QStringEncoder::Utf16BE : QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    return enc.encode(text);
}

// The é in the password only decodes correctly if the file's encoding is detected correctly; the
// quotes have to survive the round trip unchanged.
const QString PgString = QStringLiteral("Provider=QPSQL;User ID=cvx;Password=\"sz\u00e9p\";Initial Catalog=devhub;Data Source=db.local:5433;");
const QString DataLink = QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n") + PgString + QStringLiteral("\r\n");

class UdlParse : public ::testing::TestWithParam<UdlCase> {};

TEST_P(UdlParse, FindsTheConnectionString)
{
    EXPECT_EQ(ConnectionStringOfUdl(GetParam().content), GetParam().expected);
}

// Three groups of forms are covered: the data-link text in UTF-16 LE and BE, and in UTF-8 with and
// without a mark; an old link whose last line has no trailing semicolon; and plain lines,
// including ones wrapped in blank lines. A file with only the header and comments, and an empty
// file, both yield an empty string.
INSTANTIATE_TEST_SUITE_P(
    Forms, UdlParse,
    ::testing::Values(
        UdlCase{"DataLinkUtf16LeBom", utf16(DataLink, false), PgString},
        UdlCase{"DataLinkUtf16BeBom", utf16(DataLink, true), PgString},
        UdlCase{"DataLinkUtf8", DataLink.toUtf8(), PgString},
        UdlCase{"DataLinkUtf8Bom", QByteArray("\xEF\xBB\xBF") + DataLink.toUtf8(), PgString},
        UdlCase{"OldSqlServerLink",
                utf16(QStringLiteral("[oledb]\r\n; comment\r\nProvider=SQLOLEDB.1;Integrated Security=SSPI;"
                                     "Initial Catalog=Corvalux;Data Source=SRV\r\n"),
                      false),
                QStringLiteral("Provider=SQLOLEDB.1;Integrated Security=SSPI;Initial Catalog=Corvalux;Data Source=SRV")},
        UdlCase{"PlainLine", PgString.toUtf8(), PgString},
        UdlCase{"PlainLineWithBlankLines", "\n" + PgString.toUtf8() + "\n\n  \n", PgString},
        UdlCase{"OnlyHeaderAndComments", "[oledb]\r\n; nothing here\r\n", QString()},
        UdlCase{"Empty", QByteArray(), QString()}),
    [](const ::testing::TestParamInfo<UdlCase>& info) { return std::string(info.param.name); });

// With no file, the error names the file; with a header-only file, the error reports that no
// connection string was found. UdlPath resolves DevHubUdlName to DevHub.udl inside the temporary
// home.
TEST(UdlFile, MissingOrEmptyFileIsReportedWithItsPath)
{
    TempHome home;
    QString cs, error;
    EXPECT_FALSE(ReadUdlFile(home.file(QStringLiteral("SQLServer.udl")), &cs, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("SQLServer.udl"))) << error.toStdString();
    writeFile(home.file(QStringLiteral("DevHub.udl")), "[oledb]\r\n");
    EXPECT_FALSE(ReadUdlFile(home.file(QStringLiteral("DevHub.udl")), &cs, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("no connection string"))) << error.toStdString();
    EXPECT_EQ(UdlPath(DevHubUdlName), home.file(QStringLiteral("DevHub.udl")));
}

// ---------------------------------------------------------------- comparison

struct CanonicalCase {
    const char* name;
    // The value as a database engine might return it: a text, a date-time, a number or a boolean.
    QVariant value;
    QString expected;
};

class Canonical : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(Canonical, OneTextWhateverTheEngineGaveBack)
{
    EXPECT_EQ(CanonicalValue(GetParam().value), GetParam().expected);
}

// Date-time texts come out as yyyy-MM-dd HH:mm:ss.zzz. A missing fraction becomes .000, a T
// separator becomes a space, .12 is padded to .120 and .123456 is cut to .123. A dot with no
// digits after it, and a date alone, stay as they are. Trailing blanks are removed but leading
// blanks are kept, 50.0 prints as 50, and true prints as 1.
INSTANTIATE_TEST_SUITE_P(
    Values, Canonical,
    ::testing::Values(
        CanonicalCase{"DateTimeText", QStringLiteral("2024-01-02 03:04:05.120"), QStringLiteral("2024-01-02 03:04:05.120")},
        CanonicalCase{"DateTimeWithoutFraction", QStringLiteral("2024-01-02 03:04:05"), QStringLiteral("2024-01-02 03:04:05.000")},
        CanonicalCase{"DateTimeShortFraction", QStringLiteral("2024-01-02T03:04:05.12"), QStringLiteral("2024-01-02 03:04:05.120")},
        CanonicalCase{"DateTimeMicroseconds", QStringLiteral("2024-01-02 03:04:05.123456"), QStringLiteral("2024-01-02 03:04:05.123")},
        CanonicalCase{"DateTimeValue", QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 120)), QStringLiteral("2024-01-02 03:04:05.120")},
        CanonicalCase{"DateTimeDotWithoutDigits", QStringLiteral("2024-01-02 03:04:05."), QStringLiteral("2024-01-02 03:04:05.")},
        CanonicalCase{"DateOnlyStaysText", QStringLiteral("2024-01-02"), QStringLiteral("2024-01-02")},
        CanonicalCase{"PaddedText", QStringLiteral("hőmérséklet   "), QStringLiteral("hőmérséklet")},
        CanonicalCase{"LeadingBlanksKept", QStringLiteral("  it's"), QStringLiteral("  it's")},
        CanonicalCase{"IntegralFloat", QVariant(50.0), QStringLiteral("50")},
        CanonicalCase{"Float", QVariant(1.5), QStringLiteral("1.5")},
        CanonicalCase{"SmallInteger", QVariant(short(7)), QStringLiteral("7")},
        CanonicalCase{"LongInteger", QVariant(qint64(9000000000)), QStringLiteral("9000000000")},
        CanonicalCase{"Boolean", QVariant(true), QStringLiteral("1")},
        CanonicalCase{"EmptyTextIsNotNull", QVariant(QStringLiteral("")), QStringLiteral("")}),
    [](const ::testing::TestParamInfo<CanonicalCase>& info) { return std::string(info.param.name); });

TEST(Checksum, SameRowsInAnyOrderCompareEqualAndOneChangedValueDoesNot)
{
    const QList<QStringList> rows = {{QStringLiteral("1"), QStringLiteral("2150")},
                                     {QStringLiteral("2"), QStringLiteral("400")},
                                     {QStringLiteral("3"), QStringLiteral("2150")}};
    // forward and backward receive the same rows in opposite order, so equality shows that the
    // checksum ignores row order.
    TableChecksum forward, backward, changed, swapped;
    for (const QStringList& r : rows)
        forward.add(RowHash(r));
    for (auto it = rows.crbegin(); it != rows.crend(); ++it)
        backward.add(RowHash(*it));
    changed.add(RowHash(rows[0]));
    // Only one value differs from forward, which is 400 becoming 401 in row 2.
    changed.add(RowHash({QStringLiteral("2"), QStringLiteral("401")}));
    changed.add(RowHash(rows[2]));
    // Values moved between columns are a different row.
    swapped.add(RowHash({QStringLiteral("2150"), QStringLiteral("1")}));
    swapped.add(RowHash(rows[1]));
    swapped.add(RowHash(rows[2]));
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.rows, 3);
    EXPECT_NE(forward, changed);
    EXPECT_NE(forward, swapped);
    // A null value and an empty string must give different canonical texts, or a checksum would
    // confuse them.
    EXPECT_NE(CanonicalValue(QVariant()), CanonicalValue(QVariant(QString())));
}

// ---------------------------------------------------------------- configuration copy

class SqlServerCopy : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The source is always a fresh local file with the configuration rows added. Only the
        // target's engine varies with the parameter.
        BuildFresh(source);
        AddConfiguration(source);
        sourceConn = source.open(QStringLiteral("conMainConnection"));
    }
    // Returns the log lines that contain the fragment, in the order they were logged.
    QStringList logLinesWith(const QString& fragment) const
    {
        QStringList out;
        for (const QString& l : log.lines())
            if (l.contains(fragment))
                out << l;
        return out;
    }
    TestDatabase source{DbEngine::LocalFile};
    // Opened under the name conMainConnection and passed to every Run call in this fixture.
    std::unique_ptr<TpSQLConnection> sourceConn;
};

TEST_P(SqlServerCopy, ReplacesTheTablesWithExactValuesAndKeepsIds)
{
    CVX_REQUIRE_ENGINE(engine());
    TestDatabase target(engine());
    ASSERT_TRUE(target.ok()) << target.error().toStdString();
    BuildFresh(target);
    // A row that exists only in the target; it must be gone after the copy replaces the tables.
    target.exec(QStringLiteral("INSERT INTO Probe_type (Probe_type_id, Probe_type_name) VALUES (99, 'régi')"));
    // The migration reads SQLServer.udl from the test home, so this file points it at the target.
    WriteUdl(home.file(QStringLiteral("SQLServer.udl")), target.connectionString(), true);

    TdmSQLServerMigrate migrate;
    EXPECT_TRUE(migrate.Run(*sourceConn));

    auto t = target.open();
    // Id 99 was only in the target, so a count of 0 shows the old rows were deleted.
    EXPECT_EQ(Scalar(*t, QStringLiteral("select count(*) from Probe_type where Probe_type_id = 99")).toInt(), 0);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select Probe_name from Probe where Probe_id = 11")).toString(), QStringLiteral("it's cold"));
    EXPECT_EQ(Scalar(*t, QStringLiteral("select cfg_value from Global_settings where Cfg_key = 'SMTP_Sender'")).toString(),
              QStringLiteral("it's me"));
    EXPECT_EQ(Scalar(*t, QStringLiteral("select Message_text from Task where Task_id = 2")).toString(),
              QStringLiteral("it's hot \\ there"));
    EXPECT_EQ(Scalar(*t, QStringLiteral("select Threshold_value from Threshold where Threshold_id = 4")).toDouble(), 1.5);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select Graph_amp from Probe where Probe_id = 12")).toDouble(), 0.1);
    EXPECT_EQ(CanonicalValue(Scalar(*t, QStringLiteral("select ws_hist_ts from Probe where Probe_id = 11"))),
              QStringLiteral("2024-02-03 04:05:06.789"));
    EXPECT_TRUE(Scalar(*t, QStringLiteral("select KezdoDatum from Grafikonok where ID = 5")).isValid());
    EXPECT_TRUE(Scalar(*t, QStringLiteral("select Pending_queries from Probe_type where Probe_type_id = 3")).isNull());
    EXPECT_EQ(Scalar(*t, QStringLiteral("select Event_name from Event where Event_id = 6")).toString(), QStringLiteral("Túl meleg"));
    // The code table is copied in full as well: 20 rows.
    EXPECT_EQ(Scalar(*t, QStringLiteral("select count(*) from Measure_type_code_to_string")).toInt(), 20);

    // New rows continue after the copied ids on both engines.
    ASSERT_EQ(ExecuteSql(*t, QStringLiteral("INSERT INTO Probe (Probe_name) VALUES ('új')"), QString()), 0);
    // The highest copied Probe id is 15, so an insert without an id has to get 16. This only holds
    // if the id generator was moved past the copied ids.
    EXPECT_EQ(Scalar(*t, QStringLiteral("select Probe_id from Probe where Probe_name = 'új'")).toInt(), 16);

    EXPECT_EQ(logLinesWith(QStringLiteral("Adatok törlése.")).size(), 1);
    // One delete line is expected for each of the 14 tables.
    EXPECT_EQ(logLinesWith(QStringLiteral(" törölve.")).size(), 14);
    EXPECT_EQ(logLinesWith(QStringLiteral("Probe átmásolva, átmásolt sorok száma: 3")).size(), 1);
    EXPECT_EQ(logLinesWith(QStringLiteral("Measure_type_code_to_string átmásolva, átmásolt sorok száma: 20")).size(), 1);
    EXPECT_TRUE(logLinesWith(QStringLiteral("Hiba")).isEmpty()) << logLinesWith(QStringLiteral("Hiba")).join(u'\n').toStdString();
    // The reverse order of deleting: the graphs go first, the code table of measure types last.
    const int firstDeleted = int(log.lines().indexOf(logLinesWith(QStringLiteral("Grafikonok törölve.")).value(0)));
    const int lastDeleted = int(log.lines().indexOf(logLinesWith(QStringLiteral("Measure_type_code_to_string törölve.")).value(0)));
    EXPECT_LT(firstDeleted, lastDeleted);

    // The same lines also go to SQLMigrateLog.log in the log folder.
    const QString file = readFile(QDir(AppPaths::logFolder()).filePath(QStringLiteral("SQLMigrateLog.log")));
    EXPECT_TRUE(file.contains(QStringLiteral("Probe átmásolva, átmásolt sorok száma: 3"))) << file.toStdString();
}

// No SQLServer.udl is written here, so the target connection never opens.
TEST_P(SqlServerCopy, AMissingConnectionFileLogsEveryFailedStatement)
{
    CVX_REQUIRE_ENGINE(engine());
    TdmSQLServerMigrate migrate;
    EXPECT_FALSE(migrate.Run(*sourceConn));
    EXPECT_FALSE(migrate.SQLServerConnection.Connected());
    // Each of the 14 deletes fails and is logged.
    EXPECT_EQ(logLinesWith(QStringLiteral("Hiba történt a delete művelet futtatásakor: ")).size(), 14);
    // Sums the row counts of the configuration tables in the source; one failed insert is expected
    // per source row.
    const qint64 sourceRows = [&] {
        qint64 n = 0;
        for (const QString& t : ConfigurationTables())
            n += Scalar(*sourceConn, QStringLiteral("select count(*) from %1").arg(t)).toLongLong();
        return n;
    }();
    // Requiring more than 40 rows keeps the insert-error count from being satisfied by an empty
    // source.
    EXPECT_GT(sourceRows, 40);
    EXPECT_EQ(logLinesWith(QStringLiteral("Hiba történt az insert művelet futtatásakor: ")).size(), sourceRows);
    // Each table still gets its copied line even though every insert in it failed.
    EXPECT_EQ(logLinesWith(QStringLiteral(" átmásolva, átmásolt sorok száma: ")).size(), 14);
}

TEST_P(SqlServerCopy, AnUnreadableSourceEndsTheRunWithItsLine)
{
    CVX_REQUIRE_ENGINE(engine());
    TestDatabase target(engine());
    ASSERT_TRUE(target.ok()) << target.error().toStdString();
    BuildFresh(target);
    WriteUdl(home.file(QStringLiteral("SQLServer.udl")), target.connectionString(), false);
    // With Probe_type gone, reading the source fails. Exactly one migration error line is
    // expected, and Probe is never reported as copied.
    ASSERT_EQ(ExecuteSql(*sourceConn, QStringLiteral("DROP TABLE Probe_type"), QString()), 0);
    TdmSQLServerMigrate migrate;
    EXPECT_FALSE(migrate.Run(*sourceConn));
    EXPECT_EQ(logLinesWith(QStringLiteral("Hiba történt az adatok migrálásakor: ")).size(), 1);
    EXPECT_TRUE(logLinesWith(QStringLiteral("Probe átmásolva")).isEmpty());
}

CVX_BOTH_ENGINES(SqlServerCopy);

class SqlServerTarget : public StoreTest {};

TEST_F(SqlServerTarget, AnOldSqlServerLinkIsRefusedAtConnectAndEveryStatementLogged)
{
    TestDatabase source(DbEngine::LocalFile);
    BuildFresh(source);
    auto sourceConn = source.open(QStringLiteral("conMainConnection"));
    // The old SQLOLEDB link in data-link form is refused when connecting: one connection failure
    // line is logged, and each of the 14 deletes is still attempted and logged.
    WriteUdl(home.file(QStringLiteral("SQLServer.udl")),
             QStringLiteral("Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
                            "Initial Catalog=Corvalux;Data Source=SRV01"),
             true);
    TdmSQLServerMigrate migrate;
    EXPECT_FALSE(migrate.Run(*sourceConn));
    EXPECT_FALSE(migrate.SQLServerConnection.Connected());
    EXPECT_EQ(log.lines().filter(QStringLiteral("Nem sikerült kapcsolódni a céladatbázishoz")).size(), 1);
    EXPECT_EQ(log.lines().filter(QStringLiteral("Hiba történt a delete művelet futtatásakor: ")).size(), 14);
}

// ---------------------------------------------------------------- DevHub transfer

struct ExpectedDevHubSensor {
    // Expected id_szenzortipus of the DevHub sensor row.
    int type;
    // Expected szenzorsorszam.
    int serial;
    // The middle part of the sensor name, between "CVXAuto " and the sensor's own name.
    QString name;
};

struct DevHubCase {
    const char* name;
    DevHubInterface iface;
    DevHubSensor sensor;
    // The id_hardvertipus expected on the device row that carries the sensor's address.
    int deviceKind;
    // The vbtcim expected on that device row.
    int deviceAddress;
    std::vector<ExpectedDevHubSensor> expected;
    // How many log lines containing "negatív" the first run should produce.
    int negativeLines;
};

// The interface name is Csatoló followed by the id. Polling every 2000 ms is what the test expects
// to be raised to 5 s.
DevHubInterface Iface(int id, int protocol, int serverType, const char* host = "10.0.0.5", int port = 1001)
{
    DevHubInterface i;
    i.id = id;
    i.name = QStringLiteral("Csatoló%1").arg(id);
    i.host = QString::fromLatin1(host);
    i.port = port;
    i.protocol = protocol;
    i.serverType = serverType;
    i.pollIntervalMs = 2000;
    return i;
}

// A recording rate of 300000 ms is expected as 300 s in tarolas_surusege_sec.
DevHubSensor Sensor(int id, int ifaceId, int type, int address, int relayIndex = 0)
{
    DevHubSensor s;
    s.id = id;
    s.name = QStringLiteral("Szenzor%1").arg(id);
    s.interfaceId = ifaceId;
    s.sensorType = type;
    s.address = address;
    s.relayIndex = relayIndex;
    s.recordingRateMs = 300000;
    return s;
}

class DevHubTransfer : public StoreTest,
                       public ::testing::WithParamInterface<std::tuple<DbEngine, DevHubCase>> {
protected:
    DbEngine engine() const { return std::get<0>(GetParam()); }
    const DevHubCase& kase() const { return std::get<1>(GetParam()); }
    QStringList lines() const { return log.lines(); }
};

TEST_P(DevHubTransfer, CreatesTheDevHubRowsOnceAndOnlyLooksThemUpTheSecondTime)
{
    CVX_REQUIRE_ENGINE(engine());
    TestDatabase target(engine());
    ASSERT_TRUE(target.ok()) << target.error().toStdString();
    BuildDevHubTables(target);
    // PostgreSQL targets get the data-link form and local files the plain form, so both file forms
    // are read.
    WriteUdl(home.file(QStringLiteral("DevHub.udl")), target.connectionString(), engine() == DbEngine::PostgreSql);
    const DevHubCase& c = kase();

    TdmDevHubMigrate migrate;
    EXPECT_TRUE(migrate.Run({c.iface}, {c.sensor}));
    // Server types 3 and 6 add a second device, and the sensors hang on the device of kind 77.
    const bool collector = c.iface.serverType == 3 || c.iface.serverType == 6;
    EXPECT_EQ(migrate.Counts().channels, 1);
    EXPECT_EQ(migrate.Counts().devices, collector ? 2 : 1);
    EXPECT_EQ(migrate.Counts().sensors, int(c.expected.size()));

    auto t = target.open();
    // vbt is expected to be 1 only for protocol 1.
    EXPECT_EQ(Scalar(*t, QStringLiteral("select vbt from kommcsatornak where ipcim = '%1'").arg(c.iface.host)).toInt(),
              c.iface.protocol == 1 ? 1 : 0);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select nev from kommcsatornak")).toString(), QStringLiteral("CVXAuto ") + c.iface.host);
    const int kindOfSensors = collector ? 77 : c.deviceKind;
    // The id of the device the sensors must point to; its row has to exist.
    const QVariant hw = Scalar(*t, QStringLiteral("select id from hardvereszkozok where id_hardvertipus = %1").arg(kindOfSensors));
    ASSERT_TRUE(hw.isValid());
    EXPECT_EQ(Scalar(*t, QStringLiteral("select vbtcim from hardvereszkozok where id_hardvertipus = %1").arg(c.deviceKind)).toInt(),
              c.deviceAddress);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select id_telephely from hardvereszkozok where id_hardvertipus = %1").arg(c.deviceKind)).toInt(), 1);

    // Rows are ordered by type, so each case lists its expected sensors by ascending type.
    auto q = NewPlainQuery(*t, QStringLiteral("select id_szenzortipus, szenzorsorszam, megnevezes, hardvercim, corvalux_id, "
                                              "lekerdezes_surusege_sec, tarolas_surusege_sec, id_hardvereszkoz "
                                              "from szenzorok order by id_szenzortipus"));
    ASSERT_TRUE(q->Open());
    for (const ExpectedDevHubSensor& e : c.expected) {
        ASSERT_FALSE(q->Eof()) << "missing DevHub sensor of type " << e.type;
        EXPECT_EQ(q->Value(0).toInt(), e.type);
        EXPECT_EQ(q->Value(1).toInt(), e.serial);
        // For example, sensor 21 with type 1 must be named "CVXAuto HŐM Szenzor21".
        EXPECT_EQ(q->Value(2).toString(), QStringLiteral("CVXAuto ") + e.name + u' ' + c.sensor.name);
        EXPECT_EQ(q->Value(3).toInt(), c.sensor.address);
        EXPECT_EQ(q->Value(4).toInt(), c.sensor.id);
        EXPECT_EQ(q->Value(5).toInt(), 5);   // 2 s polling is raised to 5
        EXPECT_EQ(q->Value(6).toInt(), 300); // 300 000 ms recording
        EXPECT_EQ(q->Value(7), hw);
        q->Next();
    }
    EXPECT_TRUE(q->Eof());
    q->Close();
    EXPECT_EQ(int(lines().filter(QStringLiteral("negatív")).size()), c.negativeLines);

    // The second run finds everything and creates nothing.
    const qsizetype before = lines().size();
    TdmDevHubMigrate again;
    EXPECT_TRUE(again.Run({c.iface}, {c.sensor}));
    const QStringList second = lines().mid(before);
    EXPECT_EQ(again.Counts().channels, 0);
    EXPECT_EQ(again.Counts().devices, 0);
    EXPECT_EQ(again.Counts().sensors, 0);
    for (const QString& l : second) {
        EXPECT_FALSE(l.contains(QStringLiteral("Új ")) || l.contains(QStringLiteral("Az új"))) << l.toStdString();
        EXPECT_FALSE(l.contains(QStringLiteral("Hiba"))) << l.toStdString();
    }
    // For example, PressureSensorOnVbt expects 2 + 0 + 3 = 5 "already exists" lines, and
    // CollectorInterface expects 2 + 1 + 1 = 4.
    EXPECT_EQ(second.filter(QStringLiteral("már létezik: ")).size(), qsizetype(2 + (collector ? 1 : 0) + c.expected.size()));
    EXPECT_EQ(second.filter(QStringLiteral("Újonnan létrehozott kommcsatornák száma   : 0")).size(), 1);
    EXPECT_EQ(second.filter(QStringLiteral("Újonnan létrehozott hardvereszközök száma : 0")).size(), 1);
    EXPECT_EQ(second.filter(QStringLiteral("Újonnan létrehozott szenzorok száma       : 0")).size(), 1);
    EXPECT_EQ(Scalar(*t, QStringLiteral("select count(*) from szenzorok")).toInt(), int(c.expected.size()));
    EXPECT_EQ(Scalar(*t, QStringLiteral("select count(*) from kommcsatornak")).toInt(), 1);

    const QString file = readFile(QDir(AppPaths::logFolder()).filePath(QStringLiteral("MigrateLog.log")));
    EXPECT_TRUE(file.contains(QStringLiteral("A szenzorok migrálása sikeresen befejeződött."))) << file.toStdString();
}

// The relay and input cases fix the serial as the index minus one: index 3 gives serial 2 (#02)
// and index 1 gives serial 0. Index 0 would give -1, so no sensor is made and one negatív line is
// expected.
const DevHubCase DevHubCases[] = {
    {"PressureSensorOnVbt", Iface(1, 1, 2), Sensor(21, 1, 5, 4), 75, 4,
     {{1, 0, QStringLiteral("HŐM")}, {2, 0, QStringLiteral("PÁRAT")}, {3, 0, QStringLiteral("LÉGNY")}}, 0},
    {"HumiditySensorOnDovAddress3", Iface(2, 2, 1), Sensor(22, 2, 4, 3), 76, 3,
     {{1, 2, QStringLiteral("HŐM_I2C")}, {2, 2, QStringLiteral("PÁRAT_I2C")}}, 0},
    {"RelayIndex3OnVbt", Iface(3, 1, 2), Sensor(23, 3, 8, 9, 3), 75, 9, {{5, 2, QStringLiteral("KIM [#02]")}}, 0},
    {"InputIndex1OnVbt", Iface(4, 1, 2), Sensor(24, 4, 9, 7, 1), 75, 7, {{4, 0, QStringLiteral("BEM [#00]")}}, 0},
    {"FirstRelayGetsNoNegativeSerial", Iface(5, 1, 2), Sensor(25, 5, 13, 9, 0), 75, 9, {}, 1},
    {"CollectorInterface", Iface(6, 1, 3), Sensor(26, 6, 2, 5), 75, 5, {{1, 0, QStringLiteral("HŐM")}}, 0},
};

// Every case runs on both engines, 12 tests in all, each named as the engine name, an underscore,
// then the case name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevHubTransfer,
    ::testing::Combine(::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql), ::testing::ValuesIn(DevHubCases)),
    [](const ::testing::TestParamInfo<std::tuple<DbEngine, DevHubCase>>& info) {
        return std::string(EngineName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

class DevHubFailures : public EngineTest {};

TEST_P(DevHubFailures, AMissingConnectionFileEndsWithTheErrorLine)
{
    CVX_REQUIRE_ENGINE(engine());
    TdmDevHubMigrate migrate;
    // No DevHub.udl exists, so the run ends with one error line and no success line.
    EXPECT_FALSE(migrate.Run({Iface(1, 1, 2)}, {Sensor(21, 1, 5, 4)}));
    EXPECT_EQ(log.lines().filter(QStringLiteral("Hiba történt a szenzorok migrálásakor: ")).size(), 1);
    EXPECT_TRUE(log.lines().filter(QStringLiteral("sikeresen")).isEmpty());
}

TEST_P(DevHubFailures, AnEmptySiteTableIsLoggedAndTheRunReportsIt)
{
    CVX_REQUIRE_ENGINE(engine());
    TestDatabase target(engine());
    ASSERT_TRUE(target.ok()) << target.error().toStdString();
    BuildDevHubTables(target);
    // With the site table empty, the channel is still created (count 1), but no device is counted
    // and at least one insert error is logged.
    target.exec(QStringLiteral("DELETE FROM telephelyek"));
    WriteUdl(home.file(QStringLiteral("DevHub.udl")), target.connectionString(), false);
    TdmDevHubMigrate migrate;
    EXPECT_FALSE(migrate.Run({Iface(1, 1, 2)}, {Sensor(21, 1, 5, 4)}));
    EXPECT_EQ(migrate.Counts().channels, 1);
    EXPECT_EQ(migrate.Counts().devices, 0);
    EXPECT_GE(log.lines().filter(QStringLiteral("Hiba történt az insert művelet futtatásakor: ")).size(), 1);
}

CVX_BOTH_ENGINES(DevHubFailures);

} // namespace
} // namespace cvx::test
