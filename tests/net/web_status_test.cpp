// The status page: tags, cells, sensor order, set-up and its log lines, the cached page
// served over real HTTP on loopback while regeneration runs on virtual time.
#include "net_fixture.h"

#include "acquisition/acquisition.h"
#include "net/web_status.h"
#include "shell/app_paths.h"

#include <httplib.h>

#include <QFile>
#include <QTcpServer>

#include <atomic>
#include <thread>

namespace cvx::test {
namespace {

// Builds a template tag. A null sorszam adds no parameter, but an empty non-null string would add
// an empty "sorszam".
TemplateTag tag(const QString& name, const QString& sorszam = QString())
{
    TemplateTag t;
    t.name = name;
    if (!sorszam.isNull())
        t.params.insert(QStringLiteral("sorszam"), sorszam);
    return t;
}

// Runs as a master with the web server on and port "0". Tiny page and line templates sit in a
// temporary home, and one interface is the parent for every sensor. TWebStatus reads settings
// through the lambda over the map, so a test changes a setting in the map before SetUpWebServer.
class WebStatusTest : public NetTest {
protected:
    WebStatusTest()
    {
        shellState().MasterMode = true;
        settings[QStringLiteral("Use_WebSrv")] = QStringLiteral("-1");
        settings[QStringLiteral("WebSrvPort")] = QStringLiteral("0");
        pagePath = home.file(QStringLiteral("page.ded"));
        linePath = home.file(QStringLiteral("line.htm"));
        // The page has a heading for measure type 1 and a <#Sorok> slot; each line shows number,
        // name, time and the cells of measure types 1 and 2.
        writeFile(pagePath, "<html><body><h1><#MeresTipus Sorszam=1></h1><table>\n<#Sorok></table></body></html>");
        writeFile(linePath, "<tr><td><#Szenzorszam><#Szenzornev></td><td><#Meresido></td><#Meresertek Sorszam=1>"
                            "<#Meresertek Sorszam=2></tr>\n");
        settings[QStringLiteral("WebSrvPageTemp")] = pagePath;
        settings[QStringLiteral("WebSrvLineTemp")] = linePath;
        web.ListenAddress = QStringLiteral("127.0.0.1");
        iface = &build.addInterface(1);
    }

    // A new client for each request, with 10 s connection and read timeouts, so a server that does
    // not answer fails the test rather than blocking it.
    httplib::Result get(const char* path = "/")
    {
        httplib::Client cli("127.0.0.1", web.Port());
        cli.set_connection_timeout(10);
        cli.set_read_timeout(10);
        return cli.Get(path);
    }

    TempHome home;
    std::map<QString, QString> settings;
    QString pagePath, linePath;
    // Keys missing from settings read as an empty QString.
    TWebStatus web{time, probes, [this](const QString& key) {
                       auto it = settings.find(key);
                       return it == settings.end() ? QString() : it->second;
                   }};
    TProbe* iface = nullptr;
};

// ------------------------------------------------------------------ page tags

struct TypeCase {
    const char* sorszam;   // nullptr: parameter missing
    const char* text;
};

class MeasureTypeHeading : public WebStatusTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(MeasureTypeHeading, NamesTheMeasureTypeWithItsUnit)
{
    const TypeCase& c = GetParam();
    // A null sorszam passes a null QString, so tag() leaves out the parameter entirely.
    const QString text = web.PageTag(tag(QStringLiteral("MeresTipus"), c.sorszam ? QString::fromUtf8(c.sorszam) : QString()), {});
    EXPECT_EQ(text, QString::fromUtf8(c.text));
}

// A missing or non-numeric sorszam falls back to type 1. Numbers 1 to 22 name a type, and 0 and 23
// lie outside the range, giving empty text.
INSTANTIATE_TEST_SUITE_P(Numbers, MeasureTypeHeading,
                         ::testing::Values(TypeCase{"1", "<i>hőmérséklet (°C)</i>"},
                                           TypeCase{nullptr, "<i>hőmérséklet (°C)</i>"},
                                           TypeCase{"x", "<i>hőmérséklet (°C)</i>"},
                                           TypeCase{"2", "<i>páratartalom (%)</i>"},
                                           TypeCase{"11", "<i>szélirány ([x 22.5°])</i>"},
                                           TypeCase{"22", "<i>2. DAC kimenet (DACOut2)</i>"},
                                           TypeCase{"0", ""},
                                           TypeCase{"23", ""}));

TEST_F(WebStatusTest, TagNamesIgnoreLetterCaseAndUnknownTagsGiveNothing)
{
    EXPECT_EQ(web.PageTag(tag(QStringLiteral("merestipus"), QStringLiteral("1")), {}),
              QString::fromUtf8("<i>hőmérséklet (°C)</i>"));
    // An unknown tag yields an empty string.
    EXPECT_EQ(web.PageTag(tag(QStringLiteral("Other")), {}), QString());
    TProbe& s = build.addSensor(7, stTemperature, *iface);
    // Sensor numbers are padded to three digits: 7 gives "007: ".
    EXPECT_EQ(web.LineTag(tag(QStringLiteral("SZENZORSZAM")), &s), QStringLiteral("007: "));
    EXPECT_EQ(web.LineTag(tag(QStringLiteral("Other")), &s), QString());
    // Without a sensor every line tag gives an empty string.
    EXPECT_EQ(web.LineTag(tag(QStringLiteral("Szenzornev")), nullptr), QString()) << "no sensor: nothing";
}

TEST_F(WebStatusTest, ThePageCountsTheAlarmsWaitingForAnAcknowledgement)
{
    // With no UnacknowledgedAlarms callback the count shows as an en dash. A negative count from
    // the callback shows the same dash.
    EXPECT_EQ(web.PageTag(tag(QStringLiteral("NyugtazatlanRiasztasok")), {}), QStringLiteral("–")) << "nobody counts";
    int waiting = 3;
    web.UnacknowledgedAlarms = [&] { return waiting; };
    EXPECT_EQ(web.PageTag(tag(QStringLiteral("NyugtazatlanRiasztasok")), {}), QStringLiteral("3"));
    waiting = -1;
    EXPECT_EQ(web.PageTag(tag(QStringLiteral("nyugtazatlanriasztasok")), {}), QStringLiteral("–")) << "no database";
}

TEST_F(WebStatusTest, LineTagsShowNumberNameAndTime)
{
    // A four-digit number is not cut, "1234: ". The name holds each HTML special character, to
    // check that all four are escaped.
    TProbe& s = build.addSensor(1234, stTemperature, *iface, QStringLiteral("Szerver <A> & \"B\""));
    // Milliseconds are dropped: 09:29:07.365 shows as "09:29:07".
    s.LastMeasureTime = QDateTime(QDate(2024, 5, 21), QTime(9, 29, 7, 365));
    EXPECT_EQ(web.LineTag(tag(QStringLiteral("Szenzorszam")), &s), QStringLiteral("1234: "));
    EXPECT_EQ(web.LineTag(tag(QStringLiteral("Szenzornev")), &s),
              QStringLiteral("Szerver &lt;A&gt; &amp; &quot;B&quot;")) << "a name cannot inject markup";
    EXPECT_EQ(web.LineTag(tag(QStringLiteral("Meresido")), &s), QStringLiteral("2024-05-21 09:29:07"));
    // A null time gives an empty cell text.
    s.LastMeasureTime = {};
    EXPECT_EQ(web.LineTag(tag(QStringLiteral("Meresido")), &s), QString());
}

// One value-cell case. name becomes the test's name suffix. value is stored only when measureType
// is valid.
struct CellCase {
    const char* name;
    int sensorType;
    int measureType;
    bool used;
    bool inactive;
    double value;
    const char* cell;
};

class ValueCell : public WebStatusTest, public ::testing::WithParamInterface<CellCase> {};

TEST_P(ValueCell, FollowsTheSensorsState)
{
    const CellCase& c = GetParam();
    TProbe& s = build.addSensor(1, c.sensorType, *iface);
    s.IsUsed = c.used;
    s.Inactive = c.inactive;
    // The guard keeps setValue from being called with the out-of-range type 21.
    if (isValidMeasureType(c.measureType))
        build.setValue(s, c.measureType, c.value);
    EXPECT_EQ(web.LineTag(tag(QStringLiteral("Meresertek"), QString::number(c.measureType)), &s),
              QString::fromUtf8(c.cell));
}

// A type the sensor does not carry, or one out of range, gives the grey &nbsp; cell whatever the
// state. Not used wins over inactive: NotUsed has inactive set, yet shows "nincs használva". Only
// a used, inactive sensor shows red "nem válaszol". For a used, active sensor with 20000 stored
// the cell expected is "Lekérdezés...". Values use a decimal comma, and whole numbers show no
// decimals, so 41 stays "41".
INSTANTIATE_TEST_SUITE_P(
    States, ValueCell,
    ::testing::Values(
        CellCase{"NotCarried", stTemperature, mtH, true, false, 50, "<td bgcolor=\"#9D9D9D\">&nbsp;</td>"},
        CellCase{"NotCarriedWhileUnused", stTemperature, mtH, false, false, 50, "<td bgcolor=\"#9D9D9D\">&nbsp;</td>"},
        CellCase{"OutOfRange", stTemperature, 21, true, false, 50, "<td bgcolor=\"#9D9D9D\">&nbsp;</td>"},
        CellCase{"NotUsed", stTemperature, mtT, false, true, 22.5,
                 "<td bgcolor=\"#FFFFFF\"><font color=\"#9D9D9D\">nincs használva</font> </td>"},
        CellCase{"NotResponding", stTempHumidity, mtH, true, true, 40,
                 "<td bgcolor=\"#FFFFFF\"><font color=\"#FF0000\">nem válaszol</font> </td>"},
        CellCase{"NoValueYet", stTempHumidity, mtH, true, false, 20000, "<td bgcolor=\"#FFFFFF\">Lekérdezés...</td>"},
        CellCase{"DecimalComma", stTemperature, mtT, true, false, 22.5, "<td bgcolor=\"#FFFFFF\">22,5</td>"},
        CellCase{"Negative", stTemperature, mtT, true, false, -3.25, "<td bgcolor=\"#FFFFFF\">-3,25</td>"},
        CellCase{"Whole", stTempHumidity, mtH, true, false, 41, "<td bgcolor=\"#FFFFFF\">41</td>"}),
    [](const auto& info) { return std::string(info.param.name); });

// The page shows what the database holds: a computed value at its stored precision,
// never every digit of the computation.
TEST_F(WebStatusTest, DerivedValuesAreShownAsStored)
{
    // A real Acquisition on the same probes and virtual time computes the derived values, so the
    // cells are checked against genuine computation.
    Acquisition acquisition(time, probes);
    TProbe& s = build.addSensor(1, stTempHumidity, *iface);
    acquisition.HandleAnswer(s, QByteArray("AITGD\xD0\x07\xF4\x01", 9), 0);   // 20.00 °C, 50.0 %
    time.advance(5000);
    acquisition.HandleAnswer(s, QByteArray("AITGD\xD8\x07\xF4\x01", 9), 0);   // 20.08 °C
    // Precondition: the computed value differs from the stored raw one. That is what makes the
    // cells below prove they come from RawValues.
    ASSERT_NE(s.Values[mtUe], double(s.RawValues[mtUe]) / 100) << "the computed value has more digits than stored";
    auto cell = [&](int l) { return web.LineTag(tag(QStringLiteral("Meresertek"), QString::number(l)), &s); };
    // About 9.27 % at 20 °C and 50 % (Wood Handbook).
    EXPECT_EQ(s.RawValues[mtUe], 927);
    // Raw values are kept in hundredths: 927 / 100 is shown as "9,27".
    EXPECT_EQ(cell(mtUe), QStringLiteral("<td bgcolor=\"#FFFFFF\">9,27</td>"));
    EXPECT_EQ(s.RawValues[mtTAv], 2004) << "(20.00 + 20.08) / 2";
    // 2004 hundredths gives "20,04".
    EXPECT_EQ(cell(mtTAv), QStringLiteral("<td bgcolor=\"#FFFFFF\">20,04</td>"));
    EXPECT_EQ(cell(mtT), QStringLiteral("<td bgcolor=\"#FFFFFF\">20,08</td>"));
}

TEST_F(WebStatusTest, SensorsAreListedByNameIgnoringCaseKeepingEqualNamesInOrder)
{
    build.addSensor(1, stTemperature, *iface, QStringLiteral("b"));
    build.addSensor(2, stTemperature, *iface, QStringLiteral("A"));
    build.addSensor(3, stTemperature, *iface, QStringLiteral("a"));
    build.addSensor(4, stTemperature, *iface, QStringLiteral("Ä"));
    // <#Sorok> repeats its argument once per sensor. "A" (2) and "a" (3) are equal ignoring case
    // and keep their insertion order. Then comes "b" (1), with "Ä" (4) after it.
    EXPECT_EQ(web.PageTag(tag(QStringLiteral("Sorok")), QStringLiteral("<#Szenzorszam>|")),
              QStringLiteral("002: |003: |001: |004: |"));
}

// ------------------------------------------------------------------ set-up

TEST_F(WebStatusTest, OnlyAMasterWithTheWebServerSwitchedOnServes)
{
    // Neither a non-master nor a master with Use_WebSrv "0" starts a server. Neither case writes a
    // log line.
    shellState().MasterMode = false;
    web.SetUpWebServer();
    EXPECT_FALSE(web.Running());
    shellState().MasterMode = true;
    settings[QStringLiteral("Use_WebSrv")] = QStringLiteral("0");
    web.SetUpWebServer();
    EXPECT_FALSE(web.Running());
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(WebStatusTest, AMissingTemplateLeavesTheServerOffWithOneLogLine)
{
    // A missing line template is enough to keep the server off, with one log line.
    settings[QStringLiteral("WebSrvLineTemp")] = home.file(QStringLiteral("nowhere.htm"));
    web.SetUpWebServer();
    EXPECT_FALSE(web.Running());
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("Nem található valamelyik HTML-sablonállomány.")});
}

TEST_F(WebStatusTest, BareNamesAreFoundInTheWorkingFolderThenBesideTheProgram)
{
    // The page template setting is emptied; the checks below call ResolveTemplatePath directly.
    settings[QStringLiteral("WebSrvPageTemp")] = QString();
    settings[QStringLiteral("WebSrvLineTemp")] = QStringLiteral("line.htm");
    // linePath lies in the fixture's home, so the bare name "line.htm" resolves to it.
    EXPECT_EQ(TWebStatus::ResolveTemplatePath(QStringLiteral("line.htm")), linePath);
    // A bare name not found there resolves beside the program.
    EXPECT_EQ(TWebStatus::ResolveTemplatePath(QStringLiteral("corvaluxsablon2.htm")),
              AppPaths::besideProgram(QStringLiteral("corvaluxsablon2.htm")));
    // A full path comes back unchanged.
    EXPECT_EQ(TWebStatus::ResolveTemplatePath(pagePath), pagePath);
}

TEST_F(WebStatusTest, SetUpLogsTheTemplatesAndThePortAndServesAnEmptyPageUntilTheFirstRegeneration)
{
    TProbe& s = build.addSensor(7, stTemperature, *iface, QStringLiteral("Szerverterem"));
    s.Values[mtT] = 22.5;
    s.LastMeasureTime = QDateTime(QDate(2024, 5, 21), QTime(9, 29, 7));
    web.SetUpWebServer();
    ASSERT_TRUE(web.Running());
    ASSERT_NE(web.Port(), 0);
    // Logged in this order: page template, line template, then the port as configured ("0"), not
    // the port actually bound.
    EXPECT_EQ(log.lines(), (QStringList{QStringLiteral("Oldalsablon: ") + pagePath,
                                        QStringLiteral("Sorsablon: ") + linePath, QStringLiteral("HTML-port: 0")}));

    auto r = get("/index.html");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    // Before the first regeneration every request gets status 200 with an empty body.
    EXPECT_TRUE(r->body.empty());

    // 9900 ms of virtual time are still too early. 100 ms more reaches 10000, and the first
    // regeneration fills the page.
    run(9900);
    EXPECT_TRUE(get()->body.empty());
    run(100);
    // Any path or query string is answered with the same cached page.
    r = get("/any/path?x=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    // Heading from <#MeresTipus Sorszam=1>. The row gives "007: Szerverterem", the time and 22.5
    // as "22,5". The second cell is grey because a temperature sensor carries no type 2.
    EXPECT_EQ(QString::fromStdString(r->body),
              QString::fromUtf8("<html><body><h1><i>hőmérséklet (°C)</i></h1><table>\n"
                                "<tr><td>007: Szerverterem</td><td>2024-05-21 09:29:07</td>"
                                "<td bgcolor=\"#FFFFFF\">22,5</td><td bgcolor=\"#9D9D9D\">&nbsp;</td></tr>\n"
                                "</table></body></html>"));

    // The next regeneration shows the new value; the template is read again each time.
    s.Values[mtT] = 23.0;
    // The page template is replaced before the next regeneration, whose output must follow the new
    // file. 23.0 shows as "23".
    writeFile(pagePath, "<p><#Sorok></p>");
    run(10000);
    EXPECT_EQ(QString::fromStdString(get()->body),
              QString::fromUtf8("<p><tr><td>007: Szerverterem</td><td>2024-05-21 09:29:07</td>"
                                "<td bgcolor=\"#FFFFFF\">23</td><td bgcolor=\"#9D9D9D\">&nbsp;</td></tr>\n</p>"));
}

// After the line template is deleted the server stays up. It answers 503 with the reading error,
// logs that error once across three more regenerations (30 s), and goes back to 200 once the file
// returns.
TEST_F(WebStatusTest, ADeletedTemplateKeepsTheServerRunningAndSaysSo)
{
    web.SetUpWebServer();
    run(10000);
    ASSERT_EQ(get()->status, 200);
    ASSERT_TRUE(QFile::remove(linePath));
    run(10000);
    EXPECT_TRUE(web.Running());
    auto r = get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_NE(QString::fromStdString(r->body).indexOf(QStringLiteral("Nem tudtam beolvasni a HTML-sablonállományt")), -1);
    run(30000);
    EXPECT_EQ(logCount(QStringLiteral("Nem tudtam beolvasni")), 1) << "logged once while it lasts";
    writeFile(linePath, "<tr></tr>");
    run(10000);
    EXPECT_EQ(get()->status, 200);
}

TEST_F(WebStatusTest, APortInUseIsLoggedAndTheRegenerationStaysOff)
{
    // Holding a loopback port makes the web server's listen fail on it.
    QTcpServer blocker;
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost));
    const int port = blocker.serverPort();
    settings[QStringLiteral("WebSrvPort")] = QString::number(port);
    web.SetUpWebServer();
    EXPECT_FALSE(web.Running());
    // After a failed set-up no regeneration is left scheduled.
    EXPECT_FALSE(web.RegenerationScheduled());
    EXPECT_TRUE(log.contains(QStringLiteral("Nem sikerült elindítani a beépített webkiszolgálót: ")));
}

// A second set-up brings back an empty page until the next regeneration. Set-up with Use_WebSrv
// "0" stops the running server.
TEST_F(WebStatusTest, SetUpAgainReplacesTheServerAndForgetsThePage)
{
    web.SetUpWebServer();
    run(10000);
    EXPECT_FALSE(get()->body.empty());
    web.SetUpWebServer();
    ASSERT_TRUE(web.Running());
    EXPECT_TRUE(get()->body.empty());
    settings[QStringLiteral("Use_WebSrv")] = QStringLiteral("0");
    web.SetUpWebServer();
    EXPECT_FALSE(web.Running());
}

TEST_F(WebStatusTest, ConcurrentRequestsAlwaysGetOneWholePage)
{
    // Forty sensors make the page long enough for a torn or mixed response to show.
    for (int i = 0; i < 40; ++i)
        build.addSensor(100 + i, stTempHumidity, *iface, QStringLiteral("S%1").arg(i)).Values[mtT] = i;
    web.SetUpWebServer();
    run(10000);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, good{0};
    const quint16 port = web.Port();
    std::vector<std::thread> threads;
    // Four keep-alive clients run until stop. A response counts as good only with status 200,
    // starting with "<html>" and ending with "</html>".
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_keep_alive(true);
            while (!stop) {
                auto r = cli.Get("/");
                // rfind at position 0 tests a prefix. The size check comes first, so compare never
                // starts before the body's beginning.
                if (!r || r->status != 200 || r->body.rfind("<html>", 0) != 0
                    || r->body.size() < 7 || r->body.compare(r->body.size() - 7, 7, "</html>") != 0)
                    ++bad;
                else
                    ++good;
            }
        });
    // Regenerate as fast as possible with changing contents while the requests run.
    for (int i = 0; i < 300; ++i) {
        // The prefix of 0 to 6 'x' characters changes the page's length on each of the 300
        // regenerations.
        writeFile(pagePath, QStringLiteral("<html>%1<#Sorok></html>").arg(QString(i % 7, u'x')).toUtf8());
        web.Regenerate();
    }
    stop = true;
    // The threads are joined before the counters are read. At least one good answer shows the
    // requests really overlapped the regenerations.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(good.load(), 0);
}

} // namespace
} // namespace cvx::test

namespace cvx::test {
namespace {

// While the master measures without its database the page says so at its top; once
// the spool is written out the notice is gone.
TEST_F(WebStatusTest, APageShowsTheSpoolNoticeRightAfterItsBodyTagOnlyWhileThereIsOne)
{
    // The angle brackets in the notice check that it is HTML-escaped on the page.
    QString notice = QStringLiteral("No database since 2024.01.01. 10:00:00: 12 <waiting>");
    // The notice is fetched each time a page is produced; an empty string adds no paragraph.
    web.setNoticeSource([&notice] { return notice; });
    web.SetUpWebServer();
    ASSERT_TRUE(web.Running());
    QString page, error;
    // ProducePage builds the page at once, without waiting for the regeneration timer.
    ASSERT_TRUE(web.ProducePage(&page, &error)) << error.toStdString();
    EXPECT_TRUE(page.startsWith(QStringLiteral("<html><body><p class=\"cvx-notice\"><b>No database since "
                                               "2024.01.01. 10:00:00: 12 &lt;waiting&gt;</b></p><h1>")))
        << page.toStdString();
    // Clearing the captured string removes the notice from the next page produced.
    notice.clear();
    ASSERT_TRUE(web.ProducePage(&page, &error));
    EXPECT_FALSE(page.contains(QStringLiteral("cvx-notice")));
    EXPECT_TRUE(page.startsWith(QStringLiteral("<html><body><h1>")));
}


// Among several masters the page names who records and who stands by, below the spool's
// notice when there is one.
TEST_F(WebStatusTest, APageNamesTheMastersWhileSeveralShareTheDatabase)
{
    QString notice = QStringLiteral("No database");
    // "hall-<b>" checks that the masters text is escaped as well.
    QString masters = QStringLiteral("active master: hall-a (last contact 1 s ago); standby: hall-<b> (last contact 3 s "
                                     "ago)");
    web.setNoticeSource([&notice] { return notice; });
    web.setMastersSource([&masters] { return masters; });
    web.SetUpWebServer();
    ASSERT_TRUE(web.Running());
    QString page, error;
    ASSERT_TRUE(web.ProducePage(&page, &error)) << error.toStdString();
    // The order is the notice paragraph, then the masters paragraph, then the template's own
    // content after <body>.
    EXPECT_TRUE(page.startsWith(QStringLiteral("<html><body><p class=\"cvx-notice\"><b>No database</b></p>"
                                               "<p class=\"cvx-masters\">active master: hall-a (last contact 1 s ago); "
                                               "standby: hall-&lt;b&gt; (last contact 3 s ago)</p><h1>")))
        << page.toStdString();
    // With both sources empty neither paragraph appears, and the template starts directly after
    // <body>.
    notice.clear();
    masters.clear();
    ASSERT_TRUE(web.ProducePage(&page, &error));
    EXPECT_FALSE(page.contains(QStringLiteral("cvx-masters")));
    EXPECT_TRUE(page.startsWith(QStringLiteral("<html><body><h1>")));
}

} // namespace
} // namespace cvx::test
