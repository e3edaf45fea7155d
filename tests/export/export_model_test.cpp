// The export dialog's rules on the plain model: the sensor list that keeps one entry
// checked, the pickers' results, the statement and the number reading of values.

#include "export/export_model.h"
#include "export/export_rows.h"
#include "export/export_writers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvx {
namespace {

// Ids 4, 7 and 9 differ from the list indexes 0 to 2, so the tests can tell an id from an index.
QList<ExportSensor> threeSensors()
{
    return {{4, QStringLiteral("Hűtő")}, {7, QStringLiteral("Raktár")}, {9, QStringLiteral("Iroda")}};
}

// A script of list operations and the checked states it must leave.
struct ChecklistCase {
    std::string name;
    std::vector<std::pair<char, int>> ops; // 'c' current := n, 'u' uncheck n, 'k' check n, 'A' select all, 'C' clear all
    std::vector<bool> checked;
};

class ChecklistTest : public ::testing::TestWithParam<ChecklistCase> {};

// Runs the ops on a fresh list of the three sensors, then checks each entry's state. It also
// checks that at least one entry stays checked whatever the ops did, and that any script with ops
// raised onChanged at least once.
TEST_P(ChecklistTest, LeavesTheExpectedEntriesChecked)
{
    SensorChecklist list;
    list.setSensors(threeSensors());
    int notified = 0;
    list.onChanged = [&](int) { ++notified; };
    for (auto [op, n] : GetParam().ops) {
        switch (op) {
        case 'c': list.setCurrent(n); break;
        case 'u': list.setChecked(n, false); break;
        case 'k': list.setChecked(n, true); break;
        case 'A': list.selectAll(); break;
        case 'C': list.clearAll(); break;
        }
    }
    std::vector<bool> got;
    for (int i = 0; i < list.count(); ++i)
        got.push_back(list.isChecked(i));
    EXPECT_EQ(got, GetParam().checked);
    EXPECT_GE(list.checkedCount(), 1);
    if (!GetParam().ops.empty()) {
        EXPECT_GT(notified, 0);
    }
}

// The last checked entry cannot be unchecked. If it is the current one it stays checked; otherwise
// the current entry is checked instead, as after unchecking 0 and 2, making 0 current and
// unchecking 1. Clearing all keeps the current entry, or the first when none is current (-1).
// After clearing with 2 current, checking 0 gives 0 and 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChecklistTest,
    ::testing::Values(
        ChecklistCase{"AllCheckedAtStart", {}, {true, true, true}},
        ChecklistCase{"UncheckOne", {{'u', 1}}, {true, false, true}},
        ChecklistCase{"UncheckingEveryOneLeavesTheLastChecked", {{'c', 2}, {'u', 0}, {'u', 1}, {'u', 2}},
                      {false, false, true}},
        ChecklistCase{"LastUncheckedWhileAnotherIsCurrentChecksTheCurrent",
                      {{'u', 0}, {'u', 2}, {'c', 0}, {'u', 1}},
                      {true, false, false}},
        ChecklistCase{"ClearAllLeavesTheCurrentEntry", {{'c', 1}, {'C', 0}}, {false, true, false}},
        ChecklistCase{"ClearAllWithoutCurrentLeavesTheFirst", {{'c', -1}, {'C', 0}}, {true, false, false}},
        ChecklistCase{"SelectAllAfterClear", {{'C', 0}, {'A', 0}}, {true, true, true}},
        ChecklistCase{"CheckAgain", {{'c', 2}, {'C', 0}, {'k', 0}}, {true, false, true}}),
    [](const auto& info) { return info.param.name; });

// checkedIds gives sensor ids in list order, 4 then 9, not indexes.
TEST(ChecklistTest, CheckedIdsFollowTheListOrder)
{
    SensorChecklist list;
    list.setSensors(threeSensors());
    list.setChecked(1, false);
    EXPECT_EQ(list.checkedIds(), (QList<int>{4, 9}));
    EXPECT_EQ(list.entry(1).sensor.name, QStringLiteral("Raktár"));
}

// The pickers start on the stored range and the texts use the "yyyy.MM.dd. hh:mm:ss" form. accept
// joins each date picker with its time picker, so changing only the start date keeps 03:04:05 and
// changing only the end time keeps 30 March. reject returns the stored range whatever was picked.
TEST(ExportDialogModelTest, PickersStartAtTheStoredRangeAndAcceptCombinesDateAndTime)
{
    const QDateTime first(QDate(2026, 1, 2), QTime(3, 4, 5));
    const QDateTime last(QDate(2026, 3, 30), QTime(23, 59, 58));
    ExportDialogModel m(first, last, threeSensors());
    EXPECT_EQ(m.earliestText(), QStringLiteral("2026.01.02. 03:04:05"));
    EXPECT_EQ(m.latestText(), QStringLiteral("2026.03.30. 23:59:58"));
    EXPECT_EQ(QDateTime(m.startDate, m.startTime), first);
    EXPECT_EQ(QDateTime(m.endDate, m.endTime), last);
    EXPECT_FALSE(m.withWoodMoisture);

    m.startDate = QDate(2026, 2, 1);
    m.endTime = QTime(12, 0, 0);
    m.withWoodMoisture = true;
    m.sensors().setChecked(0, false);
    const ExportChoice ok = m.accept();
    EXPECT_EQ(ok.start, QDateTime(QDate(2026, 2, 1), QTime(3, 4, 5)));
    EXPECT_EQ(ok.end, QDateTime(QDate(2026, 3, 30), QTime(12, 0, 0)));
    EXPECT_EQ(ok.sensorIds, (QList<int>{7, 9}));
    EXPECT_TRUE(ok.withWoodMoisture);

    const ExportChoice cancelled = m.reject();
    EXPECT_EQ(cancelled.start, first);
    EXPECT_EQ(cancelled.end, last);
}

struct NumberCase {
    const char* text;
    double value;
};
class ExportNumberTest : public ::testing::TestWithParam<NumberCase> {};
// A comma and a dot are both read as the decimal mark and trailing spaces are allowed. Any text
// that is not wholly a finite number, such as "12abc", "nan", "inf" or an empty one, gives 0.
TEST_P(ExportNumberTest, ReadsTheStoredText)
{
    EXPECT_DOUBLE_EQ(ExportNumber(QString::fromUtf8(GetParam().text)), GetParam().value);
}
INSTANTIATE_TEST_SUITE_P(Cases, ExportNumberTest,
                         ::testing::Values(NumberCase{"2150", 2150}, NumberCase{"-550  ", -550},
                                           NumberCase{"21,5", 21.5}, NumberCase{"21.5", 21.5}, NumberCase{"abc", 0},
                                           NumberCase{"", 0}, NumberCase{"12abc", 0}, NumberCase{"nan", 0},
                                           NumberCase{"inf", 0}));

struct RealTextCase {
    double value;
    const char* text;
};
class RealTextTest : public ::testing::TestWithParam<RealTextCase> {};
// Gives the shortest text, with no exponent even for -0.0000001, no trailing zeros and no decimal
// point for whole numbers; 1/3 gives sixteen threes.
TEST_P(RealTextTest, ShortestText)
{
    EXPECT_EQ(ExportRealText(GetParam().value), QString::fromLatin1(GetParam().text));
}
INSTANTIATE_TEST_SUITE_P(Cases, RealTextTest,
                         ::testing::Values(RealTextCase{21.5, "21.5"}, RealTextCase{0, "0"}, RealTextCase{-5.5, "-5.5"},
                                           RealTextCase{10, "10"}, RealTextCase{0.01, "0.01"},
                                           RealTextCase{-0.0000001, "-0.0000001"}, RealTextCase{1.0 / 3, "0.3333333333333333"}, RealTextCase{1234567.25, "1234567.25"}));

struct ExtensionCase {
    const char* file;
    bool known;
    ExportFormat format;
};
class ExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};
// f starts as Html and is checked only when the name is known, and the extension is matched in any
// letter case. Each format's own extension must end the name, except Html, which also takes
// ".htm". ".xls", no extension and ".pdf" are unknown.
TEST_P(ExtensionTest, FormatFromTheExtension)
{
    ExportFormat f = ExportFormat::Html;
    EXPECT_EQ(ExportFormatFromFileName(QString::fromLatin1(GetParam().file), &f), GetParam().known);
    if (GetParam().known) {
        EXPECT_EQ(f, GetParam().format);
        EXPECT_TRUE(QString::fromLatin1(GetParam().file).toLower().endsWith(ExportFormatExtension(f))
                    || f == ExportFormat::Html);
    }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionTest,
    ::testing::Values(ExtensionCase{"a.html", true, ExportFormat::Html}, ExtensionCase{"a.HTM", true, ExportFormat::Html},
                      ExtensionCase{"/x/y.xlsx", true, ExportFormat::Excel},
                      ExtensionCase{"b.docx", true, ExportFormat::Word}, ExtensionCase{"c.TXT", true, ExportFormat::Text},
                      ExtensionCase{"d.csv", true, ExportFormat::Csv}, ExtensionCase{"e.rtf", true, ExportFormat::Rtf},
                      ExtensionCase{"f.xls", false, ExportFormat::Html}, ExtensionCase{"noext", false, ExportFormat::Html},
                      ExtensionCase{"g.pdf", false, ExportFormat::Html}));

// Both time bounds are inclusive, one named parameter from :id0 upward is made per sensor, and
// type 17 is filtered out only without wood moisture. The rows are ordered by time.
TEST(ExportSqlTest, TimesAndIdsAreParametersAndTypeSeventeenFollowsTheOption)
{
    const QString without = ExportSql(3, false);
    EXPECT_EQ(without, QStringLiteral("SELECT * FROM Measure WHERE Measure_datetime>=:dt1 AND Measure_datetime<=:dt2 "
                                      "AND Probe_id in (:id0,:id1,:id2) AND Measure_type_code <> 17 ORDER BY "
                                      "Measure_datetime "));
    const QString with = ExportSql(1, true);
    EXPECT_EQ(with, QStringLiteral("SELECT * FROM Measure WHERE Measure_datetime>=:dt1 AND Measure_datetime<=:dt2 "
                                   "AND Probe_id in (:id0) ORDER BY Measure_datetime "));
    EXPECT_TRUE(ExportCountSql(2, false).startsWith(QStringLiteral("SELECT count(*) FROM Measure WHERE")));
}

} // namespace
} // namespace cvx
