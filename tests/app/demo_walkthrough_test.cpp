// The README's alarm walkthrough on the demo, step by step: the demo's own setup
// (scripts/demo-setup.sh: the simulated devices of scenarios/demo.json, the local mail
// server keeping every message in the working folder's mail/, the database configured
// from scenarios/demo.yaml) and its recording master; the server room's alarm appears
// among the alarms waiting for an answer, a newcomer acknowledges it with a comment
// through the operation the alarm window uses, and the acknowledgement arrives in mail/new
// and at the GSM device. The demo's ports are its own fixed ones (47101-47105, 47125,
// 8080, 8443), as a newcomer runs it; the demo must not be running beside the test.
#include "../store/store_test_support.h"

#include "store/alarm_escalation.h"
#include "store/alarm_store.h"
#include "store/audit_trail.h"
#include "corvalux_process.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <gtest/gtest.h>

using namespace cvx;
using namespace cvx::test;

namespace {

// A message as the demo's mail server keeps it: its headers, and its body decoded from
// the quoted-printable the program sends.
struct KeptMail {
    QString headers;
    QString body;
};

KeptMail ReadKeptMail(const QString& path)
{
    QByteArray raw = readFile(path).toUtf8();
    raw.replace("\r\n", "\n");
    const qsizetype split = raw.indexOf("\n\n");
    KeptMail m;
    m.headers = QString::fromUtf8(raw.left(split));
    const QByteArray qp = split < 0 ? QByteArray() : raw.mid(split + 2);
    QByteArray body;
    for (qsizetype i = 0; i < qp.size(); ++i) {
        if (qp[i] != '=') {
            body += qp[i];
        } else if (i + 1 < qp.size() && qp[i + 1] == '\n') {
            ++i; // a soft line break
        } else if (i + 2 < qp.size()) {
            body += char(qp.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        }
    }
    m.body = QString::fromUtf8(body).trimmed();
    return m;
}

// The messages in the demo's mail folder, oldest first.
QList<KeptMail> KeptMails(const QString& home)
{
    QList<KeptMail> out;
    const QDir dir(home + QStringLiteral("/mail/new"));
    for (const QFileInfo& f : dir.entryInfoList(QDir::Files, QDir::Time | QDir::Reversed))
        out << ReadKeptMail(f.filePath());
    return out;
}

bool PortFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

TEST(DemoWalkthrough, TheServerRoomAlarmIsAcknowledgedWithACommentAndTheMailArrives)
{
    for (quint16 port : {47101, 47102, 47103, 47104, 47105, 47125, 8080, 8443})
        ASSERT_TRUE(PortFree(port)) << "port " << port << " is taken; the demo needs it (is the demo running?)";

    // The working folder names its database as the demo's does: corvalux.db inside it.
    CorvaluxProcess master(QStringLiteral("Provider=QSQLITE;Data Source=corvalux.db"));
    const QString home = master.home();

    // ./scripts/run.sh's setup: the devices, the mail server, the database from demo.yaml.
    QProcess setup;
    setup.setWorkingDirectory(sourceDir());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CVX_BIN_DIR"), binDir());
    setup.setProcessEnvironment(env);
    setup.setProcessChannelMode(QProcess::MergedChannels);
    setup.start(QStringLiteral("/bin/bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("source scripts/demo-setup.sh; pids=(); cvx_demo_setup \"$1\" || exit 1; "
                                "trap 'kill ${pids[*]} 2>/dev/null; exit 0' TERM; echo \"demo: ready\"; wait"),
                 QStringLiteral("demo"), home});
    QByteArray setupOutput;
    ASSERT_TRUE(waitFor(
        [&] {
            setupOutput += setup.readAll();
            return setupOutput.contains("demo: ready") || setup.state() == QProcess::NotRunning;
        },
        120000));
    ASSERT_TRUE(setupOutput.contains("demo: ready")) << setupOutput.toStdString();
    struct StopSetup {
        QProcess& p;
        ~StopSetup()
        {
            p.terminate();
            if (!p.waitForFinished(10000))
                p.kill();
        }
    } stopSetup{setup};

    ASSERT_TRUE(master.start());
    auto c = std::make_unique<TpSQLConnection>(QStringLiteral("conDemo"));
    c->ConnectionString = LocalConnectionString(home + QStringLiteral("/corvalux.db"));
    ASSERT_TRUE(c->Open());
    AlarmTable alarms(*c);

    // Rack 1 crosses 25 °C within the first minute of the simulated devices: the alarm
    // window lists it as waiting for an answer.
    QList<AlarmRecord> waiting;
    ASSERT_TRUE(waitFor(
        [&] {
            waiting = alarms.Unacknowledged();
            return !waiting.isEmpty();
        },
        360000))
        << master.output().toStdString();
    const AlarmRecord alarm = waiting.first();
    EXPECT_EQ(alarm.eventName, QStringLiteral("Szerverterem túlmelegedés"));
    EXPECT_TRUE(alarm.needsAck);
    // The activation's mail to the duty engineer is already in the folder.
    ASSERT_TRUE(waitFor([&] { return !KeptMails(home).isEmpty(); }, 30000)) << master.output().toStdString();
    EXPECT_TRUE(KeptMails(home).first().headers.contains("ugyelet@example.com"));

    // The newcomer acknowledges it with a comment, as the alarm window does without accounts.
    const QString comment = QStringLiteral("Megnézem a klímát");
    int count = 0;
    QString error;
    ASSERT_TRUE(alarms.Acknowledge({alarm.id}, comment, SessionActor(AuditChannel::Desktop),
                                   QDateTime::currentDateTimeUtc(), &count, &error))
        << error.toStdString();
    ASSERT_EQ(count, 1);
    const auto acknowledgementMail = [&] {
        for (const KeptMail& m : KeptMails(home))
            if (m.body.contains(comment))
                return m;
        return KeptMail{};
    };
    ASSERT_TRUE(waitFor([&] { return !acknowledgementMail().body.isEmpty(); }, 30000))
        << master.output().toStdString();
    const KeptMail ack = acknowledgementMail();
    EXPECT_TRUE(ack.headers.contains("ugyelet@example.com")) << ack.headers.toStdString();
    EXPECT_TRUE(ack.body.contains(QStringLiteral("\"Szerverterem túlmelegedés\" riasztást"))) << ack.body.toStdString();
    EXPECT_TRUE(ack.body.contains(QStringLiteral("nyugtázta"))) << ack.body.toStdString();
    // The SMS the alarm sent is answered the same way, through the GSM device.
    const auto smsTexts = [&] {
        QStringList texts;
        for (const QString& line : readFile(home + QStringLiteral("/sms.jsonl")).split(u'\n', Qt::SkipEmptyParts))
            texts << QJsonDocument::fromJson(line.toUtf8()).object()[QStringLiteral("text")].toString();
        return texts;
    };
    ASSERT_TRUE(waitFor([&] { return !smsTexts().filter(comment).isEmpty(); }, 30000))
        << smsTexts().join(u'\n').toStdString();

    const std::optional<AlarmRecord> after = alarms.Find(alarm.id);
    ASSERT_TRUE(after);
    EXPECT_NE(after->state, AlarmState::Active);
    EXPECT_NE(after->state, AlarmState::Cleared);
    EXPECT_EQ(after->ackComment, comment);
    c->Close();
    master.stop();
    EXPECT_EQ(master.exitCode(), 0);
}

} // namespace
