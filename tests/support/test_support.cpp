/*
 * Implements the shared test helpers. The scope classes swap a process-wide hook (AppPaths home,
 * process time, main-log observer, dialog presenter) in their constructor and reset it in their
 * destructor, and reset it to empty or null rather than to what was installed before, so two of
 * one kind must not overlap. The wait functions run the Qt event loop for real I/O, and
 * pumpVirtualTime also moves a ManualTimeService forward alongside it. The rest are small file,
 * path and process helpers.
 */
#include "test_support.h"

#include "platform/time_service.h"
#include "shell/app_paths.h"
#include "shell/logs.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <QTimer>

namespace cvx::test {

TempHome::TempHome() { AppPaths::setHome(dir_.path()); }
TempHome::~TempHome() { AppPaths::setHome(QString()); }
QString TempHome::iniPath() const { return AppPaths::iniPath(); }

VirtualProcessTime::VirtualProcessTime() { setProcessTime(&time_); }
VirtualProcessTime::~VirtualProcessTime() { setProcessTime(nullptr); }

CapturedMainLog::CapturedMainLog()
{
    // The main log is cleared on entry and again on exit, so every test starts with an empty main
    // log.
    mainLog().clear();
    mainLog().setAttached(true);
    handle_ = mainLog().addObserver([this](const QString& l) { lines_.append(l); });
}

CapturedMainLog::~CapturedMainLog()
{
    mainLog().removeObserver(handle_);
    mainLog().setAttached(false);
    mainLog().clear();
}

bool CapturedMainLog::contains(const QString& fragment) const
{
    // Substring match: true when any captured line holds fragment.
    for (const QString& l : lines_)
        if (l.contains(fragment))
            return true;
    return false;
}

ScriptedDialogScope::ScriptedDialogScope() { setDialogPresenter(&dialogs_); }
ScriptedDialogScope::~ScriptedDialogScope() { setDialogPresenter(nullptr); }

QString readFile(const QString& path)
{
    QFile f(path);
    // An unreadable file gives the same empty string as an empty file.
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(content);
}

void waitForEvents(int maxMs)
{
    // The wake-up timer only bounds the wait; socket, process and timer events end it at once.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(maxMs);
    // WaitForMoreEvents blocks until some event arrives; the single-shot timer makes sure one
    // arrives after at most maxMs.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool waitFor(const std::function<bool()>& done, int maxMs)
{
    QDeadlineTimer deadline(maxMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // Some predicates look at files other processes write: wake now and then to look again.
        waitForEvents(5);
    }
    return true;
}

bool pumpVirtualTime(ManualTimeService& vt, const std::function<bool()>& onTheLine,
                     const std::function<bool()>& done, int realLimitMs)
{
    QElapsedTimer t;
    t.start();
    // followed is the real elapsed time, in ms, already handed to virtual time.
    qint64 followed = 0;
    while (!done()) {
        if (t.elapsed() > realLimitMs)
            return false;
        // Runs pending events for at most 2 ms without blocking, so done() is checked again before
        // time moves.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        if (done())
            break;
        if (onTheLine()) {
            waitForEvents(1);
            const qint64 now = t.elapsed();
            // Virtual time catches up with the wall clock: with followed 40 and now 43 it advances
            // 3 ms.
            vt.advance(now - followed);
            followed = now;
        } else {
            const qint64 next = vt.msUntilNextTimer();
            // Jumps straight to the next timer, e.g. 500 ms at once; a result of 0 or less still
            // advances 1 ms so the loop keeps moving.
            vt.advance(next > 0 ? next : 1);
            // Restarts the real-time count from now, so the time spent jumping is not added again
            // when following resumes.
            followed = t.elapsed();
        }
    }
    return true;
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out += char(v);
    return out;
}

QString binDir()
{
    const QString env = qEnvironmentVariable("CVX_BIN_DIR");
    return env.isEmpty() ? QCoreApplication::applicationDirPath() : env;
}

QString sourceDir()
{
    const QString env = qEnvironmentVariable("CVX_SOURCE_DIR");
    // Either folder can be overridden by its environment variable.
    return env.isEmpty() ? QStringLiteral(CVX_SOURCE_DIR_DEFAULT) : env;
}

bool RunHeadlessChromium(const QStringList& args, QByteArray* out)
{
    // The fresh profile folder is deleted when the function returns.
    QTemporaryDir profile;
    QProcess p;
    p.setProgram(ChromiumPath);
    p.setArguments(QStringList{QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                               QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                               QStringLiteral("--disable-background-networking"),
                               QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                               QStringLiteral("--user-data-dir=") + profile.path()}
                   + args);
    p.start();
    // After 90 s the browser is killed and reaped, and out is left untouched.
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    // out is filled even when the browser exits with an error.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool signalProcess(const QProcess& process, int signal)
{
    const qint64 pid = process.processId();
    if (process.state() == QProcess::NotRunning || pid <= 0)
        return false;
    return ::kill(pid_t(pid), signal) == 0;
}

} // namespace cvx::test
