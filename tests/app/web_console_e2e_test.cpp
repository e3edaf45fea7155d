// A real recording master polling the simulator serves the web console: openssl
// s_client sees TLS 1.2 (and no older) with the certificate the master made and logged,
// and a signed-in client watches the simulator's new value arrive over the live stream.
#include "../store/store_test_support.h"

#include "corvalux_process.h"
#include "test_support.h"
#include "vbtsim_process.h"

#include "store/accounts.h"
#include "store/db_check.h"
#include "web/console_tls.h"

#include <httplib.h>

#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace cvx;
using namespace cvx::test;

namespace {

// openssl s_client's output for one connection with the given version switch.
std::pair<int, QString> sClient(quint16 port, const QString& versionSwitch)
{
    // Output and errors share one channel, so the returned text holds the handshake report and any
    // error together.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), {QStringLiteral("s_client"), QStringLiteral("-connect"),
                                        QStringLiteral("127.0.0.1:%1").arg(port), versionSwitch});
    // Closing stdin gives s_client end of input, so it ends the connection after the handshake
    // instead of waiting for typed data.
    p.closeWriteChannel();
    // A hung handshake gets 20 s; the process is then killed and reaped before its exit code and
    // output are read.
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitCode(), QString::fromUtf8(p.readAll())};
}

TEST(WebConsoleEndToEnd, TheMastersConsoleSpeaksTlsWithItsCertificateAndStreamsNewValues)
{
    TestDatabase db(DbEngine::LocalFile);
    ASSERT_TRUE(db.ok()) << db.error().toStdString();
    BuildFresh(db);
    ASSERT_TRUE(CheckDatabase(db.connectionString()));
    {
        auto c = db.open();
        Accounts accounts(*c, [] { return QDateTime::currentDateTimeUtc(); }, password::MinimumCost());
        QString error;
        ASSERT_TRUE(accounts.AddUser(QStringLiteral("anna"), {}, Role::Operator, QStringLiteral("Korte-Alma-42"), false,
                                     &error))
            << error.toStdString();
    }
    VbtsimProcess sim;
    // Port 0 lets the simulator pick a free TCP port, which sim.port("room") reads back below. The
    // rack at address 5 starts at T 21.5.
    ASSERT_TRUE(sim.start(R"({"name": "web", "interfaces": [
      {"name": "room", "protocol": "VBT", "tcp": {"port": 0}, "devices": [
        {"name": "rack", "address": 5, "type": 1, "values": {"T": 21.5}}]}]})"))
        << sim.stderrText().toStdString();
    const quint16 port = FreeLoopbackPort();
    // Probe_type points at the simulator's room port and probe 1 at address 5, the rack, so the
    // master polls that value. The console port goes into Global_settings.
    db.exec(QStringLiteral(
                "INSERT INTO Probe_type (Probe_type_id, Probe_type_name, Server_type_code, Protocol_type_code, IP, Port, "
                "Baudrate, Polling_interval, Probe_type_address, Is_used, Relekezeles, Last_RecID) VALUES "
                "(1, 'Room', 1, 1, '127.0.0.1', %1, 115200, 1000, 1, 1, 0, 0);"
                "INSERT INTO Probe (Probe_id, Probe_name, Probe_type_id, Probe_address, Probe_is_used, Recording_rate, "
                "Sampling_rate, Sensor_type_code, Relay_number) VALUES (1, 'Rack', 1, 5, 1, 60000, 1000, 1, 1);"
                "INSERT INTO Global_settings (Cfg_key, Cfg_value) VALUES ('WebConsolePort', '%2')")
                .arg(sim.port("room"))
                .arg(port));
    CorvaluxProcess master(db.connectionString());
    ASSERT_TRUE(master.start());
    ASSERT_TRUE(master.waitFor(QStringLiteral("https://"))) << master.output().toStdString();
    ASSERT_TRUE(master.waitFor(QStringLiteral("SHA-256"))) << master.output().toStdString();

    // The certificate the master made in its working folder, and its logged fingerprint.
    const QString cert = master.homeFile(QStringLiteral("webconsole.crt"));
    QString error;
    // Computed from the file on disk, the fingerprint must equal the one the master printed.
    const QString fingerprint = CertificateFingerprint(cert, &error);
    ASSERT_FALSE(fingerprint.isEmpty()) << error.toStdString();
    EXPECT_TRUE(master.output().contains(fingerprint));

    const auto [ok12, out12] = sClient(port, QStringLiteral("-tls1_2"));
    EXPECT_EQ(ok12, 0) << out12.toStdString();
    EXPECT_TRUE(out12.contains(QStringLiteral("Protocol  : TLSv1.2"))) << out12.toStdString();
    // The served certificate is the first PEM block of s_client's output; [^-]+ spans the base64
    // body, which holds no dash.
    static const QRegularExpression pem(QStringLiteral("-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----"));
    const QString served = pem.match(out12).captured(0);
    ASSERT_FALSE(served.isEmpty());
    // Saved and fingerprinted, it must match the file, so the master serves the certificate it
    // wrote.
    writeFile(master.homeFile(QStringLiteral("served.pem")), served.toUtf8() + '\n');
    EXPECT_EQ(CertificateFingerprint(master.homeFile(QStringLiteral("served.pem")), &error), fingerprint);
    // Forced to TLS 1.1, the handshake must fail, which s_client shows with a nonzero exit code.
    const auto [ok11, out11] = sClient(port, QStringLiteral("-tls1_1"));
    EXPECT_NE(ok11, 0) << "TLS 1.1 is refused: " << out11.toStdString();

    // Signed in, a browser's live stream brings the simulator's new value.
    httplib::SSLClient cli("127.0.0.1", port);
    // With the master's certificate as the trusted CA and verification on, requests fail unless
    // the server presents that certificate.
    cli.set_ca_cert_path(cert.toStdString());
    cli.enable_server_certificate_verification(true);
    cli.set_read_timeout(30);
    auto form = cli.Get("/login");
    ASSERT_TRUE(form);
    // Only the cookie's name=value part, before the first ';', is sent back, with the csrf token
    // parsed from the form's hidden field.
    const QString loginCookie = QString::fromStdString(form->get_header_value("Set-Cookie")).section(u';', 0, 0);
    static const QRegularExpression csrf(QStringLiteral("name=\"csrf\" value=\"([^\"]+)\""));
    auto signedIn = cli.Post("/login", {{"Cookie", loginCookie.toStdString()}},
                             httplib::Params{{"csrf", csrf.match(QString::fromStdString(form->body)).captured(1).toStdString()},
                                             {"user", "anna"},
                                             {"password", "Korte-Alma-42"}});
    ASSERT_TRUE(signedIn);
    // Sign-in answers 303 with a new Set-Cookie, whose name=value is the session the stream sends.
    ASSERT_EQ(signedIn->status, 303) << signedIn->body;
    const std::string session =
        QString::fromStdString(signedIn->get_header_value("Set-Cookie")).section(u';', 0, 0).toStdString();

    std::mutex m;
    std::string stream;
    // sawNew is set only once setDone is, so 23.25 counts only after the simulator was told to
    // send it; returning !sawNew then ends the download.
    std::atomic<bool> sawNew{false};
    std::atomic<bool> setDone{false};
    std::thread reader([&] {
        // The stream has its own client on its own thread, since Get blocks while /events stays
        // open.
        httplib::SSLClient live("127.0.0.1", port);
        live.set_ca_cert_path(cert.toStdString());
        live.enable_server_certificate_verification(true);
        live.set_read_timeout(30);
        live.Get("/events", {{"Cookie", session}}, [&](const char* data, size_t n) {
            std::lock_guard lock(m);
            stream.append(data, n);
            if (setDone && stream.find("\"1\":23.25") != std::string::npos)
                sawNew = true;
            return !sawNew;
        });
    });
    // 21.5 must be in the stream before the simulator changes it, so 23.25 later is a change seen
    // live.
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(m);
        return stream.find("\"1\":21.5") != std::string::npos;
    }, 30000));
    sim.control(QStringLiteral("set rack T 23.25"));
    setDone = true;
    // Without the new value in 30 s, the reader would stay blocked in Get.
    const bool arrived = waitFor([&] { return sawNew.load(); }, 30000);
    if (!arrived)
        master.stop();   // ends the stream, so the reader returns
    reader.join();
    EXPECT_TRUE(arrived) << stream.substr(stream.size() > 2000 ? stream.size() - 2000 : 0);
    master.stop();
    EXPECT_EQ(master.exitCode(), 0);
}

} // namespace
