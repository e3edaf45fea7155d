/*
 * Runs the program as a child process for tests, with a temporary working folder and lock folder
 * of its own and a configuration file written into that folder before any launch. start keeps the
 * process running in the background with standard output and error merged, and the waitFor calls
 * read that output as it comes. run instead keeps the two channels apart and reads them only once
 * the process has ended. The stop, kill and signal helpers act on the last launched process, and
 * the destructor stops it.
 */
#include "corvalux_process.h"

#include "test_support.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>

#include <csignal>

namespace cvx::test {

CorvaluxProcess::CorvaluxProcess(const QString& connectionString)
{
    // The file must exist before launch, because every launch passes this folder as --home.
    writeFile(home_.filePath(QStringLiteral("corvalux.ini")),
              (QStringLiteral("[others]\none_instance_allowed=0\n[CONNECTION]\nCONNECTION_STRING=") + connectionString
               + QStringLiteral("\n"))
                  .toUtf8());
}

CorvaluxProcess::~CorvaluxProcess() { stop(); }

bool CorvaluxProcess::start(const QStringList& arguments) { return launch(arguments, QProcess::MergedChannels); }

bool CorvaluxProcess::launch(const QStringList& arguments, QProcess::ProcessChannelMode channels)
{
    p_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the program at this instance's own lock folder, so instances in separate tests do not
    // see each other's locks.
    env.insert(QStringLiteral("CORVALUX_LOCK_DIR"), lockDir_.path());
    p_->setProcessEnvironment(env);
    p_->setProgram(binDir() + QStringLiteral("/corvalux"));
    // --home comes before the caller's arguments, and each launch replaces the previous QProcess
    // and clears the collected output.
    p_->setArguments(QStringList{QStringLiteral("--home"), home_.path()} + arguments);
    p_->setProcessChannelMode(channels);
    p_->start();
    out_.clear();
    return p_->waitForStarted(10000);
}

int CorvaluxProcess::run(const QStringList& arguments, const QByteArray& input)
{
    // Standard output first, then standard error: a command's result stays whole.
    if (!launch(arguments, QProcess::SeparateChannels))
        return -1;
    if (!input.isEmpty())
        p_->write(input);
    // Closing the input even when none was written lets a program that reads standard input see
    // its end instead of waiting.
    p_->closeWriteChannel();
    if (!p_->waitForFinished(60000))
        return -1;
    // Both channels are read only after the process ends, so standard output comes whole and
    // before standard error in output().
    out_ = QString::fromUtf8(p_->readAllStandardOutput()) + QString::fromUtf8(p_->readAllStandardError());
    return p_->exitStatus() == QProcess::NormalExit ? p_->exitCode() : -1;
}

// Appends rather than replaces, so output() holds everything since the last launch.
void CorvaluxProcess::readAll() { out_ += QString::fromUtf8(p_->readAll()); }

bool CorvaluxProcess::waitFor(const QString& fragment, int occurrences, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        readAll();
        // Counts over the whole collected output, so fragments printed before this call count too;
        // waitForAfter exists to skip those.
        if (out_.count(fragment) >= occurrences)
            return true;
        // Stops waiting early once no data came and the process has ended; the read after the loop
        // still catches its last output.
        if (!p_->waitForReadyRead(200) && p_->state() != QProcess::Running)
            break;
    }
    readAll();
    return out_.count(fragment) >= occurrences;
}

bool CorvaluxProcess::waitForAfter(const QString& fragment, qsizetype from, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        readAll();
        // Callers can pass output().size() taken before an action, so that only text printed after
        // it matches.
        if (out_.indexOf(fragment, from) >= 0)
            return true;
        if (!p_->waitForReadyRead(200) && p_->state() != QProcess::Running)
            break;
    }
    readAll();
    return out_.indexOf(fragment, from) >= 0;
}

void CorvaluxProcess::kill9()
{
    if (!p_ || p_->state() == QProcess::NotRunning)
        return;
    signalProcess(*p_, SIGKILL);
    p_->waitForFinished(10000);
}

void CorvaluxProcess::hangUp()
{
    if (p_ && p_->state() != QProcess::NotRunning)
        signalProcess(*p_, SIGHUP);
}

bool CorvaluxProcess::pause() { return p_ && signalProcess(*p_, SIGSTOP); }

bool CorvaluxProcess::resume() { return p_ && signalProcess(*p_, SIGCONT); }

void CorvaluxProcess::stop()
{
    if (!p_ || p_->state() == QProcess::NotRunning)
        return;
    signalProcess(*p_, SIGTERM);
    // SIGTERM gets 20 seconds; after that kill9 sends SIGKILL and waits up to 10 more.
    if (!p_->waitForFinished(20000))
        kill9();
    readAll();
}

} // namespace cvx::test
