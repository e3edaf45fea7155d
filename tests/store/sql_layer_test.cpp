// The SQL layer: the SQL log with its filter and timing, parameter and field dumps,
// batches, ExecuteSql's log line, clones and the log's folder.

#include "store/sql_ops.h"
#include "store/sql_private.h"
#include "store/sql_query.h"
#include "store_fixture.h"

#include "platform/manual_time_service.h"
#include "shell/logs.h"

#include <QDir>
#include <QSqlDriver>

#include "store/connection_string.h"

#include <QTemporaryDir>
#include <sqlite3.h>
#include <sys/stat.h>

namespace cvx::test {
namespace {

// Splits the log on CRLF and drops empty pieces, so the line end after the last line gives no
// empty entry and first()/last() are real log lines.
QStringList logLines(const QString& text)
{
    QStringList out;
    for (const QString& l : text.split(QStringLiteral("\r\n")))
        if (!l.isEmpty())
            out << l;
    return out;
}

// The text of a log line after its time stamp and thread column.
QString body(const QString& line)
{
    // "yy.MM.dd hh:mm:ss.zzz  " + 8 blanks on the main thread
    return line.mid(23 + 8);
}

// Fixture for each engine: a database with two tables, where Measure holds the row (1, '2245') and
// Probe the rows 7 and 8. Later counts rest on these rows, e.g. three Probe rows after one insert,
// or first row 7 then 8.
class SqlLayer : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        db->exec(QStringLiteral("CREATE TABLE Measure (Measure_id integer, Measure_value varchar(255));"
                                "CREATE TABLE Probe (Probe_id integer, Probe_name varchar(50));"
                                "INSERT INTO Measure VALUES (1, '2245');"
                                "INSERT INTO Probe VALUES (7, 'Szerverszoba');"
                                "INSERT INTO Probe VALUES (8, 'Raktár')"));
    }
    std::unique_ptr<TestDatabase> db;
};

TEST_P(SqlLayer, FilterLineKeepsEveryStatementMentioningItOutOfTheLog)
{
    // The blank lines of the filter file are dropped, as the FilterLines check shows; the one
    // filter word matches any statement whose text contains it.
    writeFile(home.file(QStringLiteral("SQLLog.filter")), "Measure\r\n\r\n");
    auto c = db->open(QStringLiteral("conMainConnection"));
    EXPECT_EQ(c->FilterLines(), QStringList{QStringLiteral("Measure")});
    TpSQLQuery measure(c.get(), QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id=:id"));
    measure.SetParam(QStringLiteral("id"), 1);
    ASSERT_TRUE(measure.Open());
    EXPECT_EQ(measure.Value(0).toString(), QStringLiteral("2245"));
    TpSQLQuery probe(c.get(), QStringLiteral("SELECT Probe_name FROM Probe WHERE Probe_id=:id"));
    probe.SetParam(QStringLiteral("id"), 7);
    ASSERT_TRUE(probe.Open());

    // Every test that reads the SQL log opens its connection as conMainConnection or with the
    // default name, whose lines go to this log.
    const QString log = sqlLog();
    EXPECT_FALSE(log.contains(QStringLiteral("Measure"))) << log.toStdString();
    // The field dump written after a filtered query opens is filtered with it, so its value 2245
    // must not appear either.
    EXPECT_FALSE(log.contains(QStringLiteral("2245"))) << "the after-open line of a filtered query is filtered too";
    EXPECT_TRUE(log.contains(QStringLiteral("SELECT Probe_name FROM Probe WHERE Probe_id=:id [id=\"7\"]")));
    // Field names in the dump come back in upper or lower case depending on the engine; PostgreSQL
    // folds unquoted identifiers to lower case.
    EXPECT_TRUE(log.contains(QStringLiteral("[Probe_name=\"Szerverszoba\"]")) || log.contains(QStringLiteral("[probe_name=\"Szerverszoba\"]")));
}

TEST_P(SqlLayer, QueryWithoutParametersLogsItsTextAloneAndCommandsLogTheirParameters)
{
    auto c = db->open(QStringLiteral("conMainConnection"));
    TpSQLQuery q(c.get(), QStringLiteral("SELECT Probe_id FROM Probe ORDER BY Probe_id"));
    ASSERT_TRUE(q.Open());
    TpSQLCommand cmd(c.get(), QStringLiteral("UPDATE Probe SET Probe_name=:name WHERE Probe_id=:id"));
    cmd.SetParam(QStringLiteral("name"), QStringLiteral("Labor"));
    cmd.SetParam(QStringLiteral("id"), 8);
    ASSERT_TRUE(cmd.Execute());
    TpSQLQuery dated(c.get(), QStringLiteral("SELECT Probe_id FROM Probe WHERE Probe_id > :n AND Probe_name = :dt"));
    dated.SetParam(QStringLiteral("n"), 100);
    // The milliseconds (450) are cut from the logged text, unlike BindableValue below, which keeps
    // them. The time matches no Probe_name, so this query also gives the empty-row field dump
    // checked further down.
    dated.SetParam(QStringLiteral("dt"), QDateTime(QDate(2024, 5, 21), QTime(9, 29, 7, 450)));
    ASSERT_TRUE(dated.Open());

    const QStringList lines = logLines(sqlLog());
    QStringList bodies;
    for (const QString& l : lines)
        bodies << body(l);
    EXPECT_TRUE(bodies.contains(QStringLiteral("SELECT Probe_id FROM Probe ORDER BY Probe_id"))) << bodies.join('\n').toStdString();
    EXPECT_TRUE(bodies.contains(QStringLiteral("UPDATE Probe SET Probe_name=:name WHERE Probe_id=:id [name=\"Labor\", id=\"8\"]")));
    EXPECT_TRUE(bodies.contains(
        QStringLiteral("SELECT Probe_id FROM Probe WHERE Probe_id > :n AND Probe_name = :dt [n=\"100\", dt=\"2024-05-21 09:29:07\"]")));
    // A query with no rows dumps its fields with empty values.
    bool emptyRow = false;
    // A field dump line begins with two blanks and the timing column "T=". Case is ignored because
    // engines spell the field name differently.
    for (const QString& b : bodies)
        emptyRow = emptyRow || (b.startsWith(QStringLiteral("  T=")) && b.endsWith(QStringLiteral("[probe_id=\"\"]"), Qt::CaseInsensitive));
    EXPECT_TRUE(emptyRow) << bodies.join('\n').toStdString();
}

TEST_P(SqlLayer, ConnectLineNamesTheComponentAndMasksThePassword)
{
    auto c = std::make_unique<TpSQLConnection>(QStringLiteral("conMainConnection"));
    // The quoted password is there only to prove it is masked in the connect line. On PostgreSQL
    // the plain connection string is used, so only the local engine has a password to mask.
    c->ConnectionString = AppendConnectionValue(db->connectionString(), QStringLiteral("Password"), QStringLiteral("\"titok\""));
    if (engine() == DbEngine::PostgreSql)
        c->ConnectionString = db->connectionString(); // the test server has no password
    ASSERT_TRUE(c->Open());
    // The connection is destroyed before the log is read, so that its closing
    // "TpSQLConnection.Destroy" line is already the last one.
    c.reset();
    const QStringList lines = logLines(sqlLog());
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(body(lines.first()).startsWith(QStringLiteral("conMainConnection Connected. ConnectionString=\"")));
    EXPECT_FALSE(sqlLog().contains(QStringLiteral("titok")));
    EXPECT_EQ(body(lines.last()), QStringLiteral("TpSQLConnection.Destroy"));
}

TEST_P(SqlLayer, BatchStopsAtAnEmptyStatementAndRunsPastAFailingOne)
{
    auto c = db->open();
    TBatchedADOQuery batch(c.get());
    // ";;" holds an empty statement, and the batch stops there: only row 10 is inserted, rows
    // becomes 1, and SQL itself stays unchanged.
    batch.SQL = QStringLiteral("INSERT INTO Probe VALUES (10, 'A');;INSERT INTO Probe VALUES (11, 'B')");
    qint64 rows = -1;
    QString errors;
    EXPECT_TRUE(batch.ExecuteBatch(&rows, &errors)) << errors.toStdString();
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Probe WHERE Probe_id IN (10, 11)")).toInt(), 1);
    EXPECT_EQ(batch.SQL, QStringLiteral("INSERT INTO Probe VALUES (10, 'A');;INSERT INTO Probe VALUES (11, 'B')"));

    // Here the middle statement fails on a missing table, but the batch goes on. Rows counts the
    // two successful inserts, the error text names the table, and the CRLF inside the third
    // statement does not split it.
    batch.SQL = QStringLiteral("INSERT INTO Probe VALUES (12, 'C');\r\nINSERT INTO Nowhere VALUES (1);\r\n"
                               "INSERT INTO Probe\r\nVALUES (13, 'D')");
    EXPECT_FALSE(batch.ExecuteBatch(&rows, &errors));
    EXPECT_EQ(rows, 2);
    EXPECT_TRUE(errors.contains(QStringLiteral("nowhere"), Qt::CaseInsensitive)) << errors.toStdString();
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Probe WHERE Probe_id IN (12, 13)")).toInt(), 2);
}

TEST(BatchSplit, PiecesAreTrimmedAndCrLfBecomesABlank)
{
    // " A\r\nB " trims to "A B", with the CRLF turned into a blank. The empty piece between ";;"
    // ends the split, so "D" is dropped.
    EXPECT_EQ(TBatchedADOQuery::SplitStatements(QStringLiteral(" A\r\nB ;C;;D")),
              (QStringList{QStringLiteral("A B"), QStringLiteral("C")}));
    // A ";" inside a literal splits like any other.
    EXPECT_EQ(TBatchedADOQuery::SplitStatements(QStringLiteral("X 'a;b'")),
              (QStringList{QStringLiteral("X 'a"), QStringLiteral("b'")}));
    // The first piece is blank, so splitting stops at once and "A" is never reached.
    EXPECT_TRUE(TBatchedADOQuery::SplitStatements(QStringLiteral("  ;A")).isEmpty());
}

TEST_P(SqlLayer, ExecuteSqlWritesErrorTextLibraryMessageAndSqlInThatOrder)
{
    auto c = db->open();
    const QString sql = QStringLiteral("UPDATE Nowhere SET x=1");
    // On failure ExecuteSql returns -1 and writes one main-log line: the caller's error text, the
    // library's message, then the SQL in parentheses.
    EXPECT_EQ(ExecuteSql(*c, sql, QStringLiteral("errText")), -1);
    ASSERT_EQ(log.lines().size(), 1);
    const QString line = log.lines().first();
    EXPECT_TRUE(line.startsWith(QStringLiteral("errText "))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(QStringLiteral(" (UPDATE Nowhere SET x=1)"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("nowhere"), Qt::CaseInsensitive));
    // Without an error text the catalogue's message carries the library's text.
    EXPECT_EQ(ExecuteSql(*c, sql, QString()), -1);
    EXPECT_TRUE(log.lines().last().startsWith(QStringLiteral("Hiba történt egy SQL-művelet végrehajtása közben: ")));
    // Probe_id 0 matches no row, so success here returns 0 affected rows.
    EXPECT_EQ(ExecuteSql(*c, QStringLiteral("UPDATE Probe SET Probe_name='x' WHERE Probe_id=0"), QString()), 0);
    EXPECT_EQ(log.lines().size(), 2) << "success writes nothing while LOG_SQL is off";
}

TEST_P(SqlLayer, ExecuteSqlWithLogSqlWritesTheCommandLogAndTheMainLog)
{
    // The Log folder is made first because the command log file is checked inside it.
    QDir(home.path()).mkdir(QStringLiteral("Log"));
    shellState().LOG_SQL = true;
    auto c = db->open();
    // With LOG_SQL on, a successful statement is written with its parameter dump to both the main
    // log and Log/SQLLog.sqllog.
    EXPECT_EQ(ExecuteSql(*c, QStringLiteral("UPDATE Probe SET Probe_name=:n WHERE Probe_id=7"), QString(),
                         {{QStringLiteral("n"), QStringLiteral("Új")}}),
              0);
    const QString expected = QStringLiteral("UPDATE Probe SET Probe_name=:n WHERE Probe_id=7 [n=\"Új\"]");
    EXPECT_TRUE(log.contains(expected));
    EXPECT_TRUE(readFile(home.file(QStringLiteral("Log/SQLLog.sqllog"))).contains(expected));
}

TEST_P(SqlLayer, ValuesAreBoundExactlyWhateverQuotesAndBackslashesTheyHold)
{
    auto c = db->open();
    // A quote, a backslash and a statement terminator in one value. Bound as a parameter, it must
    // come back verbatim and leave Probe intact with rows 7, 8 and 20.
    const QString tricky = QStringLiteral("O'Brien\\n'); DROP TABLE Probe; --");
    TpSQLCommand cmd(c.get(), QStringLiteral("INSERT INTO Probe VALUES (:id, :name)"));
    cmd.SetParam(QStringLiteral("id"), 20);
    cmd.SetParam(QStringLiteral("name"), tricky);
    ASSERT_TRUE(cmd.Execute());
    TpSQLQuery q(c.get(), QStringLiteral("SELECT Probe_name FROM Probe WHERE Probe_id=20"));
    ASSERT_TRUE(q.Open());
    EXPECT_EQ(q.Value(0).toString(), tricky);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Probe")).toInt(), 3);
}

TEST_P(SqlLayer, QueryIgnoresAnUnknownParameterWhileACommandRefusesIt)
{
    auto c = db->open();
    TpSQLQuery q(c.get(), QStringLiteral("SELECT * FROM Probe WHERE Probe_id=:id"));
    // A query takes an unknown name silently; ParamNames still lists only the names found in its
    // text.
    q.SetParam(QStringLiteral("nosuch"), 1);
    EXPECT_EQ(q.ParamNames(), QStringList{QStringLiteral("id")});
    TpSQLCommand cmd(c.get(), QStringLiteral("DELETE FROM Probe WHERE Probe_id=:id"));
    // A command throws SqlMisuse for an unknown name, while a different case of a known one ("ID"
    // for ":id") is accepted.
    EXPECT_THROW(cmd.SetParam(QStringLiteral("nosuch"), 1), SqlMisuse);
    EXPECT_NO_THROW(cmd.SetParam(QStringLiteral("ID"), 1));
}

TEST_P(SqlLayer, RequeryKeepsTheRowByKeyAndReopenReportsErrors)
{
    auto c = db->open();
    TpSQLQuery q(c.get(), QStringLiteral("SELECT Probe_id, Probe_name FROM Probe ORDER BY Probe_id"));
    ASSERT_TRUE(q.Open());
    // Open lands on the first row (7), so Next reaches 8.
    ASSERT_TRUE(q.Next());
    EXPECT_EQ(q.Value(0).toInt(), 8);
    int notices = 0;
    q.AddChangeObserver([&](bool) { ++notices; });
    db->exec(QStringLiteral("INSERT INTO Probe VALUES (1, 'Első')"));
    // The new row 1 sorts before 8, so keeping the position by key moves the current row one place
    // down. The observer is expected to fire twice during this one requery.
    RequeryKeepingPosition(q, QStringLiteral("Probe_id"));
    EXPECT_EQ(q.Value(0).toInt(), 8);
    EXPECT_EQ(q.RecNo(), 2);
    EXPECT_EQ(notices, 2);

    TpSQLQuery broken(c.get(), QStringLiteral("SELECT * FROM Nowhere"));
    // Reopen of a failing statement reports through the main log instead of throwing.
    Reopen(broken);
    EXPECT_TRUE(log.contains(QStringLiteral("Hiba történt a DataSet újranyitásakor: ")));
}

TEST_P(SqlLayer, ClonesShareTheLogWriterAndTheirAttributes)
{
    auto c = db->open(QStringLiteral("conMainConnection"));
    c->CommandTimeout = 77;
    // The clone shares the log writer pointer and copies the connection string and CommandTimeout.
    // It starts closed, and its statements appear in the same SQL log.
    auto clone = c->Clone();
    EXPECT_EQ(clone->LogWriter(), c->LogWriter());
    EXPECT_EQ(clone->ConnectionString, c->ConnectionString);
    EXPECT_EQ(clone->CommandTimeout, 77);
    EXPECT_FALSE(clone->Connected());
    ASSERT_TRUE(clone->Open());
    TpSQLQuery q(clone.get(), QStringLiteral("SELECT 'from the clone' AS x"));
    ASSERT_TRUE(q.Open());
    EXPECT_TRUE(sqlLog().contains(QStringLiteral("SELECT 'from the clone' AS x")));
}

CVX_BOTH_ENGINES(SqlLayer);

TEST_F(StoreTest, SqlLogGoesIntoTheLogFolderOnlyWhenItExists)
{
    // The braces close each connection before the files are checked. The second connection, opened
    // after the Log folder exists, writes there and not beside it.
    TestDatabase db(DbEngine::LocalFile);
    {
        TpSQLConnection c;
        c.ConnectionString = db.connectionString();
        ASSERT_TRUE(c.Open());
    }
    EXPECT_TRUE(QFile::exists(home.file(QStringLiteral("SQLLog.log"))));
    QFile::remove(home.file(QStringLiteral("SQLLog.log")));
    QDir(home.path()).mkdir(QStringLiteral("Log"));
    {
        TpSQLConnection c;
        c.ConnectionString = db.connectionString();
        ASSERT_TRUE(c.Open());
    }
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("SQLLog.log"))));
    EXPECT_TRUE(readFile(home.file(QStringLiteral("Log/SQLLog.log"))).contains(QStringLiteral("Connected.")));
}

TEST_F(StoreTest, LoggingDisabledWritesNothing)
{
    TestDatabase db(DbEngine::LocalFile);
    TpSQLConnection c;
    c.SQLLoggingDisabled = true;
    c.ConnectionString = db.connectionString();
    ASSERT_TRUE(c.Open());
    // With logging disabled, WriteLogLine reports false and no log file is created.
    EXPECT_FALSE(c.WriteLogLine(QStringLiteral("x")));
    EXPECT_FALSE(QFile::exists(home.file(QStringLiteral("SQLLog.log"))));
}

// A statement that takes as long as it is told, in virtual time.
void waitFunction(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    // The user data is the ManualTimeService passed at registration. Advancing it by the argument
    // makes the statement's measured duration exactly that many milliseconds.
    auto* time = static_cast<ManualTimeService*>(sqlite3_user_data(ctx));
    const int ms = sqlite3_value_int(argv[0]);
    time->advance(ms);
    sqlite3_result_int(ctx, ms);
}

TEST_F(StoreTest, QueriesOfAThousandMillisecondsOrMoreAreMarkedSlow)
{
    TestDatabase db(DbEngine::LocalFile);
    ManualTimeService time;
    TpSQLConnection c(QStringLiteral("conMainConnection"), &time);
    c.ConnectionString = db.connectionString();
    ASSERT_TRUE(c.Open());
    // The raw sqlite3 handle is taken from the Qt driver. Checking the type name ensures the cast
    // below reads a sqlite3 pointer.
    const QVariant handle = c.d()->db.driver()->handle();
    ASSERT_STREQ(handle.typeName(), "sqlite3*");
    sqlite3* h = *static_cast<sqlite3* const*>(handle.data());
    ASSERT_EQ(sqlite3_create_function_v2(h, "cvx_wait", 1, SQLITE_UTF8, &time, waitFunction, nullptr, nullptr, nullptr),
              SQLITE_OK);

    for (int ms : {999, 1000, 12}) {
        TpSQLQuery q(&c, QStringLiteral("SELECT cvx_wait(%1) AS w").arg(ms));
        ASSERT_TRUE(q.Open());
        // Only cvx_wait moves virtual time, so the open's measured span equals its argument.
        EXPECT_EQ(time.tickMs() - q.OpenStartTick(), ms);
    }
    QStringList bodies;
    for (const QString& l : logLines(sqlLog()))
        bodies << body(l);
    // The timing column is eight characters wide ("T=999" plus three blanks, "T=12" plus four).
    // The second character is "!" from 1000 ms upward and a blank below.
    EXPECT_TRUE(bodies.contains(QStringLiteral("  T=999   [w=\"999\"]"))) << bodies.join('\n').toStdString();
    EXPECT_TRUE(bodies.contains(QStringLiteral(" !T=1000  [w=\"1000\"]")));
    EXPECT_TRUE(bodies.contains(QStringLiteral("  T=12    [w=\"12\"]")));
}

TEST(NamedParameters, LiteralsCommentsAndCastsAreNotParameters)
{
    // ":no" sits in a single-quoted literal, a double-quoted identifier, a line comment and a
    // block comment, and "x::text" is a cast; none of these count as parameters.
    const ParsedSql p = ParseNamedParameters(
        QStringLiteral("SELECT ':no', \"a:b\", x::text -- :no\n FROM t /* :no */ WHERE a=:one AND b=:Two OR c=:ONE"));
    // Each use is kept in order and spelling, while names holds each name once, ignoring case,
    // under its first spelling ("one", not "ONE").
    EXPECT_EQ(p.occurrences, (QStringList{QStringLiteral("one"), QStringLiteral("Two"), QStringLiteral("ONE")}));
    EXPECT_EQ(p.names, (QStringList{QStringLiteral("one"), QStringLiteral("Two")}));
    EXPECT_EQ(p.positional,
              QStringLiteral("SELECT ':no', \"a:b\", x::text -- :no\n FROM t /* :no */ WHERE a=? AND b=? OR c=?"));
}

TEST(BindableValue, DateTimesBecomeOneTextFormAndBooleansNumbers)
{
    // A time becomes one text form with milliseconds (".006") and true becomes 1.
    EXPECT_EQ(BindableValue(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 6))).toString(),
              QStringLiteral("2024-01-02 03:04:05.006"));
    EXPECT_EQ(BindableValue(true).toInt(), 1);
    // An empty string stays an empty, non-null text rather than turning into NULL, while an
    // invalid time becomes null.
    EXPECT_EQ(BindableValue(QVariant(QString())).toString(), QStringLiteral(""));
    EXPECT_FALSE(BindableValue(QVariant(QString())).toString().isNull());
    EXPECT_TRUE(BindableValue(QDateTime()).isNull());
}

// The bound text of a time is exactly what QDateTime itself writes, whatever its kind
// (local, fixed offset, UTC) and at the edges of the four-digit year.
TEST(BindableValue, DateTimeTextIsQtsOwnForEveryKindAndYear)
{
    const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
    // The cases cover a local time, fixed offsets of +1 h and -5 h, UTC, and years 1, 999, 9999,
    // 10000 and -44. In each case the expected text is whatever QDateTime writes with the same
    // format.
    const QList<QDateTime> cases = {
        QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 6)),
        QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 999), Qt::OffsetFromUTC, 3600),
        QDateTime(QDate(2025, 3, 30), QTime(2, 30, 0), Qt::OffsetFromUTC, -5 * 3600),
        QDateTime(QDate(2026, 10, 25), QTime(0, 0), Qt::UTC),
        QDateTime(QDate(1, 1, 1), QTime(0, 0, 0, 1), Qt::UTC),
        QDateTime(QDate(999, 6, 7), QTime(8, 9, 10, 11), Qt::UTC),
        QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC),
        QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC),
        QDateTime(QDate(-44, 3, 15), QTime(12, 0), Qt::UTC),
    };
    for (const QDateTime& dt : cases) {
        // Each case must be valid, because an invalid time binds as null and has no text to
        // compare.
        ASSERT_TRUE(dt.isValid());
        EXPECT_EQ(BindableValue(dt).toString(), dt.toString(format)) << qPrintable(dt.toString(Qt::ISODateWithMs));
    }
}

// Parameters are found whatever the case the caller writes their names in, on small
// statements and on the writer's many-row ones alike.
TEST_P(SqlLayer, CommandParametersAreFoundInAnyCase)
{
    db->exec(QStringLiteral("CREATE TABLE pcase (Id INTEGER, Name VARCHAR(20))"));
    auto c = db->open(QStringLiteral("conMainConnection"));
    TpSQLCommand small(c.get(), QStringLiteral("INSERT INTO pcase (Id, Name) VALUES (:paramId, :paramName)"));
    // "PARAMID" finds ":paramId" and "paramname" finds ":paramName", since names are matched
    // without regard to case.
    small.SetParam(QStringLiteral("PARAMID"), 1);
    small.SetParam(QStringLiteral("paramname"), QStringLiteral("a"));
    ASSERT_TRUE(small.Execute());
    QString tuples;
    for (int k = 0; k < 20; ++k)
        tuples += (k ? QStringLiteral(", ") : QString()) + QStringLiteral("(:Id%1, :Name%1)").arg(k);
    // Twenty tuples give the parameters Id0..Id19 and Name0..Name19, like the writer's many-row
    // inserts.
    TpSQLCommand many(c.get(), QStringLiteral("INSERT INTO pcase (Id, Name) VALUES ") + tuples);
    for (int k = 0; k < 20; ++k) {
        many.SetParam(QStringLiteral("id%1").arg(k), 100 + k);
        many.SetParam(QStringLiteral("NAME%1").arg(k), QStringLiteral("m%1").arg(k));
    }
    ASSERT_TRUE(many.Execute());
    // Only Id0..Id19 exist, so id20 is unknown and refused.
    EXPECT_THROW(many.SetParam(QStringLiteral("id20"), 1), SqlMisuse);
    TpSQLQuery check(c.get(), QStringLiteral("SELECT COUNT(*), SUM(Id), MIN(Name), MAX(Name) FROM pcase"));
    ASSERT_TRUE(check.Open());
    EXPECT_EQ(check.Value(0).toInt(), 21);
    // 1 from the small insert, plus 100·20 + (0+1+…+19) = 2000 + 190 from the many-row one: 2191.
    EXPECT_EQ(check.Value(1).toInt(), 1 + 20 * 100 + 190);
    EXPECT_EQ(check.Value(2).toString(), QStringLiteral("a"));
    // Text comparison makes "m9" the largest name, above "m19" and "m10".
    EXPECT_EQ(check.Value(3).toString(), QStringLiteral("m9"));
}


// The service runs with UMask=0007 and shares its local database with the members of its
// group: the file it creates, and the -wal and -shm files SQLite makes beside it, are
// 0660 then; a person's umask 0022 gives the usual 0644.
class NewLocalFileMode : public ::testing::TestWithParam<std::pair<mode_t, mode_t>> {};

TEST_P(NewLocalFileMode, FollowsTheUmaskWithTheGroupSharing)
{
    const auto [mask, expected] = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("corvalux.db"));
    // The process umask is changed only around Open, which creates the file.
    const mode_t saved = ::umask(mask);
    {
        TpSQLConnection c(QStringLiteral("conMode"));
        c.SQLLoggingDisabled = true;
        c.CreateLocalFile = true;
        c.ConnectionString = LocalConnectionString(path);
        QString error;
        const bool opened = c.Open(&error);
        ::umask(saved);
        ASSERT_TRUE(opened) << error.toStdString();
        TpSQLCommand create(&c, QStringLiteral("CREATE TABLE t (a integer)"));
        ASSERT_TRUE(create.Execute());
        // After these writes the test expects the -wal and -shm files to exist beside the
        // database, so that all three can be checked.
        TpSQLCommand insert(&c, QStringLiteral("INSERT INTO t VALUES (1)"));
        ASSERT_TRUE(insert.Execute());
        for (const QString& f : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}) {
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(f).constData(), &st), 0) << f.toStdString();
            EXPECT_EQ(st.st_mode & 0777, expected) << f.toStdString();
        }
    }
}

// 0007 keeps read and write for the group (0660); 0022 gives the usual 0644.
INSTANTIATE_TEST_SUITE_P(Umasks, NewLocalFileMode,
                         ::testing::Values(std::make_pair(mode_t(0007), mode_t(0660)),
                                           std::make_pair(mode_t(0022), mode_t(0644))));

} // namespace
} // namespace cvx::test
