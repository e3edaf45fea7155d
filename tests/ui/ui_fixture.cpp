/*
 * Builds and tears down a desktop program under test. The constructor clears the shell state, the
 * warning panel and the registered language files, and points the lock directory at a temporary
 * one; the destructor stops the program first, then undoes the same steps in reverse. start makes
 * the ShellController with hooks that only count calls or fill the probe lists, then the desktop
 * windows. With runStart it also drives virtual time through the start sequence. stop resets both
 * pointers, so the destructor's later call skips Close and Shutdown.
 */
#include "ui_fixture.h"

#include "acquisition/probe_lists.h"
#include "shell/catalogue.h"
#include "shell/ini_file.h"
#include "shell/shell_state.h"
#include "shell/warnings.h"
#include "store/connection_string.h"
#include "store/data_module.h"
#include "ui/windows/splash_window.h"

#include <QApplication>
#include <QSettings>
#include <QTest>

namespace cvx::test {

UiFixture::UiFixture()
{
    resetShellState();
    warningPanel().reset();
    Catalogue::instance().clearRegistered();
    // The shell reads the lock directory from the environment, so this program's lock files go to
    // the fixture's own temporary directory.
    qputenv("CORVALUX_LOCK_DIR", locks.path().toUtf8());
}

UiFixture::~UiFixture()
{
    // Stopping comes before the environment and shared state are reset, so shutdown still runs
    // with the test's settings in place.
    stop();
    qunsetenv("CORVALUX_LOCK_DIR");
    Catalogue::instance().clearRegistered();
    warningPanel().reset();
    resetShellState();
}

QString UiFixture::connection() const { return LocalConnectionString(home.file("corvalux.db")); }

void UiFixture::writeIni(bool withDatabase, const QString& otherLines)
{
    // With withDatabase false the connection string is empty; otherLines go under [others], so
    // each line must end with a newline.
    writeFile(home.iniPath(), ("[others]\none_instance_allowed=0\n" + otherLines + "[CONNECTION]\nCONNECTION_STRING="
                               + (withDatabase ? connection() : QString()) + "\n")
                                  .toUtf8());
}

void UiFixture::start(QStringList args, bool runStart)
{
    shell = std::make_unique<ShellController>(time, ShellController::Options{args, false});
    ShellSubsystems& sub = shell->subsystems();
    sub.reloadEvents = [this] { ++reloadEventsCalls; };
    // makeProbes, when set, replaces the default list; otherwise interfaces = 2 gives two
    // interfaces with ids 1 and 2, each polled every 6000.
    sub.loadAll = [this] {
        if (makeProbes) {
            makeProbes(shell->Probes());
            return;
        }
        for (int i = 0; i < interfaces; ++i) {
            auto p = std::make_unique<TProbe>();
            p->Id = i + 1;
            p->PollInterval = 6000;
            shell->Probes().Interfaces.push_back(std::move(p));
        }
    };
    sub.startAll = [this] { ++startAllCalls; };
    sub.sendRestartToClients = [this] { ++restartMessagesSent; };
    sub.clientConnected = [this] { return clientConnected; };
    // ASSERT_TRUE returns from start on failure, so no desktop is built for a program that did not
    // enter.
    ASSERT_TRUE(shell->ProgramEntry());
    desktop = std::make_unique<DesktopProgram>(*shell, time);
    // Expected dialogs are installed before either FormCreate, since the windows may raise dialogs
    // while they are created.
    dialogs.install();
    shell->FormCreate();
    desktop->FormCreate();
    if (!runStart)
        return;
    time.advance(10); // ProgramInit
    closeSplashByKey();
    time.advance(50); // timUserSettingsLoad: user settings, StartAll
}

void UiFixture::closeSplashByKey()
{
    if (SplashWindow* s = desktop->Splash())
        QTest::keyClick(s, Qt::Key_Space);
}

void UiFixture::restartAsClientOf(const QString& masterAddress)
{
    shell->StopAll();
    TfDM& dm = shell->DataModule();
    // The master address is written while acquisition is stopped, and the connection is closed
    // before RestartAll so the restart reads it.
    ASSERT_TRUE(dm.OpenMainConnection(connection()));
    dm.WriteGlobalSetting(QStringLiteral("Master_apps_IP"), masterAddress);
    dm.CloseMainConnection();
    shell->RestartAll();
}

void UiFixture::stop()
{
    if (desktop)
        desktop->Close();
    if (shell)
        shell->Shutdown();
    desktop.reset();
    shell.reset();
    dialogs.install();
}

QString UiFixture::iniValue(const QString& section, const QString& key) const
{
    TCreateMissingValuesIni ini(home.iniPath());
    if (!ini.ValueExists(section, key))
        return QStringLiteral("<missing>");
    return ini.ReadString(section, key, QString());
}

} // namespace cvx::test
