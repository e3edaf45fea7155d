// Graphs without windows: the loading rules as a table over real databases (the local
// file and PostgreSQL), saved definitions, the set-up dialog's rules, live points on
// virtual time, the colour rule, the per-column sampling, the distribution and closing
// a window while it fills.

#include "store_fixture.h"
#include "text_order_cases.h"
#include "store_test_support.h"

#include "acquisition/code_tables.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "platform/manual_time_service.h"
#include "shell/measure_types.h"
#include "store/measure_cipher.h"
#include "store/measure_scan.h"
#include "store/sql_query.h"
#include "ui/models/graph_definition.h"
#include "ui/models/graph_distribution.h"
#include "ui/models/graph_loader.h"
#include "ui/models/graph_series.h"
#include "ui/models/graph_setup.h"
#include "ui/models/graph_window_model.h"
#include "ui/models/progress.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>

#include <cmath>
#include <ctime>

namespace cvx::test {
namespace {

// All rows, the clock and the graph ranges in this file are placed relative to this moment.
const QDateTime Base(QDate(2026, 3, 2), QTime(8, 0));

// Plot x of a minute offset from Base; secs(5) is PlotSecondsOf(Base) + 300.
double secs(double minutes) { return PlotSecondsOf(Base) + minutes * 60.0; }

// One stored row: a minute offset from Base (fractions allowed), the raw value text, and a type
// and probe that default to temperature and probe 1.
struct Row {
    double minute;
    const char* value;
    int type = mtT;
    int probe = 1;
};

// Rows as the program stores them; with a password the values are enciphered by id.
void insertRows(const TestDatabase& db, const std::vector<Row>& rows, const QString& password = {},
                const std::set<size_t>& garbled = {})
{
    // All rows go in one transaction; a failing insert returns before the commit.
    auto c = db.open();
    ASSERT_TRUE(c->BeginTransaction());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        TpSQLCommand ins(c.get(), QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                                 "Measure_datetime) VALUES (:v, :p, :t, :d)"));
        ins.SetParam(QStringLiteral("v"), QString::fromLatin1(r.value));
        ins.SetParam(QStringLiteral("p"), r.probe);
        ins.SetParam(QStringLiteral("t"), r.type);
        // The offset becomes milliseconds, so minute 1.5 is stored at 08:01:30.
        ins.SetParam(QStringLiteral("d"), Base.addMSecs(qint64(r.minute * 60000.0)));
        ASSERT_TRUE(ins.Execute());
        if (!password.isEmpty()) {
            // The new row's id is read back as max(Measure_id), because the cipher is keyed by the
            // row's id, which only exists after the insert.
            const qint64 id = Scalar(*c, QStringLiteral("SELECT max(Measure_id) FROM Measure")).toLongLong();
            // Rows listed in garbled get a fixed text that EncipherMeasureValue did not produce
            // for them, so deciphering them fails.
            const QString stored = garbled.count(i) ? QStringLiteral("bm90IGEgY2lwaGVy")
                                                     : EncipherMeasureValue(password, id, QString::fromLatin1(r.value));
            TpSQLCommand up(c.get(), QStringLiteral("UPDATE Measure SET Measure_value=:v WHERE Measure_id=:id"));
            up.SetParam(QStringLiteral("v"), stored);
            up.SetParam(QStringLiteral("id"), id);
            ASSERT_TRUE(up.Execute());
        }
    }
    ASSERT_TRUE(c->Commit());
}

// Many minute rows at once, by the engine itself.
void insertMinuteSeries(const TestDatabase& db, int probe, int type, int count)
{
    // Value 2000 + i % 500 repeats every 500 minutes, so row 501 is drawn as 20.01. The literal
    // start time in both branches is Base's date and time.
    if (db.engine() == DbEngine::LocalFile)
        db.execOne(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < %1) "
                                  "SELECT CAST(2000 + i % 500 AS TEXT), %2, %3, "
                                  "strftime('%Y-%m-%d %H:%M:%S', '2026-03-02 08:00:00', '+' || i || ' minutes') FROM n")
                       .arg(count - 1)
                       .arg(probe)
                       .arg(type));
    else
        db.execOne(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) "
                                  "SELECT CAST(2000 + i % 500 AS TEXT), %2, %3, "
                                  "TIMESTAMP '2026-03-02 08:00:00' + i * INTERVAL '1 minute' "
                                  "FROM generate_series(0, %1) AS i")
                       .arg(count - 1)
                       .arg(probe)
                       .arg(type));
}

// Both ends are included: minutes(0, 5, …) gives six rows.
std::vector<Row> minutes(int from, int to, const char* value, int type = mtT)
{
    std::vector<Row> out;
    for (int m = from; m <= to; ++m)
        out.push_back({double(m), value, type});
    return out;
}

// a is taken by value, so the caller's vector is not changed.
std::vector<Row> concat(std::vector<Row> a, const std::vector<Row>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Marks a break in the expected points.
const double B = std::numeric_limits<double>::quiet_NaN();

// One row of the loading table: its rows and the load settings that apply to them.
struct LoadCase {
    std::string name;
    std::vector<Row> rows;
    int type = mtT;
    int step = 1;
    bool validity = false;
    double amp = 1;
    int shift = 0;
    bool enciphered = false;
    // Indices into rows whose stored text is made undecipherable.
    std::set<size_t> garbled;
    // Expected points: minute and value; value B is a break one second after the minute.
    std::vector<std::pair<double, double>> expected;
    // Prefixes, each of which must begin some logged line.
    std::vector<QString> logged;
};

std::vector<LoadCase> LoadCases()
{
    std::vector<LoadCase> cases;
    {
        // The oldest row and every tenth after it.
        LoadCase c;
        // Rows 0, 10, 20 and 30 hold 1000 (10.0) and the others 9900; with step 10 only the 10.0
        // rows are drawn, then the closing break after minute 30.
        c.name = "StepOfTen";
        for (int m = 0; m < 35; ++m)
            c.rows.push_back({double(m), m % 10 == 0 ? "1000" : "9900"});
        c.step = 10;
        c.expected = {{0, 10}, {10, 10}, {20, 10}, {30, 10}, {30, B}};
        cases.push_back(c);
    }
    {
        // An hour missing in minute data: a break after the last row before it.
        LoadCase c;
        c.name = "GapGivesBreak";
        // Minutes 0–5, then 65–67: sixty minutes missing, so a break follows minute 5 and another
        // closes the curve after 67.
        c.rows = concat(minutes(0, 5, "2000"), minutes(65, 67, "2100"));
        c.expected = {{0, 20}, {1, 20}, {2, 20}, {3, 20}, {4, 20}, {5, 20}, {5, B}, {65, 21}, {66, 21}, {67, 21}, {67, B}};
        cases.push_back(c);
    }
    {
        // Only a closing break where the intervals stay even.
        LoadCase c;
        c.name = "EvenIntervalsOnlyClosingBreak";
        // Stored values are hundredths, negative ones too: -512 is drawn as -5.12.
        c.rows = minutes(0, 4, "-512");
        c.expected = {{0, -5.12}, {1, -5.12}, {2, -5.12}, {3, -5.12}, {4, -5.12}, {4, B}};
        cases.push_back(c);
    }
    {
        // A temperature 20 degrees away from the running mean is left out and logged.
        LoadCase c;
        c.name = "ValidityCheckRejectsTemperatureJump";
        // 4000 (40.0) is left out; 2010 next to the 20.0 mean is kept as 20.1.
        c.rows = {{0, "2000"}, {1, "2000"}, {2, "4000"}, {3, "2010"}};
        c.validity = true;
        c.expected = {{0, 20}, {1, 20}, {3, 20.1}, {3, B}};
        c.logged = {QString::fromUtf8("Hibás adat, a grafikonon nem jelenik meg. Azonosító: ")};
        cases.push_back(c);
    }
    {
        // The same jump in humidity is drawn.
        LoadCase c;
        c.name = "ValidityCheckKeepsHumidityJump";
        c.type = mtH;
        c.rows = {{0, "200", mtH}, {1, "200", mtH}, {2, "400", mtH}, {3, "201", mtH}};
        c.validity = true;
        c.expected = {{0, 20}, {1, 20}, {2, 40}, {3, 20.1}, {3, B}};
        cases.push_back(c);
    }
    {
        // Without the check the temperature jump is drawn too.
        LoadCase c;
        c.name = "NoValidityCheckDrawsJump";
        c.rows = {{0, "2000"}, {1, "2000"}, {2, "4000"}};
        c.expected = {{0, 20}, {1, 20}, {2, 40}, {2, B}};
        cases.push_back(c);
    }
    {
        // GraphAmp and GraphShift apply to the drawn value, the factor first.
        LoadCase c;
        c.name = "FactorAmpAndShift";
        // Worked: 2345 → 23.45 × 2 + 3 = 49.9, and -100 → -1 × 2 + 3 = 1.
        c.rows = {{0, "2345"}, {1, "-100"}};
        c.amp = 2;
        c.shift = 3;
        c.expected = {{0, 49.9}, {1, 1}, {1, B}};
        cases.push_back(c);
    }
    {
        // Padded values are right-trimmed; a value that is no integer is skipped and logged.
        LoadCase c;
        c.name = "PaddedAndBadValues";
        // Trailing spaces go and 2000 is drawn as 20; "12a" and "20.5" are skipped, and each log
        // line carries its row's date and time.
        c.rows = {{0, "2000   "}, {1, "12a"}, {2, "20.5"}, {3, "2100"}};
        c.expected = {{0, 20}, {3, 21}, {3, B}};
        c.logged = {QStringLiteral("A következő dátumú rekord értelmezhetetlen adatot tartalmaz: 2026.03.02. 08:01:00"),
                    QStringLiteral("A következő dátumú rekord értelmezhetetlen adatot tartalmaz: 2026.03.02. 08:02:00")};
        cases.push_back(c);
    }
    {
        // Enciphered values are deciphered; one that cannot be is skipped.
        LoadCase c;
        c.name = "EncipheredWithOneUndecipherable";
        c.rows = {{0, "2000"}, {1, "2050"}, {2, "2100"}, {3, "2150"}};
        c.enciphered = true;
        // Index 2, the 2100 row, is stored garbled and is missing from the expected points.
        c.garbled = {2};
        c.expected = {{0, 20}, {1, 20.5}, {3, 21.5}, {3, B}};
        cases.push_back(c);
    }
    {
        // Fewer than two rows: the channel stays empty.
        LoadCase c;
        c.name = "SingleRowStaysEmpty";
        c.rows = {{0, "2000"}};
        // No points at all, not even a closing break.
        c.expected = {};
        cases.push_back(c);
    }
    {
        // Two rows at the same moment: the second is not drawn.
        LoadCase c;
        c.name = "SameMomentOnce";
        // The second 08:00 row (2200) is dropped; the 08:01 row is drawn.
        c.rows = {{0, "2000"}, {0, "2200"}, {1, "2100"}};
        c.expected = {{0, 20}, {1, 21}, {1, B}};
        cases.push_back(c);
    }
    return cases;
}

// Each test gets an engine and a case together.
class GraphLoadTest : public StoreTest, public ::testing::WithParamInterface<std::tuple<DbEngine, LoadCase>> {};

TEST_P(GraphLoadTest, PlotsWhatTheRulesSay)
{
    const DbEngine engine = std::get<0>(GetParam());
    const LoadCase lc = std::get<1>(GetParam());
    CVX_REQUIRE_ENGINE(engine);
    TestDatabase db(engine);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    // The password is used both to encipher the rows and to decipher them in the loader.
    const QString password = lc.enciphered ? QStringLiteral("jelszó") : QString();
    insertRows(db, lc.rows, password, lc.garbled);
    auto c = db.open();

    GraphLoadParams p;
    p.sensorId = 1;
    p.measureType = lc.type;
    p.channelName = QStringLiteral("Rack 1 hőmérséklet");
    // A minute before Base to a day after, so every table row lies inside the range.
    p.from = Base.addSecs(-60);
    p.to = Base.addSecs(24 * 3600);
    p.step = lc.step;
    p.amp = lc.amp;
    p.shift = lc.shift;
    p.validityCheck = lc.validity;
    p.dbPassword = password;
    std::atomic<bool> stop{false};
    std::vector<GraphPoint> got;
    QStringList lines;
    // Points and log lines are gathered across every block the loader delivers.
    const GraphLoadResult r = LoadGraphChannel(*c, p, stop, [&](std::vector<GraphPoint>&& pts, QStringList&& ls, int) {
        got.insert(got.end(), pts.begin(), pts.end());
        lines += ls;
    });
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    // On a count mismatch the log lines are printed to help find the cause.
    ASSERT_EQ(got.size(), lc.expected.size()) << lines.join(QLatin1Char('\n')).toStdString();
    for (size_t i = 0; i < got.size(); ++i) {
        const auto& [minute, value] = lc.expected[i];
        // A break is expected one second after its minute.
        if (std::isnan(value)) {
            EXPECT_TRUE(std::isnan(got[i].y)) << "point " << i;
            EXPECT_DOUBLE_EQ(got[i].x, secs(minute) + 1.0) << "point " << i;
        } else {
            EXPECT_DOUBLE_EQ(got[i].x, secs(minute)) << "point " << i;
            EXPECT_NEAR(got[i].y, value, 1e-9) << "point " << i;
        }
    }
    for (const QString& l : lc.logged)
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& x) { return x.startsWith(l); }))
            << l.toStdString() << " not in " << lines.join(QLatin1Char('\n')).toStdString();
    // With points, the last log line is the channel's summary.
    if (!lc.expected.empty()) {
        // The summary line with count, minimum and maximum.
        EXPECT_TRUE(lines.last().startsWith(QStringLiteral("Rack 1 hőmérséklet: "))) << lines.last().toStdString();
        EXPECT_TRUE(lines.last().contains(QStringLiteral(" adatpont. Min.: ")));
    }
}

// The engine's name and the case's name joined by an underscore, for example …_StepOfTen.
std::string LoadCaseName(const ::testing::TestParamInfo<std::tuple<DbEngine, LoadCase>>& info)
{
    return std::string(EngineName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

// Two engines times eleven cases gives 22 tests.
INSTANTIATE_TEST_SUITE_P(Cases, GraphLoadTest,
                         ::testing::Combine(::testing::Values(DbEngine::LocalFile, DbEngine::PostgreSql),
                                            ::testing::ValuesIn(LoadCases())),
                         LoadCaseName);

class GraphEngineTest : public EngineTest {};

TEST_P(GraphEngineTest, RejectedTemperatureIsLoggedWithItsId)
{
    CVX_REQUIRE_ENGINE(engine());
    TestDatabase db(engine());
    ASSERT_TRUE(db.ok());
    BuildFresh(db);
    insertRows(db, {{0, "2000"}, {1, "2000"}, {2, "4000"}, {3, "2010"}});
    auto c = db.open();
    // The rejected row is found by its stored value, so the log line can be checked for its exact
    // id.
    const qint64 jumpId = Scalar(*c, QStringLiteral("SELECT Measure_id FROM Measure WHERE Measure_value='4000'")).toLongLong();
    ASSERT_GT(jumpId, 0);
    GraphLoadParams p;
    p.sensorId = 1;
    p.measureType = mtT;
    p.from = Base.addSecs(-60);
    p.to = Base.addSecs(3600);
    p.validityCheck = true;
    std::atomic<bool> stop{false};
    QStringList lines;
    LoadGraphChannel(*c, p, stop, [&](std::vector<GraphPoint>&&, QStringList&& ls, int) { lines += ls; });
    EXPECT_TRUE(lines.contains(QString::fromUtf8("Hibás adat, a grafikonon nem jelenik meg. Azonosító: %1").arg(jumpId)))
        << lines.join(QLatin1Char('\n')).toStdString();
}

TEST_P(GraphEngineTest, RowsCrossingBlockBoundariesAreAllPlotted)
{
    CVX_REQUIRE_ENGINE(engine());
    TestDatabase db(engine());
    ASSERT_TRUE(db.ok());
    BuildFresh(db);
    // Two full blocks and 17 rows more, so the loader delivers three blocks.
    const int n = 2 * GraphBlockRows + 17;
    insertMinuteSeries(db, 1, mtT, n);
    auto c = db.open();
    GraphLoadParams p;
    p.sensorId = 1;
    p.measureType = mtT;
    p.from = Base;
    p.to = Base.addDays(365);
    std::atomic<bool> stop{false};
    std::vector<GraphPoint> got;
    int blocks = 0;
    int lastPermille = -1;
    LoadGraphChannel(*c, p, stop, [&](std::vector<GraphPoint>&& pts, QStringList&&, int permille) {
        // Progress in permille must rise with every block and end at 1000.
        EXPECT_GT(permille, lastPermille);
        lastPermille = permille;
        ++blocks;
        got.insert(got.end(), pts.begin(), pts.end());
    });
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(lastPermille, 1000);
    // Each row appears once across the block boundaries, in order, and then the closing break.
    ASSERT_EQ(got.size(), size_t(n) + 1); // every row and the closing break
    for (int i = 0; i < n; ++i) {
        ASSERT_DOUBLE_EQ(got[size_t(i)].x, secs(i)) << i;
        ASSERT_NEAR(got[size_t(i)].y, (2000 + i % 500) / 100.0, 1e-9) << i;
    }
    EXPECT_TRUE(std::isnan(got.back().y));
}

class GraphSetupTextOrder : public ::testing::TestWithParam<TextOrderCase> {};

TEST_P(GraphSetupTextOrder, SensorNamesSortByTheLettersOfTheInterfaceLanguage)
{
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok());
    BuildFresh(db);
    auto c = db.open();
    InterfaceLanguage language(GetParam().languageId);
    ASSERT_TRUE(language.selected());
    std::vector<GraphSetupModel::SensorEntry> sensors;
    int id = 1;
    // Ids are given in the order of TextOrderNames, so the shown order comes only from the model's
    // sorting.
    for (const QString& name : TextOrderNames())
        sensors.push_back({id++, name});
    GraphSetupModel m(*c, sensors, 1, [] { return QDateTime(QDate(2026, 12, 13), QTime(12, 0)); });
    QStringList shown;
    for (const GraphCheckItem& i : m.Items(GraphSetupModel::List::Sensors))
        shown << i.text;
    EXPECT_EQ(shown, GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(Languages, GraphSetupTextOrder, ::testing::ValuesIn(TextOrderCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Saved definitions: new, stored with an apostrophe in the name, read back, deleted.
TEST_P(GraphEngineTest, DefinitionRoundTrip)
{
    CVX_REQUIRE_ENGINE(engine());
    TestDatabase db(engine());
    ASSERT_TRUE(db.ok());
    BuildFresh(db);
    insertRows(db, minutes(0, 2, "2000"));
    auto c = db.open();
    const QDateTime now = Base.addSecs(3600);
    // Three saved graphs already counted, so the default name ends in 3.
    GraphSetupModel m(*c, {{1, QStringLiteral("Rack 1")}, {2, QStringLiteral("Hűtő 2")}}, 3, [&] { return now; });
    // The first and last stored rows are at minutes 0 and 2.
    EXPECT_EQ(m.FirstStored(), Base);
    EXPECT_EQ(m.LastStored(), Base.addSecs(120));
    EXPECT_EQ(m.name, QStringLiteral("Grafikon3"));
    // The default start is 16 hours before the last stored row.
    EXPECT_EQ(m.start, Base.addSecs(120 - 16 * 3600));
    EXPECT_TRUE(m.Saved().empty());

    ASSERT_TRUE(m.New());
    ASSERT_EQ(m.Saved().size(), 1u);
    EXPECT_EQ(m.Saved()[0].Nev, QStringLiteral("Új grafikon"));
    EXPECT_EQ(m.Selected(), 0);

    // The name holds an apostrophe and a semicolon; it must be stored as text and read back
    // verbatim, with the Measure table untouched.
    m.name = QStringLiteral("O'Brien szerverterme; DROP TABLE Measure");
    m.start = Base;
    m.SetGrowing(false);
    m.end = Base.addSecs(7200);
    m.step = 5;
    // UncheckAll keeps the given index checked, so one sensor stays.
    m.UncheckAll(GraphSetupModel::List::Sensors, 0);
    m.UncheckAll(GraphSetupModel::List::Types, 0);
    // Type item 0 stays checked and item 1 is added: two types.
    m.SetChecked(GraphSetupModel::List::Types, 1, true);
    ASSERT_TRUE(m.Save());
    ASSERT_EQ(m.Saved().size(), 1u);
    const TGraphProperties d = m.Saved()[0];
    EXPECT_EQ(d.Nev, QStringLiteral("O'Brien szerverterme; DROP TABLE Measure"));
    EXPECT_EQ(d.KezdoDatum, Base);
    EXPECT_EQ(d.VegDatum, Base.addSecs(7200));
    EXPECT_EQ(d.Lepeskoz, 5);
    EXPECT_FALSE(d.BovuloGrafikon);
    EXPECT_EQ(d.SensorIds(), QList<int>{m.Items(GraphSetupModel::List::Sensors)[0].id});
    EXPECT_EQ(d.MeasureTypes().size(), 2);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Measure")).toInt(), 3);

    // Axes and colours as the graph window stores them.
    TGraphProperties withAxes = d;
    withAxes.MinX = 46083.25;
    withAxes.SpanX = 0.5;
    withAxes.MinY = -3.5;
    withAxes.SpanY = 40;
    // Colours are written as eight hex digits each, joined by commas.
    withAxes.ChannelColors = ColorCommaText({0x0000FF, 0xA0B0C0});
    ASSERT_TRUE(StoreGraphDefinition(*c, withAxes));
    std::vector<TGraphProperties> all;
    ASSERT_TRUE(LoadGraphDefinitions(*c, &all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_DOUBLE_EQ(all[0].MinX, 46083.25);
    EXPECT_DOUBLE_EQ(all[0].SpanY, 40);
    EXPECT_EQ(all[0].Colors(), (QList<quint32>{0x0000FF, 0xA0B0C0}));
    EXPECT_EQ(all[0].ChannelColors, QStringLiteral("000000FF,00A0B0C0"));

    // Another one, then the first deleted.
    ASSERT_TRUE(m.New());
    ASSERT_EQ(m.Saved().size(), 2u);
    // ReloadSaved selects the definition with the given id, so Delete removes the first one.
    m.ReloadSaved(d.ID);
    ASSERT_EQ(m.Saved()[size_t(m.Selected())].ID, d.ID);
    ASSERT_TRUE(m.Delete());
    ASSERT_EQ(m.Saved().size(), 1u);
    EXPECT_EQ(m.Saved()[0].Nev, QStringLiteral("Új grafikon"));
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM grafikonok WHERE ID = %1").arg(d.ID)).toInt(), 0);
}

TEST_P(GraphEngineTest, RecountDividesByTheStep)
{
    CVX_REQUIRE_ENGINE(engine());
    TestDatabase db(engine());
    ASSERT_TRUE(db.ok());
    BuildFresh(db);
    // 30 temperature rows and 10 humidity rows in the hour.
    insertRows(db, concat(minutes(0, 29, "2000"), minutes(0, 9, "500", mtH)));
    auto c = db.open();
    GraphSetupModel m(*c, {{1, QStringLiteral("Rack 1")}}, 0, [] { return Base.addSecs(3600); });
    m.start = Base;
    m.SetGrowing(false);
    m.end = Base.addSecs(3600);
    m.step = 4;
    ASSERT_TRUE(m.Recount());
    // 40 rows of both types divided by step 4 gives 10.
    EXPECT_EQ(m.RowCount(), 40 / 4);
    // A recount stays disabled until the selection changes; unchecking types makes it available
    // again.
    EXPECT_FALSE(m.RecountEnabled());
    m.UncheckAll(GraphSetupModel::List::Types, 0);
    EXPECT_TRUE(m.RecountEnabled());
    int typeIndex = -1;
    for (size_t i = 0; i < m.Items(GraphSetupModel::List::Types).size(); ++i)
        if (m.Items(GraphSetupModel::List::Types)[i].id == mtH)
            typeIndex = int(i);
    m.CheckAll(GraphSetupModel::List::Types);
    m.UncheckAll(GraphSetupModel::List::Types, typeIndex);
    ASSERT_TRUE(m.Recount());
    // Humidity alone: 10 / 4 gives 2 by integer division.
    EXPECT_EQ(m.RowCount(), 10 / 4);
}

// The fast read returns each row as stored: values with their padding, backslashes and
// tabs, a null value as empty text, times in local time across a change to summer time
// (fractions as the engine writes them), only the asked sensor and type, oldest first;
// a reader that stops early leaves the connection usable.
TEST_P(GraphEngineTest, ScanReturnsStoredTextAndLocalTimes)
{
    CVX_REQUIRE_ENGINE(engine());
    // Sets the process time zone for this test and restores the previous value, or unsets it, on
    // leaving; tzset makes the C library read the change.
    struct Zone {
        QByteArray saved = qgetenv("TZ");
        Zone() { qputenv("TZ", "Europe/Budapest"), tzset(); }
        ~Zone() { saved.isNull() ? qunsetenv("TZ") : qputenv("TZ", saved), tzset(); }
    } zone;
    TestDatabase db(engine());
    ASSERT_TRUE(db.ok());
    BuildFresh(db);
    // The engines name the character function differently: char on the local file, chr on
    // PostgreSQL.
    const QString tab = engine() == DbEngine::LocalFile ? QStringLiteral("char(9)") : QStringLiteral("chr(9)");
    const QString insert = QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, "
                                          "Measure_datetime) VALUES (%1, %2, %3, '%4')");
    // On 29 March 2026 Budapest moves from UTC+1 to UTC+2, so 01:59 is 00:59 UTC and 03:00 is
    // 01:00 UTC.
    db.execOne(insert.arg(QStringLiteral("'2000   '")).arg(1).arg(mtT).arg(QStringLiteral("2026-03-29 01:59:00")));
    db.execOne(insert.arg(QStringLiteral("NULL")).arg(1).arg(mtT).arg(QStringLiteral("2026-03-29 03:00:00")));
    db.execOne(insert.arg(QStringLiteral("'x\\N' || %1 || 'y'").arg(tab)).arg(1).arg(mtT)
                   .arg(QStringLiteral("2026-03-29 03:01:00.5")));
    db.execOne(insert.arg(QStringLiteral("'1'")).arg(1).arg(mtT).arg(QStringLiteral("2026-03-28 12:00:00")));
    // These three rows fall outside the scan: another probe, another type, and one second past the
    // range's end.
    db.execOne(insert.arg(QStringLiteral("'9'")).arg(2).arg(mtT).arg(QStringLiteral("2026-03-29 02:00:00")));
    db.execOne(insert.arg(QStringLiteral("'9'")).arg(1).arg(mtH).arg(QStringLiteral("2026-03-29 02:00:00")));
    db.execOne(insert.arg(QStringLiteral("'9'")).arg(1).arg(mtT).arg(QStringLiteral("2026-03-30 00:00:01")));
    auto c = db.open();
    const QDateTime from(QDate(2026, 3, 28), QTime(0, 0)), to(QDate(2026, 3, 30), QTime(0, 0));
    struct Got {
        QByteArray value;
        qint64 msecs;
    };
    std::vector<Got> got;
    QString error;
    ASSERT_TRUE(ScanMeasureRange(*c, 1, mtT, from, to,
                                 [&](const MeasureScanRow& r) {
                                     EXPECT_GT(r.id, 0);
                                     got.push_back({r.value.toByteArray(), r.msecs});
                                     return true;
                                 },
                                 &error))
        << error.toStdString();
    const auto utc = [](int day, int h, int mi, int ms = 0) {
        return QDateTime(QDate(2026, 3, day), QTime(h, mi, 0, ms), Qt::UTC).toMSecsSinceEpoch();
    };
    const std::vector<std::pair<QByteArray, qint64>> expected = {
        {"1", utc(28, 11, 0)}, {"2000   ", utc(29, 0, 59)}, {"", utc(29, 1, 0)}, {"x\\N\ty", utc(29, 1, 1, 500)}};
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].value, expected[i].first) << i;
        EXPECT_EQ(got[i].msecs, expected[i].second) << i;
    }

    int seen = 0;
    // The reader asks to stop after its second row; the scan still reports success.
    EXPECT_TRUE(ScanMeasureRange(*c, 1, mtT, from, to, [&](const MeasureScanRow&) { return ++seen < 2; }, &error))
        << error.toStdString();
    EXPECT_EQ(seen, 2);
    // The count query runs on the same connection, showing it still works after an early stop.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Measure")).toInt(), 7);
}

CVX_BOTH_ENGINES(GraphEngineTest);

// ------------------------------------------------------------------ set-up rules

class GraphSetupTest : public StoreTest {};

TEST_F(GraphSetupTest, ListsNeverBecomeEmpty)
{
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    auto c = db.open();
    GraphSetupModel m(*c, {{2, QStringLiteral("B")}, {1, QStringLiteral("A")}}, 0, [] { return Base; });
    using L = GraphSetupModel::List;
    // Sensors are passed as B then A; the list shows A first.
    ASSERT_EQ(m.Items(L::Sensors).size(), 2u);
    EXPECT_EQ(m.Items(L::Sensors)[0].text, QStringLiteral("A"));
    EXPECT_EQ(m.Items(L::Types).size(), size_t(MeasureTypeCount));
    EXPECT_TRUE(m.CanOpen());
    EXPECT_TRUE(m.SetChecked(L::Sensors, 0, false));
    // The last checked sensor cannot be unchecked; the call returns false and the item stays
    // checked.
    EXPECT_FALSE(m.SetChecked(L::Sensors, 1, false)); // the last one stays
    EXPECT_TRUE(m.Items(L::Sensors)[1].checked);
    // UncheckAll leaves only index 7 checked; with -1 the first item is kept.
    m.UncheckAll(L::Types, 7);
    EXPECT_EQ(m.CheckedIds(L::Types), QList<int>{m.Items(L::Types)[7].id});
    EXPECT_FALSE(m.SetChecked(L::Types, 7, false));
    m.UncheckAll(L::Types, -1);
    EXPECT_EQ(m.CheckedIds(L::Types), QList<int>{m.Items(L::Types)[0].id});
    m.CheckAll(L::Types);
    EXPECT_EQ(m.CheckedIds(L::Types).size(), MeasureTypeCount);
    EXPECT_TRUE(m.CanOpen());
    ASSERT_TRUE(m.Result().has_value());
    // A result built from the set-up shows markers.
    EXPECT_TRUE(m.Result()->MarkersShown);
}

TEST_F(GraphSetupTest, DefinitionWithoutSensorsOrTypesCannotOpen)
{
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    auto c = db.open();
    // The three definitions: no sensors, no types, and both given; their names begin a, b and c.
    db.exec(QStringLiteral("INSERT INTO Grafikonok (Nev, Szenzorok, Merestipusok) VALUES ('a üres', '', '1,2');"
                           "INSERT INTO Grafikonok (Nev, Szenzorok, Merestipusok) VALUES ('b típus nélkül', '1', '');"
                           "INSERT INTO Grafikonok (Nev, Szenzorok, Merestipusok) VALUES ('c jó', '1', '1')"));
    GraphSetupModel m(*c, {{1, QStringLiteral("Rack 1")}}, 0, [] { return Base; });
    ASSERT_EQ(m.Saved().size(), 3u);
    m.Select(0);
    // A definition without sensors or types cannot open and gives no result.
    EXPECT_FALSE(m.CanOpen());
    EXPECT_FALSE(m.Result().has_value());
    m.Select(1);
    EXPECT_FALSE(m.CanOpen());
    m.Select(2);
    EXPECT_TRUE(m.CanOpen());
    ASSERT_TRUE(m.Result().has_value());
    EXPECT_EQ(m.Result()->Szenzorok, QStringLiteral("1"));
    EXPECT_EQ(m.Result()->Merestipusok, QStringLiteral("1"));
}

TEST_F(GraphSetupTest, GrowingGraphEndsNow)
{
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    auto c = db.open();
    QDateTime now = Base;
    GraphSetupModel m(*c, {{1, QStringLiteral("Rack 1")}}, 0, [&] { return now; });
    m.SetGrowing(false);
    EXPECT_TRUE(m.EndVisible());
    m.end = Base.addDays(-1);
    EXPECT_EQ(m.Result()->VegDatum, Base.addDays(-1));
    now = Base.addSecs(90);
    // Turning growing on sets the end to the clock's current value and hides the end field.
    m.SetGrowing(true);
    EXPECT_FALSE(m.EndVisible());
    EXPECT_EQ(m.end, now);
    EXPECT_TRUE(m.Result()->BovuloGrafikon);
    EXPECT_EQ(m.Result()->VegDatum, now);
}

// ------------------------------------------------------------------ window model

class GraphModelTest : public StoreTest {
protected:
    GraphModelTest()
    {
        // Sensor 1 carries temperature and humidity; sensor 2 is a relay panel.
        addSensor(1, QStringLiteral("Szerverterem"), stTempHumidity);
        addSensor(2, QStringLiteral("Relépanel"), stRelayPanel);
    }
    TProbe& addSensor(int id, const QString& name, int type)
    {
        auto s = std::make_unique<TProbe>();
        s->Id = id;
        s->Name = name;
        s->SensorType = type;
        probes.Sensors.push_back(std::move(s));
        return *probes.Sensors.back();
    }
    GraphWindowModel::Environment env(TpSQLConnection* c)
    {
        GraphWindowModel::Environment e;
        e.probes = &probes;
        e.mainConnection = c;
        e.time = &time;
        // Without a connection the model has no database, so its channels and live points can be
        // tested alone.
        e.dbConnected = c != nullptr;
        e.random = [] { return GraphColorRandomLow; };
        return e;
    }
    ProbeLists probes;
    ManualTimeService time{Base};
};

TEST_F(GraphModelTest, ChannelsPerSensorAndCarriedType)
{
    TGraphProperties def = TGraphProperties::New(Base);
    def.Szenzorok = QStringLiteral("1,99,2");
    def.Merestipusok = QStringLiteral("1,2,5");
    GraphWindowModel m(def, env(nullptr));
    ASSERT_EQ(m.Channels().size(), 3u); // 99 is no sensor; the relay panel carries only relay state
    EXPECT_EQ(m.Channels()[0].name, QStringLiteral("Szerverterem hőmérséklet"));
    EXPECT_EQ(m.Channels()[1].name, QStringLiteral("Szerverterem páratartalom"));
    EXPECT_EQ(m.Channels()[2].name, QStringLiteral("Relépanel reléállapot"));
    EXPECT_FALSE(m.Channels()[0].stepped);
    EXPECT_TRUE(m.Channels()[2].stepped);
    // FindChannel gives the channel's index, or -1 when the sensor has no channel of that type.
    EXPECT_EQ(m.FindChannel(1, mtH), 1);
    EXPECT_EQ(m.FindChannel(2, mtT), -1);
}

struct ColorCase {
    const char* name;
    // Colours are in BGR order; expected is what GraphColorAwayFrom must return.
    quint32 color, background, random, expected;
};

class GraphColorRuleTest : public ::testing::TestWithParam<ColorCase> {};

TEST_P(GraphColorRuleTest, MovesOnlyColoursNearTheBackground)
{
    const ColorCase c = GetParam();
    EXPECT_EQ(GraphColorAwayFrom(c.color, c.background, c.random), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphColorRuleTest,
    ::testing::Values(
        // Red (BGR 0000FF) on black is 255 away: moved.
        ColorCase{"RedOnBlackMoved", 0x0000FF, 0x000000, 0xA0A0A0, (0x0000FF + 0xA0A0A0) & 0xFFFFFF},
        // Blue (FF0000) on black is far enough.
        ColorCase{"BlueOnBlackKept", 0xFF0000, 0x000000, 0xA0A0A0, 0xFF0000},
        // Exactly 8000000 away stays.
        ColorCase{"ExactlyTheDistanceKept", 8000000, 0x000000, 0xB0B0B0, 8000000},
        ColorCase{"OneBelowTheDistanceMoved", 7999999, 0x000000, 0xB0B0B0, (7999999 + 0xB0B0B0) & 0xFFFFFF},
        // Blue on white is 65535 away: moved and XORed with white.
        ColorCase{"BlueOnWhiteMovedAndXored", 0xFF0000, 0xFFFFFF, 0xA0A0A0, ((0xFF0000 + 0xA0A0A0) ^ 0xFFFFFF) & 0xFFFFFF},
        // Red on white is far enough.
        ColorCase{"RedOnWhiteKept", 0x0000FF, 0xFFFFFF, 0xA0A0A0, 0x0000FF}),
    [](const ::testing::TestParamInfo<ColorCase>& info) { return std::string(info.param.name); });

TEST_F(GraphModelTest, SavedColoursFirstThenAutomaticOnes)
{
    TGraphProperties def = TGraphProperties::New(Base);
    def.Szenzorok = QStringLiteral("1");
    def.Merestipusok = QStringLiteral("1,2,18");
    def.ChannelColors = QStringLiteral("00123456");
    GraphWindowModel m(def, env(nullptr));
    ASSERT_EQ(m.Channels().size(), 3u);
    // The one saved colour goes to the first channel; the other two get automatic colours 1 and 2,
    // moved away from a black background.
    EXPECT_EQ(m.Channels()[0].color, 0x123456u);
    EXPECT_EQ(m.Channels()[1].color, GraphColorAwayFrom(AutomaticGraphColor(1), 0, GraphColorRandomLow));
    EXPECT_EQ(m.Channels()[2].color, GraphColorAwayFrom(AutomaticGraphColor(2), 0, GraphColorRandomLow));
}

TEST_F(GraphModelTest, GrowingGraphBreaksAfterThreePollIntervalsOfSilence)
{
    TGraphProperties def = TGraphProperties::New(Base);
    def.Szenzorok = QStringLiteral("1");
    def.Merestipusok = QStringLiteral("1");
    GraphWindowModel m(def, env(nullptr));
    m.Start();
    ASSERT_TRUE(m.Loaded());
    TProbe& s = *probes.Sensors[0];
    s.Values.fill(NoValue);
    s.GraphAmp = 1;
    s.GraphShift = 0;
    const GraphSeries& series = m.Channels()[0].series;
    // Four points ten seconds apart, with a ten-second poll interval.
    for (int i = 0; i < 4; ++i) {
        s.Values[mtT] = 20 + i;
        m.SensorNotified(s, 10000, true);
        time.advance(10000);
    }
    ASSERT_EQ(series.Size(), 4u);
    // 30 s of silence is not yet a gap ...
    time.advance(20000);
    s.Values[mtT] = 24;
    m.SensorNotified(s, 10000, true);
    ASSERT_EQ(series.Size(), 5u);
    EXPECT_FALSE(series.LastIsBreak());
    // ... 31 s is.
    time.advance(31000);
    s.Values[mtT] = 25;
    m.SensorNotified(s, 10000, true);
    ASSERT_EQ(series.Size(), 7u);
    EXPECT_TRUE(series.IsBreak(5));
    EXPECT_DOUBLE_EQ(series.X(5), series.X(4) + 1.0);
    EXPECT_DOUBLE_EQ(series.Y(6), 25);
    EXPECT_DOUBLE_EQ(series.X(6), PlotSecondsOf(time.localNow()));
    // The new segment goes on.
    time.advance(10000);
    s.Values[mtT] = 26;
    m.SensorNotified(s, 10000, true);
    ASSERT_EQ(series.Size(), 8u);
    EXPECT_FALSE(series.LastIsBreak());
}

TEST_F(GraphModelTest, LivePointsNeedALoadedGrowingGraphAndAKnownChannel)
{
    TGraphProperties def = TGraphProperties::New(Base);
    def.Szenzorok = QStringLiteral("1");
    def.Merestipusok = QStringLiteral("1");
    TProbe& s = *probes.Sensors[0];
    s.Values.fill(NoValue);
    s.Values[mtT] = 21;
    s.Values[mtH] = 40; // no channel for humidity
    // Amp and shift apply to live points as well: 21 × 2 + 1 = 43.
    s.GraphAmp = 2;
    s.GraphShift = 1;
    GraphWindowModel m(def, env(nullptr));
    // Before Start the model is not loaded, and the value is ignored.
    m.SensorNotified(s, 10000, true); // not loaded yet
    EXPECT_TRUE(m.Channels()[0].series.Empty());
    m.Start();
    m.SensorNotified(s, 10000, true);
    ASSERT_EQ(m.Channels()[0].series.Size(), 1u);
    EXPECT_DOUBLE_EQ(m.Channels()[0].series.Y(0), 43);
    m.AppendLivePoint(5, 10000, true, 1, 0, 1); // no such channel
    TGraphProperties fixed = def;
    // A fixed, non-growing graph takes no live points.
    fixed.BovuloGrafikon = false;
    GraphWindowModel st(fixed, env(nullptr));
    st.Start();
    st.SensorNotified(s, 10000, true);
    EXPECT_TRUE(st.Channels()[0].series.Empty());
}

TEST_F(GraphModelTest, MovingGraphFollowsNewPoints)
{
    TGraphProperties def = TGraphProperties::New(Base);
    def.Szenzorok = QStringLiteral("1");
    def.Merestipusok = QStringLiteral("1");
    GraphWindowModel m(def, env(nullptr));
    m.Start();
    EXPECT_TRUE(m.Tracking());
    // A window 600 s wide ending at Base.
    m.SetRanges({PlotSecondsOf(Base) - 600, PlotSecondsOf(Base)}, {0, 30});
    time.advance(5000);
    m.AppendLivePoint(0, 10000, true, 1, 0, 20);
    // Tracking moves the window's end to the new point five seconds on and keeps its width of 600
    // s.
    EXPECT_DOUBLE_EQ(m.XRange().hi, PlotSecondsOf(Base) + 5);
    EXPECT_DOUBLE_EQ(m.XRange().hi - m.XRange().lo, 600);
    m.SetTracking(false);
    time.advance(5000);
    m.AppendLivePoint(0, 10000, true, 1, 0, 20);
    // With tracking off, the window stays where it was.
    EXPECT_DOUBLE_EQ(m.XRange().hi, PlotSecondsOf(Base) + 5);
}

// Loading through the window model: finishing fits the axes, or keeps saved ones.
TEST_F(GraphModelTest, LoadsEveryChannelAndFinishes)
{
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    insertRows(db, concat(minutes(0, 9, "2000"), minutes(0, 9, "4500", mtH)));
    auto c = db.open();
    TGraphProperties def = TGraphProperties::New(Base);
    def.KezdoDatum = Base;
    def.VegDatum = Base.addSecs(3600);
    def.BovuloGrafikon = false;
    def.Szenzorok = QStringLiteral("1");
    def.Merestipusok = QStringLiteral("1,2");
    ProgressModel progress(time);
    GraphWindowModel m(def, env(c.get()));
    m.SetProgress(&progress);
    QSignalSpy done(&m, &GraphWindowModel::finished);
    // The modal flag is set while loading and restored afterwards.
    const bool modalBefore = shellState().ModalOpen;
    m.Start();
    EXPECT_TRUE(m.Loading());
    EXPECT_TRUE(shellState().ModalOpen);
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(shellState().ModalOpen, modalBefore);
    EXPECT_FALSE(m.Loading());
    EXPECT_TRUE(m.Loaded());
    // Ten rows plus the closing break for each channel.
    EXPECT_EQ(m.Channels()[0].series.Size(), 11u);
    EXPECT_EQ(m.Channels()[1].series.Size(), 11u);
    // The axes fit the data: x from minute 0 to minute 9, y around 20 and 45.
    EXPECT_DOUBLE_EQ(m.XRange().lo, secs(0));
    EXPECT_DOUBLE_EQ(m.XRange().hi, secs(9));
    EXPECT_LT(m.YRange().lo, 20);
    EXPECT_GT(m.YRange().hi, 45);
    EXPECT_EQ(GraphWindowModel::WorkerConnectionsOpen(), 0);
    EXPECT_TRUE(m.MemoryText().startsWith(QStringLiteral("A grafikon memóriafoglalása össz.: 0,0 MB")))
        << m.MemoryText().toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Lekérdezés összideje: ")));

    // The state saved, then the same definition opened again keeps the saved axes.
    m.SetRanges({secs(2), secs(5)}, {10, 30});
    ASSERT_TRUE(m.SaveState());
    std::vector<TGraphProperties> all;
    ASSERT_TRUE(LoadGraphDefinitions(*c, &all));
    ASSERT_EQ(all.size(), 1u);
    // The x span is stored in days: 3 minutes is 3 / 1440.
    EXPECT_NEAR(all[0].SpanX, 3.0 / (24 * 60), 1e-9);
    EXPECT_DOUBLE_EQ(all[0].MinY, 10);
    EXPECT_DOUBLE_EQ(all[0].SpanY, 20);
    EXPECT_EQ(all[0].Colors().size(), 2);
    // Opening the saved definition again keeps its axes and colours instead of fitting them.
    GraphWindowModel again(all[0], env(c.get()));
    QSignalSpy done2(&again, &GraphWindowModel::finished);
    again.Start();
    ASSERT_TRUE(done2.wait(10000));
    EXPECT_NEAR(again.XRange().lo, secs(2), 1e-3);
    EXPECT_NEAR(again.XRange().hi, secs(5), 1e-3);
    EXPECT_DOUBLE_EQ(again.YRange().lo, 10);
    EXPECT_DOUBLE_EQ(again.YRange().hi, 30);
    EXPECT_EQ(again.Channels()[1].color, m.Channels()[1].color);
}

TEST_F(GraphModelTest, ClosingWhileFillingNeedsASecondClose)
{
    TestDatabase db(DbEngine::LocalFile);
    BuildFresh(db);
    // 200000 temperature rows keep the first job busy long enough to close during the load.
    insertMinuteSeries(db, 1, mtT, 200000);
    insertMinuteSeries(db, 1, mtH, 1000);
    auto c = db.open();
    TGraphProperties def = TGraphProperties::New(Base);
    def.KezdoDatum = Base;
    def.VegDatum = Base.addDays(400);
    def.BovuloGrafikon = false;
    def.Szenzorok = QStringLiteral("1");
    def.Merestipusok = QStringLiteral("1,2");
    ProgressModel progress(time);
    GraphWindowModel m(def, env(c.get()));
    m.SetProgress(&progress);
    QSignalSpy done(&m, &GraphWindowModel::finished);
    m.Start();
    ASSERT_EQ(m.PendingJobs(), 2);
    // The first close is refused and presses stop instead.
    EXPECT_FALSE(m.RequestClose()); // refused: the stop is pressed instead
    EXPECT_TRUE(progress.stopped);
    EXPECT_TRUE(m.Loading());
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(m.PendingJobs(), 0);
    EXPECT_TRUE(m.Channels()[1].series.Empty()); // the humidity job was dropped
    // Stopped early, the temperature channel holds fewer than all 200000 rows and the break.
    EXPECT_LT(m.Channels()[0].series.Size(), 200001u);
    EXPECT_TRUE(m.RequestClose());
    EXPECT_EQ(GraphWindowModel::WorkerConnectionsOpen(), 0);
}

// ------------------------------------------------------------------ sampling and distribution

TEST(GraphSampleTest, NoMoreThanFourPointsAColumnAndSpikesAndGapsKept)
{
    GraphSeries s;
    const int n = 525600;
    for (int i = 0; i < n; ++i) {
        // Minute 300000 becomes a break one second after minute 299999, so the gap runs from
        // 299999 to 300001 minutes.
        if (i == 300000)
            s.AppendBreak(double(i) * 60 - 59); // one minute missing: far below a pixel
        else
            s.Append(double(i) * 60, i == 123457 ? 99.0 : 20.0 + (i % 7) * 0.1);
    }
    std::vector<GraphPoint> out;
    std::vector<GraphGap> gaps;
    const int columns = 1600;
    s.Sample(0, double(n) * 60, columns, &out, &gaps);
    // At most four points a column, plus four.
    EXPECT_LE(out.size(), size_t(4 * columns + 4));
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const GraphPoint& p) { return p.y == 99.0; }));
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const GraphPoint& p) { return std::isnan(p.y); }));
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_DOUBLE_EQ(gaps[0].from, 299999.0 * 60);
    EXPECT_DOUBLE_EQ(gaps[0].to, 300001.0 * 60);
    // Zoomed in to a few hours every point is there.
    s.Sample(3600 * 100, 3600 * 103, columns, &out, &gaps);
    // Three hours of minute points, both ends included, give 181, plus two.
    EXPECT_EQ(out.size(), size_t(3 * 60 + 1 + 2));
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](const GraphPoint& a, const GraphPoint& b) { return a.x < b.x; }));
}

TEST(GraphDistributionTest, EvenValuesGiveEvenBars)
{
    GraphSeries s;
    // 1000 values spread evenly from 20 to 30, then a break, which is not counted.
    for (int i = 0; i < 1000; ++i)
        s.Append(i, 20.0 + 10.0 * i / 999.0);
    s.AppendBreak(1001);
    double lo = 0, hi = 0;
    ASSERT_TRUE(DistributionAutoRange(s, &lo, &hi));
    EXPECT_DOUBLE_EQ(lo, 20);
    EXPECT_NEAR(hi, 30, 1e-5);
    const Distribution d = ComputeDistribution(s, lo, hi, 10);
    ASSERT_EQ(d.percent.size(), 10u);
    EXPECT_DOUBLE_EQ(d.lo, 20);
    EXPECT_EQ(d.counted, 1000);
    double total = 0;
    for (double p : d.percent) {
        EXPECT_NEAR(p, 10.0, 0.2);
        total += p;
    }
    // The maximum value falls in the last bar, so the percentages add up to 100.
    EXPECT_NEAR(total, 100.0, 1e-9); // the maximum is in the last bar
    EXPECT_EQ(DistributionBarsOfTrack(DistributionTrackStart), 102);
    EXPECT_EQ(DistributionTrackPosition(60), 10);
    // Typed limits: values outside are not counted.
    const Distribution part = ComputeDistribution(s, 25, 30, 10);
    // Limits from 25 to 30 leave about half the values, about 500.
    EXPECT_NEAR(double(part.counted), 500, 2);
    // Equal limits still give bars one unit wide.
    const Distribution flat = ComputeDistribution(s, 20, 20, 10);
    // Equal limits give bars one unit wide: hi = lo + 1 = 21.
    EXPECT_DOUBLE_EQ(flat.hi, 21);
}

} // namespace
} // namespace cvx::test

// ------------------------------------------------------------------ alarm shading

#include "store/alarm_store.h"
#include "store/schema_additions.h"

namespace cvx::test {
namespace {

class GraphAlarmBandTest : public GraphModelTest, public ::testing::WithParamInterface<DbEngine> {};

TEST_P(GraphAlarmBandTest, ShadesTheAlarmsOfPlottedSensorsClippedToTheSpan)
{
    CVX_REQUIRE_ENGINE(GetParam());
    TestDatabase db(GetParam());
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    auto c = db.open();
    // The additions must be in place before alarms can be stored.
    ASSERT_TRUE(UpgradeAdditions(*c));
    addSensor(3, QStringLiteral("Raktár"), stTempHumidity);
    // The plotted span is 60 minutes from Base; sensors 1 and 2 are plotted, 3 is not.
    constexpr int StillActive = 9999;
    // Each case gives an alarm and the band it should get, clipped to the 60-minute span, or no
    // band.
    const struct {
        const char* name;
        int sensorId;
        const char* sensorIds;
        int startMin, clearMin;
        bool shaded;
        double fromMin, toMin;
    } cases[] = {
        {"inside the span", 1, "1", 10, 20, true, 10, 20},
        {"started before, cleared inside", 1, "1", -30, 5, true, 0, 5},
        {"still active", 2, "2", 50, StillActive, true, 50, 60},
        {"another sensor", 3, "3", 10, 20, false, 0, 0},
        {"no raising sensor, a watched one plotted", 0, "3,1", 30, 40, true, 30, 40},
        {"cleared before the span", 1, "1", -30, -10, false, 0, 0},
        {"started after the span", 1, "1", 70, 80, false, 0, 0},
    };
    // Each alarm is opened and, unless still active, cleared; caseOf maps its id back to its case.
    AlarmTable alarms(*c);
    QHash<qint64, int> caseOf;
    for (int i = 0; i < int(std::size(cases)); ++i) {
        AlarmRecord a;
        a.eventId = 1;
        a.eventName = QStringLiteral("Meleg");
        a.sensorId = cases[i].sensorId;
        a.sensorIds = QString::fromLatin1(cases[i].sensorIds);
        // Times are stored in UTC.
        a.started = Base.addSecs(cases[i].startMin * 60).toUTC();
        ASSERT_TRUE(alarms.Open(a));
        if (cases[i].clearMin != StillActive) {
            ASSERT_TRUE(alarms.Clear(a.id, Base.addSecs(cases[i].clearMin * 60).toUTC(), 20.0));
        }
        caseOf.insert(a.id, i);
    }
    TGraphProperties def = TGraphProperties::New(Base);
    def.KezdoDatum = Base;
    def.VegDatum = Base.addSecs(3600);
    def.BovuloGrafikon = false;
    def.Szenzorok = QStringLiteral("1,2");
    // Sensors 1 and 2 are plotted; sensor 3 is not.
    def.Merestipusok = QStringLiteral("1,5");
    GraphWindowModel m(def, env(c.get()));
    QSignalSpy changed(&m, &GraphWindowModel::alarmBandsChanged);
    // One read sends one change signal.
    m.ReadAlarmBands();
    EXPECT_EQ(changed.count(), 1);
    QSet<int> seen;
    for (const GraphAlarmBand& b : m.AlarmBands()) {
        ASSERT_TRUE(caseOf.contains(b.alarmId));
        const auto& k = cases[caseOf[b.alarmId]];
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(k.shaded);
        EXPECT_DOUBLE_EQ(b.from, secs(k.fromMin));
        EXPECT_DOUBLE_EQ(b.to, secs(k.toMin));
        // A band names a plotted sensor even when the alarm has no raising sensor.
        EXPECT_TRUE(b.sensorId == 1 || b.sensorId == 2);
        seen.insert(caseOf[b.alarmId]);
    }
    // Each case is checked both ways: shaded when expected, and absent otherwise.
    for (int i = 0; i < int(std::size(cases)); ++i)
        EXPECT_EQ(seen.contains(i), cases[i].shaded) << cases[i].name;
}

CVX_BOTH_ENGINES(GraphAlarmBandTest);

} // namespace
} // namespace cvx::test
