// The corvalux program as the service systemd runs: what it sends to the notification
// socket, what its console looks like in the journal, and a second start beside it.
#include "test_support.h"
#include "vbtsim_process.h"

#include "platform/service_marker.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace cvx;

namespace {

// The datagram socket systemd listens on for sd_notify.
class NotifySocket {
public:
    // Binds a datagram socket at path for the program to send to. The path is cut to fit sun_path
    // with one byte to spare; that byte stays zero from the {} initialisation and ends the name.
    // ok() is false when socket or bind failed.
    explicit NotifySocket(const QString& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        const QByteArray p = path.toLocal8Bit();
        std::memcpy(addr.sun_path, p.constData(), size_t(std::min<qsizetype>(p.size(), sizeof addr.sun_path - 1)));
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return ok_; }

    // Reads datagrams until one holds the assignment, or the real-time bound passes (the
    // program runs on its own clock; this only bounds how long a broken one is awaited).
    bool waitFor(const QByteArray& assignment, int maxMs = 30000)
    {
        QDeadlineTimer deadline(maxMs);
        while (!deadline.hasExpired()) {
            pollfd p {fd_, POLLIN, 0};
            // The poll timeout is at least 1 ms, so a deadline about to run out does not turn into
            // a tight loop of zero-timeout polls. A timeout or a failed read just goes round again
            // until the deadline.
            if (::poll(&p, 1, int(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            const QByteArray msg(buf, n);
            received.append(msg);
            // A message matches when one of its lines equals the assignment: "READY=1" is found in
            // "READY=1\nSTATUS=..." but would not match a line "READY=10". Every message is kept
            // in received, whether it matches or not.
            if (msg.split('\n').contains(assignment))
                return true;
        }
        return false;
    }

    // Every message read by waitFor since this list was last cleared; it is used in the failure
    // output.
    QByteArrayList received;

private:
    QString path_;
    int fd_ = -1;
    bool ok_ = false;
};

// Collects stdout into all, which the caller keeps across calls, so a fragment printed before an
// earlier wait still counts. It gives up once the process stops running, after one last read for
// output that came with the exit.
bool waitForOutput(QProcess& p, QByteArray& all, const QString& fragment, int ms = 30000)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        all += p.readAllStandardOutput();
        if (QString::fromUtf8(all).contains(fragment))
            return true;
        if (p.state() != QProcess::Running)
            break;
        p.waitForReadyRead(200);
    }
    all += p.readAllStandardOutput();
    return QString::fromUtf8(all).contains(fragment);
}

class ServiceProcessTest : public ::testing::Test {
protected:
    QTemporaryDir serviceHome, runDir, serviceLocks, deskLocks;
    // One port per test: it is written as TCPIP_PORT and expected in the client's connection line.
    int port = int(cvx::test::FreeLoopbackPort());

    void writeServiceIni(const QString& home, const QString& connection = QString())
    {
        // The connection string is left empty unless one is passed.
        test::writeFile(home + "/corvalux.ini",
                        QStringLiteral("[OTHERS]\nServiceStartDelaySecs=0\nTCPIP_PORT=%1\nSERVER_HOST=127.0.0.1\n"
                                       "[CONNECTION]\nCONNECTION_STRING=%2\n")
                            .arg(port)
                            .arg(connection)
                            .toUtf8());
    }

    std::unique_ptr<QProcess> start(const QStringList& args, const QString& locks,
                                    const QList<QPair<QString, QString>>& extra = {})
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The systemd variables and CORVALUX_HOME are removed from the inherited environment, even
        // when the tests themselves run under systemd. An instance then sees only the ones a test
        // passes in extra.
        for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM", "CORVALUX_HOME"})
            env.remove(v);
        // Each instance gets its own lock folder, but all share runDir, where the service's marker
        // is written; that is how a second start finds the service.
        env.insert("CORVALUX_LOCK_DIR", locks);
        env.insert("CORVALUX_RUN_DIR", runDir.path());
        for (const auto& [k, v] : extra)
            env.insert(k, v);
        p->setProcessEnvironment(env);
        p->setProgram(test::binDir() + "/corvalux");
        p->setArguments(args);
        p->start();
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }

    static void stop(QProcess& p)
    {
        // An instance that has already exited is left alone; the others get SIGTERM and up to 30 s
        // to finish.
        if (p.state() == QProcess::NotRunning)
            return;
        test::signalProcess(p, SIGTERM);
        EXPECT_TRUE(p.waitForFinished(30000));
    }

    QString markerPath() const { return runDir.filePath("srvCVXService.lock"); }
};

// Every line the journal gets starts with a priority and holds no control character.
void expectJournalLines(const QByteArray& output, const char* stream)
{
    // A line is a priority of 3, 4, 6 or 7 in angle brackets, followed by any characters except
    // controls and DEL. Tab (0x09) is the only control allowed, and the empty piece after a final
    // line feed is skipped.
    static const QRegularExpression form(QStringLiteral("^<[3467]>[^\\x00-\\x08\\x0a-\\x1f\\x7f]*$"));
    for (const QString& line : QString::fromUtf8(output).split('\n')) {
        if (line.isEmpty())
            continue;
        EXPECT_TRUE(form.match(line).hasMatch()) << stream << ": " << line.toStdString();
    }
}

} // namespace

TEST_F(ServiceProcessTest, ReportsReadyWatchdogAndStoppingOnTheNotifySocket)
{
    writeServiceIni(serviceHome.path());
    QTemporaryDir sockDir;
    NotifySocket notify(sockDir.filePath("notify"));
    ASSERT_TRUE(notify.ok());
    // The notify socket, a 400,000 µs watchdog and a journal stream are passed as systemd would
    // give them; the keep-alive is then due every 200 ms.
    auto p = start({"--service", "--home", serviceHome.path()}, serviceLocks.path(),
                   {{"NOTIFY_SOCKET", sockDir.filePath("notify")},
                    {"WATCHDOG_USEC", "400000"},
                    {"JOURNAL_STREAM", "8:4242"}});

    ASSERT_TRUE(notify.waitFor("READY=1")) << notify.received.join("|").toStdString();
    // waitFor returns as soon as the matching message is stored, so the last message is the ready
    // message itself.
    const QByteArray ready = notify.received.last();
    EXPECT_TRUE(ready.contains("\nSTATUS=Corvalux")) << ready.toStdString();
    // While it runs, everyone on the computer can tell.
    const auto marker = ServiceMarker::readIfHeld(markerPath());
    ASSERT_TRUE(marker.has_value());
    EXPECT_TRUE(marker->contains("pid=" + QByteArray::number(p->processId()) + "\n"));

    // The keep-alive goes on after ready (every 200 ms for a 400 ms watchdog).
    notify.received.clear();
    // Two keep-alives in a row show that it repeats rather than firing once.
    ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 10000));
    ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 10000));

    ASSERT_TRUE(test::signalProcess(*p, SIGTERM));
    ASSERT_TRUE(notify.waitFor("STOPPING=1")) << notify.received.join("|").toStdString();
    ASSERT_TRUE(p->waitForFinished(30000));
    EXPECT_EQ(p->exitCode(), 0);
    // After a clean exit the marker is neither held nor left on disk.
    EXPECT_FALSE(ServiceMarker::readIfHeld(markerPath()).has_value());
    EXPECT_FALSE(QFile::exists(markerPath()));

    const QByteArray out = p->readAllStandardOutput();
    expectJournalLines(out, "stdout");
    expectJournalLines(p->readAllStandardError(), "stderr");
    EXPECT_TRUE(out.contains("<6>Running as service - starting as master app and updating registered master IP."));
}

TEST_F(ServiceProcessTest, ErrorsReachTheJournalAsErrors)
{
    // A database that refuses the connection: the check fails, the service goes on
    // from its configuration file.
    writeServiceIni(serviceHome.path(),
                    QStringLiteral("Provider=QPSQL;User ID=x;Password=y;Initial Catalog=z;Data Source=127.0.0.1:%1;")
                        .arg(int(cvx::test::FreeLoopbackPort())));
    auto p = start({"--service", "--home", serviceHome.path()}, serviceLocks.path(), {{"JOURNAL_STREAM", "8:4242"}});
    QByteArray out;
    // The service is stopped only once this line appears, and all of stdout is checked afterwards.
    ASSERT_TRUE(waitForOutput(*p, out, QString::fromUtf8("<6>Ini-fájlt használok, megpróbálom betölteni...")))
        << out.toStdString();
    stop(*p);
    out += p->readAllStandardOutput();
    expectJournalLines(out, "stdout");
    expectJournalLines(p->readAllStandardError(), "stderr");
    EXPECT_TRUE(out.contains(
        QString::fromUtf8("\n<3>Hiba történt a kapcsolat ellenőrzésekor. Az ini-fájl beállításait fogom használni.\n")
            .toUtf8()))
        << out.toStdString();
    // The connection string line spans several console lines, each with its priority.
    EXPECT_TRUE(out.contains("\n<6>Provider=QPSQL;"));
    EXPECT_FALSE(out.contains("Password=y")) << "the password stays out of the journal";
}

TEST_F(ServiceProcessTest, ProgramStartedBesideTheServiceBecomesItsClient)
{
    writeServiceIni(serviceHome.path());
    auto service = start({"--service", "--home", serviceHome.path()}, serviceLocks.path());
    QByteArray serviceOut;
    // The second start begins only after the service has printed its start-up line.
    ASSERT_TRUE(waitForOutput(*service, serviceOut,
                              "Running as service - starting as master app and updating registered master IP."))
        << serviceOut.toStdString();

    // A person's start: own working folder, own lock folder (their runtime folder).
    QTemporaryDir deskHome;
    // A headless start with its own home and lock folder, but the same runDir as the service.
    auto desk = start({"--headless", "--home", deskHome.path()}, deskLocks.path());
    QByteArray deskOut;
    EXPECT_TRUE(waitForOutput(*desk, deskOut, QString::fromUtf8("A gépen fut a Corvalux szolgáltatás (folyamat: %1")
                                                  .arg(service->processId())))
        << deskOut.toStdString();
    EXPECT_TRUE(waitForOutput(*desk, deskOut, "Forced client mode - starting as client app.")) << deskOut.toStdString();
    EXPECT_TRUE(waitForOutput(*desk, deskOut,
                              QString::fromUtf8("Kapcsolódtam az adatrögzítő Corvaluxhoz (127.0.0.1:%1)").arg(port)))
        << deskOut.toStdString();
    // The service's own output shows the client connecting from the loopback address.
    EXPECT_TRUE(waitForOutput(*service, serviceOut,
                              QString::fromUtf8("Monitorozó kliens kapcsolódott a következő címről: 127.0.0.1")));
    EXPECT_TRUE(deskOut.contains(QString::fromUtf8("A szolgáltatás adatbázisát használom: Provider=QSQLITE;Data Source=%1/corvalux.db")
                                     .arg(serviceHome.path())
                                     .toUtf8()));
    EXPECT_FALSE(deskOut.contains("starting as master app"));
    stop(*desk);
    stop(*service);

    // Nothing of this run went into the person's own files.
    const QString deskIni = test::readFile(deskHome.filePath("corvalux.ini"));
    // The desk's configuration file still says CLIENTMODE=0 with an empty connection string, and
    // no database was made in its home. The service's settings served this run only.
    EXPECT_TRUE(deskIni.contains("CLIENTMODE=0\n")) << deskIni.toStdString();
    EXPECT_TRUE(deskIni.contains("CONNECTION_STRING=\n")) << deskIni.toStdString();
    EXPECT_FALSE(QFile::exists(deskHome.filePath("corvalux.db")));

    // Once the service is gone, the same start records on its own again.
    QTemporaryDir laterHome;
    // Uses the same lock folder as the desk start, now with the service stopped and its marker
    // gone.
    auto later = start({"--headless", "--home", laterHome.path()}, deskLocks.path());
    QByteArray laterOut;
    EXPECT_TRUE(waitForOutput(*later, laterOut, "No master app registered - starting as master app."))
        << laterOut.toStdString();
    EXPECT_FALSE(laterOut.contains("Forced client mode"));
    stop(*later);
}
