// The web console over real HTTPS on loopback, with a real database behind it: the
// certificate and TLS versions, the redirect of plain HTTP, sign-in with the accounts'
// lockout, the session cookie and its end, CSRF, roles, security headers, markup in
// names, live values, the JSON API with its tokens, and the audit rows of every action.

#include "web_console_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <atomic>
#include <mutex>
#include <thread>

namespace cvx::test {
namespace {

// ------------------------------------------------------------------ starting

TEST_F(WebConsoleTest, StaysOffUntilItsPortIsSetAndNamesABadOne)
{
    // With no port set, SetUp leaves the console off.
    settings.erase(QStringLiteral("WebConsolePort"));
    console.SetUp();
    EXPECT_FALSE(console.Running());
    // A port that is not a number also keeps the console off.
    settings[QStringLiteral("WebConsolePort")] = QStringLiteral("http");
    console.SetUp();
    EXPECT_FALSE(console.Running());
    EXPECT_TRUE(log.contains(QStringLiteral("http"))) << "a bad port is named in the log";
}

TEST_F(WebConsoleTest, MakesItsCertificateOnceAndLogsItsFingerprint)
{
    start();
    const QString cert = home.file(WebConsole::DefaultCertificateFile);
    EXPECT_EQ(console.CertificatePath(), cert);
    // The key file must not be readable by group or others.
    EXPECT_EQ(QFile(home.file(WebConsole::DefaultKeyFile)).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0)
        << "the key is the owner's alone";
    QString error;
    const QString fp = CertificateFingerprint(cert, &error);
    // 32 bytes written as two characters each, with one separator between neighbours: 64 + 31 = 95
    // characters.
    ASSERT_EQ(fp.size(), 32 * 3 - 1) << error.toStdString();
    EXPECT_EQ(console.Fingerprint(), fp);
    EXPECT_TRUE(log.contains(fp));
    // The browser sees that very certificate, over TLS 1.3 when it can.
    const Handshake h = handshake(console.Port(), TLS1_3_VERSION);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.version, TLS1_3_VERSION);
    EXPECT_EQ(h.fingerprint, fp);
    // A restart keeps the certificate a browser was told to trust.
    console.Stop();
    start();
    EXPECT_EQ(console.Fingerprint(), fp);
}

TEST_F(WebConsoleTest, SpeaksTls12AndLaterOnly)
{
    start();
    struct Case {
        int maxVersion;
        bool accepted;
    };
    // Each case caps the highest version the client offers: with TLS 1.0 or 1.1 as the highest,
    // the handshake must fail.
    for (const Case& k : {Case{TLS1_VERSION, false}, Case{TLS1_1_VERSION, false}, Case{TLS1_2_VERSION, true},
                          Case{TLS1_3_VERSION, true}}) {
        const Handshake h = handshake(console.Port(), k.maxVersion);
        EXPECT_EQ(h.ok, k.accepted) << "highest version offered: " << std::hex << k.maxVersion;
        if (h.ok) {
            // An accepted handshake lands on the highest version offered, so the server takes both
            // 1.2 and 1.3.
            EXPECT_EQ(h.version, k.maxVersion);
        }
    }
    // The server still answers after the refused handshakes.
    EXPECT_EQ(get("/login")->status, 200);
}

TEST_F(WebConsoleTest, UsesTheCertificateNamedInTheSettings)
{
    const QString cert = home.file(QStringLiteral("own.pem"));
    const QString key = home.file(QStringLiteral("own.key"));
    QString error;
    // The certificate is made in the test's home directory for 127.0.0.1.
    ASSERT_TRUE(EnsureSelfSignedCertificate(cert, key, {QStringLiteral("127.0.0.1")}, &error)) << error.toStdString();
    settings[QStringLiteral("WebConsoleCertificate")] = cert;
    settings[QStringLiteral("WebConsoleKey")] = key;
    start();
    EXPECT_FALSE(QFile::exists(home.file(WebConsole::DefaultCertificateFile))) << "none is made when one is named";
    const Handshake h = handshake(console.Port(), TLS1_2_VERSION);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.fingerprint, CertificateFingerprint(cert, &error));
    // Capped at 1.2, the named certificate works over TLS 1.2.
    EXPECT_EQ(h.version, TLS1_2_VERSION);
}

TEST_F(WebConsoleTest, PlainHttpOnItsPortOnlyRedirects)
{
    start();
    // A plain HTTP client on the same port as the HTTPS server.
    httplib::Client plain("127.0.0.1", console.Port());
    plain.set_connection_timeout(10);
    plain.set_read_timeout(10);
    auto r = plain.Get("/alarms?from=today");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    // The redirect keeps both the path and the query string.
    EXPECT_EQ(r->get_header_value("Location"),
              "https://127.0.0.1:" + std::to_string(console.Port()) + "/alarms?from=today");
    EXPECT_TRUE(r->body.empty());
    // A Host header that is no host name does not go into the answer.
    r = plain.Get("/", {{"Host", "evil.example/login?x=<b>"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(r->has_header("Location"));
    // A path starting with "//" would otherwise read as a different host; here it collapses to
    // "/".
    EXPECT_EQ(ConsoleServer::RedirectLocation("console.example:8443", "//evil.example/"), "https://console.example:8443/");
    // A host with a space gives an empty location.
    EXPECT_EQ(ConsoleServer::RedirectLocation("a b", "/"), "");
}

// ------------------------------------------------------------------ sign-in

TEST_F(WebConsoleTest, SignInAndOutAreAuditedAndSignOutEndsTheCookie)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    auto page = get("/overview", anna.cookie);
    ASSERT_EQ(page->status, 200);
    // The overview page shows the signed-in user's name.
    EXPECT_TRUE(body(page).contains(QStringLiteral("anna")));

    auto out = post("/logout", anna.cookie, {{"csrf", anna.csrf.toStdString()}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    EXPECT_EQ(out->get_header_value("Location"), "/login");
    // The old cookie opens nothing any more, neither a page nor the API.
    auto again = get("/overview", anna.cookie);
    // A page request with the ended cookie is sent back to the sign-in page.
    EXPECT_EQ(again->status, 303);
    EXPECT_EQ(again->get_header_value("Location"), "/login");
    // The API answers 401 rather than redirecting.
    EXPECT_EQ(get("/api/v1/values", anna.cookie)->status, 401);

    QStringList actions;
    for (const AuditRow& r : trail())
        if (r.user == QLatin1String("anna") && (r.action == QLatin1String("login") || r.action == QLatin1String("logout"))) {
            actions << r.action;
            EXPECT_EQ(r.channel, QStringLiteral("web"));
            EXPECT_EQ(r.computer, QStringLiteral("127.0.0.1"));
        }
    // Exactly one sign-in row and one sign-out row, in that order, both on the web channel from
    // loopback.
    EXPECT_EQ(actions, (QStringList{QStringLiteral("login"), QStringLiteral("logout")}));
}

TEST_F(WebConsoleTest, FiveWrongPasswordsLockTheAccountAsOnTheDesktop)
{
    start();
    // The first four wrong passwords give the wrong-password message; the fifth gives the lockout
    // message with 15 minutes.
    for (int i = 1; i <= 5; ++i) {
        auto r = tryLogin(QStringLiteral("anna"), QStringLiteral("wrong-password-%1").arg(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_TRUE(cookieOf(r, WebConsole::SessionCookie).isEmpty());
        EXPECT_TRUE(body(r).contains(i < 5 ? Msg("errLoginWrong").toHtmlEscaped()
                                           : Fmt("errLoginLockedMinutes", 15).toHtmlEscaped()))
            << i << body(r).toStdString();
    }
    // Now even the right password is turned away.
    auto r = tryLogin(QStringLiteral("anna"), Good);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(cookieOf(r, WebConsole::SessionCookie).isEmpty());
    const UserRecord u = *UserTable(*c).Find(QStringLiteral("anna"));
    // The failed attempts are counted on the user record, and lockedUntil is set there.
    EXPECT_EQ(u.failedAttempts, 5);
    EXPECT_TRUE(u.lockedUntil.isValid());
    int lockRows = 0;
    for (const AuditRow& row : trail())
        if (row.action == QLatin1String("locked out") && row.channel == QLatin1String("web"))
            ++lockRows;
    // One audit row for the lockout, not one for each failed attempt.
    EXPECT_EQ(lockRows, 1);
}

TEST_F(WebConsoleTest, AnIdleSessionExpiresBackToTheSignIn)
{
    // Idle time is 10 minutes.
    settings[QStringLiteral("Idle_lock_minutes")] = QStringLiteral("10");
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    time.setLocalNow(time.localNow().addSecs(9 * 60));
    EXPECT_EQ(get("/alarms", anna.cookie)->status, 200) << "still within the idle time, and this use renews it";
    // Eighteen minutes after sign-in, but only nine since the last use, so the session still
    // stands.
    time.setLocalNow(time.localNow().addSecs(9 * 60));
    EXPECT_EQ(get("/alarms", anna.cookie)->status, 200);
    // Eleven minutes since the last use goes past the 10-minute idle time.
    time.setLocalNow(time.localNow().addSecs(11 * 60));
    auto r = get("/alarms", anna.cookie);
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(body(r).contains(Msg("webSessionExpired").toHtmlEscaped()));
    // The next request gets the sign-in redirect rather than the expired page, since the session
    // no longer exists.
    EXPECT_EQ(get("/alarms", anna.cookie)->status, 303) << "an expired session stays ended";
}

// ------------------------------------------------------------------ CSRF, roles, headers

TEST_F(WebConsoleTest, StateChangesWithoutTheSessionsTokenAreRefused)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    const Signed vera = signIn(QStringLiteral("vera"));
    struct Case {
        const char* path;
        // A "vera" entry is replaced below by vera's real CSRF token, sent with anna's cookie.
        const char* csrf;   // nullptr: none; "vera": another session's token
    };
    for (const Case& k : {Case{"/alarms/ack", nullptr}, Case{"/alarms/ack", "forged"}, Case{"/alarms/ack", "vera"},
                          Case{"/logout", nullptr}, Case{"/tokens/new", nullptr}, Case{"/tokens/new", "vera"}}) {
        // All fields are sent to every path; only the CSRF token differs between cases.
        httplib::Params p{{"id", std::to_string(alarmId)}, {"comment", "checked"}, {"label", "x"}};
        if (k.csrf)
            p.emplace("csrf", std::string(k.csrf) == "vera" ? vera.csrf.toStdString() : k.csrf);
        auto r = post(k.path, anna.cookie, p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << k.path << " " << (k.csrf ? k.csrf : "(none)");
    }
    // A page of another site posting with the right token is refused for its origin.
    httplib::Headers h{{"Cookie", anna.cookie.toStdString()}, {"Origin", "https://evil.example"}};
    // A request whose Origin is another site is refused even with anna's own valid token.
    EXPECT_EQ(client()->Post("/alarms/ack", h, httplib::Params{{"csrf", anna.csrf.toStdString()}, {"id", "1"}})->status, 403);
    // A sign-in form posted from elsewhere has no token of its own.
    EXPECT_EQ(post("/login", QString(), {{"user", "anna"}, {"password", Good.toStdString()}})->status, 403);

    EXPECT_EQ(alarm().state, AlarmState::Active) << "nothing was acknowledged";
    EXPECT_EQ(get("/overview", anna.cookie)->status, 200) << "and the session still stands";
    // No API token was created by any of the refused posts.
    EXPECT_EQ(Scalar(*c, QStringLiteral("SELECT COUNT(*) FROM Api_token")).toInt(), 0);
}

TEST_F(WebConsoleTest, AViewerSeesTheAlarmsButCannotAcknowledgeThem)
{
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    auto page = get("/alarms", vera.cookie);
    ASSERT_EQ(page->status, 200);
    EXPECT_TRUE(body(page).contains(QStringLiteral("Szerverterem meleg")));
    // A viewer's page has no acknowledge form.
    EXPECT_FALSE(body(page).contains(QStringLiteral("action=\"/alarms/ack\""))) << "no form for a viewer";
    auto r = post("/alarms/ack", vera.cookie,
                  {{"csrf", vera.csrf.toStdString()}, {"id", std::to_string(alarmId)}, {"comment", "seen"}});
    EXPECT_EQ(r->status, 403);
    // A direct post is refused with the not-allowed message.
    EXPECT_TRUE(body(r).contains(Msg("errAlarmAckNotAllowed").toHtmlEscaped()));
    // Nor through the API with the session's own token.
    httplib::Headers h{{"Cookie", vera.cookie.toStdString()}, {"X-CSRF-Token", vera.csrf.toStdString()}};
    // The API refuses too, even with vera's own token in the X-CSRF-Token header.
    EXPECT_EQ(client()->Post("/api/v1/alarms/" + std::to_string(alarmId) + "/ack", h, "{\"comment\":\"seen\"}",
                             "application/json")
                  ->status,
              403);
    EXPECT_EQ(alarm().state, AlarmState::Active);
}

TEST_F(WebConsoleTest, TheAlarmsPageListsTheHistoryBelowTheActiveOnes)
{
    // A closed alarm from a day earlier, with markup in its name, cleared 300 seconds after it
    // started.
    AlarmRecord old;
    old.eventId = 5;
    old.eventName = QStringLiteral("Pince <nedves>");
    old.started = time.localNow().toUTC().addDays(-1);
    QString error;
    ASSERT_TRUE(AlarmTable(*c).Open(old, &error)) << error.toStdString();
    ASSERT_TRUE(AlarmTable(*c).Clear(old.id, old.started.addSecs(300), 40.0, &error)) << error.toStdString();
    ASSERT_EQ(AlarmTable(*c).Find(old.id)->state, AlarmState::Closed);
    start();
    const Signed vera = signIn(QStringLiteral("vera"));
    const QString page = body(get("/alarms", vera.cookie));
    const qsizetype history = page.indexOf(Msg("webAlarmsHistory").toHtmlEscaped());
    ASSERT_GT(history, 0);
    const qsizetype closed = page.indexOf(QStringLiteral("Pince &lt;nedves&gt;"));
    // The closed alarm appears only after the history heading.
    EXPECT_GT(closed, history) << "a closed alarm is history only";
    // The closed alarm's name appears only once on the page.
    EXPECT_EQ(page.indexOf(QStringLiteral("Pince &lt;nedves&gt;"), closed + 1), -1);
    // The active alarm also appears after the heading, as part of the history.
    EXPECT_GT(page.indexOf(QStringLiteral("Szerverterem meleg"), history), history) << "the active one is history too";
}

TEST_F(WebConsoleTest, AnOperatorAcknowledgesWithACommentAndTheTrailHoldsIt)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    // An acknowledgement without a comment is refused with 400, and the alarm stays active.
    auto missing = post("/alarms/ack", anna.cookie, {{"csrf", anna.csrf.toStdString()}, {"id", std::to_string(alarmId)}});
    EXPECT_EQ(missing->status, 400) << "a comment is required";
    EXPECT_EQ(alarm().state, AlarmState::Active);

    auto r = post("/alarms/ack", anna.cookie,
                  {{"csrf", anna.csrf.toStdString()}, {"id", std::to_string(alarmId)}, {"comment", "ajtó nyitva <b>"}});
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(body(r).contains(Fmt("webAckDone", 1).toHtmlEscaped()));
    EXPECT_TRUE(body(r).contains(QStringLiteral("ajtó nyitva &lt;b&gt;")));
    const AlarmRecord a = alarm();
    EXPECT_EQ(a.state, AlarmState::Acknowledged);
    EXPECT_EQ(a.ackUser, QStringLiteral("anna"));
    EXPECT_EQ(a.ackComment, QStringLiteral("ajtó nyitva <b>"));
    EXPECT_EQ(a.ackChannel, QStringLiteral("web"));
    bool audited = false;
    // audited is overwritten on each match, so the last Alarm row by anna decides the result.
    for (const AuditRow& row : trail())
        if (row.objectKind == QLatin1String("Alarm") && row.user == QLatin1String("anna"))
            audited = row.channel == QLatin1String("web") && row.computer == QLatin1String("127.0.0.1");
    EXPECT_TRUE(audited);
}

TEST_F(WebConsoleTest, EveryAnswerCarriesTheSecurityHeaders)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    // The paths include static files, unknown pages and API paths, the root path, and the sign-in
    // page.
    for (const char* path : {"/login", "/overview", "/alarms", "/tokens", "/static/console.js", "/static/console.css",
                             "/no/such/page", "/api/v1/sensors", "/api/v1/nothing", "/"}) {
        auto r = get(path, anna.cookie);
        ASSERT_TRUE(r) << path;
        const std::string csp = r->get_header_value("Content-Security-Policy");
        EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path;
        EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << path;
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
        EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << path;
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << path;
        EXPECT_EQ(r->get_header_value("Referrer-Policy"), "same-origin") << path;
        // Only HTML answers are searched for inline script. The pattern matches a bare "<script>",
        // or a script tag with attributes followed by content; an empty tag with a src attribute
        // does not match.
        if (r->get_header_value("Content-Type").rfind("text/html", 0) == 0) {
            EXPECT_FALSE(QString::fromStdString(r->body).contains(QRegularExpression(QStringLiteral("<script>|<script [^>]*>[^<]"))))
                << path << ": no inline script";
        }
    }
}

TEST_F(WebConsoleTest, NamesWithMarkupAreShownAsText)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    const QString page = body(get("/overview", anna.cookie));
    // The fixture's sensor name is shown as escaped text, never as a tag.
    EXPECT_TRUE(page.contains(QStringLiteral("&lt;img src=x onerror=alert(1)&gt;")));
    EXPECT_FALSE(page.contains(QStringLiteral("<img")));
    // A decimal comma, following the interface language.
    EXPECT_TRUE(page.contains(QStringLiteral("21,5 °C"))) << "the value as the desktop writes it, in the interface language";
}

TEST_F(WebConsoleTest, BadRequestsGetAClearAnswerAndChangeNothing)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // Unknown paths give 404, and known paths with the wrong method give 405, for pages and the
    // API alike.
    for (const Case& k : {Case{"GET", "/nowhere", 404}, Case{"GET", "/alarms/ack", 405}, Case{"DELETE", "/overview", 405},
                          Case{"PUT", "/api/v1/alarms", 405}, Case{"GET", "/api/v1/unknown", 404}}) {
        // A hand-built request so that any method can be sent.
        httplib::Request req;
        req.method = k.method;
        req.path = k.path;
        req.headers.emplace("Cookie", anna.cookie.toStdString());
        auto r = client()->send(req);
        ASSERT_TRUE(r) << k.method << " " << k.path;
        EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
    }
    // An oversized body is refused before anyone reads it.
    const std::string big(ConsoleServer::MaxBodyBytes + 1, 'a');
    httplib::Headers h{{"Cookie", anna.cookie.toStdString()}};
    EXPECT_EQ(client()->Post("/alarms/ack", h, "csrf=" + anna.csrf.toStdString() + "&comment=" + big,
                             "application/x-www-form-urlencoded")
                  ->status,
              413);
    // A non-numeric id gives 400.
    auto bad = post("/alarms/ack", anna.cookie, {{"csrf", anna.csrf.toStdString()}, {"id", "x1"}, {"comment", "c"}});
    EXPECT_EQ(bad->status, 400);
    httplib::Headers api{{"Cookie", anna.cookie.toStdString()}, {"X-CSRF-Token", anna.csrf.toStdString()}};
    // A broken JSON body gives 400.
    EXPECT_EQ(client()->Post("/api/v1/alarms/" + std::to_string(alarmId) + "/ack", api, "{comment", "application/json")->status,
              400);
    EXPECT_EQ(alarm().state, AlarmState::Active);
}

// ------------------------------------------------------------------ live values

TEST_F(WebConsoleTest, TheOverviewStreamCarriesNewValues)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    // events is atomic because waitFor reads it on the test thread while the callback writes it.
    std::atomic<int> events{0};
    std::string received;
    std::mutex m;
    std::thread reader([&] {
        auto cli = client();
        cli->Get("/events", {{"Cookie", anna.cookie.toStdString()}}, [&](const char* data, size_t n) {
            std::lock_guard lock(m);
            received.append(data, n);
            int count = 0;
            // The count starts again from the whole buffer on each chunk, so events always holds
            // the total number of "data: " frames seen so far.
            for (size_t at = received.find("data: "); at != std::string::npos; at = received.find("data: ", at + 1))
                ++count;
            events = count;
            // Stops after the second event.
            return count < 2;
        });
    });
    ASSERT_TRUE(waitFor([&] { return events >= 1; }, 10000));
    sensor->Values[1] = 23.75;
    console.PublishValues();
    const bool second = waitFor([&] { return events >= 2; }, 10000);
    // Joined before the assertion, so an ASSERT cannot leave a joinable thread behind.
    reader.join();
    ASSERT_TRUE(second);
    std::lock_guard lock(m);
    // The JSON is parsed from the last "data: " up to the end of the buffer.
    const size_t last = received.rfind("data: ");
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(received.substr(last + 6))).object();
    // The fixture has a single sensor, so the first entry is that sensor.
    const QJsonObject s = o.value(QStringLiteral("sensors")).toArray().first().toObject();
    EXPECT_EQ(s.value(QStringLiteral("name")).toString(), Markup);
    EXPECT_DOUBLE_EQ(s.value(QStringLiteral("values")).toObject().value(QStringLiteral("1")).toDouble(), 23.75);
    // A value just stamped with the clock's now reads as fresh.
    EXPECT_EQ(s.value(QStringLiteral("state")).toString(), QStringLiteral("fresh"));
}

// ------------------------------------------------------------------ API

TEST_F(WebConsoleTest, AnApiTokenIsShownOnceWorksForItsOwnerAndIsRevocable)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    auto made = post("/tokens/new", anna.cookie, {{"csrf", anna.csrf.toStdString()}, {"label", "nightly"}});
    ASSERT_EQ(made->status, 200);
    // The secret is 43 characters of letters, digits, "_" and "-", shown once at the end of a
    // paragraph.
    static const QRegularExpression shown(QStringLiteral(": ([A-Za-z0-9_-]{43})</p>"));
    const QString secret = shown.match(body(made)).captured(1);
    ASSERT_FALSE(secret.isEmpty()) << made->body;
    // The tokens page must not show the secret again.
    EXPECT_FALSE(body(get("/tokens", anna.cookie)).contains(secret)) << "shown only once";

    auto cli = client();
    httplib::Headers bearer{{"Authorization", "Bearer " + secret.toStdString()}};
    auto values = cli->Get("/api/v1/values", bearer);
    ASSERT_EQ(values->status, 200);
    const QJsonArray list = QJsonDocument::fromJson(QByteArray::fromStdString(values->body)).array();
    // One sensor, named with markup, comes back as raw text in the JSON.
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.first().toObject().value(QStringLiteral("name")).toString(), Markup);
    auto alarms = cli->Get("/api/v1/alarms", bearer);
    ASSERT_EQ(alarms->status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(alarms->body)).array().first().toObject()
                  .value(QStringLiteral("id")).toInteger(),
              alarmId);
    // A script acknowledges with the token alone: no cookie, so no CSRF token either.
    auto ack = cli->Post("/api/v1/alarms/" + std::to_string(alarmId) + "/ack", bearer, "{\"comment\":\"script\"}",
                         "application/json");
    ASSERT_EQ(ack->status, 200) << ack->body;
    EXPECT_EQ(alarm().ackComment, QStringLiteral("script"));
    EXPECT_EQ(alarm().ackUser, QStringLiteral("anna"));

    // Only one token row exists, so the scalar query picks it.
    const qint64 id = Scalar(*c, QStringLiteral("SELECT Token_id FROM Api_token")).toLongLong();
    auto revoked = post("/tokens/revoke", anna.cookie, {{"csrf", anna.csrf.toStdString()}, {"id", std::to_string(id)}});
    EXPECT_EQ(revoked->status, 303);
    // Each is refused with 401: a revoked token, an unknown token, and no Authorization header at
    // all.
    EXPECT_EQ(cli->Get("/api/v1/values", bearer)->status, 401);
    EXPECT_EQ(cli->Get("/api/v1/values", {{"Authorization", "Bearer nonsense"}})->status, 401);
    EXPECT_EQ(cli->Get("/api/v1/values")->status, 401);

    QStringList rows;
    for (const AuditRow& r : trail())
        if (r.objectKind == QLatin1String("Api_token")) {
            rows << r.action;
            EXPECT_EQ(r.channel, QStringLiteral("web"));
            // No audit row of an API token ever holds the secret.
            EXPECT_FALSE(r.newValue.contains(secret));
        }
    // Creating the token writes an insert row, and revoking it writes an update row.
    EXPECT_TRUE(rows.contains(QStringLiteral("insert")));
    EXPECT_TRUE(rows.contains(QStringLiteral("update")));
}


// Among several masters the overview names who records and who stands by; with one
// master it shows no such line.
TEST_F(WebConsoleTest, TheOverviewNamesTheMastersWhileSeveralShareTheDatabase)
{
    start();
    const Signed anna = signIn(QStringLiteral("anna"));
    // With one master the overview has no masters line.
    EXPECT_FALSE(body(get("/overview", anna.cookie)).contains(QStringLiteral("class=\"masters\"")));
    // The masters text includes markup, which must appear escaped on the page.
    console.SetMastersLine(QStringLiteral("active master: hall-a (last contact 0 s ago); standby: hall-<b> (last "
                                          "contact 4 s ago)"));
    EXPECT_TRUE(body(get("/overview", anna.cookie))
                    .contains(QStringLiteral("<p class=\"masters\">active master: hall-a (last contact 0 s ago); "
                                             "standby: hall-&lt;b&gt; (last contact 4 s ago)</p>")));
    // An empty masters line removes the paragraph again.
    console.SetMastersLine(QString());
    EXPECT_FALSE(body(get("/overview", anna.cookie)).contains(QStringLiteral("class=\"masters\"")));
}

} // namespace
} // namespace cvx::test
