// The shipped status page templates in a real browser: headless Chromium loads the page
// from the server on loopback; the dumped DOM is checked and a screenshot is kept in the
// build tree (test-output/status_page.png) for a person to look at.
#include "net_fixture.h"

#include "net/web_status.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace cvx::test {
namespace {


// Starts a TWebStatus on loopback with the shipped templates and one interface of sensors in every
// state the page shows. These are values, a name order to sort, unused, not responding and not yet
// measured. It regenerates once so the page exists before Chromium asks for it.
class StatusPageInBrowser : public NetTest {
protected:
    void SetUp() override
    {
        // Without Chromium the test is skipped, unless CVX_REQUIRE_SERVERS is "1"; then the
        // missing browser fails the run instead.
        if (!QFileInfo::exists(ChromiumPath)) {
            if (qEnvironmentVariable("CVX_REQUIRE_SERVERS") == QStringLiteral("1"))
                FAIL() << "chromium is not installed";
            GTEST_SKIP() << "chromium is not installed";
        }
        // The set-up serves only in master mode with Use_WebSrv "-1". Port "0" lets the system
        // choose a free port, read back through web.Port() in url().
        shellState().MasterMode = true;
        settings[QStringLiteral("Use_WebSrv")] = QStringLiteral("-1");
        settings[QStringLiteral("WebSrvPort")] = QStringLiteral("0");
        // Both templates are the default file names taken from the build's bin folder, so the test
        // renders what is shipped.
        settings[QStringLiteral("WebSrvPageTemp")] = QDir(binDir()).filePath(TWebStatus::DefaultPageTemplate);
        settings[QStringLiteral("WebSrvLineTemp")] = QDir(binDir()).filePath(TWebStatus::DefaultLineTemplate);
        web.ListenAddress = QStringLiteral("127.0.0.1");

        TProbe& i = build.addInterface(1);
        // One fixed time for every measured sensor, so the DOM check can look for the exact text
        // "2024-05-21 03:12:40".
        const QDateTime t(QDate(2024, 5, 21), QTime(3, 12, 40));
        // Names begin with letters of mixed case ("b", "A", "c", "D", "e"); the expected row order
        // A, b, c, D, e shows that sorting ignores case.
        TProbe& b = build.addSensor(7, stTemperature, i, QStringLiteral("b szerverterem"));
        b.Values[mtT] = 22.5;
        b.Values[mtTAv] = 22.31;
        b.Values[mtTMin] = 21.9;
        b.Values[mtTMax] = 23.05;
        b.LastMeasureTime = t;
        TProbe& a = build.addSensor(12, stTempHumidityPressure, i, QStringLiteral("A labor"));
        a.Values[mtT] = -1.25;
        a.Values[mtH] = 45.5;
        a.Values[mtP] = 101.325;
        a.Values[mtUe] = 9.87;
        a.Values[mtTAv] = -1.1;
        a.Values[mtTMin] = -2.0;
        a.Values[mtTMax] = 0.5;
        a.LastMeasureTime = t;
        // An unused T/H sensor: each measure type it carries gives a "nincs használva" cell, 6 in
        // all in the first test.
        TProbe& unused = build.addSensor(3, stTempHumidity, i, QStringLiteral("c raktár"));
        unused.IsUsed = false;
        // Inactive although it holds a value: its cells show "nem válaszol" instead of 12, 4 of
        // them on the page.
        TProbe& lost = build.addSensor(4, stTemperature, i, QStringLiteral("D pince"));
        lost.Inactive = true;
        lost.Values[mtT] = 12.0;
        build.addSensor(5, stRelayPanel, i, QStringLiteral("e riasztó relé"));   // no value yet

        web.SetUpWebServer();
        ASSERT_TRUE(web.Running());
        // Called directly, so the page is ready at once rather than after the regeneration timer's
        // first run.
        web.Regenerate();
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(web.Port()); }

    std::map<QString, QString> settings;
    // Settings come from the map; a key it lacks reads as an empty QString.
    TWebStatus web{time, probes, [this](const QString& key) {
                       auto it = settings.find(key);
                       return it == settings.end() ? QString() : it->second;
                   }};
};

TEST_F(StatusPageInBrowser, RendersEverySensorWithItsValues)
{
    QByteArray dom;
    // --dump-dom prints the DOM after loading; it is captured into dom, and a failed or empty run
    // stops the test.
    ASSERT_TRUE(RunHeadlessChromium({QStringLiteral("--dump-dom"), url()}, &dom));
    const QString html = QString::fromUtf8(dom);
    ASSERT_FALSE(html.isEmpty());

    // The page arrived as UTF-8: accented captions are intact.
    EXPECT_NE(html.indexOf(QStringLiteral("a szenzorok állapota")), -1);
    EXPECT_NE(html.indexOf(QStringLiteral("<i>hőmérséklet (°C)</i>")), -1);
    EXPECT_NE(html.indexOf(QStringLiteral("<i>légnyomás (kpa)</i>")), -1);

    // Rows by name, ignoring letter case.
    QStringList names;
    // Captures each row's name between its id span and its time span, in page order.
    static const QRegularExpression row(QStringLiteral("<span class=\"id\">(\\d+): </span>([^<]*)<span class=\"time\">"));
    for (auto it = row.globalMatch(html); it.hasNext();)
        names << it.next().captured(2);
    EXPECT_EQ(names, (QStringList{QStringLiteral("A labor"), QStringLiteral("b szerverterem"), QStringLiteral("c raktár"),
                                  QStringLiteral("D pince"), QStringLiteral("e riasztó relé")}));

    // Values with a decimal comma, the time, and the states of the other sensors.
    EXPECT_NE(html.indexOf(QStringLiteral(">22,5</td>")), -1);
    EXPECT_NE(html.indexOf(QStringLiteral(">-1,25</td>")), -1);
    EXPECT_NE(html.indexOf(QStringLiteral(">101,325</td>")), -1);
    EXPECT_NE(html.indexOf(QStringLiteral("2024-05-21 03:12:40")), -1);
    // Six equals the measure types the unused T/H sensor carries.
    EXPECT_EQ(html.count(QStringLiteral("nincs használva")), 6) << "every measure type a T/H sensor carries";
    EXPECT_EQ(html.count(QStringLiteral("nem válaszol")), 4);
    EXPECT_EQ(html.count(QStringLiteral("Lekérdezés...")), 1);
    EXPECT_GE(html.count(QStringLiteral("bgcolor=\"#9D9D9D\"")), 30);
}

TEST_F(StatusPageInBrowser, ScreenshotsOnADesktopAndAPhone)
{
    // test-output lies one level above the bin folder and is created when missing.
    const QString outDir = QDir(binDir()).filePath(QStringLiteral("../test-output"));
    QDir().mkpath(outDir);
    // Two window sizes, a desktop width and a phone width, each written to its own file.
    for (const auto& [name, size] : {std::pair{QStringLiteral("status_page.png"), QStringLiteral("1280,600")},
                                     std::pair{QStringLiteral("status_page_phone.png"), QStringLiteral("390,844")}}) {
        const QString file = QDir(outDir).filePath(name);
        // Removed first, so a file left by an earlier run cannot pass the size check.
        QFile::remove(file);
        ASSERT_TRUE(RunHeadlessChromium({QStringLiteral("--hide-scrollbars"), QStringLiteral("--screenshot=") + file,
                              QStringLiteral("--window-size=") + size, url()},
                             nullptr));
        // A file of 10000 bytes or less fails the check for that window size.
        EXPECT_GT(QFileInfo(file).size(), 10000) << name.toStdString();
    }
}

} // namespace
} // namespace cvx::test
