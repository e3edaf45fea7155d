// INSTALL and UNINSTALL: the unit they write and remove, and what they ask systemctl,
// in a test folder with a recording systemctl, so the computer's own systemd is never
// touched.
#include "app/service_unit.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace cvx;

// An argument list and the switch FindServiceSwitch is expected to find in it.
struct SwitchCase {
    QStringList args;
    ServiceSwitch expected;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.args.join(' ').toStdString(); }

class ServiceSwitches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(ServiceSwitches, AreRecognised)
{
    EXPECT_EQ(FindServiceSwitch(GetParam().args), GetParam().expected);
}

// INSTALL and UNINSTALL are found in any case, bare or after '-', '/' or '--', and after other
// options. A longer word such as INSTALLED is no switch. The first argument, the program itself,
// is never read as one.
INSTANTIATE_TEST_SUITE_P(
    Forms, ServiceSwitches,
    ::testing::Values(SwitchCase{{"corvalux", "INSTALL"}, ServiceSwitch::Install},
                      SwitchCase{{"corvalux", "-install"}, ServiceSwitch::Install},
                      SwitchCase{{"corvalux", "/Install"}, ServiceSwitch::Install},
                      SwitchCase{{"corvalux", "--home", "/x", "--install"}, ServiceSwitch::Install},
                      SwitchCase{{"corvalux", "UNINSTALL"}, ServiceSwitch::Uninstall},
                      SwitchCase{{"corvalux", "/uninstall"}, ServiceSwitch::Uninstall},
                      SwitchCase{{"corvalux", "--service"}, ServiceSwitch::None},
                      SwitchCase{{"corvalux", "INSTALLED"}, ServiceSwitch::None},
                      // The program's own name is no switch.
                      SwitchCase{{"install"}, ServiceSwitch::None}));

TEST(ServiceUnitText, NamesTheProgramAndTheServiceSettings)
{
    // The unit runs the program with --service and a home under %S, systemd's state folder. A path
    // with a space is quoted on ExecStart, and no @CVX_PROGRAM@ placeholder may remain.
    const QString unit = ServiceUnitText("/opt/cvx/bin/corvalux");
    for (const char* line :
         {"Description=Corvalux service\n", "Type=notify\n", "ExecStart=/opt/cvx/bin/corvalux --service --home %S/corvalux\n",
          "User=corvalux\n", "StateDirectory=corvalux\n", "RuntimeDirectory=corvalux\n", "WatchdogSec=2min\n",
          "WantedBy=multi-user.target\n"})
        EXPECT_TRUE(unit.contains(QString::fromLatin1(line))) << line;
    EXPECT_FALSE(unit.contains("@CVX_PROGRAM@"));
    EXPECT_TRUE(ServiceUnitText("/opt/my cvx/corvalux").contains("ExecStart=\"/opt/my cvx/corvalux\" --service"));
}


// The sandbox of the unit, rated as systemd rates it (offline: no running systemd is
// needed): 4.0 or less is "OK". The service still needs its folders, the network, the
// serial lines and the status page's port; those stay open.
TEST(ServiceUnitSandbox, IsRatedOkBySystemd)
{
    QTemporaryDir dir;
    // The file bears the service's name because systemd-analyze names it in the overall exposure
    // line parsed below.
    const QString unit = dir.filePath("srvCVXService.service");
    test::writeFile(unit, ServiceUnitText(test::binDir() + "/corvalux").toUtf8());
    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    ASSERT_FALSE(analyze.isEmpty()) << "systemd-analyze (package systemd) is needed";
    QProcess p;
    p.start(analyze, {"security", "--offline=true", "--no-pager", unit});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString said = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    // The number after the service name is captured up to the space that follows it and compared
    // with 4.0.
    const QRegularExpression overall("Overall exposure level for srvCVXService.service: ([0-9.]+) ");
    const QRegularExpressionMatch m = overall.match(said);
    ASSERT_TRUE(m.hasMatch()) << said.toStdString();
    EXPECT_LE(m.captured(1).toDouble(), 4.0) << said.toStdString();
    // The settings listed must stay in the unit whatever its rating.
    for (const char* kept : {"ProtectSystem=strict\n", "ProtectHome=yes\n", "PrivateTmp=yes\n", "NoNewPrivileges=yes\n",
                             "SupplementaryGroups=dialout\n", "DeviceAllow=char-ttyUSB rw\n", "StateDirectory=corvalux\n",
                             "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"})
        EXPECT_TRUE(test::readFile(unit).contains(QString::fromLatin1(kept))) << kept;
}

namespace {

class InstallTest : public ::testing::Test {
protected:
    // units is the folder INSTALL writes to, and tools holds the recording systemctl and its calls
    // file. home is the working folder given with --home, and packagedUnits stands for where the
    // package puts its unit.
    QTemporaryDir units, tools, home, packagedUnits, systemdRuntime;
    // Whether systemd runs as the service manager (its runtime folder exists).
    bool systemdRunning = true;

    QString callsFile() const { return tools.filePath("calls"); }

    // A systemctl that writes down how it was called and answers with exitCode (only to
    // the command failOn, when given; 0 to the others).
    void makeSystemctl(int exitCode, const QByteArray& saying = QByteArray(), const QByteArray& failOn = QByteArray())
    {
        const QString path = tools.filePath("systemctl");
        // Each call appends all its arguments as one line to the calls file before anything else,
        // so failing calls are recorded too.
        QByteArray script = "#!/bin/sh\necho \"$*\" >> '" + callsFile().toUtf8() + "'\n";
        // With failOn, a shell case on the first argument lets every other command exit 0. For
        // failOn "enable", daemon-reload exits 0, while enable srvCVXService.service goes on to
        // print saying to stderr and exit with exitCode.
        if (!failOn.isEmpty())
            script += "case \"$1\" in " + failOn + ") ;; *) exit 0 ;; esac\n";
        script += (saying.isEmpty() ? QByteArray() : "echo '" + saying + "' >&2\n") + "exit " +
                  QByteArray::number(exitCode) + "\n";
        test::writeFile(path, script);
        // Owner read, write and execute, so the program can run the script.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The unit the Debian package would have installed.
    void makePackagedUnit() { test::writeFile(packagedUnitPath(), ServiceUnitText("/usr/bin/corvalux").toUtf8()); }
    QString packagedUnitPath() const { return packagedUnits.filePath("srvCVXService.service"); }

    struct Run {
        int exitCode;
        QString out;
        QString err;
    };

    // Runs the program with --home and one switch. Its environment points the unit folder (units
    // unless unitDir is given), systemctl, the packaged unit folder and the systemd runtime folder
    // at the test's own. With systemdRunning false, the last names a subfolder that is never made.
    Run run(const QString& which, const QString& unitDir = QString())
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CORVALUX_UNIT_DIR", unitDir.isEmpty() ? units.path() : unitDir);
        env.insert("CORVALUX_SYSTEMCTL", tools.filePath("systemctl"));
        env.insert("CORVALUX_PACKAGED_UNIT_DIR", packagedUnits.path());
        env.insert("CORVALUX_SYSTEMD_RUNTIME_DIR",
                   systemdRunning ? systemdRuntime.path() : systemdRuntime.filePath("not-booted"));
        p.setProcessEnvironment(env);
        p.start(test::binDir() + "/corvalux", {"--home", home.path(), which});
        EXPECT_TRUE(p.waitForFinished(60000));
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    QString unitPath() const { return units.filePath("srvCVXService.service"); }
    // One entry per systemctl call, in the order the calls were made.
    QStringList calls() const { return test::readFile(callsFile()).split('\n', Qt::SkipEmptyParts); }
};

} // namespace

TEST_F(InstallTest, InstallWritesAUnitSystemdAcceptsAndEnablesIt)
{
    makeSystemctl(0);
    const Run r = run("INSTALL");
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_TRUE(QFile::exists(unitPath()));
    const QString unit = test::readFile(unitPath());
    const QString program = QDir(test::binDir()).absoluteFilePath("corvalux");
    EXPECT_TRUE(unit.contains("ExecStart=" + program + " --service --home %S/corvalux\n")) << unit.toStdString();
    // The reload comes first so systemd reads the new file, then enable without --now, so the
    // service is enabled but not started.
    EXPECT_EQ(calls(), QStringList({"daemon-reload", "enable srvCVXService.service"}));
    EXPECT_TRUE(r.out.contains(QString::fromUtf8("A(z) srvCVXService szolgáltatás telepítve: ") + unitPath()))
        << r.out.toStdString();
    // Installing writes nothing into a working folder.
    EXPECT_TRUE(QDir(home.path()).isEmpty());

    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    ASSERT_FALSE(analyze.isEmpty()) << "systemd-analyze (package systemd) is needed";
    QProcess verify;
    // Documentation=man:corvalux(1) is checked where the package installed the page.
    verify.start(analyze, {"verify", "--man=no", unitPath()});
    ASSERT_TRUE(verify.waitForFinished(60000));
    const QString said = QString::fromUtf8(verify.readAllStandardError() + verify.readAllStandardOutput());
    EXPECT_EQ(verify.exitCode(), 0) << said.toStdString();
    // It reports doubtful lines (an unknown setting, a bad value) without failing.
    EXPECT_TRUE(said.trimmed().isEmpty()) << said.toStdString();
}

TEST_F(InstallTest, UninstallStopsDisablesAndRemovesTheUnit)
{
    makeSystemctl(0);
    ASSERT_EQ(run("INSTALL").exitCode, 0);
    // The calls file is removed so that only UNINSTALL's calls are compared.
    QFile::remove(callsFile());
    const Run r = run("-uninstall");
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(unitPath()));
    // Stopping and disabling come before the reload, which makes systemd forget the removed file.
    EXPECT_EQ(calls(), QStringList({"disable --now srvCVXService.service", "daemon-reload"}));
    EXPECT_TRUE(r.out.contains(QString::fromUtf8("A(z) srvCVXService szolgáltatás eltávolítva: ")));
}

TEST_F(InstallTest, UninstallWithoutUnitSaysSoAndFails)
{
    makeSystemctl(0);
    const Run r = run("UNINSTALL");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QString::fromUtf8("A(z) srvCVXService szolgáltatás nincs telepítve")))
        << r.err.toStdString();
    // Without a unit, nothing is asked of systemctl.
    EXPECT_TRUE(calls().isEmpty());
}

TEST_F(InstallTest, FailingSystemctlIsReportedNotCalledSuccess)
{
    // With no failOn, every systemctl command fails with this text.
    makeSystemctl(1, "System has not been booted with systemd as init system (PID 1).");
    const Run r = run("INSTALL");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QString::fromUtf8("Nem sikerült telepíteni a(z) srvCVXService szolgáltatást: ")))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("System has not been booted with systemd")) << r.err.toStdString();
    EXPECT_FALSE(r.out.contains(QString::fromUtf8("telepítve")));
    EXPECT_FALSE(QFile::exists(unitPath())) << "a failed INSTALL left its unit behind";
}

// Wherever systemctl fails (the reload, the enabling), INSTALL leaves the unit folder as
// it found it: no unit, or the earlier unit unchanged.
struct FailureCase {
    // The systemctl command made to fail, as a shell case pattern matched against the first
    // argument.
    const char* failOn;
    // Whether a unit from an earlier install was already in the folder.
    bool earlierUnit;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.failOn << (c.earlierUnit ? " over an earlier unit" : ""); }

class InstallFailure : public InstallTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailure, LeavesNothingBehind)
{
    const FailureCase c = GetParam();
    if (c.earlierUnit)
        test::writeFile(unitPath(), "[Service]\nExecStart=/opt/old/corvalux --service\n");
    makeSystemctl(1, "Failed to connect to bus", c.failOn);
    const Run r = run("INSTALL");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("Failed to connect to bus")) << r.err.toStdString();
    if (c.earlierUnit)
        EXPECT_EQ(test::readFile(unitPath()), "[Service]\nExecStart=/opt/old/corvalux --service\n");
    else
        EXPECT_FALSE(QFile::exists(unitPath()));
    // Hidden files count too, so no temporary or backup copy may be left beside the unit.
    EXPECT_EQ(QDir(units.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).size(),
              c.earlierUnit ? 1 : 0);
    // systemd forgets the unit that is gone again.
    EXPECT_EQ(calls().last(), "daemon-reload");
}

// The cases fail the reload right after writing, fail the enable, and fail the enable over an
// earlier unit, which must come back unchanged.
INSTANTIATE_TEST_SUITE_P(Steps, InstallFailure,
                         ::testing::Values(FailureCase{"daemon-reload", false}, FailureCase{"enable", false},
                                           FailureCase{"enable", true}));

TEST_F(InstallTest, WithoutRunningSystemdTheUnitIsEnabledAndDisabledByItsLinks)
{
    // The runtime folder given to the program does not exist, which stands for systemd not
    // running.
    systemdRunning = false;
    makeSystemctl(0);
    ASSERT_EQ(run("INSTALL").exitCode, 0);
    EXPECT_TRUE(QFile::exists(unitPath()));
    // Nothing to reload or stop: enabling and disabling only make and remove links.
    EXPECT_EQ(calls(), QStringList({"enable srvCVXService.service"}));
    QFile::remove(callsFile());
    ASSERT_EQ(run("UNINSTALL").exitCode, 0);
    EXPECT_FALSE(QFile::exists(unitPath()));
    EXPECT_EQ(calls(), QStringList({"disable srvCVXService.service"}));
}

// When the package's unit exists, INSTALL only enables it, asks for no reload and names the
// package's unit in its output. UNINSTALL then disables and stops it and leaves the file in place.
TEST_F(InstallTest, WithThePackageInstalledItsUnitIsEnabledAndDisabledNotCopied)
{
    makePackagedUnit();
    makeSystemctl(0);
    const Run in = run("INSTALL");
    ASSERT_EQ(in.exitCode, 0) << in.err.toStdString();
    EXPECT_FALSE(QFile::exists(unitPath())) << "a second unit would hide the package's";
    EXPECT_TRUE(QDir(units.path()).isEmpty());
    EXPECT_EQ(calls(), QStringList({"enable srvCVXService.service"}));
    EXPECT_TRUE(in.out.contains(packagedUnitPath())) << in.out.toStdString();

    QFile::remove(callsFile());
    const Run out = run("UNINSTALL");
    ASSERT_EQ(out.exitCode, 0) << out.err.toStdString();
    EXPECT_EQ(calls(), QStringList({"disable --now srvCVXService.service"}));
    EXPECT_TRUE(QFile::exists(packagedUnitPath())) << "the package's unit belongs to the package";
    EXPECT_TRUE(out.out.contains(QString::fromUtf8("A(z) srvCVXService szolgáltatás leállítva és letiltva")))
        << out.out.toStdString();
}

// A unit an INSTALL wrote before the package came would hide the package's: INSTALL
// takes it away (and puts it back when enabling fails); a unit the administrator wrote
// is theirs and stays.
struct LeftoverCase {
    const char* name;
    bool writtenByInstall;
    bool enableFails;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class InstallOverLeftover : public InstallTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(InstallOverLeftover, OnlyItsOwnEarlierUnitGoes)
{
    const LeftoverCase c = GetParam();
    makePackagedUnit();
    // A unit made by ServiceUnitText counts as written by INSTALL; the hand-written one with
    // ExecStart /opt/mine does not.
    const QByteArray earlier = c.writtenByInstall ? ServiceUnitText("/opt/old corvalux/corvalux").toUtf8()
                                                  : QByteArray("[Service]\nExecStart=/opt/mine --service --home /srv\n");
    test::writeFile(unitPath(), earlier);
    makeSystemctl(c.enableFails ? 1 : 0, "Failed to enable unit", c.enableFails ? "enable" : "");
    const Run r = run("INSTALL");
    EXPECT_EQ(r.exitCode, c.enableFails ? 1 : 0) << r.err.toStdString();
    const bool gone = c.writtenByInstall && !c.enableFails;
    EXPECT_EQ(QFile::exists(unitPath()), !gone);
    if (!gone)
        EXPECT_EQ(test::readFile(unitPath()).toUtf8(), earlier);
    else
        EXPECT_TRUE(r.out.contains(unitPath())) << "the removed unit is named: " << r.out.toStdString();
    // Expected calls, traced: removing a leftover is followed by a reload, then enable; when
    // enable fails, the leftover is put back and reloaded again. WrittenByInstallEnableFails gives
    // daemon-reload, enable, daemon-reload with the file unchanged. An administrator's unit stays,
    // so only enable is called.
    QStringList expected;
    if (c.writtenByInstall)
        expected << "daemon-reload";
    expected << "enable srvCVXService.service";
    if (c.writtenByInstall && c.enableFails)
        expected << "daemon-reload";
    EXPECT_EQ(calls(), expected);
    EXPECT_TRUE(QFile::exists(packagedUnitPath()));
}

// The last argument names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(Units, InstallOverLeftover,
                         ::testing::Values(LeftoverCase{"WrittenByInstall", true, false},
                                           LeftoverCase{"WrittenByInstallEnableFails", true, true},
                                           LeftoverCase{"AdministratorsOwn", false, false}),
                         [](const ::testing::TestParamInfo<LeftoverCase>& i) { return std::string(i.param.name); });

TEST_F(InstallTest, WithThePackageAFailedEnableIsReported)
{
    // Every systemctl command fails here, so the enable of the package's unit is the one that
    // fails.
    makePackagedUnit();
    makeSystemctl(1, "Failed to enable unit: Access denied");
    const Run r = run("INSTALL");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("Access denied")) << r.err.toStdString();
    // Nothing is written to the unit folder when the package's unit is used.
    EXPECT_TRUE(QDir(units.path()).isEmpty());
}

TEST_F(InstallTest, UnwritableUnitFolderIsReported)
{
    makeSystemctl(0);
    // A folder below a plain file cannot be written, not even by root.
    test::writeFile(units.filePath("plain"), "x");
    // The unit folder is given as plain/system, below a plain file, so creating it fails. The
    // error names the full path of the unit file, and no systemctl call is made.
    const Run r = run("INSTALL", units.filePath("plain/system"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QString::fromUtf8("Nem sikerült telepíteni a(z) srvCVXService szolgáltatást: ")
                               + units.filePath("plain/system/srvCVXService.service")))
        << r.err.toStdString();
    EXPECT_TRUE(calls().isEmpty());
}
