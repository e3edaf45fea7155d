// The console's pages in a real browser: headless Chromium loads the sign-in page over
// HTTPS, and draws every page at a desktop's and a phone's width from the HTML the
// server gave a signed-in person. The pictures go to the build tree (test-output/web-*.png) for a person to
// look at.

#include "web_console_fixture.h"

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

    const Signed anna = signIn(QStringLiteral("anna"));
    QTemporaryDir pages;
    QFile css(pages.filePath(QStringLiteral("console.css")));
    ASSERT_TRUE(css.open(QIODevice::WriteOnly));
    css.write(QByteArray::fromStdString(get("/static/console.css")->body));
    css.close();
    const QString outDir = QDir(binDir()).filePath(QStringLiteral("../test-output"));
    QDir().mkpath(outDir);
    for (const char* page : {"login", "overview", "alarms", "tokens"}) {
        QString html = body(get(std::string("/") + page, page == std::string("login") ? QString() : anna.cookie));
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
