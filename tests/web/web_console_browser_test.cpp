// The console's pages in a real browser: headless Chromium loads the sign-in page over
// HTTPS, and draws every page at a desktop's and a phone's width from the HTML the
// server gave a signed-in person. The pictures go to the build tree (test-output/web-*.png) for a person to
// look at.

#include "web_console_fixture.h"

#include "store/alarm_escalation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

namespace cvx::test {
namespace {

TEST_F(WebConsoleTest, PagesInABrowser)
{
    ASSERT_TRUE(QFileInfo::exists(ChromiumPath)) << "chromium is not installed";
    start();
    // The sign-in page as a browser gets it over HTTPS, with its security headers.
    QByteArray dom;
    const QString login = QStringLiteral("https://127.0.0.1:%1/login").arg(console.Port());
    ASSERT_TRUE(RunHeadlessChromium({QStringLiteral("--ignore-certificate-errors"), QStringLiteral("--dump-dom"), login}, &dom));
    EXPECT_TRUE(QString::fromUtf8(dom).contains(QStringLiteral("name=\"password\"")));

    // Something to show: a past alarm, a notification of the active one, an administrator.
    QString error;
    AlarmRecord old;
    old.eventId = 5;
    old.eventName = QStringLiteral("Pince nedves");
    old.sensorId = 7;
    old.started = time.localNow().toUTC().addDays(-1);
    old.needsAck = true;
    ASSERT_TRUE(AlarmTable(*c).Open(old, &error));
    ASSERT_TRUE(AlarmTable(*c).Clear(old.id, old.started.addSecs(900), 61.0, &error));
    ASSERT_TRUE(EscalationTable(*c).Record({alarmId, alarm().started.addSecs(2), 0, 1, QStringLiteral("activation"),
                                            NotificationAccepted},
                                           &error));
    Accounts accounts(*c, [this] { return time.localNow().toUTC(); }, password::MinimumCost());
    ASSERT_TRUE(accounts.AddUser(QStringLiteral("adam"), {}, Role::Administrator, Good, false, &error));
    const Signed anna = signIn(QStringLiteral("anna"));
    const Signed adam = signIn(QStringLiteral("adam"));
    QTemporaryDir pages;
    QFile css(pages.filePath(QStringLiteral("console.css")));
    ASSERT_TRUE(css.open(QIODevice::WriteOnly));
    css.write(QByteArray::fromStdString(get("/static/console.css")->body));
    css.close();
    const QString outDir = QDir(binDir()).filePath(QStringLiteral("../test-output"));
    QDir().mkpath(outDir);
    const std::string one = "/alarms/" + std::to_string(alarmId);
    const struct {
        const char* page;
        std::string path;
        QString cookie;
    } shown[] = {{"login", "/login", QString()},        {"overview", "/overview", anna.cookie},
                 {"alarms", "/alarms", anna.cookie},    {"alarm", one, anna.cookie},
                 {"tokens", "/tokens", anna.cookie},    {"audit", "/audit", adam.cookie}};
    for (const auto& [page, path, cookie] : shown) {
        QString html = body(get(path, cookie));
        ASSERT_FALSE(html.isEmpty()) << page;
        // A file has no server behind it: the sheet beside it, no live updates.
        html.replace(QStringLiteral("href=\"/static/console.css\""), QStringLiteral("href=\"console.css\""));
        html.remove(QStringLiteral("<script src=\"/static/console.js\" defer></script>"));
        const QString file = pages.filePath(QString::fromLatin1(page) + QStringLiteral(".html"));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(html.toUtf8());
        f.close();
        for (const auto& [kind, size] : {std::pair{"desktop", "1280,800"}, std::pair{"phone", "390,844"}}) {
            const QString png = QDir(outDir).filePath(QStringLiteral("web-%1-%2.png").arg(QLatin1String(page), QLatin1String(kind)));
            QFile::remove(png);
            ASSERT_TRUE(RunHeadlessChromium({QStringLiteral("--hide-scrollbars"), QStringLiteral("--screenshot=") + png,
                                  QStringLiteral("--window-size=") + QLatin1String(size),
                                  QUrl::fromLocalFile(file).toString()},
                                 nullptr))
                << page << " " << kind;
            EXPECT_GT(QFileInfo(png).size(), 1000) << png.toStdString();
        }
    }
}

} // namespace
} // namespace cvx::test
