// The graph page in a real browser: headless Chromium, signed in with a viewer's
// session cookie, loads /graph over HTTPS, fetches the history and lets uPlot draw it.
// The page marks what it drew; the test checks that against the stored rows and takes
// pictures at a desktop's and a phone's width (test-output/web-graph-*.png).

#include "web_console_fixture.h"

#include "devtools_browser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <set>

namespace cvx::test {
namespace {

// Time of the first stored row. Every row's time is a whole number of minutes after it.
const QDateTime Start(QDate(2026, 3, 2), QTime(3, 0));

class GraphBrowserTest : public WebConsoleTest {
protected:
    // Six hours of minute values of two sensors: a daily swing, a spike of the first at
    // 05:00 and a gap of 40 minutes; minutes of sensor 7's rows in *minutes.
    void fill(std::vector<int>* minutes)
    {
        // Adds sensor 8 to the console's sensor list. Its rows are inserted below along with
        // sensor 7's.
        auto s = std::make_unique<TProbe>();
        s->Id = 8;
        s->Name = QStringLiteral("Raktár 2");
        s->IsUsed = true;
        s->SensorType = stTemperature;
        s->PollInterval = 6000;
        s->Values.fill(NoValue);
        s->LastMeasureTime = time.localNow();
        probes.Sensors.push_back(std::move(s));
        QStringList values;
        for (int m = 0; m < 360; ++m) {
            const QString at = Start.addSecs(qint64(m) * 60).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            // Minutes 200 to 239 are left out for sensor 7 only. These 40 missing minutes are the
            // one gap the page must report.
            if (m < 200 || m >= 240) {
                // Minute 120, two hours after Start, gets the spike of 3500. Other minutes follow
                // a sine around 2150, plus 4 times (m * 37 % 11): at m = 1 that adds 16.
                const int raw = m == 120 ? 3500 : int(2150 + 250 * std::sin(m / 60.0) + (m * 37 % 11) * 4);
                values << QStringLiteral("('%1', 7, 1, '%2')").arg(raw).arg(at);
                minutes->push_back(m);
            }
            // Sensor 8 has a row for every minute, so its curve has no gap.
            values << QStringLiteral("('%1', 8, 1, '%2')").arg(int(1800 + 120 * std::cos(m / 45.0))).arg(at);
        }
        // All 720 or so rows go into one INSERT statement.
        db->execOne(QStringLiteral("INSERT INTO Measure (Measure_value, Probe_id, Measure_type_code, Measure_datetime) VALUES ")
                    + values.join(QStringLiteral(", ")));
    }

    // Sets the viewport size and mobile flag, then loads six hours of sensors 7.1 and 8.1. It then
    // waits up to 30 s for the page to set graphPoints or graphError on the body.
    bool openGraph(DevToolsBrowser& b, int width, int height, bool mobile)
    {
        b.Call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
               {{QStringLiteral("width"), width}, {QStringLiteral("height"), height},
                {QStringLiteral("deviceScaleFactor"), 1}, {QStringLiteral("mobile"), mobile}});
        const QString url = QStringLiteral("https://127.0.0.1:%1/graph?s=7.1&s=8.1&range=6h").arg(console.Port());
        if (!b.Navigate(url))
            return false;
        return waitFor([&] { return !b.Evaluate(QStringLiteral("document.body.dataset.graphPoints || document.body.dataset.graphError || ''"))
                                          .toString()
                                          .isEmpty(); },
                       30000);
    }
};

TEST_F(GraphBrowserTest, DrawsTheStoredCurvesWithTheirGapInChromium)
{
    // A missing Chromium fails the test rather than skipping it.
    ASSERT_TRUE(QFileInfo::exists(ChromiumPath)) << "chromium is not installed";
    std::vector<int> minutes;
    fill(&minutes);
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    DevToolsBrowser browser;
    ASSERT_TRUE(browser.Start({QStringLiteral("--ignore-certificate-errors"), QStringLiteral("--lang=hu")})) << browser.Error().toStdString();
    // The session token is the part after '=' of the signed-in cookie. It is set for the console's
    // origin as secure, httpOnly and strict same-site; an empty reply from the call means the
    // cookie was not set.
    const QString token = vera.cookie.section(u'=', 1);
    ASSERT_FALSE(browser.Call(QStringLiteral("Network.setCookie"),
                              {{QStringLiteral("name"), WebConsole::SessionCookie},
                               {QStringLiteral("value"), token},
                               {QStringLiteral("url"), QStringLiteral("https://127.0.0.1:%1/").arg(console.Port())},
                               {QStringLiteral("secure"), true},
                               {QStringLiteral("httpOnly"), true},
                               {QStringLiteral("sameSite"), QStringLiteral("Strict")}})
                     .isEmpty())
        << browser.Error().toStdString();

    const QString outDir = QDir(binDir()).filePath(QStringLiteral("../test-output"));
    QDir().mkpath(outDir);
    // The same checks run at a desktop width, then at a phone width with mobile emulation.
    for (const auto& [kind, width, height, mobile] :
         {std::tuple{"desktop", 1280, 800, false}, std::tuple{"phone", 390, 844, true}}) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(openGraph(browser, width, height, mobile)) << browser.Error().toStdString();
        auto dataset = [&](const char* name) {
            return browser.Evaluate(QStringLiteral("document.body.dataset.%1 || ''").arg(QLatin1String(name))).toString();
        };
        ASSERT_TRUE(dataset("graphError").isEmpty()) << dataset("graphError").toStdString();
        // What the page asked for, and so what it must have drawn: per curve and non-empty
        // bucket its mean and its lowest and highest value.
        const int buckets = dataset("graphBuckets").toInt();
        // The page must split the range into at least 60 buckets.
        ASSERT_GE(buckets, 60);
        const qint64 from = QDateTime::fromString(
                                browser.Evaluate(QStringLiteral("document.getElementById('graph').dataset.from")).toString(),
                                Qt::ISODate)
                                .toMSecsSinceEpoch();
        const qint64 to = QDateTime::fromString(
                              browser.Evaluate(QStringLiteral("document.getElementById('graph').dataset.to")).toString(),
                              Qt::ISODate)
                              .toMSecsSinceEpoch();
        // from and to are both included, hence the extra millisecond: 21,600,000 ms over 120
        // buckets gives 180,000.008 ms each.
        const double bucketMs = double(to - from + 1) / buckets;
        std::set<int> filled7, filled8;
        for (int m = 0; m < 360; ++m) {
            const qint64 t = Start.addSecs(qint64(m) * 60).toMSecsSinceEpoch();
            if (t < from || t > to)
                continue;
            // A row's bucket index, clamped to the last bucket so that a time right at to stays in
            // range.
            const int i = std::min(buckets - 1, int(double(t - from) / bucketMs));
            filled8.insert(i);
            if (std::find(minutes.begin(), minutes.end(), m) != minutes.end())
                filled7.insert(i);
        }
        // Each non-empty bucket of each curve is drawn as three points: its mean, lowest and
        // highest value.
        EXPECT_EQ(dataset("graphPoints").toInt(), 3 * int(filled7.size() + filled8.size()));
        // Only sensor 7's 40 missing minutes count as a gap.
        EXPECT_EQ(dataset("graphGaps"), QStringLiteral("1"));
        EXPECT_TRUE(browser.Evaluate(QStringLiteral("!!document.querySelector('#graph canvas')")).toBool());
        // The sensor named with markup is a legend's text, not an element.
        EXPECT_TRUE(browser.Evaluate(QStringLiteral("document.getElementById('graph-legend').textContent"))
                        .toString()
                        .contains(Markup));
        // No img elements in the legend or main area, so the markup in a sensor's name was not
        // turned into an element.
        EXPECT_EQ(browser.Evaluate(QStringLiteral("document.querySelectorAll('#graph-legend img, main img').length")).toInt(), 0);
        // The canvas must fit within the viewport's width, the phone's included.
        EXPECT_EQ(browser.Evaluate(QStringLiteral("document.querySelector('#graph canvas').getBoundingClientRect().right <= "
                                                  "document.documentElement.clientWidth"))
                      .toBool(),
                  true);
        // The page's own drawing time is stored as a test property for each width.
        RecordProperty(std::string("drawMs_") + kind, dataset("graphTotalMs").toStdString());

        const QByteArray png = browser.Screenshot(width, height, mobile);
        // A PNG of more than 1000 bytes is taken as a real picture rather than an empty one.
        ASSERT_GT(png.size(), 1000) << browser.Error().toStdString();
        QFile f(QDir(outDir).filePath(QStringLiteral("web-graph-%1.png").arg(QLatin1String(kind))));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(png);
    }
}

} // namespace
} // namespace cvx::test
