// Measurement rows through the data module: grouped commits, encryption, the journal
// that keeps writes across a lost connection, and range reads through the index.

#include "platform/manual_time_service.h"
#include "store/data_module.h"
#include "store/measure_cipher.h"
#include "store/measure_reader.h"
#include "store/settings.h"
#include "store/wal_checkpointer.h"
#include "store/sql_private.h"
#include "store_fixture.h"

#include <QFileInfo>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace cvx::test {
namespace {

// Tests of the data module (TfDM) storing measurement rows on both engines, timed by a manual
// clock. StoreMeasure hands out an id at once but keeps the row in the writer's pending batch. The
// batch commits when the clock passes the commit delay, the batch is full, another statement runs
// on the connection, an AtomicWriteGroup ends, or on a flush or close; commit observers collect
// each committed write. A separate reader connection checks what is really visible. Later tests
// break the connection, lock the file or refuse a row, check that the local file's write-ahead log
// stays near its limit, and check the range readers' order, deciphering and skipping. T0 is the
// base time every row is stamped from.
const QDateTime T0(QDate(2024, 3, 1), QTime(10, 0, 0));

// Fixture run once per engine. SetUp builds only a fresh schema, and openModule is a separate step
// so that a test can change the database first (a stored password, a refusing trigger or
// constraint) and the module sees it when it opens.
class MeasureRows : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
    }
    // Opens the main connection first, then a second connection for reads, so a row counted
    // through the reader proves the batch committed. The newLogLines call at the end drops what
    // opening logged, so a later newLogLines check sees only the test's own lines.
    void openModule()
    {
        dm = std::make_unique<TfDM>(time);
        QString error;
        ASSERT_TRUE(dm->OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
        shellState().DbConnected = true;
        reader = db->open(QStringLiteral("conReader"));
        // Each commit passes its whole list of writes, so committed.size() counts writes, not
        // commits: one commit of two rows makes it 2.
        dm->Writer().AddCommitObserver([this](const QList<CommittedWrite>& w) { committed += w; });
        newLogLines();
    }
    // Counts through the reader connection, so pending writes of the main connection never show
    // here.
    int visibleRows() { return Scalar(*reader, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(); }
    QString storedValue(qint64 id)
    {
        return Scalar(*reader, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id=%1").arg(id)).toString();
    }

    ManualTimeService time;
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TfDM> dm;
    std::unique_ptr<TpSQLConnection> reader;
    QList<CommittedWrite> committed;
};

// Ids are handed out before anything is written: the second store gets the first id plus one, and
// both rows are still invisible.
TEST_P(MeasureRows, WritesCountAsStoredOnlyWhenTheirBatchCommits)
{
    openModule();
    EXPECT_TRUE(shellState().UsingJet == (engine() == DbEngine::LocalFile));
    const qint64 t = dm->StoreMeasure(QStringLiteral("2245"), 7, 1, T0);
    const qint64 h = dm->StoreMeasure(QStringLiteral("415"), 7, 2, T0);
    ASSERT_GT(t, 0);
    EXPECT_EQ(h, t + 1);
    dm->UpdateMeasureRow(t, QStringLiteral("2250"), 1, 7);
    // The update that passes a time moves the row to T0+2s; the one without a time keeps the row's
    // T0.
    dm->UpdateMeasureRow(h, QStringLiteral("420"), 2, 7, T0.addSecs(2));
    EXPECT_EQ(visibleRows(), 0) << "nothing is visible before the commit";
    EXPECT_TRUE(committed.isEmpty());
    // Two stores and two updates of the same two pending rows leave two writes, because each
    // update changes its pending insert.
    EXPECT_EQ(dm->Writer().UncommittedWrites(), 2) << "updates of pending rows merge into them";

    // Advancing the manual clock by exactly the commit delay is enough to fire the pending commit.
    time.advance(dm->Writer().CommitDelayMs());
    EXPECT_EQ(visibleRows(), 2);
    ASSERT_EQ(committed.size(), 2);
    EXPECT_EQ(committed[0].id, t);
    EXPECT_EQ(committed[0].storedValue, QStringLiteral("2250"));
    // The first write still counts as an insert even though it was updated before the commit.
    EXPECT_TRUE(committed[0].insert);
    EXPECT_EQ(storedValue(h), QStringLiteral("420"));
    TpSQLQuery q(reader.get(), QStringLiteral("SELECT Measure_datetime, Probe_id, Measure_type_code FROM Measure WHERE "
                                              "Measure_id=:id"));
    q.SetParam(QStringLiteral("id"), h);
    ASSERT_TRUE(q.Open());
    EXPECT_EQ(q.AsDateTime(QStringLiteral("Measure_datetime")), T0.addSecs(2));
    EXPECT_EQ(q.AsInteger(QStringLiteral("Probe_id")), 7);
    EXPECT_EQ(q.AsInteger(QStringLiteral("Measure_type_code")), 2);

    // An update of a committed row is a write of the next batch.
    dm->UpdateMeasureRow(t, QStringLiteral("2260"), 1, 7);
    // Until the next commit the reader still sees the value of the earlier batch.
    EXPECT_EQ(storedValue(t), QStringLiteral("2250"));
    time.advance(dm->Writer().CommitDelayMs());
    EXPECT_EQ(storedValue(t), QStringLiteral("2260"));
    EXPECT_EQ(committed.size(), 3);
    // A normal run of stores, updates and commits logs nothing.
    EXPECT_TRUE(newLogLines().isEmpty());
}

// No clock advance in this test: each commit here comes from another statement or from a full
// batch.
TEST_P(MeasureRows, AnyOtherStatementOnTheConnectionCommitsTheBatchFirst)
{
    openModule();
    dm->StoreMeasure(QStringLiteral("1"), 1, 1, T0);
    dm->WriteGlobalSetting(QStringLiteral("Min_poll_time"), QStringLiteral("6000"));
    // Writing the global setting on the main connection committed the pending row first, so the
    // reader already sees it.
    EXPECT_EQ(visibleRows(), 1);
    EXPECT_EQ(committed.size(), 1);
    EXPECT_EQ(ReadGlobalSetting(*reader, QStringLiteral("Min_poll_time")), QStringLiteral("6000"));
    // A full batch commits at once.
    dm->Writer().SetMaxBatchWrites(3);
    for (int i = 0; i < 3; ++i)
        dm->StoreMeasure(QString::number(i), 1, 1, T0.addSecs(i));
    EXPECT_EQ(visibleRows(), 4);
}

TEST_P(MeasureRows, LoggerRecordPointerCommitsWithTheRowsOfItsRecord)
{
    openModule();
    // The bridge probe type starts with record pointer 40, so a later 41 can only come from the
    // grouped commit.
    db->exec(QStringLiteral("INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Last_RecID) VALUES (2, 'bridge', 40)"));
    auto pointer = [&] {
        return Scalar(*reader, QStringLiteral("SELECT Last_RecID FROM Probe_type WHERE Probe_type_id=2")).toLongLong();
    };
    // A full batch inside a group waits for the group: the record's rows and its
    // pointer never land in different transactions.
    dm->Writer().SetMaxBatchWrites(2);
    {
        // The group's scope decides the commit: everything stored inside lands when the group
        // object is destroyed at the closing brace.
        AtomicWriteGroup group(dm.get());
        dm->StoreMeasure(QStringLiteral("1"), 5, 1, T0);
        dm->StoreMeasure(QStringLiteral("2"), 5, 2, T0);
        dm->StoreMeasure(QStringLiteral("3"), 5, 17, T0);
        EXPECT_TRUE(dm->StoreLoggerRecordPointer(2, 41));
        EXPECT_EQ(visibleRows(), 0);
        EXPECT_EQ(pointer(), 40);
    }
    EXPECT_EQ(visibleRows(), 3);
    EXPECT_EQ(pointer(), 41);
    // A pointer on its own is written by the next commit.
    EXPECT_TRUE(dm->StoreLoggerRecordPointer(2, 42));
    EXPECT_EQ(pointer(), 41);
    time.advance(dm->Writer().CommitDelayMs());
    // The lone pointer write waits for the commit delay like a measurement row.
    EXPECT_EQ(pointer(), 42);
    // A flush with nothing left pending still reports success.
    EXPECT_TRUE(dm->FlushMeasurements());
}

TEST_P(MeasureRows, NothingIsWrittenWhileRecordingIsSuspended)
{
    openModule();
    shellState().RecordingSuspended = true;
    // While recording is suspended both StoreMeasure and AddMeasureRow return 0, and the update of
    // row 1 is ignored too.
    EXPECT_EQ(dm->StoreMeasure(QStringLiteral("1"), 1, 1, T0), 0);
    EXPECT_EQ(dm->AddMeasureRow(QStringLiteral("1"), 1, 1, T0), 0);
    dm->UpdateMeasureRow(1, QStringLiteral("1"), 1, 1);
    EXPECT_EQ(dm->Writer().UncommittedWrites(), 0);
    // Even a full second on the clock commits nothing, because nothing was queued.
    time.advance(1000);
    EXPECT_EQ(visibleRows(), 0);
}

TEST_P(MeasureRows, EncryptedStoreReturnsZeroAndTheRowHoldsOnlyCipherText)
{
    // The password is kept enciphered in the DBPasswd global setting, under the built-in pass
    // phrase; it is written before openModule so the module finds it when opening.
    WriteGlobalSetting(*db->open(), QStringLiteral("DBPasswd"),
                       TDESCipher(BuiltInPassPhrase()).Encipher(QStringLiteral("titok")));
    openModule();
    ASSERT_TRUE(dm->EncryptionInUse());
    EXPECT_EQ(dm->DbPassword(), QStringLiteral("titok"));
    // With encryption on, StoreMeasure returns 0 instead of an id, yet the flush below still
    // commits both rows.
    EXPECT_EQ(dm->StoreMeasure(QStringLiteral("2245"), 7, 1, T0), 0);
    EXPECT_EQ(dm->StoreMeasure(QStringLiteral("2245"), 7, 1, T0.addSecs(60)), 0);
    ASSERT_TRUE(dm->FlushMeasurements());
    ASSERT_EQ(committed.size(), 2);

    TpSQLQuery q(reader.get(), QStringLiteral("SELECT Measure_id, Measure_value FROM Measure ORDER BY Measure_id"));
    ASSERT_TRUE(q.Open());
    QStringList stored;
    for (; !q.Eof(); q.Next()) {
        const qint64 id = q.Value(0).toLongLong();
        const QString value = q.Value(1).toString();
        EXPECT_NE(value, QStringLiteral("2245"));
        EXPECT_FALSE(value.isEmpty());
        bool ok = false;
        // The row's id is an input of DecipherMeasureValue, so a value can only be read back
        // together with its id.
        EXPECT_EQ(DecipherMeasureValue(QStringLiteral("titok"), id, value, &ok), QStringLiteral("2245"));
        EXPECT_TRUE(ok);
        // The module's PlainMeasureValue gives the same plain value using its own password.
        EXPECT_EQ(dm->PlainMeasureValue(id, value, &ok), QStringLiteral("2245"));
        stored << value;
    }
    ASSERT_EQ(stored.size(), 2);
    // The same plain value stored twice gives two different stored texts, since the two rows have
    // different ids.
    EXPECT_NE(stored[0], stored[1]);
    EXPECT_TRUE(dm->Writer().LongestWriteMs() >= 0);

    // The range reader deciphers with the password.
    QList<MeasurePoint> points;
    // The range reader gets the password and hands back plain numbers.
    ASSERT_TRUE(ReadMeasureRange(*reader, 7, 1, T0, T0.addSecs(3600), dm->DbPassword(), [&](const MeasurePoint& p) {
        points << p;
        return true;
    }));
    ASSERT_EQ(points.size(), 2);
    // The second point is the row stored at T0+60s, so the points come back oldest first.
    EXPECT_EQ(points[1].raw, 2245);
    EXPECT_EQ(points[1].time, T0.addSecs(60));
}

TEST_P(MeasureRows, WithoutAPasswordValuesArePlain)
{
    openModule();
    EXPECT_FALSE(dm->EncryptionInUse());
    // With no password the stored value is the plain text, minus sign included.
    const qint64 id = dm->StoreMeasure(QStringLiteral("-150"), 3, 8, T0);
    dm->FlushMeasurements();
    EXPECT_EQ(storedValue(id), QStringLiteral("-150"));
}

TEST_P(MeasureRows, RangeReadsAreInTimeOrderAndSkipValuesThatAreNotNumbers)
{
    openModule();
    // Thirty minutes for three probes, stored newest first: minute m has value 1000+m at T0 +
    // 60*(29-m) s, so the store order is the reverse of time order.
    for (int m = 0; m < 30; ++m)
        for (int probe = 1; probe <= 3; ++probe)
            dm->StoreMeasure(QString::number(1000 + m), probe, 1, T0.addSecs(60 * (29 - m)));
    // A value that is not a number, stored at T0+5s, outside the first read's range and inside the
    // second's.
    dm->StoreMeasure(QStringLiteral("n/a"), 2, 1, T0.addSecs(5));
    dm->FlushMeasurements();
    QList<MeasurePoint> points;
    qint64 skipped = 0;
    ASSERT_TRUE(ReadMeasureRange(
        *reader, 2, 1, T0.addSecs(60), T0.addSecs(600), QString(),
        [&](const MeasurePoint& p) {
            points << p;
            return true;
        },
        nullptr, &skipped));
    // Probe 2 between 60 s and 600 s, both ends included: 29-m runs from 1 to 10, which gives ten
    // rows.
    ASSERT_EQ(points.size(), 10);
    for (int i = 1; i < points.size(); ++i)
        EXPECT_LT(points[i - 1].time, points[i].time);
    EXPECT_EQ(points.first().time, T0.addSecs(60));
    // The first point is at 60 s, so 29-m = 1 and m = 28, and its value is 1028.
    EXPECT_EQ(points.first().raw, 1028);
    // From T0 to T0+10s the range holds the row at 0 s and the "n/a" row at 5 s, and only the
    // second is counted as skipped.
    ASSERT_TRUE(ReadMeasureRange(*reader, 2, 1, T0, T0.addSecs(10), QString(), [&](const MeasurePoint&) { return true; },
                                 nullptr, &skipped));
    EXPECT_EQ(skipped, 1);
}

TEST_P(MeasureRows, TheManySensorsReadGivesEachSensorsRowsTogetherInTimeOrder)
{
    openModule();
    dm->StoreMeasure(QStringLiteral("777"), 20, 1, T0.addSecs(120)); // a sensor not asked for
    dm->StoreMeasure(QStringLiteral("888"), 1500, 1, T0.addSecs(90)); // nor this one at first
    for (int m = 0; m < 10; ++m)
        for (int probe : {12, 3, 7})
            dm->StoreMeasure(QString::number(probe * 100 + m), probe, 1, T0.addSecs(60 * (9 - m)));
    dm->StoreMeasure(QStringLiteral("555"), 3, 2, T0.addSecs(120)); // another type
    dm->StoreMeasure(QStringLiteral("n/a"), 7, 1, T0.addSecs(30));
    dm->FlushMeasurements();
    QList<QPair<int, MeasurePoint>> rows;
    qint64 skipped = 0;
    QString error;
    ASSERT_TRUE(ReadMeasureRangeOfProbes(
        *reader, {12, 3, 7, 7}, 1, T0.addSecs(60), T0.addSecs(300), {},
        [&](int probe, const MeasurePoint& p) {
            rows.append({probe, p});
            return true;
        },
        &error, &skipped))
        << error.toStdString();
    // Five moments (1 to 5 minutes, both ends included) of the three configured sensors,
    // sensor by sensor.
    ASSERT_EQ(rows.size(), 15);
    for (int i = 0; i < rows.size(); ++i) {
        // Row i belongs to the (i/5)-th probe in ascending order 3, 7, 12. Its time is 60*(1+i%5)
        // s, so m = 8-i%5; for example, i = 0 gives probe 3 at 60 s with value 308.
        const int probe = QList<int>{3, 7, 12}[i / 5];
        EXPECT_EQ(rows[i].first, probe) << i;
        EXPECT_EQ(rows[i].second.time, T0.addSecs(60 * (1 + i % 5))) << i;
        EXPECT_EQ(rows[i].second.raw, probe * 100 + 8 - i % 5) << i;
    }
    // Probe 7 from 0 s to 59 s holds its row at 0 s and the "n/a" row at 30 s, which is the one
    // skipped.
    ASSERT_TRUE(ReadMeasureRangeOfProbes(*reader, {7}, 1, T0, T0.addSecs(59), {},
                                         [&](int, const MeasurePoint&) { return true; }, &error, &skipped));
    EXPECT_EQ(skipped, 1);
    // More sensors than one statement names: still each one's rows, in order.
    QList<int> many;
    // Probes 3000 down to 1, asked for in descending order.
    for (int probe = 3000; probe >= 1; --probe)
        many << probe;
    rows.clear();
    ASSERT_TRUE(ReadMeasureRangeOfProbes(
        *reader, many, 1, T0.addSecs(60), T0.addSecs(120), {},
        [&](int probe, const MeasurePoint& p) {
            rows.append({probe, p});
            return true;
        },
        &error))
        << error.toStdString();
    QList<int> seen;
    for (const auto& r : rows)
        seen << r.first;
    // Between 60 s and 120 s, probes 3, 7 and 12 each have rows at 60 s and 120 s, probe 20 its
    // row at 120 s and probe 1500 its row at 90 s. They come in ascending probe order even though
    // the list was descending, and the type-2 row of probe 3 is left out.
    EXPECT_EQ(seen, (QList<int>{3, 3, 7, 7, 12, 12, 20, 1500}));
}

TEST_P(MeasureRows, CodeTablesAndNamesAreReadyAfterOpening)
{
    openModule();
    EXPECT_EQ(TfDM::CodeText(dm->tabMtc_to_Str, 3), QStringLiteral("légnyomás"));
    EXPECT_EQ(TfDM::CodeText(dm->tabProTc_to_Str, 4), QStringLiteral("VBTW protokoll"));
    EXPECT_EQ(TfDM::CodeText(dm->tabTtc_to_Str, 1), QStringLiteral("felső határérték"));
    // An unknown code gives an empty string.
    EXPECT_EQ(TfDM::CodeText(dm->tabTatc_to_Str, 99), QString());
    // SetUpNameStrs fills in the names: the file name for the local engine, and for the server a
    // database name with the test prefix and an empty data source name.
    dm->SetUpNameStrs();
    if (engine() == DbEngine::LocalFile) {
        EXPECT_EQ(shellState().DatabaseName, QStringLiteral("test.db"));
    } else {
        EXPECT_TRUE(shellState().DatabaseName.startsWith(QStringLiteral("cvx_test_")));
        EXPECT_EQ(shellState().DataSourceName, QString());
    }
    EXPECT_EQ(dm->QueryValue(QStringLiteral("SELECT cfg_value FROM Global_settings WHERE Cfg_key=:k"),
                             QStringLiteral("DB_Version"), QStringLiteral("?")).toString(),
              QStringLiteral("27"));
    // When the query finds no row, QueryValue returns the given default.
    EXPECT_EQ(dm->QueryValue(QStringLiteral("SELECT cfg_value FROM Global_settings WHERE Cfg_key=:k"),
                             QStringLiteral("none"), QStringLiteral("?")).toString(),
              QStringLiteral("?"));
    // A query on a table that does not exist also gives the default, and the error goes to the
    // log, as the next line checks.
    EXPECT_EQ(dm->QueryValue(QStringLiteral("SELECT x FROM Nowhere WHERE y=:k"), 1, 5).toInt(), 5);
    EXPECT_TRUE(log.contains(QStringLiteral("Hiba történt egy SQL-művelet végrehajtása közben: ")));
}

TEST_P(MeasureRows, EveryFixedDataSetOpens)
{
    openModule();
    // The threshold, event, probe type and probe each take id 1 in a fresh schema, so the event
    // links to the threshold and the probe to its type.
    db->exec(QStringLiteral("INSERT INTO Threshold (Measure_type_code, Threshold_value, Threshold_type_code) VALUES (1, 30, 1);"
                            "INSERT INTO Event (Event_name, Threshold_id) VALUES ('Meleg', 1);"
                            "INSERT INTO Probe_type (Probe_type_name) VALUES ('Híd');"
                            "INSERT INTO Probe (Probe_name, Probe_type_id) VALUES ('Szenzor', 1)"));
    // qProbe_detail has a parameter, which must be set before it can open.
    dm->qProbe_detail.SetParam(QStringLiteral("Probe_type_id"), 1);
    for (TpSQLQuery* q : {&dm->qProbe_type, &dm->qProbe, &dm->qProbe_detail, &dm->qTask, &dm->qEvent, &dm->qThreshold,
                          &dm->qThreshold_list}) {
        QString error;
        EXPECT_TRUE(q->Open(&error)) << q->SQL().toStdString() << ": " << error.toStdString();
    }
    // The event data set carries the joined threshold: its value 30 and the text of threshold type
    // code 1.
    EXPECT_EQ(dm->qEvent.AsFloat(QStringLiteral("Threshold_value1")), 30.0);
    EXPECT_EQ(dm->qEvent.AsString(QStringLiteral("Threshold_type_str1")).trimmed(), QStringLiteral("felső határérték"));
    EXPECT_EQ(dm->qProbe_detail.AsString(QStringLiteral("Probe_name")), QStringLiteral("Szenzor"));
    // The threshold list shows measure type code 1 as its text from the code table.
    EXPECT_EQ(dm->qThreshold_list.AsString(QStringLiteral("MTC")), QStringLiteral("hőmérséklet"));
}

TEST_P(MeasureRows, LoggerStagingRowsAndRecordPointer)
{
    openModule();
    // The staging row is stored with 1 as its first argument, which the read below finds as the
    // Probe_type_id of Tmp_measure.
    EXPECT_TRUE(dm->AddTmpMeasure(1, QStringLiteral("2245"), 7, 1, T0));
    db->exec(QStringLiteral("INSERT INTO Probe_type (Probe_type_name) VALUES ('Logger')"));
    EXPECT_TRUE(dm->UpdateFlashLast(1, 4711, QStringLiteral("rec")));
    EXPECT_EQ(Scalar(*reader, QStringLiteral("SELECT Probe_type_id FROM Tmp_measure")).toInt(), 1);
    // UpdateFlashLast set the record pointer of probe type 1 to 4711.
    EXPECT_EQ(Scalar(*reader, QStringLiteral("SELECT Last_RecID FROM Probe_type")).toInt(), 4711);
}

TEST_P(MeasureRows, ClosingCommitsWhatIsPending)
{
    openModule();
    dm->StoreMeasure(QStringLiteral("1"), 1, 1, T0);
    // Closing the connection commits the pending row before it closes: the reader sees it and the
    // observer got it.
    dm->CloseMainConnection();
    EXPECT_EQ(visibleRows(), 1);
    EXPECT_EQ(committed.size(), 1);
}

CVX_BOTH_ENGINES(MeasureRows);

// --- writes across failures

TEST_F(StoreTest, ALostServerConnectionLosesNoWriteAndKeepsTheIds)
{
    // Terminating a server-side backend only works on PostgreSQL.
    CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
    TestDatabase db(DbEngine::PostgreSql);
    ASSERT_TRUE(db.ok());
    BuildFresh(db);
    ManualTimeService time;
    TfDM dm(time);
    ASSERT_TRUE(dm.OpenMainConnection(db.connectionString()));
    QList<CommittedWrite> committed;
    dm.Writer().AddCommitObserver([&](const QList<CommittedWrite>& w) { committed += w; });
    // A second connection survives the termination below and checks the results.
    auto admin = db.open(QStringLiteral("conAdmin"));

    const qint64 a = dm.StoreMeasure(QStringLiteral("100"), 1, 1, T0);
    const qint64 b = dm.StoreMeasure(QStringLiteral("200"), 2, 1, T0);
    // The update of a is merged into its pending insert, so "101" is the value that must come out
    // after the reset.
    dm.UpdateMeasureRow(a, QStringLiteral("101"), 1, 1);
    ASSERT_GT(b, a);
    // The server drops the main connection in the middle of the batch.
    EXPECT_TRUE(Scalar(*admin, QStringLiteral("SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                                              "datname = current_database() AND pid <> pg_backend_pid()"))
                    .toInt()
                >= 1);
    // Stores after the loss still get ids, and larger ones, though nothing has reached the server.
    const qint64 c = dm.StoreMeasure(QStringLiteral("300"), 3, 1, T0);
    ASSERT_GT(c, b);
    EXPECT_TRUE(committed.isEmpty());
    // The commit finds the connection gone; the reset writes everything again at once,
    // with the ids the callers were given.
    EXPECT_TRUE(dm.FlushMeasurements());
    EXPECT_TRUE(log.contains(QStringLiteral("Hiba történt az új mérési rekord hozzáadásakor: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("ResetConnection: ")));
    EXPECT_FALSE(dm.Writer().Broken());
    EXPECT_EQ(dm.Writer().UncommittedWrites(), 0);
    // Each id keeps the value its caller was given it for, the merged update of a included.
    for (const auto& [id, value] : {std::pair{a, "101"}, std::pair{b, "200"}, std::pair{c, "300"}})
        EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id=%1").arg(id)).toString(),
                  QString::fromLatin1(value));
    EXPECT_EQ(Scalar(*admin, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), 3);
    EXPECT_EQ(committed.size(), 3);
    // New rows go on after the ids already given.
    const qint64 d = dm.StoreMeasure(QStringLiteral("400"), 4, 1, T0);
    // After the reset, new ids come after those already handed out.
    EXPECT_GT(d, b);
    EXPECT_TRUE(dm.FlushMeasurements());
}

TEST_F(StoreTest, ABusyLocalFileKeepsTheWritesUntilItIsFreeAgain)
{
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    ManualTimeService time;
    TfDM dm(time);
    // A 50 ms busy timeout, so that a write on the locked file gives up quickly and does not hang
    // the test.
    dm.conMainConnection.BusyTimeoutMs = 50;
    ASSERT_TRUE(dm.OpenMainConnection(db.connectionString()));
    QList<CommittedWrite> committed;
    dm.Writer().AddCommitObserver([&](const QList<CommittedWrite>& w) { committed += w; });

    auto other = db.open(QStringLiteral("conOther"));
    QSqlQuery lock(other->d()->db);
    // BEGIN IMMEDIATE takes the file's write lock on the other connection and holds it until the
    // ROLLBACK.
    ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
    const qint64 a = dm.StoreMeasure(QStringLiteral("100"), 1, 1, T0);
    // The first store fails against the lock and returns 0.
    EXPECT_EQ(a, 0);
    dm.StoreMeasure(QStringLiteral("200"), 2, 1, T0);
    EXPECT_TRUE(dm.Writer().Broken());
    EXPECT_EQ(dm.Writer().UncommittedWrites(), 2);
    // The number in the log line depends on when the wait was logged, so either count is accepted.
    EXPECT_TRUE(log.contains(QStringLiteral("2 mérési adat vár tárolásra")) || log.contains(QStringLiteral("1 mérési adat vár tárolásra")));
    time.advance(TfDM::RetryMs);
    // The retry after RetryMs finds the file still locked, and the writer stays broken with its
    // writes kept.
    EXPECT_TRUE(dm.Writer().Broken()) << "still locked";
    ASSERT_TRUE(lock.exec(QStringLiteral("ROLLBACK")));
    time.advance(TfDM::RetryMs);
    // Once the lock is gone, the next retry commits both writes and drops none.
    EXPECT_FALSE(dm.Writer().Broken());
    EXPECT_EQ(Scalar(*other, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), 2);
    EXPECT_EQ(committed.size(), 2);
    EXPECT_EQ(dm.Writer().DroppedWrites(), 0);
}

TEST_P(MeasureRows, AWriteTheDatabaseRefusesForGoodIsDroppedAndTheOthersStored)
{
    // The refusal is made permanent on each engine: a trigger aborting the insert on the local
    // file, a CHECK constraint on the server. Both refuse only probe 666.
    if (engine() == DbEngine::LocalFile)
        db->execOne(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON Measure WHEN NEW.Probe_id = 666 BEGIN "
                                "SELECT RAISE(ABORT, 'refused'); END"));
    else
        db->exec(QStringLiteral("ALTER TABLE Measure ADD CONSTRAINT refuse CHECK (Probe_id <> 666)"));
    openModule();
    const qint64 a = dm->StoreMeasure(QStringLiteral("1"), 1, 1, T0);
    dm->StoreMeasure(QStringLiteral("2"), 666, 1, T0);
    const qint64 c = dm->StoreMeasure(QStringLiteral("3"), 3, 1, T0);
    dm->FlushMeasurements();
    // One refused row neither breaks the writer nor holds up the rows stored around it.
    EXPECT_FALSE(dm->Writer().Broken());
    EXPECT_EQ(dm->Writer().DroppedWrites(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("Az adatbázis nem fogadott el egy mérési adatot")));
    EXPECT_EQ(storedValue(a), QStringLiteral("1"));
    EXPECT_EQ(storedValue(c), QStringLiteral("3"));
    EXPECT_EQ(visibleRows(), 2);
}

TEST_F(StoreTest, TheLocalFileIsCheckpointedByItsOwnThread)
{
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    ManualTimeService time;
    TfDM dm(time);
    ASSERT_TRUE(dm.OpenMainConnection(db.connectionString()));
    ASSERT_NE(dm.Checkpointer(), nullptr);
    TpSQLQuery autoCheckpoint(&dm.conMainConnection, QStringLiteral("PRAGMA wal_autocheckpoint"));
    ASSERT_TRUE(autoCheckpoint.Open());
    // Automatic checkpoints are off on the main connection, so commits there never checkpoint and
    // copying the log into the file is left to the checkpointer.
    EXPECT_EQ(autoCheckpoint.Value(0).toInt(), 0) << "commits on the event loop never checkpoint";
    autoCheckpoint.Close();
    // Batches of 100, so 3000 rows make many commits and many log frames.
    dm.Writer().SetMaxBatchWrites(100);
    for (int i = 0; i < 3000; ++i)
        dm.StoreMeasure(QString::number(i), 1 + i % 5, 1, T0.addSecs(i));
    ASSERT_TRUE(dm.FlushMeasurements());
    const qint64 before = dm.Checkpointer()->Checkpoints();
    // Checkpoints() goes up by at least one for the manual run.
    dm.Checkpointer()->CheckpointNow();
    EXPECT_GT(dm.Checkpointer()->Checkpoints(), before);
    // Every frame of the log is in the database file now.
    auto other = db.open(QStringLiteral("conOther"));
    QSqlQuery q(other->d()->db);
    // SQLite's wal_checkpoint returns busy, frames in the log, and frames checkpointed. Zero busy
    // and equal frame counts mean the whole log was already copied into the file.
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
    EXPECT_GT(q.value(1).toInt(), 0);
    EXPECT_EQ(q.value(1).toInt(), q.value(2).toInt());
    EXPECT_EQ(Scalar(*other, QStringLiteral("SELECT COUNT(*) FROM Measure")).toInt(), 3000);
}

// The local file's write-ahead log stays within its bound while the writer never
// pauses and a monitor reads beside it on a connection of its own.
class WalBound : public StoreTest {
protected:
    // A 1 MiB log limit, small enough that a test crosses it many times; Batch is also the
    // module's batch size, so each write(Batch) commits exactly one full batch.
    static constexpr qint64 Limit = 1024 * 1024;
    static constexpr int Batch = 200;

    // The limit is set before the connection opens, and the checkpointer it creates takes that
    // limit, as LimitBytes confirms.
    void SetUp() override
    {
        StoreTest::SetUp();
        db = std::make_unique<TestDatabase>(DbEngine::LocalFile);
        ASSERT_TRUE(db->ok());
        BuildFresh(*db);
        dm = std::make_unique<TfDM>(time);
        dm->SetWalLimitBytes(Limit);
        ASSERT_TRUE(dm->OpenMainConnection(db->connectionString()));
        ASSERT_NE(dm->Checkpointer(), nullptr);
        EXPECT_EQ(dm->Checkpointer()->LimitBytes(), Limit);
        dm->Writer().SetMaxBatchWrites(Batch);
        walPath = db->path() + QStringLiteral("-wal");
        // After each commit, records the largest size the -wal file reached and the largest growth
        // of LogBytes since the last commit. After a rewind the difference is negative, and qMax
        // leaves largestCommit as it was.
        dm->Writer().AddCommitObserver([this](const QList<CommittedWrite>& w) {
            committed += w.size();
            const qint64 size = QFileInfo(walPath).size();
            largestFile = qMax(largestFile, size);
            const qint64 log = dm->Checkpointer()->LogBytes();
            largestCommit = qMax(largestCommit, log - logBefore);
            logBefore = log;
        });
    }
    void TearDown() override
    {
        // The module goes first, so its connection and checkpointer close before the test database
        // is removed.
        dm.reset();
        db.reset();
        StoreTest::TearDown();
    }
    // Rows with distinct values (their sum is known) as a recording master writes them:
    // full batches commit at once, one after the other.
    void write(int rows)
    {
        for (int i = 0; i < rows; ++i, ++written) {
            // Each row's value is the running count, so the total of all values is known; probe
            // and type cycle over 50 and 3 values.
            ASSERT_GT(dm->StoreMeasure(QString::number(written), 1 + written % 50, 1 + written % 3, T0.addSecs(written)), 0);
            valueSum += written;
        }
    }
    // A raw, read-only SQLite connection next to the module's; the 5 s busy timeout lets its reads
    // wait out a lock instead of failing.
    static sqlite3* openReader(const QString& path)
    {
        sqlite3* r = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &r, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(r, 5000);
        return r;
    }
    // Returns -1 when the statement does not prepare or gives no row. sqlite3_finalize on a null
    // statement does nothing, so the one finalize covers both paths.
    static qint64 scalar(sqlite3* c, const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        qint64 v = -1;
        if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }

    ManualTimeService time;
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TfDM> dm;
    QString walPath;
    qint64 written = 0;
    qint64 valueSum = 0;
    qint64 committed = 0;
    qint64 largestFile = 0;
    qint64 largestCommit = 0;
    qint64 logBefore = 0;
};

TEST_F(WalBound, TheLogNeverPassesItsLimitByMoreThanOneCommitWhileAMonitorReads)
{
    // The monitor: short reads of the newest rows every millisecond, on a thread of its
    // own for the whole run.
    std::atomic<bool> stop{false};
    std::atomic<qint64> reads{0};
    // The monitor reads the 50 newest rows about every millisecond on its own thread, and counts
    // only the reads that succeed.
    std::thread monitor([&] {
        sqlite3* r = openReader(db->path());
        while (!stop.load()) {
            if (scalar(r, "SELECT COUNT(*) FROM (SELECT Measure_value FROM Measure ORDER BY Measure_id DESC LIMIT 50)") >= 0)
                reads.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sqlite3_close(r);
    });
    // Well past the limit: the log takes twenty limits' worth of frames in all.
    qint64 logged = 0;
    while (logged < 20 * Limit) {
        const qint64 before = dm->Checkpointer()->LogBytes();
        write(Batch);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const qint64 after = dm->Checkpointer()->LogBytes();
        // If LogBytes fell between the two reads, a rewind happened and everything now in the log
        // is new. For example, 900 KiB before and 300 KiB after adds 300 KiB.
        logged += after >= before ? after - before : after;
    }
    stop = true;
    monitor.join();
    ASSERT_TRUE(dm->FlushMeasurements());

    EXPECT_GT(reads.load(), 0);
    const WalCheckpointer& w = *dm->Checkpointer();
    // Twenty limits' worth of frames has to mean at least ten rewinds.
    EXPECT_GE(w.Rewinds(), 10);
    ASSERT_GT(largestCommit, 0);
    // One commit past the limit; a read the rewind found under way for longer than its
    // short wait (a reader descheduled on a busy machine) lets the log take one commit
    // more before the next try.
    const qint64 bound = Limit + (1 + w.LongestPartialRun()) * largestCommit;
    EXPECT_LE(largestFile, bound) << "largest commit " << largestCommit << ", rewinds " << w.Rewinds()
                                  << ", partial " << w.PartialRewinds() << ", in a row " << w.LongestPartialRun();
    EXPECT_LE(w.LargestLogBytes(), bound);
    EXPECT_LE(w.LongestPartialRun(), 2) << "a short read holds up at most a retry or two";
    // No write was lost or dropped: the commit count, the row count and the sum of values all
    // match what was written.
    EXPECT_EQ(committed, written);
    auto check = db->open(QStringLiteral("conCheck"));
    EXPECT_EQ(Scalar(*check, QStringLiteral("SELECT COUNT(*) FROM Measure")).toLongLong(), written);
    EXPECT_EQ(Scalar(*check, QStringLiteral("SELECT SUM(CAST(Measure_value AS INTEGER)) FROM Measure")).toLongLong(),
              valueSum);
}

TEST_F(WalBound, AReaderInTheMiddleOfALongReadMakesTheRewindWaitAndLosesNothing)
{
    write(Batch);
    ASSERT_TRUE(dm->FlushMeasurements());
    // A graph in the middle of a long read: its snapshot holds the log's frames.
    sqlite3* graph = openReader(db->path());
    // BEGIN and the first SELECT fix the reader's snapshot, which keeps the log's frames from
    // being rewound.
    ASSERT_EQ(sqlite3_exec(graph, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    const qint64 seen = scalar(graph, "SELECT COUNT(*) FROM Measure");
    EXPECT_EQ(seen, Batch);
    // Writes until the log holds three limits' worth, while the snapshot is still held.
    while (dm->Checkpointer()->LogBytes() < 3 * Limit) {
        write(Batch);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    EXPECT_GT(dm->Checkpointer()->PartialRewinds(), 0) << "the rewind is partial while the reader holds its snapshot";
    // Since the log could not be rewound, the file grew past twice the limit.
    EXPECT_GT(QFileInfo(walPath).size(), 2 * Limit);
    EXPECT_FALSE(dm->Writer().Broken());
    EXPECT_EQ(dm->Writer().DroppedWrites(), 0);
    EXPECT_EQ(committed, written) << "every write committed while the log could not be rewound";
    EXPECT_EQ(scalar(graph, "SELECT COUNT(*) FROM Measure"), seen) << "the reader keeps its snapshot";
    // Ending the read transaction releases the snapshot.
    sqlite3_exec(graph, "COMMIT", nullptr, nullptr, nullptr);

    // The reader is done: the next commits rewind the log and cut the file back.
    const qint64 rewinds = dm->Checkpointer()->Rewinds();
    write(3 * Batch);
    ASSERT_TRUE(dm->FlushMeasurements());
    EXPECT_GT(dm->Checkpointer()->Rewinds(), rewinds);
    EXPECT_LE(dm->Checkpointer()->LogBytes(), Limit);
    // After the rewind the file is back within one commit of the limit.
    EXPECT_LE(QFileInfo(walPath).size(), Limit + largestCommit);
    // With no open transaction the reader now sees every row written.
    EXPECT_EQ(scalar(graph, "SELECT COUNT(*) FROM Measure"), written);
    sqlite3_close(graph);
    EXPECT_EQ(committed, written);
    auto check = db->open(QStringLiteral("conCheck"));
    EXPECT_EQ(Scalar(*check, QStringLiteral("SELECT COUNT(*) FROM Measure")).toLongLong(), written);
    EXPECT_EQ(Scalar(*check, QStringLiteral("SELECT SUM(CAST(Measure_value AS INTEGER)) FROM Measure")).toLongLong(),
              valueSum);
}

TEST_F(StoreTest, TheLogsLimitIsSixtyFourMegabytesUnlessSet)
{
    ManualTimeService time;
    TfDM dm(time);
    // The default limit is known before any connection is open.
    EXPECT_EQ(dm.WalLimitBytes(), 64 * 1024 * 1024);
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    ASSERT_TRUE(dm.OpenMainConnection(db.connectionString()));
    EXPECT_EQ(dm.Checkpointer()->LimitBytes(), 64 * 1024 * 1024);
    dm.SetWalLimitBytes(8 * 1024 * 1024);
    EXPECT_EQ(dm.Checkpointer()->LimitBytes(), 8 * 1024 * 1024);
    auto other = db.open(QStringLiteral("conOther"));
    // The file itself is cut back to the limit after a rewind.
    TpSQLQuery sizeLimit(&dm.conMainConnection, QStringLiteral("PRAGMA journal_size_limit"));
    ASSERT_TRUE(sizeLimit.Open());
    EXPECT_EQ(sizeLimit.Value(0).toLongLong(), 8 * 1024 * 1024);
}

TEST_F(StoreTest, GraphReadsUseTheMeasureIndex)
{
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    auto c = db.open();
    QSqlQuery q(c->d()->db);
    // EXPLAIN QUERY PLAN cannot take bound parameters here, so each placeholder of the range query
    // is replaced with a literal value.
    ASSERT_TRUE(q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + QString(MeasureRangeSql())
                           .replace(QStringLiteral(":mtc"), QStringLiteral("1"))
                           .replace(QStringLiteral(":pid"), QStringLiteral("2"))
                           .replace(QStringLiteral(":dt1"), QStringLiteral("'2024-01-01'"))
                           .replace(QStringLiteral(":dt2"), QStringLiteral("'2025-01-01'"))));
    QString plan;
    while (q.next())
        plan += q.value(3).toString() + u'\n';
    EXPECT_TRUE(plan.contains(QStringLiteral("USING INDEX IDX_Measure_MTC_PrID_MDT (Measure_type_code=? AND "
                                             "Probe_id=? AND Measure_datetime>? AND Measure_datetime<?)")))
        << plan.toStdString();
    // No temporary B-tree means no separate sort: the rows come out in index order.
    EXPECT_FALSE(plan.contains(QStringLiteral("TEMP B-TREE"))) << "the index gives the order";
}

} // namespace
} // namespace cvx::test
