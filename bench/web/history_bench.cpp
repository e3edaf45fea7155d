// The console's history over a year of minute values (525,600 rows a sensor, 10 sensors),
// on the local file and on PostgreSQL:
//
//   BM_HistoryRead/<engine>   the store's read: one sensor-year in 1,600 buckets
//   BM_HistoryApi/<engine>/<session>
//                             the same through GET /api/v1/history over HTTPS (TLS, the
//                             caller's check, the read, JSON), one request per iteration
//                             on a kept-alive connection, with an API token (session:0;
//                             every use of a token is recorded, a write) or a browser's
//                             session (session:1, as the graph page asks)
//   BM_GraphPageYear          the graph page of all ten sensors over the year in headless
//                             Chromium, from navigation to uPlot's first drawing; the
//                             page's own times as counters (total_ms, fetch_ms, draw_ms)
//
// The sensors' rows lie interleaved, as the acquisition writes them, so a sensor-year
// is read from the console's index (store/measure_history.h), not from the table's
// pages. The fixtures are built once: build/bench-cache/history-year-interleaved.db and the database
// "cvx_bench_history" of the server named by CVX_TEST_PG. Both carry their hourly rollups, as
// a master keeps them, so a bucket longer than an hour is read from them.

#include "../bench_fixture_db.h"
#include "acquisition/code_tables.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "devtools_browser.h"
#include "platform/manual_time_service.h"
#include "shell/app_paths.h"
#include "store/accounts.h"
#include "store/db_check.h"
#include "store/measure_history.h"
#include "store/measure_rollup.h"
#include "store/users.h"
#include "store/web_sessions.h"
#include "web/web_console.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <map>

using namespace cvx;

namespace {

using bench::cacheDir;
using bench::pgServer;
using bench::rawExec;
using bench::rawScalar;

// One year of minutes: 365 × 24 × 60 = 525,600 rows a sensor, 5,256,000 for ten sensors.
constexpr int Minutes = 525'600;
constexpr int Sensors = 10;
// 525,600 minutes over 1,600 buckets is 328.5 minutes a bucket, longer than an hour, so a year's
// read is served by the hourly rollups.
constexpr int Buckets = 1600;
// Requests convert this local start to UTC, and the end is taken one year later.
const QDateTime YearStart(QDate(2023, 1, 1), QTime(0, 0));
const QString Password = QStringLiteral("Korte-Alma-2023");

// %1 receives a SELECT, so the same insert serves both engines.
const QString Rows = QStringLiteral(
    "INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) %1");

// Returns the connection string of the cached local fixture. The file is reused when its Measure
// table holds exactly Minutes × Sensors rows and rebuilt otherwise. An empty string means failure.
QString localFixture(QString* error)
{
    const QString path = QDir(cacheDir()).filePath(QStringLiteral("history-year-interleaved.db"));
    const QString cs = LocalConnectionString(path);
    if (QFile::exists(path)) {
        TpSQLConnection c;
        c.SQLLoggingDisabled = true;
        c.ConnectionString = cs;
        // A fixture of an older build gets the console's index by its upgrade.
        if (c.Open() && rawScalar(c, QStringLiteral("SELECT count(*) FROM Measure")) == qint64(Minutes) * Sensors)
            return CheckDatabase(cs) ? cs : QString();
    }
    // Any stale or partial file is removed before a fresh database is created at the same path.
    QFile::remove(path);
    std::fprintf(stderr, "building %s (once) ...\n", qPrintable(path));
    QElapsedTimer t;
    t.start();
    if (!CreateLocalDatabase(cs, error) || !CheckDatabase(cs))
        return QString();
    TpSQLConnection c;
    c.SQLLoggingDisabled = true;
    c.ConnectionString = cs;
    if (!c.Open(error))
        return QString();
    // The sensors' rows interleaved, as the acquisition writes them.
    const bool ok = rawExec(c, QStringLiteral("DROP INDEX IDX_Measure_MTC_PrID_MDT"))
        && rawExec(c, Rows.arg(QStringLiteral(
                          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < %1), "
                          "s(p) AS (SELECT 1 UNION ALL SELECT p+1 FROM s WHERE p < %2) "
                          "SELECT CAST(2000 + (i * 7 + p * 13) % 500 + p * 100 AS TEXT), p, 1, "
                          "strftime('%Y-%m-%d %H:%M:%S', '2023-01-01 00:00:00', '+' || i || ' minutes') "
                          "FROM n, s ORDER BY i, p")
                                  .arg(Minutes - 1)
                                  .arg(Sensors)))
        && rawExec(c, QStringLiteral("CREATE INDEX IDX_Measure_MTC_PrID_MDT ON Measure (Measure_type_code ASC, "
                                     "Probe_id ASC, Measure_datetime ASC)"))
        && rawExec(c, QStringLiteral("ANALYZE"));
    std::fprintf(stderr, "built in %.1f s\n", t.elapsed() / 1000.0);
    return ok ? cs : QString();
}

// Builds the same fixture in its own database on the PostgreSQL server from pgServer. A database
// whose row count matches is reused. Otherwise it is dropped with FORCE and created again through
// a connection to the server itself, then checked and filled.
QString pgFixture(QString* error)
{
    const QString server = pgServer();
    if (server.isEmpty()) {
        *error = QStringLiteral("CVX_TEST_PG is not set");
        return QString();
    }
    const QString cs = AppendConnectionValue(server, QStringLiteral("Initial Catalog"), QStringLiteral("cvx_bench_history"));
    {
        TpSQLConnection c;
        c.SQLLoggingDisabled = true;
        c.ConnectionString = cs;
        // Unquoted names fold to lower case in PostgreSQL, so measure here and Measure in the
        // inserts name the same table.
        if (c.Open() && rawScalar(c, QStringLiteral("SELECT count(*) FROM measure")) == qint64(Minutes) * Sensors)
            return CheckDatabase(cs) ? cs : QString();
    }
    std::fprintf(stderr, "building the PostgreSQL fixture (once per server) ...\n");
    QElapsedTimer t;
    t.start();
    {
        TpSQLConnection admin;
        admin.SQLLoggingDisabled = true;
        admin.ConnectionString = server;
        if (!admin.Open(error))
            return QString();
        rawExec(admin, QStringLiteral("DROP DATABASE IF EXISTS cvx_bench_history WITH (FORCE)"));
        if (!CreateDatabase(admin, QStringLiteral("cvx_bench_history"), QString(), true)) {
            *error = QStringLiteral("CreateDatabase failed");
            return QString();
        }
    }
    if (!CheckDatabase(cs)) {
        *error = QStringLiteral("CheckDatabase failed");
        return QString();
    }
    TpSQLConnection c;
    c.SQLLoggingDisabled = true;
    c.CommandTimeout = 0;
    c.ConnectionString = cs;
    if (!c.Open(error))
        return QString();
    // The rows follow the local fixture's formula and interleaving, using generate_series instead
    // of recursion. IDX_Measure_MTC_PrID_MDT is created after the load, and its unquoted name
    // folds to the lower-case name dropped first. The larger maintenance_work_mem serves that
    // index build, and VACUUM ANALYZE refreshes visibility and statistics.
    const bool ok = rawExec(c, QStringLiteral("DROP INDEX IF EXISTS idx_measure_mtc_prid_mdt"))
        && rawExec(c, QStringLiteral("DROP INDEX IF EXISTS idx_measure_history"))
        && rawExec(c, QStringLiteral("SET maintenance_work_mem = '256MB'"))
        && rawExec(c, Rows.arg(QStringLiteral("SELECT ((2000 + (i * 7 + p * 13) % 500) + p * 100)::text, p, 1, "
                                              "timestamp '2023-01-01' + i * interval '1 minute' FROM generate_series(1, %1) p, "
                                              "generate_series(0, %2) i ORDER BY i, p")
                                   .arg(Sensors)
                                   .arg(Minutes - 1)))
        && rawExec(c, QStringLiteral("CREATE INDEX IDX_Measure_MTC_PrID_MDT ON Measure (Measure_type_code ASC, "
                                     "Probe_id ASC, Measure_datetime ASC)"))
        && rawExec(c, QStringLiteral("VACUUM ANALYZE measure"));
    std::fprintf(stderr, "built in %.1f s\n", t.elapsed() / 1000.0);
    return ok ? cs : QString();
}

// Rolls the fixture up as the master's keeper would, once: a cached fixture keeps them.
bool rolledUp(const QString& cs, QString* error)
{
    TpSQLConnection c;
    c.SQLLoggingDisabled = true;
    c.CommandTimeout = 0;
    c.ConnectionString = cs;
    if (!c.Open(error))
        return false;
    // Non-zero coverage means rollups already exist, as in a reused fixture, so the build is
    // skipped.
    if (RollupCoveredUntil(c, QString()) > 0)
        return true;
    std::fprintf(stderr, "building the hourly rollups (once) ...\n");
    QElapsedTimer t;
    t.start();
    RollupOptions options;
    options.rowBudget = 0;
    RollupReport report;
    // UpdateRollups is called until its report says it has caught up. The real current time is
    // passed as now, which lies after the whole fixture year.
    do {
        if (!UpdateRollups(c, QDateTime::currentMSecsSinceEpoch(), options, &report, error))
            return false;
    } while (!report.caughtUp);
    std::fprintf(stderr, "rolled up in %.1f s\n", t.elapsed() / 1000.0);
    // Success requires non-zero coverage after the loop.
    return RollupCoveredUntil(c, QString()) > 0;
}

// Builds each engine's fixture and rollups at most once per process and caches the result in
// statics, error included. All three benchmarks therefore share one fixture per engine, and a
// failed build is reported again without being retried. A rollup failure clears the string, so
// later callers also see the failure.
QString fixture(DbEngine engine, QString* error)
{
    static QString cs[2], errors[2];
    static bool done[2] = {false, false};
    // Any engine other than the local file uses slot 1.
    const int i = engine == DbEngine::LocalFile ? 0 : 1;
    if (!done[i]) {
        cs[i] = i == 0 ? localFixture(&errors[i]) : pgFixture(&errors[i]);
        if (!cs[i].isEmpty() && !rolledUp(cs[i], &errors[i]))
            cs[i].clear();
        done[i] = true;
    }
    *error = errors[i];
    return cs[i];
}

// Requests one sensor's year in Buckets buckets of measure type 1, with both ends in UTC.
HistoryRequest yearOf(int sensor)
{
    HistoryRequest r;
    r.sensorId = sensor;
    r.measureType = 1;
    r.from = YearStart.toUTC();
    r.to = YearStart.addYears(1).toUTC();
    r.buckets = Buckets;
    return r;
}

// range(0) selects the engine. Each iteration reads sensor 1's full year into the same
// MeasureHistory, through a connection opened outside the timed loop.
void BM_HistoryRead(benchmark::State& state)
{
    const DbEngine engine = DbEngine(state.range(0));
    QString error;
    const QString cs = fixture(engine, &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    TpSQLConnection c;
    c.SQLLoggingDisabled = true;
    c.ConnectionString = cs;
    if (!c.Open(&error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    MeasureHistory h;
    for (auto _ : state) {
        if (!ReadMeasureHistory(c, yearOf(1), &h, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
    }
    // The last read must report Minutes rows. Items processed are rows times iterations, so 40
    // iterations count 21,024,000.
    if (h.rows != Minutes)
        state.SkipWithError("not a year of rows");
    state.counters["rows"] = double(h.rows);
    state.SetItemsProcessed(state.iterations() * h.rows);
}
// Each engine repeats iterations for at least three seconds.
BENCHMARK(BM_HistoryRead)
    ->ArgName("engine")
    ->Arg(int(DbEngine::LocalFile))
    ->Arg(int(DbEngine::PostgreSql))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// A running console on the fixture with its ten sensors, a viewer and their credentials.
struct Console {
    // Builds ten used temperature sensors with ids 1 to 10 and empty values, and opens the
    // fixture. It then reuses or creates the viewer user, issues a fresh API token and a session
    // for it, and starts the console on a free port. Any failure stops construction with problem
    // set, and callers check problem before use.
    explicit Console(const QString& connectionString)
    {
        // The console's certificate is made in the working folder.
        AppPaths::setHome(home.path());
        for (int i = 1; i <= Sensors; ++i) {
            auto p = std::make_unique<TProbe>();
            p->Id = i;
            p->Name = QStringLiteral("Érzékelő %1").arg(i);
            p->IsUsed = true;
            p->SensorType = stTemperature;
            p->PollInterval = 60000;
            p->Values.fill(NoValue);
            probes.Sensors.push_back(std::move(p));
        }
        c.SQLLoggingDisabled = true;
        c.ConnectionString = connectionString;
        QString error;
        if (!c.Open(&error)) {
            problem = error;
            return;
        }
        const QDateTime now = time.localNow().toUTC();
        Accounts accounts(c, [now] { return now; }, password::MinimumCost());
        // The user is looked up first because the cached fixture persists across runs, so the user
        // may already exist.
        if (!UserTable(c).Find(QStringLiteral("bench")))
            accounts.AddUser(QStringLiteral("bench"), {}, Role::Viewer, Password, false, &error);
        const auto user = UserTable(c).Find(QStringLiteral("bench"));
        if (!user) {
            problem = QStringLiteral("no user: ") + error;
            return;
        }
        const AuditActor actor{user->name, RoleName(user->role), QString(), AuditChannel::Web, {}, {}};
        // A new API token is created at each construction; its value comes back in token for the
        // Authorization header.
        ApiTokenTable(c).Create(user->id, user->name, QStringLiteral("bench"), actor, now, &token, nullptr, &error);
        WebSession s;
        session = NewSecret();
        s.tokenHash = SecretHash(session);
        s.userId = user->id;
        s.userName = user->name;
        s.csrfToken = NewSecret();
        s.created = s.lastSeen = now;
        WebSessionTable(c).Insert(s, &error);
        // The hooks capture this, so a Console must stay where it was built. They read the
        // settings and the connection owned here.
        console = std::make_unique<WebConsole>(time, probes,
                                               WebConsole::Hooks{[this](const QString& key) { return settings.value(key); },
                                                                 [this] { return &c; }, {}});
        console->ListenAddress = QStringLiteral("127.0.0.1");
        console->HashCost = password::MinimumCost();
        // Port 0 is refused as a setting: a free one is asked of the system first.
        settings[QStringLiteral("WebConsolePort")] = QString::number(freePort());
        console->SetUp();
        if (!console->Running())
            problem = QStringLiteral("the console did not start");
    }

    // Listening on port 0 lets the system choose a free port. The server closes when it goes out
    // of scope, leaving the number for the console.
    static quint16 freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    QTemporaryDir home;
    ManualTimeService time{QDateTime(QDate(2024, 1, 1), QTime(0, 0))};
    ProbeLists probes;
    TpSQLConnection c;
    QMap<QString, QString> settings;
    // Declared after the connection and settings it reads, so the console is destroyed before
    // them.
    std::unique_ptr<WebConsole> console;
    // problem stays empty while the console is running; token and session hold the raw credentials
    // the benchmarks send.
    QString token, session, problem;
};

// Builds the history query for one sensor's year. The two-argument arg fills %2 and %3 in one
// pass, and UTC times in ISO form end in Z.
std::string yearQuery(int sensor)
{
    return QStringLiteral("/api/v1/history?sensor=%1&type=1&from=%2&to=%3&buckets=%4")
        .arg(sensor)
        .arg(YearStart.toUTC().toString(Qt::ISODate), YearStart.addYears(1).toUTC().toString(Qt::ISODate))
        .arg(Buckets)
        .toStdString();
}

// range(0) picks the engine and range(1) the credential: 0 sends the API token as a bearer header,
// 1 sends the session cookie. There is one GET per iteration on a kept-alive connection, and
// parsing the answer is excluded from the timing.
void BM_HistoryApi(benchmark::State& state)
{
    QString error;
    const QString cs = fixture(DbEngine(state.range(0)), &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    Console console(cs);
    if (!console.problem.isEmpty()) {
        state.SkipWithError(qPrintable(console.problem));
        return;
    }
    httplib::SSLClient cli("127.0.0.1", console.console->Port());
    cli.enable_server_certificate_verification(false);
    cli.set_keep_alive(true);
    cli.set_read_timeout(30);
    // A token's every use is recorded (a write); a session's only every half minute.
    const httplib::Headers auth{state.range(1) == 0
                                    ? httplib::Headers::value_type{"Authorization", "Bearer " + console.token.toStdString()}
                                    : httplib::Headers::value_type{"Cookie", (WebConsole::SessionCookie + u'=' + console.session).toStdString()}};
    size_t bytes = 0;
    int buckets = 0;
    for (auto _ : state) {
        auto r = cli.Get(yearQuery(1), auth);
        if (!r || r->status != 200) {
            // A failed request ends the run with the server's body as the error, or with a fixed
            // text when there was no answer.
            state.SkipWithError(r ? r->body.c_str() : "no answer");
            return;
        }
        bytes = r->body.size();
        state.PauseTiming();
        // Counts the buckets array of the answer's JSON; only the last answer's count and size are
        // reported.
        buckets = int(QJsonDocument::fromJson(QByteArray::fromStdString(r->body))
                          .object()[QStringLiteral("buckets")]
                          .toArray()
                          .size());
        state.ResumeTiming();
    }
    // The final answer must hold exactly 1,600 buckets.
    if (buckets != Buckets)
        state.SkipWithError("not 1,600 buckets");
    state.counters["answer_kB"] = double(bytes) / 1024;
}
BENCHMARK(BM_HistoryApi)
    ->ArgNames({"engine", "session"})
    ->Args({int(DbEngine::LocalFile), 0})
    ->Args({int(DbEngine::LocalFile), 1})
    ->Args({int(DbEngine::PostgreSql), 0})
    ->Args({int(DbEngine::PostgreSql), 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();

// Drives a headless browser through DevTools. The session cookie is set for the console's origin
// so the page's requests are authenticated, and the viewport is fixed at 1920 × 1080. Each
// iteration navigates to the graph of all ten sensors over the year and polls the body's data
// attributes until a point count or an error appears.
void BM_GraphPageYear(benchmark::State& state)
{
    QString error;
    const QString cs = fixture(DbEngine(state.range(0)), &error);
    if (cs.isEmpty()) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    Console console(cs);
    if (!console.problem.isEmpty()) {
        state.SkipWithError(qPrintable(console.problem));
        return;
    }
    test::DevToolsBrowser browser;
    if (!browser.Start({QStringLiteral("--ignore-certificate-errors")})) {
        state.SkipWithError(qPrintable(browser.Error()));
        return;
    }
    const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(console.console->Port());
    browser.Call(QStringLiteral("Network.setCookie"),
                 {{QStringLiteral("name"), WebConsole::SessionCookie}, {QStringLiteral("value"), console.session},
                  {QStringLiteral("url"), origin + u'/'}, {QStringLiteral("secure"), true},
                  {QStringLiteral("httpOnly"), true}, {QStringLiteral("sameSite"), QStringLiteral("Strict")}});
    browser.Call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
                 {{QStringLiteral("width"), 1920}, {QStringLiteral("height"), 1080},
                  {QStringLiteral("deviceScaleFactor"), 1}, {QStringLiteral("mobile"), false}});
    QString url = origin + QStringLiteral("/graph?range=custom&from=2023-01-01T00:00&to=2024-01-01T00:00");
    // One s parameter for each sensor, 1 to 10.
    for (int i = 1; i <= Sensors; ++i)
        url += QStringLiteral("&s=%1.1").arg(i);
    double total = 0, fetch = 0, draw = 0, points = 0, buckets = 0;
    for (auto _ : state) {
        if (!browser.Navigate(url, 60000)) {
            state.SkipWithError(qPrintable(browser.Error()));
            return;
        }
        QElapsedTimer wait;
        wait.start();
        QString done;
        // Polls every 10 ms for up to 60 s; the page signals completion by setting graphPoints or
        // graphError on the body's dataset.
        while (done.isEmpty() && wait.elapsed() < 60000) {
            done = browser.Evaluate(QStringLiteral("document.body.dataset.graphPoints || document.body.dataset.graphError || ''"))
                       .toString();
            if (done.isEmpty())
                QThread::msleep(10);
        }
        auto number = [&](const char* name) {
            return browser.Evaluate(QStringLiteral("Number(document.body.dataset.%1)").arg(QLatin1String(name))).toDouble();
        };
        points = number("graphPoints");
        // The negated test also rejects a value that is not a number, such as NaN.
        if (!(points > 0)) {
            state.SkipWithError(qPrintable(QStringLiteral("nothing drawn: ") + done));
            return;
        }
        // The page's own times are summed over the iterations and averaged afterwards; points and
        // buckets keep the last iteration's values.
        total += number("graphTotalMs");
        fetch += number("graphFetchMs");
        draw += number("graphDrawMs");
        buckets = number("graphBuckets");
    }
    // With five iterations, total times summing to 5,000 ms give total_ms 1,000.
    const double n = double(state.iterations());
    state.counters["total_ms"] = total / n;
    state.counters["fetch_ms"] = fetch / n;
    state.counters["draw_ms"] = draw / n;
    state.counters["points"] = points;
    state.counters["buckets"] = buckets;
}
// Five navigations per engine, timed in real time; the counters carry the page's own measurements.
BENCHMARK(BM_GraphPageYear)
    ->ArgName("engine")
    ->Arg(int(DbEngine::LocalFile))
    ->Arg(int(DbEngine::PostgreSql))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The core application is constructed before any benchmark creates Qt objects such as the
    // console or its TCP probe.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
