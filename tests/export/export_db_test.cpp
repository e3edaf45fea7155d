// The export on real databases: the edge cases of the choice as a table (on the local
// file and on PostgreSQL), the dialog that was not accepted, the shell that is
// stopping, cancelling, and an enciphered database.

#include "export/export_run.h"
#include "export_fixture.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/sql_query.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace cvx::test {
namespace {

// One choice for the edge-case table: the range in At's format, the sensor ids handed to the
// export and the seed ids it must return, in order.
struct EdgeCase {
    std::string name;
    const char* start;
    const char* end;
    QList<int> sensors;
    bool withMoisture;
    std::vector<qint64> expected; // seed ids in export order
};

class ExportEdgeCaseTest : public StoreTest,
                           public ::testing::WithParamInterface<std::tuple<DbEngine, EdgeCase>> {};

// Goes through PrepareExport with a callback in the dialog's place, then walks the opened query
// itself rather than writing a file. Each case thus checks exactly which rows the statement
// selects and how the row reader turns them into cells.
TEST_P(ExportEdgeCaseTest, ExportsExactlyTheChosenRows)
{
    const DbEngine engine = std::get<0>(GetParam());
    const EdgeCase ec = std::get<1>(GetParam());
    CVX_REQUIRE_ENGINE(engine);
    TestDatabase db(engine);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    SeedExportDatabase(db);
    auto c = db.open();

    // Through PrepareExport, as the dialog runs it.
    TpSQLQuery query;
    ExportChoice chosen;
    bool dialogShown = false;
    const bool prepared = PrepareExport(
        *c, query, LoadedSensors(), At("2030-01-01 00:00:00"),
        [&](ExportDialogModel& m) -> std::optional<ExportChoice> {
            dialogShown = true;
            // The stored range shown by the dialog spans the extremes of all eight seeds: seed 6,
            // the evening before, and seed 8, one second after noon.
            EXPECT_EQ(m.earliest(), At("2026-01-09 23:59:59"));
            EXPECT_EQ(m.latest(), At("2026-01-10 12:00:01"));
            const QDateTime s = At(ec.start), e = At(ec.end);
            m.startDate = s.date();
            m.startTime = s.time();
            m.endDate = e.date();
            m.endTime = e.time();
            m.withWoodMoisture = ec.withMoisture;
            ExportChoice choice = m.accept();
            // Set after accept, because the checklist holds only the loaded sensors 1 and 2 and
            // could never return 3.
            choice.sensorIds = ec.sensors; // includes a stored sensor that is no longer loaded
            return choice;
        },
        &chosen);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(dialogShown);
    ASSERT_TRUE(query.Active()) << query.LastError().toStdString();

    // Only the loaded sensors are known to this reader, so a row of sensor 3 comes out with an
    // empty name, which is what seed 4 expects.
    ExportRowReader reader(LoadedSensors(), QString());
    std::vector<qint64> got;
    std::vector<QStringList> cells;
    for (; !query.Eof(); query.Next()) {
        got.push_back(query.Value(QStringLiteral("Measure_id")).toLongLong());
        const ExportRow r = reader.read(query);
        cells.push_back({r.time.toString(QStringLiteral("yyyy.MM.dd. hh:mm:ss")), QString::number(r.probeId),
                         r.probeName, r.typeText, ExportRealText(r.value)});
    }
    EXPECT_EQ(got, ec.expected);
    // Stops at the shorter list, so after a wrong row count is reported above, the rows that do
    // exist are still compared.
    for (size_t i = 0; i < got.size() && i < cells.size(); ++i)
        EXPECT_EQ(cells[i], ExpectedCells(SeedById(got[i]))) << "row " << i;
}

std::string edgeName(const ::testing::TestParamInfo<std::tuple<DbEngine, EdgeCase>>& info)
{
    return std::string(EngineName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

// Both bounds are inclusive. From 08:00:00 to 12:00:00 keeps seeds 1, 2, 4, 5 and 7, drops 6 (the
// evening before) and 8 (one second late), and drops 3 because type 17 needs the wood-moisture
// option. That option is the only difference between the first two cases. Sensor 2 alone has seeds
// 5, 7 and 8, sensor 3 only seed 4, and a year with no rows gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportEdgeCaseTest,
    ::testing::Combine(
        ::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
        ::testing::Values(
            EdgeCase{"WithoutWoodMoisture", "2026-01-01 00:00:00", "2026-02-01 00:00:00", {1, 2, 3}, false,
                     {6, 1, 2, 4, 5, 7, 8}},
            EdgeCase{"WithWoodMoisture", "2026-01-01 00:00:00", "2026-02-01 00:00:00", {1, 2, 3}, true,
                     {6, 1, 2, 3, 4, 5, 7, 8}},
            EdgeCase{"RowsAtStartAndEndIncluded", "2026-01-10 08:00:00", "2026-01-10 12:00:00", {1, 2, 3}, false,
                     {1, 2, 4, 5, 7}},
            EdgeCase{"OneSensor", "2026-01-01 00:00:00", "2026-02-01 00:00:00", {2}, false, {5, 7, 8}},
            EdgeCase{"SensorNoLongerLoaded", "2026-01-01 00:00:00", "2026-02-01 00:00:00", {3}, false, {4}},
            EdgeCase{"EmptyRange", "2027-01-01 00:00:00", "2027-02-01 00:00:00", {1, 2, 3}, true, {}})),
    edgeName);

// Fixture for single runs of the export. It seeds nothing itself, so each test builds the schema,
// the seed rows or neither.
class ExportDbTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        CVX_REQUIRE_ENGINE(engine());
        db_ = std::make_unique<TestDatabase>(engine());
        ASSERT_TRUE(db_->ok()) << db_->error().toStdString();
    }
    // All of January 2026 and every stored sensor. On the seeds, the tests below count seven rows
    // from it: all but the type-17 seed 3.
    ExportChoice everything() const
    {
        ExportChoice c;
        c.start = At("2026-01-01 00:00:00");
        c.end = At("2026-02-01 00:00:00");
        c.sensorIds = {1, 2, 3};
        return c;
    }
    QString target(const QString& name) const { return dir_.filePath(name); }
    QStringList filesInDir() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden); }

    std::unique_ptr<TestDatabase> db_;
    QTemporaryDir dir_;
};

// With the schema but no measurements, both ends of the stored range fall back to the given now.
// The dialog model then shows that time in its text and in its end pickers.
TEST_P(ExportDbTest, EmptyMeasureTableGivesNowForBothEnds)
{
    BuildFresh(*db_);
    auto c = db_->open();
    const QDateTime now = At("2026-05-06 07:08:09");
    const StoredRange r = ReadStoredRange(*c, now);
    EXPECT_EQ(r.earliest, now);
    EXPECT_EQ(r.latest, now);
    // The dialog's fields and pickers show it.
    ExportDialogModel m(r.earliest, r.latest, LoadedSensors());
    EXPECT_EQ(m.earliestText(), QStringLiteral("2026.05.06. 07:08:09"));
    EXPECT_EQ(QDateTime(m.endDate, m.endTime), now);
}

// Without any schema, both range reads and the export query fail, and each failure is logged. Yet
// the dialog is still shown once with now as its range, PrepareExport reports true and the query's
// opening error comes back through openError.
TEST_P(ExportDbTest, MissingTableIsLoggedAndTheDialogStillOpens)
{
    // No schema at all: both reads fail.
    auto c = db_->open();
    const QDateTime now = At("2026-05-06 07:08:09");
    int shown = 0;
    TpSQLQuery q;
    QString openError;
    const bool prepared = PrepareExport(
        *c, q, LoadedSensors(), now,
        [&](ExportDialogModel& m) -> std::optional<ExportChoice> {
            ++shown;
            EXPECT_EQ(m.earliest(), now);
            return m.accept();
        },
        nullptr, &openError);
    EXPECT_TRUE(prepared);
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(q.Active());
    EXPECT_FALSE(openError.isEmpty());
    const QString logged = log.lines().join(QLatin1Char('\n'));
    EXPECT_TRUE(logged.contains(QStringLiteral("Nem sikerült megnyitni exportáláskor a legkorábbi adathoz")));
    EXPECT_TRUE(logged.contains(QStringLiteral("Nem sikerült megnyitni exportáláskor a legújabb adathoz")));
    EXPECT_TRUE(logged.contains(QStringLiteral("Nem sikerült megnyitni az exportáláshoz előkészített adattáblát")));
    // Writing from the failed query gives an error and no file.
    ExportRowReader reader(LoadedSensors(), QString());
    auto writer = MakeExportWriter(ExportFormat::Csv);
    const ExportResult r = WriteExport(q, -1, reader, *writer, target("x.csv"), MakeExportDocument(now), {});
    EXPECT_EQ(r.outcome, ExportOutcome::Failed);
    EXPECT_TRUE(filesInDir().isEmpty()) << filesInDir().join(',').toStdString();
}

// An empty optional from the dialog stands for not accepting it: PrepareExport returns false and
// leaves the query closed.
TEST_P(ExportDbTest, DialogNotAcceptedExportsNothing)
{
    SeedExportDatabase(*db_);
    auto c = db_->open();
    TpSQLQuery q;
    const bool prepared = PrepareExport(*c, q, LoadedSensors(), At("2030-01-01 00:00:00"),
                                        [](ExportDialogModel&) { return std::optional<ExportChoice>(); });
    EXPECT_FALSE(prepared);
    EXPECT_FALSE(q.Active());
}

TEST_P(ExportDbTest, NoExportWhileTheShellIsStopping)
{
    SeedExportDatabase(*db_);
    auto c = db_->open();
    shellState().Stopping = true;
    const ExportResult r = ExportMeasurements(*c, everything(), LoadedSensors(), QString(), ExportFormat::Csv,
                                              target("a.csv"), At("2030-01-01 00:00:00"));
    EXPECT_EQ(r.outcome, ExportOutcome::Refused);
    EXPECT_FALSE(r.error.isEmpty());
    EXPECT_TRUE(filesInDir().isEmpty());
}

// Cancel is asked for at once. Progress is reported once as 0 of 7, the total being known before
// the first row, and then the export stops. The earlier file of the same name must keep its
// content and no other file may appear, so the unfinished export does not take the target's place.
TEST_P(ExportDbTest, CancellingLeavesNoFileAndAnEarlierFileAsItWas)
{
    SeedExportDatabase(*db_);
    auto c = db_->open();
    const QString t = target("a.xlsx");
    writeFile(t, "earlier export");
    int progressCalls = 0;
    ExportCallbacks cb;
    cb.progress = [&](qint64 done, qint64 total) {
        ++progressCalls;
        EXPECT_EQ(done, 0);
        EXPECT_EQ(total, 7);
    };
    cb.cancelRequested = [] { return true; };
    const ExportResult r = ExportMeasurements(*c, everything(), LoadedSensors(), QString(), ExportFormat::Excel, t,
                                              At("2030-01-01 00:00:00"), cb);
    EXPECT_EQ(r.outcome, ExportOutcome::Cancelled);
    EXPECT_EQ(progressCalls, 1);
    EXPECT_EQ(readFile(t), QStringLiteral("earlier export"));
    EXPECT_EQ(filesInDir(), QStringList{QStringLiteral("a.xlsx")});
}

// The last progress call must be 7 of 7, the number of written rows. The earlier file must be
// replaced with nothing else left beside it.
TEST_P(ExportDbTest, ProgressReachesTheTotalAndTheTargetIsReplaced)
{
    SeedExportDatabase(*db_);
    auto c = db_->open();
    const QString t = target("a.csv");
    writeFile(t, "earlier export");
    qint64 lastDone = -1, lastTotal = -1;
    ExportCallbacks cb;
    cb.progress = [&](qint64 done, qint64 total) {
        lastDone = done;
        lastTotal = total;
    };
    const ExportResult r = ExportMeasurements(*c, everything(), LoadedSensors(), QString(), ExportFormat::Csv, t,
                                              At("2030-01-01 00:00:00"), cb);
    ASSERT_EQ(r.outcome, ExportOutcome::Done) << r.error.toStdString();
    EXPECT_EQ(r.rows, 7);
    EXPECT_EQ(lastDone, 7);
    EXPECT_EQ(lastTotal, 7);
    EXPECT_NE(readFile(t), QStringLiteral("earlier export"));
    EXPECT_EQ(filesInDir(), QStringList{QStringLiteral("a.csv")});
}

// The folder under the target does not exist; the error must name the path that was given.
TEST_P(ExportDbTest, TargetInAFolderThatCannotBeWrittenFailsWithItsReason)
{
    SeedExportDatabase(*db_);
    auto c = db_->open();
    const ExportResult r = ExportMeasurements(*c, everything(), LoadedSensors(), QString(), ExportFormat::Csv,
                                              target("missing/folder/a.csv"), At("2030-01-01 00:00:00"));
    EXPECT_EQ(r.outcome, ExportOutcome::Failed);
    EXPECT_TRUE(r.error.contains(QStringLiteral("missing/folder/a.csv"))) << r.error.toStdString();
    EXPECT_TRUE(filesInDir().isEmpty());
}

// Measure is dropped after seeding, so the export's reads of it fail. The error must hold the
// fixed text of "errExpOpeningDSetIs", formatted with an empty argument and trimmed, and the
// table's name in either letter case, since the engines may report it differently.
TEST_P(ExportDbTest, AMeasureTableThatCannotBeReadFailsWithTheReasonAndWritesNothing)
{
    SeedExportDatabase(*db_);
    db_->exec(QStringLiteral("DROP TABLE Measure"));
    auto c = db_->open();
    const QString t = target("a.csv");
    const ExportResult r = ExportMeasurements(*c, everything(), LoadedSensors(), QString(), ExportFormat::Csv, t,
                                              At("2030-01-01 00:00:00"));
    EXPECT_EQ(r.outcome, ExportOutcome::Failed);
    EXPECT_TRUE(r.error.contains(Fmt("errExpOpeningDSetIs", QString()).trimmed())) << r.error.toStdString();
    EXPECT_TRUE(r.error.contains(QStringLiteral("Measure"), Qt::CaseInsensitive)) << r.error.toStdString();
    EXPECT_TRUE(filesInDir().isEmpty());
}

// After export the rows are the titles, then seeds 6, 1, 2, 4, 5, 7 and 8. rows[2] is seed 1,
// deciphered from 2150 to 21.5. rows[7] is seed 8, whose plain "12,5" is read as 12.5 and divided
// by 100 to 0.125.
TEST_P(ExportDbTest, EncipheredDatabaseExportsThePlainValues)
{
    SeedExportDatabase(*db_, QStringLiteral("Titkos jelszó"));
    auto c = db_->open();
    // One value that is not a ciphered text: the text is left as read (not a number: 0).
    ASSERT_TRUE(Scalar(*c, QStringLiteral("SELECT count(*) FROM Measure")).toInt() == 8);
    {
        TpSQLCommand cmd(c.get(), QStringLiteral("UPDATE Measure SET Measure_value=:v WHERE Measure_id=8"));
        cmd.SetParam(QStringLiteral("v"), QStringLiteral("12,5"));
        ASSERT_TRUE(cmd.Execute());
    }
    const QString t = target("a.csv");
    const ExportResult r = ExportMeasurements(*c, everything(), LoadedSensors(), QStringLiteral("Titkos jelszó"),
                                              ExportFormat::Csv, t, At("2030-01-01 00:00:00"));
    ASSERT_EQ(r.outcome, ExportOutcome::Done) << r.error.toStdString();
    ReadBack back;
    QString error;
    ASSERT_TRUE(ReadExportedFile(t, &back, &error)) << error.toStdString();
    ASSERT_EQ(back.sheets.size(), 1u);
    const auto& rows = back.sheets[0];
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[2], ExpectedCells(SeedById(1))); // 2150 deciphered, / 100
    EXPECT_EQ(rows[4], ExpectedCells(SeedById(4)));
    QStringList last = ExpectedCells(SeedById(8));
    last[4] = QStringLiteral("0.125"); // "12,5" read as is, / 100
    EXPECT_EQ(rows[7], last);
}

// The two added rows sit exactly on the chosen bounds and are stored as text without fractional
// seconds. Both must be exported, and as they are the only February rows, the file holds the
// titles plus two rows: 700 / 100 = 7 and 800 / 100 = 8.
TEST_P(ExportDbTest, RowsStoredWithoutMillisecondsAtTheStartAndEndAreIncluded)
{
    SeedExportDatabase(*db_);
    // Written as plain text by another program: no milliseconds.
    db_->exec(QStringLiteral("INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                             "Measure_datetime) VALUES (20, '700', 1, 1, '2026-02-10 08:00:00');"
                             "INSERT INTO Measure (Measure_id, Measure_value, Probe_id, Measure_type_code, "
                             "Measure_datetime) VALUES (21, '800', 1, 1, '2026-02-10 09:00:00')"));
    auto c = db_->open();
    ExportChoice choice;
    choice.start = At("2026-02-10 08:00:00");
    choice.end = At("2026-02-10 09:00:00");
    choice.sensorIds = {1};
    const QString t = target("a.csv");
    const ExportResult r = ExportMeasurements(*c, choice, LoadedSensors(), QString(), ExportFormat::Csv, t,
                                              At("2030-01-01 00:00:00"));
    ASSERT_EQ(r.outcome, ExportOutcome::Done) << r.error.toStdString();
    EXPECT_EQ(r.rows, 2);
    ReadBack back;
    QString error;
    ASSERT_TRUE(ReadExportedFile(t, &back, &error)) << error.toStdString();
    ASSERT_EQ(back.sheets[0].size(), 3u);
    EXPECT_EQ(back.sheets[0][1][4], QStringLiteral("7"));
    EXPECT_EQ(back.sheets[0][2][4], QStringLiteral("8"));
}

CVX_BOTH_ENGINES(ExportDbTest);

} // namespace
} // namespace cvx::test
