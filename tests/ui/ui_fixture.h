#pragma once
// A desktop program on a real local database, on virtual time, in an offscreen window
// system: the real ShellController and windows; the layers above the data store are
// hooks the test watches. Dialogs must be declared before they appear.

#include "expected_dialogs.h"
#include "test_support.h"

#include "app/shell_controller.h"
#include "ui/models/main_window_model.h"
#include "ui/windows/desktop_program.h"
#include "ui/windows/main_window.h"

#include <QAction>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace cvx::test {

class UiFixture {
public:
    UiFixture();
    ~UiFixture();

    TempHome home;
    QTemporaryDir locks;
    VirtualProcessTime vt;
    ManualTimeService& time = vt.time();
    CapturedMainLog log;
    ExpectedDialogs dialogs;
    std::unique_ptr<ShellController> shell;
    std::unique_ptr<DesktopProgram> desktop;

    // What the hooks saw.
    int interfaces = 1;
    int startAllCalls = 0;
    int restartMessagesSent = 0;
    int reloadEventsCalls = 0;
    bool clientConnected = false;
    std::function<void(ProbeLists&)> makeProbes; // default: `interfaces` plain interfaces

    QString connection() const;
    // A configuration file with the local database (or none) and extra [others] lines.
    void writeIni(bool withDatabase = true, const QString& otherLines = {});
    // Program entry, the windows, the start timer; with runStart the start sequence runs
    // and the splash is closed by a key, so acquisition starts.
    void start(QStringList args = {"corvalux"}, bool runStart = true);
    void closeSplashByKey();
    // Another master registers while this one restarts: it comes back as its client.
    void restartAsClientOf(const QString& masterAddress);
    // Closes the windows and shuts the shell down, as the program's end does.
    void stop();

    MainWindow& main() { return desktop->Main(); }
    MainWindowModel& model() { return desktop->Model(); }
    QAction* action(MenuCommand c) { return main().action(c); }
    QString iniValue(const QString& section, const QString& key) const;
};

} // namespace cvx::test
