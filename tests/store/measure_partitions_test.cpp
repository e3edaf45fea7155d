// Measure partitioned by month on PostgreSQL: a new database has it, the months ahead
// and rows of a month nobody made a partition for are looked after, the writer works on
// it, and an existing database is converted while a recording process goes on, with
// the conversion killed mid-way and started again.

#include "platform/manual_time_service.h"
#include "store/data_module.h"
#include "store/db_check.h"
#include "store/measure_partitions.h"
#include "store/measure_rollup.h"
#include "store/sql_query.h"
#include "store_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <map>
#include <mutex>
#include <thread>

namespace cvx::test {
namespace {

// Measure as version 27 has it: one table, Measure_id its primary key.
const char* const LegacyMeasure =
    "DROP TABLE Measure;"
    "CREATE TABLE Measure (Measure_id BIGSERIAL PRIMARY KEY, Measure_value VARCHAR(255), Probe_id INTEGER, "
    "Measure_type_code INTEGER, Measure_datetime TIMESTAMP);"
    "CREATE INDEX IDX_Measure_MTC_PrID_MDT ON Measure (Measure_type_code ASC, Probe_id ASC, Measure_datetime ASC)";

class Partitions : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        CVX_REQUIRE_ENGINE(DbEngine::PostgreSql);
        db = std::make_unique<TestDatabase>(DbEngine::PostgreSql);
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        // The additions (the audit trail among them), as the program's start makes them.
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        c = db->open();
    }
    qint64 count(const QString& from, const QString& where = QString())
    {
        // Both arguments are pasted into the SQL as they are, so `where` must carry its own WHERE
        // keyword; an empty `where` leaves only a trailing space.
        return Scalar(*c, QStringLiteral("SELECT count(*) FROM %1 %2").arg(from, where)).toLongLong();
    }
    QStringList partitionNames()
    {
        QList<MeasurePartition> parts;
        QString error;
        // A failed listing is recorded as a non-fatal failure, and the test then goes on with an
        // empty list.
        EXPECT_TRUE(ListMeasurePartitions(*c, parts, &error)) << error.toStdString();
        QStringList names;
        for (const MeasurePartition& p : parts)
            names << p.name;
        // Sorted, so that comparisons do not depend on the order in which the server lists the
        // partitions.
        names.sort();
        return names;
    }
    // Row count and a sum of the server's own hash of each row's text: computed apart
    // from the program's checksum, and fast on a million rows.
    std::pair<qint64, qint64> checksum(const QString& condition)
    {
        // The inner SELECT names the five columns explicitly, so each row's text has the same
        // column order in the version 27 table and the partitioned one. An empty condition adds no
        // WHERE at all, and coalesce makes an empty set sum to 0 instead of NULL.
        TpSQLQuery q(c.get(), QStringLiteral("SELECT count(*), coalesce(sum(hashtext(CAST(m AS TEXT))), 0) FROM "
                                             "(SELECT Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                             "Measure_datetime FROM Measure %1) m")
                                  .arg(condition.isEmpty() ? QString() : QStringLiteral("WHERE ") + condition));
        EXPECT_TRUE(q.Open());
        // first is the row count and second the hash sum; tests compare the pair as a whole.
        return {q.Value(0).toLongLong(), q.Value(1).toLongLong()};
    }

    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
};

TEST_F(Partitions, ANewDatabaseHasMeasurePartitionedAndPassesTheCheck)
{
    EXPECT_TRUE(IsMeasurePartitioned(*c));
    EXPECT_TRUE(c->Tables().contains(QStringLiteral("measure"), Qt::CaseInsensitive));
    EXPECT_TRUE(CheckDatabase(db->connectionString()));
    // Same name and columns as ever, for whatever reads version 27.
    const auto columns = SchemaColumns(*c);
    ASSERT_TRUE(columns.count(QStringLiteral("measure")));
    EXPECT_EQ(columns.at(QStringLiteral("measure")),
              (std::set<QString>{QStringLiteral("measure_id"), QStringLiteral("measure_value"), QStringLiteral("probe_id"),
                                 QStringLiteral("measure_type_code"), QStringLiteral("measure_datetime")}));
    // Until KeepMeasurePartitions runs, the default partition is the only one, so a row of any
    // month (or without a time) lands in it.
    EXPECT_EQ(partitionNames(), QStringList{QStringLiteral("measure_default")});
}

TEST_F(Partitions, MonthsAheadAreMadeAndRowsOfAMonthWithoutPartitionMoveOutOfTheDefault)
{
    // Rows before any month partition exists, one without a time: none is refused.
    db->exec(QStringLiteral(
        "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES "
        "('1', 1, 1, '2024-05-03 10:00:00'), ('2', 1, 1, '2024-05-31 23:59:59.999'), ('3', 2, 1, '2026-12-31 12:00:00'), "
        "('4', 2, 1, NULL), ('5', 3, 1, '2024-06-01 00:00:00')"));
    // Taken while all five rows sit in the default partition, so that the move into month
    // partitions can be shown to keep every row unchanged.
    const auto before = checksum(QString());
    EXPECT_EQ(count(QStringLiteral("measure_default")), 5);

    QStringList made;
    QString error;
    // Asked up to 2026-12-31, the call makes a partition for each month that already has rows in
    // the default (2024-05, 2024-06, 2026-12) and also 2027-01. The row at 2024-05-31 23:59:59.999
    // counts for May and the one at 2024-06-01 00:00:00 for June, so a month begins exactly at its
    // first instant.
    ASSERT_TRUE(KeepMeasurePartitions(*c, QDate(2026, 12, 31), &made, &error)) << error.toStdString();
    // The order of the made list is not fixed by the call, so it is sorted before comparing.
    made.sort();
    EXPECT_EQ(made, (QStringList{QStringLiteral("measure_p202405"), QStringLiteral("measure_p202406"),
                                 QStringLiteral("measure_p202612"), QStringLiteral("measure_p202701")}));
    EXPECT_EQ(count(QStringLiteral("measure_p202405")), 2);
    EXPECT_EQ(count(QStringLiteral("measure_p202406")), 1);
    EXPECT_EQ(count(QStringLiteral("measure_p202612")), 1);
    EXPECT_EQ(count(QStringLiteral("measure_default")), 1) << "only the row without a time stays there";
    EXPECT_EQ(checksum(QString()), before) << "every row kept as it was";

    // Nothing to do the second time; a month boundary later, one more month ahead.
    made.clear();
    // Every partition wanted is already there and the default partition holds only the NULL row,
    // so nothing is made.
    ASSERT_TRUE(KeepMeasurePartitions(*c, QDate(2026, 12, 31), &made, &error)) << error.toStdString();
    EXPECT_TRUE(made.isEmpty()) << made.join(u' ').toStdString();
    ASSERT_TRUE(KeepMeasurePartitions(*c, QDate(2027, 1, 1), &made, &error)) << error.toStdString();
    // Moved on to 2027-01-01, the month ahead becomes 2027-02, the only partition missing.
    EXPECT_EQ(made, QStringList{QStringLiteral("measure_p202702")});
}

TEST_F(Partitions, TheWriterStoresUpdatesAndMovesRowsAcrossMonths)
{
    // The clock only moves when the test advances it, so the writer's delayed commit happens only
    // at the advance calls.
    ManualTimeService time(QDateTime(QDate(2026, 12, 14), QTime(10, 0)));
    QStringList made;
    QString error;
    // The December and January partitions exist before anything is written, so the rows below land
    // in month partitions rather than the default one.
    ASSERT_TRUE(KeepMeasurePartitions(*c, QDate(2026, 12, 14), &made, &error)) << error.toStdString();
    TfDM dm(time);
    ASSERT_TRUE(dm.OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
    shellState().DbConnected = true;
    const QDateTime dec(QDate(2026, 12, 31), QTime(23, 59, 30));
    const qint64 a = dm.StoreMeasure(QStringLiteral("21.5"), 4, 1, dec);
    const qint64 b = dm.StoreMeasure(QStringLiteral("40"), 4, 2, dec);
    // Advancing past CommitDelayMs lets the writer commit. The counts are read on the fixture's
    // own connection c, which sees only committed rows.
    time.advance(dm.Writer().CommitDelayMs() + 1);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    EXPECT_EQ(count(QStringLiteral("measure_p202612")), 2);
    // The newest row rewritten into the next month: it moves partitions, keeps its id.
    const QDateTime jan(QDate(2027, 1, 1), QTime(0, 0, 10));
    dm.UpdateMeasureRow(a, QStringLiteral("21.7"), 1, 4, jan);
    time.advance(dm.Writer().CommitDelayMs() + 1);
    EXPECT_EQ(count(QStringLiteral("measure_p202612")), 1);
    EXPECT_EQ(count(QStringLiteral("measure_p202701")), 1);
    // Exactly one row with id a across all partitions: moving between partitions neither
    // duplicates the row nor gives it a new id.
    EXPECT_EQ(count(QStringLiteral("measure"), QStringLiteral("WHERE Measure_id = %1").arg(a)), 1);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id = %1").arg(a)).toString(),
              QStringLiteral("21.7"));
}

TEST_F(Partitions, ARowRolledUpAndMovedAcrossMonthsLeavesItsHourForTheOther)
{
    ManualTimeService time(QDateTime(QDate(2026, 12, 14), QTime(10, 0)));
    QStringList made;
    QString error;
    ASSERT_TRUE(KeepMeasurePartitions(*c, QDate(2026, 12, 14), &made, &error)) << error.toStdString();
    TfDM dm(time);
    ASSERT_TRUE(dm.OpenMainConnection(db->connectionString(), &error)) << error.toStdString();
    shellState().DbConnected = true;
    const QDateTime dec(QDate(2026, 12, 31), QTime(23, 59, 30));
    const qint64 a = dm.StoreMeasure(QStringLiteral("215"), 4, 1, dec);
    time.advance(dm.Writer().CommitDelayMs() + 1);
    ASSERT_GT(a, 0);
    RollupOptions o;
    RollupReport r;
    // With now ten seconds after the December row, r.rows of 1 shows that the row has been folded
    // into its hour.
    ASSERT_TRUE(UpdateRollups(*c, dec.addSecs(10).toMSecsSinceEpoch(), o, &r, &error)) << error.toStdString();
    ASSERT_EQ(r.rows, 1);
    // The writer follows the newest row into January: another partition, another hour.
    const QDateTime jan(QDate(2027, 1, 1), QTime(0, 0, 10));
    dm.UpdateMeasureRow(a, QStringLiteral("217"), 1, 4, jan);
    time.advance(dm.Writer().CommitDelayMs() + 1);
    ASSERT_EQ(count(QStringLiteral("measure_p202701")), 1);
    // The update queues one entry for the row in Measure_rollup_touch, where it waits for the next
    // rollup pass.
    EXPECT_EQ(count(QStringLiteral("Measure_rollup_touch"), QStringLiteral("WHERE Measure_id = %1").arg(a)), 1);
    // Run with now two hours past the January time; changedRows of 1 is the single moved row being
    // refolded.
    ASSERT_TRUE(UpdateRollups(*c, jan.addSecs(7200).toMSecsSinceEpoch(), o, &r, &error)) << error.toStdString();
    EXPECT_EQ(r.changedRows, 1);
    std::vector<RollupHour> hours;
    // Read over the widest range the call takes, so every hour of the series is returned.
    ASSERT_TRUE(ReadRollupHours(*c, 4, 1, 0, std::numeric_limits<int>::max(),
                                [&](const RollupHour& h) { hours.push_back(h); }, &error))
        << error.toStdString();
    ASSERT_EQ(hours.size(), 1u) << "December's hour is gone with its only row";
    // Rollup hours are keyed by epoch milliseconds divided by RollupHourMs.
    EXPECT_EQ(hours[0].hour, jan.toMSecsSinceEpoch() / RollupHourMs);
    EXPECT_EQ(hours[0].count, 1);
    // The value was stored as the text "217"; the rollup holds it as a number.
    EXPECT_EQ(hours[0].last, 217);
    // The pass clears the touch queue once the change has been applied.
    EXPECT_EQ(count(QStringLiteral("Measure_rollup_touch")), 0);
}

TEST_F(Partitions, TheLocalFileIsRefusedAndLeftAsItIs)
{
    TestDatabase local(DbEngine::LocalFile);
    ASSERT_TRUE(local.ok());
    BuildFresh(local);
    local.exec(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                              "VALUES ('1', 1, 1, '2026-01-01 00:00:00.000')"));
    ManualTimeService time;
    QStringList lines;
    // Progress lines are collected, so the test can check that the refusal is also written to the
    // log and not only returned.
    MeasurePartitioning run(time, [&lines](const QString& l) { lines << l; });
    const PartitionOutcome out = run.Run(local.connectionString(), {});
    EXPECT_TRUE(out.refused);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, Msg("errPartitionNeedsServer"));
    EXPECT_TRUE(lines.join(u'\n').contains(Msg("errPartitionNeedsServer"))) << lines.join(u'\n').toStdString();
    auto lc = local.open();
    // The refused run leaves the local file's one row where it was.
    EXPECT_EQ(Scalar(*lc, QStringLiteral("SELECT count(*) FROM Measure")).toInt(), 1);
}

TEST_F(Partitions, ADatabaseAlreadyPartitionedIsLeftAlone)
{
    ManualTimeService time;
    MeasurePartitioning run(time, [](const QString&) {});
    // A fresh database is already partitioned, so the run reports success without copying any row.
    const PartitionOutcome out = run.Run(db->connectionString(), {});
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.alreadyPartitioned);
    EXPECT_EQ(out.copiedRows, 0);
}

// ---------------------------------------------------------------- conversion

class Conversion : public Partitions {
protected:
    // Generating this many rows takes a while; the time it took is printed at the end of SetUp.
    static constexpr qint64 Rows = 1000000;
    void SetUp() override
    {
        Partitions::SetUp();
        // c stays null when Partitions::SetUp stopped early (for example, on another engine), so
        // there is nothing to build on.
        if (!c)
            return;
        QElapsedTimer t;
        t.start();
        // The partitioned Measure is replaced with the version 27 single table, which is the
        // starting point of the conversion.
        db->exec(QString::fromLatin1(LegacyMeasure));
        // A minute apart from 2025 on (23 months), 50 sensors, two measure types; a row
        // without a time and one from the zero date of old installations; the ids
        // 500..599 given but never written (a spool's, arriving late).
        db->execOne(QStringLiteral(
            "INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
            "SELECT g, CAST(20 + (g % 1000) / 10.0 AS VARCHAR), 1 + g % 50, 1 + (g / 50) % 2, "
            "CASE WHEN g = 17 THEN NULL WHEN g = 18 THEN TIMESTAMP '1899-12-30 00:00:00' "
            "ELSE TIMESTAMP '2025-01-01 00:00:00' + g * INTERVAL '1 minute' END "
            "FROM generate_series(1, %1) g WHERE g NOT BETWEEN 500 AND 599")
                        .arg(Rows));
        // Moving the sequence to Rows makes every row the recorder adds get an id above Rows. The
        // late row 550 is given its id explicitly.
        db->exec(QStringLiteral("SELECT setval(pg_get_serial_sequence('measure', 'measure_id'), %1)").arg(Rows));
        // Rows - 100 because the ids 500 to 599 are skipped.
        std::printf("generated %lld rows in %lld ms\n", static_cast<long long>(Rows - 100),
                    static_cast<long long>(t.elapsed()));
    }
};

TEST_F(Conversion, AMillionRowsConvertedWhileRecordingKilledMidwayAndResumed)
{
    ASSERT_FALSE(IsMeasurePartitioned(*c));
    // All generated ids except the three that the test changes during the conversion; their
    // checksum must come through the conversion unchanged.
    const QString untouched = QStringLiteral("Measure_id <= %1 AND Measure_id NOT IN (3, 4, 550)").arg(Rows);
    const auto before = checksum(untouched);
    // 1,000,000 rows minus the 100 skipped ids minus ids 3 and 4 gives 999,898. Id 550 is already
    // among the skipped ones.
    ASSERT_EQ(before.first, Rows - 100 - 2);

    // The recording master: writes and rewrites rows the whole time.
    const QString writer = QDir(binDir()).filePath(QStringLiteral("store_crash_writer"));
    QProcess recorder;
    // Separate channels keep stdout for the recorder's own lines and leave stderr for the failure
    // message.
    recorder.setProcessChannelMode(QProcess::SeparateChannels);
    // Two rows (or rewrites) a millisecond at most: a large master's pace.
    recorder.start(writer, {db->connectionString(), home.path(), QStringLiteral("1")});
    ASSERT_TRUE(recorder.waitForStarted(10000));
    QByteArray recorded;
    // Waits up to ms milliseconds, then appends everything the recorder has printed. It is called
    // in every waiting loop so that the recorder's output keeps being drained.
    auto readRecorder = [&](int ms) {
        recorder.waitForReadyRead(ms);
        recorded += recorder.readAllStandardOutput();
    };
    // Lines starting with "C " are stored writes; the conversion starts only once more than 100
    // have been reported.
    ASSERT_TRUE(waitFor([&] { readRecorder(100); return recorded.count("\nC ") > 100; }, 30000))
        << recorder.readAllStandardError().toStdString();

    // A first conversion, killed after some batches.
    const QString converter = QDir(binDir()).filePath(QStringLiteral("store_partition_converter"));
    QProcess first;
    // The last argument sets the batch size, so ten "B " lines mean at least 200,000 rows copied.
    first.start(converter, {db->connectionString(), home.path(), QStringLiteral("20000")});
    ASSERT_TRUE(first.waitForStarted(10000));
    QByteArray firstOut;
    ASSERT_TRUE(waitFor(
        [&] {
            readRecorder(10);
            first.waitForReadyRead(100);
            firstOut += first.readAllStandardOutput();
            // The wait stops after ten batches, or earlier if the converter has ended on its own.
            return firstOut.count("\nB ") >= 10 || first.state() != QProcess::Running;
        },
        60000));
    // The converter must still be running here, so that the kill really interrupts it mid-way.
    ASSERT_EQ(first.state(), QProcess::Running) << firstOut.toStdString() << first.readAllStandardError().toStdString();
    first.kill();
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_FALSE(IsMeasurePartitioned(*c));
    // The progress table left by the killed run holds the last id it copied; the resumed run must
    // start from there.
    const qint64 leftAt = Scalar(*c, QStringLiteral("SELECT last_id FROM measure_partitioning")).toLongLong();
    EXPECT_GE(leftAt, 10 * 20000);

    // Started again while recording goes on; early rows change meanwhile (the late
    // spooled row among them), after they were copied.
    ManualTimeService time(QDateTime(QDate(2026, 12, 14), QTime(10, 0)));
    // m guards lines and finished, which the conversion thread, the waiter thread and the main
    // loop all touch.
    std::mutex m;
    QStringList lines;
    PartitionOptions options;
    options.batchRows = 50000;
    bool changed = false;
    QString changeError;
    // Runs once, after the first batch whose last id reaches leftAt. The three rows it changes
    // have already been copied by then, so the conversion must carry changes to rows that are
    // already behind it.
    options.afterBatch = [&](qint64, qint64 lastId) {
        if (changed || lastId < leftAt)
            return;
        changed = true;
        // The changes go through a connection of their own, separate from both c and the
        // converter's.
        auto own = db->open(QStringLiteral("conChanges"));
        for (const char* sql : {"UPDATE Measure SET Measure_value = 'changed' WHERE Measure_id = 3",
                                "DELETE FROM Measure WHERE Measure_id = 4",
                                "INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                                "Measure_datetime) VALUES (550, 'late', 9, 1, '2025-01-01 09:10:00')"}) {
            TpSQLCommand cmd(own.get(), QString::fromLatin1(sql));
            // A failed statement leaves its text in changeError and skips the statements after it.
            if (!cmd.Execute(nullptr, &changeError))
                return;
        }
    };
    PartitionOutcome out;
    QElapsedTimer elapsed;
    elapsed.start();
    // The conversion runs on its own thread, so the main thread can keep draining the recorder
    // meanwhile.
    std::thread conversion([&] {
        MeasurePartitioning run(time, [&](const QString& l) {
            std::lock_guard lock(m);
            lines << l;
        });
        out = run.Run(db->connectionString(), options);
    });
    bool finished = false;
    // The waiter turns the join into a flag under the lock, so the main loop can poll it without
    // blocking while the recorder is still read.
    std::thread waiter([&] {
        conversion.join();
        std::lock_guard lock(m);
        finished = true;
    });
    while (true) {
        readRecorder(100);
        std::lock_guard lock(m);
        if (finished)
            break;
    }
    waiter.join();
    const qint64 ms = elapsed.elapsed();
    // The rate is guarded against a zero elapsed time.
    std::printf("resumed conversion: %lld rows in %lld ms (%.0f rows/s), %lld under the final lock\n",
                static_cast<long long>(out.copiedRows), static_cast<long long>(ms),
                ms > 0 ? double(out.copiedRows) * 1000.0 / double(ms) : 0.0, static_cast<long long>(out.finalRows));
    ASSERT_TRUE(out.ok) << out.error.toStdString() << "\n" << lines.join(u'\n').toStdString();
    EXPECT_TRUE(changed);
    EXPECT_TRUE(changeError.isEmpty()) << changeError.toStdString();
    // The resumed run started from the id where the killed one stopped.
    EXPECT_EQ(out.resumedAfterId, leftAt);
    EXPECT_TRUE(out.compared.equal());
    EXPECT_TRUE(out.tail.equal());
    EXPECT_GE(out.partitions, 24 + 1);

    // Recording goes on into the partitioned table, then stops.
    const qsizetype acksAtSwap = recorded.count("\nC ");
    ASSERT_TRUE(waitFor([&] { readRecorder(100); return recorded.count("\nC ") > acksAtSwap + 200; }, 30000));
    recorder.kill();
    ASSERT_TRUE(recorder.waitForFinished(10000));
    // The output the recorder printed before it was killed is collected as well.
    recorded += recorder.readAllStandardOutput();

    EXPECT_TRUE(IsMeasurePartitioned(*c));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname = 'trg_measure_rollup_touch' "
                                        "AND tgrelid = 'measure'::regclass"))
                  .toInt(),
              1)
        << "the rollups see the changes of the new table's rows";
    EXPECT_EQ(checksum(untouched), before) << "every old row copied as it was";
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT Measure_value FROM Measure WHERE Measure_id = 3")).toString(),
              QStringLiteral("changed"));
    EXPECT_EQ(count(QStringLiteral("measure"), QStringLiteral("WHERE Measure_id = 4")), 0);
    EXPECT_EQ(count(QStringLiteral("measure"), QStringLiteral("WHERE Measure_id = 550")), 1);
    // Only the row with a NULL time stays in the default partition; the 1899-12-30 row is not
    // there.
    EXPECT_EQ(count(QStringLiteral("measure_default")), 1) << "the row without a time";
    // Neither the working table nor the progress table is left behind after the swap.
    EXPECT_FALSE(c->Tables().contains(QStringLiteral("measure_partitioned"), Qt::CaseInsensitive));
    EXPECT_FALSE(c->Tables().contains(QStringLiteral("measure_partitioning"), Qt::CaseInsensitive));

    // Every write the recorder reported stored is there with its last value.
    std::map<qint64, qint64> acknowledged;
    const QList<QByteArray> recLines = recorded.split('\n');
    // The last piece after the final newline is skipped, because it may be a line cut short by the
    // kill.
    for (int i = 0; i + 1 < recLines.size(); ++i) {
        const QList<QByteArray> f = recLines[i].split(' ');
        if (f.size() == 3 && f[0] == "C")
            acknowledged[f[1].toLongLong()] = f[2].toLongLong();
    }
    // Only ids above Rows come from the recorder.
    TpSQLQuery q(c.get(), QStringLiteral("SELECT Measure_id, Measure_value FROM Measure WHERE Measure_id > %1").arg(Rows));
    q.ForwardOnly = true;
    ASSERT_TRUE(q.Open());
    std::map<qint64, qint64> stored;
    for (; !q.Eof(); q.Next())
        stored[q.Value(0).toLongLong()] = q.Value(1).toString().toLongLong();
    int missing = 0, older = 0;
    for (const auto& [id, value] : acknowledged) {
        const auto it = stored.find(id);
        missing += it == stored.end() ? 1 : 0;
        // A row counts as older when its stored value is below the last value acknowledged for its
        // id.
        older += it != stored.end() && it->second < value ? 1 : 0;
    }
    EXPECT_GT(acknowledged.size(), 300u);
    EXPECT_EQ(missing, 0) << "of " << acknowledged.size() << " rows the recorder wrote";
    EXPECT_EQ(older, 0);
    // The audit trail has the conversion.
    EXPECT_EQ(count(QStringLiteral("Audit_trail"), QStringLiteral("WHERE Action = 'partitioned'")), 1);
}

} // namespace
} // namespace cvx::test
