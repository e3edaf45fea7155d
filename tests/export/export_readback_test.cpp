// Every format written from a real database and read back by an independent reader
// (openpyxl, python-docx, unrtf, Python's html parser and csv module): the same titles,
// rows and values, Hungarian text intact.

#include "export/export_run.h"
#include "export_fixture.h"
#include "store/sql_query.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace cvx::test {
namespace {

// Each instance runs one database engine against one export format; the engine and format come
// from the Combine in INSTANTIATE_TEST_SUITE_P below, twelve pairs in all.
class ExportReadBackTest : public StoreTest,
                           public ::testing::WithParamInterface<std::tuple<DbEngine, ExportFormat>> {};

// Gives the format part of each generated test name; the spreadsheet and word-processor cases are
// named after their file types rather than after the enum values.
const char* formatName(ExportFormat f)
{
    switch (f) {
    case ExportFormat::Html: return "Html";
    case ExportFormat::Excel: return "Xlsx";
    case ExportFormat::Word: return "Docx";
    case ExportFormat::Text: return "Text";
    case ExportFormat::Csv: return "Csv";
    case ExportFormat::Rtf: return "Rtf";
    }
    return "?";
}

TEST_P(ExportReadBackTest, ReaderSeesTheSameTitlesRowsAndValues)
{
    const auto [engine, format] = GetParam();
    CVX_REQUIRE_ENGINE(engine);
    TestDatabase db(engine);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    SeedExportDatabase(db);
    auto c = db.open();
    QTemporaryDir dir;
    // The accented file name checks that a non-ASCII path survives both writing and reading back.
    const QString file = dir.filePath(QStringLiteral("mérés") + ExportFormatExtension(format));
    ExportChoice choice;
    // A January window over sensors 1 to 3, in which the export must count eight seeded rows.
    choice.start = At("2026-01-01 00:00:00");
    choice.end = At("2026-02-01 00:00:00");
    choice.sensorIds = {1, 2, 3};
    choice.withWoodMoisture = true;
    // The fixed creation time is what the header and footer checks below expect to see as
    // 2026.03.04. 05:06:07.
    const ExportResult r = ExportMeasurements(*c, choice, LoadedSensors(), QString(), format, file,
                                              At("2026-03-04 05:06:07"));
    ASSERT_EQ(r.outcome, ExportOutcome::Done) << r.error.toStdString();
    EXPECT_EQ(r.rows, 8);

    ReadBack back;
    QString error;
    ASSERT_TRUE(ReadExportedFile(file, &back, &error)) << error.toStdString();
    // One sheet only: eight rows are far below the sheet limit, so nothing spills onto a second
    // one.
    ASSERT_EQ(back.sheets.size(), 1u);
    const auto& rows = back.sheets[0];
    // The title row comes first, then the rows in export order, which puts seed 6 ahead of seeds 1
    // to 5, 7 and 8 rather than following ids.
    std::vector<QStringList> expected{ExpectedTitles()};
    for (qint64 id : {6, 1, 2, 3, 4, 5, 7, 8})
        expected.push_back(ExpectedCells(SeedById(id)));
    EXPECT_EQ(rows, expected);

    // Header and footer lines with the export date where the format has room for them.
    if (format != ExportFormat::Csv && format != ExportFormat::Excel) {
        EXPECT_TRUE(back.text.contains(QStringLiteral("Mérésadatok"))) << back.text.toStdString();
        EXPECT_TRUE(back.text.contains(QStringLiteral("Létrehozva: 2026.03.04. 05:06:07"))) << back.text.toStdString();
    }
    // The reader reports format details as JSON next to the cells; only the spreadsheet, HTML and
    // Word cases look at them.
    const QJsonObject meta = QJsonDocument::fromJson(back.metaJson).object();
    if (format == ExportFormat::Excel) {
        const QJsonObject s = meta.value(QStringLiteral("meta")).toArray().at(0).toObject();
        for (const QJsonValue& w : s.value(QStringLiteral("widths")).toArray())
            EXPECT_NEAR(w.toDouble(), 20.0, 0.8); // the reader adds the cell padding
        for (const QJsonValue& m : s.value(QStringLiteral("margins")).toArray())
            EXPECT_DOUBLE_EQ(m.toDouble(), 0.3);
        // &P is the spreadsheet header/footer code for the page number, so the footer carries both
        // the export date and the page.
        EXPECT_EQ(s.value(QStringLiteral("footer")).toString(), QStringLiteral("Létrehozva: 2026.03.04. 05:06:07|&P"));
        EXPECT_EQ(s.value(QStringLiteral("header")).toString(), QStringLiteral("Mérésadatok"));
        EXPECT_EQ(s.value(QStringLiteral("date_format")).toString(), QStringLiteral("yyyy.mm.dd. hh:mm:ss"));
    }
    if (format == ExportFormat::Html || format == ExportFormat::Word) {
        // Dates and texts to the left, numbers to the right.
        const QJsonArray aligns = meta.value(QStringLiteral("meta")).toObject().value(QStringLiteral("aligns")).toArray();
        // Five columns are expected; indexes 1 and 4 hold numbers and must be right-aligned, and
        // the rest must not be.
        ASSERT_EQ(aligns.size(), 5);
        const bool html = format == ExportFormat::Html;
        // The HTML reader reports the align attribute and the Word reader the paragraph alignment
        // name, so the text meaning right differs by format.
        const QString right = html ? QStringLiteral("right") : QStringLiteral("RIGHT (2)");
        EXPECT_NE(aligns[0].toString(), right);
        EXPECT_EQ(aligns[1].toString(), right);
        EXPECT_NE(aligns[2].toString(), right);
        EXPECT_NE(aligns[3].toString(), right);
        EXPECT_EQ(aligns[4].toString(), right);
    }
}

// Two engines times six formats; the name generator joins the engine name and formatName with an
// underscore, for example LocalFile_Xlsx.
INSTANTIATE_TEST_SUITE_P(Formats, ExportReadBackTest,
                         ::testing::Combine(::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                                            ::testing::Values(ExportFormat::Html, ExportFormat::Excel,
                                                              ExportFormat::Word, ExportFormat::Text,
                                                              ExportFormat::Csv, ExportFormat::Rtf)),
                         [](const auto& info) {
                             return std::string(EngineName(std::get<0>(info.param))) + "_"
                                    + formatName(std::get<1>(info.param));
                         });

// Rows beyond a sheet's last row continue on a next sheet under the same header row.
// The sheet is made small here; the program's sheets hold 1,048,576 rows.
TEST(SpreadsheetSheetsTest, RowsPastTheSheetLimitContinueOnANextSheetWithTheHeader)
{
    // The titles written and the titles expected both come from the selected catalogue, so it is
    // set explicitly here.
    Catalogue::instance().select(Catalogue::Hungarian);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("sheets.xlsx"));
    // A limit of 4 rows a sheet splits the eight seeded rows over three sheets, exercising the
    // carry-over with a tiny file.
    auto writer = MakeSpreadsheetWriter(4); // header + 3 rows a sheet
    ASSERT_TRUE(writer->begin(file, MakeExportDocument(At("2026-03-04 05:06:07")))) << writer->error().toStdString();
    // Rows are built the way the export builds them, straight from the seed list, so no database
    // is involved in this test.
    ExportRowReader reader(LoadedSensors(), QString());
    std::vector<QStringList> all;
    for (const SeedMeasure& m : SeedMeasures()) {
        ASSERT_TRUE(writer->row(reader.make(m.id, QString::fromLatin1(m.time), m.probe, m.type,
                                            QString::fromLatin1(m.value))));
        all.push_back(ExpectedCells(m));
    }
    ASSERT_TRUE(writer->finish()) << writer->error().toStdString();
    ReadBack back;
    QString error;
    ASSERT_TRUE(ReadExportedFile(file, &back, &error)) << error.toStdString();
    ASSERT_EQ(back.sheets.size(), 3u); // 8 rows: 3 + 3 + 2
    std::vector<QStringList> joined;
    for (const auto& sheet : back.sheets) {
        ASSERT_FALSE(sheet.empty());
        EXPECT_EQ(sheet[0], ExpectedTitles());
        // No sheet may exceed the limit given to the writer, header row included.
        EXPECT_LE(sheet.size(), 4u);
        // Dropping each sheet's header and joining the rest must give back the original rows in
        // their original order, none lost or doubled.
        joined.insert(joined.end(), sheet.begin() + 1, sheet.end());
    }
    EXPECT_EQ(joined, all);
    // Pins the limit the program uses outside this test.
    EXPECT_EQ(SpreadsheetMaxRows, 1048576);
}

} // namespace
} // namespace cvx::test

namespace cvx::test {
namespace {

// Cancelled at its first progress report, each writer leaves nothing behind: no target,
// no temporary file, no packing leftovers; an earlier file of the name stays as it was.
class CancelledFormatTest : public StoreTest, public ::testing::WithParamInterface<ExportFormat> {};

TEST_P(CancelledFormatTest, LeavesNoFileBehind)
{
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    SeedExportDatabase(db);
    auto c = db.open();
    QTemporaryDir dir;
    // The target already exists with the format's extension, so the test also shows that a
    // cancelled export leaves it untouched.
    const QString earlier = dir.filePath(QStringLiteral("earlier") + ExportFormatExtension(GetParam()));
    writeFile(earlier, "kept");
    ExportChoice choice;
    choice.start = At("2026-01-01 00:00:00");
    choice.end = At("2026-02-01 00:00:00");
    choice.sensorIds = {1, 2, 3};
    ExportCallbacks cb;
    // Answers yes at the first check, so the export stops at its first progress report.
    cb.cancelRequested = [] { return true; };
    const ExportResult r = ExportMeasurements(*c, choice, LoadedSensors(), QString(), GetParam(), earlier,
                                              At("2026-03-04 05:06:07"), cb);
    EXPECT_EQ(r.outcome, ExportOutcome::Cancelled);
    // Hidden and system entries are listed too, so a hidden temporary or packing file would also
    // fail the check; only the earlier file may remain.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{QFileInfo(earlier).fileName()});
    EXPECT_EQ(readFile(earlier), QStringLiteral("kept"));
}

// One case per format, named by formatName alone, since only the local-file engine is used here.
INSTANTIATE_TEST_SUITE_P(Formats, CancelledFormatTest,
                         ::testing::Values(ExportFormat::Html, ExportFormat::Excel, ExportFormat::Word,
                                           ExportFormat::Text, ExportFormat::Csv, ExportFormat::Rtf),
                         [](const auto& info) { return std::string(formatName(info.param)); });

} // namespace
} // namespace cvx::test
