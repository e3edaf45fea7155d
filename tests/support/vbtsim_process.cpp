/*
 * Runs the vbtsim simulator as a child process for a test. start writes the scenario into a
 * private folder and hands it to startFile, which launches the program, reads stdout until a
 * "ready" line and parses the "listening <name> port <n>" lines into the control port and a
 * name-to-port map. control sends one text line to the control port over TCP and collects the
 * reply; quit uses it, while stop terminates the process and kill9 sends SIGKILL. Each start gets
 * a new QProcess and a numbered stderr file, so stderrText shows only the latest run.
 */
#include "vbtsim_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <QRegularExpression>
#include <QTcpSocket>

#include <csignal>

namespace cvx::test {

namespace {
// A scenario of thousands of devices takes a while to be served.
constexpr int StartWaitMs = 60'000;
// Upper bound of every other wait for the process; nothing waits for a protocol timer.
constexpr int RealIoWaitMs = 20'000;

// Tests and benchmarks are built beside the simulator; CVX_BIN_DIR points elsewhere.
QString defaultProgram()
{
    const QString env = qEnvironmentVariable("CVX_BIN_DIR");
    return (env.isEmpty() ? QCoreApplication::applicationDirPath() : env) + QStringLiteral("/vbtsim");
}
} // namespace

// An empty program falls back to vbtsim in the build folder.
VbtsimProcess::VbtsimProcess(QString program)
    : program_(program.isEmpty() ? defaultProgram() : std::move(program))
    , process_(std::make_unique<QProcess>())
{
}

VbtsimProcess::~VbtsimProcess() { stop(); }

bool VbtsimProcess::start(const QByteArray& scenario, const QStringList& extraArgs)
{
    const QString path = dir_.filePath(QStringLiteral("scenario.json"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.write(scenario);
    f.close();
    return startFile(path, extraArgs);
}

bool VbtsimProcess::startFile(const QString& path, const QStringList& extraArgs)
{
    // Ends any earlier run and replaces the QProcess, so its state, output and ports do not carry
    // over into this one.
    stop();
    process_ = std::make_unique<QProcess>();
    stdout_.clear();
    ports_.clear();
    controlPort_ = -1;
    process_->setProgram(program_);
    // The log goes to a file: a pipe nobody drains while the test waits on a socket
    // could fill up and stall the simulator.
    process_->setStandardErrorFile(dir_.filePath(QStringLiteral("stderr-%1.txt").arg(++starts_)));
    // The control port is not fixed here; it is read back from the listening lines. The scenario
    // path comes last.
    process_->setArguments(QStringList{QStringLiteral("--control"), QStringLiteral("0")} + extraArgs
                           + QStringList{path});
    process_->start();
    if (!process_->waitForStarted(StartWaitMs))
        return false;
    QDeadlineTimer deadline(StartWaitMs);
    // Stops at "ready", at the deadline, or when no output came and the process is no longer
    // running.
    while (!stdout_.contains("ready\n") && !deadline.hasExpired()) {
        if (!process_->waitForReadyRead(200) && process_->state() != QProcess::Running)
            break;
        stdout_ += process_->readAllStandardOutput();
    }
    // MultilineOption anchors ^ and $ at each line: "listening control port 40123" sets
    // controlPort_, and "listening room port 40124" sets ports_["room"].
    static const QRegularExpression listening(QStringLiteral("^listening (\\S+) port (\\d+)$"),
                                              QRegularExpression::MultilineOption);
    for (auto it = listening.globalMatch(QString::fromUtf8(stdout_)); it.hasNext();) {
        const auto m = it.next();
        if (m.captured(1) == QLatin1String("control"))
            controlPort_ = m.captured(2).toInt();
        else
            ports_[m.captured(1)] = m.captured(2).toInt();
    }
    // Success needs the ready line and a positive control port.
    return stdout_.contains("ready\n") && controlPort_ > 0;
}

bool VbtsimProcess::running() const { return process_->state() != QProcess::NotRunning; }

void VbtsimProcess::kill9()
{
    if (!running())
        return;
    ::kill(pid_t(process_->processId()), SIGKILL);
    process_->waitForFinished(RealIoWaitMs);
}

int VbtsimProcess::stop()
{
    if (!running())
        return exitCode();
    // On Unix terminate sends SIGTERM; if that does not end the process within the bound, it is
    // killed and -1 is returned.
    process_->terminate();
    if (!process_->waitForFinished(RealIoWaitMs)) {
        process_->kill();
        process_->waitForFinished(RealIoWaitMs);
        return -1;
    }
    return exitCode();
}

int VbtsimProcess::quit()
{
    if (!running())
        return exitCode();
    // The reply is ignored; success is the process exiting within the bound.
    control(QStringLiteral("quit"));
    if (!process_->waitForFinished(RealIoWaitMs))
        return -1;
    return exitCode();
}

int VbtsimProcess::exitCode() const
{
    // -1 while running and after any crash; a real exit code only for a normal exit.
    if (process_->state() != QProcess::NotRunning || process_->exitStatus() != QProcess::NormalExit)
        return -1;
    return process_->exitCode();
}

QStringList VbtsimProcess::control(const QString& line)
{
    // Each command opens its own connection.
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), quint16(controlPort_));
    if (!s.waitForConnected(RealIoWaitMs))
        return {QStringLiteral("error: no control channel")};
    s.write(line.toUtf8() + '\n');
    s.waitForBytesWritten(RealIoWaitMs);
    QStringList lines;
    QDeadlineTimer deadline(RealIoWaitMs);
    while (!deadline.hasExpired()) {
        while (s.canReadLine()) {
            const QString l = QString::fromUtf8(s.readLine()).trimmed();
            lines << l;
            // Lines before the final "ok" or "error:" line are returned too, with the final line
            // last.
            if (l == QLatin1String("ok") || l.startsWith(QLatin1String("error:")))
                return lines;
        }
        // Waits in 200 ms slices and gives up early once the peer has closed.
        if (!s.waitForReadyRead(200) && s.state() != QAbstractSocket::ConnectedState)
            break;
    }
    // Adds an error line, so callers can check the last line the same way as for a reply.
    lines << QStringLiteral("error: no complete answer");
    return lines;
}

QString VbtsimProcess::stdoutText()
{
    // New output is pulled in only while the process runs.
    if (process_->state() == QProcess::Running)
        stdout_ += process_->readAllStandardOutput();
    return QString::fromUtf8(stdout_);
}

QString VbtsimProcess::stderrText() const
{
    // starts_ numbers the latest run's stderr file.
    QFile f(dir_.filePath(QStringLiteral("stderr-%1.txt").arg(starts_)));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

quint16 FreeLoopbackPort()
{
    QTcpServer s;
    // Same idea as PgPrograms::FreeLoopbackPort: the server closes on return, so the port is only
    // free at that moment, and a failed listen gives 0.
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace cvx::test
