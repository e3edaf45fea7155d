// The history API and the graph page over real HTTPS, on the local file and on
// PostgreSQL: buckets with first/lowest/highest/last/mean and count, the gaps the desktop
// graph would break its curve at, empty ranges, refused parameters, who may read.

#include "web_console_fixture.h"

#include "store_fixture.h"
#include "web/history_api.h"

#include <cmath>

namespace cvx::test {
namespace {

// Minute values of sensor 7 (a temperature, factor 100) from 06:00 local time.
const QDateTime Start(QDate(2026, 3, 2), QTime(6, 0));

// Each history test runs once per database engine given by the test parameter. The same rows and
// queries are checked on the local file and on PostgreSQL, and CVX_BOTH_ENGINES at the end of the
// file creates both runs.
class WebHistoryTest : public WebConsoleTest, public ::testing::WithParamInterface<DbEngine> {
protected:
    // Hands the test parameter to the base fixture as the engine it should build its database on.
    DbEngine databaseEngine() const override { return GetParam(); }

    void SetUp() override
    {
        // The PostgreSQL run needs the server that TestPgServer names. Without one the run is
        // skipped, or it fails when servers are required. The check comes before
        // WebConsoleTest::SetUp, so a skipped run builds nothing.
        if (GetParam() == DbEngine::PostgreSql && TestPgServer().isEmpty()) {
            if (ServersRequired())
                FAIL() << "CVX_TEST_PG is not set but CVX_REQUIRE_SERVERS=1";
            GTEST_SKIP() << "CVX_TEST_PG is not set";
        }
        WebConsoleTest::SetUp();
    }

    // Rows at these minutes after Start with these raw values, in one statement.
    void insert(const std::vector<std::pair<int, int>>& rows, int probe = 7, int type = 1)
    {
        // Each (minute, raw) pair becomes one VALUES tuple. For example, {5, 2005} gives the raw
        // value quoted as text, probe 7, type 1 and the local time 06:05 on the start day, written
        // without a zone.
        QStringList values;
        for (const auto& [minute, raw] : rows)
            values << QStringLiteral("('%1', %2, %3, '%4')")
                          .arg(raw)
                          .arg(probe)
                          .arg(type)
                          .arg(Start.addSecs(qint64(minute) * 60).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        // All rows go in as a single INSERT, so a test's data is in place before start() opens the
        // console.
        db->execOne(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES ")
                    + values.join(QStringLiteral(", ")));
    }

    // The from/to text for a minute after Start in ISO form. For example, at(30) is 06:30 on
    // 2026-03-02 and at(-1) is 05:59.
    static std::string at(int minute) { return Start.addSecs(qint64(minute) * 60).toString(Qt::ISODate).toStdString(); }

    // Fetches the history API as the given signed-in user, checks the status and the JSON content
    // type, and parses the body. A request that got no answer yields an empty object, so the
    // callers' field reads fall back to defaults instead of touching a null response.
    QJsonObject history(const Signed& who, const std::string& query, int expectedStatus = 200)
    {
        auto r = get("/api/v1/history?" + query, who.cookie);
        EXPECT_TRUE(r);
        if (!r)
            return {};
        EXPECT_EQ(r->status, expectedStatus) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
        return QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
    }
};

TEST_P(WebHistoryTest, BucketsCarryFirstLowestHighestLastMeanAndCount)
{
    // Two hours of minute values 20.00, 20.01, ... with one spike of 90 °C at 06:45.
    std::vector<std::pair<int, int>> rows;
    // Raw values are hundredths. Minute m holds 2000+m, which is 20.00 °C plus m/100, except
    // minute 45, which holds 9000, that is 90.00 °C.
    for (int m = 0; m < 120; ++m)
        rows.push_back({m, m == 45 ? 9000 : 2000 + m});
    insert(rows);
    // These two rows share minute 10 with sensor 7's series but belong to another probe or another
    // measure type. Counts of 30 per bucket and the min/max checks prove they were left out.
    insert({{10, 5000}}, 8);      // another sensor's row
    insert({{10, 5000}}, 7, 2);   // another measure type's row
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    // 06:00 to 08:00 in 4 buckets is 7,200,000 ms / 4 = 1,800,000 ms, that is 30 minutes. Bucket i
    // therefore holds minutes 30i to 30i+29.
    const QJsonObject o = history(vera, "sensor=7&type=1&from=" + at(0) + "&to=" + at(120) + "&buckets=4");
    EXPECT_EQ(o[QStringLiteral("sensor")].toInt(), 7);
    // The sensor's name comes back exactly as the fixture's Markup text, not HTML-escaped inside
    // the JSON.
    EXPECT_EQ(o[QStringLiteral("name")].toString(), Markup);
    EXPECT_EQ(o[QStringLiteral("unit")].toString(), QStringLiteral("°C"));
    // rows counts only the matching rows in the range: 120, not the 122 inserted.
    EXPECT_EQ(o[QStringLiteral("rows")].toInt(), 120);
    const QJsonArray b = o[QStringLiteral("buckets")].toArray();
    ASSERT_EQ(b.size(), 4);
    // Two hours in four equal buckets.
    EXPECT_DOUBLE_EQ(o[QStringLiteral("bucketMs")].toDouble(), 1800000.0);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject k = b[i].toObject();
        SCOPED_TRACE(i);
        const int m0 = 30 * i, m1 = 30 * i + 29;
        // t is the bucket's start as epoch milliseconds. For example, bucket 1 starts at 06:30.
        EXPECT_EQ(qint64(k[QStringLiteral("t")].toDouble()), Start.addSecs(qint64(m0) * 60).toMSecsSinceEpoch());
        EXPECT_EQ(k[QStringLiteral("count")].toInt(), 30);
        EXPECT_FALSE(k.contains(QStringLiteral("gap")));
        EXPECT_DOUBLE_EQ(k[QStringLiteral("first")].toDouble(), (2000 + m0) / 100.0);
        EXPECT_DOUBLE_EQ(k[QStringLiteral("last")].toDouble(), (2000 + m1) / 100.0);
        // Values rise inside each bucket, so first equals min and last equals max. The one
        // exception is the spike.
        EXPECT_DOUBLE_EQ(k[QStringLiteral("min")].toDouble(), (2000 + m0) / 100.0);
        double sum = 0;
        for (int m = m0; m <= m1; ++m)
            sum += (m == 45 ? 9000 : 2000 + m) / 100.0;
        // The mean is compared with a tolerance. For bucket 1, the spike replaces 20.45 with
        // 90.00, which raises the mean by 69.55 / 30, about 2.318.
        EXPECT_NEAR(k[QStringLiteral("avg")].toDouble(), sum / 30, 1e-4);
        // The spike shows as its bucket's highest value.
        EXPECT_DOUBLE_EQ(k[QStringLiteral("max")].toDouble(), i == 1 ? 90.0 : (2000 + m1) / 100.0);
    }
    // With a row every minute no bucket is empty, so no gap range is reported.
    EXPECT_TRUE(o[QStringLiteral("gaps")].toArray().isEmpty());
}

TEST_P(WebHistoryTest, GapsAreMarkedAsTheDesktopGraphBreaksItsCurve)
{
    // Minute values with five minutes missing (narrower than a bucket) and half an hour
    // missing (three empty buckets); the last row comes late, which is no gap.
    std::vector<std::pair<int, int>> rows;
    // Minutes 20–24 and 60–89 are left out. Rows stop after minute 119 and come back only at
    // minute 150.
    for (int m = 0; m < 120; ++m)
        if ((m < 20 || m > 24) && (m < 60 || m >= 90))
            rows.push_back({m, 2000});
    rows.push_back({150, 2000});
    insert(rows);
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    // 06:00 to 08:40 in 16 buckets gives 160 / 16 = 10 minutes per bucket.
    const QJsonObject o = history(anna, "sensor=7&type=1&from=" + at(0) + "&to=" + at(160) + "&buckets=16");
    const QJsonArray gaps = o[QStringLiteral("gaps")].toArray();
    ASSERT_EQ(gaps.size(), 2) << QJsonDocument(gaps).toJson().toStdString();
    auto ms = [](int minute) { return double(Start.addSecs(qint64(minute) * 60).toMSecsSinceEpoch()); };
    // A gap runs from the last row before the missing minutes to the first row after them: 19→25,
    // then 59→90. The 119→150 stretch, which ends at the last row, is not listed.
    EXPECT_EQ(gaps[0][QStringLiteral("from")].toDouble(), ms(19));
    EXPECT_EQ(gaps[0][QStringLiteral("to")].toDouble(), ms(25));
    EXPECT_EQ(gaps[1][QStringLiteral("from")].toDouble(), ms(59));
    EXPECT_EQ(gaps[1][QStringLiteral("to")].toDouble(), ms(90));
    const QJsonArray b = o[QStringLiteral("buckets")].toArray();
    ASSERT_EQ(b.size(), 16);
    // Ten minutes a bucket: 60..89 and 120..149 are empty, 150 holds the late row. The
    // first run lies inside a gap; the second leads to the last row, which the desktop
    // graph joins with a line.
    for (int i = 0; i < 16; ++i) {
        // Buckets 6–8 cover minutes 60–89 and buckets 12–14 cover 120–149. Both runs are empty,
        // but only the first is flagged as a gap.
        const bool empty = (i >= 6 && i <= 8) || (i >= 12 && i <= 14);
        EXPECT_EQ(b[i][QStringLiteral("gap")].toBool(), i >= 6 && i <= 8) << i;
        EXPECT_EQ(b[i][QStringLiteral("count")].toInt() == 0, empty) << i;
    }
    // Bucket 2 covers minutes 20–29 and still has minutes 25–29. A five-minute hole narrower than
    // a bucket therefore leaves no empty bucket.
    EXPECT_EQ(b[2][QStringLiteral("count")].toInt(), 5); // the narrow gap's bucket still holds values

    // Buckets of 15 seconds over minute values: the empty ones between two rows are no
    // gap, those inside the gaps are, and so are those before the first and after the
    // last row.
    // (The end is included: it stops short of minute 99's row.)
    const std::string end = Start.addSecs(99 * 60 - 1).toString(Qt::ISODate).toStdString();
    // From 05:59 to 07:38:59 in 400 buckets of about 15 s each, every bucket covers a quarter
    // minute. Minute m's row lands in bucket 4(m+1), which is why minute is i/4 − 1 below.
    const QJsonArray fine = history(anna, "sensor=7&type=1&from=" + at(-1) + "&to=" + end + "&buckets=400")
                                [QStringLiteral("buckets")]
                                .toArray();
    ASSERT_EQ(fine.size(), 400);
    for (int i = 0; i < 400; ++i) {
        const int minute = i / 4 - 1;
        // Only the first quarter of a minute that has a row holds a value, and that bucket holds
        // exactly one.
        const bool filled = i % 4 == 0 && minute >= 0 && (minute < 20 || minute > 24) && (minute < 60 || minute >= 90);
        // An empty bucket counts as a gap before the first row, inside the two missing stretches
        // (from their bounding rows on), and after minute 98, the last row in range. Empty
        // quarters between neighbouring rows do not count.
        const bool gap = minute < 0 || (minute >= 19 && minute < 25 && !filled) || (minute >= 59 && minute < 90 && !filled)
            || (minute >= 98 && !filled);
        ASSERT_EQ(fine[i][QStringLiteral("count")].toInt(), filled ? 1 : 0) << i;
        ASSERT_EQ(fine[i][QStringLiteral("gap")].toBool(), gap) << i;
    }
}

TEST_P(WebHistoryTest, RowsStoredOutOfTimeOrderAreReadInTimeOrder)
{
    // Without the index the local file gives rows in the order they were stored: newest
    // first here, with a gap after minute 9.
    db->execOne(QStringLiteral("DROP INDEX IDX_Measure_MTC_PrID_MDT"));
    std::vector<std::pair<int, int>> rows;
    // Minutes 29 down to 20, then 9 down to 0: 20 rows, with minutes 10–19 missing.
    for (int m = 29; m >= 0; --m)
        if (m < 10 || m >= 20)
            rows.push_back({m, 2000 + m});
    insert(rows);
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    // Three 10-minute buckets: 0–9, then 10–19, which is empty and lies inside the gap, then
    // 20–29.
    const QJsonObject o = history(vera, "sensor=7&type=1&from=" + at(0) + "&to=" + at(30) + "&buckets=3");
    EXPECT_EQ(o[QStringLiteral("rows")].toInt(), 20);
    const QJsonArray gaps = o[QStringLiteral("gaps")].toArray();
    ASSERT_EQ(gaps.size(), 1);
    // The gap starts at minute 9, the last row before the hole. That value comes out only if rows
    // are taken in time order.
    EXPECT_EQ(gaps[0][QStringLiteral("from")].toDouble(), double(Start.addSecs(9 * 60).toMSecsSinceEpoch()));
    const QJsonArray b = o[QStringLiteral("buckets")].toArray();
    ASSERT_EQ(b.size(), 3);
    // first and last follow time, not storage order. The bucket gives 20.00 and 20.09 even though
    // 20.09 was stored first.
    EXPECT_DOUBLE_EQ(b[0][QStringLiteral("first")].toDouble(), 20.00);
    EXPECT_DOUBLE_EQ(b[0][QStringLiteral("last")].toDouble(), 20.09);
    EXPECT_TRUE(b[1][QStringLiteral("gap")].toBool());
    EXPECT_DOUBLE_EQ(b[2][QStringLiteral("first")].toDouble(), 20.20);
    EXPECT_DOUBLE_EQ(b[2][QStringLiteral("last")].toDouble(), 20.29);
}

TEST_P(WebHistoryTest, AnEmptyRangeIsAllGapsAndNoError)
{
    insert({{0, 2000}, {1, 2001}});
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    // A day in 2025 with no rows, given in UTC with a Z suffix.
    const QJsonObject o = history(vera, "sensor=7&type=1&from=2025-01-01T00:00:00Z&to=2025-01-02T00:00:00Z&buckets=24");
    EXPECT_EQ(o[QStringLiteral("rows")].toInt(), 0);
    const QJsonArray b = o[QStringLiteral("buckets")].toArray();
    ASSERT_EQ(b.size(), 24);
    // With no row to bound one, the range yields no gap list. Every bucket is still flagged as a
    // gap.
    for (const QJsonValue& k : b)
        EXPECT_TRUE(k[QStringLiteral("gap")].toBool());
    EXPECT_TRUE(o[QStringLiteral("gaps")].toArray().isEmpty());
    // from is echoed in UTC with milliseconds, whatever form it arrived in.
    EXPECT_EQ(o[QStringLiteral("from")].toString(), QStringLiteral("2025-01-01T00:00:00.000Z"));
}

TEST_P(WebHistoryTest, ReadersAreViewersSessionsAndTokensNotStrangers)
{
    insert({{0, 2000}, {1, 2001}});
    start();
    const std::string query = "/api/v1/history?sensor=7&type=1&from=" + at(0) + "&to=" + at(60);
    // No cookie: 401, and the body must not carry any data.
    auto none = get(query);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401);
    EXPECT_FALSE(none->body.find("\"rows\"") != std::string::npos);
    // A made-up session cookie value is refused like no cookie at all.
    EXPECT_EQ(get(query, QStringLiteral("%1=forged").arg(WebConsole::SessionCookie))->status, 401);

    const Signed vera = signIn(QStringLiteral("vera"));
    EXPECT_EQ(get(query, vera.cookie)->status, 200);
    QString secret;
    QString error;
    // The token is created for the user with the Viewer role in its audit actor. The secret
    // receives the token text that the Authorization header sends.
    auto user = UserTable(*c).Find(QStringLiteral("vera"));
    ASSERT_TRUE(user);
    ASSERT_TRUE(ApiTokenTable(*c).Create(user->id, user->name, QStringLiteral("script"),
                                         AuditActor{QStringLiteral("vera"), RoleName(Role::Viewer), {}, AuditChannel::Web, {}, {}},
                                         time.localNow().toUTC(), &secret, nullptr, &error))
        << error.toStdString();
    auto cli = client();
    // The token alone, without any cookie, is enough to read.
    auto byToken = cli->Get(query, {{"Authorization", "Bearer " + secret.toStdString()}});
    ASSERT_TRUE(byToken);
    EXPECT_EQ(byToken->status, 200) << byToken->body;
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(byToken->body)).object()[QStringLiteral("rows")].toInt(), 2);
    // POST on this read-only endpoint gets 405 with Allow: GET, even with a valid token.
    auto posted = cli->Post(query, {{"Authorization", "Bearer " + secret.toStdString()}}, "", "application/json");
    EXPECT_EQ(posted->status, 405);
    EXPECT_EQ(posted->get_header_value("Allow"), "GET");
}

// One refused request: its label, its query string, the expected status, and a text the error
// message must contain.
struct BadQuery {
    const char* name;
    std::string query;
    int status;
    const char* parameter;  // named in the answer
};

TEST_P(WebHistoryTest, BadParametersAreRefusedWithTheirReasonAndChangeNothing)
{
    // A valid one-hour range, so each case breaks only the parameter it names.
    const std::string range = "&from=2026-03-02T06:00:00&to=2026-03-02T07:00:00";
    // The cases cover a missing or non-numeric sensor, a sensor carrying SQL, types 0 and 21, a
    // missing from, a date-only from and a non-time from, to before from, and 0 or 5001 buckets.
    // An unknown sensor gets 404, and its message names the number asked for.
    const BadQuery cases[] = {
        {"no sensor", "type=1" + range, 400, "sensor"},
        {"sensor not a number", "sensor=7x&type=1" + range, 400, "sensor"},
        {"sensor with SQL", "sensor=7%20OR%201%3D1&type=1" + range, 400, "sensor"},
        {"type 0", "sensor=7&type=0" + range, 400, "type"},
        {"type 21", "sensor=7&type=21" + range, 400, "type"},
        {"no from", "sensor=7&type=1&to=2026-03-02T07:00:00", 400, "from"},
        {"from a date only", "sensor=7&type=1&from=2026-03-02&to=2026-03-02T07:00:00", 400, "from"},
        {"from not a time", "sensor=7&type=1&from=yesterday&to=2026-03-02T07:00:00", 400, "from"},
        {"to before from", "sensor=7&type=1&from=2026-03-02T07:00:00&to=2026-03-02T06:00:00", 400, "to"},
        {"0 buckets", "sensor=7&type=1&buckets=0" + range, 400, "buckets"},
        {"5001 buckets", "sensor=7&type=1&buckets=5001" + range, 400, "buckets"},
        {"unknown sensor", "sensor=99&type=1" + range, 404, "99"},
    };
    insert({{10, 2000}});
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    // The audit trail's size and the Measure count are taken before the requests, to show that
    // refusals write nothing.
    const auto before = trail().size();
    const QVariant rows = Scalar(*c, QStringLiteral("SELECT count(*) FROM Measure"));
    for (const BadQuery& q : cases) {
        SCOPED_TRACE(q.name);
        auto r = get("/api/v1/history?" + q.query, vera.cookie);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, q.status) << r->body;
        const QString error =
            QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object()[QStringLiteral("error")].toString();
        EXPECT_TRUE(error.contains(QString::fromLatin1(q.parameter))) << error.toStdString();
        // Only the 400s must begin with the Hungarian bad-request text. The 404 only has to name
        // the sensor.
        if (q.status == 400) {
            EXPECT_TRUE(error.startsWith(QStringLiteral("Hibás kérés"))) << error.toStdString();
        }
    }
    EXPECT_EQ(trail().size(), before);
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT count(*) FROM Measure")), rows);
}

// Creates every TEST_P of WebHistoryTest once for each engine.
CVX_BOTH_ENGINES(WebHistoryTest);

// ------------------------------------------------------------------ the page

TEST_F(WebConsoleTest, GraphPageOffersTheCurvesInTheInterfaceLanguageWithTheSecurityHeaders)
{
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    // s=7.1 selects sensor 7 with measure type 1, and range=7d selects the last week.
    auto r = get("/graph?s=7.1&range=7d", vera.cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    for (const char* header : {"Content-Security-Policy", "X-Frame-Options", "Referrer-Policy", "X-Content-Type-Options"})
        EXPECT_TRUE(r->has_header(header)) << header;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    const std::string csp = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    // The policy has no 'unsafe-inline', so an inline script would not run. The regular expression
    // below makes sure the page has none.
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
    const QString page = body(r);
    // No inline script: every script element names its file.
    static const QRegularExpression inlineScript(QStringLiteral("<script(?![^>]*\\ssrc=)[^>]*>"));
    EXPECT_FALSE(inlineScript.match(page).hasMatch());
    // The sensor's name appears HTML-escaped in its option text, followed by the measure type and
    // unit.
    EXPECT_TRUE(page.contains(QStringLiteral("&lt;img src=x onerror=alert(1)&gt; – hőmérséklet (°C)"))) << page.toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("<option value=\"7.1\" selected>")));
    EXPECT_TRUE(page.contains(QStringLiteral("<option value=\"7d\" selected>")));
    EXPECT_TRUE(page.contains(QStringLiteral(">Az utolsó hét</option>")));
    EXPECT_TRUE(page.contains(QStringLiteral("<a href=\"/graph\">Grafikon</a>")));
    // The week before the console's clock, in UTC.
    const QString to = time.localNow().toUTC().toString(Qt::ISODate);
    const QString from = time.localNow().toUTC().addDays(-7).toString(Qt::ISODate);
    // data-from and data-to pass the range to the page script in UTC ISO form. The console clock
    // is the fixture's time service, so both ends are known exactly.
    EXPECT_TRUE(page.contains(QStringLiteral("data-from=\"%1\" data-to=\"%2\"").arg(from, to))) << page.toStdString();

    // After English is registered and selected, the same page renders its labels in English.
    ASSERT_TRUE(Catalogue::instance().registerLanguageFile(sourceDir() + QStringLiteral("/lang/en.lng")));
    ASSERT_TRUE(Catalogue::instance().select(1033));
    EXPECT_TRUE(body(get("/graph", vera.cookie)).contains(QStringLiteral(">Last day</option>")));
}

TEST_F(WebConsoleTest, GraphPageNamesWhatItCouldNotUse)
{
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    // Three curves: 7.1 is valid, 99.1 names no curve, and <b> is malformed. The custom range also
    // ends before it starts.
    const QString page = body(get("/graph?s=7.1&s=99.1&s=%3Cb%3E&range=custom&from=2026-03-02T08:00&to=2026-03-02T07:00", vera.cookie));
    // Each unusable curve is named, HTML-escaped, and the reversed custom range falls back to the
    // last day.
    EXPECT_TRUE(page.contains(QStringLiteral("Nincs ilyen görbe: 99.1")));
    EXPECT_TRUE(page.contains(QStringLiteral("Nincs ilyen görbe: &lt;b&gt;")));
    EXPECT_TRUE(page.contains(QStringLiteral("az utolsó nap látszik")));
    // The valid curve is still drawn.
    EXPECT_TRUE(page.contains(QStringLiteral("&quot;sensor&quot;:7")));
    // Without a session the page redirects to sign-in with 303, where the API answers 401.
    EXPECT_EQ(get("/graph", QString())->status, 303); // signed out: to the sign-in
}

TEST_F(WebConsoleTest, GraphFilesAreServedWithUPlotsLicence)
{
    start();
    struct File {
        const char* path;
        const char* type;
        const char* contains;
    };
    // Each static file is fetched without signing in. It must have its content type, a marker text
    // and nosniff.
    for (const File& f : {File{"/static/graph/uPlot.iife.min.js", "text/javascript; charset=utf-8", "uPlot"},
                          File{"/static/graph/uPlot.min.css", "text/css; charset=utf-8", ".uplot"},
                          File{"/static/graph/graph.js", "text/javascript; charset=utf-8", "/api/v1/history"},
                          File{"/static/graph/graph.css", "text/css; charset=utf-8", "#graph"},
                          File{"/static/graph/LICENSE", "text/plain; charset=utf-8", "The MIT License"}}) {
        auto r = get(f.path);
        ASSERT_TRUE(r) << f.path;
        EXPECT_EQ(r->status, 200) << f.path;
        EXPECT_EQ(r->get_header_value("Content-Type"), f.type) << f.path;
        EXPECT_NE(r->body.find(f.contains), std::string::npos) << f.path;
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    // A name not in the folder is 404, and a path that climbs out of the folder with .. gets some
    // 4xx or 5xx status.
    EXPECT_EQ(get("/static/graph/nothing.js")->status, 404);
    EXPECT_GE(get("/static/graph/../console.js")->status, 400);
}

} // namespace
} // namespace cvx::test
