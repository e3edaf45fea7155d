/*
 * Sets up the web console for the tests on a freshly built database with two accounts, one open
 * alarm that needs acknowledging, and a probe list holding one interface and one temperature
 * sensor. The console reads its settings and database connection through hooks into fixture
 * members, so a test can change `settings` before calling start(). Requests go through a new
 * certificate-verifying HTTPS client each time. tryLogin and signIn drive the real form flow:
 * fetch the form, then post with its cookie and csrf token. handshake uses OpenSSL directly to see
 * which TLS versions the port accepts and which certificate it presents.
 */
#pragma once
// The web console on a real database behind real HTTPS on loopback: an operator and a
// viewer, one active alarm, one sensor whose name is markup, and a client that trusts
// the console's certificate and nothing else.

#include "acquisition/code_tables.h"
#include "acquisition/probe.h"
#include "acquisition/probe_lists.h"
#include "platform/manual_time_service.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/accounts.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "store/db_check.h"
#include "store/sql_connection.h"
#include "store/users.h"
#include "store/web_sessions.h"
#include "store_test_support.h"
#include "test_support.h"
#include "web/console_server.h"
#include "web/console_tls.h"
#include "web/web_console.h"

#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace cvx::test {

// The one password every fixture account is created with; signIn always uses it.
inline const QString Good = QStringLiteral("Korte-Alma-42");
inline const QString Markup = QStringLiteral("<img src=x onerror=alert(1)>");

// Port 0 lets the system pick a free loopback port. It is released when `s` is destroyed, so the
// console can bind it later. serverPort() gives 0 if listening failed.
inline quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// What a TLS client with the given highest version gets from the port.
struct Handshake {
    // Stays false, with version 0 and an empty fingerprint, if the connect or the handshake fails.
    bool ok = false;
    int version = 0;
    // SHA-256 of the peer certificate as upper-case hex pairs joined by colons, 32 pairs in all.
    QString fingerprint;
};

// maxVersion is an OpenSSL protocol constant such as TLS1_VERSION, which caps what the client
// offers.
inline Handshake handshake(quint16 port, int maxVersion)
{
    Handshake h;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Zero means the lowest version the library supports.
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    // Let this client offer old versions at all; the server is what is tested.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed connect no SSL object is made, and the socket is still closed below.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // SSL_connect returns 1 only for a completed handshake.
        h.ok = SSL_connect(ssl) == 1;
        if (h.ok) {
            h.version = SSL_version(ssl);
            // The get1 variant adds a reference, which X509_free releases.
            if (X509* cert = SSL_get1_peer_certificate(ssl)) {
                unsigned char md[EVP_MAX_MD_SIZE];
                unsigned int n = 0;
                X509_digest(cert, EVP_sha256(), md, &n);
                h.fingerprint = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), int(n)).toHex(':').toUpper());
                X509_free(cert);
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    ::close(fd);
    SSL_CTX_free(ctx);
    return h;
}

// A failed request and an empty body both give an empty string.
inline QString body(const httplib::Result& r) { return r ? QString::fromStdString(r->body) : QString(); }

// Returns the value of the first hidden csrf field, or empty if the page has none.
inline QString csrfOf(const QString& page)
{
    static const QRegularExpression re(QStringLiteral("name=\"csrf\" value=\"([^\"]+)\""));
    return re.match(page).captured(1);
}

// A cookie of a Set-Cookie header: "name=value" without its attributes.
inline QString cookieOf(const httplib::Result& r, const QString& name)
{
    if (!r)
        return QString();
    // A response can carry several Set-Cookie headers, so each one is checked.
    for (size_t i = 0, n = r->get_header_value_count("Set-Cookie"); i < n; ++i) {
        const QString c = QString::fromStdString(r->get_header_value("Set-Cookie", i));
        // Matching on name plus '=' keeps a longer cookie name from matching. For example,
        // "sid=abc; HttpOnly; Secure" becomes "sid=abc".
        if (c.startsWith(name + u'='))
            return c.section(u';', 0, 0);
    }
    return QString();
}

class WebConsoleTest : public ::testing::Test {
protected:
    // The order matters: the database is built and checked before the connection opens, and the
    // accounts and alarm need that connection.
    void SetUp() override
    {
        resetShellState();
        Catalogue::instance().select(Catalogue::Hungarian);
        db = std::make_unique<TestDatabase>(databaseEngine());
        ASSERT_TRUE(db->ok()) << db->error().toStdString();
        BuildFresh(*db);
        ASSERT_TRUE(CheckDatabase(db->connectionString()));
        c = db->open(QStringLiteral("conMainConnection"));
        // Account timestamps come from the fixture's manual clock, converted to UTC.
        Accounts accounts(*c, [this] { return time.localNow().toUTC(); }, password::MinimumCost());
        QString error;
        ASSERT_TRUE(accounts.AddUser(QStringLiteral("anna"), {}, Role::Operator, Good, false, &error)) << error.toStdString();
        ASSERT_TRUE(accounts.AddUser(QStringLiteral("vera"), {}, Role::Viewer, Good, false, &error)) << error.toStdString();

        // Started 600 seconds before the manual clock's now. Open fills `a.id`, which tests reach
        // through alarmId.
        AlarmRecord a;
        a.eventId = 4;
        a.eventName = QStringLiteral("Szerverterem meleg");
        a.sensorId = 7;
        a.started = time.localNow().toUTC().addSecs(-600);
        a.startValue = 31.5;
        a.needsAck = true;
        ASSERT_TRUE(AlarmTable(*c).Open(a, &error)) << error.toStdString();
        alarmId = a.id;

        // The sensor's Id 7 is the sensorId of the alarm above.
        auto iface = std::make_unique<TProbe>();
        iface->Id = 1;
        probes.Interfaces.push_back(std::move(iface));
        auto s = std::make_unique<TProbe>();
        s->Id = 7;
        s->Name = Markup;
        s->IsUsed = true;
        s->SensorType = stTemperature;
        s->PollInterval = 6000;
        // Every value slot is empty except index 1.
        s->Values.fill(NoValue);
        s->Values[1] = 21.5;
        s->LastMeasureTime = time.localNow();
        // Stays valid as long as `probes` owns the sensor.
        sensor = s.get();
        probes.Sensors.push_back(std::move(s));

        // The console reads this port through the settings hook.
        settings[QStringLiteral("WebConsolePort")] = QString::number(freePort());
        console.ListenAddress = QStringLiteral("127.0.0.1");
        console.HashCost = password::MinimumCost();
    }

    // The local file unless a test runs on both engines.
    virtual DbEngine databaseEngine() const { return DbEngine::LocalFile; }

    // Call this after changing settings; on failure the captured main log is printed.
    void start()
    {
        console.SetUp();
        ASSERT_TRUE(console.Running()) << log.lines().join(u'\n').toStdString();
    }

    // Trusts only the console's own certificate file, with 10-second connect and read timeouts.
    std::unique_ptr<httplib::SSLClient> client()
    {
        auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", console.Port());
        cli->set_ca_cert_path(console.CertificatePath().toStdString());
        cli->enable_server_certificate_verification(true);
        cli->set_connection_timeout(10);
        cli->set_read_timeout(10);
        return cli;
    }

    httplib::Result get(const std::string& path, const QString& cookie = QString())
    {
        httplib::Headers h;
        // The Cookie header is sent only when a cookie is given.
        if (!cookie.isEmpty())
            h.emplace("Cookie", cookie.toStdString());
        return client()->Get(path, h);
    }

    httplib::Result post(const std::string& path, const QString& cookie, const httplib::Params& params)
    {
        httplib::Headers h;
        if (!cookie.isEmpty())
            h.emplace("Cookie", cookie.toStdString());
        return client()->Post(path, h, params);
    }

    // `cookie` is the session's "name=value"; `csrf` is read from the overview page.
    struct Signed {
        QString cookie;
        QString csrf;
    };

    // The login cookie and the csrf token come from the same form response, so they belong
    // together.
    httplib::Result tryLogin(const QString& user, const QString& password)
    {
        auto form = get("/login");
        EXPECT_TRUE(form);
        const QString loginCookie = cookieOf(form, WebConsole::LoginCookie);
        return post("/login", loginCookie,
                    {{"csrf", csrfOf(body(form)).toStdString()}, {"user", user.toStdString()},
                     {"password", password.toStdString()}});
    }

    // Expects a 303 redirect to /overview whose cookie is HttpOnly, Secure and SameSite=Strict. It
    // then loads the overview with the new cookie to get the session's csrf token.
    Signed signIn(const QString& user)
    {
        Signed s;
        auto r = tryLogin(user, Good);
        EXPECT_TRUE(r);
        if (!r)
            return s;
        EXPECT_EQ(r->status, 303) << r->body;
        EXPECT_EQ(r->get_header_value("Location"), "/overview");
        // Without an index this reads only the first Set-Cookie header.
        const std::string raw = r->get_header_value("Set-Cookie");
        EXPECT_NE(raw.find("HttpOnly"), std::string::npos);
        EXPECT_NE(raw.find("Secure"), std::string::npos);
        EXPECT_NE(raw.find("SameSite=Strict"), std::string::npos);
        s.cookie = cookieOf(r, WebConsole::SessionCookie);
        s.csrf = csrfOf(body(get("/overview", s.cookie)));
        EXPECT_FALSE(s.cookie.isEmpty());
        EXPECT_FALSE(s.csrf.isEmpty());
        return s;
    }

    // Reads the alarm from the database each time, so it shows what requests have changed.
    AlarmRecord alarm() { return *AlarmTable(*c).Find(alarmId); }

    QList<AuditRow> trail()
    {
        QList<AuditRow> out;
        QString error;
        // Starts from 0 and appends every row passed to the callback; returning true asks for more
        // rows.
        EXPECT_TRUE(ReadAuditRows(*c, 0, [&](const AuditRow& r) { out.append(r); return true; }, &error));
        return out;
    }

    TempHome home;
    CapturedMainLog log;
    // All fixture times are derived from this manual clock.
    ManualTimeService time{QDateTime(QDate(2026, 3, 2), QTime(9, 0))};
    std::unique_ptr<TestDatabase> db;
    std::unique_ptr<TpSQLConnection> c;
    qint64 alarmId = 0;
    ProbeLists probes;
    TProbe* sensor = nullptr;
    std::map<QString, QString> settings;
    // Declared after `time`, `probes`, `settings` and `c`, so those exist when the console is
    // built. The hooks read them at call time, and a missing setting key gives an empty string.
    WebConsole console{time, probes,
                       WebConsole::Hooks{[this](const QString& key) {
                                             auto it = settings.find(key);
                                             return it == settings.end() ? QString() : it->second;
                                         },
                                         [this] { return c.get(); }, {}}};
};

} // namespace cvx::test
