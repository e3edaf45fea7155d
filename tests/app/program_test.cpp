// The corvalux program as a whole process: start, configuration file, logs, stop.
#include "test_support.h"
#include "../store/store_test_support.h"

#include "platform/instance_lock.h"
#include "store/db_check.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace cvx;

namespace {

class ProgramTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    QTemporaryDir locks;
    // A run folder of this test's own: a service another test starts meanwhile must not
    // turn this test's program into its client.
    QTemporaryDir runs;

    std::unique_ptr<QProcess> start(const QString& homeDir, const QStringList& mode = {"--headless"})
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CORVALUX_LOCK_DIR", locks.path());
        env.insert("CORVALUX_RUN_DIR", runs.path());
        p->setProcessEnvironment(env);
        p->setProgram(test::binDir() + "/corvalux");
        p->setArguments(QStringList{"--home", homeDir} + mode);
        p->start();
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }
    // Runs the program to its end; its exit status, with everything it printed in output.
    int run(const QStringList& arguments, QString* output, const QString& homeDir = {})
    {
        auto p = start(homeDir.isEmpty() ? home.path() : homeDir, arguments);
        if (!p->waitForFinished(60000))
            return -1;
        *output = QString::fromUtf8(p->readAllStandardOutput() + p->readAllStandardError());
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
    }

    // Waits for real process output (not a protocol timer).
    static bool waitForOutput(QProcess& p, const QString& fragment, int ms = 20000)
    {
        QByteArray all;
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            if (p.bytesAvailable() == 0 && !p.waitForReadyRead(200) && p.state() != QProcess::Running)
                break;
            all += p.readAllStandardOutput();
            if (QString::fromUtf8(all).contains(fragment))
                return true;
        }
        return false;
    }
};

} // namespace

TEST_F(ProgramTest, StartsWritesDefaultsAndLogsAndStopsOnSigterm)
{
    auto p = start(home.path());
    // No connection configured: unattended, the local database file is chosen and made.
    ASSERT_TRUE(waitForOutput(*p, "No master app registered - starting as master app."));
    ASSERT_TRUE(test::signalProcess(*p, SIGTERM));
    ASSERT_TRUE(p->waitForFinished(20000));
    EXPECT_EQ(p->exitCode(), 0);
    const QString ini = test::readFile(home.filePath("corvalux.ini"));
    EXPECT_TRUE(ini.contains("TCPIP_PORT=11110"));
    EXPECT_TRUE(ini.contains("CONNECTION_STRING=Provider=QSQLITE;Data Source="));
    EXPECT_TRUE(QFile::exists(home.filePath("corvalux.db")));
    const QString log = test::readFile(home.filePath("Log/corvalux.log"));
    EXPECT_TRUE(log.contains(QString::fromUtf8("Az Corvalux indítása")));
    EXPECT_TRUE(log.contains(QString::fromUtf8("Az Corvalux leállítása")));
    EXPECT_TRUE(log.contains(QString::fromUtf8("Futtató felhasználó: ")));
}

struct SecondStartCase {
    int languageId;
    const char* expected;
};

void PrintTo(const SecondStartCase& c, std::ostream* os) { *os << "LANGUAGE_ID=" << c.languageId; }

class SecondStartTest : public ProgramTest, public ::testing::WithParamInterface<SecondStartCase> {};

TEST_P(SecondStartTest, IsRefusedInTheConfiguredLanguage)
{
    const SecondStartCase c = GetParam();
    QTemporaryDir home2;
    for (const QString& h : {home.path(), home2.path()})
        test::writeFile(h + "/corvalux.ini",
                        QStringLiteral("[others]\none_instance_allowed=1\nLANGUAGE_ID=%1\n").arg(c.languageId).toUtf8());
    auto first = start(home.path());
    ASSERT_TRUE(waitForOutput(*first, "11110"));
    auto second = start(home2.path());
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(second->readAllStandardError()).contains(QString::fromUtf8(c.expected)));
    // Refused before any file of its own was written.
    EXPECT_FALSE(QFile::exists(home2.filePath("Log")));
    test::signalProcess(*first, SIGTERM);
    first->waitForFinished(20000);
}

INSTANTIATE_TEST_SUITE_P(Languages, SecondStartTest,
                         ::testing::Values(SecondStartCase{1038, "Már fut egy Corvalux a gépen."},
                                           SecondStartCase{1033, "There is already an instance of Corvalux running"}));

TEST_F(ProgramTest, SecondInstanceRunsWhenAllowedAndLogsAnotherInstance)
{
    QTemporaryDir home2;
    for (const QString& h : {home.path(), home2.path()})
        test::writeFile(h + "/corvalux.ini", "[others]\none_instance_allowed=0\n");
    auto first = start(home.path());
    ASSERT_TRUE(waitForOutput(*first, "11110"));
    auto second = start(home2.path());
    EXPECT_TRUE(waitForOutput(*second, QString::fromUtf8("Egy programpéldány már fut a gépen.")));
    for (auto* p : {first.get(), second.get()}) {
        test::signalProcess(*p, SIGTERM);
        p->waitForFinished(20000);
    }
}

// ------------------------------------------------------------------ a lock file left by another user

// Without CORVALUX_LOCK_DIR and XDG_RUNTIME_DIR the lock lives in the working folder. A
// lock file there that belongs to another user and that nobody holds (left behind, or
// put there on purpose) must not stop the start. As root the program runs as the user
// "daemon" and the file belongs to "nobody", so neither can open the other's private
// file; a user who is not root cannot give a file away, and gets one of their own that
// nobody may open (mode 0), which the program cannot open either.
class ForeignLockFile : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(ForeignLockFile, DoesNotStopTheStart)
{
    const bool root = ::geteuid() == 0;
    NamedInstanceLock::setLockFolder(home.path());
    const QString lockFile = NamedInstanceLock(QStringLiteral("Corvalux for Windows")).lockFilePath();
    NamedInstanceLock::setLockFolder(QString());
    test::writeFile(lockFile, "");
    if (root) {
        ASSERT_EQ(::chown(QFile::encodeName(lockFile).constData(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), mode_t(GetParam())), 0);
        ASSERT_EQ(::chown(QFile::encodeName(home.path()).constData(), 1, 1), 0);
    } else {
        ASSERT_EQ(::chmod(QFile::encodeName(lockFile).constData(), 0), 0);
    }

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("CORVALUX_LOCK_DIR");
    env.remove("XDG_RUNTIME_DIR");
    env.insert("CORVALUX_RUN_DIR", runs.path());
    p.setProcessEnvironment(env);
    const QStringList args{"--home", home.path(), "--headless"};
    if (root)
        p.start("setpriv", QStringList{"--reuid=1", "--regid=1", "--clear-groups", "--", test::binDir() + "/corvalux"}
                               + args);
    else
        p.start(test::binDir() + "/corvalux", args);
    ASSERT_TRUE(p.waitForStarted(10000));
    const bool started = waitForOutput(p, "No master app registered - starting as master app.");
    // The running program holds the lock in its working folder: the file it was given
    // (readable) or the one it made in place of the private one.
    const bool held = FileIsLockedByAnyone(lockFile);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    ASSERT_TRUE(test::signalProcess(p, SIGTERM));
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_TRUE(started) << err.toStdString();
    EXPECT_FALSE(err.contains(QString::fromUtf8("Már fut egy Corvalux"))) << err.toStdString();
    EXPECT_FALSE(err.contains("lock cannot be made")) << err.toStdString();
    EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
    EXPECT_TRUE(held);
    if (root) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(lockFile).constData(), &st), 0);
        EXPECT_EQ(st.st_uid, GetParam() == 0600 ? 1u : 65534u) << "the private file is replaced, the readable one used";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ForeignLockFile, ::testing::Values(0600, 0644),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 0600 ? "Private" : "Readable"; });

// ------------------------------------------------------------------ databases unattended

class OldDatabase : public ProgramTest {
protected:
    void SetUp() override
    {
        test::BuildVersion12(db);
        test::writeFile(home.filePath("corvalux.ini"),
                        QStringLiteral("[others]\none_instance_allowed=0\nServiceStartDelaySecs=0\n"
                                       "[CONNECTION]\nCONNECTION_STRING=%1\n")
                            .arg(db.connectionString())
                            .toUtf8());
    }
    int storedVersion() { return StoredDbVersion(*db.open()); }
    test::TestDatabase db{DbEngine::LocalFile};
};

class UnattendedStart : public OldDatabase, public ::testing::WithParamInterface<const char*> {};

// Nobody is there to agree to an upgrade, and other instances may still use the old
// database: the program says what to run and stops instead of running without a database.
TEST_P(UnattendedStart, OnAnOldDatabaseStopsWithTheUpgradeCommandAndChangesNothing)
{
    QString output;
    EXPECT_EQ(run({QString::fromLatin1(GetParam())}, &output), 3) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Az adatbázis 12. verziójú, a programnak a 27. verzió kell")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("corvalux --home \"%1\" --upgrade-database").arg(home.path())))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("a felügyelet nélküli indítás leáll (kilépési kód: 3)")));
    EXPECT_FALSE(output.contains(QStringLiteral("Adatbázis frissítése")));
    EXPECT_EQ(storedVersion(), 12);
}

INSTANTIATE_TEST_SUITE_P(Modes, UnattendedStart, ::testing::Values("--headless", "--service"),
                         [](const auto& info) { return std::string(info.param).substr(2); });

TEST_F(OldDatabase, CheckReportsItAndUpgradeUpgradesIt)
{
    QString output;
    EXPECT_EQ(run({"--check-database"}, &output), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("--upgrade-database")) << output.toStdString();
    EXPECT_EQ(storedVersion(), 12) << "a check changes nothing";

    EXPECT_EQ(run({"--upgrade-database"}, &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Adatbázis frissítése: REV12 -> REV13"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Adatbázis frissítése: REV17 -> REV18")));
    EXPECT_TRUE(output.contains("ready"));
    EXPECT_EQ(storedVersion(), 27);

    EXPECT_EQ(run({"--check-database"}, &output), 0) << output.toStdString();
}

// ------------------------------------------------------------------ command line

TEST_F(ProgramTest, AnUnknownOptionPrintsTheUsageAndTouchesNothing)
{
    const QString fresh = home.filePath("never-made");
    const QStringList beside = QDir(test::binDir()).entryList(QDir::Files);
    QString output;
    EXPECT_EQ(run({"--bogus-option"}, &output, fresh), 2);
    EXPECT_TRUE(output.contains("unknown option: --bogus-option")) << output.toStdString();
    EXPECT_TRUE(output.contains("Usage: corvalux"));
    EXPECT_FALSE(QFileInfo::exists(fresh)) << "the working folder was not even made";
    EXPECT_EQ(QDir(test::binDir()).entryList(QDir::Files), beside) << "nothing new beside the program";

    EXPECT_EQ(run({"--headless", "--home"}, &output, fresh), 2) << "a missing value is refused too";
    EXPECT_TRUE(output.contains("--home needs a DIR"));
    EXPECT_FALSE(QFileInfo::exists(fresh));
}

TEST_F(ProgramTest, HelpAndVersionAnswerAndExit)
{
    QString output;
    EXPECT_EQ(run({"--help"}, &output), 0);
    for (const char* option : {"--home DIR", "--headless", "--service", "--check-database", "--upgrade-database",
                               "--version", "INSTALL", "UNINSTALL"})
        EXPECT_TRUE(output.contains(QString::fromLatin1(option))) << option;
    EXPECT_EQ(run({"--version"}, &output), 0);
    EXPECT_EQ(output.trimmed(), QStringLiteral("corvalux " CVX_VERSION));
    EXPECT_FALSE(QFileInfo::exists(home.filePath("corvalux.ini")));
}
