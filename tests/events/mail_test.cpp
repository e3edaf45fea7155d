// E-mail against a real SMTP server on loopback (aiosmtpd, started by the test), and
// programs started for real. These tests wait for real I/O, never for our own timers.

#include "event_fixture.h"
#include "smtp_capture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>

#include <optional>

using namespace cvx;
using namespace cvx::test;

namespace {

using SmtpServer = SmtpCapture;

// Uses a real client from createCurlSmtpClient and keeps the fake launcher. Each test sets
// SMTP_Port after its capture server has started.
class Mail : public EventTest {
protected:
    Mail()
    {
        curl = createCurlSmtpClient();
        rebuildEngine(curl.get(), &launcher);
        // A stalled server fails in a second (the library counts server replies in
        // whole seconds), not in the ten seconds of production.
        engine->Mail().setServerTimeoutMs(1000);
        // These are read through readSetting when a mail goes out, so setting them after the
        // engine is built is enough.
        settings["SMTP_Server"] = "127.0.0.1";
        settings["SMTP_Sender"] = "Corvalux riasztó <alarm@corvalux.test>";
    }
    // Sends and waits (on the event loop) for the outcome.
    bool sendAndWait(const QString& to, const QString& body, int ms = 30000)
    {
        // If the callback never runs, result stays empty; the expectation below then fails and
        // value_or reports false.
        std::optional<bool> result;
        engine->SendEMail(to, body, [&](bool ok) { result = ok; });
        // The test waits until no mail is outstanding rather than on the callback itself. ms is
        // the limit, 30 s unless given.
        EXPECT_TRUE(waitFor([&] { return engine->Mail().outstanding() == 0; }, ms));
        EXPECT_TRUE(result.has_value());
        return result.value_or(false);
    }
    std::unique_ptr<SmtpClient> curl;
    SmtpServer server;
};

TEST_F(Mail, TheMessageArrivesWithTheSubjectMadePlain)
{
    const int port = server.start();
    ASSERT_GT(port, 0);
    settings["SMTP_Port"] = QString::number(port);
    // The body holds accented letters and a CRLF. The subject check below expects the prefix and
    // the body with accents removed and the line break turned into a space, while the body itself
    // arrives unchanged with a CRLF added at the end.
    const QString body = QStringLiteral("Corvalux esemény: Szerverterem túlmelegedés\r\nÁrvíztűrő tükörfúrógép: 31,5 °C");
    // Two recipients, one with a display name: only the bare addresses reach the envelope.
    EXPECT_TRUE(sendAndWait("ops@corvalux.test, Ügyeletes <night@corvalux.test>", body));
    const auto msgs = server.messages();
    ASSERT_EQ(msgs.size(), 1u);
    const QJsonObject m = msgs[0];
    EXPECT_EQ(m["mail_from"].toString(), "alarm@corvalux.test");
    EXPECT_EQ(m["rcpt_tos"].toVariant().toStringList(), (QStringList{"ops@corvalux.test", "night@corvalux.test"}));
    EXPECT_EQ(m["subject"].toString(), "Uzenet az Corvaluxtol: Corvalux esemeny: Szerverterem tulmelegedes "
                                       "Arvizturo tukorfurogep: 31,5 °C");
    EXPECT_EQ(m["body"].toString(), body + "\r\n");
    // No user name is set, so no login happens, which the log shows as satNone.
    EXPECT_TRUE(m["login"].isNull());
    EXPECT_TRUE(log.contains("SMTP Server   : 127.0.0.1"));
    EXPECT_TRUE(log.contains(QStringLiteral("SMTP Port     : %1").arg(port)));
    EXPECT_TRUE(log.contains("SMTP AuthType : satNone"));
    EXPECT_TRUE(log.contains("IdSMTPStatus: hsConnected Msg: Connected."));
    EXPECT_TRUE(warningPanel().memo().last().endsWith("EMail küldése, eredmény: OK"));
    EXPECT_FALSE(warningPanel().menuAlertsDisappear());
}

TEST_F(Mail, LogsInWithUserAndPasswordAndNeverLogsThePassword)
{
    const int port = server.start({"--auth", "riaszto:Titok-42"});
    ASSERT_GT(port, 0);
    settings["SMTP_Port"] = QString::number(port);
    settings["SMTP_Username"] = "riaszto";
    settings["SMTP_Password"] = "Titok-42";
    EXPECT_TRUE(sendAndWait("ops@corvalux.test", "teszt"));
    const auto msgs = server.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["login"].toString(), "riaszto");
    EXPECT_TRUE(log.contains("SMTP AuthType : satDefault"));
    // The user name reaches the server, but the password must appear nowhere in the main log.
    EXPECT_FALSE(log.contains("Titok-42"));

    // A wrong password makes the send fail, and the server still holds only the first message.
    settings["SMTP_Password"] = "wrong";
    EXPECT_FALSE(sendAndWait("ops@corvalux.test", "teszt"));
    EXPECT_EQ(server.messages().size(), 1u);
    EXPECT_TRUE(warningPanel().memo().last().contains("Hiba történt az EMail elküldésekor: "));
}

// One way delivery can fail. fragment must appear, ignoring case, in the last line of the warning
// panel.
struct FailureCase {
    const char* name;
    QStringList serverArgs;   // empty with down: no server at all
    bool down;
    const char* fragment;     // in the error text
};

class MailFailures : public Mail, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MailFailures, GiveTheFailureTextsAndTheProgramKeepsRunning)
{
    const FailureCase c = GetParam();
    int port = 0;
    // For "down", a port is bound only to obtain a free number. The QTcpServer closes when probe
    // leaves the block, so the later connect has no listener.
    if (c.down) {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort(); // closed again: nothing listens there
    } else {
        port = server.start(c.serverArgs);
        ASSERT_GT(port, 0);
    }
    settings["SMTP_Port"] = QString::number(port);
    // The main thread goes on while the mail is on its way: a timer keeps ticking.
    int ticks = 0;
    // A 100 ms timer counts how often the main event loop gets to run during the send.
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] { ++ticks; });
    beat.start(100);
    QElapsedTimer took;
    took.start();
    EXPECT_FALSE(sendAndWait("ops@corvalux.test", "teszt", 40000));
    const QString last = warningPanel().memo().last();
    EXPECT_TRUE(last.contains("Hiba történt az EMail elküldésekor: ")) << last.toStdString();
    EXPECT_TRUE(last.contains(QString::fromUtf8(c.fragment), Qt::CaseInsensitive)) << last.toStdString();
    // At least half the expected ticks must have fired. Four seconds of waiting should give 40
    // ticks, so fewer than 20 means the main thread was held up.
    EXPECT_GE(ticks, int(took.elapsed() / 100) / 2) << "the event loop was held up";
}

// The stalls case ends through the one-second server timeout set in Mail. The case name becomes
// the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, MailFailures,
                         ::testing::Values(FailureCase{"refused", {"--refuse"}, false, "550"},
                                           FailureCase{"down", {}, true, "connect"},
                                           FailureCase{"stalls", {"--stall"}, false, "timeout"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mail, StoppingDoesNotWaitForAStalledServer)
{
    const int port = server.start({"--stall"});
    ASSERT_GT(port, 0);
    settings["SMTP_Port"] = QString::number(port);
    bool reported = false;
    // The callback only notes that it ran; the test checks that it never does once the engine is
    // gone.
    engine->SendEMail("ops@corvalux.test", "teszt", [&](bool) { reported = true; });
    // The capture server must report "accepted" before the engine is dropped, so the mail is
    // really in transit.
    ASSERT_TRUE(server.says("accepted")) << "the mail is in flight";
    QElapsedTimer took;
    took.start();
    engine.reset();
    EXPECT_LT(took.elapsed(), 5000) << "the mail in flight is cancelled, not waited for";
    // Any result already queued on the event loop would be delivered here, so reported stays false
    // only if nothing was queued.
    QCoreApplication::processEvents();
    EXPECT_FALSE(reported) << "nothing reaches the engine that is gone";
}

TEST_F(Mail, StartTlsWithTheServersCertificate)
{
    QTemporaryDir certs;
    const QString cert = certs.filePath("cert.pem"), key = certs.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                              "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    const int port = server.start({"--tls", cert, key});
    ASSERT_GT(port, 0);

    SmtpSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.security = SmtpSecurity::StartTls;
    s.caFile = cert;
    SmtpMessage m;
    m.sender = "alarm@corvalux.test";
    m.recipients = QStringList{"ops@corvalux.test"};
    m.subject = "tls";
    m.body = "titkos";
    m.date = QDateTime::currentDateTime();
    // The client is called directly, without the engine, with no status sink and no cancel flag.
    const SmtpResult ok = curl->send(s, m, {}, nullptr);
    EXPECT_TRUE(ok.ok) << ok.error.toStdString();
    ASSERT_EQ(server.messages().size(), 1u);
    EXPECT_EQ(server.messages()[0]["body"].toString(), "titkos\r\n");

    s.caFile.clear(); // a certificate nobody vouches for is refused
    const SmtpResult refused = curl->send(s, m, {}, nullptr);
    EXPECT_FALSE(refused.ok);
    // The refused send leaves the server's message count at one.
    EXPECT_EQ(server.messages().size(), 1u);
}

TEST_F(Mail, EventLogKeepsTheOrderOfTheTasksThoughTheMailEndsLater)
{
    const int port = server.start();
    ASSERT_GT(port, 0);
    settings["SMTP_Port"] = QString::number(port);
    addTask(1, ttEMail, [](TTask& t) {
        t.Message_destination = "ops@corvalux.test";
        t.Message_text = "Baj van";
    });
    addTask(2, ttCommand, [](TTask& t) { t.exec_cmd = "/bin/after"; });
    TEvent& e = addEvent(1, [](TEvent& ev) {
        ev.Condition_type_code = CTC_EVENT_TRIGGERED;
        ev.Task_list.setCommaText("1,2");
    });
    // Activation runs both tasks: the command has already started while the mail is still
    // outstanding.
    e.SetActive(true);
    ASSERT_EQ(launcher.calls.size(), 1u) << "the program started without waiting for the mail";
    ASSERT_TRUE(waitFor([&] { return engine->Mail().outstanding() == 0; }, 30000));
    const QStringList lines = eventLogLines(e);
    // The mail's line must come directly before the command's line, so the engine writes task
    // results in list order even though the mail finishes later.
    const int mail = int(lines.indexOf(
        "  EMail küldése. Cím: ops@corvalux.test Üzenet: Corvalux esemény: event1 (Szenzor: ) Baj van - Elküldve."));
    // 4242 is the default result of FakeLauncher.
    const int cmd = int(lines.indexOf("  A(z) \"/bin/after\" parancs sikeresen végrehajtva. Eredménykód: 4242"));
    ASSERT_GE(mail, 0) << lines.join("\n").toStdString();
    EXPECT_EQ(cmd, mail + 1);
    ASSERT_EQ(server.messages().size(), 1u);
}

// ---- programs ----------------------------------------------------------------------------------

class Programs : public EventTest {
protected:
    // Uses the real process launcher with the fake SMTP client.
    Programs()
    {
        real = createProcessLauncher();
        rebuildEngine(&smtp, real.get());
    }
    std::unique_ptr<ProcessLauncher> real;
};

TEST_F(Programs, ArgumentsArriveUnchangedAndAMissingProgramFails)
{
    const QString script = home.file("argv.sh");
    const QString out = home.file("argv.txt");
    // The script writes each argument in brackets to a temporary file and then renames it into
    // place, so the test never reads a half-written file.
    writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"[$a]\"; done > \"$0.tmp\"\nmv \"$0.tmp\" "
                      "\"$(dirname \"$0\")/argv.txt\"\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    TTask& cmd = addTask(1, ttCommand, [&](TTask& t) {
        t.exec_cmd = script;
        // The expected output shows that double quotes group words and a doubled quote inside them
        // becomes one quote. Single quotes, $HOME, ;, backticks and * all arrive as plain text, so
        // no shell interprets them.
        t.exec_params = "\"two  words\" 'single' $HOME ; rm -rf x \"say \"\"hi\"\"\" `id` *";
    });
    TEvent& e = addEvent(1, [](TEvent& ev) { ev.Condition_type_code = CTC_EVENT_TRIGGERED; });
    const QString result = engine->RunTask(cmd, e);
    EXPECT_TRUE(result.contains("sikeresen végrehajtva")) << result.toStdString();
    waitFor([&] { return QFileInfo::exists(out); }, 10000);
    EXPECT_EQ(readFile(out),
              "[two  words]\n['single']\n[$HOME]\n[;]\n[rm]\n[-rf]\n[x]\n[say \"hi\"]\n[`id`]\n[*]\n");

    // A missing program fails with result code 2, and the text names the program and its trimmed
    // parameters. Both sides are cut to 200 characters.
    cmd.exec_cmd = home.file("no-such-program");
    EXPECT_EQ(engine->RunTask(cmd, e).left(200),
              QStringLiteral("A(z) \"%1 %2\" parancs végrehajtása nem sikerült. Eredménykód: 2")
                  .arg(cmd.exec_cmd, cmd.exec_params.trimmed())
                  .left(200));
    writeFile(home.file("not-executable"), "x");
    cmd.exec_cmd = home.file("not-executable");
    // A file without execute permission fails with result code 5.
    EXPECT_TRUE(engine->RunTask(cmd, e).endsWith("Eredménykód: 5"));
}

} // namespace
