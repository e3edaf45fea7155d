// New databases, the table check, the code tables, and the upgrade from every earlier
// schema version on both engines.

#include "platform/manual_time_service.h"
#include "shell/app_paths.h"
#include "store/audit_trail.h"
#include "store/code_tables.h"
#include "store/db_check.h"
#include "store/measure_cipher.h"
#include "store/measure_partitions.h"
#include "store/schema_additions.h"
#include "store/settings.h"
#include "store/sql_query.h"
#include "store_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace cvx::test {
namespace {

// How many times the code tables were filled, from the SQL command lines of the main log.
int fillCount(const CapturedMainLog& log)
{
    // Counts the log lines that equal the DELETE on Measure_type_code_to_string; the tests that
    // count turn LOG_SQL on first so the SQL lines reach the log.
    int n = 0;
    for (const QString& l : log.lines())
        if (l == QLatin1String("DELETE FROM Measure_type_code_to_string"))
            ++n;
    return n;
}

// Turns each upgrade log line into "from>to" in log order; a line naming REV12 then REV13 becomes
// "12>13".
QStringList upgradeSteps(const CapturedMainLog& log)
{
    static const QRegularExpression step(QStringLiteral("^Adatbázis frissítése: REV(\\d+) -> REV(\\d+)$"));
    QStringList out;
    for (const QString& l : log.lines()) {
        const auto m = step.match(l);
        if (m.hasMatch())
            out << m.captured(1) + u'>' + m.captured(2);
    }
    return out;
}

// Collects every log line with one of the two error prefixes, so tests can assert an empty list
// and print it otherwise.
QStringList upgradeErrors(const CapturedMainLog& log)
{
    QStringList out;
    for (const QString& l : log.lines())
        if (l.startsWith(QStringLiteral("Hiba")) || l.startsWith(QStringLiteral("SQL: ")))
            out << l;
    return out;
}

class Schema : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
    }
    // Uses EXPECT rather than ASSERT because the helper returns a value; nothing is built until
    // the test calls a Build function or a check.
    std::unique_ptr<TestDatabase> newDb()
    {
        auto db = std::make_unique<TestDatabase>(engine());
        EXPECT_TRUE(db->ok()) << db->error().toStdString();
        return db;
    }
    // Tables and columns of a database created new with the current schema, as its
    // first check leaves it (with the additions after version 27).
    std::map<QString, std::set<QString>> freshSchema()
    {
        TestDatabase fresh(engine());
        BuildFresh(fresh);
        auto c = fresh.open(QStringLiteral("conFresh"));
        EXPECT_TRUE(UpgradeAdditions(*c));
        // The fresh index names are kept as a side effect and compared by expectSameSchemaAsFresh
        // right after it calls this.
        freshIndexes_ = IndexNames(*c);
        return SchemaColumns(*c);
    }
    void expectSameSchemaAsFresh(TpSQLConnection& c)
    {
        // An upgraded server database keeps Measure as one table until
        // --partition-measure converts it; converted, it is the new database's.
        if (c.Engine() == DbEngine::PostgreSql && !IsMeasurePartitioned(c)) {
            ManualTimeService time;
            MeasurePartitioning run(time, [](const QString&) {});
            const PartitionOutcome out = run.Run(c.ConnectionString, {});
            ASSERT_TRUE(out.ok) << out.error.toStdString();
            ASSERT_TRUE(IsMeasurePartitioned(c));
        }
        const auto expected = freshSchema();
        const auto actual = SchemaColumns(c);
        // Each expected table must exist with exactly the fresh columns: a missing or an extra
        // column fails, and extra tables are checked after.
        for (const auto& [table, columns] : expected) {
            ASSERT_TRUE(actual.count(table)) << "missing table " << table.toStdString();
            for (const QString& col : columns)
                EXPECT_TRUE(actual.at(table).count(col)) << table.toStdString() << "." << col.toStdString() << " missing";
            for (const QString& col : actual.at(table))
                EXPECT_TRUE(columns.count(col)) << table.toStdString() << "." << col.toStdString() << " extra";
        }
        for (const auto& [table, columns] : actual)
            EXPECT_TRUE(expected.count(table)) << "extra table " << table.toStdString();
        EXPECT_EQ(IndexNames(c), freshIndexes_);
    }
    std::set<QString> freshIndexes_;
};

TEST_P(Schema, ANewDatabaseHasTheCurrentSchemaAndFilledCodeTables)
{
    // BuildFresh alone must leave version 27, the code tables at their full row counts, one
    // DBPasswd row, the default SNMP OID, the Measure index and the refilled flag set.
    auto db = newDb();
    BuildFresh(*db);
    auto c = db->open();
    EXPECT_TRUE(CheckTables(*c));
    EXPECT_TRUE(log.contains(QStringLiteral("táblát találtam az adatbázisban.")));
    EXPECT_TRUE(log.contains(QStringLiteral("A táblák rendben vannak.")));
    EXPECT_EQ(StoredDbVersion(*c), 27);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Measure_type_code_to_string")).toInt(), 20);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Sensor_type_code_to_string")).toInt(), 15);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Server_type_code_to_string")).toInt(), 7);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Protocol_type_code_to_string")).toInt(), 4);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Task_type_code_to_string")).toInt(), 12);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Precision_value FROM Measure_type_precisions WHERE Measure_type_id=3")).toInt(),
              1000);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Treshold_type_code_as_str FROM Treshold_type_code_to_string WHERE "
                                        "Treshold_type_code_as_int=2")).toString(),
              QStringLiteral("alsó határérték"));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Threshold_list")).toInt(), 0);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Global_settings WHERE Cfg_key='DBPasswd'")).toInt(), 1);
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("SNMP_OID")), QStringLiteral("1.3.6.1.4.1.52417.1"));
    EXPECT_TRUE(IndexNames(*c).count(QStringLiteral("idx_measure_mtc_prid_mdt")));
    EXPECT_TRUE(CodeTablesRefilled());
}

TEST_F(StoreTest, FirstStartCreatesTheLocalDatabaseFile)
{
    // The default local connection string names a file absent at the start; the check creates it
    // without any message or question.
    const QString cs = DefaultLocalConnectionString();
    const QString path = LocalDatabasePath(cs);
    ASSERT_FALSE(QFile::exists(path));
    EXPECT_TRUE(CheckDatabase(cs));
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(dialogs.dialogs().shownMessages.isEmpty());
    EXPECT_TRUE(dialogs.dialogs().askedQuestions.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("Az adatbázis létrehozása sikerült.")));
    TpSQLConnection c;
    c.ConnectionString = cs;
    ASSERT_TRUE(c.Open());
    EXPECT_EQ(StoredDbVersion(c), 27);
    EXPECT_TRUE(CheckTables(c));
    // A second start finds it as it is.
    EXPECT_TRUE(CheckDatabase(cs));
}

TEST_F(StoreTest, CompactingTheLocalFileKeepsItsRows)
{
    // Deleting every Measure row before compacting means the Probe row must survive the
    // compaction.
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    db.exec(QStringLiteral("INSERT INTO Probe (Probe_name) VALUES ('a'); DELETE FROM Measure"));
    QString error;
    EXPECT_TRUE(CompactLocalDatabase(db.connectionString(), &error)) << error.toStdString();
    EXPECT_EQ(Scalar(*db.open(), QStringLiteral("SELECT COUNT(*) FROM Probe")).toInt(), 1);
    // Compacting must fail for a server connection string, either the configured test server or a
    // bare QPSQL provider when none is configured.
    EXPECT_FALSE(CompactLocalDatabase(TestPgServer().isEmpty() ? QStringLiteral("Provider=QPSQL;") : TestPgServer(), &error));
}

TEST_F(StoreTest, TheServersDatabasesAreListed)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    TestDatabase db(DbEngine::PostgreSql);
    QString error;
    const QStringList names = ListServerDatabases(TestPgServer(), &error);
    EXPECT_TRUE(names.contains(QStringLiteral("postgres"))) << error.toStdString();
    EXPECT_TRUE(names.contains(InitialCatalogOf(db.connectionString())));
    // The listing holds postgres and the test database's own catalogue but leaves template0 out.
    EXPECT_FALSE(names.contains(QStringLiteral("template0")));
}

TEST_F(StoreTest, AFileThatIsNotADatabaseIsReportedAndKept)
{
    // The file holds plain text, so the check must fail with exactly one message and leave the
    // file's bytes in place.
    const QString path = home.file(QStringLiteral("broken.db"));
    writeFile(path, QByteArray("this is not a database file, but someone's data"));
    EXPECT_FALSE(CheckDatabase(LocalConnectionString(path)));
    ASSERT_EQ(dialogs.dialogs().shownMessages.size(), 1);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(readFile(path).startsWith(QStringLiteral("this is not")));
}

TEST_P(Schema, CheckTablesWantsEveryTableOfTheSchema)
{
    auto db = newDb();
    BuildFresh(*db);
    db->exec(QStringLiteral("DROP TABLE User_settings; DROP TABLE Grafikonok"));
    auto c = db->open();
    QStringList missing;
    EXPECT_FALSE(CheckTables(*c, &missing));
    // missing receives the dropped table names, compared as an ordered list.
    EXPECT_EQ(missing, (QStringList{QStringLiteral("User_settings"), QStringLiteral("Grafikonok")}));
    EXPECT_TRUE(log.contains(QStringLiteral("Sikerült a táblákat ellenőrizni, de nem stimmelnek.")));
}

TEST_P(Schema, ADatabaseLackingATableIsRefusedByName)
{
    auto db = newDb();
    BuildFresh(*db);
    db->exec(QStringLiteral("DROP TABLE Grafikonok"));
    DbCheckOutcome outcome;
    EXPECT_FALSE(CheckDatabase(db->connectionString(), &outcome));
    // The refusal names the table in the outcome, in the single message shown and in the log.
    EXPECT_EQ(outcome.refusal, DbRefusal::MissingTables);
    EXPECT_EQ(outcome.missingTables, QStringList{QStringLiteral("Grafikonok")});
    const QString text = QStringLiteral("Az adatbázisból hiányoznak ezek a táblák, ezért nem használom: Grafikonok");
    EXPECT_EQ(dialogs.dialogs().shownMessages, QStringList{text});
    EXPECT_TRUE(log.contains(text));
}

TEST_P(Schema, AnEmptyDatabaseGetsTheSchemaAndIsReady)
{
    // What createdb (or sqlite3 on a new file with a pragma) leaves behind: a database
    // without a single table.
    auto db = newDb();
    // A non-zero user_version on the local file still leaves it treated as empty: the schema is
    // created without a question and without upgrade steps.
    if (engine() == DbEngine::LocalFile)
        db->exec(QStringLiteral("PRAGMA user_version = 5"));
    DbCheckOutcome outcome;
    ASSERT_TRUE(CheckDatabase(db->connectionString(), &outcome));
    EXPECT_TRUE(outcome.schemaCreated);
    EXPECT_TRUE(dialogs.dialogs().askedQuestions.isEmpty());
    EXPECT_TRUE(upgradeSteps(log).isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("A táblák létrehozva.")));
    auto c = db->open();
    EXPECT_EQ(StoredDbVersion(*c), 27);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Sensor_type_code_to_string")).toInt(), 15);
    expectSameSchemaAsFresh(*c);
    // The next start finds it ready as it is.
    outcome = {};
    EXPECT_TRUE(CheckDatabase(db->connectionString(), &outcome));
    EXPECT_FALSE(outcome.schemaCreated);
}

TEST_P(Schema, AVersionNoStepStartsFromIsRefusedAndKept)
{
    auto db = newDb();
    BuildFresh(*db);
    // No upgrade step starts from 3 (the steps go 2>3 then 4>5), so version 3 is refused as
    // unknown even with Yes queued.
    db->exec(QStringLiteral("UPDATE Global_settings SET cfg_value='3' WHERE Cfg_key='DB_Version'"));
    dialogs.dialogs().answers = {mrYes};
    DbCheckOutcome outcome;
    EXPECT_FALSE(CheckDatabase(db->connectionString(), &outcome));
    EXPECT_EQ(outcome.refusal, DbRefusal::UnknownVersion);
    EXPECT_EQ(outcome.storedVersion, 3);
    // Refused before the question: agreeing would not help.
    EXPECT_TRUE(dialogs.dialogs().askedQuestions.isEmpty());
    EXPECT_EQ(dialogs.dialogs().shownMessages,
              QStringList{QStringLiteral("Az adatbázis verziója (3) ismeretlen: egyik frissítési lépés sem indul "
                                         "belőle, ezért nem frissítem és nem használom.")});
    auto c = db->open();
    EXPECT_EQ(StoredDbVersion(*c), 3);
    // Asked directly, the upgrade runs nothing and writes nothing either.
    EXPECT_EQ(UpgradeDatabase(*c, 3), 3);
    EXPECT_EQ(StoredDbVersion(*c), 3);
    EXPECT_TRUE(upgradeSteps(log).isEmpty());
}

TEST_P(Schema, AMissingVersionUpgradesFromZeroToTheCurrentSchema)
{
    auto db = newDb();
    // Version 0 has no DB_Version row at all; one question is expected, answered Yes.
    BuildVersion0(*db);
    dialogs.dialogs().answers = {mrYes};
    shellState().LOG_SQL = true;
    ASSERT_TRUE(CheckDatabase(db->connectionString()));
    EXPECT_EQ(dialogs.dialogs().askedQuestions.size(), 1u);
    auto c = db->open();
    EXPECT_EQ(StoredDbVersion(*c), 27);

    QStringList expectedSteps;
    // Expected lines: 0>1, 1>2, 2>3, then 4>5 up to 17>18; none for 3>4, and none after 18
    // although the version reaches 27.
    for (int v : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})
        expectedSteps << QStringLiteral("%1>%2").arg(v).arg(v == 2 ? 3 : (v == 17 ? 18 : v + 1));
    EXPECT_EQ(upgradeSteps(log), expectedSteps);
    EXPECT_TRUE(upgradeErrors(log).isEmpty()) << upgradeErrors(log).join('\n').toStdString();
    // Eight fills, as FillOnce expects when starting from version 0.
    EXPECT_EQ(fillCount(log), 8);

    // Interface types of the oldest databases became server, protocol and sensor types.
    const int expected[6][3] = {{0, 2, 1}, {2, 1, 4}, {2, 2, 1}, {2, 1, 1}, {2, 1, 1}, {2, 1, 4}};
    for (int id = 1; id <= 6; ++id) {
        TpSQLQuery q(c.get(), QStringLiteral("SELECT pt.Server_type_code, pt.Protocol_type_code, p.Sensor_type_code "
                                             "FROM Probe_type pt JOIN Probe p ON p.Probe_type_id = pt.Probe_type_id "
                                             "WHERE pt.Probe_type_id=:id"));
        q.SetParam(QStringLiteral("id"), id);
        ASSERT_TRUE(q.Open());
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(q.Value(k).toInt(), expected[id - 1][k]) << "interface " << id << " column " << k;
    }
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM User_settings")).toInt(), 0);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), 2);
    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("SNMP_OID")), QStringLiteral("1.3.6.1.4.1.52417.1"));
    expectSameSchemaAsFresh(*c);
    // information_schema holds unquoted identifiers folded to lower case, hence the lowercase
    // table and column names.
    if (engine() == DbEngine::PostgreSql) {
        EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT data_type FROM information_schema.columns WHERE "
                                            "table_name='probe_type' AND column_name='probe_type_address'")).toString(),
                  QStringLiteral("bigint"));
    }
}

// Version 12 data keeps the event ids 3 and 7 and the task ids 2 and 5; texts are compared
// exactly, so any trimming the rebuild does must already show.
TEST_P(Schema, Version12KeepsEventAndTaskIdsAndTrimsTheRebuiltTexts)
{
    auto db = newDb();
    BuildVersion12(*db);
    dialogs.dialogs().answers = {mrYes};
    ASSERT_TRUE(CheckDatabase(db->connectionString()));
    EXPECT_TRUE(upgradeErrors(log).isEmpty()) << upgradeErrors(log).join('\n').toStdString();
    EXPECT_EQ(upgradeSteps(log).first(), QStringLiteral("12>13"));
    auto c = db->open();
    EXPECT_EQ(StoredDbVersion(*c), 27);

    TpSQLQuery events(c.get(), QStringLiteral("SELECT Event_id, Event_name, SndFile, Threshold_id, EvLimit, Task_list "
                                              "FROM Event ORDER BY Event_id"));
    ASSERT_TRUE(events.Open());
    EXPECT_EQ(events.Value(0).toInt(), 3);
    EXPECT_EQ(events.Value(1).toString(), QStringLiteral("Szerverszoba meleg"));
    EXPECT_EQ(events.Value(2).toString(), QStringLiteral("C:\\Corvalux\\Alarm.wav"));
    EXPECT_EQ(events.Value(3).toInt(), 4);
    EXPECT_EQ(events.Value(4).toInt(), 5);
    EXPECT_EQ(events.Value(5).toString(), QStringLiteral("2,5"));
    ASSERT_TRUE(events.Next());
    EXPECT_EQ(events.Value(0).toInt(), 7);
    EXPECT_EQ(events.Value(1).toString(), QStringLiteral("Raktár párás"));
    EXPECT_EQ(events.Value(4).toInt(), 9);
    EXPECT_FALSE(events.Next());

    TpSQLQuery tasks(c.get(), QStringLiteral("SELECT Task_id, Task_name, Message_destination, Event_list, report_data_count "
                                             "FROM Task ORDER BY Task_id"));
    ASSERT_TRUE(tasks.Open());
    EXPECT_EQ(tasks.Value(0).toInt(), 2);
    EXPECT_EQ(tasks.Value(1).toString(), QStringLiteral("Levél"));
    EXPECT_EQ(tasks.Value(2).toString(), QStringLiteral("ops@example.com"));
    EXPECT_EQ(tasks.Value(4).toInt(), 24);
    ASSERT_TRUE(tasks.Next());
    EXPECT_EQ(tasks.Value(0).toInt(), 5);
    EXPECT_EQ(tasks.Value(3).toString(), QStringLiteral("3,7"));

    EXPECT_EQ(ReadGlobalSetting(*c, QStringLiteral("SMTP_Server")), QStringLiteral("mail.example.com"));
    // New rows continue after the kept ids.
    db->exec(QStringLiteral("INSERT INTO Event (Event_name) VALUES ('x'); INSERT INTO Task (Task_name) VALUES ('y')"));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT MAX(Event_id) FROM Event")).toInt(), 8);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT MAX(Task_id) FROM Task")).toInt(), 6);
    expectSameSchemaAsFresh(*c);
}

TEST_P(Schema, Version2LogsTheMissingVersion3AndGoesOnWithFour)
{
    auto db = newDb();
    // Version 2 is made by hand: the version 0 schema plus the three type columns and a DB_Version
    // row of 2.
    BuildVersion0(*db);
    db->exec(QStringLiteral("ALTER TABLE Probe_type ADD Server_type_code smallint DEFAULT 2;"
                            "ALTER TABLE Probe_type ADD Protocol_type_code smallint DEFAULT 1;"
                            "ALTER TABLE Probe ADD Sensor_type_code smallint DEFAULT 4;"
                            "INSERT INTO Global_settings (Cfg_key, cfg_value) VALUES ('DB_Version', '2')"));
    auto c = db->open();
    EXPECT_EQ(StoredDbVersion(*c), 2);
    // Called directly, the base upgrade goes from 2 to 27 without a question or the additions.
    EXPECT_EQ(UpgradeDatabase(*c, 2), 27);
    const QStringList steps = upgradeSteps(log);
    ASSERT_GE(steps.size(), 2);
    EXPECT_EQ(steps[0], QStringLiteral("2>3"));
    EXPECT_EQ(steps[1], QStringLiteral("4>5"));
    EXPECT_FALSE(steps.contains(QStringLiteral("1>2")));
    EXPECT_FALSE(steps.contains(QStringLiteral("3>4")));
    EXPECT_TRUE(upgradeErrors(log).isEmpty()) << upgradeErrors(log).join('\n').toStdString();
    EXPECT_EQ(StoredDbVersion(*c), 27);
    // The check follows the base upgrade with the additions.
    EXPECT_TRUE(UpgradeAdditions(*c));
    expectSameSchemaAsFresh(*c);
}

TEST_P(Schema, OnlyTheRegisteredMasterMayUpgradeASharedDatabase)
{
    auto db = newDb();
    BuildVersion12(*db);
    // The recorded master host differs from the configured one, and No is queued for any question.
    db->exec(QStringLiteral("INSERT INTO Global_settings (Cfg_key, cfg_value) VALUES ('Master_apps_IP', '10.9.9.9')"));
    shellState().ConfiguredHost = QStringLiteral("10.1.1.1");
    dialogs.dialogs().answers = {mrNo};
    EXPECT_FALSE(CheckDatabase(db->connectionString()));
    // The check reads the recorded host into RegisteredMasterHost; it is trimmed before comparing.
    EXPECT_EQ(shellState().RegisteredMasterHost.trimmed(), QStringLiteral("10.9.9.9"));
    if (engine() == DbEngine::PostgreSql) {
        // A server database: refused without asking.
        EXPECT_TRUE(dialogs.dialogs().askedQuestions.isEmpty());
        EXPECT_EQ(dialogs.dialogs().shownMessages,
                  QStringList{QStringLiteral("Az adatbázis régebbi Corvaluxval készült, ezért frissítésre szorul, a "
                                             "frissítést azonban csak az adatrögzítő Corvalux jogosult elvégezni.")});
    } else {
        // The local file may always be upgraded: the question comes; No refuses.
        EXPECT_EQ(dialogs.dialogs().askedQuestions.size(), 1u);
        EXPECT_EQ(dialogs.dialogs().shownMessages,
                  QStringList{QStringLiteral("A választott adatbázis nem tartalmaz minden szükséges táblát.")});
    }
    auto c = db->open();
    // Both refusals leave the database at 12.
    EXPECT_EQ(StoredDbVersion(*c), 12);

    // The registered master itself is offered the upgrade.
    shellState().ConfiguredHost = QStringLiteral("10.9.9.9");
    dialogs.dialogs().answers = {mrYes};
    EXPECT_TRUE(CheckDatabase(db->connectionString()));
    EXPECT_EQ(StoredDbVersion(*c), 27);
}

TEST_P(Schema, AnUpgradeIsRecordedInTheTrailForWhoeverAskedForIt)
{
    auto db = newDb();
    BuildVersion12(*db);
    // Declined: nothing upgraded, nothing recorded.
    dialogs.dialogs().answers = {mrNo};
    EXPECT_FALSE(CheckDatabase(db->connectionString()));
    auto c = db->open();
    // Declining leaves not even the audit table behind.
    EXPECT_FALSE(HasAuditTable(*c));
    dialogs.dialogs().answers = {mrYes};
    ASSERT_TRUE(CheckDatabase(db->connectionString()));
    QList<AuditRow> rows;
    ASSERT_TRUE(ReadAuditRows(*c, 0, [&](const AuditRow& r) { rows.append(r); return true; }, nullptr));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].action, QStringLiteral("database upgraded"));
    EXPECT_EQ(rows[0].objectKind, QStringLiteral("Database"));
    EXPECT_EQ(rows[0].field, QStringLiteral("Version"));
    EXPECT_EQ(rows[0].oldValue, QStringLiteral("12"));
    EXPECT_EQ(rows[0].newValue, QStringLiteral("27"));
    // Nobody signed in, from the command line: the operating-system user.
    EXPECT_EQ(rows[0].channel, QStringLiteral("command line"));
    EXPECT_EQ(rows[0].user, LocalActor(AuditChannel::CommandLine).user);
    // The recorded object name must not carry a password field name.
    EXPECT_FALSE(rows[0].objectName.contains(QStringLiteral("Password"), Qt::CaseInsensitive));
    // The next check finds the current version: no second row.
    ASSERT_TRUE(CheckDatabase(db->connectionString()));
    // The second check adds no row, and the chain of the one row verifies without a break.
    AuditChainResult chain;
    ASSERT_TRUE(VerifyAuditChain(*c, chain, nullptr));
    EXPECT_EQ(chain.rows, 1);
    EXPECT_FALSE(chain.firstBreak.has_value());
}

CVX_BOTH_ENGINES(Schema);

// A starting version and the number of code-table fills the upgrade from it must log.
struct FillCase {
    int from;
    int fills;
};

class FillOnce : public StoreTest, public ::testing::WithParamInterface<FillCase> {};

// From 20 there are 7 fills, one per step 20>21 to 26>27, and from 26 one; every start below 20
// gives 8, i.e. one fill for all earlier steps plus those 7.
TEST_P(FillOnce, CodeTablesAreFilledOnceUpToStep20AndInEveryLaterStep)
{
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    auto c = db.open();
    shellState().LOG_SQL = true;
    ASSERT_EQ(fillCount(log), 0);
    EXPECT_EQ(UpgradeDatabase(*c, GetParam().from), 27);
    EXPECT_EQ(fillCount(log), GetParam().fills);
    EXPECT_EQ(StoredDbVersion(*c), 27);
}

// Cases are named From0, From4 and so on after their starting version.
INSTANTIATE_TEST_SUITE_P(FromVersions, FillOnce,
                         ::testing::Values(FillCase{0, 8}, FillCase{4, 8}, FillCase{6, 8}, FillCase{19, 8},
                                           FillCase{20, 7}, FillCase{26, 1}),
                         [](const auto& info) { return "From" + std::to_string(info.param.from); });

class CodeTables : public EngineTest {
protected:
    void SetUp() override
    {
        // Registers a temporary language with id 4242 whose two texts contain apostrophes, one
        // also accented letters; TearDown selects Hungarian again and clears registrations so
        // later tests see the default catalogue.
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        langDir = std::make_unique<QTemporaryDir>();
        const QString path = langDir->filePath(QStringLiteral("xx.lng"));
        writeFile(path, QStringLiteral("[Language]\nId=4242\nName=Teszt\n[Messages]\n"
                                       "labMeasureTypeCode3=l\u00e9gnyom\u00e1s 'kPa'\n"
                                       "labSensorTypeCode2=Test's sensor\n")
                            .toUtf8());
        ASSERT_TRUE(Catalogue::instance().registerLanguageFile(path));
    }
    void TearDown() override
    {
        Catalogue::instance().select(Catalogue::Hungarian);
        Catalogue::instance().clearRegistered();
        EngineTest::TearDown();
    }
    std::unique_ptr<QTemporaryDir> langDir;
};

TEST_P(CodeTables, TextsWithApostrophesAreStoredExactlyAndNothingIsSkipped)
{
    TestDatabase db(engine());
    BuildFresh(db);
    auto c = db.open();
    // Drains the log lines so far, so the final newLogLines holds only what the fill wrote.
    newLogLines();
    ASSERT_TRUE(Catalogue::instance().select(4242));
    // Cleared first, so a true afterwards comes from this FillConvTables call.
    SetCodeTablesRefilled(false);
    EXPECT_TRUE(FillConvTables(*c));
    EXPECT_TRUE(CodeTablesRefilled());
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Measure_type_code_as_str FROM Measure_type_code_to_string WHERE "
                                        "Measure_type_code_as_int=3")).toString(),
              QStringLiteral("l\u00e9gnyom\u00e1s 'kPa'"));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Sensor_type_code_as_str FROM Sensor_type_code_to_string WHERE "
                                        "Sensor_type_code_as_int=2")).toString().trimmed(),
              QStringLiteral("Test's sensor"));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Measure_type_code_to_string")).toInt(), 20);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Sensor_type_code_to_string")).toInt(), 15);
    const QStringList lines = newLogLines();
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
}

TEST_P(CodeTables, RelabellingFollowsTheLanguageOnAConnectedMasterOnly)
{
    TestDatabase db(engine());
    BuildFresh(db);
    auto c = db.open();
    ASSERT_TRUE(Catalogue::instance().select(4242));
    // Not yet connected as master, so relabelling must leave the default text.
    RelabelCodeTables(*c);
    const QString sql = QStringLiteral("SELECT Measure_type_code_as_str FROM Measure_type_code_to_string WHERE "
                                       "Measure_type_code_as_int=3");
    EXPECT_EQ(Scalar(*c, sql).toString(), QStringLiteral("légnyomás")) << "not connected as master: unchanged";
    shellState().DbConnected = true;
    shellState().MasterMode = true;
    RelabelCodeTables(*c);
    EXPECT_EQ(Scalar(*c, sql).toString(), QStringLiteral("l\u00e9gnyom\u00e1s 'kPa'"));
}

CVX_BOTH_ENGINES(CodeTables);

TEST_F(StoreTest, CreateDatabaseOnTheServerStoresTheEncipheredPassword)
{
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    TpSQLConnection server(QStringLiteral("conServer"));
    server.ConnectionString = TestPgServer();
    // The name contains a space, an accented letter and quotes, and the process id keeps
    // concurrent runs apart.
    const QString name = QStringLiteral("Cvx Új \"%1\"").arg(QCoreApplication::applicationPid());
    // Drops the server database when the test ends, even after an ASSERT returns early.
    struct Drop {
        QString name;
        ~Drop()
        {
            TestDatabase::dropServerDatabase(name);
        }
    } drop{name};
    ASSERT_TRUE(CreateDatabase(server, name, QStringLiteral("titok jelszó"), true)) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("A táblák létrehozva.")));
    EXPECT_EQ(server.DefaultDatabase(), name);
    EXPECT_EQ(StoredDbVersion(server), 27);
    const QString stored = ReadGlobalSetting(server, QStringLiteral("DBPasswd"));
    EXPECT_NE(stored, QString());
    // The stored password must decipher back with TDES under the built-in pass phrase.
    EXPECT_EQ(TDESCipher(BuiltInPassPhrase()).Decipher(stored), QStringLiteral("titok jelszó"));
    server.Close();

    // The same name again: refused, logged.
    TpSQLConnection again(QStringLiteral("conServer"));
    again.ConnectionString = TestPgServer();
    EXPECT_FALSE(CreateDatabase(again, name, QString(), true));
    EXPECT_TRUE(log.contains(QStringLiteral("Az adatbázis létrehozása nem sikerült, talán mert már létezik.")));
}

} // namespace
} // namespace cvx::test
