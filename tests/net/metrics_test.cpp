// The Prometheus endpoint: values exactly as stored in base units, what is left out,
// the counters, both exposition formats (checked by Prometheus' own promtool), and
// authentication over real HTTP with the text built on the event loop.
#include "net_fixture.h"

#include "net/metrics.h"
#include "net/web_status.h"

#include <httplib.h>

#include <QProcess>

#include <future>

namespace cvx::test {
namespace {

// One expected rendering: the raw integer as the probe stores it, the measure type that decides
// its scale, and the exact text the exporter must print for it.
struct ValueCase {
    qint64 raw;
    int measureType;
    const char* text;
};

// A parameterized suite with no fixture state: each case calls MetricValueText directly, so no
// probes or interfaces are needed.
class MetricValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(MetricValue, IsTheStoredValueInTheMetricsUnit)
{
    // The comparison is on the exact string, so a trailing zero, a lost minus sign or a float
    // rounding artifact fails the case.
    EXPECT_EQ(MetricValueText(GetParam().raw, GetParam().measureType), GetParam().text);
}

// Temperatures and humidities are stored in hundredths or tenths: 2245 → "22.45", 415 → "41.5".
// Trailing zeros are dropped (2240 → "22.4", 2200 → "22"), and the sign stays when the whole part
// is zero (-5 → "-0.05"). Type 11 scales the raw count by 22.5 (3 → 67.5, 15 → 337.5, 0 → "0").
// Type 7 and type 5 pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Types, MetricValue,
    ::testing::Values(ValueCase{2245, mtT, "22.45"}, ValueCase{-505, mtT, "-5.05"}, ValueCase{-5, mtT, "-0.05"},
                      ValueCase{2240, mtT, "22.4"}, ValueCase{2200, mtT, "22"}, ValueCase{415, mtH, "41.5"},
                      // kilopascals stored, hectopascals exported: the digits move, none is lost
                      ValueCase{101325, 3, "1013.25"}, ValueCase{98000, 3, "980"},
                      ValueCase{230, 7, "230"}, ValueCase{3, 11, "67.5"}, ValueCase{0, 11, "0"},
                      ValueCase{15, 11, "337.5"}, ValueCase{1, 5, "1"}, ValueCase{1234, 17, "12.34"}));

// The fixture runs the exporter as on a master, with one interface whose name holds double quotes,
// so every sensor label line also checks quote escaping.
class MetricsTest : public NetTest {
protected:
    MetricsTest()
    {
        shellState().MasterMode = true;
        iface = &build.addInterface(1);
        // The interface label is expected as Szerverterem \"A\": inside a label value a quote
        // becomes backslash-quote.
        iface->Name = QStringLiteral("Szerverterem \"A\"");
    }
    // Builds a fresh exposition on each call. False gives the classic text format and true gives
    // OpenMetrics.
    QString text(bool openMetrics = false) { return QString::fromUtf8(exporter.Build(openMetrics)); }

    TProbe* iface = nullptr;
    // The exporter is built before any sensor is added. Values set later in a test still show up,
    // so it reads the probes when Build runs.
    TMetricsExporter exporter{probes};
};

TEST_F(MetricsTest, CurrentValuesAreExportedWithTheirLabelsAndSilentSensorsAreLeftOut)
{
    TProbe& rack = build.addSensor(7, stTempHumidity, *iface, QStringLiteral("Rack \\ 1"));
    ProbeBuilder::setValue(rack, mtT, 22.45);
    ProbeBuilder::setValue(rack, mtH, 41.5);
    // 1700000000250 ms becomes the timestamp 1700000000.25 in seconds: the milliseconds are kept
    // as a fraction, not rounded away.
    rack.LastMeasureTime = QDateTime::fromMSecsSinceEpoch(1700000000250);
    // An inactive sensor that still holds a value: only its sensor_up line with 0 may appear.
    TProbe& lost = build.addSensor(8, stTemperature, *iface, QStringLiteral("Hűtő"));
    ProbeBuilder::setValue(lost, mtT, -18.5);
    lost.Inactive = true;
    // A sensor with no value still gets a sensor_up line, but no measurement line.
    build.addSensor(9, stTemperature, *iface, QStringLiteral("Új")); // no value yet
    TProbe& unused = build.addSensor(10, stTemperature, *iface);
    ProbeBuilder::setValue(unused, mtT, 20.0);
    // A sensor that is not in use is left out entirely, even with a value, as the check for
    // sensor_id="10" shows.
    unused.IsUsed = false;
    // Poll counters are per interface and carry only the interface label.
    iface->PollAnswers = 12;
    iface->PollFailures = 3;

    const QString t = text();
    const QString labels = QStringLiteral("{sensor_id=\"7\",sensor=\"Rack \\\\ 1\",interface=\"Szerverterem \\\"A\\\"\"}");
    EXPECT_TRUE(t.contains("# TYPE corvalux_temperature_celsius gauge\n")) << t.toStdString();
    EXPECT_TRUE(t.contains("corvalux_temperature_celsius" + labels + " 22.45\n")) << t.toStdString();
    EXPECT_TRUE(t.contains("corvalux_relative_humidity_percent" + labels + " 41.5\n")) << t.toStdString();
    EXPECT_TRUE(t.contains("corvalux_sensor_up" + labels + " 1\n"));
    EXPECT_TRUE(t.contains("corvalux_sensor_last_measurement_timestamp_seconds" + labels + " 1700000000.25\n"));
    // The lost sensor's last value is not passed off as current; it is down.
    EXPECT_FALSE(t.contains("-18.5"));
    EXPECT_TRUE(t.contains(QString::fromUtf8("corvalux_sensor_up{sensor_id=\"8\",sensor=\"Hűtő\"")));
    EXPECT_TRUE(t.contains(QString::fromUtf8("sensor=\"Hűtő\",interface=\"Szerverterem \\\"A\\\"\"} 0\n")));
    EXPECT_TRUE(t.contains(QString::fromUtf8("corvalux_sensor_up{sensor_id=\"9\",sensor=\"Új\"")));
    EXPECT_FALSE(t.contains("sensor_id=\"10\""));
    // Only sensor 7 may produce a temperature sample: 8 is inactive, 9 has no value and 10 is
    // unused.
    EXPECT_EQ(t.count("corvalux_temperature_celsius{"), 1);
    EXPECT_TRUE(t.contains("corvalux_poll_answers_total{interface=\"Szerverterem \\\"A\\\"\"} 12\n"));
    EXPECT_TRUE(t.contains("corvalux_poll_failures_total{interface=\"Szerverterem \\\"A\\\"\"} 3\n"));
    EXPECT_TRUE(t.contains("corvalux_build_info{version=\"" CVX_VERSION "\"} 1\n"));
    // The classic text format has no end marker; only OpenMetrics ends with # EOF.
    EXPECT_FALSE(t.contains("# EOF"));
}

TEST_F(MetricsTest, CountersAndEventStatesComeFromTheirSources)
{
    MetricsSources sources;
    // Each source is a callback, called when the text is built.
    sources.storedMeasurements = [] { return qint64(4711); };
    // An alarm's bool becomes 1 or 0 in corvalux_alarm_active, labeled by the event's name.
    sources.alarms = [] {
        return QList<MetricsSources::Alarm>{{QString::fromUtf8("Szerverterem túlmelegedés"), true},
                                            {QStringLiteral("Ajtó"), false}};
    };
    // An extra gauge gives its own name, help text and value, and is printed without labels.
    sources.gauges = [] { return QList<MetricsSources::Gauge>{{"corvalux_spool_rows", "Spooled rows.", 1500}}; };
    exporter.SetSources(sources);
    const QString t = text();
    EXPECT_TRUE(t.contains("# TYPE corvalux_spool_rows gauge\ncorvalux_spool_rows 1500\n")) << t.toStdString();
    EXPECT_TRUE(t.contains("# TYPE corvalux_measurements_stored_total counter\ncorvalux_measurements_stored_total 4711\n"))
        << t.toStdString();
    EXPECT_TRUE(t.contains(QString::fromUtf8("corvalux_alarm_active{event=\"Szerverterem túlmelegedés\"} 1\n")));
    EXPECT_TRUE(t.contains(QString::fromUtf8("corvalux_alarm_active{event=\"Ajtó\"} 0\n")));
    // OpenMetrics names a counter's family without its _total and ends with # EOF.
    const QString om = text(true);
    // In OpenMetrics the family on the TYPE line drops _total, while the sample line keeps it.
    EXPECT_TRUE(om.contains("# TYPE corvalux_measurements_stored counter\ncorvalux_measurements_stored_total 4711\n"));
    EXPECT_TRUE(om.endsWith("# EOF\n"));
}

// Prometheus' own checker reads what a scrape gets, a full installation's worth.
TEST_F(MetricsTest, PromtoolFindsNoFaultInTheExposition)
{
    // Forty sensors alternate between the two types. Their names hold quotes and a newline, so
    // promtool also sees escaped labels.
    for (int i = 0; i < 40; ++i) {
        TProbe& s = build.addSensor(100 + i, i % 2 ? stTempHumidity : stTemperature, *iface,
                                    QStringLiteral("Érzékelő \"%1\"\n").arg(i));
        // Quarter-degree steps, e.g. i = 1 gives 20.25 and i = 39 gives 29.75, so fractional
        // values are exercised too.
        ProbeBuilder::setValue(s, mtT, 20.0 + i / 4.0);
        if (i % 2)
            ProbeBuilder::setValue(s, mtH, 40.0 + i / 10.0);
        s.LastMeasureTime = QDateTime::fromMSecsSinceEpoch(1700000000000 + i * 1000);
    }
    MetricsSources sources;
    sources.storedMeasurements = [] { return qint64(12); };
    sources.alarms = [] { return QList<MetricsSources::Alarm>{{QStringLiteral("E"), true}}; };
    exporter.SetSources(sources);
    QProcess promtool;
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    // The test needs a promtool executable on the PATH and fails, rather than skips, without one.
    ASSERT_TRUE(promtool.waitForStarted(10000)) << "promtool (Debian's prometheus package) is needed";
    promtool.write(exporter.Build(false));
    // Closing stdin gives promtool end of input; without it promtool would wait and the 30 s
    // timeout would expire.
    promtool.closeWriteChannel();
    ASSERT_TRUE(promtool.waitForFinished(30000));
    // Both output streams are joined, since findings may go to either one.
    const QString said = QString::fromUtf8(promtool.readAllStandardOutput() + promtool.readAllStandardError());
    EXPECT_EQ(promtool.exitCode(), 0) << said.toStdString();
    // Lint findings are printed even when the exit code is 0.
    EXPECT_TRUE(said.trimmed().isEmpty()) << said.toStdString();
}

// Runs the real status web server on loopback. Its settings come from the map below, and it serves
// a single temperature sensor.
class MetricsServerTest : public MetricsTest {
protected:
    MetricsServerTest()
    {
        // "-1" is the true value these settings use; the server is on only with it.
        settings[QStringLiteral("Use_WebSrv")] = QStringLiteral("-1");
        // Port 0 is configured, so scrape() asks web.Port() for the port actually bound.
        settings[QStringLiteral("WebSrvPort")] = QStringLiteral("0");
        web.ListenAddress = QStringLiteral("127.0.0.1");
        TProbe& s = build.addSensor(7, stTemperature, *iface, QStringLiteral("Rack"));
        // The value 21.5 is what the authentication cases look for in the body to tell whether the
        // values were given out.
        ProbeBuilder::setValue(s, mtT, 21.5);
    }
    // Stops the server before the settings map it reads from is destroyed.
    ~MetricsServerTest() override { web.Stop(); }

    // A scrape from another thread while this one runs the event loop, as a master does.
    httplib::Result scrape(const httplib::Headers& headers = {})
    {
        // The port is captured when the task starts. The request runs on a worker thread because
        // the answer is built on this thread's event loop.
        auto pending = std::async(std::launch::async, [port = web.Port(), headers] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_read_timeout(10);
            return cli.Get("/metrics", headers);
        });
        // Polls the future with zero wait inside waitFor, so this thread keeps running events.
        // Calling get() at once would block the loop that must answer the request.
        EXPECT_TRUE(waitFor([&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                            10000));
        return pending.get();
    }

    // A missing key reads as an empty QString, which the code treats as unset.
    std::map<QString, QString> settings;
    TWebStatus web{time, probes, [this](const QString& key) {
                       auto it = settings.find(key);
                       return it == settings.end() ? QString() : it->second;
                   }};
};

TEST_F(MetricsServerTest, TheStatusServerAnswersMetricsBesideItsPage)
{
    web.SetUpWebServer();
    ASSERT_TRUE(web.Running());
    auto r = scrape();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    // Without an Accept header the classic text format and its version=0.0.4 content type are
    // served.
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(r->body.find("corvalux_temperature_celsius{sensor_id=\"7\",sensor=\"Rack\",interface=\"Szerverterem "
                           "\\\"A\\\"\"} 21.5\n"),
              std::string::npos)
        << r->body;
    // Built at scrape time: the next scrape has the new value at once.
    ProbeBuilder::setValue(*probes.Sensors.back(), mtT, 22.0);
    // Asking for OpenMetrics switches both the content type and the format.
    r = scrape({{"Accept", "application/openmetrics-text; version=1.0.0"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/openmetrics-text; version=1.0.0; charset=utf-8");
    // 22.0 is printed as "22", as in the MetricValue cases.
    EXPECT_NE(r->body.find("} 22\n"), std::string::npos) << r->body;
    // Prometheus asks for gzip.
    r = scrape({{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
    // The body is searched as plain text, so the gzip answer is read back decompressed.
    EXPECT_NE(r->body.find("} 22\n"), std::string::npos) << r->body.substr(0, 200);
}

// Credentials set on the server (token, or user and password), the Authorization header the
// scraper sends, and the HTTP status expected.
struct AuthCase {
    const char* token;
    const char* user;
    const char* password;
    std::string authorization; // what the scraper sends
    int status;
};

class MetricsAuthentication : public MetricsServerTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(MetricsAuthentication, OnlyTheConfiguredCredentialsGetTheValues)
{
    // An empty string in a case leaves that credential unset.
    settings[QStringLiteral("Metrics_Token")] = QString::fromUtf8(GetParam().token);
    settings[QStringLiteral("Metrics_User")] = QString::fromUtf8(GetParam().user);
    settings[QStringLiteral("Metrics_Password")] = QString::fromUtf8(GetParam().password);
    web.SetUpWebServer();
    httplib::Headers h;
    // An empty authorization value means no header is sent at all.
    if (!GetParam().authorization.empty())
        h.emplace("Authorization", GetParam().authorization);
    auto r = scrape(h);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, GetParam().status);
    // The value must appear exactly when the status is 200, so a refusal must not leak the values.
    EXPECT_EQ(r->body.find("21.5") != std::string::npos, GetParam().status == 200) << r->body;
    if (GetParam().status == 401) {
        // A 401 answer must say how to authenticate.
        EXPECT_FALSE(r->get_header_value("WWW-Authenticate").empty());
    }
}

// With nothing configured the endpoint is open. The bearer token must match exactly: one changed
// letter case, or no header, gives 401. Basic authentication is base64 of user:password in UTF-8,
// so the accented password works, and the same word without the accent is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsAuthentication,
    ::testing::Values(AuthCase{"", "", "", "", 200}, AuthCase{"s3cret-token", "", "", "Bearer s3cret-token", 200},
                      AuthCase{"s3cret-token", "", "", "Bearer s3cret-tokeN", 401},
                      AuthCase{"s3cret-token", "", "", "", 401},
                      AuthCase{"", "prom", "jelszó", "Basic " + QByteArray("prom:jelszó").toBase64().toStdString(), 200},
                      AuthCase{"", "prom", "jelszó", "Basic " + QByteArray("prom:jelszo").toBase64().toStdString(), 401}));

} // namespace
} // namespace cvx::test
