// The sensor monitor's grid: columns, cell texts and colours per row state, coalesced
// row updates, the row filter and the sort order.

#include "text_order_cases.h"
#include "test_support.h"

#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "shell/measure_types.h"
#include "shell/shell_state.h"
#include "ui/models/sensor_monitor.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace cvx {
namespace {

// Checks SensorMonitorModel's column table, its cell texts and colours, the coalescing of row
// updates, MonitorRowMatches with SplitMonitorFilter, SensorMonitorProxy's filtering and sorting,
// and MonitorCustomCompare. MonitorLists builds a master-mode ProbeLists with one interface that
// every added sensor hangs from; rows are the sensors in insertion order, and the interface is not
// a row. Parameterised suites run one case per row state, filter string or comparison. Model and
// proxy runs sit under QAbstractItemModelTester, so any signal that disagrees with the contents
// fails fatally. Row updates are deferred and only emit after processEvents or, with a flush
// interval, once the manual clock reaches it.
constexpr int kRelayCol = 18;     // "reléállapot"
constexpr int kTempCol = 10;      // "hőmérséklet"
constexpr int kHumCol = 11;       // "páratartalom"
// 10 plus the position of type 11 in the measure-type list checked below.
constexpr int kWindDirCol = 24;   // measure type 11

// Owns one interface with Progress 40; sensors read that progress unless they carry their own.
class MonitorLists {
public:
    MonitorLists()
    {
        shellState().MasterMode = true;
        auto iface = std::make_unique<TProbe>();
        iface->Id = 100;
        iface->Name = QStringLiteral("Csatoló A");
        iface->IsUsed = true;
        iface->Progress = 40;
        ifacePtr = iface.get();
        lists.Interfaces.push_back(std::move(iface));
    }
    // Puts master mode back so later tests start from the default.
    ~MonitorLists() { shellState().MasterMode = false; }

    // The reference is taken before the move into the vector; it stays valid because the probe
    // lives on the heap.
    TProbe& add(int id, const QString& name, int type)
    {
        auto s = std::make_unique<TProbe>();
        s->Id = id;
        s->Name = name;
        s->SensorType = type;
        s->IsUsed = true;
        s->ParentInterface = ifacePtr;
        s->InvalidateValues();
        TProbe& ref = *s;
        lists.Sensors.push_back(std::move(s));
        return ref;
    }

    ProbeLists lists;
    TProbe* ifacePtr = nullptr;
};

TEST(SensorMonitorColumns, ThirtyColumnsInTheirOrderWithCatalogueHeaders)
{
    const auto& cols = MonitorColumns();
    // Ten fixed columns, then twenty measure columns.
    ASSERT_EQ(cols.size(), 30u);
    const QStringList first{"labSensorActiveCaption", "labSensorOnlineCaption", "labIDCaption", "labNameCaption",
                            "labAddressCaption", "labInterfaceCaption", "labIPCaption", "labPortCaption",
                            "labDatetimeOfLastData", "labWSDownloadProgress"};
    for (int i = 0; i < first.size(); ++i)
        EXPECT_EQ(cols[i].key, first[i]) << i;
    // The measure columns are not in measure-type order; each index must map to its type and back.
    const int types[] = {1, 2, 18, 19, 20, 17, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(cols[10 + i].measureType, types[i]);
        EXPECT_EQ(MonitorColumnOfMeasureType(types[i]), 10 + i);
    }
    EXPECT_EQ(cols[kRelayCol].kind, MonitorColumnKind::DropDown);
    EXPECT_EQ(cols[9].kind, MonitorColumnKind::Progress);
    EXPECT_EQ(cols[0].kind, MonitorColumnKind::CheckBox);
    // Column 3 is the name column.
    EXPECT_EQ(cols[3].width, 117);

    MonitorLists l;
    SensorMonitorModel model(l.lists);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Aktív"));
    EXPECT_EQ(model.headerData(kTempCol, Qt::Horizontal).toString(), QStringLiteral("hőmérséklet"));
    // The interface column's header has its own background colour.
    EXPECT_EQ(model.headerData(5, Qt::Horizontal, Qt::BackgroundRole).value<QColor>(), QColor(191, 193, 227));
}

TEST(SensorMonitorColumns, HeadersFollowTheLanguage)
{
    Catalogue& cat = Catalogue::instance();
    // Registers English from the source tree and finds its id by the file path.
    ASSERT_TRUE(cat.registerLanguageFile(test::sourceDir() + "/lang/en.lng"));
    int english = 0;
    for (const LanguageFile* f : cat.languages())
        if (f->path.endsWith(QStringLiteral("en.lng")))
            english = f->id;
    MonitorLists l;
    SensorMonitorModel model(l.lists);
    QSignalSpy headers(&model, &QAbstractItemModel::headerDataChanged);
    // Selecting the language and rebuilding the columns together give exactly one
    // headerDataChanged.
    ASSERT_TRUE(cat.select(english));
    model.BuildColumns();
    EXPECT_EQ(headers.count(), 1);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Active"));
    EXPECT_EQ(model.headerData(kTempCol, Qt::Horizontal).toString(), QStringLiteral("temperature"));
    // Restores Hungarian and drops the registered file so later tests see the default catalogue.
    cat.select(Catalogue::Hungarian);
    cat.clearRegistered();
    model.BuildColumns();
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Aktív"));
}

// ------------------------------------------------------------------ cells per state

struct CellCase {
    const char* name;
    // Runs on the probe before the model is built, so the first read of the row sees the state.
    std::function<void(TProbe&)> setup;
    int sensorType;
    int column;
    QString text;
    QColor background;
    QColor foreground;
};

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

class SensorMonitorCells : public ::testing::TestWithParam<CellCase> {};

// The model is built after setup, so the cells are read straight from its initial rows.
TEST_P(SensorMonitorCells, TextAndColours)
{
    const CellCase& c = GetParam();
    MonitorLists l;
    TProbe& s = l.add(7, QStringLiteral("Raktár"), c.sensorType);
    c.setup(s);
    SensorMonitorModel model(l.lists);
    const QModelIndex i = model.index(0, c.column);
    EXPECT_EQ(i.data().toString(), c.text);
    EXPECT_EQ(i.data(Qt::BackgroundRole).value<QColor>(), c.background);
    EXPECT_EQ(i.data(Qt::ForegroundRole).value<QColor>(), c.foreground);
}

// Default cell colours: white on black, grey for not-used rows, and red with white text for
// inactive ones.
const QColor white(Qt::white), black(Qt::black), grey(160, 160, 164), red(202, 119, 125);

// Cases show that an unused row's last-data cell reads "kikapcsolva" on grey, that an inactive row
// blanks its measures and last data on red, and that the time is printed with a two-digit year. A
// switchable relay (type 8 or 13) is darkened to 217 grey, or to a darker red when inactive. A
// type-9 relay stays white. A type-1 sensor shows the interface's progress, while a type-12 sensor
// shows its own.
INSTANTIATE_TEST_SUITE_P(
    States, SensorMonitorCells,
    ::testing::Values(
        CellCase{"value_with_decimal_comma", [](TProbe& s) { s.RawValues[mtT] = 2345; s.Values[mtT] = 23.45; }, 1,
                 kTempCol, QStringLiteral("23,45"), white, black},
        CellCase{"negative_value", [](TProbe& s) { s.RawValues[mtT] = -1808; s.Values[mtT] = -18.08; }, 1, kTempCol,
                 QStringLiteral("-18,08"), white, black},
        CellCase{"no_value_is_empty", [](TProbe&) {}, 1, kTempCol, QString(), white, black},
        CellCase{"type_does_not_carry", [](TProbe& s) { s.RawValues[mtT] = 2000; }, 1, kHumCol,
                 QStringLiteral("-----"), white, black},
        CellCase{"not_used_last_data", [](TProbe& s) { s.IsUsed = false; s.RawValues[mtT] = 2000; }, 1, 8,
                 QStringLiteral("kikapcsolva"), grey, black},
        CellCase{"not_used_measure_empty", [](TProbe& s) { s.IsUsed = false; s.RawValues[mtT] = 2000; }, 1,
                 kTempCol, QString(), grey, black},
        CellCase{"inactive_measure_empty_red", [](TProbe& s) { s.Inactive = true; s.RawValues[mtT] = 2000; }, 1,
                 kTempCol, QString(), red, white},
        CellCase{"inactive_last_data_empty",
                 [](TProbe& s) {
                     s.Inactive = true;
                     s.LastMeasureTime = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7));
                 },
                 1, 8, QString(), red, white},
        CellCase{"last_data_time",
                 [](TProbe& s) {
                     s.LastMeasureTime = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7));
                 },
                 1, 8, QStringLiteral("26-03-04 05:06:07"), white, black},
        CellCase{"relay_on", [](TProbe& s) { s.RawValues[mtRState] = 1; }, 9, kRelayCol,
                 QStringLiteral("bekapcsolva"), white, black},
        CellCase{"relay_off_switchable_darkened", [](TProbe& s) { s.RawValues[mtRState] = 0; }, 8, kRelayCol,
                 QStringLiteral("kikapcsolva"), QColor(217, 217, 217), black},
        CellCase{"relay_held_by_two_events",
                 [](TProbe& s) {
                     s.RawValues[mtRState] = 1;
                     s.RelayLocks.insert(QStringLiteral("3"), {3, QStringLiteral("Fagyvédelem")});
                     s.RelayLocks.insert(QStringLiteral("5"), {5, QStringLiteral("Szellőzés")});
                 },
                 13, kRelayCol, QStringLiteral("Szellőzés,Fagyvédelem"), QColor(217, 217, 217), black},
        CellCase{"inactive_relay_darkened_red", [](TProbe& s) { s.Inactive = true; s.RawValues[mtRState] = 1; }, 13,
                 kRelayCol, QString(), QColor(172, 102, 107), black},
        CellCase{"wind_direction_name", [](TProbe& s) { s.RawValues[mtWndDir] = 1; }, 12, kWindDirCol,
                 QStringLiteral("É-ÉK"), white, black},
        CellCase{"progress_of_interface", [](TProbe&) {}, 1, 9, QStringLiteral("40"), white, black},
        CellCase{"progress_of_weather_station", [](TProbe& s) { s.Progress = 75; }, 12, 9, QStringLiteral("75"),
                 white, black}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SensorMonitorCells, CheckBoxesFollowTheState)
{
    MonitorLists l;
    TProbe& used = l.add(1, QStringLiteral("a"), 1);
    // An inactive sensor is still in use, but its box is unchecked.
    TProbe& lost = l.add(2, QStringLiteral("b"), 1);
    lost.Inactive = true;
    TProbe& off = l.add(3, QStringLiteral("c"), 1);
    off.IsUsed = false;
    (void)used;
    SensorMonitorModel model(l.lists);
    EXPECT_EQ(model.index(0, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(model.index(1, 0).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(model.index(2, 0).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    // Column 2 is the Id and column 5 the interface name.
    EXPECT_EQ(model.index(0, 2).data().toString(), QStringLiteral("1"));
    EXPECT_EQ(model.index(0, 5).data().toString(), QStringLiteral("Csatoló A"));
}

// ------------------------------------------------------------------ updates

TEST(SensorMonitorUpdates, UpdatesOfOneTurnBecomeOneRangedSignal)
{
    MonitorLists l;
    for (int i = 0; i < 10; ++i)
        l.add(i + 1, QStringLiteral("s%1").arg(i), 1);
    SensorMonitorModel model(l.lists);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Raw values are in hundredths, so 1000 shows as "10".
    l.lists.Sensors[6]->RawValues[mtT] = 1000;
    model.UpdateRow(6);
    model.UpdateRow(3);
    model.UpdateSensor(*l.lists.Sensors[5]);
    // UpdateRow and UpdateSensor only mark rows; nothing is emitted until the event loop turns.
    EXPECT_EQ(changed.count(), 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(changed.count(), 1);
    // Rows 3, 5 and 6 are merged into one range from row 3, column 0 to row 6, column 29.
    EXPECT_EQ(changed[0][0].toModelIndex(), model.index(3, 0));
    EXPECT_EQ(changed[0][1].toModelIndex(), model.index(6, 29));
    EXPECT_EQ(model.index(6, kTempCol).data().toString(), QStringLiteral("10"));
    // A second turn with nothing pending emits nothing.
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 1);
}

TEST(SensorMonitorUpdates, WithAFlushIntervalUpdatesWaitForItOnTheClock)
{
    MonitorLists l;
    for (int i = 0; i < 10; ++i)
        l.add(i + 1, QStringLiteral("s%1").arg(i), 1);
    ManualTimeService time;
    SensorMonitorModel model(l.lists);
    // Updates are flushed on the given clock every 100 ms instead of at the end of each event-loop
    // turn.
    model.SetFlushInterval(time, 100);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.UpdateRow(2);
    time.advance(60);
    model.UpdateRow(8);
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.count(), 0) << "not at the end of the turn";
    // The interval counts from the first pending update: marked at 0, flushed at 100, not at 160.
    time.advance(40);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex(), model.index(2, 0));
    EXPECT_EQ(changed[0][1].toModelIndex(), model.index(8, 29));
    time.advance(1000);
    EXPECT_EQ(changed.count(), 1) << "nothing pending, nothing sent";
    model.UpdateRow(5);
    time.advance(100);
    // A new update waits a full interval again.
    EXPECT_EQ(changed.count(), 2);
}

TEST(SensorMonitorUpdates, RelayTextChangeIsReported)
{
    MonitorLists l;
    TProbe& relay = l.add(1, QStringLiteral("r"), 8);
    relay.RawValues[mtRState] = 0;
    SensorMonitorModel model(l.lists);
    QSignalSpy relaySpy(&model, &SensorMonitorModel::relayTextChanged);
    model.UpdateRow(0);
    // Same text as before, so the signal does not fire.
    EXPECT_EQ(relaySpy.count(), 0);
    relay.RawValues[mtRState] = 1;
    model.UpdateRow(0);
    // A changed relay text fires the signal at once, without waiting for the deferred row update.
    EXPECT_EQ(relaySpy.count(), 1);
}

TEST(SensorMonitorUpdates, ModelAndProxyStayConsistentWhileRowsUpdate)
{
    MonitorLists l;
    for (int i = 0; i < 40; ++i) {
        // Every third sensor is a type-8 relay panel; the rest are type 2.
        TProbe& s = l.add(i + 1, QStringLiteral("Szenzor %1").arg(i), i % 3 == 0 ? 8 : 2);
        s.RawValues[mtT] = i * 37 % 500;
    }
    SensorMonitorModel model(l.lists);
    SensorMonitorProxy proxy;
    proxy.setSourceModel(&model);
    QAbstractItemModelTester t1(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester t2(&proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
    proxy.sort(kTempCol);
    // The quoted parts keep their blanks and "/" selects or-matching, so only names containing
    // "Szenzor 1" or "Szenzor 2" remain.
    proxy.SetFilter({QStringLiteral("\"Szenzor 1\"/\"Szenzor 2\""), false, false, false});
    const int visible = proxy.rowCount();
    EXPECT_GT(visible, 0);
    EXPECT_LT(visible, 40);
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 40; i += 3) {
            TProbe& s = *l.lists.Sensors[i];
            // Toggling Inactive and values changes sort keys and colours, but not the name filter,
            // so the visible count must stay the same.
            s.Inactive = (round + i) % 2 == 0;
            s.RawValues[mtT] = (round * 91 + i) % 700;
            model.UpdateRow(i);
        }
        QCoreApplication::processEvents();
        // Re-applying the same filter forces the proxy to refilter over the updated rows.
        proxy.SetFilter(proxy.Filter());
        proxy.sort(kTempCol, round % 2 ? Qt::AscendingOrder : Qt::DescendingOrder);
    }
    EXPECT_EQ(proxy.rowCount(), visible);
    // Rebuilding the rows keeps one row per sensor.
    model.BuildRows();
    EXPECT_EQ(model.rowCount(), 40);
}

// ------------------------------------------------------------------ filter

struct FilterCase {
    const char* name;
    // Braced in the order text, active-only, reachable-only, inverse.
    MonitorFilterOptions options;
    // Texts of one row's columns that the filter words are searched in.
    QStringList texts;
    bool active;
    bool reachable;
    bool match;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class SensorMonitorFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SensorMonitorFilter, RowMatches)
{
    const FilterCase& c = GetParam();
    EXPECT_EQ(MonitorRowMatches(c.options, c.texts, c.active, c.reachable), c.match);
}

// One row's column texts: the Id, the name, the interface, an address and a value.
const QStringList row{"12", "Raktár hűtő", "Csatoló A", "192.168.1.5", "23,45"};

// A blank splits words like "/", but a "+" anywhere puts the whole string in and-mode, so "raktár
// hűtő+pince" needs all three words. Quotes keep a phrase whole. An empty part is found in any
// text, so "pince//" matches. Inverse flips the whole result, including the active-only test.
INSTANTIATE_TEST_SUITE_P(
    Cases, SensorMonitorFilter,
    ::testing::Values(
        FilterCase{"empty_matches", {"   "}, row, true, true, true},
        FilterCase{"one_word", {"raktár"}, row, true, true, true},
        FilterCase{"case_insensitive", {"RAKTÁR"}, row, true, true, true},
        FilterCase{"word_missing", {"pince"}, row, true, true, false},
        FilterCase{"and_both_present", {"raktár+csatoló"}, row, true, true, true},
        FilterCase{"and_in_different_columns", {"hűtő + 192.168"}, row, true, true, true},
        FilterCase{"and_one_missing", {"raktár+pince"}, row, true, true, false},
        FilterCase{"or_one_present", {"pince/hűtő"}, row, true, true, true},
        FilterCase{"or_none_present", {"pince/padlás"}, row, true, true, false},
        FilterCase{"blank_splits_in_or_mode", {"pince hűtő"}, row, true, true, true},
        FilterCase{"blank_splits_in_and_mode", {"raktár hűtő+pince"}, row, true, true, false},
        FilterCase{"quotes_keep_blanks", {"\"raktár hűtő\""}, row, true, true, true},
        FilterCase{"quotes_keep_blanks_no_match", {"\"hűtő raktár\""}, row, true, true, false},
        FilterCase{"empty_part_found_in_and", {"raktár++hűtő"}, row, true, true, true},
        FilterCase{"empty_part_found_in_or", {"pince//"}, row, true, true, true},
        FilterCase{"active_only_rejects_inactive", {"", true}, row, false, true, false},
        FilterCase{"active_only_keeps_active", {"raktár", true}, row, true, false, true},
        FilterCase{"reachable_only_rejects", {"raktár", false, true}, row, true, false, false},
        FilterCase{"inverse_of_match", {"raktár", false, false, true}, row, true, true, false},
        FilterCase{"inverse_of_miss", {"pince", false, false, true}, row, true, true, true},
        FilterCase{"inverse_empty_active_only_shows_inactive", {"", true, false, true}, row, false, true, true},
        FilterCase{"inverse_empty_active_only_hides_active", {"", true, false, true}, row, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SensorMonitorFilterSplit, PartsAndMode)
{
    // A "+" selects and-mode, a quoted phrase stays one part, and the blank before d still splits.
    auto p = SplitMonitorFilter(QStringLiteral("a + \"b c\" d"));
    EXPECT_TRUE(p.andMode);
    EXPECT_EQ(p.parts, (QStringList{"a", "b c", "d"}));
    p = SplitMonitorFilter(QStringLiteral("a//b"));
    EXPECT_FALSE(p.andMode);
    // Two slashes leave an empty middle part.
    EXPECT_EQ(p.parts, (QStringList{"a", "", "b"}));
}

TEST(SensorMonitorFilterProxy, HidesRowsAndKeepsCheckBoxes)
{
    MonitorLists l;
    l.add(1, QStringLiteral("Raktár"), 1);
    l.add(2, QStringLiteral("Iroda"), 1).Inactive = true;
    l.add(3, QStringLiteral("Raktár 2"), 1).IsUsed = false;
    SensorMonitorModel model(l.lists);
    SensorMonitorProxy proxy;
    proxy.setSourceModel(&model);
    // The filter matches text only, so the not-used "Raktár 2" still shows.
    proxy.SetFilter({QStringLiteral("raktár")});
    ASSERT_EQ(proxy.rowCount(), 2);
    // Column 3 is the name column.
    EXPECT_EQ(proxy.index(1, 3).data().toString(), QStringLiteral("Raktár 2"));
    // An empty, inverted active-only filter shows the rows that are not active: the inactive one
    // and the not-used one.
    proxy.SetFilter({QString(), true, false, true});
    ASSERT_EQ(proxy.rowCount(), 2);
    EXPECT_EQ(proxy.index(0, 3).data().toString(), QStringLiteral("Iroda"));
    EXPECT_EQ(proxy.index(1, 3).data().toString(), QStringLiteral("Raktár 2"));
}

// ------------------------------------------------------------------ sort

struct CompareCase {
    const char* name;
    QString a, b;
    // Sign of the expected comparison: negative, zero or positive.
    int result;
};
void PrintTo(const CompareCase& c, std::ostream* os) { *os << c.name; }

class SensorMonitorCompare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(SensorMonitorCompare, Comparison)
{
    const CompareCase& c = GetParam();
    const QCollator hu(QLocale(QLocale::Hungarian, QLocale::Hungary));
    // Each pair is also checked reversed, which must give the negated result.
    EXPECT_EQ(MonitorCustomCompare(c.a, c.b, hu), c.result);
    EXPECT_EQ(MonitorCustomCompare(c.b, c.a, hu), -c.result);
}

// Texts that parse as numbers with a decimal comma compare by value, so "22" equals "22,0". Dashes
// and numbers compare as text, and the rest go through the Hungarian collator.
INSTANTIATE_TEST_SUITE_P(
    Cases, SensorMonitorCompare,
    ::testing::Values(CompareCase{"ten_after_nine_and_a_half", "10", "9,5", 1},
                      CompareCase{"equal_numbers", "22", "22,0", 0},
                      CompareCase{"negative_before_positive", "-18,08", "3", -1},
                      CompareCase{"dashes_by_text_against_number", "-----", "5", -1},
                      CompareCase{"empty_before_dashes", "", "-----", -1},
                      CompareCase{"hungarian_collation", "zöld", "ablak", 1},
                      CompareCase{"accented_after_plain", "ő", "o", 1}),
    [](const auto& info) { return std::string(info.param.name); });

class MonitorTextOrder : public ::testing::TestWithParam<test::TextOrderCase> {};

TEST_P(MonitorTextOrder, NamesSortByTheLettersOfTheInterfaceLanguage)
{
    // Switches the interface language for this case and restores it when the object is destroyed.
    test::InterfaceLanguage language(GetParam().languageId);
    ASSERT_TRUE(language.selected());
    MonitorLists l;
    int id = 1;
    for (const QString& name : test::TextOrderNames())
        l.add(id++, name, 1);
    SensorMonitorModel model(l.lists);
    SensorMonitorProxy proxy;
    proxy.setSourceModel(&model);
    // Sorting on the name column must follow the letter order of the selected language.
    proxy.sort(monitor_col::Name);
    QStringList shown;
    for (int r = 0; r < proxy.rowCount(); ++r)
        shown << proxy.index(r, monitor_col::Name).data().toString();
    EXPECT_EQ(shown, GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(Languages, MonitorTextOrder, ::testing::ValuesIn(test::TextOrderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SensorMonitorSort, TemperatureColumnOrdersByValue)
{
    MonitorLists l;
    l.add(1, QStringLiteral("a"), 1).RawValues[mtT] = 1000;
    l.add(2, QStringLiteral("b"), 1).RawValues[mtT] = 950;
    l.add(3, QStringLiteral("c"), 1).RawValues[mtT] = -250;
    SensorMonitorModel model(l.lists);
    SensorMonitorProxy proxy;
    proxy.setSourceModel(&model);
    proxy.sort(kTempCol);
    // Sorting is by value, not by text: -2,5, then 9,5, then 10.
    EXPECT_EQ(proxy.index(0, kTempCol).data().toString(), QStringLiteral("-2,5"));
    EXPECT_EQ(proxy.index(1, kTempCol).data().toString(), QStringLiteral("9,5"));
    EXPECT_EQ(proxy.index(2, kTempCol).data().toString(), QStringLiteral("10"));
    // Column 2 is the Id; in descending order the last-added sensor, Id 3, comes first.
    proxy.sort(2, Qt::DescendingOrder);
    EXPECT_EQ(proxy.index(0, 2).data().toString(), QStringLiteral("3"));
}

} // namespace
} // namespace cvx
